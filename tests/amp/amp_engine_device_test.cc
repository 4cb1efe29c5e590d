// The engine on real streams of a JACK server of the test's own (dummy
// driver, sync mode): the block the host delivers in the duplex layout, and
// an audio server that quits under a running engine.

#include <gtest/gtest.h>
#include <portaudio.h>

#include <chrono>
#include <functional>
#include <memory>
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
// and the engine is stopped; stop answers at once. PortAudio cannot connect
// to a JACK server again in this process (terminating it with its client's
// server gone ends the process), so a start on JACK, also once a server runs
// again, answers at once with the same words, and the listing still answers.
// Its own process (ctest runs each case apart): PortAudio keeps the lost
// server's state to the end.
TEST(AmpEngineDevice, AnAudioServerThatQuitsStopsTheEngineAndSaysSo) {
  auto server = std::make_unique<testing::JackServer>(256);
  Lines log;
  Engine e;
  ASSERT_EQ(e.start({{"in", "system"}, {"out", "system"}})["running"], true);
  ASSERT_TRUE(eventually([&] { return e.state()["block"] == 256; })) << "no callback ran";
  (void)e.set_broadcast("system");  // a second stream on the same server
  server->stop();
  ASSERT_TRUE(eventually([&] { return e.state()["running"] == false; })) << e.state().dump();
  const Json st = e.state();
  EXPECT_EQ(st["err"], std::string(kServerGone));
  EXPECT_EQ(st["restart_needed"], true) << "the panel offers a new process";
  EXPECT_EQ(st["mode"], "JACK Audio Connection Kit") << "the last figures stay";
  EXPECT_EQ(e.tuner()["running"], false);
  EXPECT_EQ(e.meter()["running"], false);
  EXPECT_EQ(log.count("amp engine stopped: " + std::string(kServerGone)), 1u);
  const Json stopped = e.stop();
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["err"], std::string(kServerGone));
  for (const char* when : {"with the server gone", "with a server running again"}) {
    if (std::string(when) != "with the server gone") server = std::make_unique<testing::JackServer>(256);
    EXPECT_EQ(failure_of([&] { (void)e.start({{"in", "system"}, {"out", "system"}}); }), std::string(kServerGone))
        << when;
    EXPECT_EQ(e.state()["err"], std::string(kServerGone)) << when;
    EXPECT_EQ(e.state()["restart_needed"], true) << when;
    EXPECT_EQ(e.state()["running"], false) << when;
    EXPECT_TRUE(e.devices().contains("inputs")) << when;
    EXPECT_EQ(failure_of([&] { (void)e.set_broadcast("system"); }),
              "Couldn't open stream-out device: " + std::string(kServerGone))
        << when;
  }
}

// The server quits while the amp is stopped (PortAudio initialised, no
// stream open) and comes back: the listing and a start answer with words
// instead of ending the process in PortAudio's termination.
TEST(AmpEngineDevice, AnAudioServerThatQuitsWhileStoppedEndsNothing) {
  auto server = std::make_unique<testing::JackServer>(256);
  Engine e;
  ASSERT_EQ(e.start({{"in", "system"}, {"out", "system"}})["running"], true);
  (void)e.stop();
  server->stop();
  server = std::make_unique<testing::JackServer>(256);
  EXPECT_TRUE(e.devices().contains("inputs"));
  EXPECT_EQ(failure_of([&] { (void)e.start({{"in", "system"}, {"out", "system"}}); }), std::string(kServerGone));
  EXPECT_EQ(e.state()["running"], false);
}

}  // namespace
}  // namespace gv::amp
