/*
 * Builds the WaveNet DSP from a layer-array config and its flat weight list, then drives the
 * vector kernels over each block. build_wavenet checks every array's shape in a first pass,
 * totalling the weight count and the delay-line size so a bad file is refused before any weight is
 * read. A second pass reads the weights in file order and packs the matrices into the kernels'
 * tile order. WaveNetDsp owns the resulting plan: resize() sizes the scratch and history buffers
 * for the largest block and must precede run(); clear() zeroes the histories; run() makes room in
 * each history, calls the chosen kernel, then advances every layer's position.
 */
#include "nam_rt/wavenet.h"

#include <algorithm>
#include <cstring>

#include "nam_rt/kernels.h"
#include "nam_rt/loader.h"

namespace gv::nam::detail {
namespace {

// Members of newer layer-array forms; a file using them is refused rather
// than run wrongly.
constexpr const char* kNewerArrayMembers[] = {
    "bottleneck",          "kernel_sizes",         "gating_mode",          "secondary_activation",
    "groups_input",        "groups_input_mixin",   "layer1x1",             "head1x1",
    "head",                "slimmable",            "conv_pre_film",        "conv_post_film",
    "input_mixin_pre_film", "input_mixin_post_film", "activation_pre_film", "activation_post_film",
    "layer1x1_post_film",  "head1x1_post_film",
};

// Packs rows x inputs x taps weights, read in file order (row, input, tap),
// into the kernels' tile order.
std::vector<float> read_packed(WeightReader& r, int rows, int inputs, int taps) {
  // Rows are padded to whole tiles: 5 rows with kRowTile 4 give 2 tiles, and the unused slots for
  // rows 5 to 7 stay zero.
  const int tiles = (rows + kRowTile - 1) / kRowTile;
  std::vector<float> p(static_cast<size_t>(tiles) * inputs * taps * kRowTile, 0.0f);
  for (int o = 0; o < rows; ++o)
    for (int i = 0; i < inputs; ++i)
      for (int k = 0; k < taps; ++k)
        p[((static_cast<size_t>(o / kRowTile) * inputs + i) * taps + k) * kRowTile + o % kRowTile] = r.next();
  return p;
}

// Reads n weights unchanged, in file order.
std::vector<float> read_vec(WeightReader& r, int n) {
  std::vector<float> v(static_cast<size_t>(n));
  r.read(v.data(), v.size());
  return v;
}

// Rounds n up to a multiple of m, e.g. round_up(20, 16) = 32, while round_up(0, 16) = 0.
int round_up(int n, int m) { return (n + m - 1) / m * m; }

class WaveNetDsp final : public Dsp {
 public:
  // The prewarm is one sample plus every layer's look-back: kernel 3 with dilations 1, 2, 4 gives
  // look-backs 2, 4, 8 and so 15 samples.
  WaveNetDsp(WnPlan plan, const KernelSet& kernels) : plan_(std::move(plan)), kernels_(kernels) {
    prewarm_ = 1;
    for (const auto& a : plan_.arrays)
      for (const auto& l : a.layers) prewarm_ += l.lookback;
  }

  void resize(int max_block) override {
    // The kernels always compute whole lanes, so every row is a whole number of lanes long.
    const int stride = round_up(max_block, kLanes);
    plan_.stride = stride;
    // The maxima start at 1, so no scratch buffer is ever empty.
    int z_rows = 1, sums = 1, resid = 1;
    for (auto& a : plan_.arrays) {
      z_rows = std::max(z_rows, a.z_rows);
      sums = std::max({sums, a.channels, a.head_size});
      resid = std::max(resid, a.channels);
      for (auto& l : a.layers) {
        // Room for several blocks after the look-back, so the move to the
        // front happens at most every few blocks (or every 1024 samples).
        l.front = round_up(l.lookback, kLanes);
        // For max_block 100 the stride is 112 and 4*112 = 448 is below 1024, so the history is
        // front + 1024 columns long.
        l.hist_len = l.front + std::max(4 * stride, 1024);
        l.hist.assign(static_cast<size_t>(a.channels) * l.hist_len, 0.0f);
      }
    }
    // One set of scratch buffers, sized for the widest array, is shared by all the arrays in turn.
    plan_.x.assign(static_cast<size_t>(stride), 0.0f);
    plan_.z.assign(static_cast<size_t>(z_rows) * stride, 0.0f);
    plan_.sum_a.assign(static_cast<size_t>(sums) * stride, 0.0f);
    plan_.sum_b.assign(static_cast<size_t>(sums) * stride, 0.0f);
    plan_.resid.assign(static_cast<size_t>(resid) * stride, 0.0f);
    // assign has already zeroed the histories, but clear() also puts each pos at front, which
    // run() relies on.
    clear();
  }

  void clear() noexcept override {
    for (auto& a : plan_.arrays)
      for (auto& l : a.layers) {
        std::fill(l.hist.begin(), l.hist.end(), 0.0f);
        // With pos at front, the look-back columns just before it are zeros, i.e. a silent past.
        l.pos = l.front;
      }
  }

  void run(const float* in, float* out, int n) noexcept override {
    // The kernels write whole lanes, so the room check uses n rounded up; with n alone the padding
    // lanes could run past hist_len.
    const int n8 = round_up(n, kLanes);
    for (auto& a : plan_.arrays)
      for (auto& l : a.layers)
        if (l.pos + n8 > l.hist_len) {
          for (int c = 0; c < a.channels; ++c) {
            float* row = l.hist.data() + static_cast<size_t>(c) * l.hist_len;
            std::memmove(row + l.front - l.lookback, row + l.pos - l.lookback,
                         sizeof(float) * static_cast<size_t>(l.lookback));
          }
          l.pos = l.front;
        }
    kernels_.wavenet_block(plan_, in, out, n);
    for (auto& a : plan_.arrays)
      for (auto& l : a.layers) l.pos += n;
  }

  [[nodiscard]] long prewarm_samples() const override { return prewarm_; }
  [[nodiscard]] const char* kernel_name() const override { return kernels_.name; }

 private:
  WnPlan plan_;
  const KernelSet& kernels_;
  long prewarm_ = 1;
};

}  // namespace

std::unique_ptr<Dsp> build_wavenet(const Section& cfg, const std::vector<float>& weights, KernelPath kernels) {
  // Configs with these members are refused.
  cfg.reject("head");
  cfg.reject("condition_dsp");
  if (cfg.integer_or("in_channels", 1, 1, kMaxChannels) != 1)
    cfg.fail("config: only models with one input channel are supported");
  (void)cfg.number("head_scale");  // required; the scale itself is the last weight

  // Every entry of "layers" is one layer array; they run in sequence, each fed by the one before.
  const JsonValue& layers = cfg.member("layers");
  if (!layers.is_array() || layers.empty()) cfg.fail("config: “layers” is not a non-empty list");
  if (static_cast<long>(layers.size()) > kMaxArrays)
    cfg.fail("config: " + std::to_string(layers.size()) + " layer arrays is more than the " +
             std::to_string(kMaxArrays) + " allowed");

  // First pass: shapes, checks and the weight count.
  struct Shape {
    long in_size, cond, channels, head_size, kernel;
    std::vector<long> dilations;
    bool gated, head_bias;
    Activation act;
  };
  std::vector<Shape> shapes;
  // The count starts at 1 for the head scale, which is the last weight in the file.
  unsigned long long need = 1;  // the head scale
  unsigned long long history = 0;
  for (size_t ai = 0; ai < layers.size(); ++ai) {
    Section s(cfg.file(), "layers[" + std::to_string(ai) + "]", layers[ai]);
    for (const char* key : kNewerArrayMembers) s.reject(key);
    Shape sh;
    sh.in_size = s.integer("input_size", 1, kMaxChannels);
    sh.cond = s.integer("condition_size", 1, kMaxChannels);
    sh.channels = s.integer("channels", 1, kMaxChannels);
    sh.head_size = s.integer("head_size", 1, kMaxChannels);
    sh.kernel = s.integer("kernel_size", 1, kMaxKernel);
    sh.dilations = s.integers("dilations", 1, kMaxDilation);
    if (sh.dilations.empty()) s.fail(s.where() + ": “dilations” is empty");
    if (static_cast<long>(sh.dilations.size()) > kMaxLayers)
      s.fail(s.where() + ": " + std::to_string(sh.dilations.size()) + " layers is more than the " +
             std::to_string(kMaxLayers) + " allowed");
    sh.gated = s.boolean_or("gated", false);
    sh.head_bias = s.boolean("head_bias");
    sh.act = parse_activation(s, "activation", sh.channels);
    // The single condition channel is the raw model input, mixed into every layer.
    if (sh.cond != 1) s.fail(s.where() + ": “condition_size” must be 1 (the model input)");
    if (ai == 0 && sh.in_size != 1) s.fail(s.where() + ": “input_size” must be 1 for the first layer array");
    // Arrays chain: array i takes the previous array's channels as its input, and the previous
    // array's head_size must equal this array's channels.
    if (ai > 0 && sh.in_size != shapes.back().channels)
      s.fail(s.where() + ": “input_size” is " + std::to_string(sh.in_size) +
             " but the previous layer array has " + std::to_string(shapes.back().channels) + " channels");
    if (ai > 0 && shapes.back().head_size != sh.channels)
      s.fail("layers[" + std::to_string(ai - 1) + "]: “head_size” is " + std::to_string(shapes.back().head_size) +
             " but the next layer array has " + std::to_string(sh.channels) + " channels");
    // Only the last array's head yields the model output, so it must be one channel.
    if (ai + 1 == layers.size() && sh.head_size != 1)
      s.fail(s.where() + ": the last layer array must have “head_size” 1 (one output channel)");

    // A gated layer computes 2C rows, half of them the gate.
    const unsigned long long C = sh.channels, Z = sh.gated ? 2 * C : C, K = sh.kernel;
    need += C * sh.in_size + sh.head_size * C + (sh.head_bias ? sh.head_size : 0);
    // Per layer: dilated conv Z*C*K plus bias Z, input mix Z*cond, 1x1 C*C plus bias C. With C=16,
    // not gated, K=3: 768+16+16+256+16 = 1072.
    need += sh.dilations.size() * (Z * C * K + Z + Z * sh.cond + C * C + C);
    // Each layer's history holds C*(K-1)*dilation floats; the total is bounded before anything is
    // allocated.
    for (long d : sh.dilations) history += C * (K - 1) * static_cast<unsigned long long>(d);
    shapes.push_back(std::move(sh));
  }
  if (history > static_cast<unsigned long long>(kMaxHistoryFloats))
    cfg.fail("config: the delay lines would need " + std::to_string(history) + " values, more than the " +
             std::to_string(kMaxHistoryFloats) + " allowed");
  // The count is checked before the second pass, so the reads below never run out of weights.
  check_weight_count(cfg, weights.size(), need);

  // Second pass: read the weights in file order.
  WnPlan plan;
  WeightReader r(weights);
  for (const Shape& sh : shapes) {
    WnArray a;
    a.in_size = static_cast<int>(sh.in_size);
    a.channels = static_cast<int>(sh.channels);
    a.z_rows = sh.gated ? 2 * a.channels : a.channels;
    a.kernel = static_cast<int>(sh.kernel);
    a.head_size = static_cast<int>(sh.head_size);
    a.gated = sh.gated;
    a.head_bias = sh.head_bias;
    a.act = sh.act;
    // Read order per array: rechannel weights, then for each layer conv weights, conv bias, mix,
    // 1x1 weights, 1x1 bias, and finally head weights and optional head bias.
    a.rech_w = read_packed(r, a.channels, a.in_size, 1);
    for (long d : sh.dilations) {
      WnLayer l;
      l.dilation = static_cast<int>(d);
      l.lookback = (a.kernel - 1) * l.dilation;
      l.conv_w = read_packed(r, a.z_rows, a.channels, a.kernel);
      l.conv_b = read_vec(r, a.z_rows);
      l.mix_w = read_vec(r, a.z_rows);
      l.lin_w = read_packed(r, a.channels, a.channels, 1);
      l.lin_b = read_vec(r, a.channels);
      a.layers.push_back(std::move(l));
    }
    a.head_w = read_packed(r, a.head_size, a.channels, 1);
    // Without a head bias a zero vector is stored, so the kernels can always add it.
    a.head_b = a.head_bias ? read_vec(r, a.head_size) : std::vector<float>(static_cast<size_t>(a.head_size), 0.0f);
    plan.arrays.push_back(std::move(a));
  }
  plan.head_scale = r.next();

  // The buffers are not sized yet; resize() must run before the first run().
  return std::make_unique<WaveNetDsp>(std::move(plan), choose_kernels(kernels));
}

}  // namespace gv::nam::detail
