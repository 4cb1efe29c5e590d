#pragma once
// What the benchmarks that drive the real agent share: its scratch folders
// and environment, its process, one loopback API exchange, the device
// simulator on a loopback address of its own, and the files the agent must
// not leave behind. Used by the soak (bench/soak) and the crash harness
// (bench/crash). Loopback only.
//
// Not thread-safe unless said otherwise; each helper is a plain function.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_sim/cloud_library.h"
#include "cloud_sim/cloud_sim.h"
#include "common/json.h"
#include "platform/files.h"
#include "revod_sim/revod_sim.h"

namespace gv::bench {

// The web editor's origin the rig's requests carry.
inline constexpr const char* kEditorOrigin = "https://editor.gigvane.app";

// One HTTP/1.0 exchange with the agent on 127.0.0.1:port, from the web
// editor's origin; JSON bodies for POST. Safe from any thread.
struct Answer {
  bool answered = false;  // a status line came back
  int status = 0;
  std::string body;
  double ms = 0;
};
Answer call(int port, const std::string& method, const std::string& path, const std::string& body,
            std::chrono::milliseconds limit);

// The text's JSON object; an empty object for anything else.
Json json_object(const std::string& text);

// The agent's scratch folders under one box: home, data (XDG_DATA_HOME, the
// payload folder's parent), config and tmp (its TMPDIR).
struct AgentDirs {
  std::filesystem::path box;
  [[nodiscard]] std::filesystem::path home() const { return box / "home"; }
  [[nodiscard]] std::filesystem::path data() const { return box / "data"; }
  [[nodiscard]] std::filesystem::path config() const { return box / "config"; }
  [[nodiscard]] std::filesystem::path tmp() const { return box / "tmp"; }
  [[nodiscard]] std::filesystem::path payload() const { return data() / "gigvane agent"; }
  [[nodiscard]] std::filesystem::path deploy() const { return home() / "gigvane" / "deploy"; }
  [[nodiscard]] std::filesystem::path models() const { return payload() / "amp-models"; }
  [[nodiscard]] std::filesystem::path presets() const { return home() / "gigvane" / "amp_presets.json"; }
  void create() const;
};

// This process's environment with the agent pointed at the box, the ports
// and the cloud simulator (its CA trusted, its origin the main site, so
// update and certificate checks never leave the machine); headless.
std::map<std::string, std::string> agent_env(const AgentDirs& dirs, int port, int tls_port,
                                             const std::string& cloud_base, const std::filesystem::path& ca_file);

// Starts the agent (host executable) with exactly `env`, standard output and
// error appended to `out`. Throws when it cannot be started.
pid_t spawn_agent(const std::filesystem::path& exe, const std::map<std::string, std::string>& env,
                  const std::filesystem::path& out);

// Polls /ping until it answers 200 or `limit` passes.
bool wait_ping(int port, std::chrono::milliseconds limit);

// A device simulator on a random 127.x.y.z address on the device's API port
// with the sample library, its stems made `stem_seconds` long (about 0.05 MB
// per second) so that faults and kills land inside transfers.
std::unique_ptr<sim::RevodSim> start_loopback_device(std::mt19937& rng, double stem_seconds);

// One run's world, what the soak and the crash harness start the same way:
// a scratch box with the agent's folders, the cloud simulator with a library
// for `ticket`, the device simulator on a loopback address of its own, and the
// agent's process and port. Not thread-safe; the simulators' own members are.
struct AgentWorld {
  AgentWorld(std::string_view box_prefix, const std::string& ticket);

  TempDir box;
  AgentDirs dirs{box.path()};
  sim::CloudSim cloud;
  sim::CloudLibrary library;
  std::unique_ptr<sim::RevodSim> dev;
  std::string dev_host;
  pid_t agent = -1;
  int port = 0;

  // Starts the device simulator (start_loopback_device) and notes its address.
  void start_device(std::mt19937& rng, double stem_seconds);
  // Creates the agent's folders, picks its port and returns its environment
  // (agent_env against this world's cloud).
  std::map<std::string, std::string> prepare_agent();
};

// What the agent must not leave once it is idle: everything in its
// temporary folder; the staging folder's files but the deployed library; the
// partial update; the model pack's download, staging and retired folders; the
// temporary files of replacing writes (".<name>.XXXXXX") in the folders it
// writes. Paths relative to the box.
std::vector<std::string> leftovers(const AgentDirs& dirs);

}  // namespace gv::bench
