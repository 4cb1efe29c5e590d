/*
 * Loads a .nam file into a NamModel and runs it. load parses the JSON text, checks the version,
 * reads the optional sample rate and level metadata, and hands the configuration and weights to
 * the builder for the architecture, which yields the Dsp held in Impl. Both constructors then call
 * Impl::reset, which sizes the Dsp for the block size and, with prewarm on, feeds it silence so
 * its state settles. process cuts any length into pieces of at most max_block, the largest the Dsp
 * was sized for. Load errors throw NamError naming the file.
 */
#include "nam_rt/nam_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "nam_rt/loader.h"

namespace gv::nam {

using detail::Dsp;
using detail::JsonValue;
using detail::Section;

class NamModel::Impl {
 public:
  std::string name;
  std::string architecture;
  std::string version;
  // -1 when the file gives no sample rate; the LSTM builder treats it as unknown and prewarms one
  // sample.
  double expected_rate = -1.0;
  bool has_loudness = false;
  double loudness = 0.0;
  bool has_input_level = false;
  float input_level = 0.0f;
  bool has_output_level = false;
  float output_level = 0.0f;
  std::unique_ptr<Dsp> dsp;
  NamOptions options;
  double rate = 48000.0;
  int max_block = 0;
  // Empty until the first reset, which is how reset knows the Dsp has never been sized.
  std::vector<float> zeros;  // one block of silence for the prewarm

  // The rate is only stored here; the Dsp is resized only when the block size changes or on the
  // first call, and otherwise just cleared.
  void reset(double new_rate, int new_max_block) {
    if (new_max_block < 1)
      throw NamError("The amp model “" + name + "” needs a block size of at least 1, not " +
                     std::to_string(new_max_block) + ".");
    rate = new_rate;
    if (new_max_block != max_block || zeros.empty()) {
      max_block = new_max_block;
      dsp->resize(max_block);
      zeros.assign(static_cast<size_t>(max_block), 0.0f);
    } else {
      dsp->clear();
    }
    if (!options.prewarm) return;
    // Whole blocks of silence until the prewarm length is covered.
    std::vector<float> sink(static_cast<size_t>(max_block));
    // Rounds up to whole blocks: 8 prewarm samples with max_block 3 run 3 blocks, 9 samples; 0
    // runs none. The output is discarded.
    for (long done = 0, need = dsp->prewarm_samples(); done < need; done += max_block)
      dsp->run(zeros.data(), sink.data(), max_block);
  }
};

namespace {

// Both separators count: "C:\amps\a.nam" gives "a.nam".
std::string file_name_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "MAJOR.MINOR.PATCH"; accepted from 0.5.0 up to 0.7.x.
void check_version(const std::string& file, const std::string& v) {
  // Parses exactly three dot-separated parts of up to 9 digits each: "0.6.1" gives {0, 6, 1};
  // "0.6", "v0.6.1" and "0.6.1-beta" fail.
  long parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (n < 3) {
    size_t start = i;
    long value = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - start < 9) value = value * 10 + (v[i++] - '0');
    if (i == start) break;
    parts[n++] = value;
    if (n < 3) {
      if (i >= v.size() || v[i] != '.') break;
      ++i;
    }
  }
  if (n != 3 || i != v.size())
    detail::fail(file, "the version “" + v + "” is not of the form MAJOR.MINOR.PATCH");
  // 0.4.9 is too old, 0.8.0 and 1.0.0 too new; the patch number is unrestricted.
  const bool too_old = parts[0] == 0 && parts[1] < 5;
  const bool too_new = parts[0] > 0 || parts[1] > 7;
  if (too_old || too_new)
    detail::fail(file, "version " + v + " is not supported (only 0.5.0 to 0.7.x)");
}

std::vector<float> read_weights(const std::string& file, const JsonValue& w) {
  // Each value is checked as a double, then narrowed to float.
  if (!w.is_array()) detail::fail(file, "“weights” is not a list of numbers");
  std::vector<float> out;
  out.reserve(w.size());
  for (const auto& x : w) {
    if (!x.is_number()) detail::fail(file, "“weights” holds something other than numbers");
    const double d = x.get<double>();
    if (!std::isfinite(d)) detail::fail(file, "“weights” holds a value that is not finite");
    out.push_back(static_cast<float>(d));
  }
  return out;
}

// Optional metadata number; absent or null means not given.
bool meta_number(const std::string& file, const JsonValue& meta, const char* key, double& out) {
  // A present value that is not a number fails the load instead of being skipped.
  auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return false;
  if (!it->is_number()) detail::fail(file, std::string("metadata “") + key + "” is not a number");
  out = it->get<double>();
  return true;
}

std::unique_ptr<NamModel::Impl> load(const std::string& text, const std::string& name, NamOptions options) {
  auto impl = std::make_unique<NamModel::Impl>();
  impl->name = name;
  impl->options = options;

  // The `false` turns off parse exceptions, so bad JSON shows up as is_discarded.
  JsonValue root = JsonValue::parse(text, nullptr, false);
  if (root.is_discarded()) detail::fail(name, "the file is not valid JSON");
  if (!root.is_object()) detail::fail(name, "the file's JSON is not an object");
  for (const char* key : {"version", "architecture", "config", "weights"})
    if (!root.contains(key)) detail::fail(name, std::string("the file lacks “") + key + "”");
  if (!root["version"].is_string()) detail::fail(name, "“version” is not text");
  if (!root["architecture"].is_string()) detail::fail(name, "“architecture” is not text");
  impl->version = root["version"].get<std::string>();
  impl->architecture = root["architecture"].get<std::string>();
  check_version(name, impl->version);

  // A null sample rate is treated like an absent one.
  if (root.contains("sample_rate") && !root["sample_rate"].is_null()) {
    if (!root["sample_rate"].is_number()) detail::fail(name, "“sample_rate” is not a number");
    impl->expected_rate = root["sample_rate"].get<double>();
  }
  // A metadata member that is not an object is ignored.
  if (root.contains("metadata") && root["metadata"].is_object()) {
    const JsonValue& meta = root["metadata"];
    double v = 0;
    if (meta_number(name, meta, "loudness", v)) {
      impl->has_loudness = true;
      impl->loudness = v;
    }
    if (meta_number(name, meta, "input_level_dbu", v)) {
      impl->has_input_level = true;
      impl->input_level = static_cast<float>(v);
    }
    if (meta_number(name, meta, "output_level_dbu", v)) {
      impl->has_output_level = true;
      impl->output_level = static_cast<float>(v);
    }
  }

  const std::string& arch = impl->architecture;
  // Checked before the configuration, so an unknown architecture is reported first.
  if (arch != "WaveNet" && arch != "LSTM" && arch != "ConvNet" && arch != "Linear")
    detail::fail(name, "the architecture “" + arch + "” is not supported (WaveNet, LSTM, ConvNet and Linear are)");
  Section cfg(name, "config", root["config"]);
  // Weights are read only after the architecture passes, and each builder checks their count
  // against its configuration.
  const std::vector<float> weights = read_weights(name, root["weights"]);
  if (arch == "WaveNet")
    impl->dsp = detail::build_wavenet(cfg, weights, options.kernels);
  else if (arch == "LSTM")
    impl->dsp = detail::build_lstm(cfg, weights, impl->expected_rate, options.kernels);
  else if (arch == "ConvNet")
    impl->dsp = detail::build_convnet(cfg, weights);
  else
    impl->dsp = detail::build_linear(cfg, weights);
  return impl;
}

}  // namespace

NamModel::NamModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Errors opening or reading show the full path; load errors show only the file name.
NamModel::NamModel(const std::string& path, double rate, int max_block, NamOptions options) {
  const std::string name = file_name_of(path);
  std::ifstream f(path, std::ios::binary);
  if (!f) throw NamError("Cannot open the amp model “" + path + "”.");
  std::ostringstream text;
  text << f.rdbuf();
  if (f.bad()) throw NamError("Cannot read the amp model “" + path + "”.");
  impl_ = load(text.str(), name, options);
  impl_->reset(rate, max_block);
}

NamModel NamModel::from_text(const std::string& text, const std::string& name, double rate, int max_block,
                             NamOptions options) {
  auto impl = load(text, name, options);
  impl->reset(rate, max_block);
  return NamModel(std::move(impl));
}

NamModel::NamModel(NamModel&&) noexcept = default;
NamModel& NamModel::operator=(NamModel&&) noexcept = default;
NamModel::~NamModel() = default;

double NamModel::expected_sample_rate() const { return impl_->expected_rate; }
// Same block size, so this only clears the Dsp and prewarms again.
void NamModel::reset() { impl_->reset(impl_->rate, impl_->max_block); }
void NamModel::reset(double rate, int max_block) { impl_->reset(rate, max_block); }

// 1000 samples with max_block 256 run as 256, 256, 256 and 232; n of zero or less runs nothing.
void NamModel::process(const float* in, float* out, int n) noexcept {
  Impl& m = *impl_;
  for (int done = 0; done < n;) {
    const int step = std::min(n - done, m.max_block);
    m.dsp->run(in + done, out + done, step);
    done += step;
  }
}

int NamModel::max_block() const { return impl_->max_block; }
double NamModel::sample_rate() const { return impl_->rate; }
const std::string& NamModel::architecture() const { return impl_->architecture; }
const std::string& NamModel::version() const { return impl_->version; }
int NamModel::prewarm_samples() const { return static_cast<int>(impl_->dsp->prewarm_samples()); }
const char* NamModel::kernel_name() const { return impl_->dsp->kernel_name(); }
bool NamModel::has_loudness() const { return impl_->has_loudness; }
double NamModel::loudness() const { return impl_->loudness; }
bool NamModel::has_input_level() const { return impl_->has_input_level; }
// Stored as float, so the value returned is the float rounding of the file's number.
double NamModel::input_level_dbu() const { return impl_->input_level; }
bool NamModel::has_output_level() const { return impl_->has_output_level; }
double NamModel::output_level_dbu() const { return impl_->output_level; }

}  // namespace gv::nam
