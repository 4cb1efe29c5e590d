#pragma once
// A trap that counts heap allocations and frees, for the tests of what runs
// on the audio thread. A test binary that links alloc_trap.cc has its global
// operator new and delete replaced by counting ones.

#include <atomic>

namespace gv::amp::testing {

extern std::atomic<bool> g_alloc_counting;
extern std::atomic<long> g_alloc_count;

// Counts the allocations and frees made by fn.
template <class F>
long allocations(F&& fn) {
  g_alloc_count = 0;
  g_alloc_counting = true;
  fn();
  g_alloc_counting = false;
  return g_alloc_count.load();
}

}  // namespace gv::amp::testing
