// The live applier against the device simulator: what lands in the
// simulator's database and files, and what the applier reports.
#include <gtest/gtest.h>

#include <filesystem>

#include "apply_plan/live_apply.h"
#include "common/text.h"
#include "platform/files.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_media.h"

namespace gv::apply {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh simulator loaded with the sample library and a device client connected to
// it; the log is cleared afterwards, so requests(), gql_calls() and uploads() show only what the
// test caused.
class LiveApplyTest : public ::testing::Test {
 protected:
  LiveApplyTest() : sim_(sim::Options{.sample = true}) {}
  void SetUp() override {
    sim_.start();
    // The simulator's port is known only after start(), so it is set here, before connect().
    dev_.port = sim_.port();
    ASSERT_TRUE(dev_.connect());
    sim_.clear_log();
  }

  fs::path stem(const std::string& name, double freq) {
    const fs::path p = dir_ / name;
    write_file(p, sim::make_sine_wav(freq, 0.25));
    return p;
  }
  // An id with no row yields a null Json, which is how the tests prove a track was removed.
  Json track(long long id) {
    const Json rows = sim_.query("SELECT * FROM tracks WHERE id=" + std::to_string(id));
    return rows.empty() ? Json(nullptr) : rows[0];
  }
  Json song_tracks(long long pid) {
    // Ordering by ord, then id, gives the tracks in their song position.
    return sim_.query("SELECT id, name, volume, mute FROM tracks WHERE id_project=" + std::to_string(pid) +
                      " ORDER BY ord, id");
  }
  // Remap values are base64 text of a decimal id; std::stoll throws if the decoded text is not a
  // number.
  static long long id_of(const Json& wire) { return std::stoll(base64_decode(wire.get<std::string>())); }
  // Names of the GraphQL fields called since the log was last cleared.
  std::vector<std::string> gql_fields() {
    std::vector<std::string> out;
    for (const auto& c : sim_.gql_calls()) out.push_back(c.field);
    return out;
  }

  sim::RevodSim sim_;
  device::REvodDevice dev_{"127.0.0.1", 0, 0, 5};
  TempDir dir_{"gv-apply-test"};
};

// The sample library: song 1 holds tracks 1 Click, 2 Bass, 3 Keys; song 2
// holds 4 Drums, 5 Guitar, 6 Vocals (4 and 5 in group 1); song 3 holds 7, 8.

TEST_F(LiveApplyTest, ReplacesAudioKeepsMixAndPositionAndRoutesFieldsToTheNewId) {
  // A non-default mix on track 2 shows which values pass to its replacement: mute, output and
  // group are kept, while volume is then overwritten by the plan's field change.
  sim_.exec("UPDATE tracks SET volume=71, mute=1, output='[true, false]', id_group=1 WHERE id=2");
  const fs::path bass = stem("bass.wav", 110);
  // Track 2 is listed twice in audio_tids, yet only one replacement follows; project_fields mixes
  // a bad transpose, a real offset, and renamed keys (folder_id, start_offset_millis).
  const Json plan = {{"live_safe", true},
                     {"songs_changed",
                      {{{"pid", 1},
                        {"audio_tids", {2, 2}},
                        {"field_tracks",
                         {{{"tid", 2}, {"fields", {{"volume", 55}, {"name", "Bass DI"}}}},
                          {{"tid", 3}, {"fields", {{"solo", 1}, {"equalizer", "lo"}}}}}},
                        {"project_fields",
                         {{"transpose", "x"}, {"name", "Opening Night (v2)"}, {"start_offset_millis", 1500.9},
                          {"folder_id", 0}, {"id_media", 1}, {"loop_video", true}}}}}}};
  const Json result = apply_live_plan(dev_, plan, [&](long long pid, long long tid) -> std::optional<fs::path> {
    // Only song 1, track 2 has a stem; any other lookup finds none.
    if (pid == 1 && tid == 2) return bass;
    return std::nullopt;
  });

  ASSERT_TRUE(result["ok"].get<bool>()) << result.dump();
  EXPECT_TRUE(result["live_safe"].get<bool>());
  ASSERT_TRUE(result["remap"].contains("1:2")) << result.dump();
  // Remap keys have the form "pid:tid".
  const long long fresh = id_of(result["remap"]["1:2"]);
  EXPECT_NE(fresh, 2);
  // Fields counts the two field_tracks entries; projects counts the one song whose fields changed.
  EXPECT_EQ(result["applied"], (Json{{"audio", 1}, {"fields", 2}, {"projects", 1}}));

  // The new track took the old one's place, mix and audio; the field change
  // went to it, not to the removed id.
  EXPECT_EQ(track(2), Json(nullptr));
  const Json tracks = song_tracks(1);
  ASSERT_EQ(tracks.size(), 3u);
  // Position 1 is where track 2 stood.
  EXPECT_EQ(tracks[1]["id"].get<long long>(), fresh);
  const Json row = track(fresh);
  EXPECT_EQ(row["volume"], 55);
  EXPECT_EQ(row["mute"], 1);
  EXPECT_EQ(row["name"], "Bass DI");
  EXPECT_EQ(row["output"], "[true, false]");
  EXPECT_EQ(row["id_group"], 1);
  // The uploaded audio is the stem's bytes unchanged.
  EXPECT_EQ(read_file(sim_.track_file(fresh)), read_file(bass));
  EXPECT_EQ(track(3)["solo"], 1);
  EXPECT_EQ(track(3)["equalizer"], "lo");

  // Song fields: the bad transpose skipped, the rest applied.
  const Json song = sim_.query("SELECT * FROM projects WHERE id=1")[0];
  EXPECT_EQ(song["name"], "Opening Night (v2)");
  EXPECT_EQ(song["transpose"], 0);
  // 1500.9 ms is truncated to 1500.
  EXPECT_EQ(song["start_offset"], 1500);
  EXPECT_EQ(song["id_folder"], 0);
  EXPECT_EQ(song["id_media"], 1);
  EXPECT_EQ(song["loop_video"], 1);
}

// Song fields take whole numbers, reals (truncated) and number texts; a
// boolean is no number there and skips its field.
TEST_F(LiveApplyTest, SongFieldIntegersRefuseBooleans) {
  struct Case {
    Json value;
    // A value that is a boolean, null or non-integer text must leave all three fields as they
    // were.
    std::optional<long long> stored;  // none: the field is skipped
  };
  const std::vector<Case> cases = {
      {true, std::nullopt}, {false, std::nullopt}, {nullptr, std::nullopt}, {"x", std::nullopt},
      {"1.5", std::nullopt}, {-3, -3}, {2.9, 2}, {"4", 4},
  };
  const StemLookup none = [](long long, long long) { return std::nullopt; };
  for (const Case& c : cases) {
    SCOPED_TRACE(json_text(c.value));
    // Reset every round, so a skipped field shows as the known values 7, 700 and 0.
    sim_.exec("UPDATE projects SET transpose=7, start_offset=700, id_folder=0 WHERE id=1");
    sim_.clear_log();
    const Json plan = {{"live_safe", true},
                       {"songs_changed",
                        {{{"pid", 1},
                          {"project_fields",
                           {{"transpose", c.value}, {"start_offset_millis", c.value}, {"folder_id", c.value}}}}}}};
    const Json result = apply_live_plan(dev_, plan, none);
    // The song counts as applied even when every one of its fields is skipped.
    EXPECT_EQ(result["applied"]["projects"], 1);
    const Json song = sim_.query("SELECT transpose, start_offset, id_folder FROM projects WHERE id=1")[0];
    if (c.stored) {
      EXPECT_EQ(song["transpose"], *c.stored);
      // One GraphQL call per field.
      EXPECT_EQ(gql_fields().size(), 3u);  // each field sent, whatever the device makes of it
    } else {
      EXPECT_EQ(song, (Json{{"transpose", 7}, {"start_offset", 700}, {"id_folder", 0}}));
      // A skipped field sends nothing at all.
      EXPECT_TRUE(gql_fields().empty()) << json_text(Json(gql_fields()));
    }
  }
}

TEST_F(LiveApplyTest, SkipsUnlistedStemsAndEmptyChanges) {
  // Track 5 is listed for audio but has no stem; track 6's fields ord, id and a null mute are all
  // skipped; track 4 has no fields; song 3 brings an empty object.
  const Json plan = {{"live_safe", true},
                     {"songs_changed",
                      {{{"pid", 2},
                        {"audio_tids", {5}},
                        {"field_tracks",
                         {{{"tid", 5}, {"fields", {{"volume", 90}}}},
                          {{"tid", 6}, {"fields", {{"ord", 1}, {"id", 9}, {"mute", nullptr}}}},
                          {{"tid", 4}}}},
                        {"project_fields", {{"loop_video", true}}}},
                       {{"pid", 3}, {"project_fields", Json::object()}}}}};
  const Json result = apply_live_plan(dev_, plan, [](long long, long long) { return std::nullopt; });
  EXPECT_EQ(result["remap"], Json::object());
  // Only track 5's volume counts as a field change; song 2's loop_video is the one project change.
  EXPECT_EQ(result["applied"], (Json{{"audio", 0}, {"fields", 1}, {"projects", 1}}));
  // No stem: the track keeps its id and gets its field change there.
  EXPECT_EQ(track(5)["volume"], 90);
  EXPECT_TRUE(sim_.uploads().empty());
  // The single GraphQL call is track 5's updateTrack; skipped fields and empty entries send none.
  EXPECT_EQ(gql_fields(), std::vector<std::string>{"updateTrack"});
}

TEST_F(LiveApplyTest, RefusesWithoutTouchingTheDevice) {
  const StemLookup none = [](long long, long long) { return std::nullopt; };
  // Only a boolean true counts as live-safe: false, a missing key and the text "true" all get the
  // same refusal.
  for (const Json& plan : {Json{{"live_safe", false}}, Json::object(), Json{{"live_safe", "true"}}}) {
    const Json r = apply_live_plan(dev_, plan, none);
    EXPECT_EQ(r, (Json{{"ok", false},
                       {"live_safe", false},
                       {"reason", "structural change (song/track add or remove) \u2014 needs a full restore"}}));
  }
  // Each malformed plan throws std::invalid_argument naming the path of the first bad value.
  const std::vector<std::pair<Json, std::string>> malformed = {
      {{{"live_safe", true}, {"songs_changed", {{"pid", 1}}}}, "songs_changed is not a list"},
      {{{"live_safe", true}, {"songs_changed", {{{"pid", "1"}}}}}, "songs_changed[0].pid is not an integer"},
      {{{"live_safe", true}, {"songs_changed", {{{"pid", 1.5}}}}}, "songs_changed[0].pid is not an integer"},
      {{{"live_safe", true}, {"songs_changed", {{{"pid", 1}, {"audio_tids", {2, "3"}}}}}},
       "songs_changed[0].audio_tids[1] is not an integer"},
      {{{"live_safe", true}, {"songs_changed", {{{"pid", 1}, {"field_tracks", {{{"fields", Json::object()}}}}}}}},
       "songs_changed[0].field_tracks[0].tid is not an integer"},
      {{{"live_safe", true}, {"songs_changed", {{{"pid", 1}, {"project_fields", {1, 2}}}}}},
       "songs_changed[0].project_fields is not an object"},
  };
  for (const auto& [plan, problem] : malformed) {
    try {
      (void)apply_live_plan(dev_, plan, none);
      ADD_FAILURE() << "accepted " << plan.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), problem);
    }
  }
  // Since SetUp cleared the log, no request at all reached the simulator for a refused or
  // malformed plan.
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(LiveApplyTest, UnreadableDatabaseEndsBeforeAnyChange) {
  // Reading the database fails with status 500; the log is cleared, so only the apply's own calls
  // are checked.
  sim_.add_fault({.target = "/database", .kind = sim::FaultKind::kStatus, .status = 500});
  sim_.clear_log();
  const Json plan = {{"live_safe", true}, {"songs_changed", {{{"pid", 1}, {"project_fields", {{"name", "x"}}}}}}};
  try {
    (void)apply_live_plan(dev_, plan, [](long long, long long) { return std::nullopt; });
    ADD_FAILURE() << "no failure";
  } catch (const device::REvodError& e) {
    EXPECT_STREQ(e.what(), "apply: could not read the device database");
  }
  // The failed read stops the apply before any GraphQL call.
  EXPECT_TRUE(sim_.gql_calls().empty());
}

TEST_F(LiveApplyTest, FailurePartWayReportsWhatWasApplied) {
  const fs::path keys = stem("keys.wav", 262);
  // The replacement copies the mix with one updateTrack; the plan's own field
  // update is the second one, which the device refuses.
  sim_.add_fault({.target = "gql:updateTrack", .kind = sim::FaultKind::kGqlError, .skip = 1, .message = "disk full"});
  // Song 1 replaces track 3's audio and changes track 1's volume; song 2's rename comes after the
  // point of failure.
  const Json plan = {{"live_safe", true},
                     {"songs_changed",
                      {{{"pid", 1}, {"audio_tids", {3}}, {"field_tracks", {{{"tid", 1}, {"fields", {{"volume", 5}}}}}}},
                       {{"pid", 2}, {"project_fields", {{"name", "never"}}}}}}};
  try {
    (void)apply_live_plan(dev_, plan, [&](long long, long long tid) -> std::optional<fs::path> {
      if (tid == 3) return keys;
      return std::nullopt;
    });
    ADD_FAILURE() << "no failure";
  } catch (const PartialApplyError& e) {
    EXPECT_STREQ(e.what(), "disk full");
    const Json& p = e.partial();
    EXPECT_EQ(p["ok"], false);
    EXPECT_EQ(p["error"], "disk full");
    // failed names the pid:tid of the field update the device refused.
    EXPECT_EQ(p["failed"], "1:1");
    // The replacement done before the failure is still counted.
    EXPECT_EQ(p["applied"], (Json{{"audio", 1}, {"fields", 0}, {"projects", 0}}));
    ASSERT_TRUE(p["remap"].contains("1:3"));
    // The replacement stays; the next song was never attempted.
    EXPECT_EQ(song_tracks(1)[2]["id"].get<long long>(), id_of(p["remap"]["1:3"]));
  }
  // Song 2 keeps its sample name: its rename was never sent.
  EXPECT_EQ(sim_.query("SELECT name FROM projects WHERE id=2")[0]["name"], "Harbour Lights");
}

}  // namespace
}  // namespace gv::apply
