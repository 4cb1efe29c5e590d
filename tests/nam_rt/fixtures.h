#pragma once
// Access to the golden fixtures: models, raw float inputs and expected
// outputs, and the comparison the fixtures define.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace gv::nam::test {

// Built by appending: GCC 12 warns of an out-of-bounds copy, wrongly, when
// this is a chain of string additions.
inline std::string fixture(const std::string& name) {
  std::string path = GV_TESTDATA_DIR "/nam/";
  path += name;
  return path;
}

inline std::vector<float> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<float> v;
  if (!f) return v;
  const auto bytes = static_cast<size_t>(f.tellg());
  v.resize(bytes / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

struct Deviation {
  double max_abs = 0;
  double rms = 0;
};

// Compares the first n samples (all of `expected` when n is 0).
inline Deviation deviation(const std::vector<float>& got, const std::vector<float>& expected, size_t n = 0) {
  if (n == 0) n = expected.size();
  Deviation d;
  double sq = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = std::fabs(static_cast<double>(got[i]) - expected[i]);
    if (!(e <= d.max_abs)) d.max_abs = e;  // NaN propagates
    sq += e * e;
  }
  d.rms = n ? std::sqrt(sq / static_cast<double>(n)) : 0.0;
  return d;
}

}  // namespace gv::nam::test
