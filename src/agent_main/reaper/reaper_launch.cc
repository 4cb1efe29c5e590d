// Opening a file with the desktop's default handler.

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;
#endif

#include <string>

#include "agent_main/reaper/reaper_roundtrip.h"
#include "common/daemon_thread.h"

namespace gv::agent {

#if !defined(_WIN32)
namespace {

// How long the launcher gets to hand the file over and report that it
// could not: desktop launchers start the program and end at once, or end
// at once with a failure status when no program takes the file. One still
// running after this is taken to run the program itself.
constexpr std::chrono::milliseconds kVerdictWait{3000};
constexpr std::chrono::milliseconds kPoll{20};

// Collects the launcher's exit on a daemon thread, so that no finished
// launcher lingers as a zombie and the caller never waits.
void reap_in_background(pid_t pid) {
  try {
    start_daemon([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (...) {
    // No thread: the exited launcher stays a zombie until the agent ends.
  }
}

// The launcher's verdict: its exit within kVerdictWait, or nothing when it
// still runs (reaped in the background then).
std::optional<int> exit_status_soon(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + kVerdictWait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return std::nullopt;  // not ours to wait for any more
    if (std::chrono::steady_clock::now() >= end) {
      reap_in_background(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace
#endif

std::optional<std::string> launch(const std::filesystem::path& file) noexcept {
  try {
#if defined(_WIN32)
    const auto rc = reinterpret_cast<intptr_t>(
        ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc > 32) return std::nullopt;
    return "Windows found no program to open it (error " + std::to_string(rc) + ")";
#else
#if defined(__APPLE__)
    std::string prog = "open";
#else
    std::string prog = "xdg-open";
#endif
    std::string arg = file.string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    if (rc == ENOENT) return prog + " was not found";
    if (rc != 0) return prog + " could not be started (" + std::strerror(rc) + ")";
    const std::optional<int> status = exit_status_soon(pid);
    // 127: the shell's "command not found", for a spawn that reports it late.
    if (status == 127) return prog + " was not found";
    if (status && *status != 0) {
      return prog + " found no program to open it (exit status " + std::to_string(*status) + ")";
    }
    return std::nullopt;
#endif
  } catch (...) {
    return "the file could not be handed to the desktop";
  }
}

}  // namespace gv::agent
