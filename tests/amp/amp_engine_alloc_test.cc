// Every audio-callback path of the engine (dual input and output, duplex,
// the composition with a playing track and an open broadcast FIFO, the
// broadcast stream's fill) runs under a trap that counts heap allocations.
// The trap replaces the global operator new and delete in this binary.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "amp/amp_engine_bcast.h"
#include "amp/amp_engine_core.h"
#include "amp/amp_engine_stream.h"
#include "amp/amp_spike.h"
#include "amp/amp_test_util.h"
#include "support/alloc_trap.h"

namespace gv::amp {
namespace {

TEST(AmpEngineRealTime, EveryCallbackPathRunsWithoutAllocating) {
  testing::TempDir dir;
  testing::write_linear_nam(dir.path() / "amps" / "lin.nam", {0.9, 0.1});
  testing::write_wav(dir.path() / "cabs" / "cab.wav", testing::noise(2000, 3, 0.3f), 1, 48000);
  set_models_dir(dir.path());
  constexpr int kBlock = 64;
  Engine e;
  (void)e.set({{"amp", "lin"}, {"cab", "cab"}});
  Json chain = Engine::default_chain_spec();
  for (const char* t : {"gate", "boost", "comp", "delay", "reverb"}) chain.push_back(Json{{"type", t}, {"on", true}});
  (void)e.set_chain(chain);
  e.build_offline(48000, kBlock);
  // A playing two-stem track with a loop, and an open broadcast FIFO.
  const std::vector<float> stem = testing::noise(48000 * 2, 5, 0.2f);
  const std::string pcm(reinterpret_cast<const char*>(stem.data()), stem.size() * sizeof(float));
  (void)e.load_stem(pcm, 48000, 1, "a", "", "f32", 0.0);
  (void)e.load_stem(pcm, 48000, 2, "b", "", "f32", 100.0);
  (void)e.track({{"cmd", "play"}, {"loop", {{"a", 10}, {"b", 400}}}});
  auto bc = std::make_unique<Broadcast>(4096, 2, 2);
  Broadcast* b = bc.get();
  e.bcast_.publish(std::move(bc));

  Streams dual(&e, false, kBlock, 2, 4096);
  dual.ring = std::make_unique<BlockFifo>(64, kBlock);
  dual.tw = std::make_shared<TunerWindow>(TunerWindow::blocks_for(kBlock), static_cast<std::size_t>(kBlock));
  Streams duplex(&e, true, kBlock, 2, 4096);
  duplex.tw = std::make_shared<TunerWindow>(TunerWindow::blocks_for(kBlock), static_cast<std::size_t>(4096));

  const std::vector<float> in = testing::noise(kBlock * 8, 7, 0.3f);
  std::vector<float> out(8192 * 2);
  std::vector<float> bout(480 * 2);
  for (int round = 0; round < 3; ++round) {  // the first round may size nothing either
    const long n = gv::testing::allocations([&] {
      for (int k = 0; k < 200; ++k) {
        const float* x = &in[static_cast<std::size_t>(k % 8) * kBlock];
        engine_in_cb(x, nullptr, kBlock, nullptr, k % 17 == 0 ? paInputOverflow : 0, &dual);
        engine_out_cb(nullptr, out.data(), kBlock, nullptr, 0, &dual);
        engine_out_cb(nullptr, out.data(), kBlock, nullptr, 0, &dual);  // an empty FIFO: silence
        engine_duplex_cb(x, out.data(), kBlock, nullptr, 0, &duplex);
        engine_duplex_cb(x, out.data(), 8192, nullptr, 0, &duplex);  // over-size: silence
        b->fill(bout.data(), 480);
      }
    });
    EXPECT_EQ(n, 0) << "round " << round;
  }
  EXPECT_EQ(e.state()["ampover"], 8192);
  e.bcast_.publish(nullptr);
  set_models_dir({});
}

}  // namespace
}  // namespace gv::amp
