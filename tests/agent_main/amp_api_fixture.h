#pragma once
// The amp engine library behind a running loopback listener, on a JACK
// server of the test program's own (dummy driver, sync mode): real audio
// streams, a test client that injects a known signal and test clients that
// record the engine's output frame by frame (amp/jack_fixture.h).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "agent_main/api_fixture.h"
#include "agent_main/amp/amp_loader.h"
#include "amp/jack_fixture.h"
#include "common/json.h"

namespace gv::agent {

inline constexpr int kRate = 48000;
inline constexpr const char* kJackApi = "JACK Audio Connection Kit";

inline std::vector<float> tone(double freq, double amp, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / kRate));
  }
  return x;
}

class AmpApiTest : public test::ApiFixture {
 protected:
  static void SetUpTestSuite() {
    // One server for the program: the engine's PortAudio stays on it. It is
    // stopped cleanly when the program ends.
    static const std::unique_ptr<amp::testing::JackServer> server = std::make_unique<amp::testing::JackServer>(256);
    server_ = server.get();
  }
  void SetUp() override {
    ASSERT_EQ(load_amp_engine(GV_AMP_ENGINE_LIBRARY), std::nullopt);
    ASSERT_EQ(start_amp_engine(*ops_), std::nullopt);
    start(true);
  }
  void TearDown() override {
    if (listener_) (void)call("/amp/stop");
  }

  // A POST from the agent's own page: the answer's JSON, its status checked.
  Json call(const std::string& path, const Json& body = Json::object(), int want = 200) {
    const test::RawResponse r = send(test::post(path, json_text(body), {{"Host", host()}, {"Origin", own_origin()}}));
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return r.body.empty() ? Json() : parse_json(r.body);
  }
  Json get(const std::string& path) {
    const test::RawResponse r = send(test::get(path, {{"Host", host()}}));
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.body.empty() ? Json() : parse_json(r.body);
  }
  Json upload(const std::string& target, const std::string& pcm, int want = 200) {
    const test::RawResponse r = send(test::post(target, pcm, {{"Host", host()}, {"Origin", own_origin()}}));
    EXPECT_EQ(r.status, want) << target << " " << r.body;
    return r.body.empty() ? Json() : parse_json(r.body);
  }

  static inline amp::testing::JackServer* server_ = nullptr;
};

}  // namespace gv::agent
