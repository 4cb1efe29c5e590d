// Every fixture case through the runtime, cut into blocks in several ways,
// against the expected outputs, plus the metadata the fixtures document.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "nam_rt/fixtures.h"
#include "nam_rt/kernels.h"
#include "nam_rt/nam_model.h"

namespace gv::nam {
namespace {

using test::deviation;
using test::fixture;
using test::read_f32;

// One conformance case from cases.json: the model, input and expected-output file names relative
// to the fixture directory, the sample rate and maximum block the model is built with, and the two
// limits the deviation must stay within.
struct Case {
  std::string model, input, expected;
  double rate;
  int max_block;
  double max_abs, rms;
};

// Reads cases.json and turns each listed case into a Case. The suite is instantiated from this
// list at static-initialisation time, so it must not throw when the file is missing.
std::vector<Case> conformance_cases() {
  std::ifstream f(fixture("cases.json"));
  std::vector<Case> out;
  // An empty list leaves NamGoldenCase uninstantiated, which the
  // GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST line below permits.
  if (!f) return out;  // FixturesArePresent reports it; discovery must not abort
  const auto doc = nlohmann::json::parse(f);
  for (const auto& c : doc["cases"]) {
    // Cases marked fast_tanh are skipped, so the count checked by EveryConformanceCaseIsListed
    // covers only the remaining ones.
    if (c["fast_tanh"].get<bool>()) continue;  // informational, a different tanh
    out.push_back({c["model"], c["input"], c["expected"], c["reset_sample_rate"], c["reset_max_block"],
                   c["tolerance"]["max_abs"], c["tolerance"]["rms"]});
  }
  return out;
}

// How a stream is cut: a fixed block size, or random sizes up to max_block.
struct Cut {
  const char* name;
  int max_block;
  bool random;
  // With a limit, render stops after that many samples, and the comparison then covers only that
  // prefix of the expected output.
  size_t limit;  // 0: whole input
  // A forced kernel set is passed to the model; automatic leaves the choice to the model.
  KernelPath kernels = KernelPath::automatic;
};

// Single-sample blocks cost one call per sample; 16384 samples keep the
// Debug build quick and still cover the sweep's start and the steady state.
const Cut kCuts[] = {
    {"b1", 1, false, 16384},
    {"b64", 64, false, 0},
    {"b256", 256, false, 0},
    {"b4096", 4096, false, 0},
    {"random up to 512", 512, true, 0},
    {"b64 generic kernels", 64, false, 0, KernelPath::generic},
    {"b64 avx2 kernels", 64, false, 0, KernelPath::avx2},
    {"b64 avx512 kernels", 64, false, 0, KernelPath::avx512},
    {"random up to 512, generic kernels", 512, true, 0, KernelPath::generic},
};

// Maps a forced kernel set to the string kernel_name() is expected to report. It is only called
// for non-automatic sets; automatic falls through to the empty string.
const char* set_name(KernelPath p) {
  switch (p) {
    case KernelPath::generic: return "generic";
    case KernelPath::avx2: return "avx2";
    case KernelPath::avx512: return "avx512";
    case KernelPath::automatic: break;
  }
  return "";
}

// Feeds the input through the model in blocks as the cut describes and returns the output. For
// example, n = 100 with a fixed cut of 64 gives calls of 64 and then 36. A random cut draws each
// size from 1 to max_block with the given seed, so a run is reproducible.
std::vector<float> render(NamModel& m, const std::vector<float>& in, const Cut& cut, unsigned seed) {
  const size_t n = cut.limit ? std::min(cut.limit, in.size()) : in.size();
  // The output is pre-filled with NaN. Any sample that process() leaves unwritten stays NaN, and
  // deviation then reports a NaN max_abs, which fails the EXPECT_LE.
  std::vector<float> out(n, std::nanf(""));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(1, cut.max_block);
  for (size_t done = 0; done < n;) {
    const int want = cut.random ? size(rng) : cut.max_block;
    // The last block is clamped to what remains, so the total never runs past n.
    const int step = static_cast<int>(std::min<size_t>(static_cast<size_t>(want), n - done));
    m.process(in.data() + done, out.data() + done, step);
    done += static_cast<size_t>(step);
  }
  return out;
}

class NamGoldenCase : public ::testing::TestWithParam<Case> {};

TEST_P(NamGoldenCase, WithinToleranceForEveryBlockCut) {
  const Case& c = GetParam();
  const auto in = read_f32(fixture(c.input));
  const auto expected = read_f32(fixture(c.expected));
  ASSERT_FALSE(in.empty()) << c.input;
  ASSERT_EQ(in.size(), expected.size()) << c.expected;
  for (const Cut& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    // The model's maximum block equals the cut's largest block, so no call here exceeds it.
    // Splitting of larger blocks is tested separately.
    NamModel m(fixture(c.model), c.rate, cut.max_block, {.kernels = cut.kernels});
    // A forced set runs when the CPU has it (the others fall back, and a
    // machine that has them covers them).
    if (cut.kernels != KernelPath::automatic && detail::cpu_supports(cut.kernels) &&
        (m.architecture() == "WaveNet" || m.architecture() == "LSTM")) {
      // This only checks WaveNet and LSTM models, and only when the CPU supports the forced set.
      EXPECT_STREQ(m.kernel_name(), set_name(cut.kernels));
    }
    const auto out = render(m, in, cut, 7);
    // Passing out.size() limits the comparison to the rendered prefix, which is what a cut with a
    // limit needs.
    const auto d = deviation(out, expected, out.size());
    EXPECT_LE(d.max_abs, c.max_abs);
    EXPECT_LE(d.rms, c.rms);
  }
}

TEST(NamGolden, FixturesArePresent) {
  ASSERT_TRUE(std::ifstream(fixture("cases.json")).good())
      << "reference fixtures not found at " << fixture("cases.json");
  EXPECT_FALSE(conformance_cases().empty());
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NamGoldenCase);
INSTANTIATE_TEST_SUITE_P(Fixtures, NamGoldenCase, ::testing::ValuesIn(conformance_cases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           // The test name comes from the expected file name: drop the
                           // five-character prefix, cut at ".f32", and replace every
                           // non-alphanumeric character with '_'. For example,
                           // "out__wavenet__noise__b64.f32" becomes "wavenet__noise__b64".
                           std::string name = p.param.expected.substr(5);  // after "out__"
                           name = name.substr(0, name.find(".f32"));
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(NamGolden, EveryConformanceCaseIsListed) { EXPECT_EQ(conformance_cases().size(), 13u); }

// Lanes never mix, so the cut of the stream cannot change a single bit.
TEST(NamGolden, BlockCutDoesNotChangeTheOutput) {
  for (const char* model : {"wavenet_a1_standard.nam", "wavenet.nam", "lstm.nam"}) {
    SCOPED_TRACE(model);
    const auto in = read_f32(fixture("in_sweep.f32"));
    NamModel whole(fixture(model), 48000, 4096);
    // The reference uses fixed 4096-sample blocks. The second run below uses random blocks of 1 to
    // 333 samples with a different seed, and memcmp demands bit-identical floats, not merely
    // values within tolerance.
    const auto ref = render(whole, in, {"b4096", 4096, false, 0}, 1);
    NamModel mixed(fixture(model), 48000, 333);
    const auto out = render(mixed, in, {"random", 333, true, 0}, 99);
    ASSERT_EQ(out.size(), ref.size());
    EXPECT_EQ(0, std::memcmp(out.data(), ref.data(), ref.size() * sizeof(float)));
  }
}

TEST(NamGolden, BlocksAboveTheMaximumAreSplit) {
  const auto in = read_f32(fixture("in_burst.f32"));
  const auto expected = read_f32(fixture("out__wavenet_a1_standard__burst__b64.f32"));
  NamModel m(fixture("wavenet_a1_standard.nam"), 48000, 64);
  std::vector<float> out(in.size());
  // The whole burst goes in one call, far above the maximum of 64. The result must match the
  // fixture rendered in 64-sample blocks.
  m.process(in.data(), out.data(), static_cast<int>(in.size()));
  EXPECT_LE(deviation(out, expected).max_abs, 5e-5);
}

TEST(NamGolden, ResetStartsAFreshStream) {
  const auto in = read_f32(fixture("in_noise.f32"));
  for (const char* model : {"wavenet", "lstm"}) {
    SCOPED_TRACE(model);
    const auto expected = read_f32(fixture(std::string("out__") + model + "__noise__b64.f32"));
    NamModel m(fixture(std::string(model) + ".nam"), 48000, 64);
    std::vector<float> out(in.size());
    // This needs the noise input to hold at least 5000 samples.
    m.process(in.data(), out.data(), 5000);  // leave state behind
    m.reset();
    // There is no clamp here, so the input length must be a multiple of 64.
    for (size_t i = 0; i < in.size(); i += 64) m.process(in.data() + i, out.data() + i, 64);
    EXPECT_LE(deviation(out, expected).max_abs, 5e-5);
    m.reset(44100, 100);  // new block size: buffers resized, same stream result
    EXPECT_EQ(m.max_block(), 100);
    for (size_t i = 0; i < in.size(); i += 100)
      m.process(in.data() + i, out.data() + i, static_cast<int>(std::min<size_t>(100, in.size() - i)));
    EXPECT_LE(deviation(out, expected).max_abs, 5e-5);
  }
}

TEST(NamGolden, SilenceSettlesOnTheDocumentedConstant) {
  const struct {
    const char* model;
    float level;
  } cases[] = {{"wavenet_a1_standard.nam", -0.0011943186f}, {"wavenet.nam", -0.00048153815f}, {"lstm.nam", -0.00093382597f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    NamModel m(fixture(c.model), 48000, 64);
    std::vector<float> zeros(64, 0.0f), out(64);
    m.process(zeros.data(), out.data(), 64);
    // Every sample of the very first block must already sit at the constant, so the check covers
    // the start-up output too, not only a later steady state.
    for (float y : out) EXPECT_NEAR(y, c.level, 1e-7);
  }
}

TEST(NamGolden, MetadataAsTheFixturesDocument) {
  NamModel standard(fixture("wavenet_a1_standard.nam"), 48000, 64);
  // The standard fixture has no sample rate, which the model reports as -1.0.
  EXPECT_EQ(standard.expected_sample_rate(), -1.0);
  EXPECT_FALSE(standard.has_loudness());
  EXPECT_FALSE(standard.has_input_level());
  EXPECT_EQ(standard.architecture(), "WaveNet");
  EXPECT_EQ(standard.prewarm_samples(), 4093);

  NamModel small(fixture("wavenet.nam"), 48000, 64);
  EXPECT_EQ(small.expected_sample_rate(), 48000.0);
  EXPECT_EQ(small.version(), "0.5.4");
  EXPECT_EQ(small.prewarm_samples(), 23);
  ASSERT_TRUE(small.has_loudness());
  EXPECT_DOUBLE_EQ(small.loudness(), -20.020729064941406);
  ASSERT_TRUE(small.has_input_level());
  EXPECT_EQ(small.input_level_dbu(), 18.299999237060547);
  ASSERT_TRUE(small.has_output_level());
  EXPECT_EQ(small.output_level_dbu(), 12.300000190734863);

  NamModel lstm(fixture("lstm.nam"), 48000, 64);
  EXPECT_EQ(lstm.architecture(), "LSTM");
  EXPECT_EQ(lstm.prewarm_samples(), 24000);
  EXPECT_DOUBLE_EQ(lstm.loudness(), -37.8406867980957);
}

}  // namespace
}  // namespace gv::nam
