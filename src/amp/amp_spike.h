#pragma once
// The amp engine's model stages and output limiter: the amp stage (a .nam
// capture with input drive and calibrated makeup), the cabinet stage (an
// impulse response convolved block by block), soft_limit, the reference lick
// used for calibration, and the models folder with its catalogue and name
// resolution.
//
// Threads: construction of Amp and Cab runs on control threads (it reads
// files, calibrates and allocates); process() runs on the audio thread and
// never locks, allocates, logs, throws or touches files. Amp::set_drive()
// may run on a control thread while process() runs. The calibration cache
// is process-wide and guarded by its own mutex, so stages may be built on
// several threads at once.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace gv::nam {
class NamModel;
}

namespace gv::amp {

class PartitionedConvolver;
class DirectConvolver;

// A stage that could not be built (an unreadable impulse response, ...),
// with the message the user sees.
class AmpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reference lick at sr: six plucked notes, 0.8 s, at -15 dBFS RMS.
std::vector<float> ref_lick(double sr, double seconds = 0.8);

// Limits every sample in place: untouched up to 0.7, saturating smoothly
// above and always below 1.0. NaN becomes 0; infinities count as +-4.
std::span<float> soft_limit(std::span<float> y) noexcept;

// The process-wide calibration cache: (model path as passed, integer rate)
// -> linear makeup. Entries are never removed.
class CalibrationCache {
 public:
  [[nodiscard]] std::optional<double> find(const std::string& path, int sr) const;
  void store(const std::string& path, int sr, double makeup);
  [[nodiscard]] std::size_t size() const;
};
CalibrationCache& cal();

class Amp {
 public:
  // Loads the capture at `path` for blocks of at most `block` samples at sr,
  // calibrates it on first use of (path, sr), prints the amp line. Throws
  // the runtime's error (gv::nam::NamError) when the capture cannot be used.
  Amp(const std::string& path, double sr, int block, double drive = 1.0, double target_db = -18.0,
      double out_db = 0.0);
  Amp(const Amp&) = delete;
  Amp& operator=(const Amp&) = delete;
  ~Amp();

  // Audio thread: drive, model, makeup, in place. Blocks longer than `block`
  // are split by the runtime.
  void process(std::span<float> x) noexcept;

  [[nodiscard]] double drive() const noexcept { return drive_.load(std::memory_order_relaxed); }
  // Any thread: takes effect from the next block.
  void set_drive(double d) noexcept { drive_.store(d, std::memory_order_relaxed); }
  [[nodiscard]] double makeup() const noexcept { return makeup_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  std::unique_ptr<nam::NamModel> dsp_;
  std::atomic<double> drive_;
  double makeup_ = 1.0;
  std::string name_;
};

class Cab {
 public:
  static constexpr int kTaps = 1536;
  // Up to this many taps the direct form is cheaper than the transforms.
  static constexpr int kDirectTaps = 16;
  // Reads the impulse response at `path` (first channel), brings it to sr by
  // linear interpolation, trims it to `taps` with a fade over the last
  // min(64, taps/8) samples, normalises its peak magnitude response to 0 dB,
  // prints the cab line. Throws AmpError with the reader's message.
  Cab(const std::string& path, double sr, int taps = kTaps, double mix = 1.0);
  Cab(const Cab&) = delete;
  Cab& operator=(const Cab&) = delete;
  ~Cab();

  // Audio thread: convolves in place, carrying the input history.
  void process(std::span<float> x) noexcept;

  [[nodiscard]] const std::vector<float>& ir() const noexcept { return ir_; }
  [[nodiscard]] int M() const noexcept { return static_cast<int>(ir_.size()); }
  [[nodiscard]] double mix() const noexcept { return mix_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  void convolve(float* x, long n) noexcept;
  std::vector<float> ir_;
  double mix_;
  std::string name_;
  std::unique_ptr<PartitionedConvolver> conv_;  // long responses
  std::unique_ptr<DirectConvolver> direct_;     // responses of kDirectTaps or fewer
  std::vector<float> dry_;  // fixed-size scratch for the dry share
};

// The cabinet's response made ready for a stream at sr: resampled from ir_sr,
// cut to `taps` with a short fade-out, and normalised.
std::vector<float> prepare_ir(std::vector<float> raw, double ir_sr, double sr, int taps);

// The models folder: the one set_models_dir() set last when not empty, else
// the settings' models_dir (GIGVANE_MODELS_DIR) when not empty, else the
// development fallback folder.
std::filesystem::path models_dir();
// Makes `dir` the models folder for every thread from now on (empty: back to
// the settings'). A reader sees the old or the new folder whole. The
// agent points it at its installed model pack while the engine runs.
void set_models_dir(const std::filesystem::path& dir);
// The folder for a models_dir setting (empty when unset) when none was set.
std::filesystem::path models_dir_from(std::string_view configured);

// Sorted full paths of the files under root/subdir, at any depth, whose
// lower-cased extension is in exts; names beginning with a dot are skipped.
std::vector<std::filesystem::path> catalog_files(const std::filesystem::path& root, const std::string& subdir,
                                                 const std::set<std::string>& exts);

// A file for spec: an existing path, the catalogue entry whose relative path
// equals spec (slashes and case aside), or the first whose relative path
// contains it. Prints the no-match and several-matches lines on `out`.
std::optional<std::filesystem::path> resolve(const std::string& spec, const std::string& subdir,
                                             const std::set<std::string>& exts, const std::filesystem::path& root,
                                             std::FILE* out = stdout);
std::optional<std::filesystem::path> resolve(const std::string& spec, const std::string& subdir,
                                             const std::set<std::string>& exts);

// {"amps": [...], "cabs": [...]}: relative paths for the panel's pickers.
Json catalog(const std::filesystem::path& root);
Json catalog();

}  // namespace gv::amp
