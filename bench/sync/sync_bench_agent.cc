// The agent's sync operations behind its loopback listener, in a process of
// their own so that the benchmark can read this process's peak memory.
//
//   sync_bench_agent DEPLOY_DIR DEVICE_PORT CLOUD_CA_FILE
//
// Prints the listener's port on a line of its own, then serves until its
// standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "agent_main/api/api_server.h"
#include "agent_main/sync/sync_service.h"
#include "agent_main/sync/sync_state.h"
#include "platform/http_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sync_bench_agent DEPLOY_DIR DEVICE_PORT CLOUD_CA_FILE\n");
    return 2;
  }
  using namespace gv::agent;
  Settings s;
  s.allowed_origins = {"https://localhost", "https://editor.gigvane.app", "https://direct.gigvane.app"};
  s.port = 0;
  const int device_port = std::stoi(argv[2]);
  SyncConfig c;
  c.settings = s;
  c.deploy_dir = argv[1];
  c.device_port = device_port;
  c.discover = [](double) { return std::optional<gv::device::REvodDevice>(); };
  set_sync_config(c);
  gv::set_client_ca_locations(gv::CaLocations{.file = argv[3], .dir = {}});
  install_sync_service(operations());
  auto listener = start_server(ApiConfig{.settings = s, .amp_present = false, .ops = nullptr, .update = nullptr, .log = nullptr});
  if (!listener) return 1;
  std::cout << listener->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
