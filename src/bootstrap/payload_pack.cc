// gv-payload-pack: builds a payload archive at build time.
//
//   gv-payload-pack OUT VERSION MEMBER=FILE [MEMBER=FILE ...]
//
// Writes "manifest.json" ({"version": VERSION}) first, then each file under
// its member name, deflated. The archive is written beside OUT and renamed
// over it, so a failed run leaves the previous archive untouched.

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "abi/entry_abi.h"
#include "common/json.h"

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "gv-payload-pack: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 4) return fail("usage: gv-payload-pack OUT VERSION MEMBER=FILE [MEMBER=FILE ...]");
  const fs::path out = argv[1];
  const fs::path tmp = out.string() + ".part" + std::to_string(::getpid());

  int err = 0;
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return fail("cannot create " + tmp.string());

  // The buffer must outlive zip_close.
  const std::string manifest = gv::json_text(gv::Json{{"version", argv[2]}});
  zip_source_t* src = zip_source_buffer(z, manifest.data(), manifest.size(), 0);
  if (!src || zip_file_add(z, GIGVANE_PAYLOAD_MANIFEST_MEMBER, src, ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(src);
    zip_discard(z);
    return fail("cannot add " GIGVANE_PAYLOAD_MANIFEST_MEMBER);
  }
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      zip_discard(z);
      return fail("not MEMBER=FILE: " + arg);
    }
    const std::string name = arg.substr(0, eq);
    const std::string file = arg.substr(eq + 1);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      zip_discard(z);
      return fail("no such file: " + file);
    }
    zip_source_t* fsrc = zip_source_file(z, file.c_str(), 0, 0);
    const zip_int64_t idx = fsrc ? zip_file_add(z, name.c_str(), fsrc, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (idx < 0) {
      zip_source_free(fsrc);
      zip_discard(z);
      return fail("cannot add " + file);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  }
  if (zip_close(z) != 0) {
    const std::string why = zip_strerror(z);
    zip_discard(z);
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail("cannot write " + tmp.string() + ": " + why);
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) return fail("cannot rename to " + out.string() + ": " + ec.message());
  return 0;
}
