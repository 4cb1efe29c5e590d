#pragma once
// LSTM: the plan the kernels run, sample by sample.
//
// Each layer computes its four gates (input, forget, cell, output) as one
// vector: gate k of unit j sits in lane k * hs + j, hs being the hidden size
// rounded up to a whole vector of the widest kernel set (lanes past the
// hidden size are zero). The sigmoid gates are 1/2 + tanh(a/2)/2, so one
// tanh serves all four: the weights and bias of the input, forget and output
// rows are stored halved (exact, a power of two), and after the tanh each
// lane is scaled by alpha and shifted by beta (1/2 and 1/2 for a sigmoid
// lane, 1 and 0 for the cell gate, 0 and 0 for padding).

#include <vector>

namespace gv::nam::detail {

// Lanes of the widest vector any kernel set uses.
inline constexpr int kLstmAlign = 16;

struct LstmLayer {
  int in_size = 1;
  int hidden = 1;
  int hs = kLstmAlign;       // hidden rounded up to kLstmAlign
  std::vector<float> w;      // (in_size + hidden) columns of 4 * hs gate weights
  std::vector<float> b;      // 4 * hs
  std::vector<float> alpha;  // 4 * hs
  std::vector<float> beta;   // 4 * hs
  std::vector<float> h0, c0; // the stored start state, hs each (zero padded)
  std::vector<float> h, c;   // the running state, hs each
  std::vector<float> gates;  // scratch, 4 * hs
};

struct LstmPlan {
  std::vector<LstmLayer> layers;  // every layer after the first has in_size == hidden
  std::vector<float> head_w;      // hidden
  float head_b = 0.0f;
};

}  // namespace gv::nam::detail
