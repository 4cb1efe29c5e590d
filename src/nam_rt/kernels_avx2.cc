// Kernels for CPUs with AVX2 and FMA. Only functions carrying the target
// attribute use those instructions, so the rest of the program never
// depends on them; choose_kernels() checks the CPU first.

#include <cstddef>

#include "nam_rt/kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace gv::nam::detail {
namespace avx2_kernels {

#define GV_K_FN __attribute__((target("avx2,fma")))
#define GV_K_WIDTH 8
#define GV_K_TILE 3
#define gv_k_fma(a, b, c) ((V)_mm256_fmadd_ps((__m256)(a), (__m256)(b), (__m256)(c)))
#define GV_K_FUSED 1
#define gv_k_splat(f) ((V)_mm256_set1_ps(f))
// The 12-bit reciprocal estimate refined by one Newton step, then the
// quotient corrected once: within 1 ulp, and cheaper than a division.
#define gv_k_div(n, d) div_nr(n, d)
#define GV_K_HELPERS                                           \
  GV_K_FN inline V div_nr(V n, V d) {                          \
    V r = (V)_mm256_rcp_ps((__m256)d);                         \
    r = r * gv_k_fma(-d, r, splat(2.0f));                      \
    const V q = n * r;                                         \
    return gv_k_fma(gv_k_fma(-d, q, n), r, q);                 \
  }
#include "nam_rt/kernel_set.inc"

}  // namespace avx2_kernels

const KernelSet kAvx2Kernels = {"avx2", avx2_kernels::block, avx2_kernels::lstm, avx2_kernels::vector_tanh,
                                avx2_kernels::vector_sigmoid};

}  // namespace gv::nam::detail

#else

namespace gv::nam::detail {
const KernelSet kAvx2Kernels = kGenericKernels;
}

#endif
