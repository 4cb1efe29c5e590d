/*
 * Picks the kernel set for the models from the features the running x86-64 CPU reports.
 * cpu_supports tests one path; choose_kernels steps down from the wanted path to the fastest
 * supported one, ending at the generic kernels. Builds for other targets or compilers support only
 * generic and automatic.
 */
#include "nam_rt/kernels.h"

namespace gv::nam::detail {

bool cpu_supports(KernelPath set) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();  // models may be built from static initialisers
  switch (set) {
    case KernelPath::automatic:
    case KernelPath::generic: return true;
    case KernelPath::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case KernelPath::avx512:
      // AVX-512 also requires everything the AVX2 path needs.
      return cpu_supports(KernelPath::avx2) && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw");
  }
  return false;
#else
  return set == KernelPath::automatic || set == KernelPath::generic;
#endif
}

const KernelSet& choose_kernels(KernelPath wanted) noexcept {
  // Falls from the wanted path to slower ones. For example, avx512 on a CPU with only AVX2 and FMA
  // gives the AVX2 kernels; automatic starts at avx512, and generic never probes.
  switch (wanted) {
    case KernelPath::automatic:
    case KernelPath::avx512:
      if (cpu_supports(KernelPath::avx512)) return kAvx512Kernels;
      [[fallthrough]];
    case KernelPath::avx2:
      if (cpu_supports(KernelPath::avx2)) return kAvx2Kernels;
      [[fallthrough]];
    case KernelPath::generic: break;
  }
  return kGenericKernels;
}

}  // namespace gv::nam::detail
