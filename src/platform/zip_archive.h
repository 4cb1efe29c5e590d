#pragma once
// ZIP archives (libzip): reading members whole or in chunks, writing stored or
// deflated members (ZIP64 records are added by libzip only when an archive
// needs them), and extraction that keeps every file inside its folder.
//
// Every failure is a std::runtime_error whose message names the archive, for
// example "not a zip archive: /tmp/x.bin", "cannot open zip archive: /tmp/x.zip
// (No such file)" or "no member foo in zip archive: /tmp/x.zip".
// Objects are not thread-safe; use one per thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gv {

// A member that extraction refuses: its name is empty, absolute or climbs
// out of the folder, it is a symbolic link, or the caller refused it.
class ZipUnsafeMember : public std::runtime_error {
 public:
  explicit ZipUnsafeMember(std::string name);
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class ZipReader {
 public:
  struct Impl;

  // Opens an existing archive read-only. Throws "not a zip archive: <path>"
  // when the file is not a ZIP archive, "cannot open zip archive: <path> (...)"
  // when it is missing or unreadable.
  explicit ZipReader(const std::filesystem::path& zip);
  // Opens an archive held in memory (the reader keeps the bytes); `label`
  // stands for the path in messages. Throws "not a zip archive: <label>".
  ZipReader(std::string bytes, const std::string& label);
  // Opens a member of `outer` that is itself a ZIP archive, labelled with the
  // member's name. A stored member is read in place (only the parts asked for
  // are read, so listing its names reads just its directory, and its stored
  // members' bytes are read straight from the outer archive); a compressed
  // one is inflated to a temporary file first (removed with the reader), so
  // neither is held in memory. `outer` must outlive this reader. Throws like
  // read() or extract_member(), or "not a zip archive: <member>".
  ZipReader(const ZipReader& outer, std::string_view member);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Member names in central-directory order, exactly as stored (directory
  // entries end with "/").
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] bool contains(std::string_view name) const;
  // Uncompressed size of a member; throws when it does not exist.
  [[nodiscard]] std::uint64_t size(std::string_view name) const;

  // The whole member; throws when it does not exist or fails to decompress.
  [[nodiscard]] std::string read(std::string_view name) const;
  // Streams a member in chunks of up to 1 MiB; `sink` returning false stops
  // the read early (no error). Throws like read(). Every read checks the
  // member's checksum and length against the directory once all its bytes
  // went to the sink; a stored member is read straight from the archive's
  // bytes (checksummed once, libdeflate's CRC-32) where its directory entry
  // and local header can be found by our own reading and agree with libzip's.
  void read_to(std::string_view name, const std::function<bool(std::string_view chunk)>& sink) const;
  // Writes a member to a file (created or truncated; parent folders created).
  void extract_member(std::string_view name, const std::filesystem::path& dest_file) const;

  // Extracts every member below `dest_dir` (created when missing). Before
  // writing anything, every member name is checked and the whole archive is
  // refused ("unsafe member name in zip archive: <name>") when a name is
  // empty, absolute ("/x", "\x", "C:x"), has a ".." component (with "/" or
  // "\" as separators), or the member is a symbolic link. Directory entries
  // become folders. Existing files are replaced.
  // Throws ZipUnsafeMember.
  void extract_all(const std::filesystem::path& dest_dir) const;

  // Extracts every member below `dest_dir` (created when missing), cleaning
  // names instead of refusing them: a drive ("C:") and leading separators are
  // removed, and so is every empty, "." or ".." component ("/" and "\" both
  // separate). Symbolic-link members, names that clean to nothing, members
  // that would land beyond a link already inside `dest_dir` and those that
  // `skip` (when given) returns true for, with the cleaned relative path, are
  // skipped. Returns the relative paths written, in archive order.
  std::vector<std::filesystem::path> extract_all_cleaned(
      const std::filesystem::path& dest_dir,
      const std::function<bool(const std::filesystem::path& rel)>& skip = {}) const;

  // Extracts member by member in archive order, with the same checks made
  // just before each member is written (plus `refuse`, when given, returning
  // true): the first unsafe member throws ZipUnsafeMember and the members
  // written before it stay.
  void extract_in_order(const std::filesystem::path& dest_dir,
                        const std::function<bool(std::string_view name)>& refuse = {}) const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

enum class ZipMethod { kStored, kDeflated };

// Builds a new archive at `zip` (an existing file there is replaced when
// close() succeeds). Members are written in the order they are added. The
// data of add_file() is read from disk during close(), so the source files
// must exist until then. Destroying a writer without close() discards it.
class ZipWriter {
 public:
  explicit ZipWriter(const std::filesystem::path& zip);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add_bytes(std::string_view name, std::string bytes, ZipMethod method = ZipMethod::kDeflated);
  void add_file(std::string_view name, const std::filesystem::path& source,
                ZipMethod method = ZipMethod::kDeflated);
  // A symbolic link member (Unix mode) whose content is the link's target.
  void add_symlink(std::string_view name, std::string target);
  // A directory entry; a trailing "/" is added when missing.
  void add_directory(std::string_view name);
  // Writes the archive; throws on failure (the target is then left as it was).
  void close();

 private:
  struct Impl;
  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

// Convenience: the member names of an archive.
[[nodiscard]] std::vector<std::string> zip_member_names(const std::filesystem::path& zip);

}  // namespace gv
