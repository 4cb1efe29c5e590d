// The audio-thread calls of every effect, the amp and cabinet stages and the
// limiter, run under a trap that counts heap allocations. The trap
// replaces the global operator new and delete in this binary.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "amp/amp_fx.h"
#include "amp/amp_spike.h"
#include "amp/amp_test_util.h"
#include "support/alloc_trap.h"

namespace gv::amp {
namespace {

TEST(AmpRealTime, ProcessPathsDoNotAllocate) {
  testing::TempDir dir;
  const auto ir = testing::noise(2000, 3, 0.3f);
  testing::write_wav(dir.path() / "cab.wav", ir, 1, 44100);
  const std::filesystem::path fixture = std::filesystem::path(GV_TESTDATA_DIR) / "nam/wavenet_a1_standard.nam";
  std::string model = fixture.string();
  if (!std::filesystem::exists(fixture)) {
    model = (dir.path() / "lin.nam").string();
    testing::write_linear_nam(model, {0.5, 0.2, 0.1});
  }
  ::testing::internal::CaptureStdout();
  Amp amp(model, 48000, 4096);
  Cab cab((dir.path() / "cab.wav").string(), 48000);
  Cab cab_mix((dir.path() / "cab.wav").string(), 48000, Cab::kTaps, 0.5);
  ::testing::internal::GetCapturedStdout();
  std::vector<std::unique_ptr<Effect>> fx;
  for (const FxType& t : REGISTRY) fx.push_back(t.create(48000, nullptr, true));
  // Parameter changes before processing leave retired states for the
  // control side to free, never for the audio thread.
  fx[4]->set("time", 100);
  fx[1]->set("g3", 4);

  auto sig = testing::noise(4096, 1);
  const std::size_t sizes[] = {1, 63, 64, 1000, 4096, 0, 256};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    std::span<float> block(sig.data(), n);
    EXPECT_EQ(gv::testing::allocations([&] { amp.process(block); }), 0) << "amp";
    EXPECT_EQ(gv::testing::allocations([&] { cab.process(block); }), 0) << "cab";
    EXPECT_EQ(gv::testing::allocations([&] { cab_mix.process(block); }), 0) << "cab mix";
    for (auto& f : fx) EXPECT_EQ(gv::testing::allocations([&] { f->process(block); }), 0) << f->type();
    EXPECT_EQ(gv::testing::allocations([&] { soft_limit(block); }), 0) << "soft_limit";
  }
  // The trap itself works.
  EXPECT_GT(gv::testing::allocations([] { auto* v = new std::vector<int>(10); delete v; }), 0);
}

}  // namespace
}  // namespace gv::amp
