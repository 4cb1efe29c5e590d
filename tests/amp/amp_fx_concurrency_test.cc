// A control thread sets parameters while an audio thread processes. Every
// block must come from one published state, never a mixture. Also run under
// the tsan preset.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "amp/amp_fx.h"
#include "amp/amp_test_util.h"

namespace gv::amp {
namespace {

// The boost's high-pass output does not depend on the drive (its state
// survives every set, tone 0 makes the shelf exact identity and level 0 is
// unity), so each output sample must equal tanh(d*h)/tanh(d) for one of the
// two drives the control thread alternates, the same d across a block.
TEST(AmpFxConcurrency, BoostBlocksUseOneDriveEach) {
  constexpr double kRate = 48000.0;
  constexpr std::size_t kBlock = 64, kBlocks = 3000;
  const double drives[2] = {2.0, 8.0};
  const auto x = testing::noise(kBlock * kBlocks, 21, 0.8f);
  Boost boost(kRate, parse_json(R"({"drive": 2, "tone": 0, "level": 0})"));
  std::vector<float> y = x;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> sets{0};
  std::thread control([&] {
    int i = 0;
    while (!done.load()) {
      boost.set("drive", drives[++i % 2]);
      sets.fetch_add(1);
    }
  });
  // Every few blocks, wait until the control thread has set again, so the
  // two threads really interleave even when a busy machine parks one of them.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    if (b % 8 == 0) {
      const auto seen = sets.load();
      while (sets.load() < seen + 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
    boost.process(std::span<float>(y.data() + b * kBlock, kBlock));
  }
  done = true;
  control.join();

  const Biquad hp = biquad("highpass", 720.0, kRate);
  double s1 = 0, s2 = 0;
  std::size_t mixed = 0, used[2] = {0, 0};
  for (std::size_t b = 0; b < kBlocks; ++b) {
    bool fits[2] = {true, true};
    for (std::size_t k = 0; k < kBlock; ++k) {
      const std::size_t i = b * kBlock + k;
      const double in = x[i], h = hp.b[0] * in + s1;
      s1 = hp.b[1] * in - hp.a[1] * h + s2;
      s2 = hp.b[2] * in - hp.a[2] * h;
      for (int d = 0; d < 2; ++d) {
        const double want = std::tanh(drives[d] * h) / std::tanh(drives[d]);
        if (std::fabs(y[i] - want) > 1e-6) fits[d] = false;
      }
    }
    if (fits[0]) ++used[0];
    if (fits[1]) ++used[1];
    if (!fits[0] && !fits[1]) ++mixed;
  }
  EXPECT_EQ(mixed, 0u);
  EXPECT_GT(used[0], 0u);
  EXPECT_GT(used[1], 0u);
}

// Lines and coefficient sets replaced under a running process: no torn
// state, no use after free (asan, tsan), nothing but finite samples.
TEST(AmpFxConcurrency, EveryTypeSurvivesSetsWhileProcessing) {
  struct Case {
    const char* type;
    const char* key;
    double a, b;
  };
  const Case cases[] = {{"gate", "release", 20, 400}, {"eq3", "g3", -12, 12}, {"eq3", "o5", 0, 1},
                        {"boost", "tone", -10, 10},   {"comp", "ratio", 1, 10}, {"delay", "time", 40, 900},
                        {"reverb", "size", 0.1, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Json spec = Json::object();
    spec["type"] = c.type;
    auto fx = make(spec, 48000.0);
    std::atomic<bool> done{false};
    std::atomic<long> sets{0};
    std::thread control([&] {
      long i = 0;
      while (!done.load()) {
        fx->set(c.key, ++i % 2 ? c.a : c.b);
        ++sets;
      }
    });
    const auto input = testing::noise(256, 2);
    bool finite = true;
    for (int b = 0; b < 400 || sets.load() < 50; ++b) {
      auto x = input;
      fx->process(x);
      for (float v : x) finite = finite && std::isfinite(v);
    }
    done = true;
    control.join();
    EXPECT_TRUE(finite);
  }
}

}  // namespace
}  // namespace gv::amp
