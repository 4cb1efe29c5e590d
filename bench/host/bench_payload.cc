// A payload whose main only records when it was entered (CLOCK_MONOTONIC,
// nanoseconds) in the file named by GV_BENCH_STAMP, then returns.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstddef>

extern "C" __attribute__((visibility("default"))) int gigvane_agent_main(int, char**) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (const char* path = std::getenv("GV_BENCH_STAMP")) {
    if (FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
      std::fclose(f);
    }
  }
  return 0;
}

extern "C" __attribute__((visibility("default"))) const char* gigvane_agent_version() { return "0.0.1"; }
