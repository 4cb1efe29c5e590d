#pragma once
// The kernel sets: the WaveNet and LSTM hot loops and the vector tanh and
// sigmoid they share, compiled once per instruction set (kernels_generic.cc,
// kernels_avx2.cc, kernels_avx512.cc) and chosen at run time.
//
// Every set computes the same operations in the same order per sample;
// results differ between sets only by the rounding of the fused multiply-add
// and of the division, well inside the fixtures' tolerance.

#include "nam_rt/lstm.h"
#include "nam_rt/nam_model.h"
#include "nam_rt/wavenet.h"

namespace gv::nam::detail {

struct KernelSet {
  const char* name;  // "generic", "avx2", "avx512"
  // One WaveNet block (see wavenet.h for what the plan must hold).
  void (*wavenet_block)(WnPlan& plan, const float* in, float* out, int n) noexcept;
  // n consecutive samples through the LSTM, its state carried in the plan.
  void (*lstm_run)(LstmPlan& plan, const float* in, float* out, int n) noexcept;
  // The activations over n values (exposed for their accuracy test):
  // tanh within 2 ulp, sigmoid within 1.2e-7 absolute, over every float.
  void (*tanh)(const float* x, float* y, int n) noexcept;
  void (*sigmoid)(const float* x, float* y, int n) noexcept;
};

extern const KernelSet kGenericKernels;
extern const KernelSet kAvx2Kernels;    // AVX2 + FMA
extern const KernelSet kAvx512Kernels;  // AVX-512 F, VL, DQ, BW + FMA

// Whether this CPU and OS can run the set (generic: always; automatic: the
// same as generic).
bool cpu_supports(KernelPath set) noexcept;
// The set for `wanted`: automatic gives the fastest this CPU runs; a named
// set falls back to the next slower one the CPU runs.
const KernelSet& choose_kernels(KernelPath wanted) noexcept;

}  // namespace gv::nam::detail
