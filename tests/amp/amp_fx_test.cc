/*
 * Tests for the effect library: the exact parameter schema text, what `make` builds from a spec,
 * how `set` validates and stores values, biquad responses, ring-buffer wrapping, which types keep
 * their running state across a `set`, and each effect's behaviour on known signals. The helper
 * `run` feeds a signal through an effect in fixed-size blocks, as a host would, and `gain_at`
 * evaluates a biquad's response on the unit circle. Most checks compare against a reference: a
 * hand-run transposed direct form II loop, a closed-form gain, or a twin instance given the same
 * input.
 */
#include "amp/amp_fx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "amp/amp_test_util.h"

namespace gv::amp {
namespace {

using testing::noise;

// Sample rate for every test here; for example, the delay cases' 1920 samples are 40 ms × 48
// samples per ms.
constexpr double kSr = 48000.0;

// Works on its own copy of `x` (taken by value) and returns it processed, so callers can run the
// same input through two effects. The signal is cut into consecutive `block`-sized spans in order.
std::vector<float> run(Effect& fx, std::vector<float> x, std::size_t block) {
  for (std::size_t i = 0; i < x.size(); i += block) {
    // The final span is shorter when the size is not a multiple of `block`: 3000 samples in blocks
    // of 100 give exactly 30 calls, and 3000 in blocks of 4096 give one call of 3000.
    const std::size_t n = std::min(block, x.size() - i);
    fx.process(std::span<float>(x.data() + i, n));
  }
  return x;
}

// Magnitude of H(e^jw) at f.
double gain_at(const Biquad& q, double f, double sr) {
  // `z` is e^(-jw) with w = 2πf/sr, so `num` and `den` are the filter's polynomials in z^-1. At f
  // = 0, z = 1 and the gain is |sum b / sum a|.
  const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f / sr);
  const auto num = q.b[0] + q.b[1] * z + q.b[2] * z * z;
  const auto den = q.a[0] + q.a[1] * z + q.a[2] * z * z;
  return std::abs(num / den);
}

// The comparison is on text, so key order, integer versus float formatting (-58 versus 0.1) and
// the escaped × sign must all match.
TEST(AmpFxSpecs, SchemaTextIsExact) {
  Json fx = Json::object();
  fx["fx"] = specs();
  const std::string want =
      R"({"fx": [{"type": "gate", "label": "Noise Gate", "params": [)"
      R"({"key": "thresh", "label": "Threshold", "min": -80, "max": -20, "step": 1, "default": -58, "unit": "dB"}, )"
      R"({"key": "release", "label": "Release", "min": 20, "max": 400, "step": 5, "default": 120, "unit": "ms"}]}, )"
      R"({"type": "eq3", "label": "EQ", "params": []}, )"
      R"({"type": "boost", "label": "Boost / OD", "params": [)"
      R"({"key": "drive", "label": "Drive", "min": 1, "max": 12, "step": 0.1, "default": 2, "unit": "\u00d7"}, )"
      R"({"key": "tone", "label": "Tone", "min": -10, "max": 10, "step": 0.5, "default": 0, "unit": "dB"}, )"
      R"({"key": "level", "label": "Level", "min": -12, "max": 6, "step": 0.5, "default": 0, "unit": "dB"}]}, )"
      R"({"type": "comp", "label": "Compressor", "params": [)"
      R"({"key": "thresh", "label": "Threshold", "min": -40, "max": 0, "step": 1, "default": -18, "unit": "dB"}, )"
      R"({"key": "ratio", "label": "Ratio", "min": 1, "max": 10, "step": 0.5, "default": 4, "unit": ":1"}, )"
      R"({"key": "makeup", "label": "Makeup", "min": 0, "max": 18, "step": 0.5, "default": 4, "unit": "dB"}]}, )"
      R"({"type": "delay", "label": "Delay", "params": [)"
      R"({"key": "time", "label": "Time", "min": 40, "max": 900, "step": 5, "default": 350, "unit": "ms"}, )"
      R"({"key": "feedback", "label": "Feedback", "min": 0, "max": 0.85, "step": 0.01, "default": 0.35, "unit": ""}, )"
      R"({"key": "mix", "label": "Mix", "min": 0, "max": 1, "step": 0.01, "default": 0.3, "unit": ""}]}, )"
      R"({"type": "reverb", "label": "Reverb", "params": [)"
      R"({"key": "size", "label": "Size", "min": 0.1, "max": 1.0, "step": 0.01, "default": 0.6, "unit": ""}, )"
      R"({"key": "mix", "label": "Mix", "min": 0, "max": 1, "step": 0.01, "default": 0.25, "unit": ""}]}]})";
  EXPECT_EQ(json_text(fx), want);
}

TEST(AmpFxSpecs, MakeAndStateText) {
  struct Case {
    const char* spec;
    const char* state;  // empty: make gives nothing
  };
  // The first five specs name a type `make` does not build, or carry no string type, so they give
  // nullptr. Known types get every default filled in and unknown keys ("bogus", "x9") dropped.
  // "on" is coerced (0 to false, "yes" to true), and numeric strings and booleans become numbers
  // ("3.5" to 3.5, true to 1.0).
  const Case cases[] = {
      {R"({"type": "amp"})", ""},
      {R"({"type": "cab", "on": true})", ""},
      {R"({"type": "wah"})", ""},
      {R"({"on": true})", ""},
      {R"({"type": 3})", ""},
      {R"({"type": "delay"})", R"({"type": "delay", "on": true, "params": {"time": 350, "feedback": 0.35, "mix": 0.3}})"},
      {R"({"type": "delay", "on": 0, "params": {"time": 400, "bogus": 1, "mix": 1}})",
       R"({"type": "delay", "on": false, "params": {"time": 400, "feedback": 0.35, "mix": 1}})"},
      {R"({"type": "boost", "params": {"drive": "3.5", "level": true}})",
       R"({"type": "boost", "on": true, "params": {"drive": 3.5, "tone": 0, "level": 1.0}})"},
      {R"({"type": "eq3", "on": "yes", "params": {"g3": 4.5, "x9": 1}})",
       R"({"type": "eq3", "on": true, "params": {"t0": 3, "f0": 70, "g0": 0, "q0": 0.71, "o0": 0, )"
       R"("t1": 1, "f1": 110, "g1": 0, "q1": 0.71, "o1": 1, "t2": 0, "f2": 350, "g2": 0, "q2": 1.0, "o2": 0, )"
       R"("t3": 0, "f3": 800, "g3": 4.5, "q3": 0.9, "o3": 1, "t4": 0, "f4": 2500, "g4": 0, "q4": 1.0, "o4": 0, )"
       R"("t5": 2, "f5": 3600, "g5": 0, "q5": 0.71, "o5": 1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto fx = make(parse_json(c.spec), kSr);
    // An empty expected state marks the cases where `make` must return nullptr.
    if (std::string(c.state).empty()) {
      EXPECT_EQ(fx, nullptr);
    } else {
      ASSERT_NE(fx, nullptr);
      EXPECT_EQ(json_text(fx->state()), c.state);
    }
  }
}

TEST(AmpFxSpecs, SetStoresFloatsAndRefusesBadValues) {
  struct Case {
    const char* type;
    const char* key;
    Json value;
    const char* error;  // empty: accepted
    const char* stored;
  };
  // `stored` is the parameter's text after the call. Accepted values are stored as floats
  // ("400.0", and "420" parsed from a string). A refused value leaves the default exactly as it
  // was ("350"). "nan" and "inf" count as not numbers.
  const Case cases[] = {
      {"delay", "time", 400, "", "400.0"},
      {"delay", "time", "420", "", "420.0"},
      {"delay", "time", "abc", "The Delay’s “Time” must be a number.", "350"},
      {"delay", "time", nullptr, "The Delay’s “Time” must be a number.", "350"},
      {"delay", "time", Json::array(), "The Delay’s “Time” must be a number.", "350"},
      {"delay", "time", "nan", "The Delay’s “Time” must be a number.", "350"},
      {"delay", "time", "inf", "The Delay’s “Time” must be a number.", "350"},
      {"delay", "time", 2000, "The Delay’s “Time” must be between 40 and 900 ms.", "350"},
      {"delay", "feedback", 1.5, "The Delay’s “Feedback” must be between 0 and 0.85.", "0.35"},
      {"boost", "drive", 0, "The Boost / OD’s “Drive” must be between 1× and 12×.", "2"},
      {"comp", "ratio", 0, "The Compressor’s “Ratio” must be between 1:1 and 10:1.", "4"},
      {"comp", "ratio", 10, "", "10.0"},
      {"gate", "thresh", -90, "The Noise Gate’s “Threshold” must be between -80 and -20 dB.", "-58"},
      {"reverb", "size", 1.01, "The Reverb’s “Size” must be between 0.1 and 1.0.", "0.6"},
      {"eq3", "f3", 0, "The EQ’s “f3” must be above 0 Hz.", "800"},
      {"eq3", "g3", 61, "The EQ’s “g3” must be between -60 and 60 dB.", "0"},
      {"eq3", "g3", -12, "", "-12.0"},
      {"eq3", "o0", true, "", "1.0"},
      {"eq3", "q2", "x", "The EQ’s “q2” must be a number.", "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.key + " " + c.value.dump());
    Json spec = Json::object();
    spec["type"] = c.type;
    auto fx = make(spec, kSr);
    ASSERT_NE(fx, nullptr);
    if (std::string(c.error).empty()) {
      EXPECT_NO_THROW(fx->set(c.key, c.value));
    } else {
      try {
        fx->set(c.key, c.value);
        ADD_FAILURE() << "accepted";
      } catch (const FxError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    // This check also runs after a refused value, so a throwing `set` must leave the old value in
    // place.
    EXPECT_EQ(json_text(fx->params()[c.key]), c.stored);
  }
}

TEST(AmpFxSpecs, ConstructionRefusesWhatSetRefuses) {
  // Construction applies the same checks as `set`, and it throws when params is not an object. An
  // unknown key is ignored even when its value is not a number.
  EXPECT_THROW(make(parse_json(R"({"type": "comp", "params": {"ratio": 0}})"), kSr), FxError);
  EXPECT_THROW(make(parse_json(R"({"type": "delay", "params": {"mix": "lots"}})"), kSr), FxError);
  EXPECT_THROW(make(parse_json(R"({"type": "delay", "params": [1, 2]})"), kSr), FxError);
  // A sample rate of zero is refused.
  EXPECT_THROW(Gate(0.0), FxError);
  EXPECT_NO_THROW(make(parse_json(R"({"type": "delay", "params": {"bogus": "lots"}})"), kSr));
}

TEST(AmpFxBiquad, ResponsesMatchTheirKind) {
  struct Case {
    const char* kind;
    double f0, gain_db, q;
    double probe_hz;
    double want;  // linear magnitude at probe_hz
  };
  const double g6 = std::pow(10.0, 6.0 / 20.0);
  // Each case probes one point whose magnitude is known for that kind. A lowpass gives about 0
  // just under Nyquist (23999 Hz), and a highpass gives |H(f0)| = Q.
  const Case cases[] = {
      {"lowpass", 1000, 0, 0.707, 0.0, 1.0},
      {"lowpass", 1000, 0, 0.707, 23999.0, 0.0},
      {"highpass", 1000, 0, 0.707, 0.0, 0.0},
      {"highpass", 1000, 0, 2.0, 1000.0, 2.0},  // |H(f0)| = Q
      {"peaking", 1000, 6, 1.0, 1000.0, g6},
      {"peaking", 1000, 6, 1.0, 0.0, 1.0},
      {"lowshelf", 200, 6, 0.707, 0.0, g6},
      {"lowshelf", 200, 6, 0.707, 20000.0, 1.0},
      {"highshelf", 3000, -6, 0.707, 24000.0, 1.0 / g6},
      {"highshelf", 3000, -6, 0.707, 0.0, 1.0},
      {"notch", 1000, 6, 1.0, 1000.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " @" + std::to_string(c.probe_hz));
    const Biquad q = biquad(c.kind, c.f0, kSr, c.gain_db, c.q);
    // Every kind is normalised so that a[0] is exactly 1.
    EXPECT_EQ(q.a[0], 1.0);
    EXPECT_NEAR(gain_at(q, c.probe_hz, kSr), c.want, 2e-3);
  }
  // An unknown kind gives the identity filter (b = a = {1, 0, 0}), with no error.
  const Biquad id = biquad("bogus", 1000, kSr, 6, 1);
  EXPECT_EQ(id.b, (std::array<double, 3>{1, 0, 0}));
  EXPECT_EQ(id.a, (std::array<double, 3>{1, 0, 0}));
  // Frequencies above 0.45 sr act as 0.45 sr.
  const Biquad hi = biquad("peaking", 30000, kSr, 6, 1), at = biquad("peaking", 21600, kSr, 6, 1);
  EXPECT_EQ(hi.b, at.b);
  EXPECT_EQ(hi.a, at.a);
}

TEST(AmpFxRing, ReadsWrapAroundBothWays) {
  // The length is truncated, so 5.9 gives a 5-sample line.
  Ring r(5.9);
  EXPECT_EQ(r.size(), 5);
  const float a[] = {1, 2, 3};
  r.write(a);  // line 1 2 3 0 0, w = 3
  std::vector<float> out(4);
  r.read(3, out);  // positions 0..3
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0}));
  const float b[] = {4, 5, 6};
  r.write(b);  // line 6 2 3 4 5, w = 1
  r.read(3, out);  // positions 3,4,0,1
  EXPECT_EQ(out, (std::vector<float>{4, 5, 6, 2}));
  r.read(6, out);  // w - 6 = -5 -> position 0
  EXPECT_EQ(out, (std::vector<float>{6, 2, 3, 4}));
}

// Two twins, the same input: after `key` is set to its current value on one
// of them, their outputs stay equal exactly when set keeps the running state.
TEST(AmpFxState, SetKeepsOrRestartsStateAsEachTypeShould) {
  struct Case {
    const char* spec;
    const char* key;
    bool keeps;
  };
  // eq3 and boost must carry their filter state through a `set`. Gate, comp, delay and reverb must
  // restart it, even when the value does not change.
  const Case cases[] = {
      {R"({"type": "gate", "params": {"thresh": -40}})", "release", false},
      {R"({"type": "eq3", "params": {"g3": 6, "g1": -4}})", "g3", true},
      {R"({"type": "eq3", "params": {"g3": 6}})", "o3", true},
      {R"({"type": "boost"})", "tone", true},
      {R"({"type": "comp"})", "ratio", false},
      {R"({"type": "delay", "params": {"time": 40}})", "mix", false},
      {R"({"type": "reverb"})", "size", false},
  };
  const auto x = noise(8192, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto a = make(parse_json(c.spec), kSr);
    auto b = make(parse_json(c.spec), kSr);
    // Both twins first process the same head, so any difference in the tail comes only from the
    // calls made on `a`.
    std::vector<float> head(x.begin(), x.begin() + 4096), tail(x.begin() + 4096, x.end());
    run(*a, head, 64);
    run(*b, head, 64);
    // A key the effect lacks changes nothing.
    a->set("nonexistent", 5);
    const Json v = a->params()[c.key];
    // The key is set to its current value, so the parameters stay equal and only a state restart
    // can make the outputs differ.
    a->set(c.key, v);
    const auto ya = run(*a, tail, 64), yb = run(*b, tail, 64);
    EXPECT_EQ(ya == yb, c.keeps);
  }
}

TEST(AmpFxState, EmptyBlocksChangeNothing) {
  for (const FxType& t : REGISTRY) {
    SCOPED_TRACE(std::string(t.type));
    // Each registered type is built twice, and only `a` is also given one empty block.
    auto a = t.create(kSr, nullptr, true), b = t.create(kSr, nullptr, true);
    const auto x = noise(3000, 3);
    std::vector<float> none;
    const auto ya = run(*a, x, 100);
    a->process(none);
    const auto yb = run(*b, x, 100);
    EXPECT_EQ(ya, yb);
    // A second pass continues from each instance's current state, so equal output here shows that
    // the empty block left every piece of state unchanged, not just the first pass's output.
    EXPECT_EQ(run(*a, x, 100), run(*b, x, 100));
  }
}

TEST(AmpFxEq, KindNumbersAndQFloor) {
  struct Case {
    double t;
    double q;
    const char* kind;
    double q_used;
  };
  // Band kind numbers outside the list (7, -1) fall back to peaking, and 2.9 acts as 2
  // (highshelf). A Q of zero or below is raised to 0.1.
  const Case cases[] = {
      {7, 1.0, "peaking", 1.0}, {-1, 1.0, "peaking", 1.0}, {2.9, 1.0, "highshelf", 1.0},
      {4, 1.0, "lowpass", 1.0}, {0, 0.0, "peaking", 0.1},  {3, -5, "highpass", 0.1},
  };
  const auto x = noise(2048, 11);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t) + " q " + std::to_string(c.q));
    Json p = Json::object();
    // Every band is switched off except band 2, so the output is band 2 alone and can be matched
    // against one biquad.
    for (int i = 0; i < 6; ++i) p["o" + std::to_string(i)] = 0;
    p["o2"] = 1;
    p["t2"] = c.t;
    p["f2"] = 1500;
    p["g2"] = 9;
    p["q2"] = c.q;
    ParaEQ eq(kSr, p);
    const auto y = run(eq, x, 64);
    // Reference: the same band by hand, transposed direct form II.
    const Biquad q = biquad(c.kind, 1500, kSr, 9, c.q_used);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double in = x[i], out = q.b[0] * in + s1;
      s1 = q.b[1] * in - q.a[1] * out + s2;
      s2 = q.b[2] * in - q.a[2] * out;
      ASSERT_NEAR(y[i], out, 1e-6) << i;
    }
  }
}

TEST(AmpFxEq, BandSwitchedOffHoldsItsStateAndResumes) {
  // Only band 3 runs.
  const Json p = parse_json(R"({"o1": 0, "o5": 0, "g3": 9})");
  ParaEQ a(kSr, p), b(kSr, p);
  const auto x = noise(6144, 5);
  const std::vector<float> x1(x.begin(), x.begin() + 2048), x2(x.begin() + 2048, x.begin() + 4096),
      x3(x.begin() + 4096, x.end());
  run(a, x1, 64);
  run(b, x1, 64);
  a.set("o3", 0);
  // A switched-off band passes its input through bit-exactly.
  EXPECT_EQ(run(a, x2, 64), x2);  // nothing runs
  a.set("o3", 1);
  // Band 3 resumes from the state it held when switched off.
  EXPECT_EQ(run(a, x3, 64), run(b, x3, 64));
}

TEST(AmpFxGate, LevelAtThresholdCountsAsBelow) {
  const double thr = std::pow(10.0, -40.0 / 20.0);
  struct Case {
    float level;
    bool open;
  };
  // -40 dB is 0.01 linear. A level exactly at the threshold must keep the gate shut, and one 1%
  // above it must open it.
  const Case cases[] = {{static_cast<float>(thr), false}, {static_cast<float>(thr * 1.01), true}};
  for (const Case& c : cases) {
    Gate g(kSr, parse_json(R"({"thresh": -40})"));
    std::vector<float> x(48000, c.level);
    // The envelope approaches a steady level from below, so a level exactly
    // at the threshold never exceeds it.
    x[0] = static_cast<float>(thr);
    const auto y = run(g, x, 64);
    EXPECT_EQ(y.back() > 0.5f * c.level, c.open) << c.level;
    if (!c.open) {
      // A shut gate, after a full second of steady input, outputs exactly zero rather than a small
      // residue.
      EXPECT_EQ(y.back(), 0.0f);
    }
  }
}

TEST(AmpFxBoost, DriveOneKeepsFullScaleAfterTheHighPass) {
  // At drive 1 the shaper is tanh(h)/tanh(1), which maps a high-passed sample of 1 to exactly 1.
  Boost b(kSr, parse_json(R"({"drive": 1, "tone": 0, "level": 0})"));
  const auto x = noise(1024, 9, 0.9f);
  const auto y = run(b, x, 64);
  const Biquad hp = biquad("highpass", 720.0, kSr);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double in = x[i], h = hp.b[0] * in + s1;
    s1 = hp.b[1] * in - hp.a[1] * h + s2;
    s2 = hp.b[2] * in - hp.a[2] * h;
    ASSERT_NEAR(y[i], std::tanh(h) / std::tanh(1.0), 1e-6) << i;
  }
}

TEST(AmpFxComp, SteadyGainsBelowAndAboveThreshold) {
  struct Case {
    float level;
    double want_db;
  };
  // Below the threshold only the makeup acts; above it the excess shrinks by
  // the ratio.
  const double lv = 20.0 * std::log10(0.5);
  // The defaults are threshold -18 dB, ratio 4 and makeup 4 dB. 0.01 is -40 dB, below the
  // threshold, so the gain is just +4 dB. 0.5 is -6.02 dB, 11.98 dB over the threshold; reducing
  // that excess by 1 - 1/4 gives -8.99 + 4 = -4.99 dB.
  const Case cases[] = {{0.01f, 4.0}, {0.5f, -(lv + 18.0) * 0.75 + 4.0}};
  for (const Case& c : cases) {
    Comp comp(kSr);
    const auto y = run(comp, std::vector<float>(48000, c.level), 64);
    EXPECT_NEAR(20.0 * std::log10(y.back() / c.level), c.want_db, 1e-3) << c.level;
  }
}

TEST(AmpFxDelay, DelayIsAtLeastOneBlock) {
  struct Case {
    double time_ms;
    std::size_t block;
    std::size_t want;
  };
  // The delay in samples is time × 48: 40 ms gives 1920, 350 ms gives 16800 and 900 ms gives
  // 43200. With 4096-sample blocks the 1920 is raised to 4096, one whole block.
  const Case cases[] = {{40, 4096, 4096}, {40, 64, 1920}, {350, 256, 16800}, {900, 1000, 43200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time_ms);
    Json p = Json::object();
    p["time"] = c.time_ms;
    p["feedback"] = 0;
    p["mix"] = 1;
    Delay d(kSr, p);
    // The buffer extends two blocks past the echo. With feedback 0 and mix 1, every sample except
    // the single echo must be exactly zero.
    std::vector<float> x(c.want + 2 * c.block, 0.0f);
    x[0] = 1.0f;
    const auto y = run(d, x, c.block);
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], i == c.want ? 1.0f : 0.0f) << i;
  }
}

TEST(AmpFxDelay, BlocksLongerThanTheLineStayFinite) {
  // At 100 Hz the line holds 4196 samples; a 10000-sample block runs in pieces.
  Delay d(100.0, parse_json(R"({"time": 900, "feedback": 0.85, "mix": 1})"));
  auto x = noise(10000, 1);
  d.process(x);
  for (float v : x) ASSERT_TRUE(std::isfinite(v));
  // Nothing has been delayed yet at the first sample, and mix 1 has no dry path, so it is exactly
  // zero.
  EXPECT_EQ(x[0], 0.0f);
}

TEST(AmpFxReverb, FirstEchoAtTheShortestComb) {
  Reverb r(kSr, parse_json(R"({"size": 0.5, "mix": 1})"));
  std::vector<float> x(2048, 0.0f);
  x[0] = 1.0f;
  const auto y = run(r, x, 64);
  // With mix 1 there is no dry signal, so every sample before the first echo must be exactly zero.
  for (std::size_t i = 0; i < 1214; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  // Through both allpasses' direct paths: (1/4) * (-0.5) * (-0.5).
  EXPECT_FLOAT_EQ(y[1214], 0.0625f);
}

TEST(AmpFxReverb, LongBlocksMatchShortOnes) {
  const auto x = noise(9000, 4);
  Reverb a(kSr), b(kSr);
  // Blocks of 4096 and of 64 must give bit-identical output, so the block size cannot change the
  // result.
  const auto ya = run(a, x, 4096), yb = run(b, x, 64);
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_TRUE(std::isfinite(ya[i]));
    ASSERT_EQ(ya[i], yb[i]) << i;
  }
}

}  // namespace
}  // namespace gv::amp
