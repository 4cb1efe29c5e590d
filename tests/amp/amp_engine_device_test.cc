// The engine on real streams of a JACK server of the test's own (dummy
// driver, sync mode): the block the host delivers in the duplex layout, and
// an audio server that quits under a running engine.

#include <gtest/gtest.h>
#include <portaudio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amp/amp_engine_core.h"
#include "amp/amp_test_util.h"
#include "amp/jack_fixture.h"

namespace gv::amp {
namespace {

using Clock = std::chrono::steady_clock;

// The engine's log lines, kept.
struct Lines {
  Lines() { set_engine_log(&Lines::sink, this); }
  ~Lines() { set_engine_log(nullptr, nullptr); }
  static void sink(const char* line, void* self) noexcept {
    auto* l = static_cast<Lines*>(self);
    std::lock_guard lock(l->mu);
    l->lines.emplace_back(line);
  }
  std::size_t count(const std::string& part) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const std::string& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Polls `done` until it holds or 20 s pass.
bool eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using testing::failure_of;

// The dummy server runs 256-frame periods: configured for 128, the duplex
// stream gets 256 and the state shows it. Sending back the shown value is no
// change; another value restarts.
TEST(AmpEngineDevice, TheDuplexBlockAsShownIsNoRestart) {
  testing::JackServer server(256);
  Lines log;
  {
    Engine e;
    const Json st = e.start({{"in", "system"}, {"out", "system"}, {"block", 128}});
    ASSERT_EQ(st["running"], true) << st.dump();
    ASSERT_TRUE(eventually([&] { return e.state()["block"] == 256; })) << e.state().dump();
    ASSERT_EQ(log.count("amp engine running"), 1u);
    const Json same = e.set({{"block", 256}});
    EXPECT_EQ(same["running"], true);
    EXPECT_EQ(same["block"], 256);
    EXPECT_EQ(log.count("amp engine running"), 1u) << "the shown block restarted the streams";
    (void)e.set({{"block", 512}});
    EXPECT_EQ(log.count("amp engine running"), 2u) << "a new block restarts";
    EXPECT_EQ(e.state()["running"], true);
    (void)e.stop();
  }
  Pa_Terminate();
}

// The server quits under a running engine: the state says so in plain words
// and the engine is stopped; stop answers, and a start answers too (it
// cannot open a server that is gone) instead of hanging.
// Last in this program: PortAudio may still be releasing the dead stream.
TEST(AmpEngineDevice, AnAudioServerThatQuitsStopsTheEngineAndSaysSo) {
  testing::JackServer server(256);
  Lines log;
  Engine e;
  ASSERT_EQ(e.start({{"in", "system"}, {"out", "system"}})["running"], true);
  ASSERT_TRUE(eventually([&] { return e.state()["block"] == 256; })) << "no callback ran";
  server.stop();
  ASSERT_TRUE(eventually([&] { return e.state()["running"] == false; })) << e.state().dump();
  const Json st = e.state();
  EXPECT_EQ(st["err"], std::string(kInterfaceLost));
  EXPECT_EQ(st["mode"], "JACK Audio Connection Kit") << "the last figures stay";
  EXPECT_EQ(e.tuner()["running"], false);
  EXPECT_EQ(e.meter()["running"], false);
  EXPECT_EQ(log.count("amp engine stopped: " + std::string(kInterfaceLost)), 1u);
  const Json stopped = e.stop();
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["err"], std::string(kInterfaceLost));
  // With the server gone, a start fails with a message of its own.
  const std::string why = failure_of([&] { (void)e.start({{"in", "system"}, {"out", "system"}}); });
  EXPECT_NE(why, "");
  EXPECT_EQ(e.state()["err"], why);
  EXPECT_EQ(e.state()["running"], false);
}

}  // namespace
}  // namespace gv::amp
