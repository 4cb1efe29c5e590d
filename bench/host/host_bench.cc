// host_bench: what the host costs at start-up, and how fast the self-update
// downloads, each as a ratio to a baseline measured in the same run.
//
//   host_bench [RUNS] [MIB]
//
// 1. Host exec to the payload's main, against a launcher that loads the
//    already extracted payload library directly (warm: the payload folder is
//    seeded and extracted; cold: a fresh folder every run).
// 2. Host exec to the first answered /ping of the real payload, against the
//    same launcher running the same library.
// 3. The update's download (HTTPS, SHA-256 on the way, 1 MiB writes, archive
//    check, swap) against curl writing the same file from the same simulator.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "agent_main/update/update_payload.h"
#include "cloud_sim/cloud_sim.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/sha256.h"
#include "platform/zip_archive.h"
#include "support/loopback.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using gv::test::free_port;

// Uses CLOCK_MONOTONIC like the bench payload's stamp, so a start time taken here can be
// subtracted from a time written by the child process.
long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The child gets only the variables in env, nothing inherited, and its stdout and stderr go to
// /dev/null so its output does not mix with the report. The argv and envp pointers point into the
// local string vectors, which live until posix_spawn returns. Returns -1 on failure.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Returns the exit code, or -1 when the child did not exit normally, such as when killed by a
// signal.
int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes a copy so sorting leaves the caller's samples alone; for an even count it picks the upper
// middle, {1,2,3,4} gives 3, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Sends one HTTP/1.0 request and looks only at the first recv of at most 63 bytes; a refused
// connection or a failed socket yields false.
bool ping_ok(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    // 12 is the length of "HTTP/1.0 200", so a shorter reply cannot match.
    ok = recv(fd, buf, sizeof buf - 1, 0) > 12 && std::string(buf).rfind("HTTP/1.0 200", 0) == 0;
  }
  close(fd);
  return ok;
}

// The library is packed under the entry name agent_main.so with the given version; a nonzero exit
// of the packer throws.
void pack(const fs::path& out, const std::string& version, const std::string& so) {
  const pid_t pid = spawn(GV_PACKER_EXE, {out.string(), version, "agent_main.so=" + so}, {});
  if (wait_exit(pid) != 0) throw std::runtime_error("packing failed");
}

// Returns the first subfolder of run holding agent_main.so; directory order is unspecified, so
// with several such folders any may be chosen. Throws if none has it, and directory_iterator
// throws if run is missing.
fs::path extracted_entry(const fs::path& payload_dir) {
  for (const auto& e : fs::directory_iterator(payload_dir / "run")) {
    if (fs::exists(e.path() / "agent_main.so")) return e.path() / "agent_main.so";
  }
  throw std::runtime_error("no extracted payload");
}

// A host installed in `dir` with `archive` as its carried payload.
struct Install {
  fs::path dir;
  fs::path host;
  Env env;
  // copy_file throws when the target exists, so each Install needs a fresh folder. HOME and
  // XDG_DATA_HOME point inside the folder, and payload_dir expects the host's payload folder under
  // that data directory.
  Install(const fs::path& d, const fs::path& archive) : dir(d), host(d / "bin" / "gigvane-agent") {
    fs::create_directories(d / "bin");
    fs::copy_file(GV_HOST_EXE, host);
    fs::copy_file(archive, d / "bin" / "app.gvp");
    env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (d / "home").string()}, {"XDG_DATA_HOME", (d / "data").string()}};
  }
  [[nodiscard]] fs::path payload_dir() const { return dir / "data" / "gigvane agent"; }
};

// env is taken by value so the stamp variable stays out of the caller's map. The stamp is removed
// first so an old value is never read; if the payload writes none, t1 stays 0 and the result is
// negative.
double to_main_ms(const std::string& exe, const std::vector<std::string>& args, Env env, const fs::path& stamp) {
  env["GV_BENCH_STAMP"] = stamp.string();
  fs::remove(stamp);
  const long long t0 = now_ns();
  wait_exit(spawn(exe, args, env));
  std::ifstream in(stamp);
  long long t1 = 0;
  in >> t1;
  // Nanoseconds to milliseconds: 12,500,000 ns gives 12.5.
  return static_cast<double>(t1 - t0) / 1e6;
}

// Polls about every millisecond for up to 5000 tries; on timeout it returns -1. The process is
// then stopped with SIGINT and reaped.
double to_ping_ms(const std::string& exe, const std::vector<std::string>& args, const Env& env, int port) {
  const long long t0 = now_ns();
  const pid_t pid = spawn(exe, args, env);
  double ms = -1;
  for (int i = 0; i < 5000; ++i) {
    if (ping_ok(port)) {
      ms = static_cast<double>(now_ns() - t0) / 1e6;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGINT);
  wait_exit(pid);
  return ms;
}

// The ratio is host over baseline, and 0 when the baseline is not positive: 15 ms against 10 ms
// prints 1.50. For MB/s a ratio above 1 means the host is faster.
void report(const char* what, double host, double base, const char* unit) {
  std::printf("%-44s host %8.2f %s   baseline %8.2f %s   ratio %.2f\n", what, host, unit, base, unit,
              base > 0 ? host / base : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 128;
  gv::TempDir work("gv-host-bench");

  // 1. Host exec to the payload's main.
  pack(work / "bench.gvp", "1.0.0", GV_BENCH_PAYLOAD);
  Install warm(work / "warm", work / "bench.gvp");
  // This unmeasured run seeds and extracts the payload, so the warm runs find the folder ready and
  // entry can be located.
  to_main_ms(warm.host.string(), {}, warm.env, work / "stamp");  // seeds and extracts
  const std::string entry = extracted_entry(warm.payload_dir()).string();
  std::vector<double> host_warm, host_cold, direct;
  for (int i = 0; i < runs; ++i) {
    host_warm.push_back(to_main_ms(warm.host.string(), {}, warm.env, work / "stamp"));
    // Removing data forces the following host run to seed again; that run refills the folder for
    // the next warm run.
    fs::remove_all(warm.dir / "data");
    host_cold.push_back(to_main_ms(warm.host.string(), {}, warm.env, work / "stamp"));
    // The launcher gets the library path as its first argument and passes the rest on to the
    // payload's main.
    direct.push_back(to_main_ms(GV_DIRECT_LAUNCHER, {entry}, warm.env, work / "stamp"));
  }
  std::printf("start-up, %d runs each (medians)\n", runs);
  report("exec to payload main, warm payload folder", median(host_warm), median(direct), "ms");
  report("exec to payload main, first start (seed)", median(host_cold), median(direct), "ms");

  // 2. Host exec to the first answered /ping of the real payload.
  const std::string real_so = GV_REAL_PAYLOAD_SO;
  // An empty library path skips the whole /ping comparison.
  if (!real_so.empty()) {
    pack(work / "real.gvp", "0.7.19", real_so);
    Install real(work / "real", work / "real.gvp");
    const int port = free_port();
    Env env = real.env;
    env["GIGVANE_NOTRAY"] = "1";
    // The host's HTTP port is fixed through the environment so ping_ok knows where to poll.
    env["GIGVANE_PORT"] = std::to_string(port);
    env["GIGVANE_TLS_PORT"] = std::to_string(free_port());
    // Cloud calls go to a closed loopback port: nothing leaves the machine.
    env["GIGVANE_ALLOWED_ORIGINS"] = "https://localhost:1,https://editor.localhost:1,https://direct.localhost:1";
    // Unmeasured first start that seeds and extracts the payload used by both sides.
    to_ping_ms(real.host.string(), {}, env, port);
    const std::string real_entry = extracted_entry(real.payload_dir()).string();
    Env direct_env = env;
    // The launcher skips the host, so the payload folder and archive paths that the host would
    // otherwise provide are given through the environment.
    direct_env["GIGVANE_PAYLOAD_DIR"] = real.payload_dir().string();
    direct_env["GIGVANE_PAYLOAD_FILE"] = (real.payload_dir() / "app.gvp").string();
    std::vector<double> host_ping, direct_ping;
    for (int i = 0; i < runs; ++i) {
      host_ping.push_back(to_ping_ms(real.host.string(), {}, env, port));
      direct_ping.push_back(to_ping_ms(GV_DIRECT_LAUNCHER, {real_entry}, direct_env, port));
    }
    report("exec to first answered /ping", median(host_ping), median(direct_ping), "ms");
  }

  // 3. Download throughput of the update against curl.
  gv::sim::CloudSim sim;
  // The client trusts the simulator's CA, so the update's HTTPS requests can succeed.
  gv::set_client_ca_locations(gv::CaLocations{.file = sim.ca_file().string()});
  const fs::path big = work / "big.gvp";
  {
    // Fills the body with xorshift output, 8 bytes per step; since the size is a multiple of 8,
    // every byte gets written. It is then stored uncompressed.
    std::string body(static_cast<size_t>(mib) << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i + 8 <= body.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(body.data() + i, &x, 8);
    }
    gv::ZipWriter w(big);
    w.add_bytes("manifest.json", R"({"version": "9.0.0"})");
    w.add_bytes("agent_main.so", std::move(body), gv::ZipMethod::kStored);
    w.close();
  }
  sim.serve_file("/files/p.gvp", big);
  // The manifest carries the real SHA-256 of the archive, so the updater's check on the download
  // matches.
  sim.serve_bytes("/download/agent/payload.json",
                  R"({"version": "9.0.0", "url": "/files/p.gvp", "sha256": ")" + gv::sha256_file_hex(big) + "\"}",
                  "application/json");
  const fs::path pdir = work / "payload";
  fs::create_directories(pdir);
  gv::agent::UpdaterConfig cfg;
  cfg.agent_version = "0.7.19";
  cfg.update_url = sim.base_url() + "/download/agent/payload.json";
  const std::string base = sim.base_url();
  cfg.main_site_url = [base](std::string_view p) { return base + std::string(p); };
  // Every origin counts as trusted, and restart only returns true, so do_update can run again and
  // again in this process.
  cfg.trusted = [](std::string_view) { return true; };
  cfg.paths = gv::agent::payload_paths("", pdir.string(), pdir);
  cfg.restart = [](const std::string&) { return true; };
  gv::agent::Updater updater(cfg);
  updater.check_update();
  // MB here are 10^6 bytes, unlike the MiB of the size argument.
  const double mb = static_cast<double>(fs::file_size(big)) / 1e6;
  std::vector<double> agent_rate, curl_rate;
  // At least 3 download runs, otherwise a third of runs: 15 gives 5.
  const int dl_runs = std::max(3, runs / 3);
  for (int i = 0; i < dl_runs; ++i) {
    long long t0 = now_ns();
    updater.do_update();
    agent_rate.push_back(mb / (static_cast<double>(now_ns() - t0) / 1e9));
    // A failed update is only reported; its rate still enters the median.
    if (!fs::exists(pdir / "app.gvp")) std::fprintf(stderr, "the update did not complete\n");
    t0 = now_ns();
    // curl is given the simulator's CA and overwrites the same output file each run.
    const pid_t pid = spawn("/usr/bin/curl", {"-s", "--cacert", sim.ca_file().string(), "-o",
                                             (work / "curl.out").string(), base + "/files/p.gvp"},
                            {{"PATH", "/usr/bin:/bin"}});
    if (wait_exit(pid) != 0) std::fprintf(stderr, "curl failed\n");
    curl_rate.push_back(mb / (static_cast<double>(now_ns() - t0) / 1e9));
  }
  std::printf("download of %.1f MB, %d runs each (medians)\n", mb, dl_runs);
  report("update download (verify + swap) vs curl", median(agent_rate), median(curl_rate), "MB/s");
  // Returns 0 even when an update or curl run failed; those failures show only on stderr.
  return 0;
}
