/*
 * Starts child programs with posix_spawn, each in a process group of its own, with an explicit
 * environment, standard input from /dev/null and its output sent to given descriptors. run_process
 * sends that output to two mkstemp files, polls waitpid every 5 ms until the child exits or the
 * deadline passes (then kills the whole group), and reads both files back. Background appends its
 * output to one file and latches reaped_ after the first successful wait; running(), stop() and
 * the destructor all go through that latch.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/wait.h"

// The POSIX process environment, which no standard header declares; inherited_env reads it.
extern char** environ;

namespace gv::test {
namespace fs = std::filesystem;

namespace {

// Starts exe in a process group of its own with exactly `env`, standard input
// from /dev/null and standard output and error on the given descriptors.
// Throws when it cannot start.
pid_t spawn_with_output(const fs::path& exe, const std::vector<std::string>& args, const Env& env, int out_fd,
                        int err_fd) {
  // The file actions run in the child in order: output to descriptor 1, error to 2, then /dev/null
  // opened as 0.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Process group 0 makes the child's group id equal to its pid, so kill(-pid) reaches the child
  // and everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  // The child sees only these variables; to keep this process's environment, the caller builds
  // `env` from inherited_env().
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // For example, "sh" is searched for in PATH through posix_spawnp, while "./sh" or "/bin/sh" is
  // used as given.
  const bool search = exe.string().find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data())
                        : posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns an error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("cannot start " + exe.string());
  return pid;
}

}  // namespace

Env inherited_env() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // Entries without '=' are skipped, and for a repeated name emplace keeps the first value.
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

ProcResult run_process(const fs::path& exe, const std::vector<std::string>& args, const Env& env,
                       std::chrono::milliseconds timeout) {
  char out_tmpl[] = "/tmp/gv-proc-out-XXXXXX";
  char err_tmpl[] = "/tmp/gv-proc-err-XXXXXX";
  // mkstemp rewrites the XXXXXX in the arrays in place, so the same arrays later name the files to
  // read and unlink.
  const int out_fd = ::mkstemp(out_tmpl);
  const int err_fd = ::mkstemp(err_tmpl);
  pid_t pid = -1;
  try {
    pid = spawn_with_output(exe, args, env, out_fd, err_fd);
  } catch (...) {
    ::close(out_fd);
    ::close(err_fd);
    ::unlink(out_tmpl);
    ::unlink(err_tmpl);
    throw;
  }
  ::close(out_fd);
  ::close(err_fd);
  ProcResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // With WNOHANG this returns 0 while the child is still running.
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // exit_code stays -1 after a time-out or a death by signal.
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = read_text(out_tmpl);
  r.err = read_text(err_tmpl);
  ::unlink(out_tmpl);
  ::unlink(err_tmpl);
  return r;
}

Background::Background(const fs::path& exe, const std::vector<std::string>& args, const Env& env,
                       const fs::path& out_file) {
  // O_APPEND puts every write at the file's end, so existing content is kept.
  const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) throw std::runtime_error("cannot open " + out_file.string());
  try {
    // Output and error share one descriptor, so they interleave in the one file.
    pid_ = spawn_with_output(exe, args, env, out_fd, out_fd);
  } catch (...) {
    ::close(out_fd);
    throw;
  }
  ::close(out_fd);
}

Background::~Background() {
  // The destructor allows 2 s of grace rather than stop's default 5 s.
  if (!reaped_) stop(std::chrono::seconds(2));
}

bool Background::running() {
  if (reaped_) return false;
  // Once reaped, the pid is never waited on again, since the number may then belong to another
  // process; status_ keeps the status from that wait.
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

int Background::stop(std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(pid_, SIGINT);
    if (!wait_for([this] { return !running(); }, grace)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  // Calling stop on a child that is already reaped just decodes the status saved when it was
  // reaped.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace gv::test
