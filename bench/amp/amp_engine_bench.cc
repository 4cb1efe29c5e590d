// The engine's processing load per 64-frame block: the duplex callback with
// the standard WaveNet capture, a cabinet and every pedal on, against the
// same stages run bare in the same process (the baseline). Load is the
// callback's time over the block's duration (1.33 ms at 48 kHz).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "amp/amp_engine_core.h"
#include "amp/amp_engine_stream.h"
#include "amp/amp_fx.h"
#include "amp/amp_spike.h"
#include "amp/amp_test_util.h"

namespace gv::amp {
namespace {

constexpr int kSr = 48000;
constexpr int kBlock = 64;
constexpr double kBlockSeconds = static_cast<double>(kBlock) / kSr;

const std::filesystem::path& models() {
  static testing::TempDir* dir = [] {
    auto* d = new testing::TempDir();
    std::filesystem::create_directories(d->path() / "amps");
    // The standard WaveNet capture: GV_NAM_CAPTURE when set, else the repository's test capture.
    const char* env = std::getenv("GV_NAM_CAPTURE");
    const std::filesystem::path capture = env && *env ? std::filesystem::path(env)
                                                       : std::filesystem::path(GV_TESTDATA_DIR) / "nam/wavenet_a1_standard.nam";
    std::filesystem::copy_file(capture, d->path() / "amps" / "standard.nam");
    testing::write_wav(d->path() / "cabs" / "cab.wav", testing::noise(2048, 3, 0.3f), 1, kSr);
    gv::amp::set_models_dir(d->path());
    return d;
  }();
  return dir->path();
}

// The stages print their build lines; keep the table clean.
template <class F>
void quietly(F&& f) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null_fd);
}

const std::vector<float>& input() {
  static const std::vector<float> x = testing::noise(kSr, 11, 0.3f);
  return x;
}

void report(benchmark::State& state) {
  state.counters["load"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds,
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Baseline: gate, boost, comp, amp, eq3, cab, delay, reverb and the limiter, bare.
void BM_StagesAlone(benchmark::State& state) {
  const auto dir = models();
  std::unique_ptr<Amp> amp;
  std::unique_ptr<Cab> cab;
  quietly([&] {
    amp = std::make_unique<Amp>((dir / "amps" / "standard.nam").string(), kSr, 4096);
    cab = std::make_unique<Cab>((dir / "cabs" / "cab.wav").string(), kSr);
  });
  std::vector<std::unique_ptr<Effect>> pre, post;
  for (const char* t : {"gate", "boost", "comp"}) pre.push_back(make(Json{{"type", t}}, kSr));
  auto eq = make(Json{{"type", "eq3"}}, kSr);
  for (const char* t : {"delay", "reverb"}) post.push_back(make(Json{{"type", t}}, kSr));
  std::vector<float> sig(kBlock);
  std::size_t i = 0;
  for (auto _ : state) {
    std::copy_n(input().begin() + static_cast<long>(i), kBlock, sig.begin());
    for (auto& f : pre) f->process(sig);
    amp->process(sig);
    eq->process(sig);
    cab->process(sig);
    for (auto& f : post) f->process(sig);
    soft_limit(sig);
    benchmark::DoNotOptimize(sig.data());
    i = (i + kBlock) % (input().size() - kBlock);
  }
  report(state);
}

// The engine's duplex callback on the same chain: meters, tuner window,
// chain, composition (gain, track, master, limiter) and the load figure.
void BM_EngineDuplexBlock(benchmark::State& state) {
  (void)models();
  Engine e;
  quietly([&] {
    (void)e.set({{"amp", "standard"}, {"cab", "cab"}});
    Json chain = Json::array();
    for (const char* t : {"gate", "boost", "comp", "amp", "eq3", "cab", "delay", "reverb"}) {
      chain.push_back(Json{{"type", t}, {"on", true}});
    }
    (void)e.set_chain(chain);
    e.build_offline(kSr, kBlock);
  });
  Streams s(&e, true, kBlock, 2, 4096);
  s.tw = std::make_shared<TunerWindow>(TunerWindow::blocks_for(kBlock), static_cast<std::size_t>(4096));
  std::vector<float> out(kBlock * 2);
  std::size_t i = 0;
  for (auto _ : state) {
    engine_duplex_cb(&input()[i], out.data(), kBlock, nullptr, 0, &s);
    benchmark::DoNotOptimize(out.data());
    i = (i + kBlock) % (input().size() - kBlock);
  }
  report(state);
}

BENCHMARK(BM_StagesAlone)->MeasureProcessCPUTime();
BENCHMARK(BM_EngineDuplexBlock)->MeasureProcessCPUTime();

}  // namespace
}  // namespace gv::amp

BENCHMARK_MAIN();
