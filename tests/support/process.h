#pragma once
// Child processes for tests: run one to its end with a time limit, or leave
// one running in the background. Each child gets its own process group, so a
// time-out or a stop also ends what it started.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace gv::test {

using Env = std::map<std::string, std::string>;

// This process's environment, to pass on with a few changes.
[[nodiscard]] Env inherited_env();

struct ProcResult {
  int exit_code = -1;  // -1 when killed by a signal or the time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `exe` (looked up in PATH when it has no "/") with `args` (argv[0] is
// exe) and exactly `env`, standard input from /dev/null; kills its process
// group after `timeout`.
ProcResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args, const Env& env,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child process left running, its standard output and error appended to
// `out_file`; stopped with SIGINT (then SIGKILL to its group) when the object
// goes away.
class Background {
 public:
  Background(const std::filesystem::path& exe, const std::vector<std::string>& args, const Env& env,
             const std::filesystem::path& out_file);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool running();
  // SIGINT, then SIGKILL to the group after `grace`; returns the exit code
  // (-1: ended by a signal).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  int pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace gv::test
