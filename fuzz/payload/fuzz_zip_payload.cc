// ZIP archives as the host and the payload's updater read a payload: the
// host's archive reader (manifest version, content key, extraction) and the
// platform's reader (names, sizes, members, extraction). Checks that
// extraction never writes outside its folder nor leaves a symbolic link,
// whatever the member names and attributes.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bootstrap/host_payload.h"
#include "platform/zip_archive.h"

namespace {
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("gv-fuzz-zip-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Every entry below `root` stays below it and is no symbolic link.
void check_contained(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  const fs::path base = fs::canonical(root);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) std::abort();
    const fs::path p = fs::canonical(it->path());
    const auto rel = p.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
}

// No file or folder appeared beside the extraction folder.
void check_scratch_clean(const fs::path& archive) {
  for (const auto& e : fs::directory_iterator(scratch())) {
    if (e.path() != archive && e.path().filename() != "out") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = scratch() / "in.zip";
  const fs::path out = scratch() / "out";
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)gv::host::payload_version(archive);

  fs::remove_all(out);
  try {
    gv::host::PayloadArchive a(archive);
    (void)a.names();
    (void)a.version();
    (void)a.content_key();
    (void)a.contains(gv::host::kEntryMember);
    try {
      a.extract_to(out);
    } catch (const std::exception&) {
    }
  } catch (const std::runtime_error&) {
  }
  check_contained(out);
  check_scratch_clean(archive);

  fs::remove_all(out);
  try {
    gv::ZipReader z(archive);
    for (const std::string& name : z.names()) {
      if (z.size(name) <= (1u << 20)) {
        try {
          (void)z.read(name);
        } catch (const std::runtime_error&) {
        }
      }
    }
    try {
      z.extract_all(out);
    } catch (const std::exception&) {
    }
  } catch (const std::runtime_error&) {
  }
  check_contained(out);
  check_scratch_clean(archive);
  return 0;
}
