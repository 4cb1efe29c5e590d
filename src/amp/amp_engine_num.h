#pragma once
// Rounding as the engine's records write their figures.

#include <cmath>

namespace gv::amp {

// To the nearest whole number, halves to the even neighbour (0.5 -> 0,
// 1.5 -> 2). Values beyond the range of long long saturate.
inline long long round_even(double x) noexcept {
  if (std::isnan(x)) return 0;
  const double r = std::nearbyint(x);
  if (r >= 9.2e18) return 9'200'000'000'000'000'000LL;
  if (r <= -9.2e18) return -9'200'000'000'000'000'000LL;
  return static_cast<long long>(r);
}

// To the given number of decimals, halves to even at that digit.
inline double round_digits(double x, int digits) noexcept {
  if (!std::isfinite(x)) return x;
  const double scale = std::pow(10.0, digits);
  const double r = std::nearbyint(x * scale) / scale;
  return std::isfinite(r) ? r : x;
}

}  // namespace gv::amp
