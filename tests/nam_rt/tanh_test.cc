// The kernels' vector tanh stays within 2 ulp of the correctly rounded
// value, on both instruction sets: a cheaper approximation would move the
// deep models' outputs out of tolerance one day without anyone noticing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nam_rt/wavenet.h"

namespace gv::nam::detail {
namespace {

int64_t ulps(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  // map to a monotonic integer line so +0 and -0 meet
  const int64_t la = ia < 0 ? -static_cast<int64_t>(ia & 0x7fffffff) : ia;
  const int64_t lb = ib < 0 ? -static_cast<int64_t>(ib & 0x7fffffff) : ib;
  return la > lb ? la - lb : lb - la;
}

TEST(NamTanh, WithinTwoUlpOnBothKernelPaths) {
  std::vector<float> x;
  for (float v = 1e-30f; v < 12.0f;) {
    x.push_back(v);
    x.push_back(-v);
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bits += 997;
    std::memcpy(&v, &bits, 4);
  }
  for (float v : {0.0f, -0.0f, 0.625f, -0.625f, 20.0f, -50.0f, 1e30f, -1e30f}) x.push_back(v);
  x.push_back(0.5f);  // an odd count exercises the partial vector

  struct Path {
    const char* name;
    void (*fn)(const float*, float*, int) noexcept;
    bool available;
  };
  const Path paths[] = {{"generic", tanh_generic, true}, {"avx2", tanh_avx2, cpu_has_avx2_fma()}};
  for (const Path& p : paths) {
    if (!p.available) continue;
    SCOPED_TRACE(p.name);
    std::vector<float> y(x.size());
    p.fn(x.data(), y.data(), static_cast<int>(x.size()));
    int64_t worst = 0;
    float at = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const auto u = ulps(y[i], static_cast<float>(std::tanh(static_cast<double>(x[i]))));
      if (u > worst) {
        worst = u;
        at = x[i];
      }
    }
    EXPECT_LE(worst, 2) << "at x = " << at;
  }
}

}  // namespace
}  // namespace gv::nam::detail
