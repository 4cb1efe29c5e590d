// Opening a file with the desktop's default handler.

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/spawn.h"
#endif

#include <string>

#include "agent_main/reaper/reaper_roundtrip.h"

namespace gv::agent {

#if !defined(_WIN32)
namespace {

// How long the launcher gets to hand the file over and report that it
// could not: desktop launchers start the program and end at once, or end
// at once with a failure status when no program takes the file. One still
// running after this is taken to run the program itself.
constexpr std::chrono::milliseconds kVerdictWait{3000};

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
    const pid_t pid = spawn_process(prog, {prog, file.string()});
    if (pid < 0) {
      const int error = errno;
      if (error == ENOENT) return prog + " was not found";
      return prog + " could not be started (" + std::strerror(error) + ")";
    }
    const std::optional<int> status = exit_status_within(pid, kVerdictWait);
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
