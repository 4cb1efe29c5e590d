// The engine's backing track, broadcast output and live edits through the
// loopback API, on real audio streams (see amp_api_test.cc for the set-up).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "agent_main/amp_api_fixture.h"
#include "amp/amp_test_util.h"

namespace gv::agent {
namespace {

using amp::testing::JackHarness;
using amp::testing::rms;
using amp::testing::zero_cross_freq;

// Amplitude of the component at freq (Goertzel).
double level_at(const float* x, std::size_t n, double freq) {
  const double w = 2.0 * std::numbers::pi * freq / kRate;
  double re = 0, im = 0;
  for (std::size_t i = 0; i < n; ++i) {
    re += x[i] * std::cos(w * static_cast<double>(i));
    im -= x[i] * std::sin(w * static_cast<double>(i));
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(n);
}

std::string as_i16(const std::vector<float>& x) {
  std::string b(x.size() * 2, '\0');
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto v = static_cast<std::int16_t>(std::lrint(x[i] * 32767.0));
    std::memcpy(&b[i * 2], &v, 2);
  }
  return b;
}
std::string as_f32(const std::vector<float>& x) {
  return std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float));
}

std::vector<float> sine_at(double freq, double amp, double seconds, int rate, int ch) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> x(frames * ch);
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < ch; ++c) {
      x[i * ch + c] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    }
  }
  return x;
}

class AmpPlay : public AmpApiTest {};

// Stems in both formats and at another rate, heard at the track's level;
// mute and solo through the mix.
TEST_F(AmpPlay, StemsAreHeardAtTheirLevelWithMuteAndSolo) {
  JackHarness h(server_->name(), 8 * kRate);
  (void)call("/amp/stems/clear");
  const Json a = upload("/amp/stems/load?sr=44100&ch=1&fmt=i16&tid=gtr&name=Song%2520A",
                        as_i16(sine_at(440.0, 0.5, 6.0, 44100, 1)));
  EXPECT_EQ(a["name"], "Song A");
  const Json b = upload("/amp/stems/load?sr=44100&ch=2&fmt=f32&tid=keys", as_f32(sine_at(660.0, 0.4, 6.0, 44100, 2)));
  EXPECT_EQ(b["stems"], 2);
  EXPECT_EQ(b["dur_ms"], 6000);
  ASSERT_EQ(call("/amp/start", {{"in", "system"}, {"out", "system"}})["running"], true);
  h.start("gigvane:in_0", "gigvane:out_0");
  EXPECT_EQ(call("/amp/track", {{"cmd", "play"}})["playing"], true);

  const auto window = [&](double& at440, double& at660) {
    const std::size_t from = h.frames() + 4096;
    h.wait_frames(from + kRate / 2);
    const float* x = &h.recording()[from];
    at440 = level_at(x, kRate / 2, 440.0);
    at660 = level_at(x, kRate / 2, 660.0);
  };
  double g = 0, k = 0;
  window(g, k);
  EXPECT_NEAR(g, 0.35 * 0.5, 0.005);  // the track's level is 0.35
  EXPECT_NEAR(k, 0.35 * 0.4, 0.005);
  (void)call("/amp/stems/mix", {{"gains", {{"keys", 0}}}});  // mute keys
  window(g, k);
  EXPECT_NEAR(g, 0.175, 0.005);
  EXPECT_LT(k, 0.002);
  const Json solo = call("/amp/stems/mix", {{"gains", {{"gtr", 0}, {"keys", 1}}}});  // solo keys
  EXPECT_EQ(solo["mix"], (Json{{"gtr", 0.0}, {"keys", 1.0}}));
  window(g, k);
  EXPECT_LT(g, 0.002);
  EXPECT_NEAR(k, 0.14, 0.005);
  (void)call("/amp/track", {{"level", 0.7}});
  window(g, k);
  EXPECT_NEAR(k, 0.28, 0.006);
}

// Seek and the A-B loop land on the right sample: every output sample of a
// position-coded stem names the song frame it came from.
TEST_F(AmpPlay, SeekAndLoopLandOnTheRightSample) {
  constexpr int kCode = 8192;
  std::vector<float> ramp(2 * kRate);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>((i % kCode) + 1) / (2.0f * kCode);
  JackHarness h(server_->name(), 3 * kRate);
  (void)call("/amp/stems/clear");
  (void)upload("/amp/stems/load?sr=48000&ch=1&tid=code", as_f32(ramp));
  (void)call("/amp/track", {{"cmd", "seek"}, {"ms", 550}});
  const Json t = call("/amp/track", {{"loop", {{"a", 500}, {"b", 600}}}, {"level", 1.0}});
  EXPECT_EQ(t["loop"], (Json{{"a", 500}, {"b", 600}}));
  EXPECT_EQ(t["pos_ms"], 550);
  ASSERT_EQ(call("/amp/start", {{"in", "system"}, {"out", "system"}})["running"], true);
  h.start("gigvane:in_0", "gigvane:out_0");
  h.wait_frames(kRate / 10);
  (void)call("/amp/track", {{"cmd", "play"}});
  h.wait_frames(kRate);
  (void)call("/amp/track", {{"cmd", "pause"}});
  (void)call("/amp/stop");

  const std::vector<float>& rec = h.recording();
  std::size_t i = 0;
  while (i < kRate && rec[i] == 0.0f) ++i;
  ASSERT_LT(i, static_cast<std::size_t>(kRate)) << "the track never started";
  const auto code = [&](std::size_t k) { return std::lrint(rec[k] * 2.0 * kCode) - 1; };
  EXPECT_EQ(code(i), 26400 % kCode) << "play starts where seek put the playhead";
  int wraps = 0;
  long pos = 26400;
  for (std::size_t k = i + 1; k < i + kRate / 2; ++k, ++pos) {
    if (pos + 1 == 28800) {
      pos = 24000 - 1;  // b reached: on from a, within the same block
      ++wraps;
    }
    ASSERT_EQ(code(k), (pos + 1) % kCode) << "at output frame " << k;
  }
  EXPECT_GE(wraps, 4);
}

// The broadcast output on a second JACK device carries the same mix.
TEST_F(AmpPlay, BroadcastOutputCarriesTheSameMix) {
  JackHarness h(server_->name(), 3 * kRate, 2);
  h.set_source(tone(110.0, 0.3, 3.0));
  ASSERT_EQ(call("/amp/start", {{"in", "system"}, {"out", "system"}})["running"], true);
  const Json st = call("/amp/broadcast", {{"device", "tbc"}});
  EXPECT_EQ(st["bcast"], "tbc");
  h.start("gigvane:in_0", "gigvane:out_0");
  h.wait_frames(static_cast<std::size_t>(2.5 * kRate));
  const Json stopped = call("/amp/stop");
  EXPECT_EQ(stopped["bcast"], "tbc") << "a stop closes the broadcast but keeps its name";
  const std::vector<float>& main = h.recording(0);
  const std::vector<float>& bc = h.recording(1);
  const std::size_t a = kRate / 2, n = kRate;
  EXPECT_NEAR(rms(&bc[a], n), rms(&main[a], n), 0.003);
  EXPECT_NEAR(zero_cross_freq(&bc[a], n, kRate), 110.0, 0.05);
  // The same samples, a few blocks later at most.
  std::size_t best = 0;
  double best_err = 1e9;
  for (std::size_t d = 0; d < 24 * 256; ++d) {
    double e = 0;
    for (std::size_t k = a; k < a + 2048; ++k) e += std::fabs(bc[k + d] - main[k]);
    if (e < best_err) {
      best_err = e;
      best = d;
    }
  }
  EXPECT_LT(best_err / 2048, 1e-4) << "delay " << best;
  EXPECT_EQ(call("/amp/broadcast", {{"device", nullptr}})["bcast"], nullptr);
}

// Model swaps, chain edits and parameter sweeps during playback never drop
// or repeat a block: every output block is the input block of the same
// frames times one gain. A fixed round of edits (each kind in both of its
// states, many times over), however long the machine takes for them; the
// audio is checked from the start to past the last edit.
TEST_F(AmpPlay, ContinuousEditsNeverInterruptTheAudio) {
  amp::testing::TempDir models;
  amp::testing::write_linear_nam(models.path() / "amps" / "clean.nam", {1.0});
  amp::testing::write_linear_nam(models.path() / "amps" / "quiet.nam", {0.5});
  amp::testing::write_wav(models.path() / "cabs" / "flat.wav", {1.0f}, 1, kRate);
  amp::testing::write_wav(models.path() / "cabs" / "flat2.wav", {0.5f}, 1, kRate);
  set_engine_models_dir(models.path());
  constexpr int kEdits = 30 * 14;  // 7 kinds, each alternating between two states
  // Room for the edits on a slow machine: a release build makes about 60 a
  // second, a ThreadSanitizer build under load less than 10.
  constexpr double kSeconds = 150.0;
  const auto capacity = static_cast<std::size_t>(kSeconds * kRate);
  JackHarness h(server_->name(), capacity);
  const std::vector<float> src = tone(110.0, 0.2, kSeconds);
  h.set_source(src);
  Json chain = Json::array({Json{{"type", "gate"}, {"on", false}}, Json{{"type", "amp"}, {"on", true}},
                            Json{{"type", "eq3"}, {"on", true}}, Json{{"type", "cab"}, {"on", true}},
                            Json{{"type", "delay"}, {"on", false}}});
  (void)call("/amp/chain", {{"chain", chain}});
  const Json st = call("/amp/start", {{"in", "system"}, {"out", "system"}, {"amp", "clean"}, {"cab", "flat"}});
  ASSERT_EQ(st["running"], true) << st.dump();
  h.start("gigvane:in_0", "gigvane:out_0");
  h.wait_frames(kRate / 10);
  for (int edits = 0; edits < kEdits; ++edits) {
    const bool odd = edits % 2 != 0;
    switch (edits % 7) {
      case 0: (void)call("/amp/set", {{"gain", odd ? 0.8 : 1.0}}); break;
      case 1: (void)call("/amp/set", {{"amp", odd ? "quiet" : "clean"}}); break;
      case 2: (void)call("/amp/set", {{"block", 2}, {"on", odd}}); break;
      case 3: (void)call("/amp/set", {{"block", 2}, {"key", "g3"}, {"value", 0}}); break;
      case 4: (void)call("/amp/set", {{"cab", odd ? "flat2" : "flat"}, {"master", odd ? 0.9 : 1.0}}); break;
      case 5: (void)call("/amp/chain", {{"chain", chain}}); break;
      case 6: (void)call("/amp/set", {{"block", 1}, {"key", "drive"}, {"value", odd ? 0.9 : 1.0}}); break;
    }
  }
  // A quarter second after the last edit, for the swaps it started.
  const std::size_t end = h.frames() + kRate / 4;
  ASSERT_LT(end, capacity) << "the edits outlasted the recording";
  h.wait_frames(end);
  (void)call("/amp/stop");
  set_engine_models_dir({});
  EXPECT_EQ(h.discontinuities(), 0);

  const std::vector<float>& rec = h.recording();
  int bad = 0;
  for (std::size_t b = 256; b + 256 <= end; b += 256) {
    double so = 0, ss = 0;
    for (std::size_t k = b; k < b + 256; ++k) {
      so += static_cast<double>(rec[k]) * src[k];
      ss += static_cast<double>(src[k]) * src[k];
    }
    const double g = so / ss;
    double res = 0, eo = 0;
    for (std::size_t k = b; k < b + 256; ++k) {
      res += std::pow(rec[k] - g * src[k], 2);
      eo += static_cast<double>(rec[k]) * rec[k];
    }
    if (!(g > 0.05) || !(res < 1e-4 * eo + 1e-9)) {
      if (++bad < 5) ADD_FAILURE() << "block at frame " << b << ": gain " << g << ", residual " << res / eo;
    }
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace gv::agent
