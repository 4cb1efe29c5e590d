// gigvane-latency-probe: can guitar go from the interface's input to its
// output with low latency? Lists host APIs, devices and installed models, or
// runs a passthrough and reports the latencies with a verdict.

#include <csignal>
#include <cstdio>

#include "amp/amp_spike_probe.h"

namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

}  // namespace

int main(int argc, char** argv) {
  gv::amp::probe::Options opts;
  if (auto status = gv::amp::probe::parse_options(argc, argv, opts)) return *status;
  std::signal(SIGINT, on_interrupt);
  return gv::amp::probe::run(opts, g_interrupted, stdout);
}
