// Crash-point harness of the real agent (host plus carried payload): for
// each workflow that writes files or changes the device (deploy, pull, live
// apply, model pack download and install, preset save, device settings
// write, payload update download and promotion) it starts the workflow,
// kills the agent with SIGKILL at a random moment (or lets the agent's
// test-only switch GIGVANE_CRASH_AT kill it at a named point), starts it
// again on the same folders and checks:
//
//   - an earlier library.backup is kept unless a newer one was downloaded
//     whole and verified;
//   - no partial, snapshot, staging or temporary file or folder outlives the
//     next start;
//   - the model pack folder holds the old or the new pack whole, and its
//     marker names the pack it holds;
//   - the presets file holds the old or the new list;
//   - the host starts a payload that passes its self-check, never one whose
//     download was not verified;
//   - the next start answers /ping and the workflow, run again, works; what a
//     killed live apply did shows on the device and the next apply or a
//     deploy brings it back in order.
//
//   crash_driver [KILLS=210] [SEED]
//
// KILLS is spread over the seven workflows in turn. Exit status 0 when no
// invariant was violated, 1 otherwise. Loopback only: the device simulator
// listens on a random 127.x.y.z address, the cloud simulator on 127.0.0.1.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloud_sim/cloud_library.h"
#include "cloud_sim/cloud_models.h"
#include "cloud_sim/cloud_sim.h"
#include "common/json.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/zip_archive.h"
#include "platform/zip_stream_writer.h"
#include "revod_sim/sim_media.h"
#include "rig/agent_rig.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gv::Json;
using gv::bench::Answer;

constexpr const char* kTicket = "crash-ticket";
constexpr const char* kStem = "crash take.wav";

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string digest_of(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return "-";
  return gv::sha256_hex(gv::read_file(p));
}

std::string error_text(const Json& j) {
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return {};
}

// The payload version the process runs: the extraction folder its code is
// mapped from ("<version>-<key>").
std::string mapped_version(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("/agent_main.so");
    if (at == std::string::npos) continue;
    const std::string folder = fs::path(line.substr(line.rfind(' ', at) + 1)).parent_path().filename().string();
    return folder.substr(0, folder.rfind('-'));
  }
  return "";
}

// The outcome of one kill: where it landed and what was wrong afterwards.
struct Kill {
  std::string workflow;
  std::string how;  // "random 1.23 s" or "at <point>"
  bool after_end = false;  // the workflow had ended before the kill
  std::vector<std::string> violations;
};

class Harness : gv::bench::AgentWorld {
 public:
  Harness(unsigned seed) : AgentWorld("gigvane-crash", kTicket), rng_(seed), seed_(seed) {}

  int run(int kills);

 private:
  // ---- the agent ----
  void start_agent(const std::string& crash_at = "") {
    auto env = base_env_;
    if (!crash_at.empty()) env["GIGVANE_CRASH_AT"] = crash_at;
    agent = gv::bench::spawn_agent(GV_CRASH_AGENT, env, dirs.box / "agent.out");
  }
  bool agent_alive() {
    if (agent <= 0) return false;
    int status = 0;
    if (::waitpid(agent, &status, WNOHANG) == 0) return true;
    agent = -1;
    return false;
  }
  void kill_agent() {
    if (agent <= 0) return;
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    agent = -1;
  }
  bool wait_death(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!agent_alive()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool restart() {
    kill_agent();
    start_agent();
    return gv::bench::wait_ping(port, 180s);
  }

  Json post(const std::string& path, const Json& body, std::chrono::milliseconds limit, Answer* raw = nullptr) {
    const Answer a = gv::bench::call(port, "POST", path, gv::json_text(body), limit);
    if (raw) *raw = a;
    return a.answered ? gv::bench::json_object(a.body) : Json::object();
  }
  Json get(const std::string& path) { return gv::bench::json_object(gv::bench::call(port, "GET", path, "", 10s).body); }

  // ---- workflows: each starts its job and returns at once; done() tells
  // whether it has ended, finish() waits for its end and says how it went.
  struct Workflow {
    std::string name;
    std::vector<std::string> points;           // named crash points on its way
    std::function<void()> prepare;             // sets the cloud and device up, notes the state before
    std::function<void()> start;               // starts it; returns at once
    std::function<bool()> done;                // it has ended (as far as the agent says)
    std::function<std::string()> outcome;      // "done" or what went wrong, once ended
    std::function<std::vector<std::string>()> check;       // invariants after a kill and a restart
    std::function<std::vector<std::string>()> check_rerun;  // invariants after it ran again
    double typical = 1;                        // seconds a run takes, measured
  };
  std::vector<Workflow> workflows();

  void advertise_nothing_newer() {
    cloud.serve_bytes("/download/agent/payload.json", R"({"version": "0.0.1", "url": "/files/none"})", "application/json");
  }

  std::string finish(Workflow& w, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end && !w.done()) std::this_thread::sleep_for(10ms);
    if (!w.done()) return "still running after " + std::to_string(limit.count()) + " s";
    return w.outcome();
  }

  std::vector<std::string> common_checks() {
    std::vector<std::string> v;
    for (const std::string& f : gv::bench::leftovers(dirs)) v.push_back("left behind: " + f);
    return v;
  }

  void one_kill(Workflow& w, bool named);
  void print_report(int wanted) const;

  // ---- state ----
  std::mt19937 rng_;
  unsigned seed_;
  std::map<std::string, std::string> base_env_;

  // Per-workflow state the checks compare with.
  std::thread request_;          // a blocking request (apply, presets, settings) in flight
  std::optional<Answer> request_answer_;
  std::mutex request_mu_;
  fs::path good_library_, bad_library_;
  bool serve_bad_library_ = false;
  bool rerun_ = false;  // the workflow runs again after a kill: no damaged variants
  std::string library_before_;   // digest of library.backup before the deploy
  size_t snapshots_before_ = 0;
  std::vector<std::string> pack_bytes_;           // model packs A and B (ZIP bytes)
  std::vector<std::map<std::string, std::string>> pack_members_;
  int pack_next_ = 0;
  Json presets_before_, presets_new_;
  int settings_value_ = 0;
  size_t tracks_before_ = 0;
  std::vector<fs::path> update_payloads_;  // two payloads of other versions
  std::vector<std::string> update_versions_;
  int update_next_ = 0;
  bool update_tampered_ = false;
  std::string update_from_;
  size_t aborts_before_ = 0;
  size_t aborts() const {
    std::string log;
    try {
      log = gv::read_file(dirs.payload() / "agent.log");
    } catch (...) {
    }
    size_t n = 0;
    for (size_t at = log.find("Update aborted"); at != std::string::npos; at = log.find("Update aborted", at + 1)) ++n;
    return n;
  }

  std::map<std::string, std::map<std::string, int>> counts_;  // workflow -> "random"/"named"/"after end" -> n
  std::vector<Kill> kills_;
};

// ---------------------------------------------------------------------------

std::vector<Harness::Workflow> Harness::workflows() {
  std::vector<Workflow> out;
  const auto status_done = [this](const char* path) {
    const Json rec = get(path);
    return rec.value("active", true) == false && rec.value("phase", "") != "starting";
  };
  const auto status_outcome = [this](const char* path) {
    const Json rec = get(path);
    if (rec.value("phase", "") == "done") return std::string("done");
    return "error: " + rec.value("phase", std::string("?")) + " " + error_text(rec);
  };
  const auto request_done = [this] {
    std::lock_guard lock(request_mu_);
    return request_answer_.has_value();
  };
  const auto start_request = [this](std::string path, Json body) {
    if (request_.joinable()) request_.join();
    request_answer_.reset();
    request_ = std::thread([this, path = std::move(path), body = std::move(body)] {
      const Answer a = gv::bench::call(port, "POST", path, gv::json_text(body), 300s);
      std::lock_guard lock(request_mu_);
      request_answer_ = a;
    });
  };
  const auto request_outcome = [this] {
    std::lock_guard lock(request_mu_);
    if (!request_answer_ || !request_answer_->answered) return std::string("no answer");
    Json j;
    try {
      j = gv::parse_json(request_answer_->body);
    } catch (...) {
    }
    if (j.is_object() && j.value("ok", false) == true) return std::string("done");
    if (request_answer_->status == 200 && j.is_object() && j.contains("presets")) return std::string("done");
    return "error: " + std::to_string(request_answer_->status) + " " + request_answer_->body.substr(0, 200);
  };

  // Deploy: download, verify, restore upload. Now and then the cloud serves
  // a library without its database: the earlier one must stay.
  Workflow deploy{.name = "deploy", .points = {"deploy.downloaded", "deploy.replaced"}};
  deploy.prepare = [this] {
    serve_bad_library_ = !rerun_ && std::uniform_int_distribution<int>(0, 4)(rng_) == 0;
    library.set_library(serve_bad_library_ ? bad_library_ : good_library_);
    library_before_ = digest_of(dirs.deploy() / "library.backup");
  };
  deploy.start = [this] {
    const Json a = post("/revod/deploy", Json{{"base", cloud.base_url()}, {"ticket", kTicket}, {"host", dev_host}}, 30s);
    if (a.value("started", false) != true) std::printf("        deploy not started: %s\n", a.dump().c_str());
  };
  deploy.done = [=] { return status_done("/revod/status"); };
  deploy.outcome = [=] { return status_outcome("/revod/status"); };
  deploy.check = [this] {
    std::vector<std::string> v;
    const std::string now = digest_of(dirs.deploy() / "library.backup");
    const std::string good = digest_of(good_library_);
    if (serve_bad_library_ && now != library_before_) {
      v.push_back("library.backup replaced by an unverified download (was " + library_before_.substr(0, 8) + ", now " +
                  now.substr(0, 8) + ")");
    }
    if (!serve_bad_library_ && now != library_before_ && now != good) {
      v.push_back("library.backup is neither the earlier nor the downloaded library");
    }
    if (library_before_ != "-" && now == "-") v.push_back("the earlier library.backup is gone");
    return v;
  };
  deploy.check_rerun = [this] {
    std::vector<std::string> v;
    if (digest_of(dirs.deploy() / "library.backup") != digest_of(good_library_)) v.push_back("the deploy's library is not kept");
    return v;
  };
  out.push_back(std::move(deploy));

  // Pull: read, assemble, upload.
  Workflow pull{.name = "pull", .points = {"pull.assembled"}};
  pull.prepare = [this] { snapshots_before_ = library.ingested().size(); };
  pull.start = [this] {
    post("/revod/pull",
         Json{{"base", cloud.base_url()}, {"upload_base", cloud.base_url()}, {"ticket", kTicket}, {"host", dev_host}}, 30s);
  };
  pull.done = [=] { return status_done("/revod/pull-status"); };
  pull.outcome = [=] { return status_outcome("/revod/pull-status"); };
  pull.check = [] { return std::vector<std::string>{}; };
  pull.check_rerun = [this] {
    std::vector<std::string> v;
    const auto snaps = library.ingested();
    if (snaps.size() <= snapshots_before_) v.push_back("no snapshot reached the cloud");
    // Keep the store small.
    for (const auto& s : snaps) {
      std::error_code ec;
      fs::remove(s.file, ec);
    }
    return v;
  };
  out.push_back(std::move(pull));

  // Live apply: a stem download, a stem replacement and a field update.
  Workflow apply{.name = "apply"};
  apply.prepare = [this] { tracks_before_ = dev->query("SELECT id FROM tracks WHERE id_project=1").size(); };
  apply.start = [this, start_request] {
    const Json tracks = dev->query("SELECT id FROM tracks WHERE id_project=1 ORDER BY ord, id");
    const long long audio = tracks[0]["id"].get<long long>();
    const long long fields = tracks[1]["id"].get<long long>();
    const Json plan = {{"live_safe", true},
                       {"songs_changed",
                        {{{"pid", 1},
                          {"audio_tids", {audio}},
                          {"field_tracks", {{{"tid", fields}, {"fields", {{"volume", 77}}}}}}}}}};
    start_request("/revod/apply", Json{{"plan", plan},
                                       {"base", cloud.base_url()},
                                       {"ticket", kTicket},
                                       {"stems", {{"1:" + std::to_string(audio), kStem}}},
                                       {"host", dev_host}});
  };
  apply.done = request_done;
  apply.outcome = request_outcome;
  apply.check = [] { return std::vector<std::string>{}; };
  apply.check_rerun = [this] {
    std::vector<std::string> v;
    const size_t now = dev->query("SELECT id FROM tracks WHERE id_project=1").size();
    if (now != tracks_before_) {
      // What the killed apply left shows on the device; a deploy puts the
      // whole library back in order.
      ++counts_["apply"]["extra tracks after the next apply"];
      library.set_library(good_library_);
      post("/revod/deploy", Json{{"base", cloud.base_url()}, {"ticket", kTicket}, {"host", dev_host}}, 30s);
      const auto end = Clock::now() + 120s;
      while (Clock::now() < end && get("/revod/status").value("active", true)) std::this_thread::sleep_for(100ms);
      dev->wait_reboots(dev->reboots(), 5s);
      std::this_thread::sleep_for(500ms);
      const size_t after = dev->query("SELECT id FROM tracks WHERE id_project=1").size();
      if (get("/revod/status").value("phase", "") != "done" || after != tracks_before_) {
        v.push_back("song 1 has " + std::to_string(now) + " tracks after the next apply (was " +
                    std::to_string(tracks_before_) + ") and a deploy did not restore it");
      }
    }
    return v;
  };
  out.push_back(std::move(apply));

  // Model pack download and install: packs A and B in turn, with members of
  // the same names and different bytes.
  Workflow models{.name = "models", .points = {"models.downloading", "models.unpacked", "models.staged", "models.replaced"}};
  models.prepare = [this] {
    pack_next_ = 1 - pack_next_;
    gv::sim::serve_models(cloud, pack_bytes_[pack_next_], pack_next_ == 0 ? "A" : "B", 3, 2);
  };
  models.start = [this] { post("/amp/models/download", Json::object(), 30s); };
  models.done = [this] {
    const std::string st = get("/amp/models").value("status", "");
    return st != "downloading" && st != "extracting";
  };
  models.outcome = [this] {
    const Json st = get("/amp/models");
    if (st.value("installed", "") == (pack_next_ == 0 ? "A" : "B")) return std::string("done");
    return "error: " + st.dump();
  };
  models.check = [this] {
    std::vector<std::string> v;
    std::string marker;
    try {
      marker = gv::read_file(dirs.models() / ".installed");
    } catch (...) {
    }
    if (marker.empty()) {
      for (const auto& members : pack_members_) {
        for (const auto& [name, bytes] : members) {
          if (fs::exists(dirs.models() / name)) v.push_back("no marker, yet the pack's " + name + " is there");
        }
      }
      return v;
    }
    if (marker != "A" && marker != "B") return std::vector<std::string>{"the marker reads " + marker};
    for (const auto& [name, bytes] : pack_members_[marker == "A" ? 0 : 1]) {
      std::string have;
      try {
        have = gv::read_file(dirs.models() / name);
      } catch (...) {
        v.push_back("marker " + marker + ", but " + name + " is missing");
        continue;
      }
      if (have != bytes) v.push_back("marker " + marker + ", but " + name + " holds other bytes");
    }
    return v;
  };
  models.check_rerun = [] { return std::vector<std::string>{}; };
  out.push_back(std::move(models));

  // Preset save: a list of a few hundred kB replacing the former one.
  Workflow presets{.name = "presets"};
  presets.prepare = [this] {
    presets_before_ = get("/amp/presets").value("presets", Json::array());
    presets_new_ = Json::array();
    const int n = std::uniform_int_distribution<int>(5000, 30000)(rng_);
    const int tag = std::uniform_int_distribution<int>(0, 1 << 30)(rng_);
    for (int i = 0; i < n; ++i) {
      presets_new_.push_back(Json{{"name", "Preset " + std::to_string(i) + " of " + std::to_string(tag)},
                                  {"gain", i % 10},
                                  {"chain", {{"drive", 0.5}, {"tone", "bright"}, {"level", tag % 100}}}});
    }
  };
  presets.start = [this, start_request] { start_request("/amp/presets", Json{{"presets", presets_new_}}); };
  presets.done = request_done;
  presets.outcome = request_outcome;
  presets.check = [this] {
    std::vector<std::string> v;
    std::error_code ec;
    if (!fs::exists(dirs.presets(), ec)) {
      if (!presets_before_.empty()) v.push_back("the presets file is gone");
      return v;
    }
    Json now;
    try {
      now = gv::parse_json(gv::read_file(dirs.presets()));
    } catch (...) {
      v.push_back("the presets file is torn (not JSON)");
      return v;
    }
    if (now != presets_before_ && now != presets_new_) {
      v.push_back("the presets file is neither the old nor the new list (" + std::to_string(now.size()) + " presets; old " +
                  std::to_string(presets_before_.size()) + ", new " + std::to_string(presets_new_.size()) + "; first " +
                  (now.empty() ? std::string("-") : now[0].dump()) + " / " +
                  (presets_new_.empty() ? std::string("-") : presets_new_[0].dump()) + ")");
    }
    return v;
  };
  presets.check_rerun = [this] {
    std::vector<std::string> v;
    if (get("/amp/presets").value("presets", Json::array()) != presets_new_) v.push_back("the saved presets do not read back");
    return v;
  };
  out.push_back(std::move(presets));

  // Device settings write.
  Workflow settings{.name = "settings"};
  settings.prepare = [this] { settings_value_ = std::uniform_int_distribution<int>(0, 100)(rng_); };
  settings.start = [this, start_request] {
    start_request("/revod/settings/set",
                  Json{{"host", dev_host}, {"name", "click_volume"}, {"value", std::to_string(settings_value_)}});
  };
  settings.done = request_done;
  settings.outcome = request_outcome;
  settings.check = [] { return std::vector<std::string>{}; };
  settings.check_rerun = [this] {
    std::vector<std::string> v;
    const Json got = post("/revod/settings/get", Json{{"host", dev_host}}, 60s);
    if (got.dump().find("click_volume") == std::string::npos) v.push_back("settings read after the write failed: " + got.dump());
    return v;
  };
  out.push_back(std::move(settings));

  // Payload update: download, verification, staging, swap and restart into
  // it. Now and then the advertised digest does not match: that payload must
  // never run.
  Workflow update{.name = "update", .points = {"update.downloaded", "update.staged", "update.swapping", "update.swapped"}};
  update.prepare = [this] {
    update_next_ = 1 - update_next_;
    update_tampered_ = !rerun_ && std::uniform_int_distribution<int>(0, 4)(rng_) == 0;
    update_from_ = mapped_version(agent);
    aborts_before_ = aborts();
    const std::string bytes = gv::read_file(update_payloads_[update_next_]);
    cloud.serve_bytes("/files/app.gvp", bytes);
    const std::string sha = update_tampered_ ? std::string(64, '0') : gv::sha256_hex(bytes);
    cloud.serve_bytes("/download/agent/payload.json",
                       gv::json_text(Json{{"version", update_versions_[update_next_]}, {"url", "/files/app.gvp"}, {"sha256", sha}}),
                       "application/json");
  };
  update.start = [this] { post("/revod/update", Json::object(), 30s); };
  update.done = [this] {
    if (!agent_alive()) return false;
    const std::string v = mapped_version(agent);
    const bool pings = gv::bench::call(port, "GET", "/ping", "", 2s).status == 200;
    if (update_tampered_) return pings && aborts() > aborts_before_;
    return pings && v == update_versions_[update_next_];
  };
  update.outcome = [this] {
    const std::string v = mapped_version(agent);
    if (update_tampered_ ? v != update_versions_[update_next_] : v == update_versions_[update_next_]) return std::string("done");
    return "error: runs " + v;
  };
  update.check = [this] {
    std::vector<std::string> v;
    const std::string running = mapped_version(agent);
    if (update_tampered_ && running == update_versions_[update_next_]) {
      v.push_back("the host runs payload " + running + " whose download failed its digest");
    }
    if (running != update_from_ && running != update_versions_[update_next_]) {
      v.push_back("runs payload " + running + ", neither " + update_from_ + " nor " + update_versions_[update_next_]);
    }
    const gv::test::ProcResult r = gv::test::run_process(GV_CRASH_AGENT, {"--selfcheck"}, base_env_, 60s);
    if (r.exit_code != 0 || r.err.find("selfcheck OK") == std::string::npos) {
      v.push_back("the self-check fails: " + r.err.substr(0, 300));
    }
    return v;
  };
  update.check_rerun = [this] {
    advertise_nothing_newer();
    return std::vector<std::string>{};
  };
  out.push_back(std::move(update));
  return out;
}

// ---------------------------------------------------------------------------

void Harness::one_kill(Workflow& w, bool named) {
  Kill k;
  k.workflow = w.name;
  w.prepare();
  std::string point;
  if (named) {
    point = w.points[std::uniform_int_distribution<size_t>(0, w.points.size() - 1)(rng_)];
    // A payload that fails its digest never gets past the download.
    if (w.name == "update" && update_tampered_) point = "update.downloaded";
    kill_agent();
    start_agent(point);
    if (!gv::bench::wait_ping(port, 180s)) k.violations.push_back("the agent with the crash switch did not start");
    if (w.name == "update") update_from_ = mapped_version(agent);
    k.how = "at " + point;
  }
  const auto t0 = Clock::now();
  w.start();
  if (named) {
    if (!wait_death(std::chrono::milliseconds(static_cast<long>(w.typical * 4000) + 30000))) {
      k.violations.push_back("the crash point " + point + " was never reached");
      kill_agent();
    }
  } else {
    const double at = std::uniform_real_distribution<double>(0, w.typical * 1.1)(rng_);
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at));
    k.after_end = w.done();
    char how[64];
    std::snprintf(how, sizeof how, "random %.3f s", at);
    k.how = how;
    kill_agent();
  }
  if (request_.joinable()) request_.join();
  ++counts_[w.name][named ? "named" : "random"];
  if (k.after_end) ++counts_[w.name]["after its end"];

  // The next start. After an update, it finds nothing newer: what it runs
  // is what the killed one left in place, and no download of its own runs
  // while the files are looked at.
  if (w.name == "update") advertise_nothing_newer();
  start_agent();
  if (!gv::bench::wait_ping(port, 180s)) {
    k.violations.push_back("no /ping after the restart");
    kills_.push_back(k);
    restart();
    return;
  }
  for (std::string& s : common_checks()) k.violations.push_back(std::move(s));
  for (std::string& s : w.check()) k.violations.push_back(std::move(s));

  // The workflow works again, once a device that a finished restore sent
  // rebooting is back, as a user would find it.
  dev->set_offline(false);
  std::this_thread::sleep_for(dev->options().reboot_delay * 3);
  rerun_ = true;
  w.prepare();
  rerun_ = false;
  w.start();
  const std::string again = finish(w, 300s);
  if (again != "done") k.violations.push_back("the workflow run again: " + again);
  if (request_.joinable()) request_.join();
  for (std::string& s : w.check_rerun()) k.violations.push_back(std::move(s));
  if (!gv::bench::wait_ping(port, 30s)) k.violations.push_back("no /ping after the workflow ran again");
  std::this_thread::sleep_for(300ms);  // a deploy's reboot
  std::printf("[%3zu] %-9s %-26s%s -> %s\n", kills_.size() + 1, w.name.c_str(), k.how.c_str(),
              k.after_end ? " (after its end)" : "", k.violations.empty() ? "ok" : "VIOLATED");
  for (const auto& s : k.violations) std::printf("        %s\n", s.c_str());
  if (!k.violations.empty()) {
    std::string out;
    try {
      out = gv::read_file(dirs.box / "agent.out");
    } catch (...) {
    }
    size_t from = out.size();
    for (int lines = 0; lines < 25 && from != std::string::npos && from > 0; ++lines) from = out.rfind('\n', from - 1);
    std::printf("        agent output, last lines:\n%s\n", out.substr(from == std::string::npos ? 0 : from).c_str());
  }
  std::fflush(stdout);
  kills_.push_back(std::move(k));
}

int Harness::run(int kills) {
  // The cloud: the sample library as pulled from a device, and one without
  // its database; two model packs; two payloads of other versions.
  start_device(rng_, 20.0);
  const fs::path stem = dirs.box / "stem.wav";
  gv::write_file(stem, gv::sim::make_sine_wav(330, 20.0));
  library.add_stem(kStem, stem);
  bad_library_ = dirs.box / "nodb.backup";
  {
    gv::ZipStreamWriter z(bad_library_);
    z.add("MQ==.mid", std::string(200000, 'M'));
    z.close();
  }
  std::mt19937 bytes_rng(seed_);
  for (const char* tag : {"A", "B"}) {
    auto members = gv::sim::demo_model_pack(tag);
    std::string big(3u << 20, '\0');
    for (char& c : big) c = static_cast<char>(bytes_rng());
    members.push_back({"amps/Shared/Same Name.nam", big});
    members.push_back({"cabs/Shared Room.wav", big.substr(0, 1u << 20)});
    std::map<std::string, std::string> by_name;
    for (const auto& m : members) by_name[m.name] = m.bytes;
    pack_members_.push_back(std::move(by_name));
    pack_bytes_.push_back(gv::sim::zip_model_pack(members));
  }
  {
    std::vector<std::string> members;
    std::string list = GV_CRASH_PAYLOAD_MEMBERS;
    for (size_t b = 0; b <= list.size();) {
      const size_t e = std::min(list.find(',', b), list.size());
      if (e > b) members.push_back(list.substr(b, e - b));
      b = e + 1;
    }
    for (const char* v : {"9.1.1", "9.1.2"}) {
      const fs::path out = dirs.box / (std::string("app-") + v + ".gvp");
      std::vector<std::string> args = {out.string(), v};
      args.insert(args.end(), members.begin(), members.end());
      const gv::test::ProcResult r = gv::test::run_process(GV_CRASH_PACKER, args, gv::test::inherited_env(), 300s);
      if (r.exit_code != 0) throw std::runtime_error("cannot pack a payload: " + r.err);
      update_payloads_.push_back(out);
      update_versions_.push_back(v);
    }
  }
  advertise_nothing_newer();

  base_env_ = prepare_agent();
  start_agent();
  if (!gv::bench::wait_ping(port, 180s)) throw std::runtime_error("the agent did not answer /ping");
  const Json ping = get("/ping");
  std::printf("agent pid %d on port %d; device %s:8080; cloud %s; seed %u; %d kills\n", agent, port, dev_host.c_str(),
              cloud.base_url().c_str(), seed_, kills);
  std::printf("capabilities: %s\n", ping.value("capabilities", Json::array()).dump().c_str());

  std::vector<Workflow> flows = workflows();
  // Warm-up: the first pull's snapshot is the library every deploy sends;
  // then one clean run of each, timed.
  {
    Workflow& pull = flows[1];
    pull.prepare();
    pull.start();
    const std::string out = finish(pull, 300s);
    if (out != "done") throw std::runtime_error("warm-up pull: " + out);
    good_library_ = dirs.box / "library.backup";
    fs::copy_file(library.ingested().front().file, good_library_);
    (void)pull.check_rerun();
  }
  for (Workflow& w : flows) {
    rerun_ = true;
    w.prepare();
    rerun_ = false;
    const auto t0 = Clock::now();
    w.start();
    const std::string out = finish(w, 300s);
    w.typical = std::max(0.05, secs_since(t0));
    if (request_.joinable()) request_.join();
    for (const std::string& v : w.check_rerun()) std::printf("warm-up %s: %s\n", w.name.c_str(), v.c_str());
    std::printf("warm-up %-9s %.2f s -> %s\n", w.name.c_str(), w.typical, out.c_str());
    if (out != "done") {
      std::printf("agent output:\n%s\n", gv::read_file(dirs.box / "agent.out").c_str());
      kill_agent();
      return 1;
    }
    std::this_thread::sleep_for(500ms);
  }
  std::fflush(stdout);

  for (int i = 0; i < kills; ++i) {
    Workflow& w = flows[static_cast<size_t>(i) % flows.size()];
    const bool named = !w.points.empty() && std::uniform_int_distribution<int>(0, 2)(rng_) == 0;
    one_kill(w, named);
  }
  kill_agent();
  dev->stop();
  print_report(kills);
  for (const Kill& k : kills_) {
    if (!k.violations.empty()) return 1;
  }
  return 0;
}

void Harness::print_report(int wanted) const {
  std::printf("\n==== crash report (seed %u, %d kills) ====\n", seed_, wanted);
  std::map<std::string, int> violated;
  for (const Kill& k : kills_) {
    if (!k.violations.empty()) ++violated[k.workflow];
  }
  std::printf("%-9s %7s %6s %10s %9s\n", "workflow", "random", "named", "after end", "violated");
  int total = 0, bad = 0;
  for (const auto& [name, c] : counts_) {
    const auto n = [&c](const char* key) {
      const auto it = c.find(key);
      return it == c.end() ? 0 : it->second;
    };
    const int v = violated.count(name) ? violated.at(name) : 0;
    std::printf("%-9s %7d %6d %10d %9d\n", name.c_str(), n("random"), n("named"), n("after its end"), v);
    if (n("extra tracks after the next apply") > 0) {
      std::printf("          (%d kills left an extra track that the next apply kept; a deploy restored it)\n",
                  n("extra tracks after the next apply"));
    }
    total += n("random") + n("named");
    bad += v;
  }
  std::printf("kills: %d; kills with a violated invariant: %d\n", total, bad);
  std::map<std::string, int> kinds;
  for (const Kill& k : kills_) {
    for (const std::string& s : k.violations) ++kinds[k.workflow + ": " + s.substr(0, 90)];
  }
  for (const auto& [s, n] : kinds) std::printf("  %4d  %s\n", n, s.c_str());
  std::printf("crash: %s\n", bad == 0 ? "PASSED" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int kills = argc > 1 ? std::stoi(argv[1]) : 210;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : static_cast<unsigned>(std::random_device{}());
  try {
    Harness h(seed);
    return h.run(kills);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crash: %s\n", e.what());
    return 1;
  }
}
