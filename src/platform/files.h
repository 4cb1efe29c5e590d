#pragma once
// Small file-system helpers: whole-file reads and writes, owner-only files,
// replacing moves, scoped temporary folders, home folder and environment.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace gv {

// The whole file; throws std::runtime_error "cannot read <path>: <reason>".
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes the bytes; throws
// std::runtime_error "cannot write <path>: <reason>".
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file whole with the bytes and permissions 0600, also when it
// existed before with wider permissions: the bytes go to a new 0600 file in
// the same folder which is then renamed over the target, so a reader never
// sees a partial file and the old permissions never carry over. Throws
// std::runtime_error like write_file (the temporary file is removed).
void write_file_private(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` to `to`, replacing `to` when it exists (same file system).
// Reports failures through `ec` only.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& ec) noexcept;

// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes away (failures to remove are swallowed).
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
// given bytes, removed when the object goes away. Throws std::runtime_error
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

// The user's home folder: HOME when set and not empty, else the password
// database's entry for the current user, else the current folder.
[[nodiscard]] std::filesystem::path home_dir();

// The environment variable's value, or `fallback` when it is unset or empty.
[[nodiscard]] std::string env_or(const char* name, std::string_view fallback = {});

}  // namespace gv
