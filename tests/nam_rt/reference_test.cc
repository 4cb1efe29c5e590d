// Shapes the fixtures do not cover (gated WaveNets with three layer arrays,
// kernel sizes 2 and 4, other activations, channel counts that do not fill
// a register tile, ConvNet with and without batch norm, a two-layer LSTM)
// against a direct double-precision evaluation written from the format's
// equations: whole signals, layer by layer, no state machinery.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "nam_rt/nam_model.h"

namespace gv::nam {
namespace {

using nlohmann::json;
using Signal = std::vector<std::vector<double>>;  // [channel][time]

// Replaces the weights with count values drawn uniformly from [-0.4, 0.4] under a fixed seed; each
// is rounded to float precision, so the double reference uses exactly the values a float reader
// gets from the JSON.
json with_weights(json model, size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> w(-0.4, 0.4);
  model["weights"] = json::array();
  for (size_t i = 0; i < count; ++i) model["weights"].push_back(static_cast<double>(static_cast<float>(w(rng))));
  return model;
}

// Reads the flat weight list in order; pos ends at the number consumed, which each reference
// compares with the list's length to catch a layout that reads too few weights.
struct Weights {
  const json& w;
  size_t pos = 0;
  double next() { return w[pos++].get<double>(); }
};

// An activation is either a bare name or an object whose "type" holds the name; LeakyReLU takes
// its slope from "negative_slope". An unknown name fails the test and yields 0.
double act(const json& a, double x) {
  const std::string name = a.is_string() ? a.get<std::string>() : a["type"].get<std::string>();
  if (name == "Tanh") return std::tanh(x);
  if (name == "Sigmoid") return 1.0 / (1.0 + std::exp(-x));
  if (name == "ReLU") return std::max(x, 0.0);
  if (name == "Hardtanh") return std::clamp(x, -1.0, 1.0);
  if (name == "LeakyReLU") return x > 0 ? x : a["negative_slope"].get<double>() * x;
  if (name == "SiLU") return x / (1.0 + std::exp(-x));
  if (name == "Softsign") return x / (1.0 + std::fabs(x));
  ADD_FAILURE() << "activation " << name;
  return 0;
}

// y[o][t] = sum_i sum_k W[o][i][k] x[i][t - (K-1-k) d] (+ b[o]), weights read
// in file order.
Signal conv(Weights& w, const Signal& x, size_t out, size_t K, size_t d, bool bias) {
  const size_t in = x.size(), T = x[0].size();
  Signal y(out, std::vector<double>(T, 0.0));
  for (size_t o = 0; o < out; ++o)
    for (size_t i = 0; i < in; ++i)
      for (size_t k = 0; k < K; ++k) {
        const double wk = w.next();
        // Taps are causal: the last tap k = K - 1 sees the current sample and each earlier tap
        // reaches d further back, e.g. K = 4, d = 2 gives lags 6, 4, 2, 0; samples before t = 0
        // count as zero because the loop starts at t = lag.
        const size_t lag = (K - 1 - k) * d;
        for (size_t t = lag; t < T; ++t) y[o][t] += wk * x[i][t - lag];
      }
  // The biases follow all the kernel weights, one per output channel.
  if (bias)
    for (size_t o = 0; o < out; ++o) {
      const double b = w.next();
      for (double& v : y[o]) v += b;
    }
  return y;
}

// Reads weights per array as a 1x1 rechannel conv, then per dilation the dilated conv with bias, a
// 1x1 mix of the input and a 1x1 conv with bias back into the residual, then the head conv; one
// final weight scales the output.
std::vector<double> wavenet_reference(const json& m, const std::vector<double>& x) {
  Weights w{m["weights"]};
  // cond stays the raw input for every array; only u, the residual stream, changes from array to
  // array.
  const Signal cond{x};
  Signal u = cond, head_in;
  Signal head;
  for (const auto& arr : m["config"]["layers"]) {
    const size_t C = arr["channels"], K = arr["kernel_size"], H = arr["head_size"];
    const bool gated = arr.value("gated", false);
    Signal r = conv(w, u, C, 1, 1, false);
    // The first array's head sum starts at zero; each later array starts from the previous array's
    // head output, so its channel count must equal that head size, as in models() where head sizes
    // 3 and 2 meet channel counts 3 and 2.
    Signal s = head.empty() ? Signal(C, std::vector<double>(x.size(), 0.0)) : head;
    for (const auto& dj : arr["dilations"]) {
      // A gated layer computes 2C channels: the first C go through the activation and are
      // multiplied by a sigmoid of the second C.
      const size_t Z = gated ? 2 * C : C;
      Signal z = conv(w, r, Z, K, dj.get<size_t>(), true);
      // The condition adds in through its own bias-free 1x1 conv, Z weights per layer because cond
      // has one channel.
      Signal mix = conv(w, cond, Z, 1, 1, false);
      Signal a(C, std::vector<double>(x.size()));
      for (size_t c = 0; c < C; ++c)
        for (size_t t = 0; t < x.size(); ++t) {
          a[c][t] = act(arr["activation"], z[c][t] + mix[c][t]);
          if (gated) a[c][t] *= 1.0 / (1.0 + std::exp(-(z[C + c][t] + mix[C + c][t])));
          // s sums the activated signal of every layer for the head conv.
          s[c][t] += a[c][t];
        }
      Signal l = conv(w, a, C, 1, 1, true);
      for (size_t c = 0; c < C; ++c)
        for (size_t t = 0; t < x.size(); ++t) r[c][t] += l[c][t];
    }
    head = conv(w, s, H, 1, 1, arr["head_bias"].get<bool>());
    // The next array's input is this array's residual stream.
    u = r;
  }
  // head_scale is the last weight, read after all arrays.
  const double scale = w.next();
  EXPECT_EQ(w.pos, m["weights"].size());
  std::vector<double> y(x.size());
  // Only channel 0 of the last head is used; the model built here gives that array head size 1.
  for (size_t t = 0; t < x.size(); ++t) y[t] = scale * head[0][t];
  return y;
}

// Each dilation applies a kernel-2 conv, with bias only when there is no batch norm; with batch
// norm it reads C means, variances, scales and offsets, then epsilon, and normalises each channel
// before the activation. A final 1x1 conv with bias reduces the channels to the one output.
std::vector<double> convnet_reference(const json& m, const std::vector<double>& x) {
  Weights w{m["weights"]};
  const auto& cfg = m["config"];
  const size_t C = cfg["channels"];
  const bool bn = cfg["batchnorm"];
  Signal z{x};
  for (const auto& d : cfg["dilations"]) {
    Signal y = conv(w, z, C, 2, d.get<size_t>(), !bn);
    if (bn) {
      std::vector<double> mean(C), var(C), g(C), b(C);
      for (auto* v : {&mean, &var, &g, &b})
        for (double& e : *v) e = w.next();
      const double eps = w.next();
      for (size_t c = 0; c < C; ++c)
        for (double& v : y[c]) v = (v - mean[c]) / std::sqrt(var[c] + eps) * g[c] + b[c];
    }
    for (auto& row : y)
      for (double& v : row) v = act(cfg["activation"], v);
    z = y;
  }
  Signal y = conv(w, z, 1, 1, 1, true);
  EXPECT_EQ(w.pos, m["weights"].size());
  return y[0];
}

// Each layer reads a 4H by (input + H) matrix over the concatenated input and hidden state, 4H
// biases, then initial hidden and cell states; H head weights and a head bias follow. Gate rows
// run input, forget, cell candidate, output, as the updates below read them.
std::vector<double> lstm_reference(const json& m, const std::vector<double>& x) {
  Weights w{m["weights"]};
  const size_t H = m["config"]["hidden_size"], L = m["config"]["num_layers"];
  struct Layer {
    std::vector<std::vector<double>> W;
    std::vector<double> b, h, c;
  };
  std::vector<Layer> layers(L);
  for (size_t l = 0; l < L; ++l) {
    // Only the first layer takes the single input sample; later layers take the previous layer's H
    // hidden values.
    const size_t in = l == 0 ? 1 : H;
    layers[l].W.assign(4 * H, std::vector<double>(in + H));
    for (auto& row : layers[l].W)
      for (double& v : row) v = w.next();
    for (auto* v : {&layers[l].b, &layers[l].h, &layers[l].c}) {
      // Comparing pointers picks the size: biases get 4H values, hidden and cell states H each.
      v->resize(v == &layers[l].b ? 4 * H : H);
      for (double& e : *v) e = w.next();
    }
  }
  std::vector<double> head(H);
  for (double& v : head) v = w.next();
  const double head_b = w.next();
  EXPECT_EQ(w.pos, m["weights"].size());
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  std::vector<double> y(x.size());
  for (size_t t = 0; t < x.size(); ++t) {
    std::vector<double> input{x[t]};
    // State persists in layers across time steps, so the reference has to run once over the whole
    // signal.
    for (auto& l : layers) {
      std::vector<double> v = input;
      v.insert(v.end(), l.h.begin(), l.h.end());
      std::vector<double> a(4 * H, 0.0);
      for (size_t r = 0; r < 4 * H; ++r) {
        a[r] = l.b[r];
        for (size_t j = 0; j < v.size(); ++j) a[r] += l.W[r][j] * v[j];
      }
      // c = f * c + i * g, with f from rows H to 2H - 1, i from rows 0 to H - 1 and the tanh
      // candidate g from rows 2H to 3H - 1.
      for (size_t j = 0; j < H; ++j) l.c[j] = sig(a[H + j]) * l.c[j] + sig(a[j]) * std::tanh(a[2 * H + j]);
      for (size_t j = 0; j < H; ++j) l.h[j] = sig(a[3 * H + j]) * std::tanh(l.c[j]);
      input = l.h;
    }
    y[t] = head_b;
    for (size_t j = 0; j < H; ++j) y[t] += head[j] * input[j];
  }
  return y;
}

// condition_size 1 matches the single-channel input fed to every mix conv.
json layer_array(int in, int C, int H, int K, std::vector<int> dil, json activation, bool gated, bool head_bias) {
  return {{"input_size", in}, {"condition_size", 1}, {"channels", C},        {"head_size", H},
          {"kernel_size", K}, {"dilations", dil},    {"activation", activation}, {"gated", gated},
          {"head_bias", head_bias}};
}

// Counts in the order wavenet_reference reads, starting at 1 for the head scale; per array C*in
// rechannel and H*C head weights plus H biases if set, per dilation Z*C*K kernel, Z bias, Z mix
// and C*C + C back-conv weights. The first array in models() gives 5 + 15 + 3 * (100 + 10 + 10 +
// 25 + 5) = 470.
size_t wavenet_weight_count(const json& layers) {
  size_t n = 1;
  for (const auto& a : layers) {
    const size_t C = a["channels"], K = a["kernel_size"], H = a["head_size"], in = a["input_size"];
    const size_t Z = a["gated"].get<bool>() ? 2 * C : C;
    n += C * in + H * C + (a["head_bias"].get<bool>() ? H : 0);
    n += a["dilations"].size() * (Z * C * K + Z + Z + C * C + C);
  }
  return n;
}

struct Model {
  const char* what;
  json model;
  long prewarm;  // zeros the runtime runs before the signal (blocks of 64)
  std::vector<double> (*reference)(const json&, const std::vector<double>&);
};

std::vector<Model> models() {
  std::vector<Model> out;
  const json layers = {
      layer_array(1, 5, 3, 2, {1, 3, 9}, "Tanh", true, false),
      layer_array(5, 3, 2, 4, {2, 1}, {{"type", "LeakyReLU"}, {"negative_slope", 0.2}}, false, true),
      layer_array(3, 2, 1, 3, {4, 16}, "Softsign", true, true),
  };
  json wn = {{"version", "0.5.4"},
             {"architecture", "WaveNet"},
             {"config", {{"layers", layers}, {"head", nullptr}, {"head_scale", 0.3}}}};
  // One plus, per array, (K - 1) times the sum of its dilations: 1 + 1 * 13 + 3 * 3 + 2 * 20 = 63,
  // which rounds up to one block of 64.
  const long wn_p = 1 + (1 + 3 + 9) + 3 * (2 + 1) + 2 * (4 + 16);
  out.push_back({"gated WaveNet, three arrays", with_weights(wn, wavenet_weight_count(layers), 1),
                 (wn_p + 63) / 64 * 64, wavenet_reference});

  for (bool bn : {false, true}) {
    json cn = {{"version", "0.5.4"},
               {"architecture", "ConvNet"},
               {"config", {{"channels", 3}, {"dilations", {1, 2, 8}}, {"batchnorm", bn}, {"activation", "Hardtanh"}}}};
    // After each conv's kernel weights come 3 biases without batch norm, or 3 each of mean,
    // variance, scale and offset plus epsilon, 13, with it; the first conv has 6 kernel weights,
    // the 3-to-3 convs 18 each and the head 4, e.g. 6 + 3 + 2 * 21 + 4 = 55 without batch norm.
    const size_t per = bn ? 4 * 3 + 1 : 3;
    json m = with_weights(cn, 6 + per + 2 * (18 + per) + 4, 2);
    if (bn)  // running variances must be positive
      for (size_t base : {6ul, 6 + per + 18, 6 + 2 * (per + 18)})
        for (size_t c = 0; c < 3; ++c) m["weights"][base + 3 + c] = 0.5 + std::fabs(m["weights"][base + 3 + c].get<double>());
    out.push_back({bn ? "ConvNet with batch norm" : "ConvNet", m, 64, convnet_reference});
  }

  json lstm = {{"version", "0.5.4"},
               {"architecture", "LSTM"},
               {"config", {{"input_size", 1}, {"hidden_size", 4}, {"num_layers", 2}}},
               {"sample_rate", 48000}};
  // layer 0: 16 x 5 + 16 + 8, layer 1: 16 x 8 + 16 + 8, head 5
  out.push_back({"two-layer LSTM", with_weights(lstm, 104 + 152 + 5, 3), 24000, lstm_reference});
  // Hidden sizes without a loop fixed at compile time, small and large.
  for (int hidden : {5, 32}) {
    json one = {{"version", "0.5.4"},
                {"architecture", "LSTM"},
                {"config", {{"input_size", 1}, {"hidden_size", hidden}, {"num_layers", 1}}},
                {"sample_rate", 48000}};
    // One layer holds a 4h(1 + h) matrix, 4h biases, 2h initial states, h head weights and a head
    // bias, e.g. 120 + 20 + 10 + 5 + 1 = 156 for hidden 5.
    const size_t count = 4 * hidden * (1 + hidden) + 4 * hidden + 2 * hidden + hidden + 1;
    json m = with_weights(one, count, 4);
    // Rounding again after scaling by 0.25 keeps each weight exactly a float value.
    for (auto& v : m["weights"]) v = static_cast<double>(static_cast<float>(v.get<double>() * 0.25));  // not chaotic
    out.push_back({hidden == 5 ? "LSTM, hidden 5" : "LSTM, hidden 32", m, 24000, lstm_reference});
  }
  return out;
}

TEST(NamReference, SyntheticModelsMatchADirectEvaluation) {
  std::vector<double> signal(3000);
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 0.3);
  for (size_t t = 0; t < signal.size(); ++t)
    signal[t] = static_cast<float>(g(rng) + 0.4 * std::sin(0.01 * static_cast<double>(t)));
  for (const Model& m : models()) {
    // The runtime settles on prewarm zeros first; so does the reference.
    std::vector<double> x(static_cast<size_t>(m.prewarm), 0.0);
    x.insert(x.end(), signal.begin(), signal.end());
    const std::vector<double> full = m.reference(m.model, x);
    // Only the outputs after the prewarm zeros are compared.
    const std::vector<double> want(full.end() - static_cast<long>(signal.size()), full.end());
    for (KernelPath path : {KernelPath::generic, KernelPath::avx2, KernelPath::avx512}) {
      SCOPED_TRACE(std::string(m.what) + ", kernels " + std::to_string(static_cast<int>(path)));
      // Every model runs on every kernel path; the 64 here matches the blocks of 64 that prewarm
      // counts in.
      NamModel model = NamModel::from_text(m.model.dump(), "synthetic.nam", 48000, 64, {.kernels = path});
      std::vector<float> in(signal.begin(), signal.end()), out(signal.size());
      // Chunks of 50 do not line up with blocks of 64, so calls end in the middle of blocks; min
      // trims a final short chunk.
      for (size_t i = 0; i < in.size(); i += 50)
        model.process(in.data() + i, out.data() + i, static_cast<int>(std::min<size_t>(50, in.size() - i)));
      double worst = 0, scale = 0;
      for (size_t t = 0; t < out.size(); ++t) {
        worst = std::max(worst, std::fabs(out[t] - want[t]));
        scale = std::max(scale, std::fabs(want[t]));
      }
      EXPECT_GT(scale, 1e-3);  // the model does something
      // The bound is 2e-6 absolute while the largest output stays within 1 and 2e-6 times that
      // output above it.
      EXPECT_LE(worst, 2e-6 * std::max(1.0, scale)) << "largest output " << scale;
    }
  }
}

}  // namespace
}  // namespace gv::nam
