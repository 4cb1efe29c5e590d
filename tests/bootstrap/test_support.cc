#include "bootstrap/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bootstrap/host_payload.h"

namespace gv::test {
namespace fs = std::filesystem;

namespace {

// Starts exe with exactly `env`, standard input from /dev/null and standard
// output and error on the given descriptors. Throws when it cannot start.
pid_t spawn_with_output(const fs::path& exe, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + exe.string());
  return pid;
}

}  // namespace

Sandbox::Sandbox() {
  std::string tmpl = (fs::temp_directory_path() / "gv-host-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ProcResult run_process(const fs::path& exe, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  char out_tmpl[] = "/tmp/gv-proc-out-XXXXXX";
  char err_tmpl[] = "/tmp/gv-proc-err-XXXXXX";
  const int out_fd = ::mkstemp(out_tmpl);
  const int err_fd = ::mkstemp(err_tmpl);
  const pid_t pid = spawn_with_output(exe, args, env, out_fd, err_fd);
  ::close(out_fd);
  ::close(err_fd);
  ProcResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = read_text(out_tmpl);
  r.err = read_text(err_tmpl);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  return r;
}

Background::Background(const fs::path& exe, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& out_file) {
  const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  try {
    pid_ = spawn_with_output(exe, args, env, out_fd, out_fd);
  } catch (...) {
    ::close(out_fd);
    throw;
  }
  ::close(out_fd);
}

Background::~Background() {
  if (!reaped_) stop(std::chrono::seconds(2));
}

bool Background::running() {
  if (reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int Background::stop(std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(pid_, SIGINT);
    if (!wait_for([this] { return !running(); }, grace)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string http_get(int port, const std::string& path) { return http_request(port, "GET", path, {}); }

std::string http_request(int port, const std::string& method, const std::string& path,
                         const std::vector<std::string>& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (method == "POST") req += "Content-Length: 0\r\n";
    req += "\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void pack(const fs::path& out, const std::string& version,
          const std::vector<std::pair<std::string, fs::path>>& members) {
  std::vector<std::string> args{out.string(), version};
  for (const auto& [name, file] : members) args.push_back(name + "=" + file.string());
  fs::create_directories(out.parent_path());
  const ProcResult r = run_process(GV_PACKER_EXE, args, {});
  if (r.exit_code != 0) throw std::runtime_error("packer failed: " + r.err);
}

void fake_payload(const fs::path& out, const std::string& version, const nlohmann::json& behaviour) {
  const fs::path b = out.parent_path() / (out.filename().string() + ".behaviour.json");
  write_text(b, behaviour.dump());
  pack(out, version, {{"agent_main.so", GV_FAKE_PAYLOAD}, {"behaviour.json", b}});
  fs::remove(b);
}

HostInstall::HostInstall() : install_(box / "install"), host_(box / "install" / "gigvane-agent") {
  fs::create_directories(install_);
  fs::copy_file(GV_HOST_EXE, host_);
  fs::create_directories(box / "home");
  fs::create_directories(box / "data");
}

fs::path HostInstall::payload_dir() const { return box / "data" / "gigvane agent"; }

std::map<std::string, std::string> HostInstall::env() const {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", (box / "home").string()},
          {"XDG_DATA_HOME", (box / "data").string()},
          {"GV_TEST_REPORT", (box / "report.jsonl").string()}};
}

ProcResult HostInstall::run(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& extra_env) {
  auto e = env();
  for (const auto& [k, v] : extra_env) e[k] = v;
  return run_process(host_, args, e);
}

std::vector<nlohmann::json> HostInstall::reports() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(box / "report.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::string HostInstall::version_of(const fs::path& p) const {
  std::error_code ec;
  if (!fs::exists(p, ec)) return "-";
  return gv::host::payload_version(p);
}

}  // namespace gv::test
