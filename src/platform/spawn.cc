/*
 * Starts child processes with posix_spawnp and collects their exits so they do not linger as
 * zombies. spawn_process copies the arguments and optional environment into owned strings with
 * null-terminated pointer arrays. It reports failure as -1 with errno rather than throwing.
 * exit_status_within polls waitpid until a deadline and hands a still-running child to
 * reap_in_background, whose thread blocks in waitpid; spawn_detached pairs spawn_process with that
 * reaper at once.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/daemon_thread.h"

extern char** environ;

namespace gv {

namespace {

// Owns a posix_spawn_file_actions_t for the length of one start.
class FileActions {
 public:
  // ok_ records whether init succeeded, so the destructor destroys only an initialised object.
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

pid_t spawn_process(const std::string& program, const std::vector<std::string>& argv,
                    const SpawnOptions& options) noexcept {
  try {
    // The strings are copied because posix_spawnp takes non-const char*, which data() of a mutable
    // copy gives without casting away const.
    std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;
    std::vector<char*> cargs;
    cargs.reserve(args.size() + 1);
    for (std::string& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> env;
    std::vector<char*> cenv;
    if (options.environment) {
      env = *options.environment;
      cenv.reserve(env.size() + 1);
      for (std::string& e : env) cenv.push_back(e.data());
      cenv.push_back(nullptr);
    }
    FileActions actions;
    if (!actions.ok()) {
      errno = ENOMEM;
      return -1;
    }
    if (options.quiet_stdout) {
      const int rc = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      if (rc != 0) {
        // The posix_spawn functions return the error number instead of setting errno, so it is
        // copied by hand.
        errno = rc;
        return -1;
      }
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, cargs.data(),
                                options.environment ? cenv.data() : environ);
    if (rc != 0) {
      errno = rc;
      return -1;
    }
    return pid;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

void reap_in_background(pid_t pid) noexcept {
  try {
    start_daemon("gv-reap", [pid] {
      int status = 0;
      // Retries only when a signal interrupted the wait; the status is discarded.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (...) {
    // No thread: the exited child stays a zombie until this process ends.
  }
}

std::optional<int> exit_status_within(pid_t pid, std::chrono::milliseconds wait) noexcept {
  constexpr std::chrono::milliseconds kPoll{20};
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop sleeps 20 ms between
    // checks.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A normal exit gives its code; a child killed by signal 9 gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return std::nullopt;  // not ours to wait for any more
    if (std::chrono::steady_clock::now() >= end) {
      reap_in_background(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

bool spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                    const SpawnOptions& options) noexcept {
  const pid_t pid = spawn_process(program, argv, options);
  if (pid < 0) return false;
  reap_in_background(pid);
  return true;
}

}  // namespace gv
