#pragma once
// WaveNet (classic layer arrays): the plan the kernels run.
//
// Layout: every signal inside a block is stored channel by channel, each
// channel a row of consecutive time samples. Each layer keeps its input (the
// residual stream entering it) in a linear history buffer, one row per
// channel, with the past (kernel-1)*dilation samples in front of the current
// block; when a row is about to overflow, its tail is moved to the front.
// Buffers start on a cache line and their rows are whole lanes long, and a
// history's front is whole lanes long too, so with blocks of whole lanes
// every row of the current block starts on a cache line (the loads of the
// undelayed tap, and of every tap whose dilation is whole vectors, never
// straddle two lines).
// The kernels work on 16-sample lanes and always compute whole lanes, so a
// block is rounded up to a multiple of 16 and the extra lanes carry values
// nobody reads. Every sample goes through the same operations in the same
// order whatever its position in a block, so the output does not depend on
// how the stream is cut.
//
// Weights are packed for the kernels: output rows in tiles of kRowTile, for
// each tile and input channel the taps, for each tap kRowTile consecutive
// values (zero for rows past the end).

#include <cstddef>
#include <new>
#include <vector>

#include "nam_rt/dsp.h"

namespace gv::nam::detail {

inline constexpr int kRowTile = 4;
inline constexpr int kLanes = 16;

// Allocates on 64-byte boundaries (a cache line, an AVX-512 vector).
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{64}); }
  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};
using LineVector = std::vector<float, LineAllocator<float>>;

struct WnLayer {
  int dilation = 1;
  int lookback = 0;  // (kernel - 1) * dilation
  int front = 0;     // lookback rounded up to whole lanes
  std::vector<float> conv_w;  // packed, Z rows x C inputs x K taps
  std::vector<float> conv_b;  // Z
  std::vector<float> mix_w;   // Z (one condition channel)
  std::vector<float> lin_w;   // packed, C rows x C inputs
  std::vector<float> lin_b;   // C
  LineVector hist;            // C rows x hist_len
  int hist_len = 0;
  int pos = 0;  // column of the current block's first sample (front after a move)
};

struct WnArray {
  int in_size = 1;
  int channels = 1;  // C
  int z_rows = 1;    // C, or 2C when gated
  int kernel = 1;
  int head_size = 1;
  bool gated = false;
  bool head_bias = false;
  Activation act;
  std::vector<float> rech_w;  // packed, C rows x in_size inputs
  std::vector<float> head_w;  // packed, head_size rows x C inputs
  std::vector<float> head_b;  // head_size
  std::vector<WnLayer> layers;
};

struct WnPlan {
  std::vector<WnArray> arrays;
  float head_scale = 1.0f;
  int stride = 0;  // row stride of the scratch buffers (max block rounded up)
  LineVector x;              // 1 x stride, the block's input
  LineVector z;              // max z_rows x stride
  LineVector sum_a;          // head sums, ping-pong; max channels/head_size x stride
  LineVector sum_b;
  LineVector resid;          // residual stream leaving an array
};

}  // namespace gv::nam::detail
