#include "platform/zip_stream_writer.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace gv {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kVersion64 = 45;
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kDosDate = (1 << 5) | 1;  // 1980-01-01, 00:00
constexpr std::uint32_t kRegularFile = 0100644u << 16;
// Writes to a file are of this size at most: on the virtual machines
// measured, writes of 1 MiB into the page cache cost several times the kernel
// CPU of writes of 256 KiB for the same bytes.
constexpr std::size_t kFileBuffer = 256 << 10;

void put16(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put32(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t crc_update(std::uint32_t crc, std::string_view bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

// The checksum of A followed by B from theirs and B's length.
std::uint32_t crc_combine(std::uint32_t a, std::uint32_t b, std::uint64_t b_length) {
  return static_cast<std::uint32_t>(crc32_combine64(a, b, static_cast<z_off64_t>(b_length)));
}

std::uint16_t name_flags(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return kFlagDescriptor | kFlagUtf8;
  }
  return kFlagDescriptor;
}

}  // namespace

struct ZipStreamWriter::Impl {
  struct Entry {
    std::string name;
    std::uint64_t offset = 0;  // of its local header
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool zip64_local = false;  // its local header has ZIP64 sizes: so has its descriptor
  };

  std::string label;  // the file's path, "(memory)" or the outer member's name
  int fd = -1;
  std::string out;       // memory: the archive; file: bytes not written yet
  Impl* outer = nullptr;  // writing into the current member of this one
  bool to_memory = false;
  std::uint64_t offset = 0;  // bytes of the archive so far
  // The checksum of the archive's bytes so far, members' data excepted until
  // each member ends (its own checksum is then combined in): what an outer
  // archive records for this one, with no second pass over the data.
  std::uint32_t archive_crc = 0;
  std::vector<Entry> entries;

  bool in_member = false;
  bool sized = true;       // false: a nested archive, its size known at its end
  bool nested_open = false;  // a nested archive is writing the current member
  std::uint64_t expected = 0;
  std::uint64_t written = 0;
  std::uint32_t crc = 0;
  bool closed = false;

  std::runtime_error fail(const std::string& what, int err = 0) const {
    return std::runtime_error(what + ": " + label + (err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string()));
  }

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  void write_fd(std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw fail("cannot write zip archive", n < 0 ? errno : EIO);
      b.remove_prefix(static_cast<size_t>(n));
    }
  }

  void flush() {
    if (fd < 0 || out.empty()) return;
    write_fd(out);
    out.clear();
  }

  // Bytes of the archive, in order, to wherever it goes.
  void emit(std::string_view b) {
    offset += b.size();
    if (outer != nullptr) {
      outer->emit(b);
    } else if (to_memory) {
      out.append(b);
    } else {
      if (out.size() + b.size() > kFileBuffer) flush();
      if (b.size() < kFileBuffer / 2) {
        out.append(b);
        return;
      }
      // Large pieces skip the copy into the buffer.
      for (std::size_t at = 0; at < b.size(); at += kFileBuffer) write_fd(b.substr(at, kFileBuffer));
    }
  }

  // Archive structure (headers, descriptors, directory): checksummed here.
  void emit_record(const std::string& b) {
    archive_crc = crc_update(archive_crc, b);
    emit(b);
  }

  void begin(std::string_view name, std::uint64_t size, bool known) {
    if (in_member || closed || nested_open) throw std::logic_error("zip member started out of order");
    Entry e;
    e.name = std::string(name);
    e.offset = offset;
    e.zip64_local = !known || size >= kMax32;
    std::string h;
    put32(h, kLocalSig);
    put16(h, e.zip64_local ? kVersion64 : kVersion);
    put16(h, name_flags(name));
    put16(h, 0);  // stored
    put16(h, 0);
    put16(h, kDosDate);
    put32(h, 0);  // the checksum follows the data
    put32(h, e.zip64_local ? kMax32 : size);
    put32(h, e.zip64_local ? kMax32 : size);
    put16(h, name.size());
    put16(h, e.zip64_local ? 20 : 0);
    h.append(name);
    if (e.zip64_local) {
      put16(h, 1);
      put16(h, 16);
      put64(h, known ? size : 0);
      put64(h, known ? size : 0);
    }
    emit_record(h);
    entries.push_back(std::move(e));
    in_member = true;
    sized = known;
    expected = size;
    written = 0;
    crc = 0;
  }

  void finish_member() {
    in_member = false;
    Entry& e = entries.back();
    e.size = written;
    e.crc = crc;
    archive_crc = crc_combine(archive_crc, crc, written);
    std::string d;
    put32(d, kDescriptorSig);
    put32(d, crc);
    if (e.zip64_local) {
      put64(d, written);
      put64(d, written);
    } else {
      put32(d, written);
      put32(d, written);
    }
    emit_record(d);
  }

  void write_directory() {
    const std::uint64_t start = offset;
    for (const Entry& e : entries) {
      const bool big_size = e.size >= kMax32;
      const bool big_offset = e.offset >= kMax32;
      const bool zip64 = e.zip64_local || big_size || big_offset;
      std::string c;
      put32(c, kCentralSig);
      put16(c, kMadeByUnix | kVersion64);
      put16(c, zip64 ? kVersion64 : kVersion);
      put16(c, name_flags(e.name));
      put16(c, 0);
      put16(c, 0);
      put16(c, kDosDate);
      put32(c, e.crc);
      put32(c, big_size ? kMax32 : e.size);
      put32(c, big_size ? kMax32 : e.size);
      put16(c, e.name.size());
      put16(c, (big_size || big_offset) ? 4 + (big_size ? 16 : 0) + (big_offset ? 8 : 0) : 0);
      put16(c, 0);  // comment
      put16(c, 0);  // disk
      put16(c, 0);  // internal attributes
      put32(c, kRegularFile);
      put32(c, big_offset ? kMax32 : e.offset);
      c.append(e.name);
      if (big_size || big_offset) {
        put16(c, 1);
        put16(c, (big_size ? 16 : 0) + (big_offset ? 8 : 0));
        if (big_size) {
          put64(c, e.size);
          put64(c, e.size);
        }
        if (big_offset) put64(c, e.offset);
      }
      emit_record(c);
    }
    const std::uint64_t size = offset - start;
    const std::uint64_t n = entries.size();
    std::string end;
    if (n >= kMax16 || start >= kMax32 || size >= kMax32) {
      const std::uint64_t at = offset;
      put32(end, kZip64EndSig);
      put64(end, 44);
      put16(end, kMadeByUnix | kVersion64);
      put16(end, kVersion64);
      put32(end, 0);
      put32(end, 0);
      put64(end, n);
      put64(end, n);
      put64(end, size);
      put64(end, start);
      put32(end, kZip64LocatorSig);
      put32(end, 0);
      put64(end, at);
      put32(end, 1);
    }
    put32(end, kEndSig);
    put16(end, 0);
    put16(end, 0);
    put16(end, std::min(n, kMax16));
    put16(end, std::min(n, kMax16));
    put32(end, std::min(size, kMax32));
    put32(end, std::min(start, kMax32));
    put16(end, 0);
    emit_record(end);
  }
};

ZipStreamWriter::ZipStreamWriter(const std::filesystem::path& zip) : impl_(std::make_unique<Impl>()) {
  impl_->label = zip.string();
  impl_->fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (impl_->fd < 0) throw impl_->fail("cannot write zip archive", errno);
  impl_->out.reserve(kFileBuffer);
}

ZipStreamWriter::ZipStreamWriter() : ZipStreamWriter(Memory{}) {}

ZipStreamWriter::ZipStreamWriter(Memory reuse) : impl_(std::make_unique<Impl>()) {
  impl_->out = std::move(reuse.buffer);
  impl_->out.clear();
  impl_->label = "(memory)";
  impl_->to_memory = true;
}

ZipStreamWriter::ZipStreamWriter(ZipStreamWriter& outer, std::string_view member) : impl_(std::make_unique<Impl>()) {
  impl_->label = std::string(member);
  outer.impl_->begin(member, 0, false);
  outer.impl_->nested_open = true;
  impl_->outer = outer.impl_.get();
}

ZipStreamWriter::~ZipStreamWriter() = default;

void ZipStreamWriter::begin_member(std::string_view name, std::uint64_t size) { impl_->begin(name, size, true); }

void ZipStreamWriter::write(std::string_view bytes) {
  Impl& w = *impl_;
  if (!w.in_member || w.nested_open) throw std::logic_error("zip data written outside a member");
  if (w.written + bytes.size() > w.expected) throw w.fail("member larger than announced in zip archive");
  w.crc = crc_update(w.crc, bytes);
  w.written += bytes.size();
  w.emit(bytes);
}

void ZipStreamWriter::end_member() {
  Impl& w = *impl_;
  if (!w.in_member || w.nested_open || !w.sized) throw std::logic_error("zip member ended out of order");
  if (w.written != w.expected) {
    w.in_member = false;
    throw w.fail("member shorter than announced in zip archive");
  }
  w.finish_member();
}

void ZipStreamWriter::add(std::string_view name, std::string_view bytes) {
  begin_member(name, bytes.size());
  write(bytes);
  end_member();
}

void ZipStreamWriter::close() {
  Impl& w = *impl_;
  if (w.closed) return;
  if (w.in_member || w.nested_open) throw std::logic_error("zip archive closed inside a member");
  w.closed = true;
  w.write_directory();
  if (w.outer != nullptr) {
    // This archive was the outer one's member: its size and checksum are ours.
    Impl& o = *w.outer;
    o.nested_open = false;
    o.written = w.offset;
    o.crc = w.archive_crc;
    o.finish_member();
    w.outer = nullptr;
  } else if (w.fd >= 0) {
    w.flush();
    const int fd = w.fd;
    w.fd = -1;
    if (::close(fd) != 0) throw w.fail("cannot write zip archive", errno);
  }
}

std::string ZipStreamWriter::take() { return impl_->to_memory ? std::move(impl_->out) : std::string(); }

}  // namespace gv
