#pragma once
// Small helpers shared by the amp tests: temporary folders, WAV and .nam
// fixtures written on the spot.

#include <sndfile.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/files.h"

namespace gv::amp::testing {

// A fresh folder removed at the end of the test.
using TempDir = gv::TempDir;

// Writes interleaved float frames as a 32-bit float WAV.
inline void write_wav(const std::filesystem::path& p, const std::vector<float>& interleaved, int channels, int rate) {
  std::filesystem::create_directories(p.parent_path());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
  sf_close(f);
}

// A Linear .nam capture: y[t] = sum_k taps[k] x[t-k].
inline void write_linear_nam(const std::filesystem::path& p, const std::vector<double>& taps,
                             double sample_rate = 48000.0) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream o(p);
  o << "{\"version\": \"0.5.4\", \"architecture\": \"Linear\", \"config\": {\"receptive_field\": " << taps.size()
    << ", \"bias\": false}, \"weights\": [";
  for (std::size_t i = 0; i < taps.size(); ++i) o << (i ? ", " : "") << taps[i];
  o << "]";
  if (sample_rate > 0) o << ", \"sample_rate\": " << sample_rate;
  o << "}";
}

inline std::vector<float> noise(std::size_t n, unsigned seed, float amp = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

inline void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream o(p);
  o << "x";
}

// The message of what fn throws; empty when it throws nothing.
inline std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace gv::amp::testing
