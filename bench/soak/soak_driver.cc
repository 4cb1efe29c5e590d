// Fault-injection soak of the real agent (host plus carried payload): for a
// set time it runs deploys, pulls, live applies, settings reads and writes
// and Wi-Fi joins through the agent's loopback API against a device
// simulator and the cloud simulator (real TLS) that drop, stall, cut and
// corrupt replies, or serve files as empty bodies. Every second it samples
// the agent's threads, descriptors, resident memory, the temporary and
// staging files in its folders and the time /ping takes. Every snapshot a
// pull saved must hold each stem and media file with its bytes, and every
// apply must be answered. At the end it checks that every job ended, that
// threads and descriptors went back to their idle level, that no temporary or
// partial file is left and that /ping answered throughout.
//
//   soak_driver AGENT_EXE [SECONDS=600] [SEED]
//
// Exit status 0 when nothing leaked or hung, 1 otherwise. Loopback only: the
// device simulator listens on a random 127.x.y.z address on the device's own
// port, the cloud simulator on 127.0.0.1.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_sim/cloud_library.h"
#include "cloud_sim/cloud_sim.h"
#include "common/json.h"
#include "platform/files.h"
#include "platform/zip_archive.h"
#include "rig/agent_rig.h"
#include "support/loopback.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_media.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gv::Json;

// The ticket the cloud library is built for, sent with every deploy, pull and apply.
constexpr const char* kTicket = "soak-ticket";
// The stem name added to the cloud library and requested by every apply.
constexpr const char* kStem = "soak take.wav";

// Elapsed milliseconds as a fraction; callers divide by 1000 to get seconds.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---- the agent's process --------------------------------------------------------

using gv::bench::Answer;
using gv::bench::call;
using gv::bench::json_object;

// One reading of the agent process from /proc: thread count, open descriptor count and resident
// set size in kB.
struct Usage {
  int threads = 0;
  int fds = 0;
  long rss_kb = 0;
};

// Reads the Threads and VmRSS lines of /proc/PID/status; stoi and stol skip the spaces after each
// label. Descriptors are counted from the entries in /proc/PID/fd. A process that is gone gives
// zeros, because the stream reads nothing and the directory error ends the loop.
Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

std::string fd_targets(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string t = fs::read_symlink(it->path(), ec).string();
    // Targets such as "socket:[1234]" are cut at the colon so they are counted by kind. Paths
    // start with '/' and are kept whole.
    if (t.find(':') != std::string::npos && t.front() != '/') t = t.substr(0, t.find(':'));
    ++kinds[t];
  }
  std::string out;
  // Each kind prints as "  3 x socket", one per line, for the leak report.
  for (const auto& [k, n] : kinds) out += "  " + std::to_string(n) + " x " + k + "\n";
  return out;
}

// Groups the agent's threads by the name in each task's comm file, for the leak report.
std::string thread_names(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string n;
    std::getline(in, n);
    ++names[n];
  }
  std::string out;
  for (const auto& [k, n] : names) out += "  " + std::to_string(n) + " x " + k + "\n";
  return out;
}

// ---- faults -------------------------------------------------------------------------

using gv::sim::Fault;
using gv::sim::FaultKind;

// Holds references to the run's two simulators and its shared generator. arm installs a random
// fault before each job, and clear removes the faults afterwards. The 130 s cloud stall happens at
// most once per run, and only when allowed.
struct Faults {
  gv::sim::RevodSim& dev;
  gv::sim::CloudSim& cloud;
  std::mt19937& rng;
  bool long_cloud_stall_done = false;
  bool allow_long_cloud_stall = false;

  // Uniform from 0 to n-1, drawn from the run's generator, so the seed fixes the sequence of
  // draws.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  std::string device_fault() {
    Fault f;
    std::string name;
    // pick(17) gives 0 to 16, and only 16 reaches default, which cuts a reply head.
    switch (pick(17)) {
      case 0: f = {.target = "*", .kind = FaultKind::kDrop, .skip = pick(10)}; name = "device drops a request"; break;
      case 1: f = {.target = "/database", .kind = FaultKind::kCorrupt}; name = "device corrupts /database"; break;
      case 2: f = {.target = "/trackfile", .kind = FaultKind::kCutBody, .skip = pick(8)}; name = "device cuts a stem"; break;
      case 3:
        f = {.target = "/trackfile", .kind = FaultKind::kStall, .skip = pick(8), .bytes = 1000, .delay = 20s};
        name = "device stalls a stem 20 s";
        break;
      case 4:
        f = {.target = "/", .kind = FaultKind::kStall, .skip = pick(6), .delay = 20s};
        name = "device stalls a GraphQL reply 20 s";
        break;
      case 5: f = {.target = "/", .kind = FaultKind::kGarbage, .skip = pick(6)}; name = "device answers garbage"; break;
      case 6: f = {.target = "/restore_upload", .kind = FaultKind::kCutRequest, .skip = pick(6)}; name = "device resets a restore upload"; break;
      case 7: f = {.target = "/restore_upload", .kind = FaultKind::kDropAfter, .skip = pick(6)}; name = "device drops a restore reply"; break;
      case 8: f = {.target = "*", .kind = FaultKind::kVanish, .skip = pick(12), .delay = 3s}; name = "device vanishes 3 s"; break;
      case 9: f = {.target = "/", .kind = FaultKind::kGqlError, .skip = pick(6), .message = "injected"}; name = "device GraphQL error"; break;
      case 10: f = {.target = "/", .kind = FaultKind::kWrongLength, .skip = pick(6)}; name = "device wrong Content-Length"; break;
      case 11: f = {.target = "*", .kind = FaultKind::kStatus, .times = -1, .every = 5, .status = 500}; name = "device 500 on every 5th request"; break;
      case 12: f = {.target = "/", .kind = FaultKind::kSlow, .times = -1, .chunk = 64, .delay = 5ms}; name = "device trickles GraphQL replies"; break;
      case 13: f = {.target = "/transfer_mode", .kind = FaultKind::kDrop, .times = 2}; name = "device drops transfer-mode requests"; break;
      case 14: f = {.target = "/trackfile", .kind = FaultKind::kCorrupt, .skip = pick(8)}; name = "device corrupts a stem"; break;
      case 15: {
        // A file fetch answered 200 without a byte: a pull must never save it as served.
        static const char* const kFiles[][2] = {
            {"/trackfile", "stem"}, {"/mediafile", "media file"}, {"/database", "database"}, {"/waveform", "waveform"}};
        // pick(4) picks one of the four rows, so each file kind is equally likely.
        const auto& file = kFiles[pick(4)];
        f = {.target = file[0], .kind = FaultKind::kEmptyBody, .skip = pick(6)};
        name = std::string("device serves an empty body (") + file[1] + ")";
        break;
      }
      default: f = {.target = "*", .kind = FaultKind::kCutHead, .skip = pick(10)}; name = "device cuts a reply head"; break;
    }
    dev.add_fault(f);
    return name;
  }

  std::string cloud_fault() {
    // pick(8) gives 0 to 7. 7 reaches default, which takes the long stall once when allowed and
    // otherwise makes the next reply a 404.
    switch (pick(8)) {
      case 0: cloud.fail_next(500); return "cloud 500";
      case 1: cloud.fail_next(503, 3); return "cloud 503 x3";
      case 2: cloud.cut_next(static_cast<std::uint64_t>(pick(2'000'000))); return "cloud cuts a reply";
      case 3: cloud.stall_next(1000, 20s); return "cloud stalls 20 s then cuts";
      case 4: cloud.corrupt_next(); return "cloud corrupts a reply";
      case 5: cloud.set_trickle(8192, 2ms); return "cloud trickles";
      case 6: cloud.set_response_delay(3s); return "cloud answers after 3 s";
      default:
        if (allow_long_cloud_stall && !long_cloud_stall_done) {
          long_cloud_stall_done = true;
          cloud.stall_next(1000, 130s);  // longer than the download's idle limit
          return "cloud stalls 130 s";
        }
        cloud.fail_next(404);
        return "cloud 404";
    }
  }

  // Installs this job's faults; returns their names ("none" when clean).
  std::string arm(bool uses_cloud) {
    // Of the ten rolls, 0 and 1 are clean, 2 to 5 give a device fault, 6 to 8 a cloud fault and 9
    // both. A job that does not use the cloud gets a device fault for every roll of 2 or more.
    const int roll = pick(10);
    std::string name;
    if (roll < 2) return "none";
    if (roll < 6 || !uses_cloud) return device_fault();
    if (roll < 9) return cloud_fault();
    // The two names are joined with " + ", which record splits back into separate counts.
    return device_fault() + " + " + cloud_fault();
  }

  // The run loop calls this right after each job, before it records the outcome and recovers the
  // device.
  void clear() {
    dev.clear_faults();
    cloud.clear_faults();
  }
};

// ---- the run --------------------------------------------------------------------------

struct Sample {
  // Seconds since the sampler thread started.
  double t = 0;
  Usage use;
  bool ping_ok = false;
  double ping_ms = 0;
  // How many entries leftovers reported at that moment, not only the files in tmp.
  size_t temp_files = 0;
};

// One soak run built on AgentWorld. The main thread runs the jobs, while a sampler thread and a
// chatter thread run alongside it. mu guards samples and chatter, the members those threads write.
struct Soak : gv::bench::AgentWorld {
  Soak() : AgentWorld("gigvane-soak", kTicket) {}

  fs::path agent_exe;
  double seconds = 600;
  unsigned seed = 0;

  // Seeded in run; only the main thread draws from it, through Faults and the job methods.
  std::mt19937 rng;

  std::mutex mu;
  std::vector<Sample> samples;
  std::atomic<bool> sampling{true};
  // The sampler adds one for each /ping that does not return 200 with an "agent" key; any failure
  // fails the run.
  std::atomic<int> ping_failures{0};

  std::atomic<bool> chatting{false};
  std::map<std::string, int> chatter;         // a second client's settings reads: outcome -> count
  std::map<std::string, int> outcomes;        // "kind: outcome" -> count
  std::map<std::string, int> fault_counts;    // fault name -> count
  std::vector<std::string> anomalies;         // hangs, odd answers
  int jobs = 0;
  // Jobs after which the device was still in restore mode 2 s into recovery.
  int left_in_restore = 0;

  std::string cloud_base() const { return cloud.base_url(); }

  void start_device() {
    // Stems of a few seconds (about 0.4 MB each), so that faults land in the
    // middle of transfers rather than between tiny files.
    AgentWorld::start_device(rng, 8.0);
  }

  void start_agent() {
    // prepare_agent runs while the arguments are evaluated, so port is set before wait_ping uses
    // it.
    agent = gv::bench::spawn_agent(agent_exe, prepare_agent(), box.path() / "agent.out");
    if (!gv::bench::wait_ping(port, 30s)) throw std::runtime_error("the agent did not answer /ping");
  }

  // Once a second it records a /ping round trip (10 s limit), the agent's usage and the leftover
  // count. sleep_until is aimed at each tick's start, so the rate does not drift; a ping slower
  // than a second starts the next sample at once.
  void sampler() {
    const auto t0 = Clock::now();
    while (sampling) {
      const auto tick = Clock::now();
      Sample s;
      s.t = ms_since(t0) / 1000;
      const Answer a = call(port, "GET", "/ping", "", 10s);
      // A ping counts as good only with status 200 and a body containing the "agent" key.
      s.ping_ok = a.status == 200 && a.body.find("\"agent\"") != std::string::npos;
      s.ping_ms = a.ms;
      if (!s.ping_ok) ++ping_failures;
      s.use = usage_of(agent);
      s.temp_files = gv::bench::leftovers(dirs).size();
      {
        std::lock_guard lock(mu);
        samples.push_back(s);
      }
      std::this_thread::sleep_until(tick + 1s);
    }
  }

  // A second client, as a web editor polling while the user works: status
  // records twice a second and a settings read every 3 s, which meet running
  // jobs and must be refused in words or served.
  void chatter_loop() {
    // tick counts half-second steps. Odd ticks read /revod/status and even ticks
    // /revod/pull-status. Every sixth tick, that is every 3 s, also does a settings read that may
    // take up to 180 s.
    int tick = 0;
    while (chatting) {
      std::this_thread::sleep_for(500ms);
      (void)call(port, "GET", ++tick % 2 ? "/revod/status" : "/revod/pull-status", "", 10s);
      if (tick % 6 != 0) continue;
      const Answer a = call(port, "POST", "/revod/settings/get", gv::json_text(Json{{"host", dev_host}}), 180s);
      const Json j = json_object(a.body);
      // Outcomes are bucketed as no answer, done, or the error text. Texts are cut to 90 bytes, so
      // counts group by how a message starts.
      std::string out = !a.answered ? "no answer" : j.value("ok", false) == true ? "done" : "error: " + error_text(j);
      if (out.size() > 90) out = out.substr(0, 90) + "…";
      std::lock_guard lock(mu);
      ++chatter[out];
    }
  }

  // Reads usage every 500 ms until both threads and descriptors are at or below target, or limit
  // passes. It returns the last reading either way, so the caller must compare again. Resident
  // memory plays no part.
  Usage settle(const Usage& target, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    Usage u = usage_of(agent);
    while (Clock::now() < end && (u.threads > target.threads || u.fds > target.fds)) {
      std::this_thread::sleep_for(500ms);
      u = usage_of(agent);
    }
    return u;
  }

  // No answer gives an empty object. When raw is given, it receives the whole exchange, including
  // the timing.
  Json post(const std::string& path, const Json& body, std::chrono::milliseconds limit, Answer* raw = nullptr) {
    const Answer a = call(port, "POST", path, gv::json_text(body), limit);
    if (raw) *raw = a;
    return a.answered ? json_object(a.body) : Json::object();
  }
  // GET with a 10 s limit; failures and replies that are not objects both become an empty object.
  Json get(const std::string& path) { return json_object(call(port, "GET", path, "", 10s).body); }

  // Empty unless the object has a string "error" member.
  static std::string error_text(const Json& j) {
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
    return {};
  }

  // A sync job: start, answer a confirmation, probe the exclusion once, poll
  // until it ends; the outcome is "done" or the record's error text.
  std::string sync_job(const std::string& start, const std::string& status, const Json& body) {
    // Polls every 200 ms for up to 400 s. The loop stops when the record is not active and its
    // phase is not "starting", so the moment right after a start, before the job is marked active,
    // is skipped. A record with no "active" field counts as active.
    const Json started = post(start, body, 30s);
    if (started.value("started", false) != true) return "refused: " + error_text(started);
    const auto end = Clock::now() + 400s;
    bool probed = false;
    Json rec;
    while (Clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      rec = get(status);
      if (rec.value("active", true) == false && rec.value("phase", "") != "starting") break;
      if (rec.value("needs_confirm", false) == true) {
        // Two confirmations in three accept and one declines, so both paths run.
        const bool ok = std::uniform_int_distribution<int>(0, 2)(rng) != 0;
        post("/revod/deploy/confirm", Json{{"ok", ok}}, 10s);
      }
      // The probe runs once per job, the first time the record shows active.
      if (!probed && rec.value("active", false) == true) {
        probed = true;
        // While a sync runs, other device work and a second sync are refused.
        const std::string a = error_text(post("/revod/settings/get", Json{{"host", dev_host}}, 30s));
        const Json second = post(start, body, 30s);
        const bool still = get(status).value("active", false) == true;
        // An anomaly is noted only when the job is still active after both probes and the second
        // start was not accepted. In addition, the settings read must have carried no error, or
        // the second start's error must differ from the running-sync text. Checking still first
        // avoids blaming a job that ended between the probes.
        if (still && second.value("started", false) != true &&
            (a.empty() || error_text(second) != "A R.Evod sync is already running")) {
          anomalies.push_back("during " + start + ": settings read answered '" + a + "', a second start " +
                              gv::json_text(second));
        }
      }
    }
    // After 400 s, a record that is still active, or has no "active" field, counts as STUCK.
    if (rec.value("active", true) != false) {
      anomalies.push_back(start + " still active after 400 s: " + gv::json_text(rec));
      return "STUCK";
    }
    if (rec.value("phase", "") == "done") return "done";
    const std::string e = error_text(rec);
    // A job that ended in any phase but done must carry an error text; one without it is noted as
    // an anomaly.
    if (e.empty()) anomalies.push_back(start + " ended without an error text: " + gv::json_text(rec));
    return "error: " + e;
  }

  std::string deploy() {
    // Now and then the device runs other firmware: the deploy asks first.
    const bool mismatch = std::uniform_int_distribution<int>(0, 5)(rng) == 0;
    if (mismatch) dev->exec("UPDATE config SET value='5.0.6' WHERE name='version'");
    const std::string out = sync_job("/revod/deploy", "/revod/status",
                                     Json{{"base", cloud_base() + "/"}, {"ticket", kTicket}, {"host", dev_host}});
    if (mismatch) dev->exec("UPDATE config SET value='5.0.5' WHERE name='version'");
    return out;
  }

  std::string pull() {
    const std::string out = sync_job(
        "/revod/pull", "/revod/pull-status",
        Json{{"base", cloud_base()}, {"upload_base", cloud_base()}, {"ticket", kTicket}, {"host", dev_host}});
    // Only the first snapshot is kept (it is the library deploys send); each
    // new one is checked first: no stem or media file in it may be empty.
    const auto snaps = library.ingested();
    // Index 0 is kept. From index 1 on, each snapshot is checked when its file exists, and then
    // its file is removed.
    for (size_t i = 1; i < snaps.size(); ++i) {
      std::error_code ec;
      if (fs::exists(snaps[i].file, ec)) {
        if (const std::string bad = empty_files_in(snaps[i].file); !bad.empty()) {
          anomalies.push_back("a pull saved an incomplete library (" + bad + ")");
        }
      }
      fs::remove(snaps[i].file, ec);
    }
    return out;
  }

  // The first empty stem or media member of a saved snapshot ("" when none):
  // the song archives' ".wav" members and the media members at the top.
  static std::string empty_files_in(const fs::path& snapshot) {
    // bbeatdb counts as empty only at size 0, and folder entries and .mid members are never
    // checked. A .zip member is opened as a nested archive, and only its .wav members are checked.
    // Any other top-level member is checked by size. An exception from reading comes back as
    // "unreadable", which also becomes an anomaly.
    try {
      const gv::ZipReader zip(snapshot);
      for (const std::string& name : zip.names()) {
        if (name == "bbeatdb" || name.ends_with("/") || name.ends_with(".mid")) {
          if (name == "bbeatdb" && zip.size(name) == 0) return name;
          continue;
        }
        if (name.ends_with(".zip")) {
          const gv::ZipReader song(zip, name);
          for (const std::string& inner : song.names()) {
            if (inner.ends_with(".wav") && song.size(inner) == 0) return name + "/" + inner;
          }
        } else if (zip.size(name) == 0) {
          return name;
        }
      }
    } catch (const std::exception& e) {
      return std::string("unreadable: ") + e.what();
    }
    return {};
  }

  // Uses the first two tracks of project 1 in order. The first is listed in audio_tids and mapped
  // to kStem under the key "1:<id>". The second gets a random volume from 10 to 100. The whole
  // apply is one request waited on for up to 300 s.
  std::string apply() {
    const Json tracks = dev->query("SELECT id FROM tracks WHERE id_project=1 ORDER BY ord, id");
    if (tracks.size() < 2) return "skipped: song 1 has fewer than two tracks";
    const long long audio = tracks[0]["id"].get<long long>();
    const long long fields = tracks[1]["id"].get<long long>();
    const int volume = std::uniform_int_distribution<int>(10, 100)(rng);
    const Json plan = {{"live_safe", true},
                       {"songs_changed",
                        {{{"pid", 1},
                          {"audio_tids", {audio}},
                          {"field_tracks", {{{"tid", fields}, {"fields", {{"volume", volume}}}}}}}}}};
    Answer raw;
    const Json answer = post("/revod/apply",
                             Json{{"plan", plan},
                                  {"base", cloud_base() + "/"},
                                  {"ticket", kTicket},
                                  {"stems", {{"1:" + std::to_string(audio), kStem}}},
                                  {"host", dev_host}},
                             300s, &raw);
    if (!raw.answered) {
      // Every outcome of an apply, failures included, is answered.
      anomalies.push_back("apply gave no answer (" + std::to_string(raw.ms / 1000) + " s)");
      // No answer after about the full 300 s is taken as a hang, and an earlier close as a dropped
      // connection; both are recorded as anomalies.
      return raw.ms >= 299000 ? "STUCK" : "closed without an answer";
    }
    if (answer.value("ok", false) == true) return "done";
    if (const std::string e = error_text(answer); !e.empty()) return "error: " + e;
    // An "ok" field that is not true, with no error text, counts as partial.
    if (answer.contains("ok")) return "partial";
    anomalies.push_back("apply answered " + raw.body);
    return "odd answer";
  }

  // Sorts replies the same way as apply, with a 180 s limit. The difference is that "ok" false
  // without an error reads as "not joined", which warm-up accepts.
  std::string device_op(const std::string& path, const Json& body) {
    Answer raw;
    const Json answer = post(path, body, 180s, &raw);
    if (!raw.answered) {
      anomalies.push_back(path + " gave no answer (" + std::to_string(raw.ms / 1000) + " s)");
      return raw.ms >= 179000 ? "STUCK" : "no answer";
    }
    if (answer.value("ok", false) == true) return "done";
    if (const std::string e = error_text(answer); !e.empty()) return "error: " + e;
    if (answer.contains("ok")) return "not joined";
    anomalies.push_back(path + " answered " + std::to_string(raw.status) + " " + raw.body);
    return "odd answer";
  }

  std::string settings_get() { return device_op("/revod/settings/get", Json{{"host", dev_host}}); }
  std::string settings_set() {
    const int v = std::uniform_int_distribution<int>(0, 100)(rng);
    return device_op("/revod/settings/set", Json{{"host", dev_host}, {"name", "click_volume"}, {"value", std::to_string(v)}});
  }
  std::string wifi() {
    // Studio is listed twice, so it is chosen half the time.
    static const char* const kNets[] = {"Studio", "Neighbour", "Studio", "Venue-Guest"};
    const char* net = kNets[std::uniform_int_distribution<int>(0, 3)(rng)];
    return device_op("/revod/wifi/connect", Json{{"host", dev_host}, {"ssid", net}, {"password", "soak-pass-123"}});
  }

  // A device left offline by a fault comes back; one left mid-restore is
  // counted (the next job's transfer-mode request meets it as it is).
  void recover_device() {
    dev->set_offline(false);
    // Waits at most 20 steps of 100 ms, 2 s in all.
    for (int i = 0; i < 20 && dev->in_restore(); ++i) std::this_thread::sleep_for(100ms);  // a reboot
    if (dev->in_restore()) ++left_in_restore;
    // The device log and cloud request records are cleared so each job starts with empty ones.
    dev->clear_log();
    cloud.clear_requests();
  }

  // Splits the fault names on " + ", so a combined job counts under each fault. For example,
  // "device cuts a stem + cloud 500" adds one to both. A clean job counts under "none".
  void record(const std::string& kind, const std::string& faults, const std::string& outcome, double secs) {
    ++jobs;
    ++outcomes[kind + ": " + outcome];
    size_t b = 0;
    for (;;) {
      const size_t e = faults.find(" + ", b);
      ++fault_counts[faults.substr(b, e == std::string::npos ? std::string::npos : e - b)];
      if (e == std::string::npos) break;
      b = e + 3;
    }
    // One progress line per job, with a running job number, flushed at once so it shows while the
    // soak runs.
    std::printf("[%4d] %-13s %-40s -> %s (%.1f s)\n", jobs, kind.c_str(), faults.c_str(), outcome.c_str(), secs);
    std::fflush(stdout);
  }

  int run() {
    // The generator is seeded before the device starts, so the device's address and all later
    // draws follow from seed.
    rng.seed(seed);
    start_device();
    const fs::path stem = box.path() / "stem.wav";
    gv::write_file(stem, gv::sim::make_sine_wav(330, 5.0));
    // The apply stem is added to the cloud library before the agent starts.
    library.add_stem(kStem, stem);
    start_agent();
    std::printf("agent pid %d on port %d; device %s:8080; cloud %s; seed %u; %.0f s\n", agent, port, dev_host.c_str(),
                cloud_base().c_str(), seed, seconds);

    std::this_thread::sleep_for(3s);
    // Read after a 3 s pause; this level is only reported, and the leak test uses idle_warm.
    const Usage idle_start = usage_of(agent);
    std::printf("idle at start: threads %d, descriptors %d, RSS %ld kB\n", idle_start.threads, idle_start.fds,
                idle_start.rss_kb);
    std::thread sample_thread([this] { sampler(); });

    // Warm-up without faults: the first pull's snapshot is the library every
    // deploy sends; then one of each job.
    const auto t_start = Clock::now();
    // cloud marks jobs that talk to the cloud simulator, so arm may choose cloud faults only for
    // them.
    struct Job {
      const char* kind;
      bool cloud;
      std::function<std::string()> run;
    };
    const std::vector<Job> kinds = {
        {"pull", true, [this] { return pull(); }},
        {"deploy", true, [this] { return deploy(); }},
        {"apply", true, [this] { return apply(); }},
        {"settings-get", false, [this] { return settings_get(); }},
        {"settings-set", false, [this] { return settings_set(); }},
        {"wifi-join", false, [this] { return wifi(); }},
    };
    // Warm-up runs each kind once, without faults. Any outcome other than done or not joined
    // prints the agent's log, stops the sampler, kills the agent and returns 1.
    for (const Job& j : kinds) {
      const auto t0 = Clock::now();
      const std::string out = j.run();
      record(j.kind, "warm-up", out, ms_since(t0) / 1000);
      if (out != "done" && out != "not joined") {
        std::printf("warm-up job failed; agent output:\n%s\n", gv::read_file(box.path() / "agent.out").c_str());
        sampling = false;
        sample_thread.join();
        ::kill(agent, SIGKILL);
        ::waitpid(agent, nullptr, 0);
        return 1;
      }
      // This happens only after the first kind, the pull, and only when it saved a snapshot.
      if (&j == &kinds.front() && !library.ingested().empty()) library.set_library(library.ingested().front().file);
      std::this_thread::sleep_for(1s);  // a deploy's reboot
    }
    std::this_thread::sleep_for(12s);  // serving threads end after 10 s without work
    const Usage idle_warm = usage_of(agent);
    std::printf("idle after warm-up: threads %d, descriptors %d, RSS %ld kB\n", idle_warm.threads, idle_warm.fds,
                idle_warm.rss_kb);

    chatting = true;
    std::thread chatter_thread([this] { chatter_loop(); });
    // Faults begin only after warm-up. The long cloud stall is allowed only in runs of 400 s or
    // more. The run timer counts from t_start, so warm-up time comes out of seconds.
    Faults faults{*dev, cloud, rng};
    faults.allow_long_cloud_stall = seconds >= 400;
    const auto end = t_start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      // Each job is picked uniformly from the six kinds.
      const Job& j = kinds[static_cast<size_t>(faults.pick(static_cast<int>(kinds.size())))];
      const std::string armed = faults.arm(j.cloud);
      const auto t0 = Clock::now();
      const std::string out = j.run();
      faults.clear();
      // Faults are cleared before the outcome is recorded and the device recovered.
      record(j.kind, armed, out, ms_since(t0) / 1000);
      recover_device();
    }

    chatting = false;
    chatter_thread.join();
    // After the last job: nothing running, back to idle, nothing left behind.
    faults.clear();
    const Json dep = get("/revod/status");
    const Json pul = get("/revod/pull-status");
    // A sync still active after the chatter has stopped is an anomaly.
    if (dep.value("active", false) || pul.value("active", false)) anomalies.push_back("a sync is still active at the end");
    // Waits up to 60 s for threads and descriptors to drop back to the level measured after
    // warm-up.
    const Usage after = settle(idle_warm, 60s);
    // Two more seconds of samples after settling, before the sampler stops.
    std::this_thread::sleep_for(2s);
    sampling = false;
    sample_thread.join();
    const std::vector<std::string> left = gv::bench::leftovers(dirs);

    Usage peak;
    double max_ping = 0, sum_ping = 0;
    size_t peak_temp = 0;
    for (const Sample& s : samples) {
      peak.threads = std::max(peak.threads, s.use.threads);
      peak.fds = std::max(peak.fds, s.use.fds);
      peak.rss_kb = std::max(peak.rss_kb, s.use.rss_kb);
      peak_temp = std::max(peak_temp, s.temp_files);
      max_ping = std::max(max_ping, s.ping_ms);
      sum_ping += s.ping_ms;
    }
    std::vector<double> pings;
    for (const Sample& s : samples) pings.push_back(s.ping_ms);
    std::sort(pings.begin(), pings.end());
    // With 600 samples the index is 600*99/100 = 594. With a single sample the index is 0, and the
    // min keeps it in range.
    const double p99 = pings.empty() ? 0 : pings[std::min(pings.size() - 1, pings.size() * 99 / 100)];

    std::printf("\n==== soak report (seed %u, %.0f s of jobs) ====\n", seed, ms_since(t_start) / 1000);
    std::printf("jobs: %d\n", jobs);
    for (const auto& [k, n] : outcomes) std::printf("  %4d  %s\n", n, k.c_str());
    std::printf("a second client's settings reads meanwhile:\n");
    for (const auto& [k, n] : chatter) std::printf("  %4d  %s\n", n, k.c_str());
    std::printf("faults armed:\n");
    for (const auto& [k, n] : fault_counts) std::printf("  %4d  %s\n", n, k.c_str());
    std::printf("samples: %zu; /ping failures %d; /ping max %.1f ms, p99 %.1f ms, mean %.1f ms\n", samples.size(),
                ping_failures.load(), max_ping, p99, samples.empty() ? 0 : sum_ping / static_cast<double>(samples.size()));
    std::printf("peak: threads %d, descriptors %d, RSS %ld kB, temporary/staging files %zu\n", peak.threads, peak.fds,
                peak.rss_kb, peak_temp);
    std::printf("idle at start: threads %d, descriptors %d, RSS %ld kB\n", idle_start.threads, idle_start.fds,
                idle_start.rss_kb);
    std::printf("idle after warm-up: threads %d, descriptors %d, RSS %ld kB\n", idle_warm.threads, idle_warm.fds,
                idle_warm.rss_kb);
    std::printf("after the last job: threads %d, descriptors %d, RSS %ld kB\n", after.threads, after.fds, after.rss_kb);
    std::printf("jobs after which the device was left in restore mode: %d\n", left_in_restore);
    std::printf("left behind: %zu file(s)\n", left.size());
    for (const std::string& f : left) std::printf("  %s\n", f.c_str());
    bool ok = true;
    // Only threads and descriptors above idle_warm fail the run; resident memory is reported but
    // not judged.
    if (after.threads > idle_warm.threads || after.fds > idle_warm.fds) {
      ok = false;
      std::printf("LEAK: threads or descriptors above the idle level\nthreads:\n%sdescriptors:\n%s",
                  thread_names(agent).c_str(), fd_targets(agent).c_str());
    }
    if (!left.empty()) ok = false;
    if (ping_failures > 0) ok = false;
    for (const auto& [k, n] : outcomes) {
      // Any outcome whose text contains STUCK fails the run.
      if (k.find("STUCK") != std::string::npos) ok = false;
    }
    if (!anomalies.empty()) {
      std::printf("anomalies:\n");
      for (const std::string& a : anomalies) std::printf("  %s\n", a.c_str());
      ok = false;
    }
    ::kill(agent, SIGINT);
    int status = 0;
    for (int i = 0; i < 50 && ::waitpid(agent, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::waitpid(agent, &status, WNOHANG) == 0) {
      ::kill(agent, SIGKILL);
      ::waitpid(agent, &status, 0);
      std::printf("the agent did not end on SIGINT within 5 s\n");
      ok = false;
    }
    dev->stop();
    std::printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
  }
};

}  // namespace

// SECONDS may be fractional. Without SEED a random one is drawn, and run prints it so the run can
// be repeated.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: soak_driver AGENT_EXE [SECONDS=600] [SEED]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Soak soak;
  soak.agent_exe = fs::absolute(argv[1]);
  soak.seconds = argc > 2 ? std::stod(argv[2]) : 600;
  soak.seed = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : static_cast<unsigned>(std::random_device{}());
  try {
    return soak.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    // agent stays -1 until the agent is spawned; once it is running, an exception kills and reaps
    // it so it does not outlive the driver.
    if (soak.agent > 0) {
      ::kill(soak.agent, SIGKILL);
      ::waitpid(soak.agent, nullptr, 0);
    }
    return 1;
  }
}
