// The tuner's accuracy against aubio's yin on the same signals: plucked
// guitar-like tones (harmonics, decay, a little noise) from 61.7 Hz to
// 1.2 kHz, in two timbres, written as WAV files and read by both. For each
// tone, over the same 4096-sample windows hopping through the first second
// of the note, the table gives the mean and the worst error in cents, and
// the windows named an octave (or more) off or not at all.
//
// amp_tuner_bench [HOP]   (needs aubiopitch from aubio-tools on the PATH)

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
  double sum = 0.0, worst = 0.0;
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
    sum += std::abs(c);
    worst = std::max(worst, std::abs(c));
    ++n;
  }
  [[nodiscard]] double mean() const { return n ? sum / n : 0.0; }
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
  std::printf("%-9s %-5s | %-29s | %-29s\n", "", "", "ours: mean  worst  oct  miss", "aubio yin: mean  worst  oct  miss");
  Score all_ours, all_aubio;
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
      Score ours, aubio;
      for (const auto& [end, hz] : theirs) {
        if (end < static_cast<long>(kFrom * kSr) || end > static_cast<long>(kTo * kSr)) continue;
        if (end < static_cast<long>(kWindow) || end > static_cast<long>(x.size())) continue;
        const auto t0 = std::chrono::steady_clock::now();
        const double mine = gv::amp::pitch_hz(std::span<const float>(x.data() + end - kWindow, kWindow), kSr);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++estimates;
        ours.add(mine, f0);
        aubio.add(hz, f0);
        all_ours.add(mine, f0);
        all_aubio.add(hz, f0);
      }
      std::printf("%7.2f Hz %-5s | %9.3f %6.3f %4d %5d | %15.3f %6.3f %4d %5d\n", f0, weak < 1 ? "weak" : "full",
                  ours.mean(), ours.worst, ours.octave, ours.missed, aubio.mean(), aubio.worst, aubio.octave,
                  aubio.missed);
    }
  }
  std::printf("all tones             | %9.3f %6.3f %4d %5d | %15.3f %6.3f %4d %5d\n", all_ours.mean(), all_ours.worst,
              all_ours.octave, all_ours.missed, all_aubio.mean(), all_aubio.worst, all_aubio.octave,
              all_aubio.missed);
  std::printf("ours: %.3f ms per estimate over %ld windows\n", estimates ? spent / estimates * 1e3 : 0.0, estimates);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
