/*
 * Provides POSIX file helpers: reading and writing whole files, durable replacement of a file or a
 * folder through temporary names, renames and fsync of both data and parent folder, and recovery
 * from an interrupted folder swap. A folder is replaced by building it as target.staging, moving
 * the old one to target.retired and renaming; recover_folder settles whatever state a crash left
 * between those steps. Temporary files and folders carry the process id, so
 * remove_stale_temporaries can delete those of processes that no longer run.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace gv {

namespace fs = std::filesystem;

namespace {

// Gives messages like "cannot read /a/b: No such file or directory".
std::runtime_error io_error(const char* what, const fs::path& path, int err) {
  return std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Writes all bytes to an open descriptor; returns errno or 0.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may accept fewer bytes than asked, so the loop continues from where it stopped; EINTR is
  // retried.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

fs::path temp_base() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // Falls back to /tmp when the temporary folder cannot be determined.
  return ec ? fs::path("/tmp") : base;
}

// "<temporary folder>/<prefix>-<pid>-XXXXXX" with its terminating NUL, for
// the mk*temp calls to fill in. The process id lets a later start tell the
// leftovers of a process that died from the files of one that runs.
std::vector<char> temp_template(std::string_view prefix) {
  const std::string tmpl =
      (temp_base() / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  return name;
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // ifstream need not set errno, so ENOENT stands in when it is 0.
  if (!in) throw io_error("cannot read", path, errno != 0 ? errno : ENOENT);
  std::ostringstream ss;
  ss << in.rdbuf();
  // bad() after the copy means a read error with no errno to report, hence EIO.
  if (in.bad()) throw io_error("cannot read", path, EIO);
  return std::move(ss).str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw io_error("cannot write", path, errno);
  int err = write_all(fd, bytes);
  // A close error is reported only when the writes succeeded, so the first error wins.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw io_error("cannot write", path, err);
}

namespace {

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// fsync of an open descriptor; returns errno or 0.
int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// fsync of a path (a file or a folder); returns errno or 0.
int sync_one(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = sync_fd(fd);
  ::close(fd);
  return err;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Signal 0 only tests existence; EPERM means the process exists under another user, so only ESRCH
// counts as dead.
bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

}  // namespace

void sync_path(const fs::path& path) {
  if (const int err = sync_one(path); err != 0) throw io_error("cannot flush", path, err);
}

void sync_tree(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symlinks are skipped because open would follow them out of the tree; the folder itself is
    // synced last.
    if (it->is_symlink(ec)) continue;
    sync_path(it->path());
  }
  if (ec) throw io_error("cannot flush", dir, ec.value());
  sync_path(dir);
}

void write_file_private(const fs::path& path, std::string_view bytes) {
  const fs::path dir = folder_of(path);
  // The temporary sits in the same folder so the rename stays on one filesystem;
  // remove_write_leftovers looks for this ".<name>.XXXXXX" pattern.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw io_error("cannot write", path, errno);
  const fs::path tmp(name.data());
  int err = write_all(fd, bytes);
  if (err == 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) err = errno;
  // Data is flushed before the rename, so after a crash the name never points at unwritten
  // content.
  if (err == 0) err = sync_fd(fd);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the temporary is removed and the target keeps its old contents.
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw io_error("cannot write", path, err);
  }
  // Flushing the folder makes the rename itself durable.
  if (const int dir_err = sync_one(dir); dir_err != 0) throw io_error("cannot flush", dir, dir_err);
}

void remove_write_leftovers(const fs::path& path) noexcept {
  const std::string head = "." + path.filename().string() + ".";
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder_of(path), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The head plus exactly six characters, e.g. ".config.json.a1B2c3" for "config.json".
    if (name.size() == head.size() + 6 && name.compare(0, head.size(), head) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept {
  ec.clear();
  // Order: flush the source, rename, flush the destination folder, and the source folder too when
  // it differs.
  int err = sync_one(from);
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err == 0) err = sync_one(folder_of(to));
  if (err == 0 && folder_of(from) != folder_of(to)) err = sync_one(folder_of(from));
  if (err != 0) ec = std::error_code(err, std::generic_category());
}

fs::path staging_folder(const fs::path& target) {
  fs::path p = target;
  p += ".staging";
  return p;
}

fs::path retired_folder(const fs::path& target) {
  fs::path p = target;
  p += ".retired";
  return p;
}

void replace_folder(const fs::path& target) {
  const fs::path staged = staging_folder(target);
  const fs::path retired = retired_folder(target);
  // The staged tree is flushed before any rename, so the target never names unflushed data.
  sync_tree(staged);
  std::error_code ec;
  fs::remove_all(retired, ec);
  const bool had_target = fs::exists(target, ec);
  // From here until the next rename the target is missing; recover_folder handles a crash in that
  // window.
  if (had_target && ::rename(target.c_str(), retired.c_str()) != 0) {
    throw io_error("cannot move aside", target, errno);
  }
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // The old folder is put back if the staged one cannot take its place.
    if (had_target) ::rename(retired.c_str(), target.c_str());
    throw io_error("cannot put in place", target, err);
  }
  if (const int err = sync_one(folder_of(target)); err != 0) throw io_error("cannot flush", folder_of(target), err);
  fs::remove_all(retired, ec);
}

void recover_folder(const fs::path& target, const std::function<bool(const fs::path&)>& complete) noexcept {
  const fs::path staged = staging_folder(target);
  const fs::path retired = retired_folder(target);
  std::error_code ec;
  // Only a missing target needs recovery: the staged copy wins if complete() accepts it, otherwise
  // the retired one is restored; an exception from complete() counts as incomplete.
  if (!fs::exists(target, ec)) {
    bool whole = false;
    try {
      whole = fs::is_directory(staged, ec) && complete && complete(staged);
    } catch (...) {
    }
    if (whole) {
      ::rename(staged.c_str(), target.c_str());
    } else if (fs::is_directory(retired, ec)) {
      ::rename(retired.c_str(), target.c_str());
    }
    sync_one(folder_of(target));
  }
  // Any staging or retired folder still present is a leftover and is removed.
  fs::remove_all(staged, ec);
  fs::remove_all(retired, ec);
}

TempDir::TempDir(std::string_view prefix) {
  std::vector<char> name = temp_template(prefix);
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700.
  if (::mkdtemp(name.data()) == nullptr) {
    throw io_error("cannot create temporary folder", fs::path(name.data()), errno);
  }
  path_ = name.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempFile::TempFile(std::string_view prefix, std::string_view bytes) {
  std::vector<char> name = temp_template(prefix);
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw io_error("cannot write", fs::path(name.data()), errno);
  path_ = name.data();
  int err = write_all(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path_.c_str());
    throw io_error("cannot write", path_, err);
  }
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void remove_tree_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

DeferredRemoval& DeferredRemoval::operator=(DeferredRemoval&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before taking the other's.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DeferredRemoval::~DeferredRemoval() {
  if (fd_ >= 0) ::close(fd_);
}

DeferredRemoval remove_deferred(const fs::path& path) noexcept {
  // Opening before removing keeps the content reachable through the descriptor until
  // DeferredRemoval closes it; O_NOFOLLOW makes a symlink yield -1.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  remove_quietly(path);
  return DeferredRemoval(fd);
}

void remove_stale_temporaries(std::initializer_list<std::string_view> prefixes) noexcept {
  std::error_code ec;
  const fs::path base = temp_base();
  for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view prefix : prefixes) {
      // "<prefix>-<pid>-XXXXXX"
      if (name.size() < prefix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0 ||
          name[prefix.size()] != '-' || name[name.size() - 7] != '-') {
        continue;
      }
      const std::string pid = name.substr(prefix.size() + 1, name.size() - 7 - prefix.size() - 1);
      struct stat st {};
      // Only entries owned by this user with an all-digit pid are considered.
      if (!is_digits(pid) || ::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
      const long id = std::strtol(pid.c_str(), nullptr, 10);
      if (id <= 0 || id == ::getpid() || process_alive(id)) continue;
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
      // The entry is handled, so the remaining prefixes are not tried.
      break;
    }
  }
}

fs::path home_dir() {
  // Order: HOME, then the password database, then the current folder, then ".".
  const std::string home = env_or("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  if (v == nullptr || v[0] == '\0') return std::string(fallback);
  return v;
}

}  // namespace gv
