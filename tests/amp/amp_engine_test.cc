// The engine without audio hardware: the chain and its live edits, set
// while stopped, the broadcast FIFO and fill, and the callback/control
// boundary driven from threads of the test's own (run it under
// ThreadSanitizer to check that boundary).

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "amp/amp_engine_bcast.h"
#include "amp/amp_engine_core.h"
#include "amp/amp_engine_stream.h"
#include "amp/amp_spike.h"
#include "amp/amp_spike_devices.h"
#include "amp/amp_test_util.h"

namespace gv::amp {
namespace {

using testing::failure_of;

Json types(const Json& chain) {
  Json t = Json::array();
  for (const Json& e : chain) t.push_back(e["type"]);
  return t;
}

TEST(AmpEngineChain, BuildsFromSpecificationsAsWritten) {
  Engine e;
  EXPECT_EQ(types(e.chain_state()), (Json{"gate", "amp", "eq3", "cab"}));
  EXPECT_EQ(e.chain_state()[0]["label"], "Noise Gate");
  EXPECT_EQ(e.chain_state()[0]["on"], false);
  struct Case {
    Json spec;
    Json want;
  };
  const Case cases[] = {
      {Json::array(), Json{"amp"}},
      {Json::array({{{"type", "cab"}}}), Json{"amp", "cab"}},
      {Json::array({{{"type", "boost"}}, {{"type", "comp"}}, {{"type", "amp"}}}), Json{"boost", "comp", "amp"}},
      {Json::array({{{"type", "wah"}}, {{"type", "amp"}}, {{"type", "cab"}}, {{"type", "amp"}}}),
       Json{"amp", "cab", "amp"}},
  };
  for (const Case& c : cases) {
    const Json st = e.set_chain(c.spec);
    EXPECT_EQ(types(st["chain"]), c.want) << c.spec.dump();
  }
  const Json one = e.set_chain(Json::array())["chain"][0];
  EXPECT_EQ(one, (Json{{"type", "amp"}, {"label", "Amp"}, {"on", true}, {"fixed", true}, {"params", Json::object()}}));
  // "on" is kept as it came and reported as such; absent means on.
  const Json st = e.set_chain(Json::array({{{"type", "delay"}, {"on", 0}}, {{"type", "amp"}, {"on", "yes"}}}));
  EXPECT_EQ(st["chain"][0]["on"], 0);
  EXPECT_EQ(st["chain"][1]["on"], "yes");
  EXPECT_EQ(st["chain"][0]["params"]["time"], 350) << st["chain"][0].dump();
  // Refused specifications leave the chain as it was.
  for (const Json& bad : {Json("x"), Json::array({1}), Json::array({{{"type", "delay"}, {"params", {{"time", -5}}}}})}) {
    EXPECT_NE(failure_of([&] { (void)e.set_chain(bad); }), "") << bad.dump();
    EXPECT_EQ(types(e.chain_state()), (Json{"delay", "amp"}));
  }
}

TEST(AmpEngineChain, LiveEditsChangeOneBlock) {
  Engine e;
  // Out of range: nothing changes, the state record still comes back.
  EXPECT_EQ(e.toggle_block(7, true)["chain"], e.chain_state());
  Json st = e.toggle_block(0, 1);
  EXPECT_EQ(st["chain"][0]["on"], true);
  st = e.set_param(2, "g3", 4.5);
  EXPECT_EQ(st["chain"][2]["params"]["g3"], 4.5);
  // The amp's drive only with a model loaded; the cab takes nothing.
  st = e.set_param(1, "drive", 3);
  EXPECT_EQ(st["drive"], 1.0);
  EXPECT_EQ(e.set_param(3, "x", 1)["chain"], st["chain"]);
  EXPECT_EQ(failure_of([&] { (void)e.set_param("two", "g3", 1); }), "The block position must be a whole number.");
  EXPECT_NE(failure_of([&] { (void)e.set_param(2, "g3", "loud"); }), "");
}

TEST(AmpEngineControl, SetWhileStoppedOnlyChangesTheConfiguration) {
  Engine e;
  Json st = e.set({{"amp", "x"}, {"gain", "0.5"}, {"master", -1}, {"drive", true}});
  EXPECT_EQ(st["amp"], "x");
  EXPECT_EQ(st["gain"], 0.5);
  EXPECT_EQ(st["master"], 0.0);
  EXPECT_EQ(st["drive"], 1.0);
  EXPECT_EQ(st["running"], false);
  const char* kKeys[] = {"running", "err",     "restart_needed", "latency_ms", "amp",   "cab",  "drive",
                         "gain",    "master",  "in",             "out",        "sr",    "block", "mode",
                         "bcast",   "ampmax",  "ampover",        "xrun",       "load",  "chain", "track"};
  std::size_t i = 0;
  for (auto it = st.begin(); it != st.end(); ++it, ++i) EXPECT_EQ(it.key(), kKeys[i]);
  EXPECT_EQ(i, std::size(kKeys));
  EXPECT_EQ(st["block"], 256);
  // The same rate is no restart; a new block is, and it needs devices.
  EXPECT_FALSE(e.set({{"sr", 48000}})["running"]);
  const std::string why = failure_of([&] { (void)e.set({{"in", "no such input"}, {"out", "no such output"}, {"block", 128}}); });
  EXPECT_NE(why, "");
  EXPECT_EQ(e.state()["err"], why);
  EXPECT_EQ(e.state()["restart_needed"], false) << "a new process would not find the devices either";
  EXPECT_EQ(e.state()["block"], 128) << "the configuration keeps the merged values";
  EXPECT_EQ(failure_of([&] { (void)e.start({{"block", 0}}); }), "The block size must be a whole number of frames above 0.");
  EXPECT_EQ(failure_of([&] { (void)e.set({{"gain", "loud"}}); }), "The gain must be a number.");
}

// With no JACK server to reach and no ALSA device (a headless machine), a
// start says that no audio server runs, whatever the devices asked for.
TEST(AmpEngineControl, StartWithoutAnAudioServerSaysSo) {
  const char* had = std::getenv("JACK_DEFAULT_SERVER");
  const std::string saved = had ? had : "";
  ::setenv("JACK_DEFAULT_SERVER", ("gv-nobody-" + std::to_string(::getpid())).c_str(), 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  refresh_portaudio();
  const bool alsa = device_count(true) > 0 || device_count(false) > 0;
  std::string why, why_named;
  if (!alsa) {
    Engine e;
    why = failure_of([&] { (void)e.start({{"in", nullptr}, {"out", nullptr}}); });
    why_named = failure_of([&] { (void)e.start({{"in", "system"}, {"out", "system"}}); });
  }
  if (had) ::setenv("JACK_DEFAULT_SERVER", saved.c_str(), 1); else ::unsetenv("JACK_DEFAULT_SERVER");
  refresh_portaudio();
  if (alsa) GTEST_SKIP() << "this machine has ALSA devices";
  EXPECT_EQ(why, "No audio server is running \u2014 start JACK or PipeWire (or connect your interface), then press START again.");
  EXPECT_EQ(why_named, why);
}

// A value that a start cannot convert is refused before anything changes:
// the configuration keeps its previous value, and every report still answers.
TEST(AmpEngineControl, UnconvertibleValuesAreRefusedAndThePreviousOnesKept) {
  Engine e;
  struct Case {
    Json body;
    const char* key;
    std::string message;
  };
  const Case cases[] = {
      {{{"sr", "abc"}}, "sr", "The sample rate must be a whole number."},
      {{{"sr", nullptr}}, "sr", "The sample rate must be a whole number."},
      {{{"sr", 1e12}}, "sr", "The sample rate must be a whole number."},
      {{{"sr", "99999999999"}}, "sr", "The sample rate must be a whole number."},
      {{{"block", "big"}}, "block", "The block size must be a whole number."},
      {{{"gain", "loud"}, {"sr", 44100}}, "gain", "The gain must be a number."},
      {{{"master", Json::array()}}, "master", "The master must be a number."},
      {{{"drive", "hot"}}, "drive", "The drive must be a number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Json before = e.state();
    EXPECT_EQ(failure_of([&] { (void)e.start(c.body); }), c.message);
    EXPECT_EQ(failure_of([&] { (void)e.set(c.body); }), c.message);
    Json st;
    EXPECT_EQ(failure_of([&] { st = e.state(); }), "");
    EXPECT_EQ(st[c.key], before[c.key]);
    EXPECT_EQ(st["sr"], 48000);
    EXPECT_EQ(failure_of([&] { (void)e.track_state(); }), "");
    EXPECT_EQ(failure_of([&] { (void)e.tuner(); }), "");
    EXPECT_EQ(failure_of([&] { (void)e.track({{"cmd", "stop"}}); }), "");
  }
  // Text that reads as a whole number is taken and kept as it came (the
  // devices named are missing, so the restart fails whatever this machine has).
  EXPECT_NE(failure_of([&] {
              (void)e.set({{"sr", "44100"}, {"in", "gv-no-such-input"}, {"out", "gv-no-such-output"}});
            }),
            "");
  EXPECT_EQ(e.state()["sr"], "44100");
  EXPECT_EQ(e.track_state()["dur_ms"], 0);
}

TEST(AmpEngineBroadcast, FillTakesWholeChunksAndCarriesTheRest) {
  Broadcast b(64, 1, 2);  // a one-channel main output on a two-channel device
  std::vector<float> chunk(64);
  for (int c = 0; c < 30; ++c) {
    for (int i = 0; i < 64; ++i) chunk[i] = static_cast<float>(c * 64 + i);
    b.fifo.push(chunk.data(), 64);
  }
  EXPECT_EQ(b.fifo.size(), Broadcast::kKeep) << "the oldest beyond 24 are dropped";
  std::vector<float> out(480 * 2, -1.0f);
  b.fill(out.data(), 480);
  for (int i = 0; i < 480; ++i) {
    ASSERT_EQ(out[i * 2], static_cast<float>(6 * 64 + i)) << i;  // chunks 6.. are the newest 24
    ASSERT_EQ(out[i * 2 + 1], 0.0f) << "the right channel stays silent";
  }
  EXPECT_EQ(b.fifo.size(), 24 - 8) << "eight chunks taken";
  b.fill(out.data(), 40);  // the 32 frames left over first, then the next chunk
  EXPECT_EQ(out[0], static_cast<float>(6 * 64 + 480));
  EXPECT_EQ(out[31 * 2], static_cast<float>(6 * 64 + 511));
  EXPECT_EQ(out[32 * 2], static_cast<float>(14 * 64));
  Broadcast empty(64, 2, 2);
  empty.fill(out.data(), 100);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(out[i], 0.0f);
}

// Control operations on one thread, the dual layout's two callbacks on two
// others, the reports on a fourth: the output stays finite and bounded, and
// under ThreadSanitizer nothing races.
TEST(AmpEngineConcurrency, ControlAndCallbacksShareOnlyWhatIsPublished) {
  testing::TempDir dir;
  testing::write_linear_nam(dir.path() / "amps" / "a.nam", {1.0});
  testing::write_linear_nam(dir.path() / "amps" / "b.nam", {0.5, 0.2});
  testing::write_wav(dir.path() / "cabs" / "c.wav", testing::noise(300, 3, 0.3f), 1, 48000);
  set_models_dir(dir.path());
  constexpr int kBlock = 64;
  Engine e;
  (void)e.set({{"amp", "a"}, {"cab", "c"}});
  e.build_offline(48000, kBlock);
  const std::vector<float> stem = testing::noise(48000, 5, 0.2f);
  (void)e.load_stem(std::string(reinterpret_cast<const char*>(stem.data()), stem.size() * 4), 48000, 1, "s", "", "f32", 0);
  (void)e.track({{"cmd", "play"}});
  Streams s(&e, false, kBlock, 2, 4096);
  s.ring = std::make_unique<BlockFifo>(64, kBlock);
  s.tw = std::make_shared<TunerWindow>(TunerWindow::blocks_for(kBlock), static_cast<std::size_t>(kBlock));

  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  std::thread in([&] {
    const std::vector<float> x = testing::noise(kBlock, 9, 0.5f);
    while (!stop) {
      engine_in_cb(x.data(), nullptr, kBlock, nullptr, 0, &s);
      std::this_thread::yield();
    }
  });
  std::thread out([&] {
    std::vector<float> y(kBlock * 2);
    while (!stop) {
      engine_out_cb(nullptr, y.data(), kBlock, nullptr, 0, &s);
      for (float v : y) {
        if (!std::isfinite(v) || std::fabs(v) >= 1.0f) bad = true;
      }
    }
  });
  std::thread reports([&] {
    while (!stop) {
      (void)e.state();
      (void)e.meter();
      (void)e.tuner();
      (void)e.track_state();
    }
  });
  std::string failure;
  try {
  for (int k = 0; k < 20; ++k) {
    (void)e.set({{"gain", k % 2 ? 0.5 : 1.0}, {"master", 0.8}});
    (void)e.set({{"amp", k % 2 ? "b" : "a"}, {"cab", k % 3 ? Json("c") : Json()}});
    e.build_offline(48000, kBlock);  // new stages and chain, published whole
    (void)e.set_chain(Json::array({{{"type", "boost"}}, {{"type", "amp"}}, {{"type", "delay"}}, {{"type", "cab"}}}));
    (void)e.toggle_block(0, k % 2 == 0);
    (void)e.set_param(2, "time", 100 + k);
    (void)e.set_param(1, "drive", 0.9);
    auto b = std::make_unique<Broadcast>(4096, 2, 2);
    e.bcast_.publish(k % 2 ? std::move(b) : nullptr);
    (void)e.set_mix({{"s", k % 2 ? 0.0 : 1.0}});
    (void)e.track({{"cmd", "seek"}, {"ms", k * 5}});
  }
  } catch (const std::exception& ex) {
    failure = ex.what();
  }
  stop = true;
  in.join();
  out.join();
  reports.join();
  e.bcast_.publish(nullptr);
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(failure, "");
  set_models_dir({});
}

}  // namespace
}  // namespace gv::amp
