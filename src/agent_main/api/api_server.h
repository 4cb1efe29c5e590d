#pragma once
// The loopback listeners: plain HTTP on (HOST, PORT) and its HTTPS twin on
// (HOST, TLS_PORT). Both serve one request per connection with HTTP/1.0
// through the same handler. One thread per listener accepts connections and
// waits for their request heads; a bounded set of threads serves the requests.
//
// Start-up calls:
//   auto listener = gv::agent::start_server(gv::agent::settings());
//   if (!listener) { /* the port is taken: agent_answers_ping tells by whom */ }
//   gv::agent::keep_for_process(std::move(listener));
//   gv::agent::start_tls_server_async(gv::agent::settings());
// and on the way out stop_process_listeners(grace).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_main/api/api_routes.h"
#include "agent_main/core/core_settings.h"
#include "common/log.h"

namespace gv::agent {

// What one client may hold of a listener, and for how long.
struct ServeLimits {
  // From the accept to the end of the request head, TLS handshake included;
  // a client that takes longer is disconnected without an answer.
  std::chrono::milliseconds head_timeout{30000};
  // Silence allowed inside a request body, and while the answer is written.
  std::chrono::milliseconds io_timeout{30000};
  // Connections open at once (waiting for their head or being served); at
  // the bound the connection that has waited longest for its head is closed.
  // Lowered to what half the process's descriptor limit allows.
  size_t max_connections = 4096;
  // Requests served at once; more wait in arrival order.
  size_t max_threads = 64;
  // A serving thread without work for this long ends.
  std::chrono::milliseconds idle_thread_exit{10000};
};

// What a handler serves: the settings of its gate, whether the amp routes
// exist, the operations, the update record and the log ring; and the limits
// of the listener that serves it.
struct ApiConfig {
  Settings settings;
  bool amp_present = false;
  std::shared_ptr<const Operations> ops;  // null: the process-wide operations()
  UpdateSource update;                    // empty: the process-wide update source
  std::shared_ptr<const Logger> log;      // null: the process-wide logger
  ServeLimits limits = {};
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

// What a listener holds at the moment.
struct ListenerStats {
  size_t waiting = 0;  // connections whose request head has not arrived
  size_t serving = 0;  // requests queued or being served
  size_t threads = 0;  // serving threads
};

// A bound listener and its accept loop. The agent keeps its listeners for
// the life of the process (keep_for_process). Destroying one stops its accept
// loop, closes the listening socket and the connections still waiting for
// their head; requests already read are served to their end, and it returns
// once its serving threads have ended.
class Listener {
 public:
  virtual ~Listener() = default;
  [[nodiscard]] virtual int port() const = 0;  // the bound port
  // Stops accepting and closes the connections still waiting for their head,
  // then waits up to `grace` for the requests being served and the serving
  // threads to end; true when none is left. Later calls only wait.
  virtual bool shutdown(std::chrono::milliseconds grace) = 0;
  [[nodiscard]] virtual ListenerStats stats() const = 0;
};

// Binds (HOST, config.settings.port) and starts serving; nullptr when the port
// stays taken until the deadline. A port of 0 binds an ephemeral port; the
// handler's gate then uses the bound port.
[[nodiscard]] std::unique_ptr<Listener> start_server(const ApiConfig& config,
                                                     const BindOptions& bind = {});
// The agent's plain listener: start_server(process_api_config(s)).
[[nodiscard]] std::unique_ptr<Listener> start_server(const Settings& s);

// Whether a gigvane agent answers GET /ping on (HOST, port) within `timeout`
// (a port that stays taken may be held by another program).
[[nodiscard]] bool agent_answers_ping(int port, std::chrono::milliseconds timeout);

// Keeps a listener serving until the process ends.
void keep_for_process(std::unique_ptr<Listener> listener);
// Shuts down every kept listener within `grace` in all; true when no request
// is still being served.
bool stop_process_listeners(std::chrono::milliseconds grace);

// Raises the process's soft limit of open descriptors to its hard limit, so
// that many clients at once cannot run the agent out of descriptors.
void raise_file_limit();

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
// a port that stays taken). Handshakes run on the accept loop without
// blocking it, under the head deadline. Blocks for the refresh and the bind.
[[nodiscard]] std::unique_ptr<Listener> start_tls_server(const ApiConfig& config,
                                                         const TlsOptions& opts = {});

// Runs start_tls_server(process_api_config(s)) on a daemon thread and keeps
// the listener for the process (keep_for_process). Returns at once.
void start_tls_server_async(const Settings& s);

}  // namespace gv::agent
