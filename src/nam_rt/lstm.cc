// LSTM: loading into the kernels' plan, and the model around it.

#include <algorithm>
#include <cmath>

#include "nam_rt/kernels.h"
#include "nam_rt/loader.h"

namespace gv::nam::detail {
namespace {

class LstmDsp final : public Dsp {
 public:
  LstmDsp(LstmPlan plan, long prewarm, const KernelSet& kernels)
      : plan_(std::move(plan)), prewarm_(prewarm), kernels_(kernels) {
    clear();
  }

  void resize(int) override { clear(); }

  // A fresh stream starts from the state stored in the file; the prewarm
  // then settles it.
  void clear() noexcept override {
    for (auto& l : plan_.layers) {
      std::copy(l.h0.begin(), l.h0.end(), l.h.begin());
      std::copy(l.c0.begin(), l.c0.end(), l.c.begin());
    }
  }

  void run(const float* in, float* out, int n) noexcept override { kernels_.lstm_run(plan_, in, out, n); }

  [[nodiscard]] long prewarm_samples() const override { return prewarm_; }
  [[nodiscard]] const char* kernel_name() const override { return kernels_.name; }

 private:
  LstmPlan plan_;
  long prewarm_;
  const KernelSet& kernels_;
};

// One layer in file order: the 4H x (in + H) weights row by row (gates i, f,
// g, o), the 4H biases, then the start state h and c.
LstmLayer read_layer(WeightReader& r, int in, int hidden) {
  LstmLayer l;
  l.in_size = in;
  l.hidden = hidden;
  l.hs = (hidden + kLstmAlign - 1) / kLstmAlign * kLstmAlign;
  const size_t g = 4 * static_cast<size_t>(l.hs);
  const size_t cols = static_cast<size_t>(in + hidden);
  l.w.assign(cols * g, 0.0f);
  l.b.assign(g, 0.0f);
  l.alpha.assign(g, 0.0f);
  l.beta.assign(g, 0.0f);
  for (int k = 0; k < 4; ++k) {
    const float pre = k == 2 ? 1.0f : 0.5f;  // sigmoid gates: tanh of half the sum
    for (int j = 0; j < hidden; ++j) {
      const size_t lane = static_cast<size_t>(k) * l.hs + static_cast<size_t>(j);
      for (size_t col = 0; col < cols; ++col) l.w[col * g + lane] = pre * r.next();
      l.alpha[lane] = pre;
      l.beta[lane] = k == 2 ? 0.0f : 0.5f;
    }
  }
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < hidden; ++j) l.b[static_cast<size_t>(k) * l.hs + static_cast<size_t>(j)] = (k == 2 ? 1.0f : 0.5f) * r.next();
  l.h0.assign(static_cast<size_t>(l.hs), 0.0f);
  l.c0.assign(static_cast<size_t>(l.hs), 0.0f);
  r.read(l.h0.data(), static_cast<size_t>(hidden));
  r.read(l.c0.data(), static_cast<size_t>(hidden));
  l.h = l.h0;
  l.c = l.c0;
  l.gates.assign(g, 0.0f);
  return l;
}

}  // namespace

std::unique_ptr<Dsp> build_lstm(const Section& cfg, const std::vector<float>& weights, double sample_rate,
                                KernelPath kernels) {
  require_mono(cfg);
  const long I = cfg.integer("input_size", 1, kMaxChannels);
  const long H = cfg.integer("hidden_size", 1, kMaxChannels);
  const long L = cfg.integer("num_layers", 1, kMaxLstmLayers);
  if (I != 1) cfg.fail("config: “input_size” must be 1 (one input channel)");
  unsigned long long need = static_cast<unsigned long long>(H) + 1;  // head
  for (long l = 0; l < L; ++l) {
    const unsigned long long in = l == 0 ? I : H;
    need += 4ULL * H * (in + H) + 4ULL * H + 2ULL * H;
  }
  check_weight_count(cfg, weights.size(), need);

  WeightReader r(weights);
  LstmPlan plan;
  for (long l = 0; l < L; ++l) plan.layers.push_back(read_layer(r, static_cast<int>(l == 0 ? I : H), static_cast<int>(H)));
  plan.head_w.resize(static_cast<size_t>(H));
  r.read(plan.head_w.data(), plan.head_w.size());
  plan.head_b = r.next();
  const double half = std::trunc(0.5 * sample_rate);
  const long prewarm = half > 0 ? static_cast<long>(std::min(half, 1e7)) : 1;
  return std::make_unique<LstmDsp>(std::move(plan), prewarm, choose_kernels(kernels));
}

}  // namespace gv::nam::detail
