// The device client against the device simulator: the unlock, every
// catalogue operation checked against the simulator's SQLite state, uploads,
// file transfers, restore and the player-state subscription.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/text.h"
#include "device/monitor_player_state.h"
#include "device/revod_device.h"
#include "revod_sim/revod_sim.h"

namespace gv::device {
namespace {

using namespace std::chrono_literals;

// Decodes the base64 wire id and parses the text with std::stoll, giving a row id that can be
// spliced into the simulator's SQL. A decoded string that is not numeric makes stoll throw.
long long id_of(const Json& wire) { return std::stoll(base64_decode(wire.get<std::string>())); }

// Builds a 16-bit mono PCM WAV in memory: a 44-byte RIFF header followed by samples*2 data bytes.
// For 2205 samples the data chunk is 4410 bytes, the RIFF size field is 36 + 4410 = 4446, and the
// whole file is 4454 bytes.
std::string sine_wav(size_t samples) {
  // Appends v as n little-endian bytes, least significant first, as RIFF requires. Bits above 8*n
  // are dropped.
  auto le = [](std::string& s, unsigned v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string w = "RIFF";
  // The RIFF size counts everything after this field: the WAVE tag, the 24-byte fmt chunk and the
  // 8-byte data header (36 bytes in all), plus the sample bytes.
  le(w, static_cast<unsigned>(36 + samples * 2), 4);
  w += "WAVEfmt ";
  // The fmt chunk is 16 bytes long, followed by format 1 (integer PCM) and one channel.
  le(w, 16, 4);
  le(w, 1, 2);
  le(w, 1, 2);
  // Sample rate is 22050 Hz. The byte rate of 44100 is the rate times the 2-byte block.
  le(w, 22050, 4);
  le(w, 44100, 4);
  // Block align 2 and 16 bits per sample describe one 16-bit mono sample per frame.
  le(w, 2, 2);
  le(w, 16, 2);
  w += "data";
  // Data chunk size is two bytes per sample. It must match the bytes appended below.
  le(w, static_cast<unsigned>(samples * 2), 4);
  // Samples are a ramp of i*37 masked to 0..32767, so every value stays non-negative. For example,
  // i=1000 gives 37000 & 0x7FFF = 4232.
  for (size_t i = 0; i < samples; ++i) le(w, static_cast<unsigned>((i * 37) & 0x7FFF), 2);
  return w;
}

// Fixture: each test gets a started simulator and a scratch directory for files to upload, and
// both are torn down after the test.
class SimTest : public ::testing::Test {
 protected:
  // The range test relies on this configuration to have at least one track before any upload.
  SimTest() : sim_(sim::Options{.sample = true}) {}
  void SetUp() override {
    sim_.start();
    // The directory name carries the process id, so separate test processes never share files.
    // Tests within one process reuse it, and TearDown removes it each time.
    dir_ = std::filesystem::temp_directory_path() / ("gv-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    sim_.stop();
    std::filesystem::remove_all(dir_);
  }
  // Writes the bytes in binary mode, so there is no newline translation. The temporary ofstream is
  // flushed and closed at the end of the statement, before the path is returned and used.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A new client aimed at the simulator's port on loopback. Each call yields a client that starts
  // unauthenticated.
  REvodDevice device() { return REvodDevice("127.0.0.1", 0, sim_.port(), 5); }
  // Returns the first result row as a JSON object, or JSON null when nothing matches. The deletion
  // checks below depend on is_null().
  Json row(const std::string& sql) {
    const Json rows = sim_.query(sql);
    return rows.empty() ? Json(nullptr) : rows[0];
  }

  sim::RevodSim sim_;
  std::filesystem::path dir_;
};

// Follows the unlock state: reachable before auth, connect unlocks the simulator, disconnect locks
// it again.
TEST_F(SimTest, UnlockLifecycle) {
  REvodDevice dev = device();
  EXPECT_TRUE(dev.reachable());
  EXPECT_FALSE(dev.authed());
  EXPECT_TRUE(dev.connect());
  EXPECT_TRUE(sim_.unlocked());
  EXPECT_TRUE(dev.authed());
  dev.disconnect();
  EXPECT_FALSE(sim_.unlocked());
  // A device that engages only on the third enter: two exits, then success.
  sim_.set_transfer_failures(2);
  EXPECT_TRUE(dev.connect());
  // The token count is cumulative over the test: one enter from the first connect, plus two failed
  // enters and one successful enter here, gives 4.
  EXPECT_EQ(sim_.transfer_tokens().size(), 4u);
  dev.disconnect();
  // While playing the device never unlocks.
  sim_.set_playing(true);
  // connect returns false rather than succeeding while the simulator reports playback.
  EXPECT_FALSE(dev.connect(2));
  sim_.set_playing(false);
  // gql unlocks by itself.
  EXPECT_FALSE(dev.projects().empty());
  EXPECT_TRUE(sim_.unlocked());
}

TEST_F(SimTest, DeviceClockFeedsTheProbe) {
  // A fixed simulator clock lets the probe's device_clock be compared exactly. The format is UTC
  // with millisecond precision and a trailing Z.
  sim_.set_clock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  REvodDevice dev = device();
  // auth_probe is called without connect and reports the token source plus the HTTP status of both
  // the transfer and gql endpoints.
  const Json probe = dev.auth_probe();
  EXPECT_EQ(probe["device_clock"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(probe["token_src"], "device");
  EXPECT_EQ(probe["transfer_status"], 200);
  EXPECT_EQ(probe["gql_status"], 200);
}

// One long scenario. Each operation goes through the client, then the simulator's SQLite rows are
// read back directly, so the stored effect is checked and not just the reply. Later sections reuse
// pid and mid, so the order of sections matters.
TEST_F(SimTest, CatalogueRoundTrips) {
  REvodDevice dev = device();
  ASSERT_TRUE(dev.connect());

  // Songs and folders.
  const Json song = dev.add_project("E2E Song");
  const Json pid = song["id"];
  // Numeric id for the SQL checks. Client calls keep taking the wire id pid.
  const long long p = id_of(pid);
  // A project added without a folder lands in folder 0.
  EXPECT_EQ(row("SELECT name, id_folder FROM projects WHERE id=" + std::to_string(p)),
            (Json{{"name", "E2E Song"}, {"id_folder", 0}}));
  // The UTF-8 name must survive the round trip unchanged.
  dev.rename_project(pid, "Caf\xc3\xa9 \xe2\x80\x94 Song");
  // The offset is given as text and stored as the integer 1500. The empty markers below are stored
  // as {"data":[]}.
  dev.set_start_offset(pid, "1500");
  dev.set_project_transpose(pid, -3);
  dev.set_lyrics(pid, "la la");
  dev.set_chords(pid, "C G");
  dev.set_markers(pid, "");
  EXPECT_EQ(json_text(row("SELECT name, start_offset, transpose, lyrics, chords, markers FROM projects WHERE id=" +
                          std::to_string(p))),
            json_text(Json{{"name", "Caf\xc3\xa9 \xe2\x80\x94 Song"},
                           {"start_offset", 1500},
                           {"transpose", -3},
                           {"lyrics", "la la"},
                           {"chords", "C G"},
                           {"markers", "{\"data\":[]}"}}));
  const Json folder = dev.add_folder("Live");
  dev.rename_folder(folder["id"], "Live 2");
  EXPECT_EQ(row("SELECT name FROM folders WHERE id=" + std::to_string(id_of(folder["id"])))["name"], "Live 2");
  dev.set_project_folder(Json::array({pid}), folder["id"]);
  EXPECT_EQ(row("SELECT id_folder FROM projects WHERE id=" + std::to_string(p))["id_folder"], id_of(folder["id"]));
  // The copy goes to folder 0 even though the original now sits in Live, because no folder is
  // passed.
  const Json copies = dev.copy_projects(Json::array({pid}));
  ASSERT_EQ(copies.size(), 1u);
  const long long copy = id_of(copies[0]["id"]);
  EXPECT_EQ(row("SELECT id_folder FROM projects WHERE id=" + std::to_string(copy))["id_folder"], 0);
  // true is the del_media flag. The copy's row must be gone afterwards.
  dev.delete_project(copies[0]["id"], true);
  EXPECT_TRUE(row("SELECT id FROM projects WHERE id=" + std::to_string(copy)).is_null());
  dev.delete_folder(folder["id"]);
  EXPECT_TRUE(row("SELECT id FROM folders WHERE id=" + std::to_string(id_of(folder["id"]))).is_null());

  // Tracks.
  const auto wav = file("a.wav", sine_wav(2205));
  const Json t1 = dev.upload_stem(pid, wav, "Bass")["track_id"];
  // The extra arguments mark the stem as an extra track on output device 2, which is stored as
  // extra_track 1.
  const Json t2 = dev.upload_stem(pid, wav, "Keys", "", true, 2)["track_id"];
  EXPECT_EQ(row("SELECT name, extra_track, output_device FROM tracks WHERE id=" + std::to_string(id_of(t2))),
            (Json{{"name", "Keys"}, {"extra_track", 1}, {"output_device", 2}}));
  // The read-back shows booleans stored as 1 and the output array stored as JSON text.
  dev.update_track(t1, {{"volume", 55}, {"mute", true}, {"output", {true, false}}, {"equalizer", "eq1"}});
  EXPECT_EQ(json_text(row("SELECT volume, mute, output, equalizer FROM tracks WHERE id=" + std::to_string(id_of(t1)))),
            R"({"volume": 55, "mute": 1, "output": "[true, false]", "equalizer": "eq1"})");
  // Moves the track at zero-based index 1 to index 0, so t2 now comes before t1 in ord order.
  dev.change_order_project(pid, 1, 0);
  EXPECT_EQ(json_text(sim_.query("SELECT id FROM tracks WHERE id_project=" + std::to_string(p) + " ORDER BY ord")),
            json_text(Json::array({{{"id", id_of(t2)}}, {{"id", id_of(t1)}}})));
  // The group row is inserted straight into SQLite because only its update is under test. b64id(7)
  // forms the matching wire id.
  sim_.exec("INSERT INTO track_groups(id, name) VALUES (7, 'G')");
  dev.update_group(b64id(7), "Drums", 1, 2);
  EXPECT_EQ(json_text(row("SELECT name, channel_monoleft, channel_right FROM track_groups WHERE id=7")),
            R"({"name": "Drums", "channel_monoleft": 1, "channel_right": 2})");

  // replace_stem keeps the mix and the position (t1 is second).
  const Json old_row = row("SELECT * FROM tracks WHERE id=" + std::to_string(id_of(t1)));
  // Position 1 keeps the replacement second, after t2. t1's row disappears and t3 is a new id.
  const std::string t3 = dev.replace_stem(pid, t1, wav, old_row, 1);
  EXPECT_TRUE(row("SELECT id FROM tracks WHERE id=" + std::to_string(id_of(t1))).is_null());
  EXPECT_EQ(json_text(row("SELECT name, volume, mute, output, equalizer FROM tracks WHERE id=" +
                          std::to_string(id_of(Json(t3))))),
            R"({"name": "Bass", "volume": 55, "mute": 1, "output": "[true, false]", "equalizer": "eq1"})");
  EXPECT_EQ(json_text(sim_.query("SELECT id FROM tracks WHERE id_project=" + std::to_string(p) + " ORDER BY ord")),
            json_text(Json::array({{{"id", id_of(t2)}}, {{"id", id_of(Json(t3))}}})));
  dev.remove_track(t2);
  EXPECT_TRUE(row("SELECT id FROM tracks WHERE id=" + std::to_string(id_of(t2))).is_null());

  // Media.
  const Json media = dev.upload_media(file("clip.mp4", std::string(300000, 'v')), 12.7, "clip.mp4");
  const Json mid = media["media_id"];
  dev.rename_media(mid, "Clip");
  // The three values are stored as fadein, fadeout and delay, in that order.
  dev.set_video_edit(mid, 100, 200, 300);
  EXPECT_EQ(json_text(row("SELECT name, fadein, fadeout, delay FROM media WHERE id=" + std::to_string(id_of(mid)))),
            R"({"name": "Clip", "fadein": 100, "fadeout": 200, "delay": 300})");
  // true sets loop_video to 1, and the project's id_media now points at the clip.
  dev.add_media_to_project(mid, pid, true);
  EXPECT_EQ(row("SELECT id_media, loop_video FROM projects WHERE id=" + std::to_string(p)),
            (Json{{"id_media", id_of(mid)}, {"loop_video", 1}}));

  // PDF charts.
  const Json pdf = dev.upload_pdf(pid, file("c.pdf", "%PDF-1.4 chart"), "Chart");
  const Json pdf_id = pdf["pdf_id"];
  // The instrument id is stored on the pdf row as id_instrument 3.
  dev.update_pdf_instrument(pdf_id, b64id(3));
  dev.add_pdf_sync(pdf_id, 2500, 2);
  EXPECT_EQ(row("SELECT name, id_instrument FROM pdfs WHERE id=" + std::to_string(id_of(pdf_id))),
            (Json{{"name", "Chart"}, {"id_instrument", 3}}));
  EXPECT_EQ(row("SELECT time, page FROM pdf_syncs WHERE id_pdf=" + std::to_string(id_of(pdf_id))),
            (Json{{"time", 2500}, {"page", 2}}));
  // Clearing syncs removes every pdf_syncs row for this pdf. The pdf itself is deleted separately
  // after that.
  dev.delete_all_pdf_sync(pdf_id);
  EXPECT_TRUE(row("SELECT id FROM pdf_syncs WHERE id_pdf=" + std::to_string(id_of(pdf_id))).is_null());
  dev.delete_pdf(pdf_id);
  EXPECT_TRUE(row("SELECT id FROM pdfs WHERE id=" + std::to_string(id_of(pdf_id))).is_null());

  // Playlists.
  const auto pl = dev.add_playlist("");
  ASSERT_TRUE(pl);
  EXPECT_EQ(row("SELECT name FROM playlists WHERE id=" + std::to_string(id_of(*pl)))["name"], "Playlist");
  dev.update_playlist_name(*pl, "Gig");
  // The same project twice gives two items, so duplicates are kept.
  dev.add_block_to_playlist(*pl, Json::array({pid, pid}));
  EXPECT_EQ(sim_.query("SELECT id FROM playlist_items WHERE id_playlist=" + std::to_string(id_of(*pl))).size(), 2u);
  // Playlist and set positions are the device's own "ord" values.
  const Json first_item = row("SELECT MIN(ord) AS o FROM playlist_items WHERE id_playlist=" + std::to_string(id_of(*pl)));
  // Removal takes the stored ord, not a list index, and the smallest ord is the first item.
  dev.remove_from_playlist(*pl, first_item["o"]);
  EXPECT_EQ(sim_.query("SELECT id FROM playlist_items WHERE id_playlist=" + std::to_string(id_of(*pl))).size(), 1u);
  // The earlier rename is unaffected by removing an item.
  EXPECT_EQ(row("SELECT name FROM playlists WHERE id=" + std::to_string(id_of(*pl)))["name"], "Gig");
  dev.delete_playlist(*pl);
  EXPECT_TRUE(row("SELECT id FROM playlists WHERE id=" + std::to_string(id_of(*pl))).is_null());

  // Sets, slots, shows.
  const auto sc = dev.add_scena(nullptr);
  ASSERT_TRUE(sc);
  EXPECT_EQ(row("SELECT name FROM scenas WHERE id=" + std::to_string(id_of(*sc)))["name"], "Set");
  dev.update_scena_name(*sc, "Set A");
  const auto slot = dev.add_slot_to_scene(*sc, "Opening");
  ASSERT_TRUE(slot);
  EXPECT_EQ(row("SELECT name FROM slots WHERE id=" + std::to_string(id_of(*slot)))["name"], "Opening");
  dev.set_media_to_scene(*sc, mid);
  EXPECT_EQ(row("SELECT name, id_media FROM scenas WHERE id=" + std::to_string(id_of(*sc))),
            (Json{{"name", "Set A"}, {"id_media", id_of(mid)}}));
  const auto show = dev.add_show("");
  ASSERT_TRUE(show);
  dev.update_show_name(*show, "Tour");
  // Link text "1" maps to AUTOPLAY, and delay 5 is stored as given.
  dev.add_scene_to_show(*show, *sc, "1", 5);
  EXPECT_EQ(json_text(row("SELECT link_type, delay FROM show_items WHERE id_show=" + std::to_string(id_of(*show)))),
            R"({"link_type": "AUTOPLAY", "delay": 5})");
  // Link code 2 maps to LOOP, and the delay falls back to 0 when not passed.
  dev.change_link_show(*show, 0, 2);
  EXPECT_EQ(json_text(row("SELECT link_type, delay FROM show_items WHERE id_show=" + std::to_string(id_of(*show)))),
            R"({"link_type": "LOOP", "delay": 0})");
  EXPECT_EQ(row("SELECT name FROM shows WHERE id=" + std::to_string(id_of(*show)))["name"], "Tour");
  // Slot removal also goes by the slot's ord, read from SQLite.
  dev.remove_from_scena(*sc, row("SELECT ord FROM slots WHERE id=" + std::to_string(id_of(*slot)))["ord"]);
  EXPECT_TRUE(row("SELECT id FROM slots WHERE id=" + std::to_string(id_of(*slot))).is_null());
  // The show that references the set is removed first, then the set, and both rows must be gone.
  dev.delete_show(*show);
  dev.delete_scena(*sc);
  EXPECT_TRUE(row("SELECT id FROM shows WHERE id=" + std::to_string(id_of(*show))).is_null());
  EXPECT_TRUE(row("SELECT id FROM scenas WHERE id=" + std::to_string(id_of(*sc))).is_null());
  dev.delete_media(mid);
  EXPECT_TRUE(row("SELECT id FROM media WHERE id=" + std::to_string(id_of(mid))).is_null());

  // Settings and Wi-Fi.
  dev.set_config("volume", 5);
  dev.set_config("autoplay", true);
  const Json cfg = dev.get_config();
  EXPECT_EQ(cfg["volume"], "5");
  EXPECT_EQ(cfg["autoplay"], "True");
  EXPECT_EQ(row("SELECT value FROM config WHERE name='volume'")["value"], "5");
  EXPECT_TRUE(dev.sys_status().contains("revod_sw_version"));
  const Json nets = dev.wifi_nets();
  ASSERT_TRUE(nets.is_array());
  ASSERT_FALSE(nets.empty());
  // Uses whichever network the simulator lists first.
  const std::string ssid = nets[0]["ssid"].get<std::string>();
  dev.wifi_set_password(ssid, "secret");
  dev.wifi_connect(ssid);
  EXPECT_EQ(dev.wifi_status()["ssid_connected"], ssid);
  // Forgetting keeps the network row but sets known to 0.
  dev.wifi_forget(ssid);
  EXPECT_EQ(row("SELECT known FROM wifi_networks WHERE ssid='" + ssid + "'")["known"], 0);

  // Playback.
  dev.play(pid);
  // The player state must contain the project's wire id, compared as JSON text.
  EXPECT_NE(json_text(sim_.player_state()).find(json_text(pid)), std::string::npos);
  // seek, loop and stop are only required not to throw.
  dev.seek(1000);
  dev.loop(true);
  dev.stop();

  // The device's own errors come back verbatim.
  EXPECT_THROW(dev.remove_track(b64id(999999)), REvodError);
  dev.disconnect();
}

// Fetches a track whole, then streams a byte range of the same track and compares the two.
TEST_F(SimTest, FilesWholeAndStreamedWithRange) {
  REvodDevice dev = device();
  ASSERT_TRUE(dev.connect());
  const auto db = dev.get_bytes("/database");
  ASSERT_TRUE(db);
  // The download begins with the standard 15-character SQLite file header text.
  EXPECT_EQ(db->substr(0, 15), "SQLite format 3");
  const Json tracks = sim_.query("SELECT id FROM tracks ORDER BY id LIMIT 1");
  ASSERT_FALSE(tracks.empty());
  // Wire id of the lowest existing track id.
  const std::string tid = b64id(tracks[0]["id"].get<long long>());
  const auto whole = dev.get_bytes("/trackfile?track_id=" + tid);
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 100u);
  // Range bytes=10-99 is inclusive, so 90 bytes are expected: offsets 10 through 99.
  DeviceStream s = dev.stream("/trackfile?track_id=" + tid, 900, {{"Range", "bytes=10-99"}});
  // The first event carries only the status, 206 Partial Content. Later events carry body data
  // until next() returns empty.
  auto ev = s.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->status, 206);
  std::string part;
  while ((ev = s.next())) part += ev->data;
  EXPECT_EQ(part, whole->substr(10, 90));
  // A missing file: get_bytes gives nothing.
  EXPECT_FALSE(dev.get_bytes("/trackfile?track_id=" + b64id(999999)));
}

TEST_F(SimTest, RestoreModeAndTheDevicesOwnMessages) {
  REvodDevice dev = device();
  ASSERT_TRUE(dev.connect());
  // The simulator enters restore mode and stays there until closed.
  dev.start_restore();
  EXPECT_TRUE(sim_.in_restore());
  // Closing a restore that received no database: the device's message, verbatim.
  try {
    dev.close_restore();
    FAIL() << "no error";
  } catch (const REvodError& e) {
    EXPECT_STREQ(e.what(), "restore incomplete: no database received");
  }
}

// Each fault is registered on the simulator, and the exception text is compared with what a caller
// would see.
TEST_F(SimTest, FaultsReachTheCallerWorded) {
  REvodDevice dev = device();
  ASSERT_TRUE(dev.connect());
  // A status fault is worded as the operation, the HTTP status and the device's body text.
  sim_.add_fault({.target = "/upload", .kind = sim::FaultKind::kStatus, .status = 503, .body = "busy"});
  try {
    dev.upload_stem(b64id(1), file("x.wav", sine_wav(100)), "X");
    FAIL();
  } catch (const REvodError& e) {
    EXPECT_STREQ(e.what(), "upload failed HTTP 503: busy");
  }
  // A GraphQL error message becomes the exception text unchanged.
  sim_.add_fault({.target = "gql:projects", .kind = sim::FaultKind::kGqlError, .message = "disk full"});
  try {
    dev.projects();
    FAIL();
  } catch (const REvodError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  // A body cut after 100 bytes counts as a failed download, not a short file.
  sim_.add_fault({.target = "/database", .kind = sim::FaultKind::kCutBody, .bytes = 100});
  EXPECT_FALSE(dev.get_bytes("/database"));
  // An unparseable reply throws some std::exception, not necessarily REvodError.
  sim_.add_fault({.target = "/", .kind = sim::FaultKind::kGarbage});
  EXPECT_THROW(dev.projects(), std::exception);
}

// Subscribes over the simulator's websocket port, then checks delivery and automatic
// resubscription after the simulator drops the connection.
TEST_F(SimTest, PlayerStateSubscription) {
  PlayerStateMonitor m("127.0.0.1", 0, PlayerStateMonitor::WsPort{sim_.ws_port()});
  // A short reconnect pause keeps resubscription well inside the bounded wait below.
  m.reconnect_pause = 0.2;
  m.start();
  // Pushes a state until the monitor shows it (bounded; generous for loaded CI machines).
  const auto arrives = [&](int progress) {
    for (int i = 0; i < 200; ++i) {
      sim_.push_player_state({{"project_id", "MQ=="}, {"status", "play"}, {"progress", progress}});
      const Json state = m.snapshot()["state"];
      // value() yields 0 when progress is absent, so only the exact pushed value ends the loop.
      if (state.is_object() && state.value("progress", 0) == progress) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // Waits for the first subscription before pushing any state.
  ASSERT_TRUE(sim_.wait_ws_subscriptions(1, 10000ms));
  EXPECT_TRUE(arrives(42));
  EXPECT_TRUE(m.snapshot()["connected"].get<bool>());
  // Every client frame was masked, so the device did not close us.
  for (const auto& msg : sim_.ws_received()) EXPECT_TRUE(msg.masked);
  // The device closes the connection: the monitor subscribes again by itself.
  sim_.close_ws_clients();
  // A new value, 43, is used because 42 is already in the snapshot and would pass without a new
  // subscription.
  EXPECT_TRUE(arrives(43));
  m.stop();
}

}  // namespace
}  // namespace gv::device
