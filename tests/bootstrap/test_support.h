#pragma once
// Helpers for the host's tests: a sandbox folder, child processes with an
// environment of their own, and payload archives made with the real packer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace gv::test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcResult {
  int exit_code = -1;  // -1 when killed by a signal or the time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `exe` with `args` (argv[0] is exe) and exactly `env`; kills it after
// `timeout`.
ProcResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child process left running; stopped with SIGINT (then SIGKILL) when the
// object goes away.
class Background {
 public:
  Background(const std::filesystem::path& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::filesystem::path& out_file);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool running();
  // SIGINT, then SIGKILL after `grace`; returns the exit code (-1: signal).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  int pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int free_port();
// GET path from 127.0.0.1:port with HTTP/1.0; the whole response, or empty
// when nothing answered.
[[nodiscard]] std::string http_get(int port, const std::string& path);
// The same for any method, with extra header lines ("Name: value") and no body.
[[nodiscard]] std::string http_request(int port, const std::string& method, const std::string& path,
                                       const std::vector<std::string>& headers);
// Polls `cond` every 20 ms until it holds or `limit` passes.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit);

void write_text(const std::filesystem::path& p, const std::string& text);
[[nodiscard]] std::string read_text(const std::filesystem::path& p);

// Packs a payload archive with the build's packer.
void pack(const std::filesystem::path& out, const std::string& version,
          const std::vector<std::pair<std::string, std::filesystem::path>>& members);

// A stand-in payload of `version` whose behaviour.json is `behaviour`.
void fake_payload(const std::filesystem::path& out, const std::string& version,
                  const nlohmann::json& behaviour = nlohmann::json::object());

// A host installed in a sandbox: the executable copied to install/, an
// optional carried payload beside it, and a data folder as XDG_DATA_HOME.
class HostInstall {
 public:
  HostInstall();
  [[nodiscard]] std::filesystem::path payload_dir() const;  // "<data>/gigvane agent"
  [[nodiscard]] std::filesystem::path app() const { return payload_dir() / "app.gvp"; }
  [[nodiscard]] std::filesystem::path app_next() const { return payload_dir() / "app_next.gvp"; }
  [[nodiscard]] std::filesystem::path app_prev() const { return payload_dir() / "app_prev.gvp"; }
  [[nodiscard]] std::filesystem::path carried() const { return install_ / "app.gvp"; }
  [[nodiscard]] const std::filesystem::path& host() const { return host_; }
  [[nodiscard]] std::map<std::string, std::string> env() const;

  ProcResult run(const std::vector<std::string>& args = {},
                 const std::map<std::string, std::string>& extra_env = {});
  // The report lines the stand-in payload wrote, oldest first.
  [[nodiscard]] std::vector<nlohmann::json> reports() const;
  // The payload folder's app, app_next and app_prev manifest versions
  // ("-" when the file is missing, "" when it has no readable version).
  [[nodiscard]] std::string version_of(const std::filesystem::path& p) const;

  Sandbox box;

 private:
  std::filesystem::path install_;
  std::filesystem::path host_;
};

}  // namespace gv::test
