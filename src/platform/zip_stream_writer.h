#pragma once
// Writes a ZIP archive front to back, one member at a time, each member's
// bytes handed over in pieces (libarchive). Members are stored (no
// compression); ZIP64 records are used where sizes need them. The archive goes
// to a file or into memory. ZipReader reads the result.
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
  // Writes the central directory. Members cannot be added afterwards.
  void close();
  // The in-memory archive (empty for a file archive).
  [[nodiscard]] std::string take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gv
