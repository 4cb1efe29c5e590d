// The simulator's GraphQL side: every operation of the device's catalogue is
// recognised by its exact document and acts on the library.

#include <chrono>

#include <gtest/gtest.h>

#include "common/text.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim_test_util.h"

namespace gv::sim::test {
namespace {

using namespace std::chrono_literals;

// Each test gets its own started simulator with the sample library, unlocked before any operation
// is sent.
class SimGraphqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.start();
    unlock(sim_);
  }
  // Runs the SQL and returns the first member of the first row, or a null Json when no row
  // matches; meant for queries selecting one column, as every caller here does.
  Json col(const std::string& sql) {
    const Json rows = sim_.query(sql);
    return rows.empty() ? Json() : rows[0].begin().value();
  }
  // The expectations depend on the sample's contents: addProject answering with id 4, for
  // instance, means three projects exist before it.
  RevodSim sim_{Options{.sample = true}};
};

// A null data leaves the answer unchecked in the loop; such answers are read back afterwards by
// their position in the list.
struct Call {
  std::string document;
  Json variables;
  Json data;  // the expected "data" member
};

// The documents are written out here as the device's clients send them.
TEST_F(SimGraphqlTest, EveryCatalogueOperationIsAnsweredInOrder) {
  // Gives updatePdfInstrument, addPdfSync, deleteAllPdfSync and deletePdf a pdf with id 1 to act
  // on; the count of pdfs reaching 0 at the end shows deletePdf removed it.
  sim_.exec("INSERT INTO pdfs(id, id_project, name) VALUES(1, 1, 'Chart')");
  // IDs travel in their wire form; a plain "1" is refused as an invalid ID, so every numeric id
  // goes through b64id, and ROOT is folder id 0.
  const std::string M1 = b64id(1), M2 = b64id(2), M3 = b64id(3), M4 = b64id(4), ROOT = b64id(0);
  // The order matters, since each call acts on the library the earlier ones left: deleteProject
  // removes the project addProject just made, so copyBlockProject's copy gets id 4 again;
  // setPassword comes before connectTo, and forgetNetwork only after netStatus has shown the
  // connection.
  const std::vector<Call> calls = {
      {"{ configs{ name value } }", nullptr, nullptr},  // checked below
      {"{ nets{ known ssid } }", nullptr,
       {{"nets", Json::array({{{"known", true}, {"ssid", "Studio"}},
                              {{"known", false}, {"ssid", "Venue-Guest"}},
                              {{"known", false}, {"ssid", "Neighbour"}}})}}},
      {"mutation($id:ID!,$m:Int){ setStartOffset(project_id:$id, millis:$m) }", {{"id", M1}, {"m", 1500}},
       {{"setStartOffset", true}}},
      {"mutation($id:ID!,$n:String){ updateProjectName(id:$id, name:$n) }", {{"id", M1}, {"n", "Renamed"}},
       {{"updateProjectName", true}}},
      {"mutation($id:ID!,$t:Int){ updateProjectTranspose(id:$id, transpose:$t) }", {{"id", M1}, {"t", -2}},
       {{"updateProjectTranspose", true}}},
      {"mutation($n:String!,$f:ID){ addProject(name:$n, folder_id:$f){ id name } }", {{"n", "New"}, {"f", ROOT}},
       {{"addProject", {{"id", M4}, {"name", "New"}}}}},
      {"mutation($id:ID!,$d:Boolean){ deleteProject(id:$id, del_media:$d) }", {{"id", M4}, {"d", false}},
       {{"deleteProject", true}}},
      {"mutation($ids:[ID!]!,$f:ID){ copyBlockProject(id:$ids, folder_id:$f){ id } }",
       {{"ids", Json::array({M1})}, {"f", ROOT}}, {{"copyBlockProject", Json::array({{{"id", M4}}})}}},
      {"mutation($ids:[ID]!,$f:ID!){ setProjectFolder(project_ids:$ids, folder_id:$f) }",
       {{"ids", Json::array({M2})}, {"f", M1}}, {{"setProjectFolder", true}}},
      {"mutation($n:String!){ addFolder(name:$n){ id name } }", {{"n", "Encores"}},
       {{"addFolder", {{"id", M2}, {"name", "Encores"}}}}},
      {"mutation($n:String!,$id:ID!){ updateFolderName(name:$n, id:$id) }", {{"n", "Encore"}, {"id", M2}},
       {{"updateFolderName", true}}},
      {"mutation($id:ID!){ deleteFolder(id:$id) }", {{"id", M2}}, {{"deleteFolder", true}}},
      {"mutation($id:ID!,$name:String!,$l:Int,$r:Int){ updateGroupName(id:$id, name:$name, channel_monoleft:$l, "
       "channel_right:$r) }",
       {{"id", M1}, {"name", "Rhythm 2"}, {"l", 3}, {"r", 4}}, {{"updateGroupName", true}}},
      {"mutation($id:ID!,$from:Int,$to:Int){ changeOrderProject(id:$id, from:$from, to:$to){ id } }",
       {{"id", M1}, {"from", 1}, {"to", 3}}, {{"changeOrderProject", {{"id", M1}}}}},
      {"mutation($id: ID!, $stereo_track_id: ID){ updateTrack(id: $id, input: {stereo_track_id: $stereo_track_id}) }",
       {{"id", b64id(7)}, {"stereo_track_id", b64id(8)}}, {{"updateTrack", true}}},
      {"mutation($id:ID!){ splitStereoTrack(track_id:$id) }", {{"id", b64id(7)}}, {{"splitStereoTrack", true}}},
      {"mutation($id:ID!){ removeTrack(id:$id) }", {{"id", b64id(6)}}, {{"removeTrack", true}}},
      {"mutation($id:ID!,$fi:Int,$fo:Int,$d:Int){ setVideoEdit(id:$id, fadein:$fi, fadeout:$fo, delay:$d) }",
       {{"id", M1}, {"fi", 100}, {"fo", nullptr}, {"d", 20}}, {{"setVideoEdit", true}}},
      {"mutation($id:ID!,$p:ID!,$l:Boolean){ addMediaToProject(id:$id, project_id:$p, loop:$l) }",
       {{"id", M1}, {"p", M3}, {"l", true}}, {{"addMediaToProject", true}}},
      {"mutation($s:ID!,$m:ID!){ setMediaToScena(scena_id:$s, media_id:$m) }", {{"s", M1}, {"m", M1}},
       {{"setMediaToScena", true}}},
      {"mutation($name:String!,$id:ID!){ updateMediaName(name:$name, id:$id) }", {{"name", "Backdrop"}, {"id", M1}},
       {{"updateMediaName", true}}},
      {"mutation($id:ID!,$lyrics:String!){ setLyrics(id:$id, lyrics:$lyrics) }", {{"id", M1}, {"lyrics", "la la"}},
       {{"setLyrics", true}}},
      {"mutation($id:ID!,$chords:String!){ setChords(id:$id, chords:$chords) }", {{"id", M1}, {"chords", "Am G"}},
       {{"setChords", true}}},
      {"mutation($id:ID!,$markers:String!){ setMarkers(id:$id, markers:$markers) }",
       {{"id", M1}, {"markers", "{\"data\":[]}"}}, {{"setMarkers", true}}},
      {"mutation($id_instr:ID!,$id_pdf:ID!){ updatePdfInstrument(id_instr:$id_instr, id_pdf:$id_pdf) }",
       {{"id_instr", M2}, {"id_pdf", M1}}, {{"updatePdfInstrument", true}}},
      {"mutation($id_pdf:ID!,$time:Int,$page:Int){ addPdfSync(id_pdf:$id_pdf, time:$time, page:$page) }",
       {{"id_pdf", M1}, {"time", 1000}, {"page", 2}}, {{"addPdfSync", true}}},
      {"mutation($id_pdf:ID!){ deleteAllPdfSync(id_pdf:$id_pdf) }", {{"id_pdf", M1}}, {{"deleteAllPdfSync", true}}},
      {"mutation($id_pdf:ID!){ deletePdf(id_pdf:$id_pdf) }", {{"id_pdf", M1}}, {{"deletePdf", true}}},
      {"mutation($n:String!){ addPlaylist(name:$n){id} }", {{"n", "Playlist"}}, {{"addPlaylist", {{"id", M2}}}}},
      {"mutation($id:ID!,$n:String!){ updatePlaylistName(id:$id,name:$n) }", {{"id", M2}, {"n", "Sat"}},
       {{"updatePlaylistName", true}}},
      {"mutation($id:ID!,$ps:[ID]!){ addBlockToPlaylist(id:$id,project_ids:$ps){id} }",
       {{"id", M2}, {"ps", Json::array({M1, M3})}}, {{"addBlockToPlaylist", {{"id", M2}}}}},
      {"mutation($id:ID!,$o:Int!){ removeFromPlaylist(id:$id,ord:$o){id} }", {{"id", M2}, {"o", 1}},
       {{"removeFromPlaylist", {{"id", M2}}}}},
      {"mutation($id:ID!){ deletePlaylist(id:$id) }", {{"id", M2}}, {{"deletePlaylist", true}}},
      {"mutation($n:String!){ addShow(name:$n){id} }", {{"n", "Show"}}, {{"addShow", {{"id", M2}}}}},
      {"mutation($id:ID!,$n:String!){ updateShowName(id:$id,name:$n) }", {{"id", M2}, {"n", "Tour"}},
       {{"updateShowName", true}}},
      {"mutation($n:String!){ addScena(name:$n){id} }", {{"n", "Set"}}, {{"addScena", {{"id", M2}}}}},
      {"mutation($s:ID!,$sc:ID!,$lt:String!,$d:Int){ addToShow(id:$s,scene_id:$sc,link_type:$lt,delay:$d){id} }",
       {{"s", M2}, {"sc", M2}, {"lt", "LOOP"}, {"d", 0}}, {{"addToShow", {{"id", M2}}}}},
      {"mutation($id:ID!,$i:Int,$lt:String!,$d:Int){ changeLinkShow(id:$id,index:$i,link_type:$lt,delay:$d){id} }",
       {{"id", M2}, {"i", 0}, {"lt", "STOP"}, {"d", 5}}, {{"changeLinkShow", {{"id", M2}}}}},
      {"mutation($id:ID!,$n:String!){ updateScenaName(id:$id,name:$n) }", {{"id", M2}, {"n", "Encore set"}},
       {{"updateScenaName", true}}},
      {"mutation($n:String!,$id:ID!){ addSlotToScene(name:$n,scene_id:$id){id} }", {{"n", ""}, {"id", M2}},
       {{"addSlotToScene", Json::array({{{"id", M3}}})}}},
      {"mutation($id:ID!,$d:SlotData){ updateSlot(id:$id,input:$d) }", {{"id", M3}, {"d", {{"pad", 1}}}},
       {{"updateSlot", true}}},
      {"mutation($id:ID!,$o:Int!){ removeFromScena(scena_id:$id,ord:$o){id} }", {{"id", M2}, {"o", 1}},
       {{"removeFromScena", Json::array()}}},
      {"mutation($id:ID!){ deleteScena(scena_id:$id) }", {{"id", M2}}, {{"deleteScena", true}}},
      {"mutation($id:ID!){ deleteShow(id:$id) }", {{"id", M2}}, {{"deleteShow", true}}},
      {"mutation($id:ID!,$m:Int){ play(project_id:$id, millis:$m) }", {{"id", M1}, {"m", nullptr}},
       {{"play", true}}},
      {"mutation($m:Int!){ seek(millis:$m) }", {{"m", 250}}, {{"seek", true}}},
      {"mutation($e:Boolean!,$i:Boolean){ loop(enable:$e, infinite:$i) }", {{"e", true}, {"i", nullptr}},
       {{"loop", true}}},
      {"mutation{ stop }", nullptr, {{"stop", true}}},
      {"mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }", {{"n", "language"}, {"v", "de"}},
       {{"setConfig", true}}},
      {"mutation($s:String!,$p:String!){ setPassword(ssid:$s, password:$p) }", {{"s", "Neighbour"}, {"p", "pw"}},
       {{"setPassword", true}}},
      {"mutation($s:String!){ connectTo(ssid:$s) }", {{"s", "Neighbour"}}, {{"connectTo", true}}},
      {"{ netStatus{ hotspot wireless ip ssid_connected wifi_networks{ ssid known power } } }", nullptr, nullptr},
      {"mutation($s:String!){ forgetNetwork(ssid:$s) }", {{"s", "Neighbour"}}, {{"forgetNetwork", true}}},
      {"mutation($id:ID!){ deleteMedia(id:$id) }", {{"id", M1}}, {{"deleteMedia", true}}},
      {"{ sysStatus{ revod_sw_version revod_code space_left total_space features plugins } }", nullptr, nullptr},
      {"{ projects{ id name length_sec has_midi media{ id name } tracks{ id } } }", nullptr, nullptr},
      {"mutation { startRestore }", nullptr, {{"startRestore", true}}},
  };
  // Holds the data of every call in order, so answers whose expectation is null can be looked up
  // by index below.
  std::vector<Json> answers;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.document);
    const Json a = gql(sim_, c.document, c.variables);
    // Both members are present on every answer; success is told by errors being null, not by its
    // absence.
    ASSERT_TRUE(a.contains("data") && a.contains("errors")) << json_text(a);
    EXPECT_TRUE(a["errors"].is_null()) << json_text(a["errors"]);
    if (!c.data.is_null()) {
      EXPECT_EQ(a["data"], c.data);
    }
    answers.push_back(a["data"]);
  }
  // answers[0] is the configs query, the first call.
  EXPECT_EQ(answers[0]["configs"][0], (Json{{"name", "version"}, {"value", "5.0.5"}}));
  // Counted from the end: startRestore is size-1, projects size-2, sysStatus size-3, deleteMedia
  // size-4, forgetNetwork size-5 and netStatus size-6; a call added after netStatus shifts these
  // indices.
  const Json net = answers[answers.size() - 6]["netStatus"];
  // setPassword gave the secured network a password, so the following connectTo succeeded.
  EXPECT_EQ(net["ssid_connected"], "Neighbour");
  EXPECT_EQ(net["ip"], "10.0.0.23");
  EXPECT_EQ(net["hotspot"], false);
  EXPECT_EQ(answers[answers.size() - 3]["sysStatus"]["revod_sw_version"], "5.0.5");
  const Json projects = answers[answers.size() - 2]["projects"];
  // The three sample projects plus the copy; the project addProject made was deleted again.
  ASSERT_EQ(projects.size(), 4u);
  // Project 1 carries the name updateProjectName gave it.
  EXPECT_EQ(projects[0]["name"], "Renamed");
  // changeOrderProject moved the first track to the end.
  EXPECT_EQ(projects[0]["tracks"], (Json::array({{{"id", b64id(2)}}, {{"id", b64id(3)}}, {{"id", b64id(1)}}})));
  EXPECT_EQ(projects[1]["tracks"].size(), 2u);  // track 6 removed
  EXPECT_EQ(projects[1]["media"], nullptr);    // its media was deleted
  EXPECT_EQ(projects[3]["tracks"].size(), 3u);  // the copy has the original's tracks

  // What the mutations left in the database.
  EXPECT_EQ(col("SELECT start_offset FROM projects WHERE id=1"), 1500);
  // updateProjectTranspose stored the negative value as given.
  EXPECT_EQ(col("SELECT transpose FROM projects WHERE id=1"), -2);
  // setProjectFolder moved project 2 into folder 1.
  EXPECT_EQ(col("SELECT id_folder FROM projects WHERE id=2"), 1);
  // The folder added as id 2 was deleted again, leaving only the one that already existed.
  EXPECT_EQ(col("SELECT count(*) FROM folders"), 1);
  // Concatenating "Rhythm 2" with channels 3 and 4 gives one text column, so col can check all
  // three values at once.
  EXPECT_EQ(col("SELECT name || channel_monoleft || channel_right FROM track_groups WHERE id=1"), "Rhythm 234");
  // updateTrack first set track 8 as track 7's stereo partner; splitStereoTrack then reset the
  // link to 0.
  EXPECT_EQ(col("SELECT id_track_stereo FROM tracks WHERE id=7"), 0);
  EXPECT_EQ(col("SELECT count(*) FROM pdfs"), 0);
  // Joining with '|' checks the three columns written by setLyrics, setChords and setMarkers in
  // one value.
  EXPECT_EQ(col("SELECT lyrics || '|' || chords || '|' || markers FROM projects WHERE id=1"), "la la|Am G|{\"data\":[]}");
  // The playlist added as id 2 was deleted again, so the one left is the sample's; the same holds
  // for shows below.
  EXPECT_EQ(col("SELECT count(*) FROM playlists"), 1);
  EXPECT_EQ(col("SELECT count(*) FROM shows"), 1);
  // setConfig stored the language value as given.
  EXPECT_EQ(col("SELECT value FROM config WHERE name='language'"), "de");
  // forgetNetwork cleared the known flag after the connection was shown.
  EXPECT_EQ(col("SELECT known FROM wifi_networks WHERE ssid='Neighbour'"), 0);
  // startRestore, the last call, left the simulator in restore mode.
  EXPECT_TRUE(sim_.in_restore());
  // The stop mutation came after play, seek and loop, so the player ends stopped.
  EXPECT_EQ(sim_.player_state()["status"], "STOPPED");
}

// updateTrack is matched on the exact document the client builds, with ", " and ": " separators,
// input fields from a fixed set and variable types that match each field.
TEST_F(SimGraphqlTest, UpdateTrackAcceptsTheBuiltDocumentOnly) {
  struct Case {
    const char* name;
    std::string document;
    Json variables;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"two fields",
       "mutation($id: ID!, $volume: Int, $mute: Boolean){ updateTrack(id: $id, input: {volume: $volume, mute: $mute}) }",
       {{"id", b64id(2)}, {"volume", 80}, {"mute", true}}, ""},
      {"no field", "mutation($id: ID!){ updateTrack(id: $id, input: {}) }", {{"id", b64id(2)}}, ""},
      {"every field",
       "mutation($id: ID!, $volume: Int, $mute: Boolean, $solo: Boolean, $output: [Boolean], $extra_output: "
       "[Boolean], $name: String, $group_id: ID, $aux: Boolean, $stereo_pos: String, $stereo_track_id: ID, "
       "$exportable: Boolean, $output_device: Int, $equalizer: String){ updateTrack(id: $id, input: {volume: "
       "$volume, mute: $mute, solo: $solo, output: $output, extra_output: $extra_output, name: $name, group_id: "
       "$group_id, aux: $aux, stereo_pos: $stereo_pos, stereo_track_id: $stereo_track_id, exportable: $exportable, "
       "output_device: $output_device, equalizer: $equalizer}) }",
       {{"id", b64id(3)}, {"volume", 90}, {"mute", false}, {"solo", true}, {"output", {true, false}},
        {"extra_output", Json::array()}, {"name", "Keys 2"}, {"group_id", b64id(0)}, {"aux", true},
        {"stereo_pos", "L"}, {"stereo_track_id", b64id(1)}, {"exportable", false}, {"output_device", 1},
        {"equalizer", "{}"}},
       ""},
      {"unknown field", "mutation($id: ID!, $colour: String){ updateTrack(id: $id, input: {colour: $colour}) }",
       {{"id", b64id(2)}, {"colour", "red"}}, "Unknown input field colour"},
      {"wrong type", "mutation($id: ID!, $volume: String){ updateTrack(id: $id, input: {volume: $volume}) }",
       {{"id", b64id(2)}, {"volume", "80"}}, "Field volume has type Int, not String"},
      {"value of another type", "mutation($id: ID!, $volume: Int){ updateTrack(id: $id, input: {volume: $volume}) }",
       {{"id", b64id(2)}, {"volume", 0.8}}, "Variable \"$volume\" got invalid value"},
      {"without blanks", "mutation($id:ID!,$volume:Int){ updateTrack(id:$id, input:{volume:$volume}) }",
       {{"id", b64id(2)}, {"volume", 1}}, "Syntax error in updateTrack document"},
      {"unknown track", "mutation($id: ID!){ updateTrack(id: $id, input: {}) }", {{"id", b64id(99)}},
       "Track not found"},
  };
  // All cases run on one fixture in order; later failing cases also target track 2, and the checks
  // below show they left its values from "two fields" unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json a = gql(sim_, c.document, c.variables);
    // An empty error string marks a case that must succeed.
    if (c.error.empty()) {
      EXPECT_EQ(a["data"], (Json{{"updateTrack", true}})) << json_text(a);
    } else {
      ASSERT_TRUE(a["errors"].is_array()) << json_text(a);
      // The expected text only needs to appear somewhere in the first error's message.
      EXPECT_NE(a["errors"][0]["message"].get<std::string>().find(c.error), std::string::npos)
          << a["errors"][0]["message"];
    }
  }
  // Volume stays 80 although later cases sent "80", 0.8 and 1 for it: each of those was refused
  // before anything was written.
  const Json t2 = sim_.query("SELECT volume, mute FROM tracks WHERE id=2")[0];
  EXPECT_EQ(t2["volume"], 80);
  // Booleans are stored as integers, so mute=true reads back as 1.
  EXPECT_EQ(t2["mute"], 1);
  const Json t3 = sim_.query("SELECT * FROM tracks WHERE id=3")[0];
  EXPECT_EQ(t3["volume"], 90);
  EXPECT_EQ(t3["solo"], 1);
  // The output list is stored as JSON text, with a blank after each comma.
  EXPECT_EQ(t3["output"], "[true, false]");
  EXPECT_EQ(t3["name"], "Keys 2");
  // Stored columns do not share the input field names: stereo_pos lands in stereo_position,
  // stereo_track_id in id_track_stereo.
  EXPECT_EQ(t3["stereo_position"], "L");
  // The wire id b64id(1) is stored as the plain number 1.
  EXPECT_EQ(t3["id_track_stereo"], 1);
  EXPECT_EQ(t3["exportable"], 0);
  EXPECT_EQ(t3["output_device"], 1);
}

// Requests are posted raw instead of through gql, so bodies that are not JSON and other content
// types can be sent and the HTTP status checked.
TEST_F(SimGraphqlTest, RefusesWhatADeviceWouldRefuse) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
    std::string error;
  };
  // Builds the usual request body from a document and its variables.
  auto q = [](const std::string& doc, const Json& vars) { return json_text(Json{{"query", doc}, {"variables", vars}}); };
  const std::string offset = "mutation($id:ID!,$m:Int){ setStartOffset(project_id:$id, millis:$m) }";
  // GraphQL refusals still answer with status 200; only a body that is not JSON gets 400 and a
  // wrong Content-Type 415. "other spacing" shows a document differing only in blanks is an
  // unknown operation.
  const std::vector<Case> cases = {
      {"unknown document", "application/json", q("{ secrets{ key } }", Json::object()), 200, "Unknown operation"},
      {"other spacing", "application/json", q("{ configs{ name value }  }", Json::object()), 200, "Unknown operation"},
      {"missing variable", "application/json", q(offset, {{"m", 5}}), 200,
       "Variable \"$id\" of required type \"ID!\" was not provided."},
      {"text for Int", "application/json", q(offset, {{"id", b64id(1)}, {"m", "5"}}), 200,
       "Variable \"$m\" got invalid value \"5\""},
      {"not a wire id", "application/json", q(offset, {{"id", "1"}, {"m", 5}}), 200, "Invalid ID"},
      {"unknown song", "application/json", q(offset, {{"id", b64id(42)}, {"m", 5}}), 200, "Project not found"},
      {"bad link type", "application/json",
       q("mutation($s:ID!,$sc:ID!,$lt:String!,$d:Int){ addToShow(id:$s,scene_id:$sc,link_type:$lt,delay:$d){id} }",
         {{"s", b64id(1)}, {"sc", b64id(1)}, {"lt", "JUMP"}, {"d", 0}}),
       200, "Invalid link type JUMP"},
      {"position out of range", "application/json",
       q("mutation($id:ID!,$from:Int,$to:Int){ changeOrderProject(id:$id, from:$from, to:$to){ id } }",
         {{"id", b64id(1)}, {"from", 0}, {"to", 1}}),
       200, "position out of range"},
      {"close without restore", "application/json", q("mutation { closeRestore }", Json::object()), 200,
       "not in restore mode"},
      {"not JSON", "application/json", "{query", 400, "Body must be a JSON object"},
      {"not JSON content", "text/plain", q("{ configs{ name value } }", Json::object()), 415, "Content-Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // exchange sends the request to the simulator's port and returns the raw status and body.
    const RawReply r = exchange(sim_.port(), post_request("/", c.content_type, c.body));
    EXPECT_EQ(r.status, c.status);
    const Json a = parse_json(r.body);
    // Every refusal carries a null data member beside its errors.
    EXPECT_TRUE(a["data"].is_null());
    ASSERT_TRUE(a["errors"].is_array()) << r.body;
    EXPECT_NE(a["errors"][0]["message"].get<std::string>().find(c.error), std::string::npos)
        << a["errors"][0]["message"];
  }
}

// Settings the device knows are checked before they are stored: a refused
// value leaves the stored one as it was, and the firmware version is never
// the client's to change. Names the device does not know are kept as given.
TEST_F(SimGraphqlTest, SettingsRefuseValuesTheDeviceWouldRefuse) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;  // nullptr: stored
  };
  // Cases for one name run in order, so each refused value is compared with the value the case
  // before it stored.
  const std::vector<Case> cases = {
      {"brightness", "-3", "Brightness must be a whole number from 0 to 100, not “-3”"},
      {"brightness", "101", "Brightness must be a whole number from 0 to 100"},
      {"brightness", "55.5", "Brightness must be a whole number from 0 to 100"},
      {"brightness", "", "Brightness must be a whole number from 0 to 100"},
      {"brightness", "0", nullptr},
      {"brightness", "100", nullptr},
      {"click_volume", "abc", "Click volume must be a whole number from 0 to 100"},
      {"click_volume", "35", nullptr},
      {"language", "klingon", "Unknown language “klingon” — the device speaks de, en, es, fr, it"},
      {"language", "it", nullptr},
      {"device_name", "   ", "The device name must not be empty"},
      {"device_name", "A name far longer than thirty-two characters", "at most 32 characters"},
      {"device_name", "Stage Left", nullptr},
      {"version", "9.9.9", "The firmware version is read-only"},
      {"version", "5.0.5", "The firmware version is read-only"},
      {"autoplay", "whatever", nullptr},
  };
  // The same setConfig document as in the catalogue test, sent once per case.
  const std::string set = "mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Read before and after as dumped text, so a setting that has no row yet compares as the text
    // of a null Json.
    const std::string before = col("SELECT value FROM config WHERE name='" + std::string(c.name) + "'").dump();
    const Json a = gql(sim_, set, {{"n", c.name}, {"v", c.value}});
    const std::string after = col("SELECT value FROM config WHERE name='" + std::string(c.name) + "'").dump();
    if (c.error == nullptr) {
      EXPECT_EQ(a["data"]["setConfig"], true) << a;
      // The value is stored as the given string, never converted to a number.
      EXPECT_EQ(after, Json(c.value).dump());
    } else {
      ASSERT_TRUE(a["errors"].is_array()) << a;
      EXPECT_NE(a["errors"][0]["message"].get<std::string>().find(c.error), std::string::npos) << a;
      // A refused value must leave the stored one exactly as it was.
      EXPECT_EQ(after, before);
    }
  }
  // Both attempts on version were refused, even the one giving the value it already had.
  EXPECT_EQ(col("SELECT value FROM config WHERE name='version'"), "5.0.5");
}

// connectTo answers false instead of failing for a secured network without a password and for an
// unknown name.
TEST_F(SimGraphqlTest, ConnectingNeedsTheNetworksPassword) {
  const std::string connect = "mutation($s:String!){ connectTo(ssid:$s) }";
  EXPECT_EQ(gql(sim_, connect, {{"s", "Neighbour"}})["data"]["connectTo"], false);  // secured, no password
  EXPECT_EQ(gql(sim_, connect, {{"s", "Nowhere"}})["data"]["connectTo"], false);
  // A known secured network stands for one whose password is already saved.
  sim_.exec("INSERT INTO wifi_networks(ssid, power, secure, known, ip) VALUES('Saved', 50, 1, 1, '10.1.1.1')");
  EXPECT_EQ(gql(sim_, connect, {{"s", "Saved"}})["data"]["connectTo"], true);  // its password is saved
  EXPECT_EQ(gql(sim_, connect, {{"s", "Venue-Guest"}})["data"]["connectTo"], true);  // open network
  // The last successful connection, to the open network, is the one reported.
  const Json st = gql(sim_, "{ netStatus{ hotspot wireless ip ssid_connected wifi_networks{ ssid known power } } }");
  EXPECT_EQ(st["data"]["netStatus"]["ssid_connected"], "Venue-Guest");
  EXPECT_EQ(st["data"]["netStatus"]["ip"], "169.254.10.20");
}

}  // namespace
}  // namespace gv::sim::test
