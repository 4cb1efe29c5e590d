// ConvNet and Linear: small or rare architectures, computed sample by
// sample in plain float arithmetic with the C library's tanhf and expf.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <Eigen/Core>

#include "nam_rt/loader.h"

namespace gv::nam::detail {
namespace {

using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXf;

// Mat is row-major, so the weights fill row by row; rows 1 and cols C take the next C weights as
// one row.
Mat read_matrix(WeightReader& r, long rows, long cols) {
  Mat m(rows, cols);
  r.read(m.data(), static_cast<size_t>(rows * cols));
  return m;
}

Vec read_vector(WeightReader& r, long n) {
  Vec v(n);
  r.read(v.data(), static_cast<size_t>(n));
  return v;
}

// ---------------------------------------------------------------- ConvNet

class ConvNetDsp final : public Dsp {
 public:
  // A convolution with two taps per channel pair: the output at t combines the input at t -
  // dilation (w0) and at t (w1), within each channel group.
  struct Block {
    int dilation = 1;
    int in_ch = 1;
    int groups = 1;
    Mat w0, w1;  // C x (in_ch / groups): taps on t - d and t
    Vec bias;    // conv bias, or the batch-norm shift
    Vec scale;   // batch-norm scale (empty: none)
    // A ring of dilation + 1 slots, each one input vector; idx is the slot the next sample is
    // written into.
    std::vector<float> ring;  // (dilation + 1) input vectors
    int idx = 0;
  };

  // prewarm_ is 1 plus every block's dilation, the history the stack can reach back over:
  // dilations [1, 2, 4] give 8 samples.
  ConvNetDsp(std::vector<Block> blocks, Activation act, Mat head_w, float head_b, int channels)
      : blocks_(std::move(blocks)),
        act_(std::move(act)),
        head_w_(std::move(head_w)),
        head_b_(head_b),
        channels_(channels) {
    prewarm_ = 1;
    for (auto& b : blocks_) {
      prewarm_ += b.dilation;
      b.ring.assign(static_cast<size_t>(b.dilation + 1) * b.in_ch, 0.0f);
    }
    cur_.assign(static_cast<size_t>(channels_), 0.0f);
    next_.assign(static_cast<size_t>(channels_), 0.0f);
  }

  void resize(int) override { clear(); }

  // Zeroed rings hold the history of silence, the same as after construction.
  void clear() noexcept override {
    for (auto& b : blocks_) {
      std::fill(b.ring.begin(), b.ring.end(), 0.0f);
      b.idx = 0;
    }
  }

  // Per sample, each block's output becomes the next block's input, and the head reduces the last
  // block's C channels to one value.
  void run(const float* in, float* out, int n) noexcept override {
    for (int t = 0; t < n; ++t) {
      const float* input = in + t;
      for (auto& b : blocks_) {
        const int span = b.dilation + 1;
        // The current input is stored before reading, so `now` is this sample and the slot after
        // it is the oldest.
        std::memcpy(&b.ring[static_cast<size_t>(b.idx) * b.in_ch], input, sizeof(float) * b.in_ch);
        // With dilation 2 the ring has 3 slots; writing slot 0 at time 3, slot 1 was written at
        // time 1, two samples back.
        const int old = (b.idx + 1) % span;  // the vector written d samples ago
        const float* past = &b.ring[static_cast<size_t>(old) * b.in_ch];
        const float* now = &b.ring[static_cast<size_t>(b.idx) * b.in_ch];
        const int per_group_in = b.in_ch / b.groups;
        const int per_group_out = channels_ / b.groups;
        for (int o = 0; o < channels_; ++o) {
          // Groups select an input slice: C 4, in_ch 4, groups 2 give output 3 inputs 2 and 3.
          const int base = (o / per_group_out) * per_group_in;
          float z = 0.0f;
          for (int i = 0; i < per_group_in; ++i) z += b.w0(o, i) * past[base + i] + b.w1(o, i) * now[base + i];
          // scale is non-empty only with batch norm, where bias holds the folded shift.
          if (b.scale.size() > 0)
            z = z * b.scale[o] + b.bias[o];
          else
            z += b.bias[o];
          next_[static_cast<size_t>(o)] = activate(act_, z, o);
        }
        // Moving idx onto the oldest slot makes the next sample overwrite it.
        b.idx = old;
        // After the swap cur_ holds this block's output, and the next block writes into the other
        // buffer.
        cur_.swap(next_);
        input = cur_.data();
      }
      float y = head_b_;
      for (int c = 0; c < channels_; ++c) y += head_w_(0, c) * cur_[static_cast<size_t>(c)];
      out[t] = y;
    }
  }

  [[nodiscard]] long prewarm_samples() const override { return prewarm_; }

 private:
  std::vector<Block> blocks_;
  Activation act_;
  Mat head_w_;
  float head_b_;
  int channels_;
  long prewarm_ = 1;
  std::vector<float> cur_, next_;
};

// ---------------------------------------------------------------- Linear

class LinearDsp final : public Dsp {
 public:
  LinearDsp(std::vector<float> taps, float bias) : taps_(std::move(taps)), bias_(bias) {}

  // The buffer keeps look = R - 1 past samples before pos_ plus room for at least four blocks: R 3
  // and max_block 256 give look 2 and len_ 1026. run depends on this sizing.
  void resize(int max_block) override {
    const int look = static_cast<int>(taps_.size()) - 1;
    len_ = look + std::max(4 * max_block, 1024);
    buf_.assign(static_cast<size_t>(len_), 0.0f);
    clear();
  }

  // pos_ starts at look, so the first sample sees look zeros as its history.
  void clear() noexcept override {
    std::fill(buf_.begin(), buf_.end(), 0.0f);
    pos_ = static_cast<int>(taps_.size()) - 1;
  }

  void run(const float* in, float* out, int n) noexcept override {
    const int look = static_cast<int>(taps_.size()) - 1;
    // When the block would not fit, the last look samples move to the front; NamModel::process
    // never passes more than max_block samples, so the room after them (at least 4 * max_block)
    // always suffices.
    if (pos_ + n > len_) {
      std::memmove(buf_.data(), buf_.data() + pos_ - look, sizeof(float) * static_cast<size_t>(look));
      pos_ = look;
    }
    std::memcpy(buf_.data() + pos_, in, sizeof(float) * static_cast<size_t>(n));
    const size_t R = taps_.size();
    for (int t = 0; t < n; ++t) {
      const float* x = buf_.data() + pos_ + t;
      float y = bias_;
      // x[-k] reaches back k samples, at most look, all inside the kept history.
      for (size_t k = 0; k < R; ++k) y += taps_[k] * x[-static_cast<long>(k)];
      out[t] = y;
    }
    pos_ += n;
  }

  // The zeroed buffer already holds a full history of silence, so reset feeds no prewarm.
  [[nodiscard]] long prewarm_samples() const override { return 0; }

 private:
  std::vector<float> taps_;  // h_0 multiplies the current sample
  float bias_;
  std::vector<float> buf_;
  int len_ = 0;
  int pos_ = 0;
};

}  // namespace

// Counts the weights before reading any: each block needs 2 * C * (in / groups) taps plus C
// biases, or 4C + 1 batch-norm values. C 2, dilations [1, 2], groups 1, no batch norm: 6 + 10 + 3
// for the head = 19.
std::unique_ptr<Dsp> build_convnet(const Section& cfg, const std::vector<float>& weights) {
  require_mono(cfg);
  const long C = cfg.integer("channels", 1, kMaxChannels);
  const std::vector<long> dilations = cfg.integers("dilations", 1, kMaxDilation);
  if (dilations.empty()) cfg.fail("config: “dilations” is empty");
  if (static_cast<long>(dilations.size()) > kMaxLayers) cfg.fail("config: too many blocks");
  const bool batchnorm = cfg.boolean("batchnorm");
  const long groups = cfg.integer_or("groups", 1, 1, kMaxChannels);
  Activation act = parse_activation(cfg, "activation", C);

  unsigned long long need = static_cast<unsigned long long>(C) + 1;  // head
  for (size_t j = 0; j < dilations.size(); ++j) {
    const long in = j == 0 ? 1 : C;
    // The first block has one input channel, so any groups above 1 fails at block 0.
    if (in % groups != 0 || C % groups != 0)
      cfg.fail("config: “groups” " + std::to_string(groups) + " does not divide the " + std::to_string(in) +
               " input and " + std::to_string(C) + " output channels of block " + std::to_string(j));
    need += static_cast<unsigned long long>(C) * (in / groups) * 2 + (batchnorm ? 4ULL * C + 1 : C);
  }
  check_weight_count(cfg, weights.size(), need);

  WeightReader r(weights);
  std::vector<ConvNetDsp::Block> blocks;
  for (size_t j = 0; j < dilations.size(); ++j) {
    ConvNetDsp::Block b;
    b.dilation = static_cast<int>(dilations[j]);
    b.in_ch = j == 0 ? 1 : static_cast<int>(C);
    b.groups = static_cast<int>(groups);
    const long per = b.in_ch / groups;
    b.w0 = Mat(C, per);
    b.w1 = Mat(C, per);
    // Per output and input, the file holds a pair: the tap on t - d first, then the tap on t.
    for (long o = 0; o < C; ++o)
      for (long i = 0; i < per; ++i) {
        b.w0(o, i) = r.next();
        b.w1(o, i) = r.next();
      }
    if (batchnorm) {
      // File order: mean, variance, scale, shift, then one epsilon for the block.
      Vec mean = read_vector(r, C), var = read_vector(r, C), g = read_vector(r, C), beta = read_vector(r, C);
      const float eps = r.next();
      b.scale = Vec(C);
      b.bias = Vec(C);
      for (long c = 0; c < C; ++c) {
        // Batch norm folds to one multiply-add: s = g / sqrt(var + eps) in double, shift = beta -
        // s * mean; g 2, var 3, eps 1, mean 0.5, beta 1 give s 1 and shift 0.5.
        const float s = static_cast<float>(static_cast<double>(g[c]) / std::sqrt(static_cast<double>(eps + var[c])));
        b.scale[c] = s;
        b.bias[c] = beta[c] - s * mean[c];
      }
    } else {
      b.bias = read_vector(r, C);
    }
    blocks.push_back(std::move(b));
  }
  Mat head_w = read_matrix(r, 1, C);
  const float head_b = r.next();
  return std::make_unique<ConvNetDsp>(std::move(blocks), std::move(act), std::move(head_w), head_b,
                                      static_cast<int>(C));
}

// The weights are the R taps, then the bias if "bias" is true.
std::unique_ptr<Dsp> build_linear(const Section& cfg, const std::vector<float>& weights) {
  require_mono(cfg);
  const long R = cfg.integer("receptive_field", 1, kMaxReceptiveField);
  const bool bias = cfg.boolean("bias");
  if (cfg.has("implementation")) {
    const JsonValue& impl = cfg.member("implementation");
    // Only these three strings pass; anything else fails the load.
    if (!impl.is_string() || (impl != "auto" && impl != "direct" && impl != "fft"))
      cfg.fail("config: “implementation” must be “auto”, “direct” or “fft”");
  }
  check_weight_count(cfg, weights.size(), static_cast<unsigned long long>(R) + (bias ? 1 : 0));
  std::vector<float> taps(weights.begin(), weights.begin() + R);
  const float b = bias ? weights[static_cast<size_t>(R)] : 0.0f;
  return std::make_unique<LinearDsp>(std::move(taps), b);
}

}  // namespace gv::nam::detail
