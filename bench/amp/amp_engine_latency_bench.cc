// Control latency: from a gain change requested on a control thread to the
// first output block that carries it, on real streams (a JACK server of the
// bench's own at 64-frame periods, duplex layout). A constant input makes
// every output sample show the gain in use. Reported in blocks.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "amp/amp_engine_core.h"
#include "amp/jack_fixture.h"

int main() {
  using namespace gv::amp;
  constexpr int kPeriod = 64;
  constexpr int kRate = 48000;
  constexpr int kChanges = 200;
  testing::JackServer server(kPeriod);
  testing::JackHarness h(server.name(), static_cast<std::size_t>(60) * kRate);
  h.set_source(std::vector<float>(static_cast<std::size_t>(60) * kRate, 0.25f));
  Engine& e = engine();
  (void)e.start({{"in", "system"}, {"out", "system"}, {"block", kPeriod}});
  h.start("gigvane:in_0", "gigvane:out_0");
  h.wait_frames(kRate / 2);
  std::vector<double> blocks;
  double gain = 1.0;
  for (int i = 0; i < kChanges; ++i) {
    gain = gain == 1.0 ? 0.5 : 1.0;
    const std::size_t f0 = h.frames();  // every frame before this was recorded already
    (void)e.set({{"gain", gain}});
    const std::size_t want_until = f0 + 64 * kPeriod;
    h.wait_frames(want_until);
    const std::vector<float>& rec = h.recording();
    std::size_t k = f0;
    while (k < want_until && std::fabs(rec[k] - 0.25 * gain) > 1e-4) ++k;
    blocks.push_back(static_cast<double>(k - f0) / kPeriod);
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  (void)e.stop();
  std::sort(blocks.begin(), blocks.end());
  std::printf("control latency over %d gain changes (block %d frames, 48 kHz):\n", kChanges, kPeriod);
  std::printf("  median %.2f blocks, 95th %.2f, max %.2f (goal: under 2)\n", blocks[blocks.size() / 2],
              blocks[blocks.size() * 95 / 100], blocks.back());
  return 0;
}
