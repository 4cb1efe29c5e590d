// The audio-thread calls of the backing-track player, the tuner window and
// the meters, run under a trap that counts heap allocations, while the
// control side has published songs and left retired ones for itself to free.
// The trap replaces the global operator new and delete in this binary.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "amp/amp_engine_meter.h"
#include "amp/amp_engine_player.h"
#include "amp/amp_engine_tuner.h"
#include "support/alloc_trap.h"

namespace gv::amp {
namespace {

Audio tone(long frames, int ch) {
  Audio a;
  a.frames = frames;
  a.ch = ch;
  a.data.assign(static_cast<std::size_t>(frames * ch), 0.25f);
  return a;
}

TEST(PlayerRealTime, AudioThreadPathsDoNotAllocate) {
  Player p;
  std::vector<float> out(8192 * 2);
  // Nothing loaded; then a song of stems with offsets, a muted one, a loop.
  EXPECT_EQ(gv::testing::allocations([&] { p.mix_into(out.data(), 64, 2); }), 0) << "empty";
  p.load_stem("a", tone(48000, 2), 0);
  p.load_stem("b", tone(24000, 1), 12000);
  p.load_stem("c", tone(48000, 2), 0);
  p.set_mix({{"c", 0}});
  p.track({{"cmd", "play"}, {"loop", {{"a", 100}, {"b", 200}}}}, 48000);
  // A stem replaced while nothing reads leaves a retired song behind.
  p.load_stem("a", tone(48000, 2), 0);
  const long sizes[] = {1, 63, 64, 256, 1000, 4096, 8192, 0};
  for (long n : sizes) {
    SCOPED_TRACE(n);
    EXPECT_EQ(gv::testing::allocations([&] { p.mix_into(out.data(), n, 2); }), 0) << "loop";
    EXPECT_EQ(gv::testing::allocations([&] { p.read(out.data(), n, 1); }), 0) << "read mono";
  }
  // Without the loop, through the song's end.
  p.track({{"loop", nullptr}, {"cmd", "seek"}, {"ms", 990}}, 48000);
  EXPECT_EQ(gv::testing::allocations([&] { p.mix_into(out.data(), 8192, 2); }), 0) << "end";
  EXPECT_FALSE(p.playing());
  EXPECT_EQ(gv::testing::allocations([&] { p.mix_into(out.data(), 64, 2); }), 0) << "stopped";

  TunerWindow w(TunerWindow::blocks_for(64), 4096);
  PeakMeters m;
  for (long n : sizes) {
    SCOPED_TRACE(n);
    std::span<const float> block(out.data(), static_cast<std::size_t>(n));
    EXPECT_EQ(gv::testing::allocations([&] { w.push(block); }), 0) << "tuner window";
    EXPECT_EQ(gv::testing::allocations([&] {
                m.lift_in(peak(block));
                m.lift_out(peak(block));
              }),
              0)
        << "meters";
  }
  // The trap itself works.
  EXPECT_GT(gv::testing::allocations([] { auto* v = new std::vector<int>(10); delete v; }), 0);
}

}  // namespace
}  // namespace gv::amp
