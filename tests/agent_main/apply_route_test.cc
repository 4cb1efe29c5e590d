// POST "/revod/apply" through the loopback API against the device and cloud
// simulators: the device ends up as a full restore of the edited library
// would leave it, every refusal in its order, failures part-way, and the
// temporary stem folder gone on every path.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "agent_main/api_fixture.h"
#include "agent_main/access/device_access.h"
#include "agent_main/apply/apply_service.h"
#include "agent_main/sync/sync_state.h"
#include "cloud_sim/cloud_library.h"
#include "cloud_sim/cloud_sim.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/sha256.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_media.h"

namespace gv::agent::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// The mixer and routing columns a deploy and a live apply must agree on.
const char* const kMixColumns =
    "name, volume, mute, solo, aux, exportable, output, extra_output, id_group, output_device, "
    "stereo_position, equalizer";

class ApplyRouteTest : public ApiFixture {
 protected:
  static constexpr const char* kCloudName = "editor.gigvane.app";
  static constexpr const char* kTicket = "tk/1 &?";

  ApplyRouteTest()
      : sim_(sim::Options{.sample = true}),
        cloud_(sim::CloudSim::Options{.extra_names = {kCloudName}}),
        library_(cloud_, kTicket) {}

  void SetUp() override {
    // Temporary folders of this process land here, so the test can see that
    // the apply leaves none behind.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    sim_.start();
    set_client_ca_locations(CaLocations{.file = cloud_.ca_file().string(), .dir = {}});
    set_resolve_overrides({std::string(kCloudName) + ":" + std::to_string(cloud_.port()) + ":127.0.0.1"});
    base_ = "https://" + std::string(kCloudName) + ":" + std::to_string(cloud_.port());
    SyncConfig config = sync_config();
    config.settings = test_settings();
    config.device_port = sim_.port();
    config.discover = [](double) { return std::optional<device::REvodDevice>(); };
    set_sync_config(config);
    deploy_status().set({{"active", false}});
    pull_status().set({{"active", false}});
    install_apply_service(*ops_, default_apply_env());
    start(false);
  }

  fs::path stem(const std::string& cloud_name, double freq) {
    const fs::path p = stems_.path() / std::to_string(library_stems_++);
    write_file(p, sim::make_sine_wav(freq, 0.3));
    library_.add_stem(cloud_name, p);
    return p;
  }

  RawResponse apply(const Json& body) {
    return send(post("/revod/apply", json_text(body), {{"Origin", kEditor}, {"Host", host()}}));
  }
  Json apply_ok(const Json& body) {
    const RawResponse r = apply(body);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.answered ? parse_json(r.body) : Json();
  }
  Json body(const Json& plan, const Json& stems = Json::object()) {
    return {{"plan", plan}, {"base", base_ + "/"}, {"ticket", kTicket}, {"stems", stems}, {"host", "127.0.0.1"}};
  }

  // Leftover apply folders in this process's temporary area.
  std::vector<std::string> apply_folders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      const std::string n = e.path().filename().string();
      if (n.rfind("gigvane-apply", 0) == 0) out.push_back(n);
    }
    return out;
  }

  // Per song, tracks in order: the mix columns and the audio bytes.
  static Json library_view(const sim::RevodSim& dev) {
    Json out = Json::object();
    for (const Json& song : dev.query("SELECT id, name, transpose, start_offset FROM projects ORDER BY id")) {
      Json tracks = Json::array();
      for (Json t : dev.query(std::string("SELECT id, ") + kMixColumns + " FROM tracks WHERE id_project=" +
                              std::to_string(song["id"].get<long long>()) + " ORDER BY ord, id")) {
        t["audio_sha256"] = sha256_file_hex(dev.track_file(t["id"].get<long long>()));
        t.erase("id");
        tracks.push_back(t);
      }
      out[std::to_string(song["id"].get<long long>())] = {{"song", song}, {"tracks", tracks}};
    }
    return out;
  }

  TempDir tmp_{"gv-apply-route"};
  TempDir stems_{"gv-apply-stems"};
  int library_stems_ = 0;
  sim::RevodSim sim_;
  sim::CloudSim cloud_;
  sim::CloudLibrary library_;
  std::string base_;
};

// A full restore onto `dev` of `db` plus the given track files, as the device
// receives one: startRestore, one upload per file with the database last,
// closeRestore, and the reboot.
void restore(sim::RevodSim& dev, const std::string& db, const std::vector<std::pair<std::string, std::string>>& files) {
  device::REvodDevice client("127.0.0.1", 0, dev.port(), 5);
  ASSERT_TRUE(client.connect());
  client.start_restore();
  const std::string boundary = "----restoretest";
  auto upload = [&](const std::string& name, const std::string& data) {
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"restore_file\"; filename=\"" +
                             name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" +
                             boundary + "--\r\n";
    ASSERT_EQ(client.http("POST", "/restore_upload", body, "multipart/form-data; boundary=" + boundary).status, 200);
  };
  for (const auto& [name, data] : files) upload(name, data);
  upload("bbeatdb", db);
  try {
    client.close_restore();
  } catch (...) {
    // The device reboots as it takes the call.
  }
  ASSERT_TRUE(dev.wait_reboots(1, 5s));
}

TEST_F(ApplyRouteTest, LeavesTheDeviceAsAFullRestoreOfTheEditedLibraryWould) {
  // The edited library, as the cloud would deploy it: the database with the
  // edits made, and every track's audio with two stems replaced.
  sim::RevodSim expected(sim::Options{.sample = true});
  expected.start();
  const std::string bass_name = "Bass: take 2.wav";
  const std::string vocals_name = "Bass take 2.wav";  // the same safe name as the bass stem's
  const fs::path bass = stem(bass_name, 98);
  const fs::path vocals = stem(vocals_name, 523);
  expected.exec("UPDATE tracks SET volume=64, name='Bass DI' WHERE id=2");
  expected.exec("UPDATE tracks SET mute=1, output='[false, true]', id_group=0 WHERE id=4");
  expected.exec("UPDATE tracks SET solo=1 WHERE id=6");
  expected.exec("UPDATE projects SET name='Harbour Lights (live)', transpose=-2 WHERE id=2");
  const std::string edited_db = expected.database_image();
  std::vector<std::pair<std::string, std::string>> files;
  for (const Json& t : expected.query("SELECT id, id_project FROM tracks")) {
    const long long tid = t["id"].get<long long>();
    std::string audio = read_file(expected.track_file(tid));
    if (tid == 2) audio = read_file(bass);
    if (tid == 6) audio = read_file(vocals);
    files.emplace_back(b64id(t["id_project"].get<long long>()) + "_" + b64id(tid) + ".wav", audio);
  }
  restore(expected, edited_db, files);

  const Json plan = {
      {"live_safe", true},
      {"songs_changed",
       {{{"pid", 1},
         {"audio_tids", {2}},
         {"field_tracks", {{{"tid", 2}, {"fields", {{"volume", 64}, {"name", "Bass DI"}}}}}}},
        {{"pid", 2},
         {"audio_tids", {6}},
         {"field_tracks",
          {{{"tid", 4}, {"fields", {{"mute", 1}, {"output", "[false, true]"}, {"id_group", 0}}}},
           {{"tid", 6}, {"fields", {{"solo", true}}}}}},
         {"project_fields", {{"name", "Harbour Lights (live)"}, {"transpose", "-2"}}}}}}};
  const Json answer = apply_ok(body(plan, {{"1:2", bass_name}, {"2:6", vocals_name}}));

  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["applied"], (Json{{"audio", 2}, {"fields", 3}, {"projects", 1}}));
  ASSERT_EQ(answer["remap"].size(), 2u);
  for (const char* key : {"1:2", "2:6"}) {
    const long long fresh = std::stoll(base64_decode(answer["remap"][key].get<std::string>()));
    EXPECT_FALSE(sim_.query("SELECT id FROM tracks WHERE id=" + std::to_string(fresh)).empty()) << key;
  }
  EXPECT_EQ(library_view(sim_), library_view(expected));
  EXPECT_FALSE(sim_.unlocked());
  EXPECT_TRUE(apply_folders().empty());
  // The stem requests carried the quoted ticket and names.
  std::vector<std::string> targets;
  for (const auto& r : cloud_.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/_gigvane/agent/revod/stem/Bass%3A%20take%202.wav?ticket=tk/1%20%26%3F",
                         "/_gigvane/agent/revod/stem/Bass%20take%202.wav?ticket=tk/1%20%26%3F"}));
}

TEST_F(ApplyRouteTest, RefusalsInTheirOrder) {
  const Json safe = {{"live_safe", true}};
  const Json not_safe = {{"live_safe", false}, {"songs_changed", "anything"}};
  const Json fallback = {{"ok", false},
                         {"live_safe", false},
                         {"fallback", "deploy"},
                         {"reason", "structural change (song/track add or remove) — use full deploy"}};
  struct Case {
    const char* what;
    Json request;
    Json answer;
  };
  const Json stems = {{"1:2", "x.wav"}};
  const std::vector<Case> cases = {
      {"no plan", Json::object(), {{"error", "missing plan"}}},
      {"plan is a list", {{"plan", Json::array()}}, {{"error", "missing plan"}}},
      {"body is a list", Json::array({1}), {{"error", "missing plan"}}},
      {"not live-safe, nothing else needed", {{"plan", not_safe}, {"stems", stems}}, fallback},
      {"ids that are not integers",
       {{"plan", {{"live_safe", true}, {"songs_changed", {{{"pid", "1"}}}}}}},
       {{"error", "invalid plan — songs_changed[0].pid is not an integer"}}},
      {"stems without a ticket", {{"plan", safe}, {"base", base_}, {"stems", stems}},
       {{"error", "missing base/ticket for stem download"}}},
      {"stems without a base", {{"plan", safe}, {"ticket", "t"}, {"stems", stems}},
       {{"error", "missing base/ticket for stem download"}}},
      {"untrusted base, even without stems", {{"plan", safe}, {"base", "https://evil.example"}},
       {{"error", "untrusted server"}}},
      {"no device", {{"plan", safe}, {"host", ""}}, {{"error", "No R.Evod found on your network."}}},
  };
  for (const Case& c : cases) {
    const RawResponse r = apply(c.request);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(parse_json(r.body), c.answer) << c.what;
  }
  // A running sync refuses the apply before anything is downloaded.
  deploy_status().set({{"active", true}});
  EXPECT_EQ(apply_ok(body(safe, stems)), (Json{{"error", "A R.Evod sync is already running"}}));
  deploy_status().set({{"active", false}});
  // A device that will not enter transfer mode.
  sim_.set_playing(true);
  EXPECT_EQ(apply_ok(body(safe)),
            (Json{{"error",
                   "Couldn't put the R.Evod in transfer mode — put it on the home screen (not playing) and retry."}}));
  sim_.set_playing(false);
  EXPECT_TRUE(cloud_.requests().empty());
  // Only the unlock's probes reached the device's API.
  for (const auto& call : sim_.gql_calls()) EXPECT_EQ(call.field, "configs");
  EXPECT_TRUE(apply_folders().empty());
  // A plan with field changes only needs no base, ticket or download.
  const Json fields_only = {
      {"live_safe", true}, {"songs_changed", {{{"pid", 3}, {"field_tracks", {{{"tid", 7}, {"fields", {{"volume", 3}}}}}}}}}};
  const Json answer = apply_ok({{"plan", fields_only}, {"host", "127.0.0.1"}});
  EXPECT_EQ(answer["remap"], Json::object());
  EXPECT_EQ(sim_.query("SELECT volume FROM tracks WHERE id=7")[0]["volume"], 3);
}

// Every failure is answered with status 500 and the agent's words, never by a
// dropped exchange the editor would take for a dead agent; what was applied
// before a failure part-way is reported with it.
TEST_F(ApplyRouteTest, FailuresAreAnsweredAndReportWhatWasApplied) {
  const fs::path keys = stem("keys.wav", 262);
  const Json plan = {{"live_safe", true},
                     {"songs_changed",
                      {{{"pid", 1}, {"audio_tids", {3}}},
                       {{"pid", 2}, {"field_tracks", {{{"tid", 5}, {"fields", {{"volume", 1}}}}}}},
                       {{"pid", 3}, {"project_fields", {{"name", "never"}}}}}}};
  const std::string stem_url = base_ + "/_gigvane/agent/revod/stem/";

  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a stem the cloud does not have", [] {}, body(plan, {{"1:3", "keys.wav"}, {"2:5", "gone.wav"}}),
       "Couldn't download the new audio “gone.wav” for track 2:5: HTTP 404 from " + stem_url +
           "gone.wav. Nothing was changed on the R.Evod."},
      {"a stem cut short", [&] { cloud_.cut_next(100); }, body(plan, {{"1:3", "keys.wav"}}),
       "Couldn't download the new audio “keys.wav” for track 1:3: download incomplete (100 of " +
           std::to_string(fs::file_size(keys)) +
           " bytes) — check your connection and retry. Nothing was changed on the R.Evod."},
      {"an unreadable device database",
       [&] { sim_.add_fault({.target = "/database", .kind = sim::FaultKind::kStatus, .status = 500}); },
       body(plan, {{"1:3", "keys.wav"}}), "apply: could not read the device database"},
      {"a scope that is no whole number", [] {}, {{"plan", plan}, {"host", "127.0.0.1"}, {"scope", "eth0"}},
       "The interface index (scope) must be a whole number, not \"eth0\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const RawResponse r = apply(c.request);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(parse_json(r.body), (Json{{"error", c.error}}));
    // Nothing changed on the device, which is locked again.
    for (const auto& call : sim_.gql_calls()) EXPECT_EQ(call.field, "configs");
    EXPECT_TRUE(sim_.uploads().empty());
    EXPECT_FALSE(sim_.unlocked());
    EXPECT_TRUE(apply_folders().empty());
    sim_.clear_faults();
    cloud_.clear_faults();
  }
  EXPECT_EQ(sim_.query("SELECT name FROM projects WHERE id=3")[0]["name"], "\u00dcnder the Bridge");

  // A mutation refused part-way: what was applied stays and is reported.
  sim_.add_fault({.target = "gql:updateTrack", .kind = sim::FaultKind::kGqlError, .skip = 1, .message = "busy"});
  const RawResponse r = apply(body(plan, {{"1:3", "keys.wav"}}));
  EXPECT_EQ(r.status, 500) << r.raw;
  const Json partial = parse_json(r.body);
  EXPECT_EQ(partial["ok"], false);
  EXPECT_EQ(partial["error"], "busy");
  EXPECT_EQ(partial["failed"], "2:5");
  EXPECT_EQ(partial["applied"], (Json{{"audio", 1}, {"fields", 0}, {"projects", 0}}));
  ASSERT_TRUE(partial["remap"].contains("1:3"));
  const long long fresh = std::stoll(base64_decode(partial["remap"]["1:3"].get<std::string>()));
  EXPECT_EQ(read_file(sim_.track_file(fresh)), read_file(keys));
  EXPECT_EQ(sim_.query("SELECT name FROM projects WHERE id=3")[0]["name"], "\u00dcnder the Bridge");
  EXPECT_FALSE(sim_.unlocked());
  EXPECT_TRUE(apply_folders().empty());
}

TEST_F(ApplyRouteTest, StemNamesWithSeparatorsOrOnlyPunctuationStayInTheirFolder) {
  const fs::path click = stem("takes/Click.wav", 1000);
  const fs::path keys = stem("???", 262);
  const fs::path bass = stem("!!!", 82);
  const Json plan = {{"live_safe", true}, {"songs_changed", {{{"pid", 1}, {"audio_tids", {1, 2, 3}}}}}};
  const Json answer = apply_ok(body(plan, {{"1:1", "takes/Click.wav"}, {"1:3", "???"}, {"1:2", "!!!"}}));
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto audio_of = [&](const char* key) {
    return read_file(sim_.track_file(std::stoll(base64_decode(answer["remap"][key].get<std::string>()))));
  };
  // "???" and "!!!" both have the safe name "song": each track still got its own audio.
  EXPECT_EQ(audio_of("1:1"), read_file(click));
  EXPECT_EQ(audio_of("1:2"), read_file(bass));
  EXPECT_EQ(audio_of("1:3"), read_file(keys));
  EXPECT_TRUE(apply_folders().empty());
  // Nothing else appeared in the temporary area but the simulator's own folder.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("revod-sim", 0), 0u) << e.path();
  }
}

// The device access at its own level: an apply's device phase goes before a
// settings operation's, which waits for it without the device lock, so a
// deploy or pull start's check-and-claim meanwhile goes through at once.
TEST(DeviceAccessTest, OrdersDeviceWorkWithoutRefusingOrHoldingUpStarts) {
  DeviceAccess access;
  bool sync = false;
  ASSERT_TRUE(access.claim_apply([&] { return sync; }));
  std::atomic<bool> operating{false};
  std::thread settings([&] {
    const std::unique_lock lock = access.begin_operation();
    operating = lock.owns_lock();
  });
  std::this_thread::sleep_for(50ms);  // the operation is now waiting for the apply
  // A start's check-and-claim during the apply is not held up by the waiting
  // operation: it runs while the apply still holds its claim.
  EXPECT_TRUE(access.exclusive([&] { return !sync; }));
  EXPECT_TRUE(access.apply_busy());
  EXPECT_FALSE(operating);
  access.release_apply();
  settings.join();
  EXPECT_TRUE(operating);

  // A second apply waits for the first; a sync that starts meanwhile refuses it.
  ASSERT_TRUE(access.claim_apply([&] { return sync; }));
  std::atomic<int> second{-1};
  std::thread other([&] { second = access.claim_apply([&] { return sync; }) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second, -1);
  EXPECT_TRUE(access.exclusive([&] {
    sync = true;
    return true;
  }));
  access.release_apply();
  other.join();
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(access.apply_busy());

  // A device operation holding the lock makes another one answer busy.
  const std::unique_lock held = access.begin_operation();
  ASSERT_TRUE(held.owns_lock());
  std::thread busy([&] { EXPECT_FALSE(access.begin_operation().owns_lock()); });
  busy.join();
}

}  // namespace
}  // namespace gv::agent::test
