// Runs a fuzz target without libFuzzer, for the test suite: every file of the
// corpus folders once, then random mutations of them (bit flips, byte
// changes, insertions, erasures, splices of two inputs, repeated bytes) until
// the time is up. Mutations are seeded, so a failing run can be repeated with
// the seed it printed; the input that crashed is saved as "crash-smoke" in
// the working folder.
//
//   fuzz_<name> [-max_total_time=SECONDS] [-seed=N] [-runs=N] CORPUS_DIR_OR_FILE...

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kMaxLen = 8192;

// The input being run, for the crash handler (written before each run).
Bytes g_current;

void save_current_and_die(int sig) {
  const int fd = ::open("crash-smoke", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, g_current.data(), g_current.size());
    ::close(fd);
  }
  static const char msg[] = "fuzz smoke: crashed; input saved as crash-smoke\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void run(const Bytes& input) {
  g_current = input;
  LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes mutate(const std::vector<Bytes>& pool, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  Bytes b = pool[pick(pool.size())];
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < rounds; ++i) {
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1: {  // an interesting byte
        static const uint8_t kBytes[] = {0, 1, 0x7f, 0x80, 0xff, '\r', '\n', ':', '%', '"', '{', '}', '0', '9'};
        if (!b.empty()) b[pick(b.size())] = kBytes[pick(sizeof kBytes)];
        break;
      }
      case 2: {  // insert random bytes
        const size_t at = pick(b.size() + 1);
        const size_t n = 1 + pick(8);
        for (size_t k = 0; k < n; ++k) b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        break;
      }
      case 3:  // erase a run
        if (!b.empty()) {
          const size_t at = pick(b.size());
          b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + std::min(b.size() - at, 1 + pick(16))));
        }
        break;
      case 4: {  // splice: our head, another input's tail
        const Bytes& other = pool[pick(pool.size())];
        b.resize(pick(b.size() + 1));
        b.insert(b.end(), other.begin() + static_cast<long>(pick(other.size() + 1)), other.end());
        break;
      }
      case 5: {  // repeat a run
        if (b.empty()) break;
        const size_t at = pick(b.size());
        const size_t n = std::min(b.size() - at, 1 + pick(32));
        const Bytes run_bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        for (size_t k = 0, times = 1 + pick(8); k < times; ++k) b.insert(b.begin() + static_cast<long>(at), run_bytes.begin(), run_bytes.end());
        break;
      }
      default: {  // overwrite with a decimal number
        const std::string num = std::to_string(static_cast<long long>(rng()) >> pick(64));
        const size_t at = pick(b.size() + 1);
        b.insert(b.begin() + static_cast<long>(at), num.begin(), num.end());
        break;
      }
    }
  }
  if (b.size() > kMaxLen) b.resize(kMaxLen);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  long long max_runs = -1;
  uint64_t seed = std::random_device{}();
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) {
      seconds = std::atof(a.c_str() + 16);
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    } else if (a.rfind("-runs=", 0) == 0) {
      max_runs = std::atoll(a.c_str() + 6);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fuzz smoke: unknown option %s\n", a.c_str());
      return 2;
    } else {
      inputs.emplace_back(a);
    }
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, save_current_and_die);

  std::vector<Bytes> pool;
  for (const auto& in : inputs) {
    std::error_code ec;
    if (std::filesystem::is_directory(in, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(in)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) pool.push_back(read_file(f));
    } else {
      pool.push_back(read_file(in));
    }
  }
  if (pool.empty()) pool.emplace_back();
  long long runs = 0;
  for (const Bytes& b : pool) {
    run(b);
    ++runs;
  }
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while ((max_runs < 0 || runs < max_runs) && std::chrono::steady_clock::now() < end) {
    run(mutate(pool, rng));
    ++runs;
  }
  std::printf("fuzz smoke: %lld runs (%zu corpus inputs), seed %llu, no failure\n", runs, pool.size(),
              static_cast<unsigned long long>(seed));
  return 0;
}
