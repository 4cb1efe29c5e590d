// nam-render: runs an audio file through a .nam capture offline and writes
// the result as a 32-bit float WAV, or measures the real-time factor.
//
// The model is built and reset exactly as the amp stage builds it, then fed
// in consecutive blocks; nothing else touches the signal unless asked for
// (--drive, --calibrate, --cab).

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "nam_rt/nam_model.h"

#include "amp/amp_spike.h"

namespace {

struct Options {
  std::string model;
  std::string cab;
  int block = 64;
  double rate = 0;  // 0: the input file's rate
  double drive = 1.0;
  bool calibrate = false;
  // At zero, run renders IN to OUT; above zero, run takes the benchmark path and never opens IN or
  // OUT.
  double bench_seconds = 0;
  std::string in, out;
};

struct Audio {
  std::vector<float> samples;  // first channel
  double rate = 0;
};

// Reads every frame interleaved and keeps only the first channel. If fewer frames come back than
// the header announced, samples is sized to the count actually read. The guard closes the file on
// every exit from this function, including when the read throws.
Audio read_audio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("Cannot read “" + path + "”: " + sf_strerror(nullptr));
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(f, sf_close);
  // One slot per channel per frame: 1000 stereo frames give 2000 floats, and frame i's first
  // channel sits at index i * 2.
  std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
  Audio a;
  a.rate = info.samplerate;
  a.samples.resize(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i)
    a.samples[static_cast<size_t>(i)] = frames[static_cast<size_t>(i) * static_cast<size_t>(info.channels)];
  return a;
}

// Writes mono 32-bit float. The rate is rounded to the nearest integer Hz, so 44099.6 is written
// as 44100. Throws when the file can't be opened or fewer frames are written than asked for.
void write_wav(const std::string& path, const std::vector<float>& samples, double rate) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(rate));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("Cannot write “" + path + "”: " + sf_strerror(nullptr));
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> guard(f, sf_close);
  const auto n = static_cast<sf_count_t>(samples.size());
  if (sf_writef_float(f, samples.data(), n) != n)
    throw std::runtime_error("Cannot write “" + path + "”: " + sf_strerror(f));
}

// The signal chain the options ask for: drive, model (or calibrated amp
// stage), cabinet.
class Chain {
 public:
  // With --calibrate only the Amp is built, and it takes the drive itself. Otherwise a bare
  // NamModel is built and process applies the drive. A model rate that is more than 1 Hz away from
  // the stream rate only prints a warning.
  Chain(const Options& o, double rate) : drive_(o.drive) {
    if (o.calibrate) amp_ = std::make_unique<gv::amp::Amp>(o.model, rate, o.block, o.drive);
    if (!o.cab.empty()) cab_ = std::make_unique<gv::amp::Cab>(o.cab, rate);
    if (!amp_) {
      model_ = std::make_unique<gv::nam::NamModel>(o.model, rate, o.block);
      const double exp = model_->expected_sample_rate();
      if (exp > 0 && std::fabs(exp - rate) > 1.0)
        std::fprintf(stderr, "nam-render: the model expects %.0f Hz but the stream runs at %.0f Hz\n", exp, rate);
    }
  }

  // Works in place on n samples: the Amp, or else the drive followed by the model, and then the
  // cabinet. The drive multiply is skipped only when drive is exactly 1.0.
  void process(float* x, int n) {
    if (amp_) amp_->process({x, static_cast<size_t>(n)});
    if (model_) {
      if (drive_ != 1.0)
        for (int i = 0; i < n; ++i) x[i] = static_cast<float>(x[i] * drive_);
      model_->process(x, x, n);
    }
    if (cab_) cab_->process({x, static_cast<size_t>(n)});
  }

 private:
  double drive_;
  std::unique_ptr<gv::nam::NamModel> model_;
  std::unique_ptr<gv::amp::Amp> amp_;
  std::unique_ptr<gv::amp::Cab> cab_;
};

// Feeds x in consecutive blocks of block samples, with a shorter last block: 150 samples at block
// 64 go in as 64, 64 and 22.
void render(Chain& chain, std::vector<float>& x, int block) {
  for (size_t i = 0; i < x.size(); i += static_cast<size_t>(block)) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), x.size() - i));
    chain.process(x.data() + i, n);
  }
}

int run(const Options& o) {
  if (o.bench_seconds > 0) {
    // The benchmark defaults to 48000 Hz. The generator has a fixed seed of 1, so every run
    // measures the same noise.
    const double rate = o.rate > 0 ? o.rate : 48000.0;
    Chain chain(o, rate);
    std::vector<float> x(static_cast<size_t>(o.bench_seconds * rate));
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.125893f);  // -18 dBFS RMS
    for (float& s : x) s = g(rng);
    const auto cpu0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    render(chain, x, o.block);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    const double audio = static_cast<double>(x.size()) / rate;
    // Real-time factor is audio seconds divided by CPU seconds, for example 10 s in 0.5 s CPU
    // gives 20.0x. Wall time is used when the CPU clock shows zero.
    std::printf("%.1f s of audio in %.3f s CPU (%.3f s wall), block %d: %.1fx real time\n", audio, cpu, wall,
                o.block, audio / (cpu > 0 ? cpu : wall));
    return 0;
  }
  Audio in = read_audio(o.in);
  // A --rate value only changes the rate handed to the model and the rate written to OUT; the
  // samples themselves are passed through unchanged.
  const double rate = o.rate > 0 ? o.rate : in.rate;
  Chain chain(o, rate);
  render(chain, in.samples, o.block);
  write_wav(o.out, in.samples, rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Runs an audio file through a Neural Amp Modeler capture (.nam) and writes a 32-bit float WAV.\n"
      "The first channel of IN is processed in consecutive blocks at the file's rate, after the\n"
      "construction and reset the amp stage performs; no gain, calibration or cabinet is applied\n"
      "unless asked for.",
      "nam-render"};
  app.add_option("--model", o.model, "the .nam capture")->required();
  app.add_option("--cab", o.cab, "cabinet impulse response (.wav) after the model, as the cab stage runs it");
  app.add_flag("--calibrate", o.calibrate, "apply the amp stage's calibrated makeup gain (reference lick to -18 dB)");
  app.add_option("--block", o.block, "block size in samples")->check(CLI::Range(1, 1 << 20))->capture_default_str();
  app.add_option("--rate", o.rate, "stream rate in Hz handed to the model and written to OUT (default: IN's rate; "
                                   "the audio is not resampled)")
      ->check(CLI::PositiveNumber);
  app.add_option("--drive", o.drive, "input gain (linear) before the model")->capture_default_str();
  app.add_option("--bench", o.bench_seconds,
                 "instead of rendering, run this many seconds of noise (-18 dBFS RMS) and print the real-time factor")
      ->check(CLI::PositiveNumber);
  app.add_option("IN", o.in, "input audio file (any format libsndfile reads)");
  app.add_option("OUT", o.out, "output WAV file (32-bit float, mono)");
  CLI11_PARSE(app, argc, argv);
  // IN and OUT are optional positionals to CLI11, so they are required here unless --bench was
  // given.
  if (o.bench_seconds <= 0 && (o.in.empty() || o.out.empty())) {
    std::fprintf(stderr, "nam-render: IN and OUT are required (or --bench SECONDS)\n");
    return 1;
  }
  try {
    // Any exception from reading, building the chain or writing is printed and ends the program
    // with status 1.
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
