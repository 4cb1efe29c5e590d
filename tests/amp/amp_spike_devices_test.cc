// Endpoint listing and resolution against a real JACK server (dummy driver).

#include "amp/amp_spike_devices.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <cstdio>
#include <memory>
#include <string>

#include "amp/jack_fixture.h"

namespace gv::amp {
namespace {

// What resolve_device printed.
struct Captured {
  // Collects what `resolve_device` prints by handing it an anonymous temporary file in place of a
  // console stream; the destructor closes it.
  Captured() : f(std::tmpfile()) {}
  ~Captured() { std::fclose(f); }
  std::string text() const {
    // Flushing before the rewind matters: without it, text still in the stream's buffer would be
    // missing from the read-back.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) s += buf;
    return s;
  }
  std::FILE* f;
};

class DevicesTest : public ::testing::Test {
 protected:
  // One JACK server with a 256-frame period serves every test in the suite.
  static void SetUpTestSuite() { server_ = std::make_unique<testing::JackServer>(256); }
  static void TearDownTestSuite() {
    // PortAudio is terminated before the server it talks to is stopped.
    Pa_Terminate();
    server_.reset();
  }
  static std::unique_ptr<testing::JackServer> server_;
};
std::unique_ptr<testing::JackServer> DevicesTest::server_;

TEST_F(DevicesTest, ListsTheJackDeviceUnderInputsAndOutputs) {
  const Json d = devices();
  // The listing has exactly two keys, and "inputs" comes first in iteration order.
  ASSERT_EQ(d.size(), 2u);
  ASSERT_EQ(d.begin().key(), "inputs");
  const Json* jack_in = nullptr;
  for (const Json& e : d["inputs"]) {
    // When several inputs name JACK in their api, the last one wins.
    if (e["api"].get<std::string>().find("JACK") != std::string::npos) jack_in = &e;
  }
  ASSERT_NE(jack_in, nullptr) << d.dump();
  EXPECT_EQ((*jack_in)["name"], "system");
  // The first key of an entry must be "id", so key order is part of the output.
  EXPECT_EQ(std::string((*jack_in).begin().key()), "id");
  // The same entry under outputs: the dummy device has both directions.
  bool both = false;
  // `==` compares whole JSON values, so the output entry must match the input entry field for
  // field.
  for (const Json& e : d["outputs"]) both = both || e == *jack_in;
  EXPECT_TRUE(both);
  // The ALSA and OSS host APIs of this machine list nothing usable; OSS is never listed.
  for (const Json& e : d["outputs"]) EXPECT_EQ(e["api"].get<std::string>().find("OSS"), std::string::npos);
}

TEST_F(DevicesTest, ResolvesIndexesNamePartsAndReportsMisses) {
  (void)devices();
  // The API lookup matches lower-case "jack", so this is the id of the first JACK input device.
  const int system = *find_api_device("jack", true);
  struct Case {
    Json spec;
    bool input;
    std::optional<int> want;
    std::string line;
  };
  // Integers and numeric strings, "-1" included, pass through as ids and print nothing. Null gives
  // no device. Name parts match regardless of case ("SYS", "stem") and print the chosen line, and
  // "" picks the JACK output. A miss prints a line that names the direction.
  const Case cases[] = {
      {3, true, 3, ""},
      {"3", false, 3, ""},
      {"-1", true, -1, ""},
      {nullptr, true, std::nullopt, ""},
      {"SYS", true, system, "  in : [" + std::to_string(system) + "] system  (JACK Audio Connection Kit)\n"},
      {"stem", false, system, "  out: [" + std::to_string(system) + "] system  (JACK Audio Connection Kit)\n"},
      {"", false, system, "  out: [" + std::to_string(system) + "] system  (JACK Audio Connection Kit)\n"},
      {"Nope", true, std::nullopt, "  ! no input device matches 'Nope' \u2014 try `--list`\n"},
      {"Nope", false, std::nullopt, "  ! no output device matches 'Nope' \u2014 try `--list`\n"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps each case's printed text apart.
    Captured out;
    EXPECT_EQ(resolve_device(c.spec, c.input, API_PREF, out.f), c.want) << c.spec.dump();
    EXPECT_EQ(out.text(), c.line) << c.spec.dump();
  }
}

TEST_F(DevicesTest, FindsTheFirstDeviceOfAHostApi) {
  (void)devices();
  const auto in = find_api_device("JACK", true);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(device_api_name(*in), "JACK Audio Connection Kit");
  // A longer, lower-case API prefix finds the same device for the output direction.
  EXPECT_EQ(find_api_device("jack audio", false), in);
  EXPECT_FALSE(find_api_device("asio", true).has_value());
  // Ids below zero and past the end both give "?".
  EXPECT_EQ(api_name(-5), "?");
  EXPECT_EQ(api_name(999), "?");
}

}  // namespace
}  // namespace gv::amp
