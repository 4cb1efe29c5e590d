/*
 * Replaces every global operator new and delete and, outside the address and thread sanitizer
 * builds, the C allocator's entry points, so that each allocation and each non-null free adds one
 * to a process-wide counter while counting is switched on. Every replacement forwards to a raw
 * allocator: the C library's internal functions when malloc itself is replaced, otherwise
 * std::malloc and its kin. The two atomics below are the only shared state, and allocations() in
 * the header arms and reads them.
 */
#include "support/alloc_trap.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace gv::testing {
std::atomic<bool> g_alloc_counting{false};
// Allocations plus non-null frees seen while the switch is on; allocations() resets it before each
// run.
std::atomic<long> g_alloc_count{0};
}  // namespace gv::testing

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer run-times own the C allocator, so malloc stays theirs and operator new reaches it
// through std::malloc.
#define GV_TRAP_C_ALLOCATOR 0
#else
#define GV_TRAP_C_ALLOCATOR 1
#endif

#if GV_TRAP_C_ALLOCATOR
// The C library's own entry points, which the replacements below forward to.
extern "C" {
// Declared so the replacements reach the library's allocator directly; going through malloc, which
// is itself replaced here, would count each operator new twice.
void* __libc_malloc(std::size_t n) noexcept;
void* __libc_calloc(std::size_t n, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t n) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t n) noexcept;
void __libc_free(void* p) noexcept;
}
#define GV_RAW_MALLOC __libc_malloc
#define GV_RAW_MEMALIGN __libc_memalign
#define GV_RAW_FREE __libc_free
#else
#define GV_RAW_MALLOC std::malloc
#define GV_RAW_MEMALIGN std::aligned_alloc
#define GV_RAW_FREE std::free
#endif

namespace {

// Relaxed ordering is enough, because only the final count is read, after the armed call returns
// on the same thread.
void count() {
  if (gv::testing::g_alloc_counting.load(std::memory_order_relaxed))
    gv::testing::g_alloc_count.fetch_add(1, std::memory_order_relaxed);
}

void* counted_new(std::size_t n) noexcept {
  count();
  // A zero-byte new must still return a distinct non-null pointer, so it asks for 1 byte.
  return GV_RAW_MALLOC(n == 0 ? 1 : n);
}

void* counted_aligned_new(std::size_t n, std::align_val_t a) noexcept {
  count();
  const auto al = static_cast<std::size_t>(a);
#if GV_TRAP_C_ALLOCATOR
  return GV_RAW_MEMALIGN(al, n == 0 ? 1 : n);
#else
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: for
  // example, n = 100 and al = 64 give (163 / 64) * 64 = 128.
  return GV_RAW_MEMALIGN(al, (n + al - 1) / al * al);  // aligned_alloc wants a multiple
#endif
}

// Out of line, so the compiler never pairs an inlined free with a new.
[[gnu::noinline]] void counted_delete(void* p) noexcept {
  // A null pointer is not counted, so deleting null scores 0.
  if (p != nullptr) count();
  GV_RAW_FREE(p);
}

}  // namespace

// ---- operator new and delete, every form ----

void* operator new(std::size_t n) {
  // The throwing forms turn a null result into bad_alloc, while the nothrow forms below hand the
  // null back.
  if (void* p = counted_new(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_new(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted_aligned_new(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = counted_aligned_new(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned_new(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned_new(n, a);
}

// Every delete form ignores the size and alignment, because the raw free takes only the pointer,
// including for blocks from memalign or aligned_alloc.
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_delete(p); }

// ---- the C allocator ----

#if GV_TRAP_C_ALLOCATOR
extern "C" {
void* malloc(std::size_t n) noexcept {
  count();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  // A realloc counts as one event even when it moves the block, so malloc, then realloc, then free
  // scores 3.
  count();
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
  count();
  return __libc_memalign(alignment, n);
}
void* memalign(std::size_t alignment, std::size_t n) noexcept {
  count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
  // The call is counted before the arguments are checked, so a rejected request still adds one.
  count();
  // The alignment must be a power of two no smaller than a pointer: 64 passes, while 48 fails
  // because 48 & 47 is 32.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* p = __libc_memalign(alignment, n);
  // On failure *out is left unchanged.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) noexcept {
  if (p != nullptr) count();
  __libc_free(p);
}
}
#endif
