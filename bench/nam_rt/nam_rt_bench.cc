// Real-time factor of the runtime: seconds of 48 kHz audio processed per
// second of CPU time, in 64-frame blocks after the usual reset, on each
// kernel set (a set the CPU lacks falls back, as the label shows). The baseline
// kernels run in the same process, so the printed ratio compares like with
// like on whatever machine this runs on.
//
//   nam_rt_bench [--benchmark_min_time=2]

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nam_rt/nam_model.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 64;

std::string model_path(const char* name) { return std::string(GV_TESTDATA_DIR) + "/nam/" + name; }

// One second of Gaussian noise at -18 dBFS RMS.
const std::vector<float>& noise() {
  static const std::vector<float> x = [] {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.125893f);
    std::vector<float> v(kRate);
    for (float& s : v) s = g(rng);
    return v;
  }();
  return x;
}

void run_model(benchmark::State& state, const char* file, gv::nam::KernelPath kernels) {
  gv::nam::NamModel model(model_path(file), kRate, kBlock, {.kernels = kernels});
  const auto& in = noise();
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i + kBlock <= in.size(); i += kBlock) model.process(in.data() + i, out.data() + i, kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(model.kernel_name());
}

using gv::nam::KernelPath;

void BM_WaveNetStandard(benchmark::State& state) { run_model(state, "wavenet_a1_standard.nam", KernelPath::automatic); }
void BM_WaveNetStandardAvx512(benchmark::State& state) {
  run_model(state, "wavenet_a1_standard.nam", KernelPath::avx512);
}
void BM_WaveNetStandardAvx2(benchmark::State& state) { run_model(state, "wavenet_a1_standard.nam", KernelPath::avx2); }
void BM_WaveNetStandardGeneric(benchmark::State& state) {
  run_model(state, "wavenet_a1_standard.nam", KernelPath::generic);
}
void BM_WaveNetSmall(benchmark::State& state) { run_model(state, "wavenet.nam", KernelPath::automatic); }
void BM_Lstm(benchmark::State& state) { run_model(state, "lstm.nam", KernelPath::automatic); }
void BM_LstmAvx2(benchmark::State& state) { run_model(state, "lstm.nam", KernelPath::avx2); }
void BM_LstmGeneric(benchmark::State& state) { run_model(state, "lstm.nam", KernelPath::generic); }

BENCHMARK(BM_WaveNetStandard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WaveNetStandardAvx512)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WaveNetStandardAvx2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WaveNetStandardGeneric)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WaveNetSmall)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Lstm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LstmAvx2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LstmGeneric)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Prints the usual table, then the ratio of the two WaveNet kernel paths.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("x_realtime");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) factor_[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto fast = factor_.find("BM_WaveNetStandard");
    auto base = factor_.find("BM_WaveNetStandardGeneric");
    if (fast != factor_.end() && base != factor_.end() && base->second > 0)
      std::printf("WaveNet standard: %.1fx real time, baseline kernels %.1fx, speed-up %.2f\n", fast->second,
                  base->second, fast->second / base->second);
  }

 private:
  std::map<std::string, double> factor_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
