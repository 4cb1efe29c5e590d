// Deploy and pull of a synthetic multi-gigabyte library between the cloud
// simulator and a device simulator, through the agent's sync operations in a
// process of their own (sync_bench_agent), against curl moving the same bytes
// between the same peers in the same run. Reports times, throughput ratios and
// the agent's peak resident memory.
//
//   sync_bench [GIGABYTES=2.1] [WORK_DIR=/tmp]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "cloud_sim/cloud_library.h"
#include "common/json.h"
#include "common/text.h"
#include "device/revod_device.h"
#include "platform/files.h"
#include "platform/zip_stream_writer.h"
#include "revod_sim/revod_sim.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTicket = "bench-ticket";
constexpr std::uint64_t kStemBytes = 6'000'000;
constexpr int kStemsPerSong = 6;
constexpr std::uint64_t kMediaBytes = 220'000'000;
constexpr int kMediaFiles = 3;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bytes that do not compress: xorshift output.
void fill(std::string& buf, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + i, &x, 8);
  }
}

std::string wav_of(std::uint64_t size, std::uint64_t seed) {
  std::string w(size, '\0');
  fill(w, seed);
  std::memcpy(w.data(), "RIFF", 4);
  std::memcpy(w.data() + 8, "WAVE", 4);
  return w;
}

struct Library {
  fs::path archive;
  std::uint64_t bytes = 0;
  std::uint64_t largest_song = 0;
  int songs = 0;
};

// Rows on the device, its image as "bbeatdb", then one song archive per song
// and the media files, written front to back.
Library build_library(gv::sim::RevodSim& dev, double gigabytes, const fs::path& dir) {
  Library lib;
  const auto target = static_cast<std::uint64_t>(gigabytes * 1e9);
  const std::uint64_t media_total = kMediaBytes * kMediaFiles;
  lib.songs = static_cast<int>((target > media_total ? target - media_total : 0) / (kStemBytes * kStemsPerSong)) + 1;
  std::ostringstream sql;
  long long track = 0;
  for (int m = 1; m <= kMediaFiles; ++m) sql << "INSERT INTO media(id, name, extension) VALUES(" << m << ", 'clip', 'mp4');";
  for (int s = 1; s <= lib.songs; ++s) {
    sql << "INSERT INTO projects(id, name, id_media) VALUES(" << s << ", 'Song " << s << "', "
        << (s <= kMediaFiles ? s : 0) << ");";
    for (int t = 0; t < kStemsPerSong; ++t) sql << "INSERT INTO tracks(id, id_project, ord) VALUES(" << ++track << ", " << s << ", " << t << ");";
  }
  dev.exec(sql.str());
  const std::string image = dev.database_image();

  lib.archive = dir / "library.backup";
  gv::ZipStreamWriter zip(lib.archive);
  zip.add("bbeatdb", image);
  track = 0;
  for (int s = 1; s <= lib.songs; ++s) {
    gv::ZipStreamWriter song;
    const std::string sid = gv::b64id(s);
    for (int t = 0; t < kStemsPerSong; ++t) {
      const std::string tid = gv::b64id(++track);
      song.add(sid + "_" + tid + ".wav", wav_of(kStemBytes, static_cast<std::uint64_t>(track)));
      song.add(sid + "_" + tid + ".json", R"({"wavepoints":[0.1,0.5,0.2]})");
    }
    song.close();
    const std::string bytes = song.take();
    lib.largest_song = std::max<std::uint64_t>(lib.largest_song, bytes.size());
    zip.add(sid + ".zip", bytes);
  }
  std::string chunk(1 << 20, '\0');
  for (int m = 1; m <= kMediaFiles; ++m) {
    zip.begin_member(gv::b64id(m) + ".mp4", kMediaBytes);
    for (std::uint64_t done = 0; done < kMediaBytes; done += chunk.size()) {
      fill(chunk, 1000 + static_cast<std::uint64_t>(m) * 7919 + done);
      zip.write(std::string_view(chunk).substr(0, static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), kMediaBytes - done))));
    }
    zip.end_member();
  }
  zip.close();
  lib.bytes = fs::file_size(lib.archive);
  return lib;
}

// ---- processes ---------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, const fs::path& out, int stdin_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// CPU seconds (user + system) the last process run() waited for used.
double last_run_cpu = 0;

int run(const std::vector<std::string>& args, const fs::path& out) {
  const pid_t pid = spawn(args, out);
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  last_run_cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
              static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU seconds (user + system) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after the command name
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long peak_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// ---- the agent's API ------------------------------------------------------------

std::string http_local(int port, const std::string& method, const std::string& path, const std::string& body,
                       const fs::path& scratch) {
  const fs::path out = scratch / "api-answer";
  std::vector<std::string> args = {"/usr/bin/curl", "-s", "-X", method, "-H", "Origin: https://editor.gigvane.app",
                                   "-o", out.string(), "http://127.0.0.1:" + std::to_string(port) + path};
  if (method == "POST") {
    args.insert(args.end() - 1, {"--data-binary", body});
  }
  run(args, scratch / "api-curl.log");
  return gv::read_file(out);
}

// Runs one sync to its end; `phases` receives each phase seen with the time
// from the start to its first sight (to within a polling interval).
double sync_run(int port, const std::string& start, const std::string& status, const gv::Json& body,
                const fs::path& scratch, gv::Json& last, std::string& phases) {
  const auto t0 = Clock::now();
  const std::string answer = http_local(port, "POST", start, gv::json_text(body), scratch);
  if (answer.find("\"started\": true") == std::string::npos) throw std::runtime_error(start + " refused: " + answer);
  std::string phase;
  for (;;) {
    std::this_thread::sleep_for(50ms);
    last = gv::parse_json(http_local(port, "GET", status, "", scratch));
    if (last["phase"].is_string() && last["phase"].get<std::string>() != phase) {
      phase = last["phase"].get<std::string>();
      char at[32];
      std::snprintf(at, sizeof at, " %.1f", seconds_since(t0));
      phases += (phases.empty() ? "" : ",") + std::string(" ") + phase + at;
    }
    if (last["active"] == false) return seconds_since(t0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double gigabytes = argc > 1 ? std::stod(argv[1]) : 2.1;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  gv::TempDir work_dir("gigvane-sync-bench");
  const fs::path work = base == fs::temp_directory_path() ? work_dir.path() : base;
  fs::create_directories(work);

  gv::sim::CloudSim cloud;
  gv::sim::CloudLibrary cloud_lib(cloud, kTicket);
  gv::sim::RevodSim device(gv::sim::Options{.sample = false, .reboot_delay = 100ms});
  device.start();

  std::printf("building a library of about %.1f GB...\n", gigabytes);
  auto t0 = Clock::now();
  const Library lib = build_library(device, gigabytes, work);
  std::printf("library: %.2f GB, %d songs x %d stems of %.1f MB, %d media of %.0f MB; largest song archive %.1f MB (%.1f s)\n",
              static_cast<double>(lib.bytes) / 1e9, lib.songs, kStemsPerSong, kStemBytes / 1e6, kMediaFiles, kMediaBytes / 1e6,
              static_cast<double>(lib.largest_song) / 1e6, seconds_since(t0));
  cloud_lib.set_library(lib.archive);

  // The agent, in its own process; its standard input held open by a pipe.
  int keep[2];
  if (pipe2(keep, O_CLOEXEC) != 0) return 1;  // only the copy on its stdin reaches the agent
  const fs::path agent_out = work / "agent.out";
  const pid_t agent = spawn({SYNC_BENCH_AGENT, (work / "deploy").string(), std::to_string(device.port()), cloud.ca_file().string()},
                            agent_out, keep[0]);
  close(keep[0]);
  int port = 0;
  for (int i = 0; i < 100 && port == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(agent_out);
    in >> port;
  }
  if (port == 0) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }

  const gv::Json target{{"base", cloud.base_url()}, {"ticket", kTicket}, {"host", "127.0.0.1"}};
  gv::Json rec;
  reset_peak(agent);
  double cpu0 = cpu_seconds(agent);
  std::string phases;
  const double deploy_s = sync_run(port, "/revod/deploy", "/revod/status", target, work, rec, phases);
  const long deploy_peak = peak_kb(agent);
  const double deploy_cpu = cpu_seconds(agent) - cpu0;
  std::printf("deploy: %s in %.1f s, %llu files; agent peak RSS %.1f MB\n  phases seen at (s):%s\n",
              rec["phase"].get<std::string>().c_str(), deploy_s,
              static_cast<unsigned long long>(rec["up_done"].get<long long>()), deploy_peak / 1024.0, phases.c_str());
  if (rec["phase"] != "done") {
    std::fprintf(stderr, "deploy failed: %s\n", gv::json_text(rec).c_str());
    return 1;
  }
  device.wait_reboots(1, 120s);

  reset_peak(agent);
  cpu0 = cpu_seconds(agent);
  gv::Json pull_body = target;
  phases.clear();
  const double pull_s = sync_run(port, "/revod/pull", "/revod/pull-status", pull_body, work, rec, phases);
  const long pull_peak = peak_kb(agent);
  const double pull_cpu = cpu_seconds(agent) - cpu0;
  std::printf("pull: %s in %.1f s, %lld songs; agent peak RSS %.1f MB\n  phases seen at (s):%s\n",
              rec["phase"].get<std::string>().c_str(), pull_s, rec["songs_done"].get<long long>(), pull_peak / 1024.0,
              phases.c_str());
  if (rec["phase"] != "done") {
    std::fprintf(stderr, "pull failed: %s\n", gv::json_text(rec).c_str());
    return 1;
  }
  const auto snaps = cloud_lib.ingested();
  const fs::path snapshot = snaps.back().file;

  // Baselines: curl moving the same bytes between the same peers.
  const std::string ca = cloud.ca_file().string();
  const std::string q = std::string("?ticket=") + kTicket;
  double curl_cpu = 0;
  // One curl transfer, timed; a failed one ends the benchmark (a baseline that
  // failed early would look fast).
  const auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--fail"});
    const auto start = Clock::now();
    if (run(args, work / "curl.log") != 0) {
      throw std::runtime_error("curl baseline failed: " + gv::read_file(work / "curl.log"));
    }
    curl_cpu += last_run_cpu;
    return seconds_since(start);
  };
  // Deploy: cloud -> disk here, then disk -> device (one restore upload of the whole archive).
  const double curl_down = curl({"--cacert", ca, "-o", (work / "curl-lib").string(),
                                 cloud.base_url() + "/_gigvane/agent/revod/library.backup" + q});
  {
    // The device takes restore uploads only in restore mode.
    gv::device::REvodDevice dev("127.0.0.1", 0, device.port());
    if (!dev.connect(3)) throw std::runtime_error("cannot unlock the device for the baseline");
    dev.start_restore();
  }
  const double curl_up = curl({"-o", "/dev/null", "-H", "Expect:", "-F",
                               "restore_file=@" + (work / "curl-lib").string() + ";filename=whole.bin",
                               "http://127.0.0.1:" + std::to_string(device.port()) + "/restore_upload"});
  fs::remove(work / "curl-lib");
  const double curl_deploy_cpu = curl_cpu;
  curl_cpu = 0;
  // Pull: every file off the device to disk here (the agent keeps its snapshot
  // on disk too), then the snapshot -> cloud, streamed from the file
  // (--data-binary @file would load it whole, and curl refuses that above 1 GiB).
  const fs::path fetched = work / "curl-files";
  fs::create_directories(fetched);
  std::vector<std::string> fetch;
  for (long long t = 1; t <= static_cast<long long>(lib.songs) * kStemsPerSong; ++t) {
    fetch.insert(fetch.end(), {"-o", (fetched / ("t" + std::to_string(t))).string(),
                               "http://127.0.0.1:" + std::to_string(device.port()) + "/trackfile?track_id=" + gv::b64id(t)});
  }
  for (int m = 1; m <= kMediaFiles; ++m) {
    fetch.insert(fetch.end(), {"-o", (fetched / ("m" + std::to_string(m))).string(),
                               "http://127.0.0.1:" + std::to_string(device.port()) + "/mediafile?media_id=" + gv::b64id(m)});
  }
  const double curl_fetch = curl(fetch);
  fs::remove_all(fetched);
  const double curl_ingest = curl({"--cacert", ca, "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/octet-stream",
                                   "-H", "Expect:", "-T", snapshot.string(), cloud.base_url() + "/_gigvane/agent/revod/ingest" + q});
  if (cloud_lib.ingested().back().size != fs::file_size(snapshot)) throw std::runtime_error("curl's snapshot upload arrived short");

  const double curl_deploy = curl_down + curl_up;
  const double curl_pull = curl_fetch + curl_ingest;
  const double budget_mb = 64 + static_cast<double>(lib.largest_song) / (1024.0 * 1024.0);
  std::printf("curl deploy baseline: %.1f s (download %.1f + upload %.1f)\n", curl_deploy, curl_down, curl_up);
  std::printf("curl pull baseline:   %.1f s (device files %.1f + upload %.1f)\n", curl_pull, curl_fetch, curl_ingest);
  std::printf("RESULT deploy %.1f s, ratio vs curl %.2f; pull %.1f s, ratio vs curl %.2f\n", deploy_s, curl_deploy / deploy_s,
              pull_s, curl_pull / pull_s);
  std::printf("RESULT CPU seconds (user + system): deploy agent %.1f vs curl %.1f; pull agent %.1f vs curl %.1f\n",
              deploy_cpu, curl_deploy_cpu, pull_cpu, curl_cpu);
  std::printf("RESULT agent peak RSS: deploy %.1f MB, pull %.1f MB; budget 64 MB + largest song archive = %.1f MB\n",
              deploy_peak / 1024.0, pull_peak / 1024.0, budget_mb);

  close(keep[1]);
  int status = 0;
  waitpid(agent, &status, 0);
  device.stop();
  const bool ok = curl_deploy / deploy_s >= 0.7 && curl_pull / pull_s >= 0.7 && deploy_peak / 1024.0 < budget_mb &&
                  pull_peak / 1024.0 < budget_mb;
  std::printf("%s\n", ok ? "PASS" : "BELOW TARGET");
  return ok ? 0 : 3;
}
