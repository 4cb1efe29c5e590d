#pragma once
// The loopback listeners: plain HTTP on (HOST, PORT) and its HTTPS twin on
// (HOST, TLS_PORT). Both serve one request per connection with HTTP/1.0, each
// connection on a detached thread of its own, through the same handler.
//
// Start-up calls:
//   auto listener = gv::agent::start_server(gv::agent::settings());
//   if (!listener) { /* another agent holds the port: exit */ }
//   gv::agent::start_tls_server_async(gv::agent::settings());
// and keeps `listener` alive for the life of the process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_main/api_routes.h"
#include "agent_main/core_settings.h"
#include "common/log.h"

namespace gv::agent {

// What a handler serves: the settings of its gate, whether the amp routes
// exist, the operations, the update record and the log ring.
struct ApiConfig {
  Settings settings;
  bool amp_present = false;
  std::shared_ptr<const Operations> ops;  // null: the process-wide operations()
  UpdateSource update;                    // empty: the process-wide update source
  std::shared_ptr<const Logger> log;      // null: the process-wide logger
};

// The configuration of the agent's own listeners: the given settings with the
// process-wide operations, update source, logger and amp presence.
[[nodiscard]] ApiConfig process_api_config(const Settings& s);

struct BindOptions {
  // Binding retries until this long after the first attempt, pausing between
  // attempts: a restarted agent takes the port as soon as the exiting one
  // has released it; a port still taken at the deadline means another agent runs.
  std::chrono::milliseconds deadline{6000};
  std::chrono::milliseconds pause{400};
};

// A bound listener with its accept loop running on a detached thread.
// The agent never closes its listeners; destroying one (tests) stops its
// accept loop and closes the listening socket. Connections already accepted
// are served to their end on their own threads.
class Listener {
 public:
  virtual ~Listener() = default;
  [[nodiscard]] virtual int port() const = 0;  // the bound port
};

// Binds (HOST, config.settings.port) and starts serving; nullptr when the port
// stays taken until the deadline. A port of 0 binds an ephemeral port; the
// handler's gate then uses the bound port.
[[nodiscard]] std::unique_ptr<Listener> start_server(const ApiConfig& config,
                                                     const BindOptions& bind = {});
// The agent's plain listener: start_server(process_api_config(s)).
[[nodiscard]] std::unique_ptr<Listener> start_server(const Settings& s);

// ---- HTTPS twin ----

// "localcert.pem" and "localkey.pem" in the payload folder, or in the home
// folder when the payload folder is not set.
[[nodiscard]] std::pair<std::filesystem::path, std::filesystem::path> localcert_paths(
    const Settings& s);

// GETs a URL and returns the body; throws (gv::HttpError for HTTP failures)
// on failure. Tests point it at a simulator; the agent uses gv::https_get.
using Fetch = std::function<std::string(const std::string& url, std::chrono::milliseconds timeout)>;

// Refreshes the cached certificate files from LOCALCERT_URL (20 s time-out)
// and returns (certificate path, key path) when both files exist afterwards.
// Fetch failures are logged and fall back to the cached files.
[[nodiscard]] std::optional<std::pair<std::filesystem::path, std::filesystem::path>>
refresh_localcert(const Settings& s, const Fetch& fetch = {});

struct TlsOptions {
  Fetch fetch;  // empty: gv::https_get
  BindOptions bind;
};

// Refreshes the certificate, loads it into a server TLS context, binds
// (HOST, config.settings.tls_port) with the retries of BindOptions and serves
// the same handler over TLS; nullptr when not started (reason logged, except
// a port that stays taken). Each connection's handshake runs on that
// connection's own thread. Blocks for the refresh and the bind.
[[nodiscard]] std::unique_ptr<Listener> start_tls_server(const ApiConfig& config,
                                                         const TlsOptions& opts = {});

// Runs start_tls_server(process_api_config(s)) on a detached thread and
// keeps the listener for the life of the process. Returns at once.
void start_tls_server_async(const Settings& s);

}  // namespace gv::agent
