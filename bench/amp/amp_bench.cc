// Cabinet convolution (1536 taps, 64-frame blocks, 48 kHz): ours (on the
// fastest kernels the CPU runs and on the baseline ones), the direct form and
// zita-convolver's default mode, in one run, reported as real-time
// factors (seconds of audio per second of CPU); and the whole default chain
// with all four pedals, reported as the share of each block's duration.
// CPU time counts every thread of the process, so work a convolver hands to
// helper threads is counted too.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zita-convolver.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "amp/amp_fx.h"
#include "amp/amp_spike.h"
#include "amp/amp_spike_conv.h"
#include "amp/amp_test_util.h"

namespace gv::amp {
namespace {

constexpr int kSr = 48000;
constexpr int kBlock = 64;
constexpr int kTaps = 1536;
constexpr double kBlockSeconds = static_cast<double>(kBlock) / kSr;

const std::vector<float>& ir() {
  static const auto h = [] {
    auto v = testing::noise(kTaps, 77, 0.5f);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] *= std::exp(-static_cast<float>(i) / 300.0f);
    return v;
  }();
  return h;
}

const std::vector<float>& input() {
  static const auto x = testing::noise(kSr, 5, 0.5f);
  return x;
}

void report(benchmark::State& state) {
  const double audio = static_cast<double>(state.iterations()) * kBlockSeconds;
  state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
  state.counters["load"] = benchmark::Counter(audio, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Zita {
  Convproc conv;
  Zita() {
    if (conv.configure(1, 1, kTaps, kBlock, kBlock, Convproc::MAXPART, 0.0f) != 0) std::abort();
    conv.impdata_create(0, 0, 1, const_cast<float*>(ir().data()), 0, kTaps);
    conv.start_process(0, SCHED_OTHER);
  }
  ~Zita() {
    conv.stop_process();
    while (!conv.check_stop()) sched_yield();
    conv.cleanup();
  }
  void run(const float* in, float* out, bool sync) {
    std::copy(in, in + kBlock, conv.inpdata(0));
    conv.process(sync);
    std::copy(conv.outdata(0), conv.outdata(0) + kBlock, out);
  }
};

// Largest difference between two convolvers over one second of 64-frame
// blocks, relative to the response's L1 norm (the largest possible output).
template <class A, class B>
double worst_difference(A&& a, B&& b) {
  const auto& x = input();
  std::vector<float> ya(kBlock), yb(kBlock);
  double worst = 0, l1 = 0;
  for (float v : ir()) l1 += std::fabs(v);
  for (std::size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
    a(x.data() + i, ya.data());
    b(x.data() + i, yb.data());
    for (int k = 0; k < kBlock; ++k) worst = std::max(worst, std::fabs(static_cast<double>(ya[static_cast<std::size_t>(k)]) - yb[static_cast<std::size_t>(k)]));
  }
  return worst / l1;
}

// Runs one 64-frame block per iteration through `run(in, out)`, walking the input.
template <class Run>
void time_blocks(benchmark::State& state, Run&& run) {
  const auto& x = input();
  std::vector<float> y(kBlock);
  std::size_t i = 0;
  for (auto _ : state) {
    run(x.data() + i, y.data());
    benchmark::DoNotOptimize(y.data());
    i = (i + kBlock) % (x.size() - kBlock);
  }
}

void BM_CabOurs(benchmark::State& state) {
  PartitionedConvolver conv(ir());
  time_blocks(state, [&](const float* in, float* out) { conv.process(in, out, kBlock); });
  report(state);
  DirectConvolver direct(ir());
  PartitionedConvolver fresh(ir());
  state.counters["diff_vs_direct"] = worst_difference([&](const float* in, float* out) { fresh.process(in, out, kBlock); },
                                                      [&](const float* in, float* out) { direct.process(in, out, kBlock); });
}

void BM_CabOursGeneric(benchmark::State& state) {
  PartitionedConvolver conv(ir(), ConvKernels::generic);
  time_blocks(state, [&](const float* in, float* out) { conv.process(in, out, kBlock); });
  report(state);
}

void BM_CabDirect(benchmark::State& state) {
  DirectConvolver conv(ir());
  time_blocks(state, [&](const float* in, float* out) { conv.process(in, out, kBlock); });
  report(state);
}

void BM_CabZita(benchmark::State& state) {
  Zita zita;
  time_blocks(state, [&](const float* in, float* out) { zita.run(in, out, false); });
  report(state);
  // Sample check in synchronous mode, so no level is late.
  Zita fresh;
  PartitionedConvolver ours(ir());
  state.counters["diff_vs_ours"] = worst_difference([&](const float* in, float* out) { fresh.run(in, out, true); },
                                                    [&](const float* in, float* out) { ours.process(in, out, kBlock); });
}

// gate (off), boost, comp, amp, eq3, cab, delay, reverb, then the limiter.
void BM_Chain(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_wav(dir.path() / "cab.wav", ir(), 1, kSr);
  const auto model = std::filesystem::path(GV_TESTDATA_DIR) / "nam/wavenet_a1_standard.nam";
  // The stages print their build lines; keep the benchmark's table clean.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  Amp amp(model.string(), kSr, 4096);
  Cab cab((dir.path() / "cab.wav").string(), kSr);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null_fd);
  std::vector<std::unique_ptr<Effect>> pre, post;
  for (const char* t : {"boost", "comp"}) pre.push_back(make(Json{{"type", t}}, kSr));
  auto eq = make(Json{{"type", "eq3"}}, kSr);
  for (const char* t : {"delay", "reverb"}) post.push_back(make(Json{{"type", t}}, kSr));
  const auto& x = input();
  std::vector<float> sig(kBlock);
  std::size_t i = 0;
  const bool with_amp = state.range(0) != 0;
  for (auto _ : state) {
    std::copy(x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(i) + kBlock, sig.begin());
    for (auto& f : pre) f->process(sig);
    if (with_amp) amp.process(sig);
    eq->process(sig);
    cab.process(sig);
    for (auto& f : post) f->process(sig);
    soft_limit(sig);
    benchmark::DoNotOptimize(sig.data());
    i = (i + kBlock) % (x.size() - kBlock);
  }
  report(state);
}

BENCHMARK(BM_CabOurs)->MeasureProcessCPUTime();
BENCHMARK(BM_CabOursGeneric)->MeasureProcessCPUTime();
BENCHMARK(BM_CabDirect)->MeasureProcessCPUTime();
BENCHMARK(BM_CabZita)->MeasureProcessCPUTime();
BENCHMARK(BM_Chain)->Arg(1)->Arg(0)->MeasureProcessCPUTime();

}  // namespace
}  // namespace gv::amp

BENCHMARK_MAIN();
