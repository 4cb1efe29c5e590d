// Large-file fetch from the device simulator on loopback: get_bytes and
// stream against curl on the same file in the same run, and the client's
// resident memory while streaming (it should stay flat: one read buffer).
//
//   device_fetch_bench [MEGABYTES=500] [ROUNDS=3]
//
// Prints throughputs, the ratios to curl (goal: >= 0.8) and the resident
// memory growth of each method.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device/revod_device.h"
#include "support/loopback.h"

// Declared so spawn can hand the bench's own environment to the simulator and nginx unchanged.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using gv::test::free_port;

// Reads the resident set size in KiB from the VmRSS line of /proc/self/status, so it works on
// Linux only; it returns 0 if the file cannot be read or has no such line.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The offset 6 skips "VmRSS:", strtol skips the padding and stops at the " kB" suffix.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// posix_spawn does no PATH search, so args[0] must be a full path; the argv pointers point into
// args, which must outlive the call. It returns -1 if the spawn fails, and the caller must reap
// the child.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best of `rounds` for curl, stream and get_bytes on one URL; prints one
// block of figures.
void measure(const char* label, gv::device::REvodDevice& dev, const std::string& path, const std::string& url,
             int rounds, std::uintmax_t bytes) {
  // 1e9 seconds as the start value lets the first round always win, so each figure is the best
  // round, not a mean.
  double best_curl = 1e9, best_get = 1e9, best_stream = 1e9;
  long get_rss = 0, stream_rss = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    // The URL is single-quoted for the shell, and -f turns an HTTP error into a nonzero exit,
    // which ends the bench.
    const std::string cmd = "curl -s -f -o /dev/null '" + url + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("curl failed");
    best_curl = std::min(best_curl, seconds_since(t0));

    // stream first, so the process's memory has not yet held a whole copy
    const long base = rss_kib();
    // The peak starts at the baseline, so the reported growth is never negative.
    long peak = base;
    std::uint64_t total = 0;
    t0 = Clock::now();
    {
      // The inner scope destroys the stream before the clock stops, so its teardown counts in the
      // stream time and its buffer is freed before get_bytes takes its own baseline.
      auto s = dev.stream(path);
      int n = 0;
      while (auto ev = s.next()) {
        // total takes the running total of the latest data event instead of adding up sizes, so
        // the check below passes only if the last data event reports the full length.
        if (ev->kind == gv::device::StreamEvent::Kind::data) total = ev->total;
        // RSS is sampled only every 256th event, keeping /proc reads out of most of the timed
        // loop.
        if (++n % 256 == 0) peak = std::max(peak, rss_kib());
      }
    }
    best_stream = std::min(best_stream, seconds_since(t0));
    // Memory keeps the worst round while the times keep the best.
    stream_rss = std::max(stream_rss, peak - base);
    if (total != bytes) throw std::runtime_error("stream delivered " + std::to_string(total) + " bytes");

    const long base2 = rss_kib();
    t0 = Clock::now();
    const auto body = dev.get_bytes(path, 600);
    best_get = std::min(best_get, seconds_since(t0));
    // Sampled while body still holds the whole file, so this growth includes the full copy.
    get_rss = std::max(get_rss, rss_kib() - base2);
    if (!body || body->size() != bytes) throw std::runtime_error("get_bytes failed");
  }
  // Ratios are best_curl divided by the method's time, so above 1 means faster than curl: curl 1.0
  // s against 1.25 s gives 0.80.
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("[%s]\n", label);
  std::printf("  curl:      %.3f s  %7.0f MiB/s\n", best_curl, mib / best_curl);
  std::printf("  get_bytes: %.3f s  %7.0f MiB/s  ratio to curl %.2f  RSS growth %ld KiB\n", best_get, mib / best_get,
              best_curl / best_get, get_rss);
  std::printf("  stream:    %.3f s  %7.0f MiB/s  ratio to curl %.2f  RSS growth %ld KiB (peak while streaming)\n",
              best_stream, mib / best_stream, best_curl / best_stream, stream_rss);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0, which makes an empty file.
  const long long megabytes = argc > 1 ? std::atoll(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Shifting by 20 turns MiB into bytes: 500 becomes 524,288,000.
  const auto bytes = static_cast<std::uintmax_t>(megabytes) << 20;
  // The pid in the folder name keeps concurrent runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("gv-fetch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto media = dir / "big.mp4";
  // Creating the file empty and then resizing it gives zero-filled content without writing the
  // bytes.
  std::ofstream(media, std::ios::binary).close();
  std::filesystem::resize_file(media, bytes);  // sparse

  const int port = free_port();
  const pid_t sim = spawn({REVOD_SIM_PATH, "--port", std::to_string(port), "--ws-port", "0", "--mdns", "off", "--db",
                           (dir / "bbeatdb").string()});
  // spawn returns -1 on failure, which this check catches.
  if (sim <= 0) {
    std::fprintf(stderr, "cannot start revod-sim\n");
    return 1;
  }
  int rc = 0;
  try {
    gv::device::REvodDevice dev("127.0.0.1", 0, port, 120);  // the simulator takes its time over a 500 MB upload
    // Polls for at most 100 × 50 ms = 5 s; it does not fail by itself, and connect below reports a
    // simulator that never came up.
    for (int i = 0; i < 100 && !dev.reachable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!dev.connect()) throw std::runtime_error("simulator did not unlock");
    auto t0 = Clock::now();
    const gv::Json answer = dev.upload_media(media, 10, "big.mp4");
    const double upload_s = seconds_since(t0);
    // One path serves the device calls and, inside the URL, curl, so all three fetch the same
    // resource.
    const std::string path = "/mediafile?media_id=" + answer["media_id"].get<std::string>();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::printf("file: %lld MiB (sparse), upload_media: %.2f s (%.0f MiB/s)\n", megabytes, upload_s,
                static_cast<double>(megabytes) / upload_s);

    measure("simulator", dev, path, url, rounds, bytes);
    dev.disconnect();

    // The same file from nginx: a fast static peer, so the client's own cost
    // shows instead of the simulator's.
    const int nport = free_port();
    // The temporary stream is flushed and closed at the end of this statement, before nginx
    // starts. daemon off keeps nginx in the foreground so the spawned pid is the one signalled
    // later, and the pid, log and temp paths all sit in dir so remove_all clears them; with root
    // dir the file is served as /big.mp4.
    std::ofstream(dir / "nginx.conf")
        << "daemon off; pid " << (dir / "nginx.pid").string() << "; error_log " << (dir / "nginx.err").string()
        << ";\nevents {}\nhttp { access_log off; client_body_temp_path " << dir.string()
        << "; proxy_temp_path " << dir.string() << "; fastcgi_temp_path " << dir.string() << "; uwsgi_temp_path "
        << dir.string() << "; scgi_temp_path " << dir.string() << "; server { listen 127.0.0.1:" << nport
        << "; root " << dir.string() << "; } }\n";
    // If nginx cannot be spawned the whole nginx comparison is skipped without a message.
    const pid_t nginx = spawn({"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()});
    if (nginx > 0) {
      gv::device::REvodDevice ndev("127.0.0.1", 0, nport, 30);
      for (int i = 0; i < 100 && !ndev.reachable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      measure("nginx", ndev, "/big.mp4", "http://127.0.0.1:" + std::to_string(nport) + "/big.mp4", rounds, bytes);
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
  } catch (const std::exception& e) {
    // Failures fall through to the cleanup below, so the simulator is still stopped and the folder
    // removed.
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    rc = 1;
  }
  ::kill(sim, SIGTERM);
  ::waitpid(sim, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rc;
}
