#pragma once
// Child processes: the one place the agent starts another program.
//
// Threads: every function may be called from any thread. The child gets this
// process's environment (or the one given) and its standard streams
// (standard output replaced by /dev/null on request); nothing else is set up
// for it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gv {

struct SpawnOptions {
  bool quiet_stdout = false;  // the child's standard output goes to /dev/null
  // The child's environment as NAME=VALUE entries; nothing: this process's.
  std::optional<std::vector<std::string>> environment;
};

// Starts `program` with the argument vector `argv` (argv[0] included; empty
// means {program}). A program name without a slash is looked up in PATH.
// Returns the child's process id, or -1 with errno set (ENOENT: no such
// program) when it cannot be started. The caller collects the child's exit
// (waitpid, exit_status_within or reap_in_background).
[[nodiscard]] pid_t spawn_process(const std::string& program, const std::vector<std::string>& argv,
                                  const SpawnOptions& options = {}) noexcept;

// Collects the child's exit on a thread named "gv-reap", so a finished child
// never lingers as a zombie and the caller never waits. Without a thread for
// the collection the exited child stays a zombie until this process ends.
void reap_in_background(pid_t pid) noexcept;

// Waits up to `wait` for the child to end and returns its exit status (128 +
// the signal's number for a child ended by a signal). A child still running
// then is handed to reap_in_background and nothing is returned; nothing too
// when the child is not this process's to wait for.
[[nodiscard]] std::optional<int> exit_status_within(pid_t pid, std::chrono::milliseconds wait) noexcept;

// spawn_process, then reap_in_background. False when the program cannot be
// started.
bool spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                    const SpawnOptions& options = {}) noexcept;

}  // namespace gv
