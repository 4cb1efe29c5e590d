/*
 * Two signal helpers: an in-place soft limiter used after the amp and cab stages, and a generated
 * test phrase of six decaying harmonic tones scaled to a fixed RMS.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include "amp/amp_spike.h"

namespace gv::amp {

std::span<float> soft_limit(std::span<float> y) noexcept {
  // The curve approaches 1.0 closer than a float can resolve above about
  // 3.2, so results are capped at the largest float below 1.0.
  constexpr float kBelowOne = 1.0f - std::numeric_limits<float>::epsilon() / 2.0f;
  for (float& v : y) {
    double s = v;
    if (std::isnan(s)) {
      v = 0.0f;
      continue;
    }
    // Samples at or below 0.7 in magnitude keep their value. Above it the tanh knee maps 1.0 to
    // about 0.928, and the clamp makes ±infinity land at the cap.
    s = std::clamp(s, -4.0, 4.0);
    const double a = std::fabs(s);
    if (a > 0.7) {
      const double l = 0.7 + 0.3 * std::tanh((a - 0.7) / 0.3);
      v = std::min(static_cast<float>(l), kBelowOne);
      if (s < 0.0) v = -v;
    }
  }
  return y;
}

std::vector<float> ref_lick(double sr, double seconds) {
  static constexpr double kNotes[] = {82.41, 110.0, 146.83, 196.0, 110.0, 164.81};
  // Each tone lasts total/6 samples, and at least one, with its decay restarting at zero. 2 s at
  // 48000 Hz gives six tones of 16000 samples, while 100 samples in all give 96.
  const long total = static_cast<long>(std::trunc(sr * seconds));
  const long step = std::max(1L, total / 6);
  std::vector<double> x;
  x.reserve(static_cast<std::size_t>(step) * 6);
  const double tau = 2.0 * std::numbers::pi;
  for (double f : kNotes) {
    for (long k = 0; k < step; ++k) {
      const double t = static_cast<double>(k) / sr;
      const double env = std::exp(-5.0 * t);
      x.push_back(env * (std::sin(tau * f * t) + 0.5 * std::sin(tau * 2.0 * f * t) +
                         0.25 * std::sin(tau * 3.0 * f * t)));
    }
  }
  double sq = 0.0;
  for (double v : x) sq += v * v;
  // With one sample per tone every sample is sin(0) = 0, and the tiny offset keeps the division
  // finite.
  const double rms = std::sqrt(sq / static_cast<double>(x.size())) + 1e-9;
  const double g = 0.1778279410038923 / rms;
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i] * g);
  return out;
}

}  // namespace gv::amp
