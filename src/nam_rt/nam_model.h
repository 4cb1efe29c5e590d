#pragma once
// NamModel: runs a Neural Amp Modeler capture (".nam" file) on mono float
// audio. Architectures: WaveNet (classic layer arrays, gated or not), LSTM,
// ConvNet and Linear.
//
// Lifecycle: construct (loads, validates, sizes every buffer for max_block,
// resets and prewarms), then process() block after block. reset() starts a
// fresh stream. Construction and reset run on a control thread; process()
// runs on the audio thread and never allocates, locks, logs or throws.
//
// Rate: the model runs at the rate it was trained at and never resamples.
// expected_sample_rate() says which rate that is; a host at another rate
// either warns (what the amp stage does) or resamples around the model.
//
// Thread safety: one instance is used by one thread at a time.

#include <memory>
#include <stdexcept>
#include <string>

namespace gv::nam {

// Every load failure: unreadable file, bad JSON, unsupported architecture or
// version, wrong weight count, unknown activation, absurd sizes. The message
// is a full sentence naming the file and the problem.
class NamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which compiled kernels run the heavy architectures (WaveNet and LSTM).
enum class KernelPath {
  automatic,  // the fastest the CPU supports
  generic,    // baseline x86-64 code, runs everywhere
  avx2,       // AVX2 + FMA; falls back to generic when the CPU lacks them
  avx512,     // AVX-512 (F, VL, DQ, BW) + FMA; falls back to avx2, then generic
};

struct NamOptions {
  KernelPath kernels = KernelPath::automatic;
  // Settle the model on silence after every reset (what captures expect).
  bool prewarm = true;
};

class NamModel {
 public:
  // Loads `path` and prepares it for blocks of at most max_block samples at
  // `rate` Hz (max_block >= 1). Throws NamError.
  NamModel(const std::string& path, double rate, int max_block, NamOptions options = {});
  // Same, from the text of a .nam file; `name` stands for the file in messages.
  static NamModel from_text(const std::string& text, const std::string& name, double rate,
                            int max_block, NamOptions options = {});

  NamModel(NamModel&&) noexcept;
  NamModel& operator=(NamModel&&) noexcept;
  NamModel(const NamModel&) = delete;
  NamModel& operator=(const NamModel&) = delete;
  ~NamModel();

  // The rate the capture was trained at in Hz; -1 when the file states none.
  [[nodiscard]] double expected_sample_rate() const;

  // Starts a fresh stream, keeping the rate and block size: every history
  // back to silence (the LSTM back to the state stored in the file), then
  // the prewarm. The result does not depend on what was processed before.
  // Not for the audio thread.
  void reset();
  // Same, with a new rate and largest block; may reallocate. Throws NamError
  // when max_block < 1.
  void reset(double rate, int max_block);

  // Runs n consecutive samples (any n >= 0; blocks above max_block are split
  // internally). in and out may be the same buffer. The output does not
  // depend on how a stream is cut into blocks.
  void process(const float* in, float* out, int n) noexcept;

  [[nodiscard]] int max_block() const;
  [[nodiscard]] double sample_rate() const;
  // "WaveNet", "LSTM", "ConvNet" or "Linear".
  [[nodiscard]] const std::string& architecture() const;
  [[nodiscard]] const std::string& version() const;
  // Zero samples run by the prewarm after each reset (before rounding up to
  // whole blocks).
  [[nodiscard]] int prewarm_samples() const;
  // The code path in use: "avx512", "avx2" or "generic" (WaveNet and LSTM
  // kernels), "scalar" (the other architectures).
  [[nodiscard]] const char* kernel_name() const;

  // Metadata; none of it is applied by the model.
  // Output loudness in dB for a standard input.
  [[nodiscard]] bool has_loudness() const;
  [[nodiscard]] double loudness() const;  // 0 when absent
  // Analog levels (dBu) of a 0 dBFS-peak sine at the capture interface,
  // stored in single precision as the format does.
  [[nodiscard]] bool has_input_level() const;
  [[nodiscard]] double input_level_dbu() const;  // 0 when absent
  [[nodiscard]] bool has_output_level() const;
  [[nodiscard]] double output_level_dbu() const;  // 0 when absent

  class Impl;

 private:
  explicit NamModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gv::nam
