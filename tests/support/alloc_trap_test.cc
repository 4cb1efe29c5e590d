// The allocation trap sees every way to the heap: each form of operator new
// and delete, the C allocator and Eigen's temporaries.

#include "support/alloc_trap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include <Eigen/Core>

namespace gv::testing {
namespace {

struct Case {
  const char* what;
  std::function<void()> fn;
  long count;  // allocations plus frees
};

TEST(AllocTrap, CountsEveryFormOfNewAndDelete) {
  constexpr auto kAlign = std::align_val_t{64};
  const std::nothrow_t& nt = std::nothrow;
  const Case cases[] = {
      {"new/delete", [] { ::operator delete(::operator new(24)); }, 2},
      {"new[]/delete[]", [] { ::operator delete[](::operator new[](24)); }, 2},
      {"nothrow new/delete", [&] { ::operator delete(::operator new(24, nt), nt); }, 2},
      {"nothrow new[]/delete[]", [&] { ::operator delete[](::operator new[](24, nt), nt); }, 2},
      {"sized delete", [] { ::operator delete(::operator new(24), 24); }, 2},
      {"sized delete[]", [] { ::operator delete[](::operator new[](24), 24); }, 2},
      {"aligned new/delete", [&] { ::operator delete(::operator new(24, kAlign), kAlign); }, 2},
      {"aligned new[]/delete[]", [&] { ::operator delete[](::operator new[](24, kAlign), kAlign); }, 2},
      {"aligned sized delete", [&] { ::operator delete(::operator new(24, kAlign), 24, kAlign); }, 2},
      {"aligned sized delete[]", [&] { ::operator delete[](::operator new[](24, kAlign), 24, kAlign); }, 2},
      {"aligned nothrow new/delete", [&] { ::operator delete(::operator new(24, kAlign, nt), kAlign, nt); }, 2},
      {"aligned nothrow new[]/delete[]",
       [&] { ::operator delete[](::operator new[](24, kAlign, nt), kAlign, nt); }, 2},
      {"delete of null", [] { ::operator delete(nullptr); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(allocations(c.fn), c.count) << c.what;
}

TEST(AllocTrap, AlignedFormsHonourTheAlignment) {
  for (std::size_t al : {16u, 64u, 256u, 4096u}) {
    void* p = ::operator new(100, std::align_val_t{al});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % al, 0u) << al;
    ::operator delete(p, std::align_val_t{al});
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Called through pointers the compiler cannot see through: a malloc whose
// block is freed at once is otherwise dropped as dead code.
void* (*volatile g_malloc)(std::size_t) = std::malloc;
void* (*volatile g_calloc)(std::size_t, std::size_t) = std::calloc;
void* (*volatile g_aligned_alloc)(std::size_t, std::size_t) = std::aligned_alloc;
void (*volatile g_free)(void*) = std::free;

TEST(AllocTrap, CountsTheCAllocatorAndEigenTemporaries) {
  const Case cases[] = {
      {"malloc/free", [] { g_free(g_malloc(24)); }, 2},
      {"calloc/free", [] { g_free(g_calloc(3, 8)); }, 2},
      {"realloc", [] { std::free(std::realloc(std::malloc(8), 4096)); }, 3},
      {"aligned_alloc", [] { g_free(g_aligned_alloc(64, 128)); }, 2},
      {"posix_memalign",
       [] {
         void* p = nullptr;
         if (posix_memalign(&p, 64, 128) == 0) std::free(p);
       },
       2},
  };
  for (const Case& c : cases) EXPECT_EQ(allocations(c.fn), c.count) << c.what;

  // A dynamic-size product builds a temporary on the heap (through malloc).
  // With Eigen's switch off and assertions on, Eigen stops the test instead.
#ifdef NDEBUG
  Eigen::MatrixXf a = Eigen::MatrixXf::Ones(8, 8);
  Eigen::VectorXf v = Eigen::VectorXf::Ones(8);
  Eigen::VectorXf out(8);
  EXPECT_GT(allocations([&] { out = (a * a) * v; }), 0) << "an Eigen temporary";
  EXPECT_EQ(allocations([&] { out.noalias() = a * v; }), 0) << "an Eigen product into its destination";
#endif
}
#endif

}  // namespace
}  // namespace gv::testing
