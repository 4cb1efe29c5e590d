// process() must not allocate: the allocation trap counts around process()
// for every architecture.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "nam_rt/fixtures.h"
#include "nam_rt/nam_model.h"
#include "support/alloc_trap.h"

namespace gv::nam {
namespace {

using nlohmann::json;

json weights_for(json model, size_t count) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> w(0.05f, 0.3f);  // positive: valid batch-norm variances
  model["weights"] = json::array();
  for (size_t i = 0; i < count; ++i) model["weights"].push_back(w(rng));
  return model;
}

// Small synthetic models for the architectures the fixtures lack.
std::string convnet_text() {
  json m = {{"version", "0.5.4"},
            {"architecture", "ConvNet"},
            {"config", {{"channels", 4}, {"dilations", {1, 2, 4}}, {"batchnorm", true}, {"activation", "Tanh"}}}};
  // first block 8 + 17, two more of 32 + 17, head 4 + 1
  return weights_for(m, 25 + 2 * 49 + 5).dump();
}

std::string linear_text() {
  json m = {{"version", "0.5.4"}, {"architecture", "Linear"}, {"config", {{"receptive_field", 300}, {"bias", true}}}};
  return weights_for(m, 301).dump();
}

std::string gated_wavenet_text() {
  json layer = {{"input_size", 1},  {"condition_size", 1}, {"channels", 3},   {"head_size", 1},
                {"kernel_size", 2}, {"dilations", {1, 4}}, {"activation", "ReLU"}, {"gated", true},
                {"head_bias", true}};
  json m = {{"version", "0.5.4"},
            {"architecture", "WaveNet"},
            {"config", {{"layers", {layer}}, {"head", nullptr}, {"head_scale", 0.5}}}};
  // rechannel 3; per layer 36 + 6 + 6 + 9 + 3; head 3 + 1; scale 1
  return weights_for(m, 3 + 2 * 60 + 4 + 1).dump();
}

TEST(NamAllocation, ProcessNeverAllocates) {
  struct Model {
    const char* what;
    std::function<NamModel()> make;
  };
  const Model models[] = {
      {"standard WaveNet", [] { return NamModel(test::fixture("wavenet_a1_standard.nam"), 48000, 64); }},
      {"standard WaveNet, generic kernels",
       [] { return NamModel(test::fixture("wavenet_a1_standard.nam"), 48000, 64, {.kernels = KernelPath::generic}); }},
      {"gated WaveNet", [] { return NamModel::from_text(gated_wavenet_text(), "gated.nam", 48000, 64); }},
      {"LSTM", [] { return NamModel(test::fixture("lstm.nam"), 48000, 64); }},
      {"ConvNet", [] { return NamModel::from_text(convnet_text(), "convnet.nam", 48000, 64); }},
      {"Linear", [] { return NamModel::from_text(linear_text(), "linear.nam", 48000, 64); }},
  };
  std::vector<float> in(1000), out(1000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  for (const auto& m : models) {
    SCOPED_TRACE(m.what);
    NamModel model = m.make();
    // Full blocks, partial blocks, a block above the maximum (split inside),
    // and enough calls for the delay lines to wrap.
    EXPECT_EQ(gv::testing::allocations([&] {
                for (int n : {64, 1, 37, 64, 200, 7})
                  for (int rep = 0; rep < 40; ++rep) model.process(in.data(), out.data(), n);
              }),
              0);
    EXPECT_TRUE(std::isfinite(out[0]));
  }
}

// The counter is live: an allocation while armed is seen.
TEST(NamAllocation, CounterSeesAllocations) {
  std::vector<float>* p = nullptr;
  EXPECT_GE(gv::testing::allocations([&] { p = new std::vector<float>(10); }), 1);
  delete p;
}

}  // namespace
}  // namespace gv::nam
