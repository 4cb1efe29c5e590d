/*
 * Replaces the global new and delete operators with ones that forward to malloc and free and,
 * while g_alloc_counting is set, add one to g_alloc_count for each allocation and each free of a
 * non-null pointer. allocations() in the header sets the flag around the code under test.
 */
#include "amp/alloc_trap.h"

#include <cstdlib>
#include <new>

namespace gv::amp::testing {
std::atomic<bool> g_alloc_counting{false};
std::atomic<long> g_alloc_count{0};
}  // namespace gv::amp::testing

namespace {
void count() {
  // Relaxed ordering is enough: the count is only a tally, read after counting stops.
  if (gv::amp::testing::g_alloc_counting.load(std::memory_order_relaxed))
    gv::amp::testing::g_alloc_count.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t n) {
  count();
  // A zero-size request becomes one byte, so new still returns a distinct non-null pointer; a
  // failure throws bad_alloc.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  count();
  // The nothrow form returns null on failure instead of throwing.
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Out of line, so the compiler never pairs an inlined free with a new.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  // Freeing null counts nothing.
  if (p != nullptr) count();
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
