#pragma once
// The level meters: input and output peaks that the audio callbacks lift and
// each reading decays, and the meter record the panel polls.
//
// Threads: lift_in/lift_out run on audio threads and never lock or wait;
// read() runs on request threads. A lift and a decay that cross may lose one
// of the two (a peak of one block shown at 0.55 of its value, or a decay
// skipped); nothing else is promised, nothing more is needed.

#include <atomic>
#include <span>

#include "common/json.h"

namespace gv::amp {

// The factor each reading leaves of the peaks.
inline constexpr double METER_DECAY = 0.55;

// The largest absolute sample of a block, 0 when empty.
float peak(std::span<const float> block) noexcept;

// {"in", "out", "latency_ms", "running"}: the peaks rounded to 4 decimals,
// the latency to 1.
Json meter_record(double in, double out, double latency_ms, bool running);

class PeakMeters {
 public:
  // Audio threads: raise a peak when p is larger.
  void lift_in(float p) noexcept { lift(in_, p); }
  void lift_out(float p) noexcept { lift(out_, p); }

  // Request threads: the record from the current peaks, after which both
  // peaks are multiplied by METER_DECAY.
  Json read(double latency_ms, bool running);

  [[nodiscard]] double in() const noexcept { return in_.load(std::memory_order_relaxed); }
  [[nodiscard]] double out() const noexcept { return out_.load(std::memory_order_relaxed); }

 private:
  static void lift(std::atomic<double>& m, double p) noexcept {
    if (p > m.load(std::memory_order_relaxed)) m.store(p, std::memory_order_relaxed);
  }
  std::atomic<double> in_{0.0};
  std::atomic<double> out_{0.0};
};

}  // namespace gv::amp
