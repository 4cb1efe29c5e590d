// The simulator's HTTP side: transfer mode, file GETs, uploads, restore, faults.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim_test_util.h"
#include "support/files.h"

namespace gv::sim::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::gv::test::read_text;

// The GraphQL request every unlock check sends; the simulator answers it with 403 while the API is
// locked and 200 once transfer mode has engaged.
const std::string kProbe = json_text(Json{{"query", "{ configs { name } }"}});

class SimTest : public ::testing::Test {
 protected:
  // Each test gets a freshly started simulator with the sample library, so the track, song and
  // media ids used below exist and the tracks table starts with eight rows.
  void SetUp() override { sim_.start(); }
  // Extra headers are pasted into the request head as given, so each one must end with CRLF, as
  // the Range case below does.
  RawReply get(const std::string& target, const std::string& headers = "") {
    return exchange(sim_.port(), get_request(target, headers));
  }
  // Only the status is kept: 403 means the API is locked, 200 means the query ran.
  int probe() { return exchange(sim_.port(), post_request("/", "application/json", kProbe)).status; }
  // The short reboot delay keeps the restore test's wait for the reboot well inside its
  // five-second limit.
  RevodSim sim_{Options{.sample = true, .reboot_delay = 50ms}};
};

// ------------------------------------------------------------ transfer mode --

TEST_F(SimTest, GraphqlIsRefusedUntilTransferModeAndAgainAfterExit) {
  // Before any transfer-mode request the API refuses GraphQL.
  EXPECT_EQ(probe(), 403);
  const std::string token = token_now();
  EXPECT_EQ(get("/transfer_mode?t=" + token).status, 200);
  EXPECT_EQ(probe(), 200);
  EXPECT_EQ(get("/exit_transfer_mode").status, 200);
  EXPECT_EQ(probe(), 403);
  // All three probes are logged, including the refused ones; each entry records whether the API
  // was locked at that moment and, for the unlocked one, the field it queried.
  const auto calls = sim_.gql_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].locked);
  EXPECT_FALSE(calls[1].locked);
  EXPECT_EQ(calls[1].field, "configs");
  // Only the entering request carries a token, so exactly one is recorded.
  EXPECT_EQ(sim_.transfer_tokens(), std::vector<std::string>{token});
}

TEST(SimTransferMode, EngagesOnlyWhenTheDeviceAllowsIt) {
  // Each case runs on its own simulator with its own options; after every step a probe shows
  // whether the API is unlocked, compared with unlocked_after at the same index.
  struct Case {
    const char* name;
    Options opt;
    std::vector<std::string> steps;  // "enter", "enter_bad", "exit", "wait" (then a plain GET /)
    // One expected lock state per step, so this vector must be as long as steps.
    std::vector<bool> unlocked_after;
  };
  // With transfer_failures = 2 the first two enters are answered but leave the API locked and the
  // third engages; with playing set no step ever unlocks; stuck_until_exit keeps failing enters
  // until an exit, after which the next enter works.
  const std::vector<Case> cases = {
      {"plain", {}, {"enter"}, {true}},
      {"token not a timestamp", {}, {"enter_bad"}, {false}},
      {"token check off", {.check_token = false}, {"enter_bad"}, {true}},
      {"playing", {.playing = true}, {"enter", "exit", "enter"}, {false, false, false}},
      {"two failures", {.transfer_failures = 2}, {"enter", "enter", "enter"}, {false, false, true}},
      {"stuck until exit", {.stuck_until_exit = true}, {"enter", "enter", "exit", "enter"}, {false, false, false, true}},
      // A quick re-enter after a session sticks until an exit; after the guard time it engages again.
      {"quick re-enter", {.reenter_guard = 400ms},
       {"enter", "exit", "enter", "enter", "exit", "wait", "enter"}, {true, false, false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RevodSim sim(c.opt);
    sim.start();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const std::string& s = c.steps[i];
      // The wait step sleeps and then sends a harmless GET / so every step still makes exactly one
      // request before its probe.
      if (s == "wait") std::this_thread::sleep_for(450ms);  // longer than the 400 ms guard
      // enter_bad sends base64 of a word rather than of the current time, which the token check
      // refuses unless check_token is off; plain enter uses a fresh token_now().
      const std::string target = s == "wait"        ? "/"
                                 : s == "exit"      ? "/exit_transfer_mode"
                                 : s == "enter_bad" ? "/transfer_mode?t=" + base64_encode("yesterday")
                                                    : "/transfer_mode?t=" + token_now();
      // Every step is answered 200, even an enter that does not engage, so only the probe that
      // follows shows the outcome.
      EXPECT_EQ(exchange(sim.port(), get_request(target)).status, 200);
      const int gql_status = exchange(sim.port(), post_request("/", "application/json", kProbe)).status;
      EXPECT_EQ(gql_status, c.unlocked_after[i] ? 200 : 403) << "after step " << i;
    }
  }
}

TEST_F(SimTest, RepliesCarryLengthAndTheDeviceClock) {
  sim_.set_clock(std::chrono::system_clock::from_time_t(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  RawReply r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["date"], "Sun, 06 Nov 1994 08:49:37 GMT");
  // Content-Length matches the number of body bytes actually received.
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  // kNoDate strips the Date header from the next reply to /.
  sim_.add_fault({.target = "/", .kind = FaultKind::kNoDate});
  EXPECT_EQ(get("/").headers.count("date"), 0u);
  // The fault is spent after one reply, so the Date header returns with the same fixed clock.
  EXPECT_EQ(get("/").headers["date"], "Sun, 06 Nov 1994 08:49:37 GMT");
}

// ------------------------------------------------------------------ files --

TEST_F(SimTest, FileGetsHonourRanges) {
  // The sample library's file for track 1 on disk is the reference every ranged reply is cut from.
  const std::string wav = read_text(sim_.track_file(1));
  // At least 1000 bytes, so the offsets 100 and size-10 used below fall inside the file.
  ASSERT_GT(wav.size(), 1000u);
  const std::string size = std::to_string(wav.size());
  struct Case {
    std::string range;
    int status;
    size_t first, count;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"", 200, 0, wav.size(), ""},
      {"bytes=0-15", 206, 0, 16, "bytes 0-15/" + size},
      {"bytes=100-", 206, 100, wav.size() - 100, "bytes 100-" + std::to_string(wav.size() - 1) + "/" + size},
      {"bytes=-10", 206, wav.size() - 10, 10, "bytes " + std::to_string(wav.size() - 10) + "-" +
                                                   std::to_string(wav.size() - 1) + "/" + size},
      {"bytes=10-999999999", 206, 10, wav.size() - 10, "bytes 10-" + std::to_string(wav.size() - 1) + "/" + size},
      {"bytes=999999999-", 416, 0, 0, "bytes */" + size},
      {"bytes=0-1,5-6", 200, 0, wav.size(), ""},  // several ranges: answered whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // When the case has no range, no Range header is sent at all, giving the plain 200 case.
    RawReply r = get("/trackfile?track_id=" + b64id(1), c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    // For the 416 case first and count are both zero, so the body must be empty and Content-Length
    // 0.
    EXPECT_EQ(r.body, wav.substr(c.first, c.count));
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.count));
    // Whole-file replies carry no Content-Range header.
    if (c.content_range.empty()) {
      EXPECT_EQ(r.headers.count("content-range"), 0u);
    } else {
      EXPECT_EQ(r.headers["content-range"], c.content_range);
    }
  }
}

TEST_F(SimTest, ServesEachKindOfFile) {
  struct Case {
    std::string target;
    int status;
    std::string starts_with;
  };
  // The database prefix is built with an explicit length of 16 because it ends in a NUL byte,
  // which converting the bare literal would drop. Error cases use an empty prefix, so only their
  // status is checked: an id absent from the library gives 404, while an id that is not base64, or
  // no id at all, gives 400.
  const std::vector<Case> cases = {
      {"/database", 200, std::string("SQLite format 3\0", 16)},
      {"/trackfile?track_id=" + b64id(4), 200, "RIFF"},
      {"/waveform?track_id=" + b64id(4), 200, "{\"wavepoints\": ["},
      {"/midifile?project_id=" + b64id(2), 200, "MThd"},
      {"/mediafile?media_id=" + b64id(1), 200, "\x89PNG"},
      {"/midifile?project_id=" + b64id(1), 404, ""},  // song 1 has no MIDI
      {"/trackfile?track_id=" + b64id(999), 404, ""},
      {"/trackfile?track_id=not-base64!", 400, ""},
      {"/trackfile", 400, ""},
      {"/nothing", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawReply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.substr(0, c.starts_with.size()), c.starts_with);
  }
}

TEST_F(SimTest, DatabaseImageIsAConsistentReadableCopy) {
  RawReply r = get("/database");
  ASSERT_EQ(r.status, 200);
  // The process id in the name keeps concurrent test processes from sharing one file.
  const fs::path tmp = fs::temp_directory_path() / ("revod-sim-image-" + std::to_string(::getpid()));
  // The temporary stream is flushed and closed at the end of this statement, so the whole image is
  // on disk before SQLite opens it.
  std::ofstream(tmp, std::ios::binary).write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
  sqlite3* db = nullptr;
  // Opened read-only: the check is that the served bytes alone form a usable database.
  ASSERT_EQ(sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT value FROM config WHERE name='version'", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "5.0.5");
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM tracks", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Eight tracks, the sample library's count that the upload tests below also rely on.
  EXPECT_EQ(sqlite3_column_int(st, 0), 8);
  sqlite3_finalize(st);
  sqlite3_close(db);
  fs::remove(tmp);
}

// ---------------------------------------------------------------- uploads --

TEST_F(SimTest, EachUploadKindIsStoredAndAnswered) {
  // Uploads need transfer mode; unlock puts the simulator into it.
  unlock(sim_);
  const std::string wav = test_wav(4000);
  // Five form fields, then the file part; the track name holds non-ASCII UTF-8 bytes to check that
  // they are stored unchanged.
  const std::string stem_body = multipart("----b1",
                                          {{"project_id", b64id(2)},
                                           {"track_name", "B\xC3\xA4ss"},
                                           {"extra_track", "true"},
                                           {"output_device", "2"},
                                           {"track_output", "[true, false]"}},
                                          "track_file", "stem.wav", "audio/wav", wav);
  RawReply r = exchange(sim_.port(), post_request("/upload", "multipart/form-data; boundary=----b1", stem_body));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json stem = parse_json(r.body);
  // Ids in replies are base64 of the decimal id, so decoding and stoll give the numeric id that
  // track_file and the SQL below take.
  const auto tid = std::stoll(base64_decode(stem["track_id"].get<std::string>()));
  EXPECT_EQ(read_text(sim_.track_file(tid)), wav);
  // query runs SQL on the simulator's library and returns the rows as JSON objects keyed by column
  // name.
  const Json row = sim_.query("SELECT id_project, name, extra_track, output_device, output, ord FROM tracks WHERE id=" +
                              std::to_string(tid));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["id_project"], 2);
  EXPECT_EQ(row[0]["name"], "B\xC3\xA4ss");
  // The "true" and "2" form values are stored as integers, while track_output keeps its JSON text
  // exactly as sent.
  EXPECT_EQ(row[0]["extra_track"], 1);
  EXPECT_EQ(row[0]["output_device"], 2);
  EXPECT_EQ(row[0]["output"], "[true, false]");
  EXPECT_EQ(row[0]["ord"], 4);  // after the song's three tracks

  const std::string video(3000, 'v');
  // media_length is sent as a form field and comes back as the reply's duration.
  r = exchange(sim_.port(), post_request("/upload_media", "multipart/form-data; boundary=----m",
                                         multipart("----m", {{"media_length", "12"}}, "media_file", "clip.MOV",
                                                   "video/quicktime", video)));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json media = parse_json(r.body);
  EXPECT_EQ(media["success"], true);
  EXPECT_EQ(media["duration"], 12);
  const auto mid = std::stoll(base64_decode(media["media_id"].get<std::string>()));
  // The stored file is named by the new id with the upload's extension lower-cased, so clip.MOV
  // becomes <id>.mov.
  EXPECT_EQ(sim_.media_file(mid).filename().string(), std::to_string(mid) + ".mov");
  EXPECT_EQ(read_text(sim_.media_file(mid)), video);

  // A tiny PDF with a binary comment line, so the stored copy must match byte for byte.
  const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
  r = exchange(sim_.port(), post_request("/upload_pdf", "multipart/form-data; boundary=----p",
                                         multipart("----p", {{"project_id", b64id(1)}, {"pdf_name", "Chart"}},
                                                   "pdf_file", "chart.pdf", "application/pdf", pdf)));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json chart = parse_json(r.body);
  EXPECT_EQ(chart["success"], true);
  // The reply echoes the project id in its base64 form.
  EXPECT_EQ(chart["project_id"], b64id(1));
  EXPECT_EQ(read_text(sim_.pdf_file(std::stoll(base64_decode(chart["pdf_id"].get<std::string>())))), pdf);

  // The simulator logs each upload with its raw body, boundary and parsed parts, in arrival order.
  const auto ups = sim_.uploads();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0].raw_body, stem_body);
  EXPECT_EQ(ups[0].boundary, "----b1");
  // Five fields plus the file make six parts, so index 5 is the file; in the media upload the
  // single field comes first and the file is index 1.
  ASSERT_EQ(ups[0].parts.size(), 6u);
  EXPECT_EQ(ups[0].parts[5].filename, "stem.wav");
  EXPECT_EQ(ups[0].parts[5].content_type, "audio/wav");
  EXPECT_EQ(ups[1].parts[1].filename, "clip.MOV");
}

TEST_F(SimTest, BadUploadsAreRefused) {
  const std::string good_fields_pid = b64id(1);
  // Builds a stem upload with boundary XyZ for a given song id and file bytes; good is the variant
  // that passes every check once unlocked.
  auto stem = [&](const std::string& pid, const std::string& data) {
    return multipart("XyZ", {{"project_id", pid}, {"track_name", "T"}, {"extra_track", "false"}, {"output_device", "0"}},
                     "track_file", "stem.wav", "audio/wav", data);
  };
  const std::string good = stem(good_fields_pid, test_wav(100));
  struct Case {
    const char* name;
    bool unlock;
    std::string content_type;
    std::string body;
    int status;
  };
  // The locked case sends the good body and gets 403; each unlocked case differs from good in one
  // way. A bare "77" is not base64 and gives 400, while b64id(77) decodes to an id with no song
  // and gives 404.
  const std::vector<Case> cases = {
      {"locked", false, "multipart/form-data; boundary=XyZ", good, 403},
      {"no boundary", true, "multipart/form-data", good, 400},
      {"not multipart", true, "application/json", "{}", 400},
      {"no closing delimiter", true, "multipart/form-data; boundary=XyZ", good.substr(0, good.size() - 8), 400},
      {"not a WAV", true, "multipart/form-data; boundary=XyZ", stem(good_fields_pid, "ID3 mp3 bytes"), 415},
      {"unknown song", true, "multipart/form-data; boundary=XyZ", stem(b64id(77), test_wav(100)), 404},
      {"bad song id", true, "multipart/form-data; boundary=XyZ", stem("77", test_wav(100)), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lock state is set per case because all cases share one simulator; the locked case leaves
    // transfer mode first.
    if (c.unlock) unlock(sim_);
    else exchange(sim_.port(), get_request("/exit_transfer_mode"));
    RawReply r = exchange(sim_.port(), post_request("/upload", c.content_type, c.body));
    EXPECT_EQ(r.status, c.status) << r.body;
    // Each refusal here carries a JSON body with an error member.
    EXPECT_TRUE(parse_json(r.body).contains("error"));
  }
  // Still the sample's eight tracks: no refused upload left a row behind.
  EXPECT_EQ(sim_.query("SELECT count(*) AS n FROM tracks")[0]["n"], 8);
}

// ---------------------------------------------------------------- restore --

// A library made here, not by the simulator: one song with one track.
std::string make_library_image(const fs::path& dir) {
  // The file lives in the caller's directory, which the caller removes afterwards.
  const fs::path p = dir / "lib.db";
  sqlite3* db = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  // A minimal schema: project 12 with media 3 and a MIDI flag, and track 40; the restore test
  // names its uploaded files after these ids and reads them back by them.
  EXPECT_EQ(sqlite3_exec(db,
                         "CREATE TABLE config(name TEXT, value TEXT);"
                         "INSERT INTO config VALUES('version', '6.1.0');"
                         "CREATE TABLE projects(id INTEGER PRIMARY KEY, name TEXT, id_media INTEGER, has_midi INTEGER);"
                         "INSERT INTO projects VALUES(12, 'Restored Song', 3, 1);"
                         "CREATE TABLE tracks(id INTEGER PRIMARY KEY, id_project INTEGER, ord INTEGER, name TEXT);"
                         "INSERT INTO tracks VALUES(40, 12, 1, 'Only');"
                         "CREATE TABLE media(id INTEGER PRIMARY KEY, name TEXT, extension TEXT);"
                         "INSERT INTO media VALUES(3, 'Backdrop', 'mp4');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Returns the database file's bytes, the image later uploaded as bbeatdb.
  return read_text(p);
}

RawReply restore_upload(const RevodSim& sim, const std::string& name, const std::string& data) {
  // One file part and no form fields; the part's filename is the name the simulator files the
  // upload under.
  const std::string b = "----tarnwellrestore9f2a1c";
  return exchange(sim.port(), post_request("/restore_upload", "multipart/form-data; boundary=" + b,
                                           multipart(b, {}, "restore_file", name, "application/octet-stream", data)));
}

TEST_F(SimTest, RestoreReplacesTheLibraryAndDropsTheCloseAnswer) {
  // The process id in the directory name keeps concurrent runs apart.
  const fs::path dir = fs::temp_directory_path() / ("revod-sim-restore-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string image = make_library_image(dir);
  const std::string wav = test_wav(2000), wave = "{\"wavepoints\": [0.5]}", mid = "MThd-test", mp4 = "mp4-bytes";
  unlock(sim_);

  EXPECT_EQ(restore_upload(sim_, "bbeatdb", image).status, 409);  // not in restore mode yet
  EXPECT_EQ(gql(sim_, "mutation { startRestore }")["data"]["startRestore"], true);
  EXPECT_TRUE(sim_.in_restore());
  // A name with a parent-directory step is refused with 400.
  EXPECT_EQ(restore_upload(sim_, "../escape", "x").status, 400);
  // closeRestore before the database arrived is refused and nothing reboots.
  EXPECT_EQ(gql(sim_, "mutation { closeRestore }")["errors"][0]["message"], "restore incomplete: no database received");
  // Names follow the pattern project_track.wav and project_track.json for a track's audio and
  // waveform, project.mid for MIDI, media.ext for media, and bbeatdb for the database.
  const std::vector<std::pair<std::string, std::string>> files = {
      {b64id(12) + "_" + b64id(40) + ".wav", wav}, {b64id(12) + "_" + b64id(40) + ".json", wave},
      {b64id(12) + ".mid", mid}, {b64id(3) + ".mp4", mp4}, {"bbeatdb", image}};
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(restore_upload(sim_, name, data).status, 200);
  }
  // Only the five accepted files are held; the 409 and 400 uploads left nothing behind.
  ASSERT_EQ(sim_.restore_files().size(), files.size());

  // Sent with exchange rather than gql so the empty raw reply can be checked.
  const RawReply close = exchange(sim_.port(), post_request("/", "application/json",
                                                            json_text(Json{{"query", "mutation { closeRestore }"}})));
  EXPECT_EQ(close.raw, "");  // the device went down without answering
  // The reboot follows after the fixture's 50 ms delay; five seconds is only the upper bound of
  // the wait.
  ASSERT_TRUE(sim_.wait_reboots(1, 5s));

  // A reboot clears both transfer mode and restore mode, so the test has to unlock again before
  // querying.
  EXPECT_FALSE(sim_.unlocked());
  EXPECT_FALSE(sim_.in_restore());
  unlock(sim_);
  const Json projects = gql(sim_, "{ projects{ id name length_sec has_midi media{ id name } tracks{ id } } }");
  ASSERT_EQ(projects["data"]["projects"].size(), 1u) << json_text(projects);
  EXPECT_EQ(projects["data"]["projects"][0]["name"], "Restored Song");
  EXPECT_EQ(projects["data"]["projects"][0]["tracks"][0]["id"], b64id(40));
  EXPECT_EQ(get("/trackfile?track_id=" + b64id(40)).body, wav);
  EXPECT_EQ(get("/waveform?track_id=" + b64id(40)).body, wave);
  EXPECT_EQ(get("/midifile?project_id=" + b64id(12)).body, mid);
  EXPECT_EQ(get("/mediafile?media_id=" + b64id(3)).body, mp4);
  // Track 1 existed only in the sample library that the restore replaced.
  EXPECT_EQ(get("/trackfile?track_id=" + b64id(1)).status, 404);  // the old library is gone
  // The config table now comes from the uploaded image.
  EXPECT_EQ(sim_.query("SELECT value FROM config WHERE name='version'")[0]["value"], "6.1.0");
  fs::remove_all(dir);
}

// ----------------------------------------------------------------- faults --

TEST(SimFaults, ParsesTheCommandLineForm) {
  // The form is target:kind, an optional :argument, then xN for the number of uses, +N for
  // requests to pass before acting, and %N to act on every Nth; here status 503, used twice.
  const Fault a = parse_fault("/upload:status:503x2");
  EXPECT_EQ(a.target, "/upload");
  EXPECT_EQ(a.kind, FaultKind::kStatus);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.times, 2);
  // The target keeps its own colon, gql: plus a field name; without xN a fault is used once.
  const Fault b = parse_fault("gql:closeRestore:drop_after");
  EXPECT_EQ(b.target, "gql:closeRestore");
  EXPECT_EQ(b.kind, FaultKind::kDropAfter);
  EXPECT_EQ(b.times, 1);
  // slow's argument is a delay in milliseconds; x-1 means no limit on uses.
  const Fault c = parse_fault("/database:slow:5x-1+1");
  EXPECT_EQ(c.delay, std::chrono::milliseconds(5));
  EXPECT_EQ(c.times, -1);
  EXPECT_EQ(c.skip, 1);
  EXPECT_EQ(parse_fault("gql:configs:gql_error:boom").message, "boom");
  // * is the target matching every request.
  const Fault d = parse_fault("*:dropx-1%7");
  EXPECT_EQ(d.target, "*");
  EXPECT_EQ(d.kind, FaultKind::kDrop);
  EXPECT_EQ(d.times, -1);
  EXPECT_EQ(d.every, 7);
  EXPECT_EQ(parse_fault("/trackfile:empty_body+2").kind, FaultKind::kEmptyBody);
  // Each of these throws: empty text, no kind, an unknown kind, a non-numeric status, an argument
  // given to drop, and every set to 0.
  for (const char* bad : {"", "/upload", "/upload:explode", "/upload:status:abc", "/upload:drop:7", "/:drop%0"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_fault(bad), std::invalid_argument);
  }
}

TEST_F(SimTest, FaultsShapeTheReplyAsTheySay) {
  // Size of the full database image, the reference for every length check below.
  const std::string image_len = std::to_string(sim_.database_image().size());
  struct Case {
    const char* name;
    Fault fault;
    std::function<void(const RawReply&)> check;
  };
  // With no kind given the fault still yields its status. stall sends 10 body bytes and then
  // waits, so only those 10 arrive as the body; delay on * holds back the reply to /database too
  // but leaves it intact.
  const std::vector<Case> cases = {
      {"status", {.target = "/database", .status = 503},
       [](const RawReply& r) { EXPECT_EQ(r.status, 503); }},
      {"drop", {.target = "/database", .kind = FaultKind::kDrop}, [](const RawReply& r) { EXPECT_EQ(r.raw, ""); }},
      {"cut head", {.target = "/database", .kind = FaultKind::kCutHead, .bytes = 20},
       [](const RawReply& r) {
         // cut head sends only 20 raw bytes, so no complete head arrives.
         EXPECT_EQ(r.raw.size(), 20u);
         EXPECT_FALSE(r.complete_head);
       }},
      {"cut body", {.target = "/database", .kind = FaultKind::kCutBody, .bytes = 100},
       [&](const RawReply& r) {
         // cut body sends the full head with the real Content-Length but only 100 body bytes.
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.headers.at("content-length"), image_len);
         EXPECT_EQ(r.body.size(), 100u);
       }},
      {"stall", {.target = "/database", .kind = FaultKind::kStall, .bytes = 10, .delay = 50ms},
       [](const RawReply& r) { EXPECT_EQ(r.body.size(), 10u); }},
      {"wrong length", {.target = "/database", .kind = FaultKind::kWrongLength, .length_delta = 50},
       [&](const RawReply& r) {
         // wrong length makes Content-Length claim 50 bytes more than the body actually sent.
         EXPECT_EQ(r.headers.at("content-length"), std::to_string(std::stoul(image_len) + 50));
         EXPECT_EQ(std::to_string(r.body.size()), image_len);
       }},
      {"garbage", {.target = "/database", .kind = FaultKind::kGarbage, .bytes = 40},
       [](const RawReply& r) {
         EXPECT_EQ(r.raw.size(), 40u);
         // The 40 garbage bytes do not parse as a status line, so status stays 0.
         EXPECT_EQ(r.status, 0);
       }},
      {"slow", {.target = "/database", .kind = FaultKind::kSlow, .chunk = 4096, .delay = 1ms},
       [&](const RawReply& r) {
         // slow sends the body in 4096-byte chunks with a 1 ms pause between them; slow but
         // complete.
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(std::to_string(r.body.size()), image_len);
       }},
      {"delay", {.target = "*", .kind = FaultKind::kDelay, .delay = 10ms},
       [](const RawReply& r) { EXPECT_EQ(r.status, 200); }},
      {"empty body", {.target = "/database", .kind = FaultKind::kEmptyBody},
       [](const RawReply& r) {
         // empty body keeps status 200 but sends a zero length and no bytes.
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.headers.at("content-length"), "0");
         EXPECT_EQ(r.body, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are cleared per case so each check sees only its own fault.
    sim_.clear_faults();
    sim_.add_fault(c.fault);
    c.check(get("/database"));
    const RawReply after = get("/database");  // one use only: the next reply is whole again
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(std::to_string(after.body.size()), image_len);
  }
}

TEST_F(SimTest, FaultCountsSkipsAndGraphqlTargets) {
  unlock(sim_);
  // skip 1 lets the first request through, then two 500s, then the fault is spent: 200, 500, 500,
  // 200.
  sim_.add_fault({.target = "/transfer_mode", .kind = FaultKind::kStatus, .skip = 1, .times = 2, .status = 500});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(get("/transfer_mode?t=" + token_now()).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 500, 500, 200}));
  // Every third request after the first, for ever; a later fault sees the ones it passes on.
  sim_.clear_faults();
  // Trace for nine requests: the first fault passes request 0, then acts on every third after it,
  // requests 3 and 6, and passes the rest on; the second fault sees 0, 1, 2, 4, 5, 7, 8 and
  // answers the first two of those with 502, giving 502, 502, 200, 503, 200, 200, 503, 200, 200.
  sim_.add_fault(parse_fault("/:status:503x-1+1%3"));
  sim_.add_fault(parse_fault("/:status:502x2"));
  statuses.clear();
  for (int i = 0; i < 9; ++i) statuses.push_back(get("/").status);
  EXPECT_EQ(statuses, (std::vector<int>{502, 502, 200, 503, 200, 200, 503, 200, 200}));
  sim_.clear_faults();

  // A gql: target names a GraphQL field; times -1 keeps the fault for every call to it.
  sim_.add_fault({.target = "gql:configs", .kind = FaultKind::kGqlError, .times = -1, .message = "device busy"});
  const Json err = gql(sim_, "{ configs{ name value } }");
  EXPECT_EQ(err["errors"][0]["message"], "device busy");
  // The faulted field gets the error message and null data.
  EXPECT_TRUE(err["data"].is_null());
  EXPECT_EQ(gql(sim_, "{ nets{ known ssid } }")["errors"], nullptr);  // other fields are untouched

  // drop_after: the mutation happens, its answer never comes.
  sim_.add_fault({.target = "gql:setConfig", .kind = FaultKind::kDropAfter});
  // Variables travel in their own member, as in a normal GraphQL request.
  RawReply r = exchange(sim_.port(), post_request("/", "application/json",
                                                        json_text(Json{{"query", "mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }"},
                                                                       {"variables", {{"n", "brightness"}, {"v", "11"}}}})));
  EXPECT_EQ(r.raw, "");
  // The stored value shows setConfig ran although no reply came.
  EXPECT_EQ(sim_.query("SELECT value FROM config WHERE name='brightness'")[0]["value"], "11");
}

}  // namespace
}  // namespace gv::sim::test
