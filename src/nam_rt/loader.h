#pragma once
// Reading and checking a .nam configuration: typed member access with
// worded errors, the flat weight list, and the per-architecture builders.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nam_rt/dsp.h"
#include "nam_rt/nam_model.h"

namespace gv::nam::detail {

using JsonValue = nlohmann::json;

// Upper bounds that no real capture comes near; they keep a hostile file
// from asking for gigabytes or for loops that never end.
inline constexpr long kMaxChannels = 1024;
inline constexpr long kMaxKernel = 64;
inline constexpr long kMaxDilation = 1 << 16;
inline constexpr long kMaxLayers = 512;
inline constexpr long kMaxArrays = 32;
inline constexpr long kMaxLstmLayers = 32;
inline constexpr long kMaxReceptiveField = 1 << 20;
inline constexpr long kMaxHistoryFloats = 1L << 26;  // 256 MB of delay lines

// Builds the NamError for file `name`: "Cannot load the amp model “name”: why."
[[noreturn]] void fail(const std::string& name, const std::string& why);

// Typed access to one JSON object, naming `where` ("config", "layers[1]")
// in every error.
class Section {
 public:
  Section(const std::string& file, std::string where, const JsonValue& obj);

  [[nodiscard]] bool has(const char* key) const;  // present and not null
  [[nodiscard]] long integer(const char* key, long lo, long hi) const;
  [[nodiscard]] long integer_or(const char* key, long fallback, long lo, long hi) const;
  [[nodiscard]] bool boolean(const char* key) const;
  [[nodiscard]] bool boolean_or(const char* key, bool fallback) const;
  [[nodiscard]] double number(const char* key) const;
  [[nodiscard]] const JsonValue& member(const char* key) const;  // required
  [[nodiscard]] std::vector<long> integers(const char* key, long lo, long hi) const;
  // Fails when `key` is present (and not null): a feature this runtime lacks.
  void reject(const char* key) const;
  [[noreturn]] void fail(const std::string& why) const;

  [[nodiscard]] const std::string& file() const { return file_; }
  [[nodiscard]] const std::string& where() const { return where_; }
  [[nodiscard]] const JsonValue& json() const { return obj_; }

 private:
  std::string file_;
  std::string where_;
  const JsonValue& obj_;
};

// The activation named by `value` (a name or {"type": name, ...}); channels
// checks per-channel slope lists.
Activation parse_activation(const Section& owner, const char* key, long channels);

// Consumes the flat weight list front to back.
class WeightReader {
 public:
  explicit WeightReader(const std::vector<float>& w) : w_(w) {}
  float next() { return w_[pos_++]; }
  void read(float* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = w_[pos_++];
  }
  [[nodiscard]] size_t pos() const { return pos_; }

 private:
  const std::vector<float>& w_;
  size_t pos_ = 0;
};

// Each builder checks the configuration, checks that `weights` has exactly
// the count it implies, then builds the network. sample_rate <= 0: unknown.
std::unique_ptr<Dsp> build_wavenet(const Section& cfg, const std::vector<float>& weights, KernelPath kernels);
std::unique_ptr<Dsp> build_lstm(const Section& cfg, const std::vector<float>& weights, double sample_rate,
                                KernelPath kernels);
std::unique_ptr<Dsp> build_convnet(const Section& cfg, const std::vector<float>& weights);
std::unique_ptr<Dsp> build_linear(const Section& cfg, const std::vector<float>& weights);

// Fails unless the configuration states (or leaves at 1) one input and one
// output channel.
void require_mono(const Section& cfg);

// Fails unless `have` == `need`.
void check_weight_count(const Section& cfg, size_t have, unsigned long long need);

}  // namespace gv::nam::detail
