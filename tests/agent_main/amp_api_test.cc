// The amp engine through the loopback API on real audio streams: a JACK
// server of the test's own (dummy driver, sync mode), a test client that
// injects a known signal, and test clients that record the engine's output
// frame by frame.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "agent_main/amp_api_fixture.h"
#include "amp/amp_test_util.h"

namespace gv::agent {
namespace {

using amp::testing::JackHarness;
using amp::testing::JackServer;
using amp::testing::rms;
using amp::testing::zero_cross_freq;

class AmpApi : public AmpApiTest {};

// Start in the duplex layout (one device for both directions), play a
// 110 Hz tone through the default chain, read tuner and meters.
TEST_F(AmpApi, DuplexLayoutPlaysTheToneThroughTheDefaultChainAndTunesIt) {
  JackHarness h(server_->name(), 3 * kRate);
  h.set_source(tone(110.0, 0.3, 3.0));
  const Json st = call("/amp/start", {{"in", "system"}, {"out", "system"}});
  ASSERT_EQ(st["running"], true) << st.dump();
  EXPECT_EQ(st["mode"], kJackApi);
  EXPECT_EQ(st["sr"], kRate);
  EXPECT_EQ(st["err"], nullptr);
  ASSERT_EQ(st["chain"].size(), 4u);
  EXPECT_EQ(st["chain"][1], (Json{{"type", "amp"}, {"label", "Amp"}, {"on", true}, {"fixed", true},
                                  {"params", Json::object()}}));
  // The engine's log line reached the agent's own log.
  const std::vector<std::string> lines = process_logger().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("  amp engine running: JACK Audio Connection Kit at 48000 Hz, block 256"),
            std::string::npos) << lines.back();
  h.start("gigvane:in_0", "gigvane:out_0");
  h.wait_frames(static_cast<std::size_t>(1.5 * kRate));

  const Json t = get("/amp/tuner");
  EXPECT_EQ(t["note"], "A2") << t.dump();
  EXPECT_LE(std::abs(t.value("cents", 99)), 2) << t.dump();
  EXPECT_EQ(t["running"], true);
  const Json m = get("/amp/meter");
  EXPECT_NEAR(m["in"].get<double>(), 0.3, 0.002) << m.dump();
  EXPECT_NEAR(m["out"].get<double>(), 0.3, 0.002) << m.dump();

  h.wait_frames(static_cast<std::size_t>(2.9 * kRate));
  const Json stopped = call("/amp/stop");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["mode"], kJackApi) << "the last figures stay";

  // The tone comes out whole: same level, same pitch, no gap, and in the
  // duplex layout on the very frame it went in.
  const std::vector<float>& rec = h.recording();
  const std::size_t a = kRate / 5, n = 2 * kRate;
  EXPECT_NEAR(rms(&rec[a], n), 0.3 / std::sqrt(2.0), 0.003);
  EXPECT_NEAR(zero_cross_freq(&rec[a], n, kRate), 110.0, 0.05);
  EXPECT_EQ(h.discontinuities(), 0);
  const std::vector<float> src = tone(110.0, 0.3, 3.0);
  double err = 0;
  for (std::size_t i = a; i < a + n; ++i) err = std::max(err, static_cast<double>(std::fabs(rec[i] - src[i])));
  EXPECT_LT(err, 0.01);

  // The meters fall by 0.55 per reading once no audio comes in.
  const Json m1 = get("/amp/meter");
  const Json m2 = get("/amp/meter");
  EXPECT_NEAR(m2["in"].get<double>(), m1["in"].get<double>() * 0.55, 1e-4);
  EXPECT_NEAR(m2["out"].get<double>(), m1["out"].get<double>() * 0.55, 1e-4);
  EXPECT_EQ(get("/amp/tuner"), (Json{{"note", nullptr}, {"running", false}}));
}

// Start in the dual layout (input and output on different devices), with
// the FIFO and its two-block prefill between the two streams.
TEST_F(AmpApi, DualLayoutBridgesTwoStreamsWithTwoBlocksOfPrefill) {
  JackHarness h(server_->name(), 3 * kRate);
  h.set_source(tone(110.0, 0.3, 3.0));
  // The harness's clients are devices of their own: tsrc has an output port
  // (an input for the engine), tsink an input port (a one-channel output).
  const Json st = call("/amp/start", {{"in", "tsrc"}, {"out", "tsink"}, {"block", 256}});
  ASSERT_EQ(st["running"], true) << st.dump();
  EXPECT_EQ(st["mode"], kJackApi);
  EXPECT_GE(st["latency_ms"].get<double>(), 2 * 256 * 1000.0 / kRate - 0.1);
  EXPECT_LT(st["latency_ms"].get<double>(), 100.0);
  h.arm();  // PortAudio connected the engine to tsrc and tsink as it started
  h.wait_frames(static_cast<std::size_t>(2.9 * kRate));
  const Json t = get("/amp/tuner");
  EXPECT_EQ(t["note"], "A2") << t.dump();
  (void)call("/amp/stop");

  const std::vector<float>& rec = h.recording();
  // Where the tone begins in the output: the bridge's delay.
  std::size_t onset = 0;
  while (onset < rec.size() && std::fabs(rec[onset]) < 1e-3f) ++onset;
  ASSERT_LT(onset, static_cast<std::size_t>(kRate)) << "no tone came out";
  EXPECT_GE(onset, 2u * 256u - 1u) << "two silent blocks come first";
  const std::vector<float> src = tone(110.0, 0.3, 3.0);
  const std::size_t a = onset + kRate / 10, n = kRate;
  EXPECT_NEAR(rms(&rec[a], n), 0.3 / std::sqrt(2.0), 0.003);
  EXPECT_NEAR(zero_cross_freq(&rec[a], n, kRate), 110.0, 0.05);
  // Sample for sample the input, delayed: nothing lost, nothing repeated.
  const std::size_t delay = onset;
  double err = 0;
  for (std::size_t i = a; i < a + n; ++i) err = std::max(err, static_cast<double>(std::fabs(rec[i] - src[i - delay])));
  EXPECT_LT(err, 0.01) << "delay " << delay;
}

TEST_F(AmpApi, BadInputGetsTheEnginesMessagesAndTheEngineStaysControllable) {
  struct Case {
    Json body;
    std::string message;
  };
  const Case cases[] = {
      {{{"in", "Nope"}, {"out", "system"}}, "Couldn't find that input/output on your interface \u2014 is it connected?"},
      {{{"in", "system"}, {"out", "Nope"}}, "Couldn't find that input/output on your interface \u2014 is it connected?"},
      {{{"in", "system"}, {"out", "system"}, {"block", 0}}, "The block size must be a whole number of frames above 0."},
      {{{"in", "system"}, {"out", "system"}, {"block", -64}}, "The block size must be a whole number of frames above 0."},
      {{{"in", 99}, {"out", 99}, {"block", 256}}, "Couldn't open your interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Json r = call("/amp/start", c.body, 500);
    EXPECT_NE(r["error"].get<std::string>().find(c.message), std::string::npos) << r.dump();
    const Json st = get("/amp/state");
    EXPECT_EQ(st["running"], false);
    EXPECT_EQ(st["err"], r["error"]);
  }
  // No device named ("System default" in the panel) is the system's default
  // one: here the JACK server's, the only audio there is.
  Json def = call("/amp/start", {{"in", nullptr}, {"out", nullptr}, {"block", 256}});
  EXPECT_EQ(def["running"], true) << def.dump();
  EXPECT_EQ(def["mode"], kJackApi);
  EXPECT_EQ(def["in"], nullptr) << "the configuration keeps what was sent";
  // A refused rate is negotiated away: the server runs at 48000.
  const Json st = call("/amp/start", {{"in", "system"}, {"out", "system"}, {"sr", 44100}, {"block", 256}});
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["sr"], kRate);
  EXPECT_EQ(st["err"], nullptr);
  // A broadcast to nothing, gains that are not numbers.
  EXPECT_EQ(call("/amp/broadcast", {{"device", "Nope"}}, 500)["error"],
            "Couldn't open stream-out device: output not found");
  EXPECT_EQ(call("/amp/set", {{"gain", "loud"}}, 500)["error"], "The gain must be a number.");
  EXPECT_EQ(get("/amp/state")["running"], true);
}

// The model pack the agent publishes is the folder the engine's catalogue
// reads, at once and from any thread: requests served while a download
// publishes again see one folder or the other, whole.
TEST_F(AmpApi, PublishedModelsFolderIsWhatTheEngineReads) {
  amp::testing::TempDir a;
  amp::testing::TempDir b;
  amp::testing::write_linear_nam(a.path() / "amps" / "alpha.nam", {1.0});
  amp::testing::write_linear_nam(b.path() / "amps" / "beta.nam", {1.0});
  amp::testing::write_wav(b.path() / "cabs" / "beta.wav", {1.0f}, 1, kRate);
  const Json only_a = {{"amps", Json::array({"alpha.nam"})}, {"cabs", Json::array()}};
  const Json only_b = {{"amps", Json::array({"beta.nam"})}, {"cabs", Json::array({"beta.wav"})}};

  set_engine_models_dir(a.path());
  EXPECT_EQ(get("/amp/catalog"), only_a);
  set_engine_models_dir(b.path());
  EXPECT_EQ(get("/amp/catalog"), only_b);

  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; !stop.load(); ++i) set_engine_models_dir(i % 2 ? a.path() : b.path());
  });
  int other = 0;
  for (int i = 0; i < 100; ++i) {
    const Json cat = get("/amp/catalog");
    if (cat != only_a && cat != only_b) ++other;
  }
  stop = true;
  publisher.join();
  EXPECT_EQ(other, 0);
  set_engine_models_dir({});
}

}  // namespace
}  // namespace gv::agent
