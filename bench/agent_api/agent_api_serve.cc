// Runs the agent's loopback listeners alone, for measuring from outside,
// until SIGINT or SIGTERM; then ends the way the agent does (stops accepting,
// lets running requests finish within 5 s, exits without static destructors)
// with status 0 when every request finished, 3 when some were abandoned.
// Prints "port <n>" once the plain listener listens, and "tls_port <n>" once
// the HTTPS one does.
//   agent_api_serve [port] [--echo] [--tls DIR]
//     port     0 or nothing: an ephemeral port
//     --echo   POST /revod/settings/get answers {"echo": the request body}
//     --tls    also serve HTTPS on an ephemeral port with DIR/localcert.pem
//              and DIR/localkey.pem (no certificate refresh from the cloud)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "agent_main/api/api_server.h"
#include "agent_main/core/core_startup.h"

int main(int argc, char** argv) {
  gv::agent::Settings s = gv::agent::settings();
  s.port = 0;
  bool echo = false;
  std::string tls_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--echo") {
      echo = true;
    } else if (arg == "--tls" && i + 1 < argc) {
      tls_dir = argv[++i];
    } else {
      s.port = std::atoi(argv[i]);
    }
  }
  gv::agent::raise_file_limit();
  gv::agent::ApiConfig config = gv::agent::process_api_config(s);
  if (echo) {
    auto ops = std::make_shared<gv::agent::Operations>();
    ops->register_operation(gv::agent::Op::revod_settings_get,
                            [](const gv::Json& in) { return gv::Json{{"echo", in}}; });
    config.ops = ops;
  }
  const auto listener = gv::agent::start_server(config);
  if (!listener) {
    std::fprintf(stderr, "port %d is taken\n", s.port);
    return 1;
  }
  std::printf("port %d\n", listener->port());
  std::fflush(stdout);
  std::unique_ptr<gv::agent::Listener> tls;
  if (!tls_dir.empty()) {
    config.settings.payload_dir = tls_dir;
    config.settings.tls_port = 0;
    const gv::agent::TlsOptions opts{
        .fetch = [](const std::string&, std::chrono::milliseconds) -> std::string {
          throw std::runtime_error("offline");
        },
        .bind = {}};
    tls = gv::agent::start_tls_server(config, opts);
    if (!tls) {
      std::fprintf(stderr, "the HTTPS listener did not start\n");
      return 1;
    }
    std::printf("tls_port %d\n", tls->port());
    std::fflush(stdout);
  }
  gv::agent::wait_for_interrupt("serving");
  constexpr auto kGrace = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  bool drained = listener->shutdown(kGrace);
  if (tls) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    drained = tls->shutdown(std::max(left, std::chrono::milliseconds(0))) && drained;
  }
  std::printf("stopped%s\n", drained ? "" : " (requests abandoned)");
  gv::agent::end_process(drained ? 0 : 3);
}
