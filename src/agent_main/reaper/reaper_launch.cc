// Opening a file with the desktop's default handler.

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

extern char** environ;
#endif

#include "agent_main/reaper/reaper_roundtrip.h"
#include "common/daemon_thread.h"

namespace gv::agent {

#if !defined(_WIN32)
namespace {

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

}  // namespace
#endif

bool launch(const std::filesystem::path& file) noexcept {
  try {
#if defined(_WIN32)
    return reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
#else
#if defined(__APPLE__)
    std::string prog = "open";
#else
    std::string prog = "xdg-open";
#endif
    std::string arg = file.string();
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    reap_in_background(pid);
    return true;
#endif
  } catch (...) {
    return false;
  }
}

}  // namespace gv::agent
