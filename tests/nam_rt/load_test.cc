// Loading: every way a file can be wrong ends in NamError with a message
// that names the file and the problem; small synthetic models check the
// architectures the fixtures do not cover.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "nam_rt/fixtures.h"
#include "nam_rt/nam_model.h"

namespace gv::nam {
namespace {

using nlohmann::json;
using test::fixture;

// Parses a fixture as JSON. If the file is missing, the parser throws rather than returning an
// empty value.
json load_json(const std::string& name) {
  std::ifstream f(fixture(name));
  return json::parse(f);
}

// Returns the NamError message for a model text, or "(loaded)" if loading succeeds, so a file that
// wrongly loads fails the prefix check below. Any other exception type propagates and fails the
// test.
std::string load_error(const std::string& text) {
  try {
    NamModel::from_text(text, "bad.nam", 48000, 64);
  } catch (const NamError& e) {
    return e.what();
  }
  return "(loaded)";
}

// Builds a Linear model whose weights are 0.01, 0.02, … up to taps + bias entries. With bias, the
// last weight is the bias, so 5 taps give a bias of 0.06.
json linear_model(int taps, bool bias) {
  json m = {{"version", "0.5.4"},
            {"architecture", "Linear"},
            {"config", {{"receptive_field", taps}, {"bias", bias}}},
            {"weights", json::array()}};
  for (int i = 0; i < taps + (bias ? 1 : 0); ++i) m["weights"].push_back(0.01 * (i + 1));
  return m;
}

TEST(NamLoad, BadFilesFailWithAClearMessage) {
  // Each case copies one of these fixtures and breaks a single thing, so the expected message
  // points to that one fault.
  const json wavenet = load_json("wavenet.nam");
  const json lstm = load_json("lstm.nam");
  const struct {
    const char* what;
    std::function<std::string()> text;
    const char* message;  // part of the expected message
  } cases[] = {
      {"not JSON", [] { return std::string("{\"version\": \"0.5.4\", "); }, "not valid JSON"},
      {"empty file", [] { return std::string(); }, "not valid JSON"},
      {"root is a list", [] { return std::string("[1, 2, 3]"); }, "JSON is not an object"},
      {"no weights", [&] { json m = wavenet; m.erase("weights"); return m.dump(); }, "lacks “weights”"},
      {"one weight missing", [&] { json m = wavenet; m["weights"].erase(m["weights"].size() - 1); return m.dump(); },
       "has 130 weights where its configuration needs 131"},
      {"one weight too many", [&] { json m = wavenet; m["weights"].push_back(1.0); return m.dump(); },
       "has 132 weights where its configuration needs 131"},
      {"LSTM weight extra", [&] { json m = lstm; m["weights"].push_back(1.0); return m.dump(); },
       "has 71 weights where its configuration needs 70"},
      {"weight is text", [&] { json m = wavenet; m["weights"][3] = "x"; return m.dump(); },
       "something other than numbers"},
      {"unknown architecture", [&] { json m = wavenet; m["architecture"] = "Transformer"; return m.dump(); },
       "architecture “Transformer” is not supported"},
      {"slimmable container", [&] { json m = wavenet; m["architecture"] = "SlimmableContainer"; return m.dump(); },
       "architecture “SlimmableContainer” is not supported"},
      {"unknown activation", [&] { json m = wavenet; m["config"]["layers"][1]["activation"] = "Swish"; return m.dump(); },
       "layers[1]: unknown activation “Swish”"},
      {"activation object without type",
       [&] { json m = wavenet; m["config"]["layers"][0]["activation"] = {{"negative_slope", 0.1}}; return m.dump(); },
       "lacks a “type” name"},
      {"absurd channel count",
       [&] { json m = wavenet; m["config"]["layers"][0]["channels"] = 1000000; return m.dump(); },
       "“channels” is 1000000, it must be between 1 and 1024"},
      {"absurd dilation",
       [&] { json m = wavenet; m["config"]["layers"][0]["dilations"] = {1, 1000000000}; return m.dump(); },
       "“dilations” holds 1000000000"},
      {"zero kernel", [&] { json m = wavenet; m["config"]["layers"][0]["kernel_size"] = 0; return m.dump(); },
       "“kernel_size” is 0"},
      {"negative hidden size", [&] { json m = lstm; m["config"]["hidden_size"] = -3; return m.dump(); },
       "“hidden_size” is -3"},
      {"huge receptive field", [] { json m = linear_model(4, true); m["config"]["receptive_field"] = 1e12; return m.dump(); },
       "“receptive_field” is 1000000000000"},
      {"channels not a number", [&] { json m = wavenet; m["config"]["layers"][0]["channels"] = "3"; return m.dump(); },
       "“channels” is not a whole number"},
      {"array sizes disagree", [&] { json m = wavenet; m["config"]["layers"][1]["input_size"] = 4; return m.dump(); },
       "previous layer array has 3 channels"},
      {"newer layer feature", [&] { json m = wavenet; m["config"]["layers"][0]["bottleneck"] = 2; return m.dump(); },
       "uses “bottleneck”, which this runtime does not support"},
      {"post-stack head", [&] { json m = wavenet; m["config"]["head"] = {{"channels", 2}}; return m.dump(); },
       "uses “head”"},
      {"version 0.8.0", [&] { json m = wavenet; m["version"] = "0.8.0"; return m.dump(); }, "version 0.8.0 is not supported"},
      {"version 1.0.0", [&] { json m = wavenet; m["version"] = "1.0.0"; return m.dump(); }, "version 1.0.0 is not supported"},
      {"version 0.4.9", [&] { json m = wavenet; m["version"] = "0.4.9"; return m.dump(); }, "version 0.4.9 is not supported"},
      {"two-part version", [&] { json m = wavenet; m["version"] = "0.5"; return m.dump(); },
       "“0.5” is not of the form MAJOR.MINOR.PATCH"},
      {"stereo model", [&] { json m = lstm; m["config"]["in_channels"] = 2; return m.dump(); },
       "one input and one output channel"},
      {"missing head_scale", [&] { json m = wavenet; m["config"].erase("head_scale"); return m.dump(); },
       "config lacks “head_scale”"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string msg = load_error(c.text());
    // rfind with position 0 tests only for a match at the start, so every message must begin with
    // this prefix and the name passed to from_text.
    EXPECT_EQ(msg.rfind("Cannot load the amp model “bad.nam”: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

TEST(NamLoad, AcceptedVersionsLoad) {
  json m = load_json("wavenet.nam");
  // Together with the rejected 0.4.9, 0.8.0 and 1.0.0 cases above, these pin both ends of the
  // range of versions the loader accepts.
  for (const char* v : {"0.5.0", "0.6.0", "0.7.0", "0.7.3"}) {
    m["version"] = v;
    EXPECT_NO_THROW(NamModel::from_text(m.dump(), "ok.nam", 48000, 64)) << v;
  }
}

TEST(NamLoad, MissingFileNamesThePath) {
  try {
    NamModel m("/nonexistent/amp.nam", 48000, 64);
    // This is reached only if the constructor returns instead of throwing.
    FAIL() << "loaded";
  } catch (const NamError& e) {
    // For a file that cannot be opened, the whole message is fixed, not just its prefix.
    EXPECT_STREQ(e.what(), "Cannot open the amp model “/nonexistent/amp.nam”.");
  }
}

TEST(NamLoad, BlockSizeBelowOneIsRefused) {
  EXPECT_THROW(NamModel(fixture("wavenet.nam"), 48000, 0), NamError);
}

// A Linear model is its impulse response: taps in order, bias added.
TEST(NamLoad, LinearImpulseResponseIsTheTaps) {
  const json m = linear_model(5, true);
  // A maximum block of 3 against an 8-sample call forces the model to split the call into blocks
  // of 3, 3 and 2, so splitting is exercised too.
  NamModel model = NamModel::from_text(m.dump(), "fir.nam", 48000, 3);
  EXPECT_EQ(model.expected_sample_rate(), -1.0);
  std::vector<float> in(8, 0.0f), out(8);
  in[0] = 1.0f;
  model.process(in.data(), out.data(), 8);
  // This equals the sixth weight, 0.01 × 6, which linear_model places after the five taps.
  const float bias = 0.06f;
  // A unit impulse at t = 0 makes output t equal tap t plus the bias. For example, out[2] = 0.03 +
  // 0.06.
  for (int t = 0; t < 5; ++t) EXPECT_FLOAT_EQ(out[static_cast<size_t>(t)], 0.01f * (t + 1) + bias) << t;
  // After five samples the impulse has left the five-tap window, so only the bias remains.
  for (int t = 5; t < 8; ++t) EXPECT_FLOAT_EQ(out[static_cast<size_t>(t)], bias) << t;
}

}  // namespace
}  // namespace gv::nam
