/*
 * Checks the amp building blocks against hand-made fixtures. The soft limiter is tested on a table
 * of inputs and on a fine sweep. The reference lick is tested for length, level and note onsets.
 * Cab loading is tested for resampling, trimming, normalising, end fade and dry/wet mix, using WAV
 * files written to a temporary folder. The partitioned convolver is compared with a direct
 * convolver and a double-precision reference across block sizes, both kernel choices and in-place
 * calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "amp/amp_spike.h"
#include "amp/amp_spike_conv.h"
#include "amp/amp_test_util.h"

namespace gv::amp {
namespace {

using testing::noise;
using testing::TempDir;
using testing::write_wav;

// Each case pairs an input with the expected output and a tolerance; a tolerance of 0 demands an
// exact result.
TEST(AmpSoftLimit, Curve) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    double want;
    double tol;
  };
  // Inputs up to 0.7 in size pass unchanged, larger ones bend toward ±1, infinities saturate just
  // under ±1 and NaN comes out as 0.
  const Case cases[] = {
      {0.0f, 0.0, 0.0},          {0.5f, 0.5, 1e-7},         {-0.7f, -0.7, 1e-7},      {0.9f, 0.87483, 5e-6},
      {1.0f, 0.92848, 5e-6},     {-1.0f, -0.92848, 5e-6},   {2.0f, 0.99990, 5e-6},    {4.0f, 0.9999999, 1e-7},
      {100.0f, 0.9999999, 1e-7}, {inf, 0.9999999, 1e-7},    {-inf, -0.9999999, 1e-7},
      {std::numeric_limits<float>::quiet_NaN(), 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    float v[1] = {c.in};
    soft_limit(v);
    EXPECT_NEAR(v[0], c.want, c.tol);
    // The bound is strict: even an infinite input must stay below 1 in magnitude.
    EXPECT_LT(std::fabs(v[0]), 1.0f);
  }
}

TEST(AmpSoftLimit, TransparentBelowKneeAndMonotonic) {
  std::vector<float> x;
  // 100001 points from -5 to 5 in steps of 1e-4, sorted, so the monotonic check can compare
  // neighbours.
  for (int i = -50000; i <= 50000; ++i) x.push_back(static_cast<float>(i) * 1e-4f);
  auto y = x;
  soft_limit(y);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) <= 0.7f) {
      // Exact equality, not nearness: below the knee the limiter must not alter a single bit.
      ASSERT_EQ(y[i], x[i]) << x[i];
    }
    ASSERT_LT(std::fabs(y[i]), 1.0f);
    if (i > 0) {
      // Non-decreasing output over sorted input, so the curve never folds back.
      ASSERT_GE(y[i], y[i - 1]) << x[i];
    }
  }
}

TEST(AmpRefLick, LengthAndLevel) {
  struct Case {
    double sr;
    std::size_t len;
  };
  // 38400 = 6 notes × 6400 samples at 48 kHz and 35280 = 6 × 5880 at 44.1 kHz, both 0.8 s in all.
  const Case cases[] = {{48000, 38400}, {44100, 35280}};
  // At 7 Hz each note is one sample at t = 0: silence, not a division by zero.
  for (float v : ref_lick(7)) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(ref_lick(7).size(), 6u);
  for (const Case& c : cases) {
    const auto x = ref_lick(c.sr);
    ASSERT_EQ(x.size(), c.len) << c.sr;
    double sq = 0;
    for (float v : x) sq += static_cast<double>(v) * v;
    // The RMS level in dBFS must be -15 at every rate, within 1e-4 dB.
    EXPECT_NEAR(20 * std::log10(std::sqrt(sq / x.size())), -15.0, 1e-4) << c.sr;
  }
  // Each note starts at zero phase: the first sample of every note is 0.
  const auto x = ref_lick(48000);
  // At 48 kHz the notes start at multiples of 6400 samples.
  for (int n = 0; n < 6; ++n) EXPECT_EQ(x[static_cast<std::size_t>(n) * 6400], 0.0f);
}

// Peak of the magnitude response on a fine grid, computed independently.
double peak_db(const std::vector<float>& h) {
  double peak = 0;
  // The grid has at least 1024 bins, more for longer responses; only bins 0..n/2 are scanned
  // because a real response has a mirrored spectrum.
  const std::size_t n = std::max<std::size_t>(1024, h.size());
  for (std::size_t k = 0; k <= n / 2; ++k) {
    double re = 0, im = 0;
    for (std::size_t j = 0; j < h.size(); ++j) {
      // Reducing k·j modulo n before scaling keeps the angle inside one turn; the result is
      // unchanged by periodicity, but sin and cos stay accurate.
      const double a = 2 * M_PI * static_cast<double>(k * j % n) / n;
      re += h[j] * std::cos(a);
      im -= h[j] * std::sin(a);
    }
    peak = std::max(peak, std::hypot(re, im));
  }
  // An all-zero or empty response gives a peak of 0 and so minus infinity.
  return 20 * std::log10(peak);
}

TEST(AmpCab, ResampleTrimNormalise) {
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t frames;
    int channels;
    int rate;
    std::size_t taps;
    const char* line;
  };
  // Taps are the resampled length capped at 1536: 1000 frames × 48000/44100 ≈ 1088, and 4000 at 96
  // kHz halve to 2000 and are capped; ms are taps/48 rounded (1088 → 23, 300 → 6).
  const Case cases[] = {
      {"long.wav", 2000, 1, 48000, 1536, "  cab: long.wav  48000->48000Hz  1536 taps (32 ms)\n"},
      {"r441.wav", 1000, 1, 44100, 1088, "  cab: r441.wav  44100->48000Hz  1088 taps (23 ms)\n"},
      {"stereo.wav", 300, 2, 48000, 300, "  cab: stereo.wav  48000->48000Hz  300 taps (6 ms)\n"},
      {"down.wav", 4000, 1, 96000, 1536, "  cab: down.wav  96000->48000Hz  1536 taps (32 ms)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left channel: a decaying noise; right channel: a loud constant.
    auto left = noise(c.frames, 3);
    // Decaying noise gives a response with a recognisable shape whose ratio to the file can be
    // checked tap by tap.
    for (std::size_t i = 0; i < left.size(); ++i) left[i] *= std::exp(-static_cast<float>(i) / 400.0f);
    std::vector<float> inter;
    for (float v : left) {
      inter.push_back(v);
      // The right channel is a loud constant, so any leak of it into the response would break the
      // ratio check against the left channel.
      if (c.channels == 2) inter.push_back(0.9f);
    }
    const auto path = dir.path() / c.name;
    write_wav(path, inter, c.channels, c.rate);
    ::testing::internal::CaptureStdout();
    Cab cab(path.string(), 48000);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    ASSERT_EQ(static_cast<std::size_t>(cab.M()), c.taps);
    // The response is scaled so its magnitude response peaks at 0 dB.
    EXPECT_NEAR(peak_db(cab.ir()), 0.0, 1e-4);
    const auto& ir = cab.ir();
    // The same shape as the left channel, scaled: compare ratios where the
    // file was not resampled and not faded.
    if (c.rate == 48000) {
      // The scale factor is taken at tap 10, where the decaying noise is still large.
      const double s = ir[10] / left[10];
      // The last 64 taps are left out because the trimmed files fade there.
      for (std::size_t i = 0; i + 64 < ir.size(); ++i) ASSERT_NEAR(ir[i], left[i] * s, 1e-5) << i;
    }
    // Only files that were trimmed and not resampled have a known fade to check.
    if (c.frames > 1536 && c.rate == 48000) {
      EXPECT_EQ(ir.back(), 0.0f);
      // A straight fade over the last 64 taps, from 1 down to 0.
      const double s = ir[10] / left[10];
      for (std::size_t i = 0; i < 64; ++i) {
        const std::size_t k = 1536 - 64 + i;
        // k runs over taps 1472..1535, and the gain falls from 1 at i = 0 to 0 at i = 63.
        ASSERT_NEAR(ir[k], left[k] * s * (1.0 - i / 63.0), 1e-5) << i;
      }
    }
  }
}

TEST(AmpCab, InterpolatesLinearlyBetweenRates) {
  TempDir dir;
  // A ramp stays a ramp: 0..99 at 24 kHz becomes 199 points spread over 0..99.
  std::vector<float> ramp(100);
  for (int i = 0; i < 100; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i);
  // 24 kHz to 48 kHz doubles the length, 100 → 200 samples.
  const auto ir = prepare_ir(ramp, 24000, 48000, 1536);
  ASSERT_EQ(ir.size(), 200u);
  const double s = ir.back() / 99.0;
  // Sample i lies i/199 of the way from 0 to 99, so both ends of the ramp are kept, up to the
  // normalising scale.
  for (std::size_t i = 0; i < ir.size(); ++i) ASSERT_NEAR(ir[i], s * (99.0 * i / 199.0), 1e-5) << i;
  // One sample stays one sample.
  EXPECT_EQ(prepare_ir({0.5f}, 44100, 48000, 1536), std::vector<float>{1.0f});
  // Halves round to even: 3 samples at 2x... 5 samples * 0.5 = 2.5 -> 2.
  EXPECT_EQ(prepare_ir({1, 1, 1, 1, 1}, 96000, 48000, 1536).size(), 2u);
  EXPECT_EQ(prepare_ir({1, 1, 1, 1, 1, 1, 1}, 96000, 48000, 1536).size(), 4u);  // 3.5 -> 4
  // An empty response cannot be prepared and must throw.
  EXPECT_THROW(prepare_ir({}, 48000, 48000, 1536), AmpError);
}

TEST(AmpCab, OneTapMixAndMissingFile) {
  TempDir dir;
  write_wav(dir.path() / "one.wav", {0.25f}, 1, 48000);
  ::testing::internal::CaptureStdout();
  Cab one((dir.path() / "one.wav").string(), 48000);
  // The same one-tap file with a mix of 0.25.
  Cab quarter((dir.path() / "one.wav").string(), 48000, Cab::kTaps, 0.25);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(one.M(), 1);
  EXPECT_EQ(one.ir()[0], 1.0f);  // normalised
  // Three separate blocks, so any state carried between calls would show.
  for (int b = 0; b < 3; ++b) {
    auto x = noise(100, static_cast<unsigned>(b));
    auto y = x, z = x;
    one.process(y);
    quarter.process(z);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // With one normalised tap the unmixed output equals the input bit for bit.
      ASSERT_EQ(y[i], x[i]);
      ASSERT_FLOAT_EQ(z[i], x[i]);  // 0.25 wet + 0.75 dry of the same sample
    }
  }
  // With a longer response the mix is 0.25 * wet + 0.75 * dry.
  auto h = noise(500, 8);
  write_wav(dir.path() / "h.wav", h, 1, 48000);
  ::testing::internal::CaptureStdout();
  // A 500-tap noise response; 700 input samples run past its length, so the tail of the
  // convolution is compared too.
  Cab wet((dir.path() / "h.wav").string(), 48000), mixed((dir.path() / "h.wav").string(), 48000, 1536, 0.25);
  ::testing::internal::GetCapturedStdout();
  auto x = noise(700, 9), yw = x, ym = x;
  wet.process(yw);
  mixed.process(ym);
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(ym[i], 0.25 * yw[i] + 0.75 * x[i], 1e-6);

  try {
    // The constructor must throw; ADD_FAILURE marks the case where it returns instead.
    Cab missing((dir.path() / "none.wav").string(), 48000);
    ADD_FAILURE();
  } catch (const AmpError& e) {
    // The error must carry a message.
    EXPECT_NE(std::string(e.what()), "");
  }
}

// The partitioned convolution against a 64-bit direct form, for several
// response lengths and block sizes (including sizes that never align).
TEST(AmpConvolution, MatchesTheDirectForm) {
  // Lengths sit just below, at and just above 64 and at the full 1536; block sizes include ones
  // that never divide the input evenly.
  const std::size_t lengths[] = {1, 63, 64, 65, 200, 1536};
  const std::size_t blocks[] = {1, 63, 64, 1000};
  const auto x = noise(6000, 42, 1.0f);
  for (std::size_t m : lengths) {
    auto h = noise(m, static_cast<unsigned>(m), 0.2f);
    // With |x| ≤ 1 no output can exceed the L1 norm of h, so the tolerance scales with the largest
    // possible output.
    double l1 = 0;
    for (float v : h) l1 += std::fabs(v);
    std::vector<double> ref(x.size(), 0.0);
    for (std::size_t t = 0; t < x.size(); ++t)
      for (std::size_t j = 0; j < m && j <= t; ++j) ref[t] += static_cast<double>(h[j]) * x[t - j];
    for (std::size_t b : blocks)
      for (ConvKernels kernels : {ConvKernels::automatic, ConvKernels::generic}) {
        SCOPED_TRACE("taps " + std::to_string(m) + " block " + std::to_string(b) +
                     (kernels == ConvKernels::generic ? " generic" : ""));
        PartitionedConvolver fft(h, kernels);
        DirectConvolver direct(h);
        std::vector<float> yf(x.size()), yd(x.size());
        for (std::size_t i = 0; i < x.size(); i += b) {
          // The last call is shorter when b does not divide 6000, e.g. 6000 = 95 × 63 + 15.
          const long n = static_cast<long>(std::min(b, x.size() - i));
          fft.process(x.data() + i, yf.data() + i, n);
          direct.process(x.data() + i, yd.data() + i, n);
        }
        double worst = 0;
        for (std::size_t t = 0; t < x.size(); ++t) {
          worst = std::max(worst, std::fabs(yf[t] - ref[t]));
          // The direct form is checked sample by sample; the partitioned one by its worst error
          // below.
          ASSERT_NEAR(yd[t], ref[t], 2e-6 * l1) << t;
        }
        // Float precision relative to the largest possible output.
        EXPECT_LT(worst, 2e-6 * l1);
      }
  }
}

TEST(AmpConvolution, MixedBlockSizesInPlace) {
  auto h = noise(1536, 5, 0.1f);
  const auto x = noise(5000, 6, 1.0f);
  // a takes the whole input in one call and serves as the reference for b.
  PartitionedConvolver a(h), b(h);
  std::vector<float> ya(x.size()), yb = x;
  a.process(x.data(), ya.data(), static_cast<long>(x.size()));
  // The sizes cycle through small, odd and 64-crossing lengths.
  const std::size_t sizes[] = {5, 64, 128, 1, 63, 300, 64, 7};
  std::size_t i = 0, k = 0;
  while (i < x.size()) {
    const std::size_t n = std::min(sizes[k++ % 8], x.size() - i);
    // The same pointer is passed as input and output, so in-place processing is checked.
    b.process(yb.data() + i, yb.data() + i, static_cast<long>(n));
    i += n;
  }
  for (std::size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(ya[t], yb[t], 1e-5) << t;
}

}  // namespace
}  // namespace gv::amp
