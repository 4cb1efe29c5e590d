// Deploy and pull end to end: loopback API, cloud simulator, device simulators.
#include <algorithm>
#include <atomic>
#include <future>

#include "agent_main/sync/sync_archive.h"
#include "agent_main/sync_fixture.h"
#include "agent_main/sync/sync_pull.h"
#include "common/text.h"
#include "platform/sha256.h"
#include "platform/zip_archive.h"
#include "platform/zip_stream_writer.h"

namespace gv::agent::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The restore uploads a device received: (file name, content type), in order.
std::vector<std::pair<std::string, std::string>> restore_uploads(const sim::RevodSim& dev) {
  // Only uploads to /restore_upload that got a 200 are taken, and from each only the parts named
  // "restore_file"; a part without a file name shows as "?".
  std::vector<std::pair<std::string, std::string>> out;
  for (const sim::Upload& u : dev.uploads()) {
    if (u.path != "/restore_upload" || u.status != 200) continue;
    for (const sim::MultipartPart& p : u.parts) {
      if (p.name == "restore_file") out.emplace_back(p.filename.value_or("?"), p.content_type);
    }
  }
  return out;
}

// True when every item of `want` appears in `seen`, in this order.
bool in_order(const std::vector<std::string>& want, const std::vector<std::string>& seen) {
  // The search resumes after each match, so other items may lie between matches, a repeated item
  // in `want` needs a repeated entry in `seen`, and an empty `want` is always true.
  auto it = seen.begin();
  for (const std::string& w : want) {
    it = std::find(it, seen.end(), w);
    if (it == seen.end()) return false;
    ++it;
  }
  return true;
}

// The GraphQL field names in the order the simulator logged them.
std::vector<std::string> gql_fields(const sim::RevodSim& dev) {
  std::vector<std::string> out;
  for (const sim::GqlCall& c : dev.gql_calls()) out.push_back(c.field);
  return out;
}

// A missing file gives "missing" instead of throwing, so two libraries that both lack a file still
// compare equal.
std::string sha256_of(const fs::path& file) { return fs::exists(file) ? sha256_file_hex(file) : "missing"; }

// Everything a library consists of, read off a device simulator: the tables
// the workflows touch and every stored file's bytes.
Json library_of(const sim::RevodSim& dev) {
  Json lib;
  lib["projects"] = dev.query("SELECT * FROM projects ORDER BY id");
  lib["tracks"] = dev.query("SELECT * FROM tracks ORDER BY id");
  lib["media"] = dev.query("SELECT * FROM media ORDER BY id");
  lib["config"] = dev.query("SELECT * FROM config ORDER BY name");
  Json files = Json::object();
  // Files are keyed by kind and row id, so a file stored under another id or with other bytes
  // changes the comparison.
  for (const Json& t : lib["tracks"]) {
    const long long id = t["id"].get<long long>();
    files["track " + std::to_string(id)] = sha256_of(dev.track_file(id));
  }
  for (const Json& m : lib["media"]) {
    const long long id = m["id"].get<long long>();
    files["media " + std::to_string(id)] = sha256_of(dev.media_file(id));
  }
  for (const Json& p : lib["projects"]) {
    const long long id = p["id"].get<long long>();
    // Only projects whose has_midi is not 0 are expected to carry a MIDI file.
    if (p["has_midi"] != 0) files["midi " + std::to_string(id)] = sha256_of(dev.midi_file(id));
  }
  lib["files"] = files;
  return lib;
}

class DeployTest : public SyncFixture {
 protected:
  // A library archive assembled from the sample device by the agent's own
  // snapshot writer.
  fs::path sample_archive() {
    const fs::path out = home_.path() / "sample.backup";
    device::REvodDevice dev("127.0.0.1", 0, device_->port());
    EXPECT_TRUE(dev.connect(2));
    assemble_device_backup(dev, out);
    dev.disconnect();
    // Clearing the log keeps the reads made to build the archive out of what the test later
    // inspects.
    device_->clear_log();
    return out;
  }

  // A second device with an empty library and the given firmware.
  std::unique_ptr<sim::RevodSim> blank_device(const std::string& firmware = "5.0.5") {
    // The blank device reboots 50 ms after being asked, so a test's wait for the reboot ends soon.
    auto d = std::make_unique<sim::RevodSim>(
        sim::Options{.sample = false, .firmware_version = firmware, .reboot_delay = 50ms});
    d->start();
    return d;
  }

  Seen deploy_and_wait(const Json& body) {
    // The start answer only says a deploy began; the final and earlier status records come from
    // wait_deploy.
    EXPECT_EQ(post_json("/revod/deploy", body), (Json{{"ok", true}, {"started", true}}));
    return wait_deploy();
  }
};

TEST_F(DeployTest, PullFromOneDeviceDeployToAnotherGivesTheSameLibrary) {
  // Pull the sample library to the cloud (device and cloud slow to answer, so
  // the poller sees every phase).
  device_->add_fault(sim::Fault{.target = "/", .kind = sim::FaultKind::kDelay, .times = 1, .delay = 150ms});
  // Each delay applies once, to the first request on its path.
  device_->add_fault(sim::Fault{.target = "/database", .kind = sim::FaultKind::kDelay, .times = 1, .delay = 150ms});
  cloud_.set_response_delay(150ms);
  EXPECT_EQ(post_json("/revod/pull", pull_body()), (Json{{"ok", true}, {"started", true}}));
  const Seen pulled = wait_pull();
  EXPECT_EQ(pulled.last["phase"], "done") << json_text(pulled.last);
  // A first snapshot of this cloud's library is saved as version 1.
  EXPECT_EQ(pulled.last["version"], 1);
  EXPECT_EQ(pulled.last["detail"], "Saved to the cloud as version 1.");
  EXPECT_EQ(pulled.last["songs_done"], pulled.last["songs_total"]);
  EXPECT_EQ(pulled.last["up_done"], pulled.last["up_total"]);
  EXPECT_TRUE(in_order(std::vector<std::string>{"device", "read", "upload", "done"}, pulled.phases))
      << json_text(Json(pulled.phases));
  EXPECT_FALSE(fs::exists(deploy_dir() / "device_snapshot.backup"));
  EXPECT_FALSE(device_->unlocked());  // re-locked before the upload
  const auto snaps = library_.ingested();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].content_type, "application/octet-stream");
  EXPECT_EQ(snaps[0].content_length, std::to_string(snaps[0].size));
  // In a pull, up_total counts the bytes of the snapshot, not its members.
  EXPECT_EQ(pulled.last["up_total"], snaps[0].size);
  {
    // Snapshot layout: "bbeatdb" first, songs in ascending id, media last.
    const std::vector<std::string> names = zip_member_names(snaps[0].file);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "bbeatdb");
    EXPECT_EQ(names.back(), "MQ==.png");
  }

  // Deploy that snapshot to a blank device.
  auto target = blank_device();
  // The agent is pointed at the blank target, and the cloud now serves the snapshot the pull
  // stored.
  configure(target->port());
  library_.set_library(snaps[0].file);
  // A cloud and a device slow to answer keep each phase visible to the poller.
  target->add_fault(sim::Fault{.target = "/", .kind = sim::FaultKind::kDelay, .times = 1, .delay = 150ms});
  target->add_fault(sim::Fault{.target = "/transfer_mode", .kind = sim::FaultKind::kDelay, .times = 1, .delay = 150ms});
  const Seen deployed = deploy_and_wait(deploy_body(cloud_.base_url()));
  EXPECT_EQ(deployed.last["phase"], "done") << json_text(deployed.last);
  EXPECT_EQ(deployed.last["finished"], true);
  EXPECT_EQ(deployed.last["detail"], "Done — the R.Evod is rebooting with your library.");
  EXPECT_EQ(deployed.last["device"], "127.0.0.1");
  EXPECT_EQ(deployed.last["up_done"], deployed.last["up_total"]);
  EXPECT_EQ(deployed.last["dl_done"], deployed.last["dl_total"]);
  EXPECT_TRUE(in_order(std::vector<std::string>{"download", "device", "connect", "restore", "done"},
                                  deployed.phases))
      << json_text(Json(deployed.phases));
  // The blank target and the library share firmware 5.0.5, so no confirm phase is expected.
  EXPECT_EQ(std::count(deployed.phases.begin(), deployed.phases.end(), "confirm"), 0);
  // The libraries are compared only after the reboot the deploy asks for.
  ASSERT_TRUE(target->wait_reboots(1, 10s));

  // The tables, every stored file's hash and the raw database image must all match the source
  // device.
  EXPECT_EQ(library_of(*target), library_of(*device_));
  EXPECT_EQ(target->database_image(), device_->database_image());

  // Restore sequence: startRestore, one upload per file with "bbeatdb" last, closeRestore.
  const auto fields = gql_fields(*target);
  // startRestore must appear, and closeRestore must be the last GraphQL field the target received.
  const auto start = std::find(fields.begin(), fields.end(), "startRestore");
  ASSERT_NE(start, fields.end());
  EXPECT_EQ(fields.back(), "closeRestore");
  const auto ups = restore_uploads(*target);
  // In a deploy, up_total counts files: one successful upload each.
  ASSERT_EQ(static_cast<long long>(ups.size()), deployed.last["up_total"].get<long long>());
  EXPECT_EQ(ups.back(), (std::pair<std::string, std::string>{"bbeatdb", "application/octet-stream"}));
  // Each upload's content type agrees with what restore_ctype gives for its name.
  for (const auto& [name, type] : ups) EXPECT_EQ(type, restore_ctype(name)) << name;

  // The downloaded library stays under its final name, and no partial download remains.
  EXPECT_TRUE(fs::exists(deploy_dir() / "library.backup"));
  EXPECT_FALSE(fs::exists(deploy_dir() / "library.backup.part"));

  // The ticket is a credential: never in a status record, a log line or a notification.
  const std::string shown = everything_shown() + json_text(deployed.last) + json_text(pulled.last);
  // Both the raw and the percent-encoded ticket are searched for, since either form could reach
  // the shown text.
  EXPECT_EQ(shown.find(kTicket), std::string::npos);
  EXPECT_EQ(shown.find(percent_encode(kTicket)), std::string::npos);
  // The closing call gets no clean reply because the device reboots, and that note must be among
  // the shown lines.
  EXPECT_NE(shown.find("closeRestore: no clean reply (device rebooting) — "), std::string::npos);
  target->stop();
}

// Files go to the device in archive order, song archives expanded in place with their directory
// entries skipped, a nested "nested.zip" sent as a plain file, and the database sent last.
TEST_F(DeployTest, UploadOrderAndContentTypesFollowTheArchive) {
  const std::string db = device_->database_image();
  const fs::path archive = home_.path() / "ordered.backup";
  {
    ZipWriter song_zip(home_.path() / "song.zip");
    song_zip.add_directory("inner/");
    song_zip.add_bytes("MQ==_MQ==.wav", "RIFF-one", ZipMethod::kDeflated);
    song_zip.add_bytes("MQ==_MQ==.json", R"({"wavepoints":[]})", ZipMethod::kStored);
    song_zip.add_bytes("nested.zip", "PK-not-really", ZipMethod::kStored);
    song_zip.close();
    ZipWriter zip(archive);
    zip.add_directory("folder/");
    zip.add_bytes("bbeatdb", db, ZipMethod::kDeflated);
    // The upper-case ".ZIP" is still opened as a song archive, since its members appear among the
    // uploads below.
    zip.add_file("MQ==.ZIP", home_.path() / "song.zip", ZipMethod::kStored);
    zip.add_bytes("MQ==.mid", "MThd", ZipMethod::kStored);
    zip.add_bytes("Mg==.mp4", std::string(300000, 'v'), ZipMethod::kStored);
    zip.add_bytes("chart.PDF", "%PDF", ZipMethod::kStored);
    zip.close();
  }
  // Seven uploads: the database, the song's three file members, MIDI, video and PDF.
  EXPECT_EQ(count_uploads(ZipReader(archive)), 7u);
  library_.set_library(archive);
  const Seen s = deploy_and_wait(deploy_body(cloud_.base_url()));
  EXPECT_EQ(s.last["phase"], "done") << json_text(s.last);
  EXPECT_EQ(s.last["up_total"], 7);
  EXPECT_EQ(s.last["detail"], "Done — the R.Evod is rebooting with your library.");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(restore_uploads(*device_),
            (std::vector<P>{{"MQ==_MQ==.wav", "audio/wave"},
                            {"MQ==_MQ==.json", "application/json"},
                            {"nested.zip", "application/octet-stream"},
                            {"MQ==.mid", "audio/midi"},
                            {"Mg==.mp4", "video/mp4"},
                            {"chart.PDF", "application/pdf"},
                            {"bbeatdb", "application/octet-stream"}}));
}

// A library at 5.0.5 and a device at 6.0.0 make the deploy stop at a confirm phase; one target
// serves all three cases.
TEST_F(DeployTest, FirmwareConfirmation) {
  const fs::path archive = sample_archive();
  library_.set_library(archive);
  auto target = blank_device("6.0.0");
  configure(target->port());

  // With no deploy waiting, a confirmation is refused with 409 and an error body.
  EXPECT_EQ(post("/revod/deploy/confirm", Json{{"ok", true}}).status, 409);
  EXPECT_EQ(parse_json(post("/revod/deploy/confirm", Json{{"ok", true}}).body),
            (Json{{"error", "no deploy is waiting for confirmation"}}));

  struct Case {
    const char* name;
    std::optional<Json> answer;  // none: let the wait time out
    std::string phase;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"false cancels", Json(false), "error",
       "Cancelled — the R.Evod firmware (6.0.0) differs from this library (5.0.5) and the restore wasn't confirmed."},
      {"no answer times out", std::nullopt, "error", "Timed out waiting for the firmware-mismatch confirmation."},
      {"any non-empty text confirms", Json("no"), "done", "Done — the R.Evod is rebooting with your library."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case without an answer gets the smaller second value, 0.5 against 10, and it is the
    // one expected to time out.
    configure(target->port(), c.answer ? 10 : 0.5);
    ASSERT_EQ(post_json("/revod/deploy", deploy_body(cloud_.base_url()))["ok"], true);
    // Polling stops once confirmation is asked for or the deploy is no longer active, so a deploy
    // that ends early fails the next assertion instead of hanging.
    const Seen waiting = poll("/revod/status", [](const Json& r) { return r.value("needs_confirm", false) || !r["active"].get<bool>(); });
    ASSERT_EQ(waiting.last["needs_confirm"], true) << json_text(waiting.last);
    EXPECT_EQ(waiting.last["phase"], "confirm");
    EXPECT_EQ(waiting.last["confirm_ok"], false);
    EXPECT_EQ(waiting.last["lib_version"], "5.0.5");
    EXPECT_EQ(waiting.last["dev_version"], "6.0.0");
    EXPECT_EQ(waiting.last["detail"], "Firmware check — waiting for your confirmation…");
    if (c.answer) {
      EXPECT_EQ(post_json("/revod/deploy/confirm", Json{{"ok", *c.answer}}), (Json{{"ok", true}}));
    }
    const Seen end = wait_deploy();
    EXPECT_EQ(end.last["phase"], c.phase);
    EXPECT_EQ(end.last["detail"], c.detail);
    EXPECT_EQ(end.last["needs_confirm"], false);
    // A cancelled or timed-out deploy never started a restore and re-locked the device.
    if (c.phase == "error") {
      EXPECT_EQ(end.last["error"], c.detail);
      const auto fields = gql_fields(*target);
      EXPECT_EQ(std::count(fields.begin(), fields.end(), "startRestore"), 0);
      // Not left in transfer mode.
      EXPECT_FALSE(target->unlocked());
    }
  }
  // Only the confirmed case restores, so one reboot is awaited.
  ASSERT_TRUE(target->wait_reboots(1, 10s));
  bool asked = false;
  // The notification log is drained, and one entry must be the request to confirm.
  for (const auto& [title, text] : NotificationLog::instance().take()) {
    asked |= title == "gigvane → R.Evod" && text == "Firmware differs — open gigvane to confirm the restore.";
  }
  EXPECT_TRUE(asked);
  target->stop();
}

}  // namespace
}  // namespace gv::agent::test
