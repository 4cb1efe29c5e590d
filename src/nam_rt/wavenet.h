#pragma once
// WaveNet (classic layer arrays): the plan the kernels run.
//
// Layout: every signal inside a block is stored channel by channel, each
// channel a row of consecutive time samples. Each layer keeps its input (the
// residual stream entering it) in a linear history buffer, one row per
// channel, with the past (kernel-1)*dilation samples in front of the current
// block; when a row is about to overflow, its tail is moved to the front.
// The kernels work on 16-sample lanes and always compute whole lanes, so a
// block is rounded up to a multiple of 16 and the extra lanes carry values
// nobody reads. Every sample goes through the same operations in the same
// order whatever its position in a block, so the output does not depend on
// how the stream is cut.
//
// Weights are packed for the kernels: output rows in tiles of kRowTile, for
// each tile and input channel the taps, for each tap kRowTile consecutive
// values (zero for rows past the end).

#include <vector>

#include "nam_rt/dsp.h"

namespace gv::nam::detail {

inline constexpr int kRowTile = 4;
inline constexpr int kLanes = 16;

struct WnLayer {
  int dilation = 1;
  int lookback = 0;  // (kernel - 1) * dilation
  std::vector<float> conv_w;  // packed, Z rows x C inputs x K taps
  std::vector<float> conv_b;  // Z
  std::vector<float> mix_w;   // Z (one condition channel)
  std::vector<float> lin_w;   // packed, C rows x C inputs
  std::vector<float> lin_b;   // C
  std::vector<float> hist;    // C rows x hist_len
  int hist_len = 0;
  int pos = 0;  // column of the current block's first sample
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
  std::vector<float> x;      // 1 x stride, the block's input
  std::vector<float> z;      // max z_rows x stride
  std::vector<float> sum_a;  // head sums, ping-pong; max channels/head_size x stride
  std::vector<float> sum_b;
  std::vector<float> resid;  // residual stream leaving an array
};

}  // namespace gv::nam::detail
