// Every catalogue operation's request body, byte for byte, as the device
// receives it, and how results are taken from the reply.
#include <gtest/gtest.h>

#include "device/revod_device.h"
#include "recording_peer.h"

namespace gv::device {
namespace {

using testing::body_of;
using testing::http_reply;
using testing::RecordingPeer;

// A reply that satisfies every member an operation extracts.
const char* const kAllMembers =
    R"({"data": {"sysStatus": {"revod_sw_version": "5.0"}, "projects": [], "netStatus": {"ip": "1"},)"
    R"( "nets": [], "addProject": {"id": "MQ==", "name": "n"}, "copyBlockProject": [{"id": "Mg=="}],)"
    R"( "addFolder": {"id": "Mw==", "name": "f"}, "addPlaylist": {"id": "NA=="}, "addShow": {"id": "NQ=="},)"
    R"( "addScena": {"id": "Ng=="}, "addSlotToScene": [{"id": "a"}, {"id": "b"}],)"
    R"( "configs": [{"name": "x", "value": "1"}, {"name": "x", "value": "2"}]}})";


TEST(Catalogue, RequestBodies) {
  // One operation: a label for failure messages, the call to make, and the expected request body.
  struct Case {
    const char* what;
    // Takes auto& so each lambda can call any REvodDevice method. It is called once, on a fresh
    // device.
    std::function<void(REvodDevice&)> call;
    // Compared byte for byte, so key order and the ", " and ": " spacing are part of the
    // expectation.
    std::string body;
  };
  // Defaults shown by the bodies: an empty or null name becomes Playlist, Show or Set, and a
  // missing folder sends a fixed default folder id. Missing optional values for fadeout, play's
  // millis and loop's infinite go as null, but add_scene_to_show's null delay goes as 0.
  // change_order_project sends indices one higher (0 and 2 become 1 and 3). Link codes map to
  // names: 7 to STOP, "1" to AUTOPLAY, 2 to LOOP. update_track declares a variable only for each
  // key it receives.
  const Case cases[] = {
      {"sys_status", [](auto& d) { d.sys_status(); },
       R"({"query": "{ sysStatus{ revod_sw_version revod_code space_left total_space features plugins } }"})"},
      {"projects", [](auto& d) { d.projects(); },
       R"({"query": "{ projects{ id name length_sec has_midi media{ id name } tracks{ id } } }"})"},
      {"get_config", [](auto& d) { d.get_config(); }, R"({"query": "{ configs{ name value } }"})"},
      {"wifi_status", [](auto& d) { d.wifi_status(); },
       R"({"query": "{ netStatus{ hotspot wireless ip ssid_connected wifi_networks{ ssid known power } } }"})"},
      {"wifi_nets", [](auto& d) { d.wifi_nets(); }, R"({"query": "{ nets{ known ssid } }"})"},
      {"set_start_offset text millis", [](auto& d) { d.set_start_offset("MQ==", " 1500 "); },
       R"({"query": "mutation($id:ID!,$m:Int){ setStartOffset(project_id:$id, millis:$m) }", "variables": {"id": "MQ==", "m": 1500}})"},
      {"rename_project null name", [](auto& d) { d.rename_project("MQ==", nullptr); },
       R"({"query": "mutation($id:ID!,$n:String){ updateProjectName(id:$id, name:$n) }", "variables": {"id": "MQ==", "n": ""}})"},
      {"rename_project non-ASCII", [](auto& d) { d.rename_project("MQ==", "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xb8"); },
       R"({"query": "mutation($id:ID!,$n:String){ updateProjectName(id:$id, name:$n) }", "variables": {"id": "MQ==", "n": "Caf\u00e9 \u2014 \ud83c\udfb8"}})"},
      {"set_project_transpose", [](auto& d) { d.set_project_transpose("MQ==", -2.7); },
       R"({"query": "mutation($id:ID!,$t:Int){ updateProjectTranspose(id:$id, transpose:$t) }", "variables": {"id": "MQ==", "t": -2}})"},
      {"add_project without folder", [](auto& d) { d.add_project("Song"); },
       R"({"query": "mutation($n:String!,$f:ID){ addProject(name:$n, folder_id:$f){ id name } }", "variables": {"n": "Song", "f": "MA=="}})"},
      {"delete_project", [](auto& d) { d.delete_project("MQ==", "yes"); },
       R"({"query": "mutation($id:ID!,$d:Boolean){ deleteProject(id:$id, del_media:$d) }", "variables": {"id": "MQ==", "d": true}})"},
      {"copy_projects without folder", [](auto& d) { d.copy_projects(Json::array({"MQ==", "Mg=="}), ""); },
       R"({"query": "mutation($ids:[ID!]!,$f:ID){ copyBlockProject(id:$ids, folder_id:$f){ id } }", "variables": {"ids": ["MQ==", "Mg=="], "f": "MA=="}})"},
      {"set_project_folder", [](auto& d) { d.set_project_folder(Json::array({"MQ=="}), "Mw=="); },
       R"({"query": "mutation($ids:[ID]!,$f:ID!){ setProjectFolder(project_ids:$ids, folder_id:$f) }", "variables": {"ids": ["MQ=="], "f": "Mw=="}})"},
      {"add_folder", [](auto& d) { d.add_folder("F"); },
       R"({"query": "mutation($n:String!){ addFolder(name:$n){ id name } }", "variables": {"n": "F"}})"},
      {"delete_folder", [](auto& d) { d.delete_folder("Mw=="); },
       R"({"query": "mutation($id:ID!){ deleteFolder(id:$id) }", "variables": {"id": "Mw=="}})"},
      {"rename_folder", [](auto& d) { d.rename_folder("Mw==", "G"); },
       R"({"query": "mutation($n:String!,$id:ID!){ updateFolderName(name:$n, id:$id) }", "variables": {"n": "G", "id": "Mw=="}})"},
      {"update_group", [](auto& d) { d.update_group("Nw==", "Drums", 1, "2"); },
       R"({"query": "mutation($id:ID!,$name:String!,$l:Int,$r:Int){ updateGroupName(id:$id, name:$name, channel_monoleft:$l, channel_right:$r) }", "variables": {"id": "Nw==", "name": "Drums", "l": 1, "r": 2}})"},
      {"remove_track", [](auto& d) { d.remove_track("OA=="); },
       R"({"query": "mutation($id:ID!){ removeTrack(id:$id) }", "variables": {"id": "OA=="}})"},
      {"change_order_project 0 to 2", [](auto& d) { d.change_order_project("MQ==", 0, 2); },
       R"({"query": "mutation($id:ID!,$from:Int,$to:Int){ changeOrderProject(id:$id, from:$from, to:$to){ id } }", "variables": {"id": "MQ==", "from": 1, "to": 3}})"},
      {"split_stereo_track", [](auto& d) { d.split_stereo_track("OA=="); },
       R"({"query": "mutation($id:ID!){ splitStereoTrack(track_id:$id) }", "variables": {"id": "OA=="}})"},
      {"update_track", [](auto& d) { d.update_track("OA==", {{"volume", 80}, {"mute", true}}); },
       R"({"query": "mutation($id: ID!, $volume: Int, $mute: Boolean){ updateTrack(id: $id, input: {volume: $volume, mute: $mute}) }", "variables": {"id": "OA==", "volume": 80, "mute": true}})"},
      {"set_video_edit partly absent", [](auto& d) { d.set_video_edit("OQ==", 100); },
       R"({"query": "mutation($id:ID!,$fi:Int,$fo:Int,$d:Int){ setVideoEdit(id:$id, fadein:$fi, fadeout:$fo, delay:$d) }", "variables": {"id": "OQ==", "fi": 100, "fo": null, "d": null}})"},
      {"add_media_to_project without loop", [](auto& d) { d.add_media_to_project("OQ==", "MQ=="); },
       R"({"query": "mutation($id:ID!,$p:ID!,$l:Boolean){ addMediaToProject(id:$id, project_id:$p, loop:$l) }", "variables": {"id": "OQ==", "p": "MQ==", "l": false}})"},
      {"set_media_to_scene", [](auto& d) { d.set_media_to_scene("Ng==", "OQ=="); },
       R"({"query": "mutation($s:ID!,$m:ID!){ setMediaToScena(scena_id:$s, media_id:$m) }", "variables": {"s": "Ng==", "m": "OQ=="}})"},
      {"delete_media", [](auto& d) { d.delete_media("OQ=="); },
       R"({"query": "mutation($id:ID!){ deleteMedia(id:$id) }", "variables": {"id": "OQ=="}})"},
      {"rename_media", [](auto& d) { d.rename_media("OQ==", "Clip"); },
       R"({"query": "mutation($name:String!,$id:ID!){ updateMediaName(name:$name, id:$id) }", "variables": {"name": "Clip", "id": "OQ=="}})"},
      {"set_lyrics absent", [](auto& d) { d.set_lyrics("MQ==", nullptr); },
       R"({"query": "mutation($id:ID!,$lyrics:String!){ setLyrics(id:$id, lyrics:$lyrics) }", "variables": {"id": "MQ==", "lyrics": ""}})"},
      {"set_chords", [](auto& d) { d.set_chords("MQ==", "C G"); },
       R"({"query": "mutation($id:ID!,$chords:String!){ setChords(id:$id, chords:$chords) }", "variables": {"id": "MQ==", "chords": "C G"}})"},
      {"set_markers empty", [](auto& d) { d.set_markers("MQ==", ""); },
       R"({"query": "mutation($id:ID!,$markers:String!){ setMarkers(id:$id, markers:$markers) }", "variables": {"id": "MQ==", "markers": "{\"data\":[]}"}})"},
      {"delete_pdf", [](auto& d) { d.delete_pdf("MTA="); },
       R"({"query": "mutation($id_pdf:ID!){ deletePdf(id_pdf:$id_pdf) }", "variables": {"id_pdf": "MTA="}})"},
      {"update_pdf_instrument", [](auto& d) { d.update_pdf_instrument("MTA=", "Mg=="); },
       R"({"query": "mutation($id_instr:ID!,$id_pdf:ID!){ updatePdfInstrument(id_instr:$id_instr, id_pdf:$id_pdf) }", "variables": {"id_instr": "Mg==", "id_pdf": "MTA="}})"},
      {"add_pdf_sync", [](auto& d) { d.add_pdf_sync("MTA=", 2500, 3); },
       R"({"query": "mutation($id_pdf:ID!,$time:Int,$page:Int){ addPdfSync(id_pdf:$id_pdf, time:$time, page:$page) }", "variables": {"id_pdf": "MTA=", "time": 2500, "page": 3}})"},
      {"delete_all_pdf_sync", [](auto& d) { d.delete_all_pdf_sync("MTA="); },
       R"({"query": "mutation($id_pdf:ID!){ deleteAllPdfSync(id_pdf:$id_pdf) }", "variables": {"id_pdf": "MTA="}})"},
      {"add_playlist empty name", [](auto& d) { d.add_playlist(""); },
       R"({"query": "mutation($n:String!){ addPlaylist(name:$n){id} }", "variables": {"n": "Playlist"}})"},
      {"update_playlist_name", [](auto& d) { d.update_playlist_name("NA==", nullptr); },
       R"({"query": "mutation($id:ID!,$n:String!){ updatePlaylistName(id:$id,name:$n) }", "variables": {"id": "NA==", "n": ""}})"},
      {"delete_playlist", [](auto& d) { d.delete_playlist("NA=="); },
       R"({"query": "mutation($id:ID!){ deletePlaylist(id:$id) }", "variables": {"id": "NA=="}})"},
      {"add_block_to_playlist", [](auto& d) { d.add_block_to_playlist("NA==", Json::array({"MQ==", 2})); },
       R"({"query": "mutation($id:ID!,$ps:[ID]!){ addBlockToPlaylist(id:$id,project_ids:$ps){id} }", "variables": {"id": "NA==", "ps": ["MQ==", 2]}})"},
      {"remove_from_playlist", [](auto& d) { d.remove_from_playlist("NA==", "3"); },
       R"({"query": "mutation($id:ID!,$o:Int!){ removeFromPlaylist(id:$id,ord:$o){id} }", "variables": {"id": "NA==", "o": 3}})"},
      {"add_show empty name", [](auto& d) { d.add_show(nullptr); },
       R"({"query": "mutation($n:String!){ addShow(name:$n){id} }", "variables": {"n": "Show"}})"},
      {"update_show_name", [](auto& d) { d.update_show_name("NQ==", "S"); },
       R"({"query": "mutation($id:ID!,$n:String!){ updateShowName(id:$id,name:$n) }", "variables": {"id": "NQ==", "n": "S"}})"},
      {"delete_show", [](auto& d) { d.delete_show("NQ=="); },
       R"({"query": "mutation($id:ID!){ deleteShow(id:$id) }", "variables": {"id": "NQ=="}})"},
      {"add_scene_to_show link 7, null delay", [](auto& d) { d.add_scene_to_show("NQ==", "Ng==", 7, nullptr); },
       R"({"query": "mutation($s:ID!,$sc:ID!,$lt:String!,$d:Int){ addToShow(id:$s,scene_id:$sc,link_type:$lt,delay:$d){id} }", "variables": {"s": "NQ==", "sc": "Ng==", "lt": "STOP", "d": 0}})"},
      {"add_scene_to_show link text 1", [](auto& d) { d.add_scene_to_show("NQ==", "Ng==", "1", 5); },
       R"({"query": "mutation($s:ID!,$sc:ID!,$lt:String!,$d:Int){ addToShow(id:$s,scene_id:$sc,link_type:$lt,delay:$d){id} }", "variables": {"s": "NQ==", "sc": "Ng==", "lt": "AUTOPLAY", "d": 5}})"},
      {"change_link_show", [](auto& d) { d.change_link_show("NQ==", 1, 2); },
       R"({"query": "mutation($id:ID!,$i:Int,$lt:String!,$d:Int){ changeLinkShow(id:$id,index:$i,link_type:$lt,delay:$d){id} }", "variables": {"id": "NQ==", "i": 1, "lt": "LOOP", "d": 0}})"},
      {"add_scena empty name", [](auto& d) { d.add_scena(""); },
       R"({"query": "mutation($n:String!){ addScena(name:$n){id} }", "variables": {"n": "Set"}})"},
      {"update_scena_name", [](auto& d) { d.update_scena_name("Ng==", "Set 2"); },
       R"({"query": "mutation($id:ID!,$n:String!){ updateScenaName(id:$id,name:$n) }", "variables": {"id": "Ng==", "n": "Set 2"}})"},
      {"delete_scena", [](auto& d) { d.delete_scena("Ng=="); },
       R"({"query": "mutation($id:ID!){ deleteScena(scena_id:$id) }", "variables": {"id": "Ng=="}})"},
      {"add_slot_to_scene", [](auto& d) { d.add_slot_to_scene("Ng==", nullptr); },
       R"({"query": "mutation($n:String!,$id:ID!){ addSlotToScene(name:$n,scene_id:$id){id} }", "variables": {"n": "", "id": "Ng=="}})"},
      {"remove_from_scena", [](auto& d) { d.remove_from_scena("Ng==", 0); },
       R"({"query": "mutation($id:ID!,$o:Int!){ removeFromScena(scena_id:$id,ord:$o){id} }", "variables": {"id": "Ng==", "o": 0}})"},
      {"update_slot", [](auto& d) { d.update_slot("MTE=", {{"color", "red"}, {"n", 1}}); },
       R"({"query": "mutation($id:ID!,$d:SlotData){ updateSlot(id:$id,input:$d) }", "variables": {"id": "MTE=", "d": {"color": "red", "n": 1}}})"},
      {"play without millis", [](auto& d) { d.play("MQ=="); },
       R"({"query": "mutation($id:ID!,$m:Int){ play(project_id:$id, millis:$m) }", "variables": {"id": "MQ==", "m": null}})"},
      {"seek", [](auto& d) { d.seek(1000.9); },
       R"({"query": "mutation($m:Int!){ seek(millis:$m) }", "variables": {"m": 1000}})"},
      {"stop", [](auto& d) { d.stop(); }, R"({"query": "mutation{ stop }"})"},
      {"loop", [](auto& d) { d.loop(1); },
       R"({"query": "mutation($e:Boolean!,$i:Boolean){ loop(enable:$e, infinite:$i) }", "variables": {"e": true, "i": null}})"},
      {"set_config null", [](auto& d) { d.set_config("volume", nullptr); },
       R"({"query": "mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }", "variables": {"n": "volume", "v": ""}})"},
      {"set_config true", [](auto& d) { d.set_config("a", true); },
       R"({"query": "mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }", "variables": {"n": "a", "v": "True"}})"},
      {"set_config 5", [](auto& d) { d.set_config("a", 5); },
       R"({"query": "mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }", "variables": {"n": "a", "v": "5"}})"},
      {"set_config 2.0", [](auto& d) { d.set_config("a", 2.0); },
       R"({"query": "mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }", "variables": {"n": "a", "v": "2.0"}})"},
      {"wifi_set_password", [](auto& d) { d.wifi_set_password("Home", "p\"w"); },
       R"({"query": "mutation($s:String!,$p:String!){ setPassword(ssid:$s, password:$p) }", "variables": {"s": "Home", "p": "p\"w"}})"},
      {"wifi_connect", [](auto& d) { d.wifi_connect("Home"); },
       R"({"query": "mutation($s:String!){ connectTo(ssid:$s) }", "variables": {"s": "Home"}})"},
      {"wifi_forget", [](auto& d) { d.wifi_forget("Home"); },
       R"({"query": "mutation($s:String!){ forgetNetwork(ssid:$s) }", "variables": {"s": "Home"}})"},
      {"start_restore", [](auto& d) { d.start_restore(); }, R"({"query": "mutation { startRestore }"})"},
      {"close_restore", [](auto& d) { d.close_restore(); }, R"({"query": "mutation { closeRestore }"})"},
  };
  // Each case gets its own peer and device, so recorded requests never mix between cases.
  for (const auto& c : cases) {
    // Tags any failure inside this iteration with the case's label.
    SCOPED_TRACE(c.what);
    // The canned reply carries every member any operation extracts, so reading the result never
    // fails and only the request is under test.
    RecordingPeer peer(RecordingPeer::canned(http_reply(200, kAllMembers)));
    // The device talks to the recording peer's port on loopback.
    REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
    c.call(dev);
    // Exactly one request per operation. ASSERT ends this case before an empty list could be
    // indexed.
    ASSERT_EQ(peer.requests().size(), 1u);
    const std::string req = peer.requests()[0];
    // body_of drops the headers, and the rest must equal the expected body exactly.
    EXPECT_EQ(body_of(req), c.body);
    // Everything before Content-Length is fixed: method, path, Host, Connection: close and the
    // JSON content type, in this order. Content-Length is left out because it varies with the
    // body.
    EXPECT_EQ(req.substr(0, req.find("Content-Length")),
              "POST / HTTP/1.1\r\nHost: revod\r\nConnection: close\r\nContent-Type: application/json\r\n");
  }
}

// Covers how each operation pulls its result out of a reply, including null members and a reply
// with no data.
TEST(Catalogue, Results) {
  RecordingPeer peer(RecordingPeer::canned(http_reply(200, kAllMembers)));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  // configs becomes a name-to-value object. With name x listed twice, the later value "2" wins.
  EXPECT_EQ(json_text(dev.get_config()), R"({"x": "2"})");
  // Returns the id of the last slot in addSlotToScene's list, b and not a.
  EXPECT_EQ(dev.add_slot_to_scene("Ng==", "s"), Json("b"));
  // add_playlist returns only the id, while add_project returns the whole object with id and name.
  EXPECT_EQ(dev.add_playlist("p"), Json("NA=="));
  EXPECT_EQ(json_text(dev.add_project("n")), R"({"id": "MQ==", "name": "n"})");
  EXPECT_EQ(dev.sys_status()["revod_sw_version"], "5.0");
  // copy_projects returns the copyBlockProject array as given.
  EXPECT_EQ(json_text(dev.copy_projects(Json::array({"MQ=="}))), R"([{"id": "Mg=="}])");

  // Members that are present but null: optional results come back empty and get_config gives an
  // empty object, while projects and add_folder throw because they need their member.
  RecordingPeer bare(RecordingPeer::canned(http_reply(200, R"({"data": {"addPlaylist": null, "configs": null}})")));
  REvodDevice dev2("127.0.0.1", 0, bare.port(), 5);
  EXPECT_FALSE(dev2.add_playlist("p").has_value());
  EXPECT_FALSE(dev2.add_show("p").has_value());
  EXPECT_FALSE(dev2.add_slot_to_scene("Ng==", "x").has_value());
  EXPECT_EQ(dev2.get_config(), Json::object());
  EXPECT_THROW(dev2.projects(), REvodError);
  EXPECT_THROW(dev2.add_folder("f"), REvodError);

  // A reply with no data member: add_playlist throws, while stop, which extracts nothing, returns
  // JSON null.
  RecordingPeer nodata(RecordingPeer::canned(http_reply(200, R"({"errors": null})")));
  REvodDevice dev3("127.0.0.1", 0, nodata.port(), 5);
  EXPECT_THROW(dev3.add_playlist("p"), REvodError);
  EXPECT_TRUE(dev3.stop().is_null());
}

// Arguments that cannot be converted throw REvodError before anything is sent. "1.5" is not an
// integer millisecond count, null is no seek position, "loop" is no known link type, and "x" is no
// index.
TEST(Catalogue, FailedConversionSendsNothing) {
  RecordingPeer peer(RecordingPeer::canned(http_reply(200, kAllMembers)));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  EXPECT_THROW(dev.set_start_offset("MQ==", "1.5"), REvodError);
  EXPECT_THROW(dev.seek(nullptr), REvodError);
  EXPECT_THROW(dev.add_scene_to_show("NQ==", "Ng==", "loop"), REvodError);
  EXPECT_THROW(dev.change_order_project("MQ==", "x", 1), REvodError);
  // Zero connections on the peer shows every check ran before connecting.
  EXPECT_EQ(peer.connections(), 0);
}

}  // namespace
}  // namespace gv::device
