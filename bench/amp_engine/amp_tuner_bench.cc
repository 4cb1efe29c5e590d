// The tuner's accuracy against aubio's yin on the same signals: plucked
// guitar-like tones (harmonics, decay, a little noise) from 61.7 Hz to
// 1.2 kHz, in two timbres, written as WAV files and read by both. For each
// tone, over the same 4096-sample windows hopping through the first second
// of the note, the table gives the mean and the worst error in cents, and
// the windows named an octave (or more) off or not at all. A third column
// shows the plain method the tuner grew from (Hann window, autocorrelation,
// the highest peak after the first rise, a parabola through it), whose
// sharp low strings and octave slips the tuner's estimator mends.
//
// amp_tuner_bench [HOP]   (needs aubiopitch from aubio-tools on the PATH)

#include <fftw3.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "amp/amp_engine_tuner.h"
#include "amp/amp_test_tones.h"

namespace {

constexpr int kSr = 48000;
constexpr std::size_t kWindow = 4096;
constexpr double kSeconds = 1.3;
constexpr double kFrom = 0.1, kTo = 1.1;  // the windows measured, by their end, in seconds

struct Score {
  double signed_sum = 0.0, worst = 0.0;
  int n = 0, octave = 0, missed = 0;
  void add(double hz, double truth) {
    if (!(hz > 0.0)) {
      ++missed;
      return;
    }
    const double c = gv::amp::testing::cents(hz, truth);
    if (std::abs(c) > 600.0) {
      ++octave;
      return;
    }
    signed_sum += c;
    worst = std::max(worst, std::abs(c));
    ++n;
  }
  // Mean (signed) error, worst |error|, octave slips, misses.
  [[nodiscard]] std::string row(int width) const {
    char b[96];
    std::snprintf(b, sizeof b, "%*.3f %6.3f %3d %4d", width, n ? signed_sum / n : 0.0, worst, octave, missed);
    return b;
  }
};

void write_wav(const std::filesystem::path& p, const std::vector<float>& x) {
  SF_INFO info{};
  info.samplerate = kSr;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
  sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
  sf_close(f);
}

// The plain method: Hann window, linear autocorrelation by FFT, the first
// lag where it rises, the highest lag after that, a parabola through it.
double plain_pitch(std::span<const float> x, int sr) {
  const std::size_t n = x.size();
  const std::size_t nn = 2 * n;
  double mean = 0.0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(n);
  std::vector<double> buf(nn, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n - 1));
    buf[k] = (x[k] - mean) * w;
  }
  std::vector<fftw_complex> spec(nn / 2 + 1);
  fftw_plan f = fftw_plan_dft_r2c_1d(static_cast<int>(nn), buf.data(), spec.data(), FFTW_ESTIMATE);
  fftw_execute(f);
  fftw_destroy_plan(f);
  for (auto& c : spec) {
    c[0] = c[0] * c[0] + c[1] * c[1];
    c[1] = 0.0;
  }
  fftw_plan b = fftw_plan_dft_c2r_1d(static_cast<int>(nn), spec.data(), buf.data(), FFTW_ESTIMATE);
  fftw_execute(b);
  fftw_destroy_plan(b);
  const std::vector<double> r(buf.begin(), buf.begin() + static_cast<long>(n));
  std::size_t start = 0;
  while (start + 1 < n && !(r[start + 1] > r[start])) ++start;
  if (start + 1 >= n) return 0.0;
  std::size_t peak = start;
  for (std::size_t k = start; k < n; ++k) {
    if (r[k] > r[peak]) peak = k;
  }
  if (peak == 0 || r[peak] / (r[0] + 1e-12) < 0.5) return 0.0;
  double lag = static_cast<double>(peak);
  if (peak >= 1 && peak + 1 < n) {
    const double a = r[peak - 1], c = r[peak + 1], den = a - 2.0 * r[peak] + c;
    if (den != 0.0) lag += 0.5 * (a - c) / den;
  }
  const double freq = sr / lag;
  return freq > 60.0 && freq < 1400.0 ? freq : 0.0;
}

// aubiopitch's estimates by the sample at which each analysed window ends.
std::map<long, double> aubio_yin(const std::filesystem::path& wav, std::size_t hop) {
  const std::string cmd = "aubiopitch -i '" + wav.string() + "' -p yin -u Hz -B " + std::to_string(kWindow) +
                          " -H " + std::to_string(hop) + " -T samples 2>/dev/null";
  std::map<long, double> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  double at = 0.0, hz = 0.0;
  while (std::fscanf(p, "%lf %lf", &at, &hz) == 2) {
    // aubio stamps each window one hop before its end (measured with a
    // tone that changes at a known sample).
    out[std::lround(at) + static_cast<long>(hop)] = hz;
  }
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t hop = argc > 1 ? static_cast<std::size_t>(std::max(64, std::atoi(argv[1]))) : 1024;
  if (std::system("command -v aubiopitch >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "aubiopitch not found: install aubio-tools (scripts/install-deps.sh)\n");
    return 1;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("gv_tuner_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const double tones[] = {61.74, 65.41, 73.42, 82.41, 98.0,   110.0,  123.47, 146.83,  164.81, 196.0,
                          246.94, 329.63, 440.0, 523.25, 659.26, 783.99, 880.0,  987.77, 1046.5, 1174.66, 1200.0};
  std::printf("window %zu samples at %d Hz, hop %zu, windows ending %.1f-%.1f s after the pluck\n", kWindow, kSr, hop,
              kFrom, kTo);
  std::printf("cents: mean signed error (+ is sharp), worst |error|; oct: windows an octave or more off; miss: no note\n");
  std::printf("%-15s | %-26s | %-34s | %-26s\n", "", "ours: mean  worst oct miss", "aubio yin: mean  worst oct miss",
              "plain: mean  worst oct miss");
  Score all_ours, all_aubio, all_plain;
  double spent = 0.0;
  long estimates = 0;
  for (double weak : {1.0, 0.3}) {
    for (double f0 : tones) {
      gv::amp::testing::Pluck p;
      p.f0 = f0;
      p.fundamental = weak;
      p.seed = static_cast<unsigned>(f0 * 10);
      const std::vector<float> x = gv::amp::testing::pluck_tone(p, kSr, kSeconds);
      const auto wav = dir / ("tone_" + std::to_string(static_cast<int>(f0 * 100)) + ".wav");
      write_wav(wav, x);
      const std::map<long, double> theirs = aubio_yin(wav, hop);
      Score ours, aubio, plain;
      for (const auto& [end, hz] : theirs) {
        if (end < static_cast<long>(kFrom * kSr) || end > static_cast<long>(kTo * kSr)) continue;
        if (end < static_cast<long>(kWindow) || end > static_cast<long>(x.size())) continue;
        const auto t0 = std::chrono::steady_clock::now();
        const double mine = gv::amp::pitch_hz(std::span<const float>(x.data() + end - kWindow, kWindow), kSr);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++estimates;
        const double old = plain_pitch(std::span<const float>(x.data() + end - kWindow, kWindow), kSr);
        ours.add(mine, f0);
        aubio.add(hz, f0);
        plain.add(old, f0);
        all_ours.add(mine, f0);
        all_aubio.add(hz, f0);
        all_plain.add(old, f0);
      }
      std::printf("%7.2f Hz %-4s | %s | %s | %s\n", f0, weak < 1 ? "weak" : "full", ours.row(11).c_str(),
                  aubio.row(16).c_str(), plain.row(12).c_str());
    }
  }
  std::printf("all tones       | %s | %s | %s\n", all_ours.row(11).c_str(), all_aubio.row(16).c_str(),
              all_plain.row(12).c_str());
  std::printf("ours: %.3f ms per estimate over %ld windows\n", estimates ? spent / estimates * 1e3 : 0.0, estimates);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
