// Kernels for CPUs with AVX-512 (F, VL, DQ, BW) and FMA: 16-lane vectors,
// 32 registers, so time tiles of four vectors. Only functions carrying the
// target attribute use those instructions, so the rest of the program never
// depends on them; choose_kernels() checks the CPU first.

#include <cstddef>

#include "nam_rt/kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace gv::nam::detail {
namespace avx512_kernels {

#define GV_K_FN __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx2,fma")))
#define GV_K_WIDTH 16
#define GV_K_TILE 4
#define gv_k_fma(a, b, c) ((V)_mm512_fmadd_ps((__m512)(a), (__m512)(b), (__m512)(c)))
#define GV_K_FUSED 1
#define gv_k_splat(f) ((V)_mm512_set1_ps(f))
// The 14-bit reciprocal estimate, the quotient corrected once: within 1
// ulp, and cheaper than a division. (The zero-masked form keeps GCC 12 from
// warning about the unmasked one's undefined pass-through.)
#define gv_k_div(n, d) div_nr(n, d)
#define GV_K_HELPERS                                           \
  GV_K_FN inline V div_nr(V n, V d) {                          \
    const V r = (V)_mm512_maskz_rcp14_ps(0xffff, (__m512)d);    \
    const V q = n * r;                                         \
    return gv_k_fma(gv_k_fma(-d, q, n), r, q);                 \
  }
#include "nam_rt/kernel_set.inc"

}  // namespace avx512_kernels

const KernelSet kAvx512Kernels = {"avx512", avx512_kernels::block, avx512_kernels::lstm,
                                  avx512_kernels::vector_tanh, avx512_kernels::vector_sigmoid};

}  // namespace gv::nam::detail

#else

namespace gv::nam::detail {
const KernelSet kAvx512Kernels = kGenericKernels;
}

#endif
