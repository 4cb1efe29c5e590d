// The kernels' vector tanh stays within 2 ulp of the correctly rounded
// value and their sigmoid within 1.2e-7 of the exact value, over the whole
// float range (every 4093rd bit pattern, both signs, infinities, NaN), on
// every kernel set this CPU runs: a cheaper approximation would move the
// deep models' outputs out of tolerance one day without anyone noticing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "nam_rt/kernels.h"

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

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Bit patterns 0, 4093, 8186, ... up to +inf, the region where tanh bends
// (|x| from 1e-4 to 10) every 211th pattern, the edges, and all of it
// negated.
std::vector<float> whole_range() {
  std::vector<float> x;
  const uint32_t inf = 0x7f800000u;
  for (uint64_t b = 0; b < inf; b += 4093) x.push_back(from_bits(static_cast<uint32_t>(b)));
  for (uint32_t b = 0x38d1b717u; b < 0x41200000u; b += 211) x.push_back(from_bits(b));
  for (float v : {0.0f, 0.625f, 9.0f, 9.1f, 9.2f, 1e30f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()})
    x.push_back(v);
  const size_t half = x.size();
  for (size_t i = 0; i < half; ++i) x.push_back(-x[i]);
  x.push_back(0.5f);  // an odd count exercises the partial vector
  return x;
}

struct Path {
  const char* name;
  const KernelSet& set;
  KernelPath path;
};
const Path kPaths[] = {{"generic", kGenericKernels, KernelPath::generic},
                       {"avx2", kAvx2Kernels, KernelPath::avx2},
                       {"avx512", kAvx512Kernels, KernelPath::avx512}};

TEST(NamActivations, TanhWithinTwoUlpAndSigmoidWithinOneEighthMillionthOnEveryKernelSet) {
  const std::vector<float> x = whole_range();
  std::vector<float> want_t(x.size());
  for (size_t i = 0; i < x.size(); ++i) want_t[i] = static_cast<float>(std::tanh(static_cast<double>(x[i])));
  int ran = 0;
  for (const Path& p : kPaths) {
    if (!cpu_supports(p.path)) continue;
    ++ran;
    SCOPED_TRACE(p.name);
    std::vector<float> t(x.size()), s(x.size());
    p.set.tanh(x.data(), t.data(), static_cast<int>(x.size()));
    p.set.sigmoid(x.data(), s.data(), static_cast<int>(x.size()));
    int64_t worst_t = 0;
    double worst_s = 0;
    float at_t = 0, at_s = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const auto u = ulps(t[i], want_t[i]);
      if (u > worst_t || std::isnan(t[i])) {
        worst_t = std::isnan(t[i]) ? std::numeric_limits<int64_t>::max() : u;
        at_t = x[i];
      }
      const double e = std::fabs(static_cast<double>(s[i]) - (1.0 / (1.0 + std::exp(-static_cast<double>(x[i])))));
      if (!(e <= worst_s)) {
        worst_s = std::isnan(e) ? 1.0 : e;
        at_s = x[i];
      }
    }
    EXPECT_LE(worst_t, 2) << "tanh at x = " << at_t;
    EXPECT_LE(worst_s, 1.2e-7) << "sigmoid at x = " << at_s;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float y = 0;
    p.set.tanh(&nan, &y, 1);
    EXPECT_TRUE(std::isnan(y)) << "tanh(NaN)";
  }
  EXPECT_GE(ran, 1);
}

}  // namespace
}  // namespace gv::nam::detail
