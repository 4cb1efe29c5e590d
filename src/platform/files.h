#pragma once
// Small file-system helpers: whole-file reads and writes, owner-only files,
// replacing moves, scoped temporary folders, home folder and environment.
//
// Durability: a file or folder that a rename puts in place is trusted only
// once its bytes and the rename itself are on disk. Every replacing write of
// the agent and the host goes through replace_file, write_file_private or
// replace_folder, which flush the new file (or every file and folder of the
// new tree) before the rename and the folder that holds it after, so that a
// crash or a power cut leaves the old or the new content, never a torn one.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace gv {

// The whole file; throws std::runtime_error "cannot read <path>: <reason>".
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes; throws
// std::runtime_error "cannot write <path>: <reason>".
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file whole with the bytes and permissions 0600, also when it
// existed before with wider permissions: the bytes go to a new 0600 file in
// the same folder (named "." + the file's name + "." and six characters),
// flushed and then renamed over the target, so a reader never sees a partial
// file and the old permissions never carry over. Throws std::runtime_error
// like write_file (the temporary file is removed).
void write_file_private(const std::filesystem::path& path, std::string_view bytes);

// Removes what an interrupted write_file_private of `path` left in its
// folder (its temporary files, by their names). Failures are swallowed.
void remove_write_leftovers(const std::filesystem::path& path) noexcept;

// Moves `from` to `to`, replacing `to` when it exists (same file system):
// flushes `from`'s bytes, renames, then flushes the folders involved.
// Reports failures through `ec` only; a failed flush leaves both in place.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& ec) noexcept;

// Flushes a file's bytes, or a folder's entries, to disk. Throws
// std::runtime_error "cannot flush <path>: <reason>".
void sync_path(const std::filesystem::path& path);
// sync_path of every file and folder below `dir`, and of `dir` itself.
void sync_tree(const std::filesystem::path& dir);

// Folders replaced whole. A new tree is built in staging_folder(target),
// then replace_folder(target) flushes it, moves `target` aside to
// retired_folder(target), renames the staging folder to `target`, flushes the
// parent folder and removes the retired one. Throws std::runtime_error; the
// target is then back in place when the staging folder could not take it.
[[nodiscard]] std::filesystem::path staging_folder(const std::filesystem::path& target);
[[nodiscard]] std::filesystem::path retired_folder(const std::filesystem::path& target);
void replace_folder(const std::filesystem::path& target);

// After a crash: when `target` is missing, puts back the staging folder if
// `complete` says it is whole, else the retired one; then removes whatever
// staging or retired folder remains. Never throws.
void recover_folder(const std::filesystem::path& target,
                    const std::function<bool(const std::filesystem::path& staged)>& complete) noexcept;

// A fresh folder under the system's temporary folder, named
// "<prefix>-<process id>-" and six characters, removed with all its contents
// when the object goes away (failures to remove are swallowed).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "gigvane");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Shorthand for path() / name.
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A fresh owner-only file under the system's temporary folder holding the
// given bytes, named like a TempDir, removed when the object goes away. Throws std::runtime_error
// like write_file when it cannot be created or written whole; nothing is left
// behind then.
class TempFile {
 public:
  TempFile(std::string_view prefix, std::string_view bytes);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Remove a file (or an empty folder), or a file or folder with everything
// below it, ignoring every failure (a missing one included).
void remove_quietly(const std::filesystem::path& path) noexcept;
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

// A file whose name is gone while its content is still held open: the
// content's space is given back when the hold ends (or the process does).
// Giving back a large file's space can take a noticeable while on some
// filesystems; a hold lets a caller report its work done first. Move-only.
class DeferredRemoval {
 public:
  DeferredRemoval() = default;
  explicit DeferredRemoval(int fd) noexcept : fd_(fd) {}
  DeferredRemoval(DeferredRemoval&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DeferredRemoval& operator=(DeferredRemoval&& other) noexcept;
  DeferredRemoval(const DeferredRemoval&) = delete;
  DeferredRemoval& operator=(const DeferredRemoval&) = delete;
  ~DeferredRemoval();

 private:
  int fd_ = -1;
};

// Removes `path`'s name now (a new file may take it at once) and its content
// when the returned hold ends. Failures are ignored like remove_quietly's;
// a file that cannot be opened is removed at once.
[[nodiscard]] DeferredRemoval remove_deferred(const std::filesystem::path& path) noexcept;

// Removes the temporary files and folders named "<prefix>-<pid>-XXXXXX" for
// one of `prefixes` that a process that no longer runs left in the system's
// temporary folder (only this user's). Failures are swallowed.
void remove_stale_temporaries(std::initializer_list<std::string_view> prefixes) noexcept;

// The user's home folder: HOME when set and not empty, else the password
// database's entry for the current user, else the current folder.
[[nodiscard]] std::filesystem::path home_dir();

// The environment variable's value, or `fallback` when it is unset or empty.
[[nodiscard]] std::string env_or(const char* name, std::string_view fallback = {});

}  // namespace gv
