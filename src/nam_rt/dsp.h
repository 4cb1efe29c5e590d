#pragma once
// Internal model interface shared by the architectures, and the activation
// functions.

#include <cmath>
#include <string>
#include <vector>

namespace gv::nam::detail {

// One loaded network. Buffers are sized by resize(); run() never allocates.
class Dsp {
 public:
  virtual ~Dsp() = default;
  // Sizes every buffer for blocks of at most max_block samples (max_block >= 1).
  virtual void resize(int max_block) = 0;
  // Puts the stream state back to the start of a stream.
  virtual void clear() noexcept = 0;
  // n samples, 1 <= n <= max_block.
  virtual void run(const float* in, float* out, int n) noexcept = 0;
  // Zero samples it takes to settle after clear().
  [[nodiscard]] virtual long prewarm_samples() const = 0;
  [[nodiscard]] virtual const char* kernel_name() const { return "scalar"; }
};

enum class ActKind {
  tanh,
  sigmoid,
  relu,
  hardtanh,
  leaky_relu,
  prelu,  // per-channel slopes
  silu,
  hardswish,
  softsign,
  leaky_hardtanh,
  fast_tanh,
};

struct Activation {
  ActKind kind = ActKind::tanh;
  float slope = 0.01f;              // leaky_relu, prelu without per-channel slopes
  std::vector<float> slopes;        // prelu per channel (empty: use slope)
  float min_val = -1.0f, max_val = 1.0f, min_slope = 0.01f, max_slope = 0.01f;

  [[nodiscard]] float channel_slope(int c) const {
    return slopes.empty() ? slope : slopes[static_cast<size_t>(c)];
  }
};

inline float fast_tanh(float x) {
  const float a = std::fabs(x);
  const float x2 = x * x;
  return x * (2.45550750702956f + 2.45550750702956f * a + (0.893229853513558f + 0.821226666969744f * a) * x2) /
         (2.44506634652299f + (2.44506634652299f + x2) * std::fabs(x + 0.814642734961073f * x * a));
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Scalar activation of channel c, with the C library's tanhf and expf.
inline float activate(const Activation& a, float x, int c) {
  switch (a.kind) {
    case ActKind::tanh: return std::tanh(x);
    case ActKind::sigmoid: return sigmoid(x);
    case ActKind::relu: return x > 0.0f ? x : 0.0f;
    case ActKind::hardtanh: return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    case ActKind::leaky_relu:
    case ActKind::prelu: return x > 0.0f ? x : a.channel_slope(c) * x;
    case ActKind::silu: return x * sigmoid(x);
    case ActKind::hardswish: {
      float r = x + 3.0f;
      r = r < 0.0f ? 0.0f : (r > 6.0f ? 6.0f : r);
      return x * r / 6.0f;
    }
    case ActKind::softsign: return x / (1.0f + std::fabs(x));
    case ActKind::leaky_hardtanh:
      if (x < a.min_val) return (x - a.min_val) * a.min_slope + a.min_val;
      if (x > a.max_val) return (x - a.max_val) * a.max_slope + a.max_val;
      return x;
    case ActKind::fast_tanh: return fast_tanh(x);
  }
  return x;
}

}  // namespace gv::nam::detail
