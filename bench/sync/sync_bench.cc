// Deploy and pull of a synthetic multi-gigabyte library between the cloud
// simulator and a device simulator, through the agent's sync operations in a
// process of their own (sync_bench_agent), against curl moving the same bytes
// between the same peers in the same run. Reports each phase's time and CPU
// seconds beside curl's for the same transfer, and the agent's peak resident
// memory.
//
//   sync_bench [GIGABYTES=2.1] [WORK_DIR=/tmp] [LARGE_SONG_MB=0] [ROUNDS=5]
//
// Rounds of the agent's deploy then curl's, the agent's pull then curl's; each
// flow starts with nothing left to write back, each phase is judged by the
// best round of each side, and every round is printed.
//
// LARGE_SONG_MB above 0 makes the first song that large (six stems of a sixth
// each), to show that memory does not grow with a song.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent_main/sync/sync_archive.h"
#include "cloud_sim/cloud_library.h"
#include "common/json.h"
#include "common/text.h"
#include "device/multipart.h"
#include "device/revod_device.h"
#include "platform/files.h"
#include "platform/http_client.h"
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

// A stem of `size` bytes written in 1 MiB pieces: no stem is held whole.
void add_stem(gv::ZipStreamWriter& zip, const std::string& name, std::uint64_t size, std::uint64_t seed, std::string& chunk) {
  zip.begin_member(name, size);
  for (std::uint64_t done = 0; done < size; done += chunk.size()) {
    fill(chunk, seed * 1'000'003 + done);
    if (done == 0) {
      std::memcpy(chunk.data(), "RIFF", 4);
      std::memcpy(chunk.data() + 8, "WAVE", 4);
    }
    zip.write(std::string_view(chunk).substr(0, static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), size - done))));
  }
  zip.end_member();
}

// Copies a file into a new member of `zip` in 1 MiB pieces.
void add_file(gv::ZipStreamWriter& zip, const std::string& name, const fs::path& file, std::string& chunk) {
  const std::uint64_t size = fs::file_size(file);
  std::ifstream in(file, std::ios::binary);
  zip.begin_member(name, size);
  for (std::uint64_t done = 0; done < size;) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - done)));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) throw std::runtime_error("cannot read " + file.string());
    zip.write(std::string_view(chunk).substr(0, n));
    done += n;
  }
  zip.end_member();
}

struct Library {
  fs::path archive;
  std::uint64_t bytes = 0;
  std::uint64_t largest_song = 0;
  int songs = 0;
};

// Rows on the device, its image as "bbeatdb", then one song archive per song
// and the media files, written front to back. Each song archive is built in a
// file of its own and copied in, so neither this process nor the agent's
// budget depends on a song's size.
Library build_library(gv::sim::RevodSim& dev, double gigabytes, const fs::path& dir, std::uint64_t large_song) {
  Library lib;
  const auto target = static_cast<std::uint64_t>(gigabytes * 1e9);
  const std::uint64_t fixed = kMediaBytes * kMediaFiles + large_song;
  lib.songs = static_cast<int>((target > fixed ? target - fixed : 0) / (kStemBytes * kStemsPerSong)) + 1;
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

  std::string chunk(1 << 20, '\0');
  lib.archive = dir / "library.backup";
  const fs::path song_file = dir / "song.zip";
  gv::ZipStreamWriter zip(lib.archive);
  zip.add("bbeatdb", image);
  track = 0;
  for (int s = 1; s <= lib.songs; ++s) {
    const std::uint64_t stem = s == 1 && large_song > 0 ? large_song / kStemsPerSong : kStemBytes;
    {
      gv::ZipStreamWriter song(song_file);
      const std::string sid = gv::b64id(s);
      for (int t = 0; t < kStemsPerSong; ++t) {
        const std::string tid = gv::b64id(++track);
        add_stem(song, sid + "_" + tid + ".wav", stem, static_cast<std::uint64_t>(track), chunk);
        song.add(sid + "_" + tid + ".json", R"({"wavepoints":[0.1,0.5,0.2]})");
      }
      song.close();
    }
    lib.largest_song = std::max<std::uint64_t>(lib.largest_song, fs::file_size(song_file));
    add_file(zip, gv::b64id(s) + ".zip", song_file, chunk);
  }
  fs::remove(song_file);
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

// Megabytes of written data the kernel has yet to put on disk. A phase that
// starts with gigabytes of them is throttled to the disk's speed, so each
// flow starts with none and the baseline leaves the disk as the agent does.
long dirty_mb() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  long kb = 0;
  while (in >> key >> kb >> unit) {
    if (key == "Dirty:") return kb / 1024;
  }
  return -1;
}

// Every written byte on disk before a flow starts (not timed).
void flush_disk() { ::sync(); }

bool on_tmpfs(const fs::path& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// One file on disk, as the agent's verify step puts the downloaded library
// there before the restore (not timed).
void flush_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  const bool flushed = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!flushed) throw std::runtime_error("cannot flush " + p.string());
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

// One call to the agent's loopback API, made in this process (a poll must not
// cost a process start on a loaded machine).
std::string api(int port, const std::string& method, const std::string& path, const std::string& body = {}) {
  gv::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = {{"Origin", "https://editor.gigvane.app"}};
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  return gv::https_fetch(req).body;
}

// A phase of a sync as the status record showed it: from its first sight to
// the next phase's (to within a polling interval), and the agent's CPU seconds
// meanwhile.
struct Phase {
  std::string name;
  double seconds = 0;
  double cpu = 0;
  long dirty_at_start = 0;  // MB
};

struct SyncRun {
  double seconds = 0;
  std::vector<Phase> phases;
  gv::Json last;

  [[nodiscard]] const Phase& phase(const std::string& name) const {
    for (const Phase& p : phases) {
      if (p.name == name) return p;
    }
    throw std::runtime_error("the sync never showed phase " + name);
  }
  [[nodiscard]] std::string timeline() const {
    std::string out;
    for (const Phase& p : phases) {
      char item[96];
      std::snprintf(item, sizeof item, " %s %.2f s (cpu %.2f)", p.name.c_str(), p.seconds, p.cpu);
      out += item;
    }
    return out;
  }
};

// Runs one sync to its end, polling its status every 50 ms.
SyncRun sync_run(int port, pid_t agent, const std::string& start, const std::string& status, const gv::Json& body) {
  SyncRun run;
  const auto t0 = Clock::now();
  const double cpu0 = cpu_seconds(agent);
  const std::string answer = api(port, "POST", start, gv::json_text(body));
  if (answer.find("\"started\": true") == std::string::npos) throw std::runtime_error(start + " refused: " + answer);
  double at = 0;
  double cpu_at = cpu0;
  const auto close_phase = [&] {
    const double now = seconds_since(t0);
    const double cpu = cpu_seconds(agent);
    if (!run.phases.empty()) {
      run.phases.back().seconds = now - at;
      run.phases.back().cpu = cpu - cpu_at;
    }
    at = now;
    cpu_at = cpu;
  };
  for (;;) {
    std::this_thread::sleep_for(50ms);
    run.last = gv::parse_json(api(port, "GET", status));
    const bool over = run.last["active"] == false;
    const std::string phase = run.last["phase"].is_string() ? run.last["phase"].get<std::string>() : "";
    if (over || run.phases.empty() || run.phases.back().name != phase) {
      close_phase();
      if (over) break;
      run.phases.push_back(Phase{phase, 0, 0, dirty_mb()});
    }
  }
  run.seconds = seconds_since(t0);
  return run;
}

// One transfer as the agent made it (a phase of its flow) and as curl made it.
struct Timed {
  double seconds = 0;
  double cpu = 0;
  long dirty_at_start = 0;  // MB
};

// One phase's rounds: the agent's and curl's, each round run back to back.
struct Versus {
  std::string name;
  std::vector<Timed> agent;
  std::vector<Timed> curl;

  // The best of the rounds on each side: what the machine let each do at its
  // quietest. Every round is printed too.
  static const Timed& best(const std::vector<Timed>& v) {
    return *std::min_element(v.begin(), v.end(), [](const Timed& a, const Timed& b) { return a.seconds < b.seconds; });
  }
  [[nodiscard]] double ratio() const { return best(agent).seconds / best(curl).seconds; }
};

Timed of(const Phase& p) { return Timed{p.seconds, p.cpu, p.dirty_at_start}; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each round shows as it ends
  const double gigabytes = argc > 1 ? std::stod(argv[1]) : 2.1;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const auto large_song = static_cast<std::uint64_t>((argc > 3 ? std::stod(argv[3]) : 0) * 1024 * 1024);
  const int rounds = argc > 4 ? std::max(1, std::stoi(argv[4])) : 5;
  gv::TempDir work_dir("gigvane-sync-bench");
  const fs::path work = base == fs::temp_directory_path() ? work_dir.path() : base;
  fs::create_directories(work);

  gv::sim::CloudSim cloud;
  gv::sim::CloudLibrary cloud_lib(cloud, kTicket);
  gv::sim::RevodSim device(gv::sim::Options{.sample = false, .reboot_delay = 100ms});
  device.start();

  if (!on_tmpfs(work) || !on_tmpfs(fs::temp_directory_path())) {
    std::printf("note: the work folder or TMPDIR (the simulators' files) is on a disk: the write phases measure its "
                "write-back as much as the transfer; run_bench.sh puts both in memory (/dev/shm)\n");
  }
  std::printf("building a library of about %.1f GB...\n", gigabytes);
  auto t0 = Clock::now();
  const Library lib = build_library(device, gigabytes, work, large_song);
  std::printf("library: %.2f GB, %d songs x %d stems of %.1f MB, %d media of %.0f MB; largest song archive %.1f MiB (%.1f s)\n",
              static_cast<double>(lib.bytes) / 1e9, lib.songs, kStemsPerSong, kStemBytes / 1e6, kMediaFiles, kMediaBytes / 1e6,
              static_cast<double>(lib.largest_song) / (1024.0 * 1024.0), seconds_since(t0));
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
  const std::string ca = cloud.ca_file().string();
  const std::string q = std::string("?ticket=") + kTicket;
  const std::string device_url = "http://127.0.0.1:" + std::to_string(device.port());
  // One of the agent's flows to its end, each started as the one before it on
  // the other side: with nothing left to write back. A failed flow ends the
  // benchmark.
  const auto agent_flow = [&](int round, const char* what, const std::string& start, const std::string& status,
                              long& peak) {
    flush_disk();
    reset_peak(agent);
    SyncRun flow = sync_run(port, agent, start, status, target);
    peak = std::max(peak, peak_kb(agent));
    std::printf("round %d %s: %s in %.1f s\n  phases:%s\n", round, what, flow.last["phase"].get<std::string>().c_str(),
                flow.seconds, flow.timeline().c_str());
    if (flow.last["phase"] != "done") {
      throw std::runtime_error(std::string(what) + " failed: " + gv::json_text(flow.last));
    }
    return flow;
  };
  // One curl transfer, timed; a failed one ends the benchmark (a baseline that
  // failed early would look fast).
  const auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--fail"});
    const long dirty = dirty_mb();
    const auto start = Clock::now();
    if (run(args, work / "curl.log") != 0) {
      throw std::runtime_error("curl baseline failed: " + gv::read_file(work / "curl.log"));
    }
    return Timed{seconds_since(start), last_run_cpu, dirty};
  };
  // Every file of the library as the pull reads it: each stem, then each media file.
  std::vector<std::string> fetch;
  const fs::path fetched = work / "curl-files";
  for (long long t = 1; t <= static_cast<long long>(lib.songs) * kStemsPerSong; ++t) {
    fetch.insert(fetch.end(), {"-o", (fetched / ("t" + std::to_string(t))).string(),
                               device_url + "/trackfile?track_id=" + gv::b64id(t)});
  }
  for (int m = 1; m <= kMediaFiles; ++m) {
    fetch.insert(fetch.end(), {"-o", (fetched / ("m" + std::to_string(m))).string(),
                               device_url + "/mediafile?media_id=" + gv::b64id(m)});
  }

  Versus download{"deploy download"}, restore{"deploy restore"}, read{"pull read"}, upload{"pull upload"};
  long deploy_peak = 0, pull_peak = 0;
  int reboots = 0;
  // Rounds of: the agent's deploy, curl's; the agent's pull, curl's.
  for (int r = 1; r <= rounds; ++r) {
    const SyncRun deploy = agent_flow(r, "deploy", "/revod/deploy", "/revod/status", deploy_peak);
    download.agent.push_back(of(deploy.phase("download")));
    restore.agent.push_back(of(deploy.phase("restore")));
    device.wait_reboots(++reboots, 120s);

    // Deploy: cloud -> disk here, then disk -> device. The agent's verify step
    // has the downloaded library on disk before its restore; so has curl's.
    flush_disk();
    download.curl.push_back(curl({"--cacert", ca, "-o", (work / "curl-lib").string(),
                                  cloud.base_url() + "/_gigvane/agent/revod/library.backup" + q}));
    flush_file(work / "curl-lib");
    // The restore sends the requests the agent sends, in its order: one
    // upload per file, each body byte for byte the agent's (its boundary,
    // part head and tail), so that the device parses the same bytes for
    // both. curl streams each body from a file written beforehand (not timed).
    const fs::path parts = work / "curl-restore";
    fs::create_directories(parts);
    std::vector<std::string> uploads;
    {
      const gv::ZipReader archive(work / "curl-lib");
      const std::string content_type = "Content-Type: " + gv::device::multipart_content_type(gv::device::kRestoreBoundary);
      int n = 0;
      gv::agent::for_each_upload(archive, [&](const gv::ZipReader& zip, const std::string& member) {
        const fs::path file = parts / std::to_string(++n);
        std::ofstream body(file, std::ios::binary);
        body << gv::device::restore_part_head(member, gv::agent::restore_ctype(member));
        zip.read_to(member, [&](std::string_view piece) {
          body.write(piece.data(), static_cast<std::streamsize>(piece.size()));
          return true;
        });
        body << gv::device::multipart_tail(gv::device::kRestoreBoundary);
        body.close();
        if (!body) throw std::runtime_error("cannot write " + file.string());
        if (n > 1) uploads.emplace_back("--next");
        uploads.insert(uploads.end(), {"-sS", "--fail", "-o", "/dev/null", "-H", "Expect:", "-H", content_type, "-X",
                                       "POST", "-T", file.string(), device_url + "/restore_upload"});
      });
    }
    fs::remove(work / "curl-lib");
    gv::device::REvodDevice dev("127.0.0.1", 0, device.port());
    if (!dev.connect(3)) throw std::runtime_error("cannot unlock the device for the baseline");
    dev.start_restore();  // the device takes restore uploads only in restore mode
    restore.curl.push_back(curl(uploads));
    if (device.restore_files().size() != deploy.last["up_done"].get<std::size_t>()) {
      throw std::runtime_error("curl's restore sent another number of files than the agent's");
    }
    fs::remove_all(parts);
    // The restore is never closed, so the library stays as it was. Starting
    // it afresh drops what curl staged, so that the agent's next restore does
    // not pay for giving back its space.
    dev.start_restore();
    dev.disconnect();

    const SyncRun pull = agent_flow(r, "pull", "/revod/pull", "/revod/pull-status", pull_peak);
    read.agent.push_back(of(pull.phase("read")));
    upload.agent.push_back(of(pull.phase("upload")));
    // Only the last snapshot is kept: it is what curl uploads.
    const auto snaps = cloud_lib.ingested();
    for (size_t k = 0; k + 1 < snaps.size(); ++k) fs::remove(snaps[k].file);
    const fs::path snapshot = snaps.back().file;

    // Pull: every file off the device to disk here (the agent keeps its
    // snapshot on disk too, until its upload is over), then the snapshot ->
    // cloud, streamed from the file (--data-binary @file would load it whole,
    // and curl refuses that above 1 GiB).
    flush_disk();
    fs::create_directories(fetched);
    if (!dev.connect(3)) throw std::runtime_error("cannot unlock the device for the baseline");
    read.curl.push_back(curl(fetch));
    dev.disconnect();
    upload.curl.push_back(curl({"--cacert", ca, "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/octet-stream",
                                "-H", "Expect:", "-T", snapshot.string(), cloud.base_url() + "/_gigvane/agent/revod/ingest" + q}));
    const auto after = cloud_lib.ingested();
    if (after.back().size != fs::file_size(snapshot)) throw std::runtime_error("curl's snapshot upload arrived short");
    fs::remove(after.back().file);
    fs::remove_all(fetched);
  }

  constexpr double kTargetRatio = 1.1;
  constexpr double kBudgetMiB = 48;
  bool ok = true;
  for (const Versus* v : {&download, &restore, &read, &upload}) {
    for (size_t r = 0; r < v->agent.size(); ++r) {
      const Timed& a = v->agent[r];
      const Timed& c = v->curl[r];
      std::printf("round %zu %-16s agent %6.2f s cpu %6.2f | curl %6.2f s cpu %6.2f | unwritten MB at start: agent %ld, "
                  "curl %ld\n",
                  r + 1, v->name.c_str(), a.seconds, a.cpu, c.seconds, c.cpu, a.dirty_at_start, c.dirty_at_start);
    }
  }
  for (const Versus* v : {&download, &restore, &read, &upload}) {
    const Timed& a = Versus::best(v->agent);
    const Timed& c = Versus::best(v->curl);
    std::printf("RESULT %-16s best of %d: agent %6.2f s cpu %6.2f | curl %6.2f s cpu %6.2f | time ratio %.2f, cpu ratio %.2f\n",
                v->name.c_str(), rounds, a.seconds, a.cpu, c.seconds, c.cpu, v->ratio(), a.cpu / c.cpu);
    ok = ok && v->ratio() <= kTargetRatio;
  }
  std::printf("RESULT agent peak RSS: deploy %.1f MiB, pull %.1f MiB (largest song archive %.1f MiB); budget %.0f MiB\n",
              deploy_peak / 1024.0, pull_peak / 1024.0, static_cast<double>(lib.largest_song) / (1024.0 * 1024.0), kBudgetMiB);
  std::printf("RESULT load average at the end: %s", gv::read_file("/proc/loadavg").c_str());
  ok = ok && deploy_peak / 1024.0 < kBudgetMiB && pull_peak / 1024.0 < kBudgetMiB;

  close(keep[1]);
  int status = 0;
  waitpid(agent, &status, 0);
  device.stop();
  std::printf("%s\n", ok ? "PASS" : "BELOW TARGET");
  return ok ? 0 : 3;
}
