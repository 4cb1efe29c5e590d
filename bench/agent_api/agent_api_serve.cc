// Runs the agent's plain loopback listener alone, with no operations
// registered, until killed. Prints "port <n>" once it listens.
//   agent_api_serve [port]     (0 or nothing: an ephemeral port)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent_main/api_server.h"

int main(int argc, char** argv) {
  gv::agent::Settings s = gv::agent::settings();
  s.port = argc > 1 ? std::atoi(argv[1]) : 0;
  const auto listener = gv::agent::start_server(s);
  if (!listener) {
    std::fprintf(stderr, "port %d is taken\n", s.port);
    return 1;
  }
  std::printf("port %d\n", listener->port());
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
