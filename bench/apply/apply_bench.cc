// A live apply replacing STEMS stereo stems of SECONDS each (stems downloaded
// from the cloud simulator over TLS, then replaced on the device simulator),
// against the same replacements done one by one with `revod-cli
// replace-stem` in the same run, alternating which goes first.
//
//   apply_bench [ROUNDS=2] [STEMS=10] [SECONDS=180]
//
// Prints each side's time per round and the ratio apply / revod-cli
// (goal: below 1.5). All traffic stays on 127.0.0.1.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_main/apply/apply_service.h"
#include "agent_main/sync/sync_download.h"
#include "cloud_sim/cloud_library.h"
#include "cloud_sim/cloud_sim.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_media.h"

// environ is handed to posix_spawn in run, so each spawned revod-cli gets the same environment as
// the bench.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kCloudName = "editor.gigvane.app";
// The same ticket sets up the cloud library and goes into every apply body.
constexpr const char* kTicket = "bench-ticket";

// A 16-bit stereo 44.1 kHz WAV of the given length; `seed` varies its content.
std::string stereo_wav(int seconds, unsigned seed) {
  // Sizes are 32-bit unsigned, so the length must stay below about 24,300 s (2^32 / 176,400 bytes
  // per second).
  const unsigned rate = 44100, frames = rate * static_cast<unsigned>(seconds);
  // Each frame holds two channels of 2 bytes. For 180 s that gives 7,938,000 frames and 31,752,000
  // data bytes, plus 44 header bytes.
  const unsigned data = frames * 4;
  std::string w;
  w.reserve(44 + data);
  // le appends the low n bytes of v in little-endian order, as the RIFF header and the PCM samples
  // need.
  auto le = [&w](unsigned v, int n) {
    for (int i = 0; i < n; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  w += "RIFF";
  // The RIFF size counts everything after this field: the 36 remaining header bytes plus the data.
  le(36 + data, 4);
  w += "WAVEfmt ";
  // The fmt chunk is 16 bytes: format 1 (PCM), 2 channels, the rate, a byte rate of rate*4, a
  // block align of 4, and 16 bits per sample.
  le(16, 4);
  le(1, 2);
  le(2, 2);
  le(rate, 4);
  le(rate * 4, 4);
  le(4, 2);
  le(16, 2);
  w += "data";
  le(data, 4);
  // Samples come from a pseudo-random sequence started from the seed, so stems with different
  // seeds differ in content.
  unsigned x = seed * 2654435761u + 1;
  // There are frames*2 samples, one per channel per frame. Each is bits 16–31 of the current
  // state, written as 2 bytes.
  for (unsigned i = 0; i < frames * 2; ++i) {
    x = x * 1664525u + 1013904223u;
    le((x >> 16) & 0xFFFF, 2);
  }
  return w;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<long long> track_ids(const gv::sim::RevodSim& sim, long long pid) {
  std::vector<long long> out;
  // Tracks come back in the same order on every call, so index i names the same track in each
  // round.
  for (const auto& r : sim.query("SELECT id FROM tracks WHERE id_project=" + std::to_string(pid) + " ORDER BY ord, id")) {
    out.push_back(r["id"].get<long long>());
  }
  return out;
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The c_str pointers stay valid because args outlives the spawn and the wait. The list ends with
  // nullptr, as posix_spawn requires.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout goes to /dev/null so the tool's output does not mix with the report; stderr
  // is still inherited.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1 /* O_WRONLY */, 0);
  pid_t pid = 0;
  // argv[0] is used as a path and is not looked up in PATH.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed spawn and a death by signal both give -1, which callers treat like any nonzero exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional. Missing ones fall back to 2 rounds, 10 stems and 180 s.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
  const int stems = argc > 2 ? std::atoi(argv[2]) : 10;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 180;
  try {
    gv::sim::RevodSim sim(gv::sim::Options{.sample = false});
    sim.start();
    gv::sim::CloudSim cloud(gv::sim::CloudSim::Options{.extra_names = {kCloudName}});
    gv::sim::CloudLibrary library(cloud, kTicket);
    // The HTTP client trusts the cloud simulator's CA file, so TLS to the simulator verifies.
    gv::set_client_ca_locations(gv::CaLocations{.file = cloud.ca_file().string(), .dir = {}});
    gv::set_resolve_overrides({std::string(kCloudName) + ":" + std::to_string(cloud.port()) + ":127.0.0.1"});
    const std::string base = "https://" + std::string(kCloudName) + ":" + std::to_string(cloud.port());

    // Two songs of `stems` tracks each: one for revod-cli, one for the apply.
    gv::device::REvodDevice dev("127.0.0.1", 0, sim.port(), 30);
    // A failed unlock throws. The catch below then exits with status 2.
    if (!dev.connect()) throw std::runtime_error("cannot unlock the simulator");
    const gv::TempDir dir("gv-apply-bench");
    const fs::path tiny = dir / "tiny.wav";
    // Songs start with 0.1 s placeholder stems so that creating them stays quick; the long stems
    // replace them later.
    gv::write_file(tiny, gv::sim::make_sine_wav(440, 0.1));
    long long songs[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
      const gv::Json song = dev.add_project(s == 0 ? "cli" : "apply");
      // The project id comes back base64-encoded. Decoding it gives the numeric id used in SQL
      // queries and in the plan.
      songs[s] = std::stoll(gv::base64_decode(song["id"].get<std::string>()));
      for (int t = 0; t < stems; ++t) (void)dev.upload_stem(song["id"], tiny, "Track " + std::to_string(t));
    }
    dev.disconnect();

    std::vector<fs::path> files;
    for (int i = 0; i < stems; ++i) {
      files.push_back(dir / ("stem" + std::to_string(i) + ".wav"));
      gv::write_file(files.back(), stereo_wav(seconds, static_cast<unsigned>(i + 1)));
      // The library serves each file as "stem i.wav", the same name the apply body maps track i
      // to.
      library.add_stem("stem " + std::to_string(i) + ".wav", files.back());
    }
    std::printf("%d stems of %d s stereo (%.1f MB each)\n", stems, seconds,
                static_cast<double>(fs::file_size(files[0])) / 1e6);

    gv::agent::DeviceAccess access;
    gv::agent::ApplyEnv env;
    env.settings.allowed_origins = {"https://gigvane.app", "https://" + std::string(kCloudName), "https://direct.gigvane.app"};
    env.download = [](const std::string& url, const fs::path& dest) { gv::agent::download(url, dest); };
    env.access = &access;
    env.sync_running = [] { return false; };
    // Every host is reached at the simulator's port, with the scope the apply passes in.
    env.find_device = [&sim](const std::string& host, int scope) -> std::optional<gv::device::REvodDevice> {
      return gv::device::REvodDevice(host, scope, sim.port(), 30);
    };

    // One revod-cli process runs per stem, one after another, and the whole loop is timed. The
    // last argument is the stem's index.
    auto cli_round = [&] {
      const auto ids = track_ids(sim, songs[0]);
      const auto t0 = Clock::now();
      for (int i = 0; i < stems; ++i) {
        const int rc = run({REVOD_CLI_PATH, "--host", "127.0.0.1", "--port", std::to_string(sim.port()), "replace-stem",
                            gv::b64id(songs[0]), gv::b64id(ids[static_cast<size_t>(i)]), files[static_cast<size_t>(i)].string(),
                            std::to_string(i)});
        if (rc != 0) throw std::runtime_error("revod-cli replace-stem failed");
      }
      return seconds_since(t0);
    };
    auto apply_round = [&] {
      const auto ids = track_ids(sim, songs[1]);
      gv::Json tids = gv::Json::array(), names = gv::Json::object();
      for (int i = 0; i < stems; ++i) {
        tids.push_back(ids[static_cast<size_t>(i)]);
        names[std::to_string(songs[1]) + ":" + std::to_string(ids[static_cast<size_t>(i)])] =
            "stem " + std::to_string(i) + ".wav";
      }
      // The plan has one live-safe song change that lists every track for audio replacement. stems
      // maps "pid:tid" to a library name, for example "2:5" to "stem 0.wav".
      const gv::Json body = {{"plan", {{"live_safe", true}, {"songs_changed", {{{"pid", songs[1]}, {"audio_tids", tids}}}}}},
                             {"base", base}, {"ticket", kTicket}, {"stems", names}, {"host", "127.0.0.1"}};
      const auto t0 = Clock::now();
      // Only the apply call is timed. Reading the track ids happens before t0, as in the CLI
      // round.
      const gv::Json answer = gv::agent::revod_apply(env, body).body;
      const double t = seconds_since(t0);
      // Success needs ok set to true and applied.audio equal to stems. Anything else throws, which
      // ends the run with status 2.
      if (answer.value("ok", false) != true || answer["applied"]["audio"] != stems) {
        throw std::runtime_error("apply failed: " + answer.dump());
      }
      return t;
    };

    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      double cli = 0, apply = 0;
      // Even rounds run revod-cli first and odd rounds run the apply first, so neither side always
      // runs second.
      if (r % 2 == 0) {
        cli = cli_round();
        apply = apply_round();
      } else {
        apply = apply_round();
        cli = cli_round();
      }
      // For example, an apply of 30 s against a revod-cli time of 25 s gives a ratio of 1.2.
      ratios.push_back(apply / cli);
      std::printf("round %d: revod-cli %.2f s, apply %.2f s, ratio %.3f\n", r + 1, cli, apply, apply / cli);
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even count this picks the upper middle ratio: with 2 rounds, it is the larger one.
    const double median = ratios[ratios.size() / 2];
    std::printf("median ratio apply / revod-cli: %.3f (goal < 1.5) %s\n", median, median < 1.5 ? "OK" : "SLOW");
    // The exit status is 0 when the goal is met, 1 when too slow, and 2 on any exception.
    return median < 1.5 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "apply_bench: %s\n", e.what());
    return 2;
  }
}
