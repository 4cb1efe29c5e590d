#pragma once
// Synthetic guitar-like tones for the tuner's tests and benchmark: a plucked
// string's harmonic series (amplitudes falling as 1/k, shaped by the pluck
// position, with an adjustable fundamental), each harmonic decaying faster
// the higher it is, plus a little white noise. Deterministic for a seed.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace gv::amp::testing {

struct Pluck {
  double f0 = 110.0;        // Hz
  double pluck = 0.2;       // pluck position along the string (0..0.5); 0 gives plain 1/k
  double fundamental = 1;   // weight of the first harmonic (below 1: a weak fundamental)
  double decay = 1.5;       // 1/s of the fundamental; harmonic k decays at decay * (1 + 0.4 (k - 1))
  double noise = 1e-3;      // white noise, standard deviation
  double top_hz = 10000.0;  // highest harmonic kept
  unsigned seed = 1;
};

// count samples of the tone at rate sr from sample `start` after the pluck,
// scaled so the pluck's first instant peaks near 0.5.
inline std::vector<float> pluck_span(const Pluck& p, int sr, std::size_t start, std::size_t count) {
  std::vector<double> y(count, 0.0);
  std::mt19937 rng(p.seed);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  const double top = std::min(0.45 * sr, p.top_hz);
  double sum = 0.0;
  for (int k = 1; k * p.f0 < top; ++k) {
    double a = 1.0 / k;
    if (p.pluck > 0) a *= std::abs(std::sin(std::numbers::pi * k * p.pluck)) / std::sin(std::numbers::pi * p.pluck);
    if (k == 1) a *= p.fundamental;
    sum += a;
    const double d = p.decay * (1.0 + 0.4 * (k - 1));
    const double w = 2.0 * std::numbers::pi * k * p.f0 / sr;
    const double ph = phase(rng);
    for (std::size_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(start + i);
      y[i] += a * std::exp(-d * t / sr) * std::sin(w * t + ph);
    }
  }
  std::normal_distribution<double> nd(0.0, p.noise);
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>((sum > 0 ? 0.5 * y[i] / sum : 0.0) + nd(rng));
  return out;
}

inline std::vector<float> pluck_tone(const Pluck& p, int sr, double seconds) {
  return pluck_span(p, sr, 0, static_cast<std::size_t>(seconds * sr));
}

// Cents from the truth.
inline double cents(double f, double truth) { return 1200.0 * std::log2(f / truth); }

}  // namespace gv::amp::testing
