/*
 * Reads payload archives through libzip. PayloadFiles names the app, app_next and app_prev files
 * of one folder. PayloadArchive holds one read-only libzip handle from construction to
 * destruction, and listing, whole-member reads, the manifest version, the content key and
 * extraction all go through it. version() builds on read(), and payload_version() wraps the
 * constructor and version() so no error escapes.
 */
#include "bootstrap/host_payload.h"

#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/json.h"

namespace gv::host {
namespace fs = std::filesystem;

namespace {

zip_t* as_zip(void* p) { return static_cast<zip_t*>(p); }

// Member names that could place a file outside the extraction folder.
bool unsafe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
  // A ':' as second character marks a drive prefix such as "C:x", refused like an absolute name.
  if (name.size() >= 2 && name[1] == ':') return true;
  size_t start = 0;
  // Walks the '/'-separated components: "a/../b" stops at its second piece, while "a..b" passes
  // because only an exact ".." component counts; the <= also checks the empty piece after a
  // trailing slash.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_symlink_member(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Unreadable attributes count as no link; for members made on Unix the upper 16 bits of the
  // external attributes hold the file mode, hence the shift.
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && S_ISLNK(attr >> 16);
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

PayloadFiles PayloadFiles::in(const fs::path& dir) {
  const std::string ext(kPayloadExt);
  return PayloadFiles{.dir = dir,
                      .active = dir / ("app" + ext),
                      .next = dir / ("app_next" + ext),
                      .prev = dir / ("app_prev" + ext)};
}

PayloadArchive::PayloadArchive(const fs::path& path) : path_(path), zip_(nullptr) {
  int err = 0;
  zip_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!zip_) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // libzip reports an open failure as a bare code; a zip_error_t turns it into text for the
    // message.
    std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("not a zip archive: " + path.string() + " (" + reason + ")");
  }
}

PayloadArchive::~PayloadArchive() {
  // zip_discard releases the archive without writing anything back.
  if (zip_) zip_discard(as_zip(zip_));
}

std::vector<std::string> PayloadArchive::names() const {
  std::vector<std::string> out;
  const zip_int64_t n = zip_get_num_entries(as_zip(zip_), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(as_zip(zip_), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // Members whose name libzip cannot return are left out, so the list may be shorter than the
    // entry count.
    if (name) out.emplace_back(name);
  }
  return out;
}

bool PayloadArchive::contains(std::string_view name) const {
  return zip_name_locate(as_zip(zip_), std::string(name).c_str(), ZIP_FL_ENC_GUESS) >= 0;
}

std::string PayloadArchive::read(std::string_view name) const {
  const std::string n(name);
  zip_stat_t st;
  zip_stat_init(&st);
  // Without a known size the length checks below could not be made.
  if (zip_stat(as_zip(zip_), n.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    throw std::runtime_error("no member " + n + " in " + path_.string());
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen(as_zip(zip_), n.c_str(), 0));
  if (!f) throw std::runtime_error("cannot open member " + n + " in " + path_.string());
  // Grown as the bytes come rather than sized from the directory up front:
  // a damaged directory must not make a small archive ask for gigabytes. A
  // member that ends before or runs past its announced size is unreadable.
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t r = zip_fread(f.get(), buf, sizeof buf);
    if (r < 0) throw std::runtime_error("cannot read member " + n + " in " + path_.string());
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    // Checked per chunk, so an overlong member stops at most one chunk past its announced size.
    if (out.size() > st.size) throw std::runtime_error("cannot read member " + n + " in " + path_.string());
  }
  if (out.size() != st.size) throw std::runtime_error("cannot read member " + n + " in " + path_.string());
  return out;
}

std::string PayloadArchive::version() const {
  try {
    const Json manifest = parse_json(read(kManifestMember));
    // A missing member, bad JSON or a non-text version all end in the empty string through the
    // catch below.
    if (manifest.is_object() && manifest.contains("version") && manifest["version"].is_string()) {
      return manifest["version"].get<std::string>();
    }
  } catch (...) {
  }
  return {};
}

std::string PayloadArchive::content_key() const {
  // FNV-1a over every member's name, size and CRC-32: cheap (no member is
  // read) and different for any payload that differs in content.
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  const zip_int64_t n = zip_get_num_entries(as_zip(zip_), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry whose stat fails adds nothing to the key.
    if (zip_stat_index(as_zip(zip_), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    // The name is mixed with its terminating NUL, so the boundary between a name and the size
    // bytes after it is part of the hash.
    if (st.name) mix(st.name, std::char_traits<char>::length(st.name) + 1);
    const std::uint64_t size = st.size;
    const std::uint32_t crc = st.crc;
    // Size and CRC go in as their raw in-memory bytes.
    mix(&size, sizeof size);
    mix(&crc, sizeof crc);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

void PayloadArchive::extract_to(const fs::path& dir) const {
  zip_t* z = as_zip(zip_);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  // First pass only validates: one bad member anywhere refuses the archive before any folder or
  // file is created.
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!name || unsafe_name(name) || is_symlink_member(z, static_cast<zip_uint64_t>(i))) {
      throw std::runtime_error("unsafe member name in " + path_.string() + ": " +
                               (name ? name : "(unnamed)"));
    }
  }
  fs::create_directories(dir);
  std::array<char, 1 << 16> buf;
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // relative_path drops any root; with the names already checked, dest stays below dir.
    const fs::path dest = dir / fs::path(name).relative_path();
    // name cannot be empty here because the first pass refused empty names; a trailing '/' marks a
    // folder entry.
    if (name.back() == '/') {
      fs::create_directories(dest);
      continue;
    }
    fs::create_directories(dest.parent_path());
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0));
    if (!f) throw std::runtime_error("cannot open member " + name + " in " + path_.string());
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + dest.string());
    for (;;) {
      const zip_int64_t r = zip_fread(f.get(), buf.data(), buf.size());
      if (r < 0) throw std::runtime_error("cannot read member " + name + " in " + path_.string());
      if (r == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(r));
    }
    // Closing flushes, and a write error may only show then, so the stream is checked again.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + dest.string());
  }
}

std::string payload_version(const fs::path& archive) noexcept {
  try {
    // The constructor's throw for a missing or non-ZIP file is caught here as well.
    return PayloadArchive(archive).version();
  } catch (...) {
    return {};
  }
}

}  // namespace gv::host
