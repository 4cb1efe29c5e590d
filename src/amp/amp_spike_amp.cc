#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "amp/amp_spike.h"
#include "nam_rt/nam_model.h"

namespace gv::amp {

namespace {

struct CalStore {
  mutable std::mutex m;
  std::map<std::pair<std::string, int>, double> entries;
};

CalStore& cal_store() {
  static auto* s = new CalStore;  // never destroyed: daemon threads may build stages at exit
  return *s;
}

// The makeup that brings the reference lick, run through the model at unity
// in blocks of `block`, to target_db RMS after four blocks of warm-up.
double measure(nam::NamModel& model, double sr, int block, double target_db) {
  std::vector<float> x = ref_lick(sr);
  const long len = static_cast<long>(x.size());
  // A lick of four blocks or fewer leaves nothing after the warm-up; such
  // blocks are halved until it holds at least five (the model's output does
  // not depend on how the stream is cut).
  long blk = std::max(1, block);
  while (len / blk <= 4 && blk > 1) blk /= 2;
  const long n = len / blk * blk;
  std::vector<float> y(static_cast<std::size_t>(n));
  for (long i = 0; i < n; i += blk) model.process(x.data() + i, y.data() + i, static_cast<int>(blk));
  double sq = 0.0;
  long count = 0;
  for (long i = 4 * blk; i < n; ++i, ++count) sq += static_cast<double>(y[static_cast<std::size_t>(i)]) * y[static_cast<std::size_t>(i)];
  const double rms = std::sqrt(count > 0 ? sq / static_cast<double>(count) : 0.0) + 1e-9;
  const double mk = std::pow(10.0, (target_db - 20.0 * std::log10(rms)) / 20.0);
  return std::clamp(mk, 0.05, 40.0);
}

}  // namespace

std::optional<double> CalibrationCache::find(const std::string& path, int sr) const {
  CalStore& s = cal_store();
  std::lock_guard lock(s.m);
  auto it = s.entries.find({path, sr});
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

void CalibrationCache::store(const std::string& path, int sr, double makeup) {
  CalStore& s = cal_store();
  std::lock_guard lock(s.m);
  s.entries.emplace(std::make_pair(path, sr), makeup);
}

std::size_t CalibrationCache::size() const {
  CalStore& s = cal_store();
  std::lock_guard lock(s.m);
  return s.entries.size();
}

CalibrationCache& cal() {
  static CalibrationCache c;
  return c;
}

Amp::Amp(const std::string& path, double sr, int block, double drive, double target_db, double out_db)
    : dsp_(std::make_unique<nam::NamModel>(path, sr, block)), drive_(drive) {
  const double exp = dsp_->expected_sample_rate();
  const int isr = static_cast<int>(std::trunc(sr));
  if (exp > 0 && std::fabs(exp - sr) > 1.0) {
    std::printf("  ! model expects %.0f Hz but stream is %d Hz \u2014 tone will be off; run --sr %.0f\n", exp, isr,
                exp);
  }
  auto cached = cal().find(path, isr);
  if (!cached) {
    cached = measure(*dsp_, sr, block, target_db);
    cal().store(path, isr, *cached);
    dsp_->reset(sr, block);
  }
  makeup_ = *cached * std::pow(10.0, out_db / 20.0);
  name_ = std::filesystem::path(path).filename().string();
  std::printf("  amp: %s  expected_sr=%.0f  drive=%.2f  makeup=%.2fx\n", name_.c_str(), exp, drive, makeup_);
  std::fflush(stdout);
}

Amp::~Amp() = default;

void Amp::process(std::span<float> x) noexcept {
  const double drive = drive_.load(std::memory_order_relaxed);
  for (float& v : x) v = static_cast<float>(v * drive);
  dsp_->process(x.data(), x.data(), static_cast<int>(x.size()));
  for (float& v : x) v = static_cast<float>(v * makeup_);
}

}  // namespace gv::amp
