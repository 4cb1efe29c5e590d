/*
 * Answers each component label by running the real library or stage on a small known input and
 * comparing its output with a value fixed in advance. The result is usable, failing with the
 * reason, or missing for a label that names no probe. Probes that need files write them into a
 * ScratchDir that is removed when the probe returns. Noisy constructors and PortAudio run under
 * Silenced, which points stdout or stderr at /dev/null only for the scope that holds it. Every
 * probe works at the fixed rate kRate, and probe_component is the single entry that turns any
 * exception escaping a probe into a failing result.
 */
#include "amp/amp_engine_probe.h"

#include "amp/amp_engine_core.h"

#include <fcntl.h>
#include <fftw3.h>
#include <portaudio.h>
#include <sndfile.h>
#include <unistd.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

#include "amp/amp_fx.h"
#include "amp/amp_spike.h"
#include "common/json.h"
#include "nam_rt/nam_model.h"

namespace gv::amp {

namespace fs = std::filesystem;

namespace {

// The one rate every probe uses: the capture files, the impulse response file, the filter design
// and the effects are all made at it.
constexpr double kRate = 48000.0;

// The three outcomes a probe returns: usable carries no message, while failing and missing carry
// the reason.
ProbeResult usable() { return {}; }
ProbeResult failing(std::string why) { return {ProbeOutcome::kFailing, std::move(why)}; }
ProbeResult missing(std::string why) { return {ProbeOutcome::kMissing, std::move(why)}; }

// Points one of the process's standard streams at /dev/null for its
// lifetime: the audio libraries and the stage constructors print progress
// and configuration noise that has no place in the self-check's report.
class Silenced {
 public:
  // The stream is flushed first so text buffered before the redirect still reaches the real
  // target. The descriptor is saved with F_DUPFD_CLOEXEC, and it is replaced by /dev/null only
  // when both the copy and /dev/null opened, so the stream is never silenced without a way back.
  explicit Silenced(std::FILE* stream) : stream_(stream), fd_(::fileno(stream)) {
    std::fflush(stream_);
    saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, fd_);
    if (null >= 0) ::close(null);
  }
  Silenced(const Silenced&) = delete;
  Silenced& operator=(const Silenced&) = delete;
  // Flushes first so anything buffered during the scope is dropped into /dev/null instead of
  // appearing after the restore; then the saved descriptor is put back and its copy closed.
  ~Silenced() {
    std::fflush(stream_);
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
    }
  }

 private:
  std::FILE* stream_;
  int fd_;
  int saved_ = -1;
};

// A fresh private folder under the system's temporary folder, removed with
// everything in it when the probe ends.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder
    // readable only by its owner; it needs a writable buffer, hence the std::string.
    std::string tmpl = (fs::temp_directory_path() / "gv-amp-probe-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder: " + std::string(std::strerror(errno)));
    }
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // The error_code form keeps remove_all from throwing out of a destructor; a folder that cannot
    // be removed is simply left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An inclusive absolute tolerance; a NaN on either side compares false, so it counts as a
// mismatch.
bool near(double a, double b, double tol) { return std::fabs(a - b) <= tol; }

// ---- arrays ----

ProbeResult probe_arrays() {
  // A symmetric positive definite system with a known solution, dynamic sizes.
  Eigen::MatrixXd a(3, 3);
  // Known answer: b is built as a * want, so solving a x = b must give back (1, -2, 3); the matrix
  // is symmetric and diagonally dominant, as LDLT needs.
  a << 4, 1, 0, 1, 3, 1, 0, 1, 2;
  Eigen::VectorXd want(3);
  want << 1, -2, 3;
  const Eigen::VectorXd b = a * want;
  const Eigen::VectorXd got = a.ldlt().solve(b);
  // Written as !(norm < tol) so that a NaN norm also fails.
  if (!((got - want).norm() < 1e-9)) return failing("a 3x3 linear solve gave a wrong answer");
  // The single-precision vector path the runtime's kernels use.
  Eigen::VectorXf v = Eigen::VectorXf::LinSpaced(16, 1.0f, 16.0f);
  // The squares of 1..16 sum to 16 * 17 * 33 / 6 = 1496, a value float holds exactly, so an exact
  // comparison is valid here.
  if (v.dot(v) != 1496.0f) return failing("a single-precision dot product gave a wrong answer");
  return usable();
}

// ---- dsp-filters ----

struct FftwFree {
  void operator()(void* p) const noexcept { fftwf_free(p); }
};

// FFTW's planner is not thread-safe by itself; once this has run, every
// plan in the process (the cabinet's included) is made under FFTW's own lock.
void make_planner_thread_safe() {
  // call_once switches FFTW's planner to thread-safe mode exactly once per process, even when
  // probes run on several threads.
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

// Magnitudes of the real-input DFT of x zero-extended to n points, bins 0..n/2.
std::vector<double> magnitudes(const std::vector<float>& x, int n) {
  make_planner_thread_safe();
  // FFTW's allocators return buffers aligned for its SIMD code; the unique_ptrs with FftwFree
  // release them on every exit, including the throws below.
  std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(static_cast<size_t>(n)));
  std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1)));
  if (!in || !out) throw std::runtime_error("FFTW could not allocate its buffers");
  // FFTW_ESTIMATE plans without trial runs and leaves the arrays untouched, which is why the input
  // can be filled after planning.
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.get(), out.get(), FFTW_ESTIMATE);
  if (plan == nullptr) throw std::runtime_error("FFTW could not plan a transform");
  // Positions beyond x.size() become zero, so a transform longer than x (the 1024-point response
  // below) is a zero-padded one on a finer frequency grid.
  for (int i = 0; i < n; ++i) in.get()[i] = static_cast<size_t>(i) < x.size() ? x[static_cast<size_t>(i)] : 0.0f;
  fftwf_execute(plan);
  fftwf_destroy_plan(plan);
  std::vector<double> mag(static_cast<size_t>(n / 2 + 1));
  // FFTW leaves the forward transform unnormalised: a unit cosine exactly on bin k shows magnitude
  // n/2 there.
  for (size_t k = 0; k < mag.size(); ++k) mag[k] = std::hypot(out.get()[k][0], out.get()[k][1]);
  return mag;
}

// Runs x through the biquad in place, direct form II transposed, with the
// state s carried from call to call.
void run_biquad(const Biquad& c, std::array<double, 2>& s, std::vector<float>& x) {
  // s holds the two delayed terms of the transposed form; passing the same s to consecutive calls
  // filters the blocks as one continuous signal.
  for (float& v : x) {
    const double in = v;
    const double y = c.b[0] * in + s[0];
    s[0] = c.b[1] * in - c.a[1] * y + s[1];
    s[1] = c.b[2] * in - c.a[2] * y;
    v = static_cast<float>(y);
  }
}

ProbeResult probe_dsp_filters() {
  // A transform of a cosine at bin 5: all its energy lands there.
  constexpr int kN = 64;
  std::vector<float> tone(kN);
  // Exactly five periods fit in 64 samples, so bin 5 must hold 64 / 2 = 32 and every other bin of
  // 0..32 must hold 0, each within 1e-3.
  for (int i = 0; i < kN; ++i) tone[static_cast<size_t>(i)] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 5 * i / kN));
  const std::vector<double> mag = magnitudes(tone, kN);
  for (size_t k = 0; k < mag.size(); ++k) {
    if (!near(mag[k], k == 5 ? kN / 2.0 : 0.0, 1e-3)) return failing("a transform of a known tone gave wrong bins");
  }

  // A low-pass passes a steady level and stops the highest frequency, with
  // its state carried across blocks.
  const Biquad lp = biquad("lowpass", 1000.0, kRate);
  // Four blocks of 256 ones let the filter settle; a low-pass passes DC at unity gain, so the last
  // sample must be 1 within 1e-3.
  std::array<double, 2> s{};
  std::vector<float> block(256, 1.0f);
  for (int i = 0; i < 4; ++i) {
    std::fill(block.begin(), block.end(), 1.0f);
    run_biquad(lp, s, block);
  }
  if (!near(block.back(), 1.0, 1e-3)) return failing("a low-pass filter did not pass a steady level");
  // The state is reset so the settled DC run does not leak into the next test; alternating +1 and
  // -1 is the highest frequency the rate can hold, and the low-pass must bring it below 0.01.
  s = {};
  for (int i = 0; i < 4; ++i) {
    for (size_t j = 0; j < block.size(); ++j) block[j] = j % 2 ? -1.0f : 1.0f;
    run_biquad(lp, s, block);
  }
  if (!(std::fabs(block.back()) < 1e-2)) return failing("a low-pass filter did not stop the highest frequency");

  // The cabinet's preparation: rate conversion to the stream's rate, then a
  // peak magnitude response of 0 dB, checked here with FFTW.
  std::vector<float> raw(100);
  for (size_t i = 0; i < raw.size(); ++i) {
    // A decaying sine gives a response with content over the band, so normalising it has a real
    // peak to find.
    raw[i] = static_cast<float>(std::sin(1.7 * static_cast<double>(i)) * std::exp(-static_cast<double>(i) / 20.0));
  }
  const std::vector<float> ir = prepare_ir(raw, 44100.0, kRate, Cab::kTaps);
  // The expected length is ceil(100 * 48000 / 44100) = 109 frames: the 100-sample response at 44.1
  // kHz carried to 48 kHz.
  if (ir.size() != 109) return failing("rate conversion gave a response of the wrong length");
  // A 1024-point transform samples the 109-tap response on a fine grid; its largest magnitude must
  // be 1.0, that is 0 dB, within 1e-3.
  const std::vector<double> resp = magnitudes(ir, 1024);
  const double peak = *std::max_element(resp.begin(), resp.end());
  if (!near(peak, 1.0, 1e-3)) return failing("a converted response was not normalised to 0 dB");
  return usable();
}

// ---- libsndfile ----

// A growing in-memory file for libsndfile's virtual I/O.
struct MemFile {
  // bytes is the whole file; pos may lie past its end, since seek allows that and write fills the
  // gap.
  std::vector<unsigned char> bytes;
  sf_count_t pos = 0;

  static MemFile& of(void* user) { return *static_cast<MemFile*>(user); }
  static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).bytes.size()); }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    MemFile& m = of(user);
    // whence picks the base (the start, the current position or the end of the file); a target
    // before the start is refused with -1 and pos stays where it was.
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m.pos : length(user);
    if (base + offset < 0) return -1;
    m.pos = base + offset;
    return m.pos;
  }
  static sf_count_t read(void* dst, sf_count_t count, void* user) {
    MemFile& m = of(user);
    const sf_count_t size = length(user);
    // The count is clamped to what lies between pos and the end, so a pos at or beyond the end
    // reads 0 bytes.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - m.pos));
    if (n > 0) std::memcpy(dst, m.bytes.data() + m.pos, static_cast<size_t>(n));
    m.pos += n;
    return n;
  }
  static sf_count_t write(const void* src, sf_count_t count, void* user) {
    MemFile& m = of(user);
    // A write past the end first grows the buffer, which zero-fills any gap that a seek left.
    if (static_cast<size_t>(m.pos + count) > m.bytes.size()) m.bytes.resize(static_cast<size_t>(m.pos + count));
    std::memcpy(m.bytes.data() + m.pos, src, static_cast<size_t>(count));
    m.pos += count;
    return count;
  }
  static sf_count_t tell(void* user) { return of(user).pos; }
};

ProbeResult probe_libsndfile() {
  constexpr sf_count_t kFrames = 64;
  std::vector<float> x(kFrames);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(0.3 * static_cast<double>(i)));

  // Plain static functions as libsndfile's callbacks; libsndfile hands &mem back to each as its
  // user pointer.
  SF_VIRTUAL_IO io{&MemFile::length, &MemFile::seek, &MemFile::read, &MemFile::write, &MemFile::tell};
  MemFile mem;
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  // Mono 16-bit PCM WAV at 44.1 kHz; the read-back below must report exactly this format and
  // length.
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &mem);
  // sf_strerror(nullptr) gives the error of the last failed open, which has no handle to ask.
  if (f == nullptr) return failing(std::string("cannot write a WAV file: ") + sf_strerror(nullptr));
  const sf_count_t wrote = sf_writef_float(f, x.data(), kFrames);
  sf_close(f);
  if (wrote != kFrames) return failing("a WAV file took fewer frames than written");

  // Rewinds to the start of what the writer left so the reader sees the header first; the bytes
  // themselves are kept.
  mem.pos = 0;
  SF_INFO rinfo{};
  f = sf_open_virtual(&io, SFM_READ, &rinfo, &mem);
  if (f == nullptr) return failing(std::string("cannot read back a WAV file: ") + sf_strerror(nullptr));
  // Eight frames of spare room: a read that returned more frames than were written would show up
  // in got.
  std::vector<float> y(kFrames + 8);
  const sf_count_t got = sf_readf_float(f, y.data(), static_cast<sf_count_t>(y.size()));
  sf_close(f);
  if (rinfo.samplerate != 44100 || rinfo.channels != 1 || rinfo.frames != kFrames || got != kFrames) {
    return failing("a WAV file read back with the wrong format or length");
  }
  for (size_t i = 0; i < x.size(); ++i) {
    // Writing to PCM_16 quantises each sample, so each may differ by one 16-bit step (1/32768)
    // plus a small margin.
    if (!near(y[i], x[i], 1.0 / 32768.0 + 1e-6)) return failing("a WAV file read back with the wrong samples");
  }
  return usable();
}

// ---- nam_rt ----

// A Linear capture: y[t] = sum_k taps[k] x[t-k], recorded at 48 kHz.
void write_linear_capture(const fs::path& p, const std::vector<double>& taps) {
  Json weights = Json::array();
  for (double t : taps) weights.push_back(t);
  // receptive_field equals the tap count and bias is off, so the model's output is exactly the FIR
  // sum of the taps; sample_rate is kRate, the rate the probes load it at.
  const Json model = {{"version", "0.5.4"},
                      {"architecture", "Linear"},
                      {"config", {{"receptive_field", taps.size()}, {"bias", false}}},
                      {"weights", weights},
                      {"sample_rate", kRate}};
  std::ofstream out(p, std::ios::binary);
  out << dump_json(model);
  // flush returns the stream, whose state reports a failed open or a failed write alike.
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

ProbeResult probe_nam_rt() {
  const ScratchDir dir;
  const fs::path file = dir.path() / "probe.nam";
  const std::vector<double> taps = {0.5, 0.25, -0.125};
  write_linear_capture(file, taps);
  nam::NamModel model(file.string(), kRate, 16);
  // out starts at 1 rather than 0 so any sample the model leaves unwritten fails the check.
  std::vector<float> in(16, 0.0f), out(16, 1.0f);
  // A unit impulse: the output must be the taps 0.5, 0.25 and -0.125 followed by zeros, each
  // within 1e-6.
  in[0] = 1.0f;
  model.process(in.data(), out.data(), static_cast<int>(in.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    if (!near(out[i], i < taps.size() ? taps[i] : 0.0, 1e-6)) return failing("a Linear capture gave the wrong response");
  }
  return usable();
}

// ---- portaudio ----

std::string pa_message(PaError err) {
  // For an unanticipated host error, the host API's own text is appended after PortAudio's, as in
  // throw_pa.
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host && host->errorText && *host->errorText) text += std::string(": ") + host->errorText;
  }
  return text;
}

ProbeResult probe_portaudio() {
  std::string why;
  {
    // Host APIs report every configuration they cannot open on the error
    // stream; the outcome below says what matters.
    const Silenced out(stdout);
    const Silenced err(stderr);
    const PaError init = Pa_Initialize();
    if (init != paNoError) {
      why = pa_message(init);
    } else {
      // A negative count is a PaError, rendered by pa_message like any other failure.
      const PaDeviceIndex count = Pa_GetDeviceCount();
      if (count < 0) {
        why = pa_message(count);
      } else if (count == 0) {
        why = "no audio input or output device found";
      }
      // Terminate pairs with the successful Initialize on every path; its own error is reported
      // only when nothing earlier went wrong.
      const PaError term = Pa_Terminate();
      if (why.empty() && term != paNoError) why = pa_message(term);
    }
  }
  if (!why.empty()) return failing(why);
  return usable();
}

// ---- amp_spike ----

void write_ir(const fs::path& p, const std::vector<float>& ir) {
  SF_INFO info{};
  // 32-bit float WAV at kRate, so the samples reach the cabinet without quantisation.
  info.samplerate = static_cast<int>(kRate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error(std::string("cannot write an impulse response: ") + sf_strerror(nullptr));
  sf_writef_float(f, ir.data(), static_cast<sf_count_t>(ir.size()));
  sf_close(f);
}

ProbeResult probe_amp_spike() {
  // The output limiter.
  float v[3] = {0.5f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
  // Expected: 0.5 passes unchanged, 2.0 lands just below 1, and a NaN becomes exactly 0.
  soft_limit(v);
  if (v[0] != 0.5f || !(v[1] > 0.99f && v[1] < 1.0f) || v[2] != 0.0f) {
    return failing("the output limiter gave wrong values");
  }

  const ScratchDir dir;
  std::vector<float> impulse(32, 0.0f);
  impulse[0] = 1.0f;

  // A cabinet from a four-tap response: its output is the prepared response.
  const fs::path ir_file = dir.path() / "probe.wav";
  // Preparation rescales the taps, so the check below looks only at their count (4) and at their
  // ratio (the first still twice the second), not at their values.
  write_ir(ir_file, {1.0f, 0.5f, 0.25f, 0.125f});
  std::unique_ptr<Cab> cab;
  {
    const Silenced out(stdout);
    cab = std::make_unique<Cab>(ir_file.string(), kRate);
  }
  if (cab->M() != 4 || !near(cab->ir()[0], 2.0 * cab->ir()[1], 1e-6)) {
    return failing("a cabinet prepared its impulse response wrongly");
  }
  std::vector<float> y = impulse;
  // A unit impulse through the cabinet must give back its prepared taps followed by zeros, within
  // 1e-6.
  cab->process(y);
  for (size_t i = 0; i < y.size(); ++i) {
    if (!near(y[i], i < 4 ? cab->ir()[i] : 0.0, 1e-6)) return failing("a cabinet convolved wrongly");
  }

  // An amp stage from a capture that passes its input: drive, then makeup.
  const fs::path capture = dir.path() / "wire.nam";
  // A single tap of 1.0 passes its input unchanged, so whatever the stage adds comes from its
  // drive and makeup alone.
  write_linear_capture(capture, {1.0});
  std::unique_ptr<Amp> amp;
  {
    const Silenced out(stdout);
    // The last argument, 2.0, is the drive that the check below multiplies by.
    amp = std::make_unique<Amp>(capture.string(), kRate, 64, 2.0);
  }
  // The makeup gain must be a positive finite number; a NaN fails the first test.
  if (!(amp->makeup() > 0.0) || !std::isfinite(amp->makeup())) return failing("an amp stage calibrated wrongly");
  y = impulse;
  y[1] = -0.25f;
  amp->process(y);
  // Inputs 1 and -0.25 times drive 2 times makeup give 2 * makeup and -0.5 * makeup; the third
  // sample had zero in and must stay exactly zero.
  if (!near(y[0], 2.0 * amp->makeup(), 1e-5) || !near(y[1], -0.5 * amp->makeup(), 1e-5) || y[2] != 0.0f) {
    return failing("an amp stage processed wrongly");
  }
  return usable();
}

// ---- amp_fx ----

ProbeResult probe_amp_fx() {
  std::vector<float> x(512);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate));
  // Each registered effect is made from a minimal entry (on, empty params), so each must work from
  // its defaults.
  for (const FxType& t : REGISTRY) {
    const std::string type(t.type);
    const std::unique_ptr<Effect> fx = make(Json{{"type", type}, {"on", true}, {"params", Json::object()}}, kRate);
    // type() must echo the registry's own type, so a make that returned some other effect also
    // fails.
    if (!fx || fx->type() != t.type) return failing("the effect “" + type + "” cannot be made");
    std::vector<float> y = x;
    // The 512-sample tone goes through in two calls of 256, exercising the state each effect
    // carries across blocks.
    fx->process(std::span<float>(y).first(256));
    fx->process(std::span<float>(y).subspan(256));
    double energy = 0.0;
    // Every sample must be finite and the total energy positive: an effect that turns a 220 Hz
    // tone at 0.25 into silence fails.
    for (float s : y) {
      if (!std::isfinite(s)) return failing("the effect “" + type + "” gave samples that are not numbers");
      energy += static_cast<double>(s) * s;
    }
    if (!(energy > 0.0)) return failing("the effect “" + type + "” gave silence for a tone");
  }
  return usable();
}

// ---- amp_engine ----

// An engine of its own (no streams): every pedal in the chain, one block of
// a tone through the chain and the composition.
ProbeResult probe_amp_engine() {
  Engine e;
  Json chain = Engine::default_chain_spec();
  // The engine's default chain with one of every registered effect appended.
  for (const FxType& t : REGISTRY) chain.push_back(Json{{"type", std::string(t.type)}, {"on", true}});
  (void)e.set_chain(chain);
  if (e.chain_state().size() != chain.size()) return failing("the engine dropped blocks of a valid chain");
  std::vector<float> x(256);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate));
  std::vector<float> out(x.size() * 2);
  double energy = 0.0;
  // Eight blocks of the same 256-sample tone, each run through the chain in place and composed
  // into two interleaved channels.
  for (int round = 0; round < 8; ++round) {
    std::vector<float> sig = x;
    e.run_chain(sig.data(), static_cast<long>(sig.size()));
    e.compose(sig.data(), static_cast<long>(sig.size()), 2, out.data());
    for (float s : out) {
      // Each output sample must be finite and strictly inside -1 .. 1, the limiter's range.
      if (!std::isfinite(s) || std::fabs(s) >= 1.0f) return failing("the engine's mix left the limiter's range");
      energy += static_cast<double>(s) * s;
    }
  }
  if (!(energy > 0.0)) return failing("the engine gave silence for a tone");
  return usable();
}

}  // namespace

// Labels are compared one by one; a label that matches none is missing, not failing.
ProbeResult probe_component(std::string_view label) noexcept {
  try {
    if (label == "arrays") return probe_arrays();
    if (label == "dsp-filters") return probe_dsp_filters();
    if (label == "libsndfile") return probe_libsndfile();
    if (label == "nam_rt") return probe_nam_rt();
    if (label == "portaudio") return probe_portaudio();
    if (label == "amp_spike") return probe_amp_spike();
    if (label == "amp_fx") return probe_amp_fx();
    if (label == "amp_engine") return probe_amp_engine();
    return missing("unknown component");
  } catch (const std::exception& e) {
    // Building the failing result copies e.what() into a string, which can itself throw; the inner
    // try keeps the function noexcept.
    try {
      return failing(e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // Reached when even that failed or when something other than a std::exception escaped: failing
  // with an empty message, which needs no allocation.
  return ProbeResult{ProbeOutcome::kFailing, {}};
}

}  // namespace gv::amp
