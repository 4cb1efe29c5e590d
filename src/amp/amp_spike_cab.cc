/*
 * The cabinet stage: reads an impulse response with libsndfile, keeps its first channel, resamples
 * it linearly to the stream rate, trims and fades it, and scales it so its magnitude response
 * peaks at 1. Construction picks the direct convolver for short responses and the partitioned one
 * otherwise. process() then runs on the audio thread; when mix is below 1 it blends dry and wet in
 * fixed chunks through scratch allocated up front.
 */
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include "amp/amp_spike.h"
#include "amp/amp_spike_conv.h"

namespace gv::amp {

namespace {

constexpr std::string_view kEmptyIr = "The impulse response holds no samples.";
constexpr long kMixChunk = 256;

// Largest magnitude of the real-input DFT of x zero-extended to n points,
// bins 0 .. n/2, in 64-bit float.
double peak_magnitude(const std::vector<float>& x, std::size_t n) {
  // The twiddle table is built once; the inner loop steps its index by k modulo n, so no sine or
  // cosine runs per term.
  std::vector<double> c(n), s(n);
  for (std::size_t m = 0; m < n; ++m) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n);
    c[m] = std::cos(a);
    s[m] = std::sin(a);
  }
  double peak = 0.0;
  for (std::size_t k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    std::size_t idx = 0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      re += x[j] * c[idx];
      im -= x[j] * s[idx];
      idx += k;
      if (idx >= n) idx -= n;
    }
    peak = std::max(peak, std::hypot(re, im));
  }
  return peak;
}

std::string rate_text(double sr) {
  // Whole rates print without decimals (48000.0 gives "48000"); others go through %g.
  if (sr == std::trunc(sr) && std::fabs(sr) < 1e15) return std::to_string(static_cast<long long>(sr));
  char b[64];
  std::snprintf(b, sizeof b, "%g", sr);
  return b;
}

}  // namespace

std::vector<float> prepare_ir(std::vector<float> raw, double ir_sr, double sr, int taps) {
  if (raw.empty()) throw AmpError(std::string(kEmptyIr));
  std::vector<float> ir = std::move(raw);
  if (ir_sr != sr) {
    const std::size_t len = ir.size();
    // For example, 1536 samples taken from 44100 Hz to 48000 Hz give 1671.8, which rounds to 1672
    // output samples.
    const double want = std::nearbyint(static_cast<double>(len) * sr / ir_sr);  // halves to even
    const std::size_t n = static_cast<std::size_t>(std::max(1.0, want));
    std::vector<float> out(n);
    const double last = static_cast<double>(len - 1);
    // The step maps the first and last output samples onto ir[0] and ir[len-1]; the last index is
    // pinned so rounding cannot move it past the end.
    const double step = n > 1 ? last / static_cast<double>(n - 1) : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = (i + 1 == n && n > 1) ? last : static_cast<double>(i) * step;
      const auto j = static_cast<std::size_t>(std::floor(x));
      // Only reached at x == last, where there is no right neighbour to interpolate with.
      if (j + 1 >= len) {
        out[i] = ir[len - 1];
      } else {
        const double a = ir[j], b = ir[j + 1];
        out[i] = static_cast<float>((b - a) * (x - static_cast<double>(j)) + a);
      }
    }
    ir = std::move(out);
  }
  const auto t = static_cast<std::size_t>(std::max(1, taps));
  if (ir.size() > t) {
    ir.resize(t);
    // With taps 1536 this gives min(64, 192) = 64 faded points; below 8 taps f is 0 and no fade is
    // applied.
    const std::size_t f = std::min<std::size_t>(64, t / 8);
    for (std::size_t i = 0; i < f; ++i) {
      // A straight ramp from 1.0 to 0.0 over f points, both ends included.
      const double r = f == 1 ? 1.0 : (i + 1 == f ? 0.0 : 1.0 - static_cast<double>(i) / static_cast<double>(f - 1));
      float& v = ir[t - f + i];
      v = static_cast<float>(v * r);
    }
  }
  // At least 1024 points give short responses a fine frequency grid; an all-zero response keeps a
  // peak of 1 so the division stays finite.
  double peak = peak_magnitude(ir, std::max<std::size_t>(1024, ir.size()));
  if (peak == 0.0) peak = 1.0;
  for (float& v : ir) v = static_cast<float>(v / peak);
  return ir;
}

Cab::Cab(const std::string& path, double sr, int taps, double mix) : mix_(mix) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw AmpError(sf_strerror(nullptr));
  std::vector<float> frames(static_cast<std::size_t>(std::max<sf_count_t>(0, info.frames)) *
                            static_cast<std::size_t>(std::max(1, info.channels)));
  const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  std::vector<float> raw(static_cast<std::size_t>(std::max<sf_count_t>(0, got)));
  // Frames are interleaved, so channel 0 sits at every info.channels-th float; only the frames
  // actually read are used.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = frames[i * static_cast<std::size_t>(info.channels)];
  const double ir_sr = info.samplerate;
  ir_ = prepare_ir(std::move(raw), ir_sr, sr, taps);
  if (M() <= kDirectTaps) {
    direct_ = std::make_unique<DirectConvolver>(ir_);
  } else {
    conv_ = std::make_unique<PartitionedConvolver>(ir_);
  }
  // Sized to one mix chunk, so process() never allocates, whatever the block length.
  dry_.assign(kMixChunk, 0.0f);
  name_ = std::filesystem::path(path).filename().string();
  const double ms = static_cast<double>(ir_.size()) / sr * 1000.0;
  std::printf("  cab: %s  %.0f->%sHz  %d taps (%.0f ms)\n", name_.c_str(), ir_sr, rate_text(sr).c_str(), M(), ms);
  std::fflush(stdout);
}

Cab::~Cab() = default;

void Cab::convolve(float* x, long n) noexcept {
  if (direct_) {
    direct_->process(x, x, n);
  } else {
    conv_->process(x, x, n);
  }
}

void Cab::process(std::span<float> x) noexcept {
  // A mix of 1 or more, or NaN, takes the fully wet path and skips the dry copy.
  if (!(mix_ < 1.0)) {
    convolve(x.data(), static_cast<long>(x.size()));
    return;
  }
  for (std::size_t done = 0; done < x.size();) {
    const std::size_t c = std::min<std::size_t>(kMixChunk, x.size() - done);
    float* p = x.data() + done;
    std::copy(p, p + c, dry_.begin());
    convolve(p, static_cast<long>(c));
    // With mix 0.25, each sample becomes 0.25 of the convolved value plus 0.75 of the saved input.
    for (std::size_t i = 0; i < c; ++i) p[i] = static_cast<float>(mix_ * p[i] + (1.0 - mix_) * dry_[i]);
    done += c;
  }
}

}  // namespace gv::amp
