// Kernels for the baseline instruction set (runs on any x86-64).

#include <cstddef>

#include <emmintrin.h>

#include "nam_rt/kernels.h"

namespace gv::nam::detail {
namespace generic_kernels {

#define GV_K_FN
#define GV_K_WIDTH 4
#define GV_K_TILE 2
#define gv_k_fma(a, b, c) ((a) * (b) + (c))
#define GV_K_FUSED 0
#define gv_k_splat(f) ((V)_mm_set1_ps(f))
#define gv_k_div(n, d) ((n) / (d))
#include "nam_rt/kernel_set.inc"

}  // namespace generic_kernels

const KernelSet kGenericKernels = {"generic", generic_kernels::block, generic_kernels::lstm,
                                   generic_kernels::vector_tanh, generic_kernels::vector_sigmoid};

}  // namespace gv::nam::detail
