#pragma once
// Writes a ZIP archive front to back, one member at a time, each member's
// bytes handed over in pieces. Members are stored (no compression), each
// one's checksum computed once as its bytes pass (libdeflate's CRC-32), and
// written with a data descriptor after their bytes, so nothing is ever sought
// back to; ZIP64 records are used where sizes or offsets need them. The
// archive goes to a file (in writes of 256 KiB at most), into memory, or into a
// member of another archive being written (a song archive inside a library
// backup), which is then never held whole. ZipReader reads the result.
//
// Every failure is a std::runtime_error naming the archive. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace gv {

class ZipStreamWriter {
 public:
  // To a new file (created or truncated at once).
  explicit ZipStreamWriter(const std::filesystem::path& zip);
  // Into memory; take() returns the archive after close().
  ZipStreamWriter();
  // Into memory, into `reuse.buffer` (cleared first): a buffer handed back by
  // an earlier take() is filled again without growing anew.
  struct Memory {
    std::string buffer;
  };
  explicit ZipStreamWriter(Memory reuse);
  // Into a new member `member` of `outer`, whose size is whatever this archive
  // comes to: its bytes pass straight into `outer` as they are written, and
  // close() ends the member. Each byte is checksummed once: the member's
  // checksum in `outer` is combined from this archive's own. `outer` must
  // outlive this writer and takes nothing else until it is closed; a writer
  // destroyed unclosed leaves `outer` inside the member, fit only to be
  // abandoned.
  ZipStreamWriter(ZipStreamWriter& outer, std::string_view member);
  // Closes a file without finishing the archive: one not closed is no archive.
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Starts a member of exactly `size` bytes; write() them, then end_member().
  void begin_member(std::string_view name, std::uint64_t size);
  void write(std::string_view bytes);
  // Throws when fewer or more bytes than announced were written.
  void end_member();
  // A whole member at once.
  void add(std::string_view name, std::string_view bytes);
  // Writes the central directory (and ends the member of the outer archive,
  // or flushes and closes the file). Members cannot be added afterwards.
  void close();
  // The in-memory archive (empty for any other).
  [[nodiscard]] std::string take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gv
