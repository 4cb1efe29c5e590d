// Opening a file with the desktop's default handler.

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "agent_main/reaper_roundtrip.h"

extern char** environ;

namespace gv::agent {

namespace {

void* reap(void* arg) {
  const auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// Collects the launcher's exit on a thread detached from birth, so that no
// finished launcher lingers as a zombie and the caller never waits.
void reap_in_background(pid_t pid) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  (void)pthread_create(&thread, &attr, &reap, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
  pthread_attr_destroy(&attr);
}

}  // namespace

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
