#include "platform/zip_archive.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>
#include <stdexcept>

#include "platform/files.h"

namespace gv {

namespace fs = std::filesystem;

namespace {

// Members are read in pieces of this size. A quarter MiB keeps a piece in the
// cache from read through checksum to its consumer, and keeps the pipeline to
// a consumer that sends each piece on short: a restore upload waits at each
// file's start for its first piece and at its end for the last to drain, and
// with 1 MiB pieces that cost the restore about a tenth of its time.
constexpr size_t kChunk = 1 << 18;

std::runtime_error zip_error(const std::string& what, const fs::path& zip, const std::string& detail = {}) {
  std::string msg = what + ": " + zip.string();
  if (!detail.empty()) msg += " (" + detail + ")";
  return std::runtime_error(msg);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// True when extracting `name` below a folder stays inside that folder.
bool safe_member_name(std::string_view name) {
  if (name.empty() || is_separator(name.front())) return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive-letter path
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_symlink_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attrs = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return ((attrs >> 16) & S_IFMT) == S_IFLNK;
}

// The member name as a relative path: drive and leading root removed, empty,
// "." and ".." components dropped. Empty when nothing is left.
fs::path cleaned_member_path(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.remove_prefix(2);
  fs::path out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos) out /= std::string(part);
    start = end + 1;
  }
  return out;
}

// True when `p` lies lexically inside `root` (both absolute and normal).
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // trailing separator of root
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Little-endian fields of ZIP records.
std::uint64_t field(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string libzip_message(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

}  // namespace

struct ZipReader::Impl {
  zip_t* za = nullptr;
  std::string bytes;              // the archive, when it is held in memory
  std::optional<TempFile> spill;  // the archive, when it was inflated to disk

  // The archive's own bytes, for reading stored members straight from them:
  // libzip checksums a stored member's bytes as it passes them on, and once
  // more those of a song archive read in place, where one pass is enough.
  struct Raw {
    int fd = -1;                         // a file (owned by `own_fd`), or
    const std::string* memory = nullptr;  // bytes held by a reader
    std::uint64_t base = 0;              // where the archive starts in them
    std::uint64_t length = 0;
  };
  std::optional<Raw> raw;  // none: every member is read through libzip
  int own_fd = -1;
  // A directory entry, as far as direct reads need it.
  struct Entry {
    std::string name;
    std::uint64_t header = 0;  // offset of the local header
    std::uint64_t size = 0;
    std::uint64_t comp_size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
  };
  std::optional<std::vector<Entry>> directory;  // read on first use
  bool directory_read = false;

  ~Impl() {
    if (own_fd >= 0) ::close(own_fd);
  }

  void raw_file(const fs::path& path) {
    own_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sb {};
    if (own_fd >= 0 && ::fstat(own_fd, &sb) == 0) raw = Raw{own_fd, nullptr, 0, static_cast<std::uint64_t>(sb.st_size)};
  }

  // `n` bytes at `at` of the archive; false when they are not all there.
  bool raw_read(std::uint64_t at, char* dst, std::size_t n) const {
    if (!raw || at > raw->length || n > raw->length - at) return false;
    if (raw->memory != nullptr) {
      std::memcpy(dst, raw->memory->data() + raw->base + at, n);
      return true;
    }
    while (n > 0) {
      const ssize_t got = ::pread(raw->fd, dst, n, static_cast<off_t>(raw->base + at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      dst += got;
      at += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // The central directory, read by our own means; nothing when anything
  // about it looks unusual (libzip then reads every member itself).
  std::optional<std::vector<Entry>> read_directory() const {
    if (!raw) return std::nullopt;
    const std::uint64_t length = raw->length;
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, 22 + 65535));
    std::string tail(tail_size, '\0');
    if (tail_size < 22 || !raw_read(length - tail_size, tail.data(), tail_size)) return std::nullopt;
    std::size_t end = std::string::npos;
    for (std::size_t at = tail_size - 22 + 1; at-- > 0;) {
      if (field(&tail[at], 4) == 0x06054b50 && at + 22 + field(&tail[at + 20], 2) == tail_size) {
        end = at;
        break;
      }
    }
    if (end == std::string::npos) return std::nullopt;
    std::uint64_t count = field(&tail[end + 10], 2);
    std::uint64_t cd_size = field(&tail[end + 12], 4);
    std::uint64_t cd_offset = field(&tail[end + 16], 4);
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
      char loc[20];
      char rec[56];
      const std::uint64_t end_at = length - tail_size + end;
      if (end_at < 20 || !raw_read(end_at - 20, loc, 20) || field(loc, 4) != 0x07064b50 ||
          !raw_read(field(loc + 8, 8), rec, 56) || field(rec, 4) != 0x06064b50) {
        return std::nullopt;
      }
      count = field(rec + 32, 8);
      cd_size = field(rec + 40, 8);
      cd_offset = field(rec + 48, 8);
    }
    if (cd_size > (std::uint64_t{1} << 28) || count > cd_size / 46 ||
        count != static_cast<std::uint64_t>(zip_get_num_entries(za, 0))) {
      return std::nullopt;
    }
    std::string cd(static_cast<std::size_t>(cd_size), '\0');
    if (!raw_read(cd_offset, cd.data(), cd.size())) return std::nullopt;
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (at + 46 > cd.size() || field(&cd[at], 4) != 0x02014b50) return std::nullopt;
      const char* h = &cd[at];
      const std::size_t name_len = field(h + 28, 2);
      const std::size_t extra_len = field(h + 30, 2);
      const std::size_t comment_len = field(h + 32, 2);
      if (at + 46 + name_len + extra_len + comment_len > cd.size()) return std::nullopt;
      Entry e;
      e.flags = static_cast<std::uint16_t>(field(h + 8, 2));
      e.method = static_cast<std::uint16_t>(field(h + 10, 2));
      e.crc = static_cast<std::uint32_t>(field(h + 16, 4));
      e.comp_size = field(h + 20, 4);
      e.size = field(h + 24, 4);
      e.header = field(h + 42, 4);
      e.name.assign(h + 46, name_len);
      // ZIP64 values follow in this order, each only when its field is full.
      for (std::size_t x = 46 + name_len; x + 4 <= 46 + name_len + extra_len;) {
        const std::size_t id = field(h + x, 2);
        const std::size_t len = field(h + x + 2, 2);
        if (x + 4 + len > 46 + name_len + extra_len) return std::nullopt;
        if (id == 1) {
          std::size_t y = x + 4;
          for (std::uint64_t* v : {&e.size, &e.comp_size, &e.header}) {
            if (*v != 0xFFFFFFFF) continue;
            if (y + 8 > x + 4 + len) return std::nullopt;
            *v = field(h + y, 8);
            y += 8;
          }
        }
        x += 4 + len;
      }
      entries.push_back(std::move(e));
      at += 46 + name_len + extra_len + comment_len;
    }
    return entries;
  }

  // Where a stored, unencrypted member's bytes start, when it can be read
  // directly: its directory entry agrees with libzip's, its local header is
  // where the entry says and its bytes lie within the archive.
  std::optional<std::pair<std::uint64_t, const Entry*>> direct(zip_uint64_t index, const zip_stat_t& st) {
    if ((st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                     ZIP_STAT_ENCRYPTION_METHOD)) !=
            (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD) ||
        st.comp_method != ZIP_CM_STORE || st.encryption_method != ZIP_EM_NONE || st.comp_size != st.size) {
      return std::nullopt;
    }
    if (!directory_read) {
      directory_read = true;
      directory = read_directory();
    }
    if (!directory || index >= directory->size()) return std::nullopt;
    const Entry& e = (*directory)[index];
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (name == nullptr || e.name != name || e.method != ZIP_CM_STORE || (e.flags & 1) != 0 || e.size != st.size ||
        e.comp_size != st.size || e.crc != st.crc) {
      return std::nullopt;
    }
    char local[30];
    if (!raw_read(e.header, local, sizeof local) || field(local, 4) != 0x04034b50) return std::nullopt;
    const std::uint64_t data = e.header + 30 + field(local + 26, 2) + field(local + 28, 2);
    if (data > raw->length || e.size > raw->length - data) return std::nullopt;
    return std::pair{data, &e};
  }

  // Opens the archive read from `src` (taken over; null leaves it closed).
  void open(zip_source_t* src) {
    if (src == nullptr) return;
    zip_error_t ze;
    zip_error_init(&ze);
    za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    if (za == nullptr) zip_source_free(src);
    zip_error_fini(&ze);
  }

  zip_uint64_t index_of(std::string_view name, const fs::path& path) const {
    const zip_int64_t i = zip_name_locate(za, std::string(name).c_str(), 0);
    if (i < 0) throw std::runtime_error("no member " + std::string(name) + " in zip archive: " + path.string());
    return static_cast<zip_uint64_t>(i);
  }

  // A stored member's bytes straight from the archive, checksummed once as
  // they pass; a checksum that differs from the directory's fails like
  // libzip's own check, after the last byte went to `sink`.
  template <class Damaged>
  void read_direct(std::uint64_t data, const Entry& e, const std::function<bool(std::string_view)>& sink,
                   const Damaged& damaged) const {
    std::string buf;
    if (raw->memory == nullptr) buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, e.size)));
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < e.size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, e.size - done));
      std::string_view piece;
      if (raw->memory != nullptr) {
        piece = std::string_view(raw->memory->data() + raw->base + data + done, n);
      } else {
        if (!raw_read(data + done, buf.data(), n)) throw damaged(libzip_message(ZIP_ER_READ));
        piece = std::string_view(buf.data(), n);
      }
      crc = libdeflate_crc32(crc, piece.data(), piece.size());
      done += n;
      if (!sink(piece)) return;
    }
    if (crc != e.crc) throw damaged(libzip_message(ZIP_ER_CRC));
  }

  // Streams a member to `sink`. A member whose bytes do not add up to the
  // size its directory entry gives fails like any damaged member: libzip
  // checks the checksum, not the length, so a stored member can otherwise
  // come out shorter or longer than announced (and readers size uploads and
  // buffers by the announced size).
  void read_index(zip_uint64_t index, std::string_view name, const fs::path& path,
                  const std::function<bool(std::string_view)>& sink) const {
    const auto damaged = [&](const std::string& detail) {
      return std::runtime_error("cannot read member " + std::string(name) + " of zip archive " + path.string() +
                                ": " + detail);
    };
    zip_stat_t st;
    zip_stat_init(&st);
    const bool sized = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0;
    if (sized) {
      if (const auto at = const_cast<Impl*>(this)->direct(index, st)) {
        read_direct(at->first, *at->second, sink, damaged);
        return;
      }
    }
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (f == nullptr) throw damaged(zip_strerror(za));
    // One byte beyond the announced size shows a member that runs longer.
    std::string buf(sized ? static_cast<size_t>(std::min<zip_uint64_t>(kChunk, st.size + 1)) : kChunk, '\0');
    zip_uint64_t total = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
      if (n < 0) {
        const std::string detail = zip_error_strerror(zip_file_get_error(f));
        zip_fclose(f);
        throw damaged(detail);
      }
      total += static_cast<zip_uint64_t>(n);
      if (sized && (total > st.size || (n == 0 && total != st.size))) {
        zip_fclose(f);
        throw damaged("its length differs from the size in the archive's directory");
      }
      if (n == 0) break;
      bool go_on = false;
      try {
        go_on = sink(std::string_view(buf.data(), static_cast<size_t>(n)));
      } catch (...) {
        zip_fclose(f);
        throw;
      }
      if (!go_on) break;
    }
    zip_fclose(f);
  }
};

ZipReader::ZipReader(const fs::path& zip) : path_(zip), impl_(std::make_unique<Impl>()) {
  int err = 0;
  impl_->za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  if (impl_->za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string detail = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    if (err == ZIP_ER_NOENT || err == ZIP_ER_OPEN || err == ZIP_ER_READ) {
      throw zip_error("cannot open zip archive", zip, detail);
    }
    throw zip_error("not a zip archive", zip);
  }
  impl_->raw_file(zip);
}

ZipReader::ZipReader(std::string bytes, const std::string& label) : path_(label), impl_(std::make_unique<Impl>()) {
  impl_->bytes = std::move(bytes);
  zip_error_t ze;
  zip_error_init(&ze);
  impl_->open(zip_source_buffer_create(impl_->bytes.data(), impl_->bytes.size(), 0, &ze));
  zip_error_fini(&ze);
  if (impl_->za == nullptr) throw zip_error("not a zip archive", path_);
  impl_->raw = Impl::Raw{-1, &impl_->bytes, 0, impl_->bytes.size()};
}

ZipReader::ZipReader(const ZipReader& outer, std::string_view member)
    : path_(std::string(member)), impl_(std::make_unique<Impl>()) {
  const zip_uint64_t index = outer.impl_->index_of(member, outer.path_);
  zip_stat_t st;
  zip_stat_init(&st);
  const bool stored = zip_stat_index(outer.impl_->za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                      st.comp_method == ZIP_CM_STORE;
  if (!stored) {
    // A compressed archive cannot be read in place: it is inflated to a
    // temporary file, so memory stays flat whatever its size.
    impl_->spill.emplace("gigvane-zip", std::string_view{});
    outer.extract_member(member, impl_->spill->path());
    int err = 0;
    impl_->za = zip_open(impl_->spill->path().c_str(), ZIP_RDONLY, &err);
    if (impl_->za != nullptr) impl_->raw_file(impl_->spill->path());
  } else {
    // The member's raw bytes are the inner archive: a seekable window onto
    // the outer one, so only the inner directory is read. Its own stored
    // members are then read straight from that window where it can be found.
    impl_->open(zip_source_zip(outer.impl_->za, outer.impl_->za, index, 0, 0, 0));
    if (const auto at = impl_->za != nullptr ? outer.impl_->direct(index, st) : std::nullopt) {
      const Impl::Raw& o = *outer.impl_->raw;
      impl_->raw = Impl::Raw{o.fd, o.memory, o.base + at->first, st.size};
    }
  }
  if (impl_->za == nullptr) throw zip_error("not a zip archive", path_);
}

ZipReader::~ZipReader() {
  if (impl_->za != nullptr) zip_discard(impl_->za);
}

std::vector<std::string> ZipReader::names() const {
  std::vector<std::string> out;
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(impl_->za, static_cast<zip_uint64_t>(i), 0);
    if (name != nullptr) out.emplace_back(name);
  }
  return out;
}

bool ZipReader::contains(std::string_view name) const {
  return zip_name_locate(impl_->za, std::string(name).c_str(), 0) >= 0;
}

std::uint64_t ZipReader::size(std::string_view name) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, impl_->index_of(name, path_), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    throw std::runtime_error("cannot stat member " + std::string(name) + " of zip archive " + path_.string());
  }
  return st.size;
}

std::string ZipReader::read(std::string_view name) const {
  std::string out;
  // Sized once from the directory rather than grown by doubling, but never
  // beyond what the member's stored bytes can hold (deflate expands at most
  // 1032 to 1) nor 1 GiB, so a lying directory in a small archive cannot ask
  // for a huge allocation.
  const zip_uint64_t index = impl_->index_of(name, path_);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    zip_uint64_t want = std::min<zip_uint64_t>(st.size, zip_uint64_t{1} << 30);
    if ((st.valid & ZIP_STAT_COMP_SIZE) != 0 && (st.valid & ZIP_STAT_COMP_METHOD) != 0) {
      if (st.comp_method == ZIP_CM_STORE) want = std::min(want, st.comp_size);
      if (st.comp_method == ZIP_CM_DEFLATE && st.comp_size < want / 1032) want = st.comp_size * 1032 + 64;
    }
    out.reserve(static_cast<size_t>(want));
  }
  impl_->read_index(index, name, path_, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  return out;
}

void ZipReader::read_to(std::string_view name, const std::function<bool(std::string_view)>& sink) const {
  impl_->read_index(impl_->index_of(name, path_), name, path_, sink);
}

void ZipReader::extract_member(std::string_view name, const fs::path& dest_file) const {
  const zip_uint64_t index = impl_->index_of(name, path_);
  if (dest_file.has_parent_path()) fs::create_directories(dest_file.parent_path());
  std::ofstream out(dest_file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + dest_file.string());
  impl_->read_index(index, name, path_, [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw std::runtime_error("cannot write " + dest_file.string());
    return true;
  });
  out.close();
  if (!out) throw std::runtime_error("cannot write " + dest_file.string());
}

namespace {

// Writes one checked member below root (an absolute, canonical folder).
void write_member(const ZipReader::Impl& impl, zip_uint64_t index, const std::string& name, const fs::path& root,
                  const fs::path& zip) {
  const fs::path target = (root / name).lexically_normal();
  if (name.back() == '/') {
    fs::create_directories(target);
    return;
  }
  fs::create_directories(target.parent_path());
  // A folder that was already there may be a link leading elsewhere.
  if (!inside(root, fs::weakly_canonical(target.parent_path()))) throw ZipUnsafeMember(name);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + target.string());
  impl.read_index(index, name, zip, [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw std::runtime_error("cannot write " + target.string());
    return true;
  });
  out.close();
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

std::string entry_name(zip_t* za, zip_uint64_t index) {
  const char* raw = zip_get_name(za, index, 0);
  return raw != nullptr ? raw : "";
}

}  // namespace

ZipUnsafeMember::ZipUnsafeMember(std::string name)
    : std::runtime_error("unsafe member name in zip archive: " + name), name_(std::move(name)) {}

void ZipReader::extract_all(const fs::path& dest_dir) const {
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::string name = entry_name(impl_->za, index);
    if (!safe_member_name(name) || is_symlink_entry(impl_->za, index)) throw ZipUnsafeMember(name);
    names.push_back(std::move(name));
  }
  fs::create_directories(dest_dir);
  const fs::path root = fs::canonical(dest_dir);
  for (zip_int64_t i = 0; i < n; ++i) {
    write_member(*impl_, static_cast<zip_uint64_t>(i), names[static_cast<size_t>(i)], root, path_);
  }
}

void ZipReader::extract_in_order(const fs::path& dest_dir,
                                 const std::function<bool(std::string_view name)>& refuse) const {
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  fs::create_directories(dest_dir);
  const fs::path root = fs::canonical(dest_dir);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string name = entry_name(impl_->za, index);
    if (!safe_member_name(name) || is_symlink_entry(impl_->za, index) || (refuse && refuse(name))) {
      throw ZipUnsafeMember(name);
    }
    write_member(*impl_, index, name, root, path_);
  }
}

std::vector<fs::path> ZipReader::extract_all_cleaned(const fs::path& dest_dir,
                                                     const std::function<bool(const fs::path& rel)>& skip) const {
  fs::create_directories(dest_dir);
  const fs::path root = fs::canonical(dest_dir);
  std::vector<fs::path> written;
  const zip_int64_t n = zip_get_num_entries(impl_->za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(impl_->za, index, 0);
    if (raw == nullptr || is_symlink_entry(impl_->za, index)) continue;
    const std::string name = raw;
    const fs::path rel = cleaned_member_path(name);
    if (rel.empty() || (skip && skip(rel))) continue;
    const fs::path target = root / rel;
    const bool is_dir = is_separator(name.back());
    // A folder that is already there may be a link leading elsewhere: check
    // before creating anything through it.
    if (!inside(root, fs::weakly_canonical(is_dir ? target : target.parent_path()))) continue;
    fs::create_directories(is_dir ? target : target.parent_path());
    if (is_dir) continue;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + target.string());
    impl_->read_index(index, name, path_, [&](std::string_view chunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) throw std::runtime_error("cannot write " + target.string());
      return true;
    });
    out.close();
    if (!out) throw std::runtime_error("cannot write " + target.string());
    written.push_back(rel);
  }
  return written;
}

struct ZipWriter::Impl {
  zip_t* za = nullptr;
  std::list<std::string> buffers;  // kept alive until close(): libzip reads them then

  void add(std::string_view name, zip_source_t* src, ZipMethod method, const fs::path& path) {
    if (src == nullptr) throw std::runtime_error("cannot add " + std::string(name) + " to " + path.string() + ": " + zip_strerror(za));
    const zip_int64_t idx = zip_file_add(za, std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      throw std::runtime_error("cannot add " + std::string(name) + " to " + path.string() + ": " + zip_strerror(za));
    }
    const zip_int32_t cm = method == ZipMethod::kStored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), cm, 0) != 0) {
      throw std::runtime_error("cannot set compression of " + std::string(name) + ": " + zip_strerror(za));
    }
  }
};

ZipWriter::ZipWriter(const fs::path& zip) : path_(zip), impl_(std::make_unique<Impl>()) {
  int err = 0;
  impl_->za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (impl_->za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string detail = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw zip_error("cannot create zip archive", zip, detail);
  }
}

ZipWriter::~ZipWriter() {
  if (impl_->za != nullptr) zip_discard(impl_->za);
}

void ZipWriter::add_bytes(std::string_view name, std::string bytes, ZipMethod method) {
  if (impl_->za == nullptr) throw std::logic_error("zip archive already closed");
  const std::string& kept = impl_->buffers.emplace_back(std::move(bytes));
  impl_->add(name, zip_source_buffer(impl_->za, kept.data(), kept.size(), 0), method, path_);
}

void ZipWriter::add_symlink(std::string_view name, std::string target) {
  if (impl_->za == nullptr) throw std::logic_error("zip archive already closed");
  const std::string& kept = impl_->buffers.emplace_back(std::move(target));
  impl_->add(name, zip_source_buffer(impl_->za, kept.data(), kept.size(), 0), ZipMethod::kStored, path_);
  const zip_int64_t idx = zip_name_locate(impl_->za, std::string(name).c_str(), 0);
  if (idx < 0 || zip_file_set_external_attributes(impl_->za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                  static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16) != 0) {
    throw std::runtime_error("cannot mark " + std::string(name) + " as a link in " + path_.string());
  }
}

void ZipWriter::add_file(std::string_view name, const fs::path& source, ZipMethod method) {
  if (impl_->za == nullptr) throw std::logic_error("zip archive already closed");
  if (!fs::is_regular_file(source)) throw std::runtime_error("cannot read " + source.string());
  impl_->add(name, zip_source_file(impl_->za, source.c_str(), 0, 0), method, path_);
}

void ZipWriter::add_directory(std::string_view name) {
  if (impl_->za == nullptr) throw std::logic_error("zip archive already closed");
  std::string dir(name);
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  if (zip_dir_add(impl_->za, dir.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
    throw std::runtime_error("cannot add " + dir + " to " + path_.string() + ": " + zip_strerror(impl_->za));
  }
}

void ZipWriter::close() {
  if (impl_->za == nullptr) throw std::logic_error("zip archive already closed");
  if (zip_close(impl_->za) != 0) {
    const std::string detail = zip_strerror(impl_->za);
    zip_discard(impl_->za);
    impl_->za = nullptr;
    throw zip_error("cannot write zip archive", path_, detail);
  }
  impl_->za = nullptr;
  impl_->buffers.clear();
}

std::vector<std::string> zip_member_names(const fs::path& zip) { return ZipReader(zip).names(); }

}  // namespace gv
