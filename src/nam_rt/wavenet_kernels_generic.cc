// WaveNet kernels for the baseline instruction set (runs on any x86-64).

#include <cstddef>

#include <emmintrin.h>

#include "nam_rt/wavenet.h"

namespace gv::nam::detail {
namespace generic_kernels {

#define GV_K_FN
// Four-float SSE vectors: the shared kernel source is instantiated with a plain multiply-add and a
// true division for the reciprocal, so no FMA or AVX instruction is emitted.
#define GV_K_WIDTH 4
#define GV_K_ENTRY block
#define GV_K_TANH vector_tanh
#define gv_k_fma(a, b, c) ((a) * (b) + (c))
#define gv_k_splat(f) ((V)_mm_set1_ps(f))
#define gv_k_recip(d) (splat(1.0f) / (d))
#include "nam_rt/wavenet_kernels.inc"
#undef gv_k_fma
#undef gv_k_splat
#undef gv_k_recip
#undef GV_K_ENTRY
#undef GV_K_TANH
#undef GV_K_FN
#undef GV_K_WIDTH

}  // namespace generic_kernels

// The avx2 entry point also forwards here on builds without x86-64 GCC support.
void wavenet_block_generic(WnPlan& plan, const float* in, float* out, int n) noexcept {
  generic_kernels::block(plan, in, out, n);
}

void tanh_generic(const float* x, float* y, int n) noexcept { generic_kernels::vector_tanh(x, y, n); }

}  // namespace gv::nam::detail
