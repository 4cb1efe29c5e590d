// WaveNet kernels for CPUs with AVX2 and FMA. Only functions carrying the
// target attribute use those instructions, so this file is compiled with the
// baseline flags and the rest of the program never depends on them; the
// caller checks cpu_has_avx2_fma() first.

#include <cstddef>

#include "nam_rt/wavenet.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace gv::nam::detail {
namespace avx2_kernels {

#define GV_K_FN __attribute__((target("avx2,fma")))
#define GV_K_WIDTH 8
#define GV_K_ENTRY block
#define GV_K_TANH vector_tanh
#define gv_k_fma(a, b, c) ((V)_mm256_fmadd_ps((__m256)(a), (__m256)(b), (__m256)(c)))
#define gv_k_splat(f) ((V)_mm256_set1_ps(f))
// Approximate reciprocal refined by one Newton step: within 2 ulp, and far
// cheaper than a division.
#define gv_k_recip(d) recip_nr(d)
#define GV_K_HELPERS                                           \
  GV_K_FN inline V recip_nr(V d) {                             \
    V r = (V)_mm256_rcp_ps((__m256)d);                         \
    return r * gv_k_fma(-d, r, splat(2.0f));                   \
  }
#include "nam_rt/wavenet_kernels.inc"
#undef gv_k_fma
#undef gv_k_splat
#undef gv_k_recip
#undef GV_K_HELPERS
#undef GV_K_ENTRY
#undef GV_K_TANH
#undef GV_K_FN
#undef GV_K_WIDTH

}  // namespace avx2_kernels

void wavenet_block_avx2(WnPlan& plan, const float* in, float* out, int n) noexcept {
  avx2_kernels::block(plan, in, out, n);
}

void tanh_avx2(const float* x, float* y, int n) noexcept { avx2_kernels::vector_tanh(x, y, n); }

bool cpu_has_avx2_fma() noexcept {
  __builtin_cpu_init();  // models may be built from static initialisers
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace gv::nam::detail

#else

namespace gv::nam::detail {

void wavenet_block_avx2(WnPlan& plan, const float* in, float* out, int n) noexcept {
  wavenet_block_generic(plan, in, out, n);
}

void tanh_avx2(const float* x, float* y, int n) noexcept { tanh_generic(x, y, n); }

bool cpu_has_avx2_fma() noexcept { return false; }

}  // namespace gv::nam::detail

#endif
