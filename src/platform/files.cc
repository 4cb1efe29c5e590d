#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::runtime_error io_error(const char* what, const fs::path& path, int err) {
  return std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// Writes all bytes to an open descriptor; returns errno or 0.
int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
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

// "<temporary folder>/<prefix>-XXXXXX" with its terminating NUL, for the
// mk*temp calls to fill in.
std::vector<char> temp_template(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  return name;
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw io_error("cannot read", path, errno != 0 ? errno : ENOENT);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw io_error("cannot read", path, EIO);
  return std::move(ss).str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw io_error("cannot write", path, errno);
  int err = write_all(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw io_error("cannot write", path, err);
}

void write_file_private(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw io_error("cannot write", path, errno);
  const fs::path tmp(name.data());
  int err = write_all(fd, bytes);
  if (err == 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw io_error("cannot write", path, err);
  }
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept {
  ec.clear();
  if (::rename(from.c_str(), to.c_str()) != 0) ec = std::error_code(errno, std::generic_category());
}

TempDir::TempDir(std::string_view prefix) {
  std::vector<char> name = temp_template(prefix);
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

fs::path home_dir() {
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
  if (v == nullptr || v[0] == '\0') return std::string(fallback);
  return v;
}

}  // namespace gv
