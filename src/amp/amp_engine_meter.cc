/*
 * Finds the largest absolute sample of a block and builds the polled meter record.
 * PeakMeters::read reports both peaks and then multiplies them by 0.55, so a peak that is not
 * lifted again falls to 0.3025 of its value after two polls.
 */
#include "amp/amp_engine_meter.h"

#include <cmath>

#include "amp/amp_engine_num.h"

namespace gv::amp {

float peak(std::span<const float> block) noexcept {
  float p = 0.0f;
  // Starting from 0 makes an empty block read 0, and fmax returns the other operand for a NaN
  // sample, so NaN never reaches the meter.
  for (float v : block) p = std::fmax(p, std::fabs(v));
  return p;
}

Json meter_record(double in, double out, double latency_ms, bool running) {
  Json r = Json::object();
  r["in"] = round_digits(in, 4);
  r["out"] = round_digits(out, 4);
  r["latency_ms"] = round_digits(latency_ms, 1);
  r["running"] = running;
  return r;
}

Json PeakMeters::read(double latency_ms, bool running) {
  const double in = in_.load(std::memory_order_relaxed);
  const double out = out_.load(std::memory_order_relaxed);
  Json r = meter_record(in, out, latency_ms, running);
  in_.store(in * METER_DECAY, std::memory_order_relaxed);
  out_.store(out * METER_DECAY, std::memory_order_relaxed);
  return r;
}

}  // namespace gv::amp
