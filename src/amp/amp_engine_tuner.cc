#include "amp/amp_engine_tuner.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <numbers>

#include "amp/amp_engine_num.h"

namespace gv::amp {

namespace {

constexpr std::size_t kMinSamples = 1024;
constexpr double kMinRms = 0.004;
constexpr double kClarity = 0.5;
constexpr double kFirstPeak = 0.9;  // of the highest peak
constexpr double kLowHz = 60.0, kHighHz = 1400.0;
// The peak search looks at the signal below this frequency: enough
// harmonics of any note in range, and little of the hiss above them.
constexpr double kSearchHz = 6000.0;
// The refinement uses the harmonics up to this one: the partials that carry
// a plucked note's pitch, without the noise between and above them (the
// band ends half-way to the next harmonic, where a note has no energy).
constexpr double kRefineHarmonics = 5.0;

// One FFT size's plans, buffers and the Hann window's power spectrum. FFTW's
// planner is not thread-safe and the buffers are shared, so every use holds
// the cache's mutex (the tuner is polled a few times a second).
struct Plan {
  int n = 0;   // window length
  int nn = 0;  // FFT length, 2n
  double* in = nullptr;
  fftw_complex* spec = nullptr;
  fftw_plan fwd = nullptr, inv = nullptr;
  std::vector<double> window;   // symmetric Hann of n points
  std::vector<double> wpower;   // |FFT(window, zero-extended)|^2, nn/2 + 1 bins
  std::vector<double> wauto;    // the window's own autocorrelation, lags 0 .. n-1
  unsigned long long used = 0;  // last use, for eviction
  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() {
    if (fwd != nullptr) fftw_destroy_plan(fwd);
    if (inv != nullptr) fftw_destroy_plan(inv);
    fftw_free(in);
    fftw_free(spec);
  }
};

// Window lengths are cut to a multiple of this (dropping the oldest
// samples), so hosts whose block sizes vary give a few FFT sizes, not one
// per poll; and at most kPlans sizes are kept.
constexpr std::size_t kLengthStep = 256;
constexpr std::size_t kPlans = 6;

std::mutex& plan_mutex() {
  static std::mutex m;
  return m;
}

// The plans for window length n; the least recently used size is dropped
// when more than kPlans are kept. REQUIRES: plan_mutex() held.
Plan& plan_for(int n) {
  static auto* cache = new std::map<int, std::unique_ptr<Plan>>();
  static unsigned long long clock = 0;
  ++clock;
  auto found = cache->find(n);
  if (found != cache->end()) {
    found->second->used = clock;
    return *found->second;
  }
  if (cache->size() >= kPlans) {
    auto oldest = std::min_element(cache->begin(), cache->end(),
                                   [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
    cache->erase(oldest);
  }
  auto& slot = (*cache)[n];
  auto p = std::make_unique<Plan>();
  p->n = n;
  p->nn = 2 * n;
  p->used = clock;
  p->in = fftw_alloc_real(static_cast<std::size_t>(p->nn));
  p->spec = fftw_alloc_complex(static_cast<std::size_t>(p->nn / 2 + 1));
  p->fwd = fftw_plan_dft_r2c_1d(p->nn, p->in, p->spec, FFTW_ESTIMATE);
  p->inv = fftw_plan_dft_c2r_1d(p->nn, p->spec, p->in, FFTW_ESTIMATE);
  p->window.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    p->window[static_cast<std::size_t>(k)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / (n - 1));
  }
  // The window's autocorrelation, the same way the signal's is computed.
  std::fill(p->in, p->in + p->nn, 0.0);
  std::copy(p->window.begin(), p->window.end(), p->in);
  fftw_execute(p->fwd);
  p->wpower.resize(static_cast<std::size_t>(p->nn / 2 + 1));
  for (int m = 0; m <= p->nn / 2; ++m) {
    const double re = p->spec[m][0], im = p->spec[m][1];
    p->wpower[static_cast<std::size_t>(m)] = re * re + im * im;
    p->spec[m][0] = re * re + im * im;
    p->spec[m][1] = 0.0;
  }
  fftw_execute(p->inv);
  p->wauto.assign(p->in, p->in + n);
  for (double& v : p->wauto) v /= p->nn;
  slot = std::move(p);
  return *slot;
}

// An autocorrelation at a fractional lag, with its first two derivatives,
// from its power spectrum: the exact trigonometric interpolation of the
// integer lags (r is the inverse real FFT of the power).
struct Curve {
  double v = 0.0, d1 = 0.0, d2 = 0.0;
};
Curve at_lag(const std::vector<double>& power, int nn, double tau, int top) {
  const int half = std::min(nn / 2, top);
  const double w = 2.0 * std::numbers::pi / nn;
  // e^{i w m tau} by rotation, renormalised now and then.
  const std::complex<double> step = std::polar(1.0, w * tau);
  std::complex<double> rot(1.0, 0.0);
  Curve c;
  c.v = power[0];
  for (int m = 1; m <= half; ++m) {
    rot *= step;
    if ((m & 255) == 0) rot = std::polar(1.0, w * tau * m);
    const double weight = (m == nn / 2 ? 1.0 : 2.0) * power[static_cast<std::size_t>(m)];
    const double wm = w * m;
    c.v += weight * rot.real();
    c.d1 -= weight * wm * rot.imag();
    c.d2 -= weight * wm * wm * rot.real();
  }
  c.v /= nn;
  c.d1 /= nn;
  c.d2 /= nn;
  return c;
}

}  // namespace

double pitch_hz(std::span<const float> x, int sr) {
  if (x.size() < kMinSamples || sr <= 0) return 0.0;
  x = x.last(x.size() - x.size() % kLengthStep);
  const std::size_t n = x.size();
  double mean = 0.0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(n);
  double energy = 0.0;
  for (float v : x) energy += (v - mean) * (v - mean);
  if (std::sqrt(energy / static_cast<double>(n)) < kMinRms) return 0.0;

  std::lock_guard lk(plan_mutex());
  Plan& p = plan_for(static_cast<int>(n));
  std::fill(p.in, p.in + p.nn, 0.0);
  for (std::size_t k = 0; k < n; ++k) p.in[k] = (x[k] - mean) * p.window[k];
  fftw_execute(p.fwd);
  std::vector<double> power(static_cast<std::size_t>(p.nn / 2 + 1));
  for (int m = 0; m <= p.nn / 2; ++m) {
    const double re = p.spec[m][0], im = p.spec[m][1];
    power[static_cast<std::size_t>(m)] = re * re + im * im;
    p.spec[m][0] = static_cast<double>(m) * sr <= kSearchHz * p.nn ? power[static_cast<std::size_t>(m)] : 0.0;
    p.spec[m][1] = 0.0;
  }
  fftw_execute(p.inv);

  // Lags up to the period of 60 Hz, and no further than half the window,
  // where the window's own autocorrelation still carries enough weight for
  // the division to be trusted. Shorter periods than 1400 Hz's stay in the
  // search, so a note above the range is not named by its lower octave.
  const int hi = std::min(static_cast<int>(std::ceil(sr / kLowHz)) + 1, static_cast<int>(n / 2));
  if (hi < 4) return 0.0;
  std::vector<double> r(static_cast<std::size_t>(hi + 2));
  for (int k = 0; k < hi + 2; ++k) r[static_cast<std::size_t>(k)] = p.in[k] / p.nn / p.wauto[static_cast<std::size_t>(k)];
  const double r0 = r[0] + 1e-12;

  // Start where the curve first rises. Each stretch of positive values
  // after that holds one candidate, its highest lag (noise may leave small
  // wiggles on a peak's flank; they never count as peaks of their own),
  // measured at its parabola's vertex so a sharp peak between two lags is
  // not undersold against a broader one at a multiple of the period.
  int start = 1;
  while (start < hi && !(r[static_cast<std::size_t>(start + 1)] > r[static_cast<std::size_t>(start)])) ++start;
  if (start >= hi) return 0.0;
  struct Peak {
    int lag;
    double height;
    double frac;
  };
  std::vector<Peak> peaks;
  double best = 0.0;
  int top = -1;
  auto close = [&] {
    if (top < 0) return;
    const std::size_t k = static_cast<std::size_t>(top);
    const double a = r[k - 1], b = r[k], c = r[k + 1];
    const double den = a - 2.0 * b + c;
    const double d = den != 0.0 ? std::clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0.0;
    const double h = b - 0.25 * (a - c) * d;
    peaks.push_back({top, h, d});
    best = std::max(best, h);
    top = -1;
  };
  for (int k = start; k <= hi; ++k) {
    const double v = r[static_cast<std::size_t>(k)];
    if (v <= 0.0) {
      close();
      continue;
    }
    if (top < 0 || v > r[static_cast<std::size_t>(top)]) top = k;
  }
  close();
  if (peaks.empty() || best <= 0.0) return 0.0;
  const Peak* chosen = &peaks.front();
  for (const Peak& pk : peaks) {
    if (pk.height >= kFirstPeak * best) {
      chosen = &pk;
      break;
    }
  }
  if (chosen->height / r0 < kClarity) return 0.0;

  // Refine on the interpolated curves: the maximum of r / r_window near the
  // vertex, by Newton steps on the derivative of its logarithm.
  double tau = chosen->lag + chosen->frac;
  const int band = static_cast<int>((kRefineHarmonics + 0.5) * p.nn / tau);
  for (int it = 0; it < 6; ++it) {
    const Curve s = at_lag(power, p.nn, tau, band);
    const Curve w = at_lag(p.wpower, p.nn, tau, band);
    if (s.v <= 0.0 || w.v <= 0.0) break;
    const double g1 = s.d1 / s.v - w.d1 / w.v;
    const double g2 = (s.d2 * s.v - s.d1 * s.d1) / (s.v * s.v) - (w.d2 * w.v - w.d1 * w.d1) / (w.v * w.v);
    if (!(g2 < 0.0)) break;
    const double next = std::clamp(tau - g1 / g2, chosen->lag - 1.0, chosen->lag + 1.0);
    const bool done = std::abs(next - tau) < 1e-7;
    tau = next;
    if (done) break;
  }
  const double freq = sr / tau;
  if (!(freq > kLowHz && freq < kHighHz)) return 0.0;
  return freq;
}

Json note_record(double freq) {
  Json r = Json::object();
  if (!(freq > kLowHz && freq < kHighHz)) {
    r["note"] = nullptr;
    return r;
  }
  const double midi = 69.0 + 12.0 * std::log2(freq / 440.0);
  const long long nearest = round_even(midi);
  const std::string_view name = NOTE_NAMES[static_cast<std::size_t>(((nearest % 12) + 12) % 12)];
  const long long octave = (nearest >= 0 ? nearest / 12 : (nearest - 11) / 12) - 1;
  r["note"] = std::string(name) + std::to_string(octave);
  r["name"] = std::string(name);
  r["cents"] = round_even((midi - static_cast<double>(nearest)) * 100.0);
  r["freq"] = round_digits(freq, 1);
  return r;
}

Json pitch(std::span<const float> x, int sr) { return note_record(pitch_hz(x, sr)); }

// ---------------------------------------------------------------- window

std::size_t TunerWindow::blocks_for(long block) noexcept {
  if (block <= 0) return 8;
  return std::max<std::size_t>(8, static_cast<std::size_t>(4096 / block));
}

TunerWindow::TunerWindow(std::size_t max_blocks, std::size_t max_block_frames)
    : max_blocks_(std::max<std::size_t>(1, max_blocks)), max_frames_(std::max<std::size_t>(1, max_block_frames)) {
  // Twice what the kept blocks can span, so a reader copying the newest
  // blocks has a whole window of slack before the writer laps it.
  const std::size_t size = std::bit_ceil(2 * max_blocks_ * max_frames_);
  mask_ = size - 1;
  ring_ = std::make_unique<std::atomic<float>[]>(size);
  ends_ = std::make_unique<std::atomic<unsigned long long>[]>(2 * max_blocks_ + 2);
}

void TunerWindow::push(std::span<const float> block) noexcept {
  if (block.empty()) return;
  if (block.size() > max_frames_) block = block.subspan(block.size() - max_frames_);
  const unsigned long long w = written_.load(std::memory_order_relaxed);
  const unsigned long long b = blocks_.load(std::memory_order_relaxed);
  // Release stores: a reader that loads any of these values (acquire) also
  // sees the counters this push started from, so it can tell that it was
  // overtaken.
  for (std::size_t k = 0; k < block.size(); ++k) ring_[(w + k) & mask_].store(block[k], std::memory_order_release);
  ends_[b % (2 * max_blocks_ + 2)].store(w + block.size(), std::memory_order_release);
  written_.store(w + block.size(), std::memory_order_release);
  blocks_.store(b + 1, std::memory_order_release);
}

void TunerWindow::snapshot(std::vector<float>& out) const {
  const std::size_t slots = 2 * max_blocks_ + 2;
  for (int attempt = 0; attempt < 16; ++attempt) {
    out.clear();
    const unsigned long long b = blocks_.load(std::memory_order_acquire);
    if (b == 0) return;
    const unsigned long long k = std::min<unsigned long long>(b, max_blocks_);
    const unsigned long long end = ends_[(b - 1) % slots].load(std::memory_order_acquire);
    const unsigned long long begin = b == k ? 0 : ends_[(b - k - 1) % slots].load(std::memory_order_acquire);
    if (end < begin || end - begin > mask_ + 1) continue;
    out.resize(static_cast<std::size_t>(end - begin));
    for (unsigned long long q = begin; q < end; ++q) {
      out[static_cast<std::size_t>(q - begin)] = ring_[q & mask_].load(std::memory_order_acquire);
    }
    // Anything the writer overwrote meanwhile came from a push whose start
    // counters these loads see: check that no such push could have reached
    // what was copied.
    const unsigned long long b2 = blocks_.load(std::memory_order_acquire);
    const unsigned long long w2 = written_.load(std::memory_order_acquire);
    const bool ends_ok = b2 - (b - k) + 1 < slots;
    const bool samples_ok = w2 + max_frames_ <= begin + mask_ + 1;
    if (ends_ok && samples_ok) return;
  }
  out.clear();
}

Json tuner_record(const TunerWindow* window, bool running, int sr) {
  Json r;
  if (running && window != nullptr) {
    std::vector<float> x;
    window->snapshot(x);
    r = pitch(x, sr > 0 ? sr : 48000);
  } else {
    r = Json::object();
    r["note"] = nullptr;
  }
  r["running"] = running;
  return r;
}

}  // namespace gv::amp
