// Stem resampling 44.1 -> 48 kHz: the player's conversion (to_engine_rate,
// and the whole upload path from i16 PCM bytes) against one plain libsoxr
// call in its high-quality setting on the same audio, in the same run. The
// runs alternate so drift in the machine's load hits both alike, and each is
// timed in CPU time of the whole process (a busy machine stretches wall time,
// and any helper thread a resampler starts still counts); the figure is the
// ratio of the medians (speed of ours / speed of plain libsoxr). The plain
// call allocates its output as any caller must.
//
// amp_resample_bench [SECONDS] [ROUNDS]   (defaults: a 30 s stereo stem, 7 rounds)

#include <soxr.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "amp/amp_engine_player.h"

namespace {


double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double seconds(F&& fn) {
  const double t0 = cpu_now();
  fn();
  return cpu_now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const double length = argc > 1 ? std::atof(argv[1]) : 30.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int sr = 44100, target = 48000, ch = 2;
  const long frames = static_cast<long>(length * sr);

  gv::amp::Audio stem;
  stem.frames = frames;
  stem.ch = ch;
  stem.data.resize(static_cast<std::size_t>(frames * ch));
  std::vector<std::int16_t> pcm16(stem.data.size());
  for (long k = 0; k < frames; ++k) {
    const double t = static_cast<double>(k) / sr;
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 110 * t) + 0.2 * std::sin(2 * std::numbers::pi * 2750 * t);
    for (int c = 0; c < ch; ++c) {
      stem.data[static_cast<std::size_t>(k * ch + c)] = static_cast<float>(v);
      pcm16[static_cast<std::size_t>(k * ch + c)] = static_cast<std::int16_t>(std::lrint(v * 32767));
    }
  }
  std::string body(pcm16.size() * 2, '\0');
  std::memcpy(body.data(), pcm16.data(), body.size());

  const std::size_t out_frames = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * target / sr));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);

  std::vector<double> plain, ours, upload;
  std::size_t plain_done = 0;
  long ours_frames = 0;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(seconds([&] {
      std::vector<float> plain_out(out_frames * ch);
      soxr_error_t err = soxr_oneshot(sr, target, ch, stem.data.data(), static_cast<std::size_t>(frames), nullptr,
                                      plain_out.data(), out_frames, &plain_done, &io, &q, nullptr);
      if (err != nullptr) std::abort();
    }));
    gv::amp::Audio copy = stem;  // the engine hands its converted upload over; the copy is not timed
    ours.push_back(seconds([&] { ours_frames = gv::amp::to_engine_rate(std::move(copy), sr, target).frames; }));
    upload.push_back(seconds([&] {
      ours_frames = gv::amp::to_engine_rate(gv::amp::pcm_to_float(body, ch, "i16"), sr, target).frames;
    }));
  }
  const double audio = static_cast<double>(frames) / sr;
  std::printf("stem: %.1f s stereo, 44100 -> 48000 Hz, %d rounds (median)\n", audio, rounds);
  std::printf("  plain libsoxr (oneshot, HQ)     %8.1f ms  %6.0fx real-time  %zu frames\n", median(plain) * 1e3,
              audio / median(plain), plain_done);
  std::printf("  to_engine_rate (float)          %8.1f ms  %6.0fx real-time  %ld frames\n", median(ours) * 1e3,
              audio / median(ours), ours_frames);
  std::printf("  i16 upload -> float -> 48 kHz   %8.1f ms  %6.0fx real-time\n", median(upload) * 1e3,
              audio / median(upload));
  std::printf("ratio (speed of ours / plain libsoxr): to_engine_rate %.3f, whole upload %.3f\n",
              median(plain) / median(ours), median(plain) / median(upload));
  return 0;
}
