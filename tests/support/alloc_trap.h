#pragma once
// A trap for heap use on the audio path. A test binary that links the
// gv_alloc_trap object library has every form of the global operator new and
// delete replaced by counting ones: plain, array, nothrow, sized, and their
// aligned variants. Outside the sanitizer builds (whose run-times own the C
// allocator) malloc, calloc, realloc, the aligned C allocations and free are
// counted as well, which is where Eigen's temporaries come from. Code built
// with EIGEN_RUNTIME_NO_MALLOC also has Eigen's own allocation switch turned
// off while the trap is armed; builds with assertions then stop at the first
// Eigen temporary with Eigen's message.
//
// Threads: the counter is process-wide; arm it around calls made by one
// thread while no other thread allocates.

#include <atomic>

#ifdef EIGEN_RUNTIME_NO_MALLOC
#include <Eigen/Core>
#endif

namespace gv::testing {

extern std::atomic<bool> g_alloc_counting;
extern std::atomic<long> g_alloc_count;

// The allocations and frees made while fn runs.
template <class F>
long allocations(F&& fn) {
  g_alloc_count = 0;
#ifdef EIGEN_RUNTIME_NO_MALLOC
  Eigen::internal::set_is_malloc_allowed(false);
#endif
  g_alloc_counting = true;
  fn();
  g_alloc_counting = false;
#ifdef EIGEN_RUNTIME_NO_MALLOC
  Eigen::internal::set_is_malloc_allowed(true);
#endif
  return g_alloc_count.load();
}

}  // namespace gv::testing
