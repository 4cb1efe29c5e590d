// Every failure row of deploy and pull, driven by the simulators' fault
// switches: the exact text, `active` false afterwards, no partial file left,
// the device re-locked where the workflow says so, and a new sync able to
// start.
#include <chrono>
#include <thread>

#include "agent_main/sync_fixture.h"
#include "agent_main/sync/sync_pull.h"
#include "common/text.h"
#include "platform/zip_archive.h"
#include "platform/zip_stream_writer.h"

namespace gv::agent::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SyncFailureTest : public SyncFixture {
 protected:
  // The archive is built once per test and then reused. Clearing the log keeps the reads that
  // built it out of the checks.
  fs::path sample_archive() {
    const fs::path out = home_.path() / "sample.backup";
    if (fs::exists(out)) return out;
    device::REvodDevice dev("127.0.0.1", 0, device_->port());
    EXPECT_TRUE(dev.connect(2));
    assemble_device_backup(dev, out);
    dev.disconnect();
    device_->clear_log();
    return out;
  }
  Json run_deploy(const Json& body) {
    // Both helpers return only the last status record the wait saw.
    const Json started = post_json("/revod/deploy", body);
    EXPECT_EQ(started, (Json{{"ok", true}, {"started", true}}));
    return wait_deploy().last;
  }
  Json run_pull(const Json& body) {
    const Json started = post_json("/revod/pull", body);
    EXPECT_EQ(started, (Json{{"ok", true}, {"started", true}}));
    return wait_pull().last;
  }
  // A failed run shows the same text as error and detail, is no longer active and is not finished.
  void expect_error(const Json& rec, const std::string& text) {
    EXPECT_EQ(rec["active"], false);
    EXPECT_EQ(rec["phase"], "error");
    EXPECT_EQ(rec["error"], text);
    EXPECT_EQ(rec["detail"], text);
    EXPECT_EQ(rec["finished"], false);
  }
};

// Every case fails before the device is touched: the download is cut short, refused, no zip
// archive, or lacks the database.
TEST_F(SyncFailureTest, DeployFailuresBeforeTheDevice) {
  const fs::path good = sample_archive();
  library_.set_library(good);
  // The good archive's size is the expected total in the "cut short" text.
  const std::string size = std::to_string(fs::file_size(good));
  // A library.backup from an earlier deploy, kept unless a new download
  // completes and is verified.
  fs::create_directories(deploy_dir());
  // Every failed download must leave this earlier file untouched.
  write_file(deploy_dir() / "library.backup", "earlier library");

  const fs::path garbage = home_.path() / "garbage.backup";
  write_file(garbage, "this is not a zip archive at all");
  const fs::path no_db = home_.path() / "nodb.backup";
  {
    ZipStreamWriter z(no_db);
    z.add("MQ==.mid", "MThd");
    z.close();
  }
  const std::string url_base = cloud_.base_url() + "/_gigvane/agent/revod/library.backup";

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  // Each `arrange` sets one fault or one library to serve, and `text` is the exact error expected.
  const std::vector<Case> cases = {
      {"cut short", [&] { cloud_.cut_next(600); },
       "download incomplete (600 of " + size + " bytes) — check your connection and retry"},
      {"cloud failure", [&] { cloud_.fail_next(502); }, "HTTP 502 from " + url_base},
      {"not a zip archive", [&] { library_.set_library(garbage); },
       "not a zip archive: " + (deploy_dir() / "library.backup.part").string()},
      {"no database", [&] { library_.set_library(no_db); },
       "the downloaded library is incomplete (no database) — please retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Json rec = run_deploy(deploy_body(cloud_.base_url()));
    expect_error(rec, c.text);
    // No partial download remains, the earlier library is unchanged, and the device got no GraphQL
    // call.
    EXPECT_FALSE(fs::exists(deploy_dir() / "library.backup.part"));
    EXPECT_EQ(read_file(deploy_dir() / "library.backup"), "earlier library");
    EXPECT_TRUE(device_->gql_calls().empty());
    // Faults and the served library are reset so each case starts from the same state.
    cloud_.clear_faults();
    library_.set_library(good);
  }
  // A new deploy starts and succeeds after all of that.
  const Json rec = run_deploy(deploy_body(cloud_.base_url()));
  EXPECT_EQ(rec["phase"], "done") << json_text(rec);
  const std::string shown = everything_shown();
  // Failures reach the log line and the notification with their text; the percent-encoded ticket
  // appears nowhere.
  EXPECT_NE(shown.find("deploy failed: download incomplete (600 of "), std::string::npos);
  EXPECT_NE(shown.find("gigvane → R.Evod: Deploy failed: HTTP 502 from " + url_base + "\n"), std::string::npos);
  EXPECT_EQ(shown.find(percent_encode(kTicket)), std::string::npos);
}

TEST_F(SyncFailureTest, DeployFailuresAtTheDevice) {
  library_.set_library(sample_archive());
  // A name holding double quotes, which the upload's header can't carry.
  const std::string bad_name = "MQ==_\"x\".wav";
  const fs::path unsendable = home_.path() / "unsendable.backup";
  {
    ZipStreamWriter song;
    song.add(bad_name, "RIFF");
    song.close();
    ZipStreamWriter z(unsendable);
    z.add("bbeatdb", device_->database_image());
    z.add("MQ==.zip", song.take());
    z.close();
  }
  struct Case {
    const char* name;
    std::function<Json()> body;  // arranges the fault and gives the request
    std::string text;
    bool relocked;
  };
  const std::vector<Case> cases = {
      {"nothing discovered",
       [&] {
         SyncConfig c = sync_config();
         // Discovery finds nothing, whatever time it is given.
         c.discover = [](double) { return std::optional<device::REvodDevice>(); };
         set_sync_config(c);
         return Json{{"base", cloud_.base_url()}, {"ticket", kTicket}};
       },
       "No R.Evod found on your network. Put it on the same Wi-Fi and try again.", false},
      {"found but unreachable",
       [&] {
         // The agent is pointed at port 1, where no device is expected to answer.
         configure(1);
         return deploy_body(cloud_.base_url());
       },
       "Found a R.Evod but couldn't reach it — check the network and try again.", false},
      {"uploads fail three times",
       [&] {
         // Three 503 answers to uploads in a row end the deploy; the error then starts with
         // "restore_upload(" and ends with ") failed: HTTP 503".
         device_->add_fault(sim::Fault{.target = "/restore_upload", .kind = sim::FaultKind::kStatus, .times = 3,
                                       .status = 503});
         return deploy_body(cloud_.base_url());
       },
       "", true},
      {"device vanishes mid-restore",
       [&] {
         // The first upload goes through and the next three requests are dropped, so the device
         // vanishes after the restore began.
         device_->add_fault(sim::Fault{.target = "/restore_upload", .kind = sim::FaultKind::kDrop, .skip = 1, .times = 3});
         return deploy_body(cloud_.base_url());
       },
       "", true},
      {"a name that cannot travel in the upload's header",
       [&] {
         library_.set_library(unsendable);
         return deploy_body(cloud_.base_url());
       },
       "This library can't be sent to the R.Evod: the file name “" + bad_name +
           "” holds a line break or a double quote. Nothing was changed on the R.Evod.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case points the agent back at the sample device and clears its log, so checks see only
    // this run.
    configure(device_->port());
    device_->clear_log();
    const Json rec = run_deploy(c.body());
    EXPECT_EQ(rec["active"], false);
    EXPECT_EQ(rec["phase"], "error");
    if (!c.text.empty()) {
      expect_error(rec, c.text);
    } else {
      // An empty expected text means only the "restore_upload(" prefix is checked.
      EXPECT_EQ(rec["error"].get<std::string>().rfind("restore_upload(", 0), 0u) << json_text(rec);
    }
    if (std::string(c.name) == "uploads fail three times") {
      EXPECT_EQ(rec["error"].get<std::string>().substr(rec["error"].get<std::string>().find(") failed: ")),
                ") failed: HTTP 503");
    }
    EXPECT_FALSE(fs::exists(deploy_dir() / "library.backup.part"));
    if (c.relocked) {
      EXPECT_FALSE(device_->unlocked());
    }
    // The bad name is found before startRestore, so the device got no upload at all.
    if (std::string(c.name).find("cannot travel") != std::string::npos) {
      for (const auto& call : device_->gql_calls()) EXPECT_NE(call.field, "startRestore");
      EXPECT_TRUE(device_->uploads().empty());
    }
    device_->clear_faults();
    library_.set_library(sample_archive());
  }
}

TEST_F(SyncFailureTest, PullFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"database not served",
       [&] { device_->add_fault(sim::Fault{.target = "/database", .kind = sim::FaultKind::kStatus, .status = 500}); },
       "couldn't read the device database"},
      {"stem cut short",
       [&] { device_->add_fault(sim::Fault{.target = "/trackfile", .kind = sim::FaultKind::kCutBody, .bytes = 100}); },
       "couldn't read a stem off the R.Evod (song 1, track 1) — aborted to avoid saving an incomplete library"},
      {"media not served",
       [&] { device_->add_fault(sim::Fault{.target = "/mediafile", .kind = sim::FaultKind::kStatus, .status = 404}); },
       "couldn't read a video/media file off the R.Evod (media 1) — aborted to avoid saving an incomplete library"},
      // A 200 without a byte is no file: the library would be saved without its audio.
      {"database served empty",
       [&] { device_->add_fault(sim::Fault{.target = "/database", .kind = sim::FaultKind::kEmptyBody}); },
       "couldn't read the device database"},
      {"stem served empty",
       [&] { device_->add_fault(sim::Fault{.target = "/trackfile", .kind = sim::FaultKind::kEmptyBody, .skip = 1}); },
       "couldn't read a stem off the R.Evod (song 1, track 2) — aborted to avoid saving an incomplete library"},
      {"media served empty",
       [&] { device_->add_fault(sim::Fault{.target = "/mediafile", .kind = sim::FaultKind::kEmptyBody}); },
       "couldn't read a video/media file off the R.Evod (media 1) — aborted to avoid saving an incomplete library"},
      {"database without tables",
       [&] { device_->add_fault(sim::Fault{.target = "/database", .kind = sim::FaultKind::kStatus, .status = 200,
                                           .body = "SQLite format 3 but not really"}); },
       ""},
      {"cloud says no", [&] { library_.set_ingest_error("quota exceeded"); }, "quota exceeded"},
      {"cloud answers garbage", [&] { library_.set_ingest_raw("<html>oops</html>"); },
       "The cloud's answer to the snapshot upload couldn't be read."},
      {"cloud fails", [&] { cloud_.fail_next(500); },
       "HTTP 500 from " + cloud_.base_url() + "/_gigvane/agent/revod/ingest"},
  };
  // `stored` counts snapshots the cloud should hold: a refusal or an unreadable answer still
  // follows a received upload, while an HTTP 500 stores nothing.
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const Json rec = run_pull(pull_body());
    EXPECT_EQ(rec["active"], false);
    EXPECT_EQ(rec["phase"], "error");
    if (!c.text.empty()) expect_error(rec, c.text);
    EXPECT_FALSE(rec["error"].get<std::string>().empty());
    // A failed pull leaves no local snapshot behind.
    EXPECT_FALSE(fs::exists(deploy_dir() / "device_snapshot.backup"));
    // Whether the library was read or not, the device is not left in transfer mode.
    EXPECT_FALSE(device_->unlocked());
    // Cases whose name begins with "cloud" got as far as the upload.
    const bool reached_cloud = std::string(c.name).rfind("cloud", 0) == 0;
    // Nothing partial is ever uploaded; the cloud keeps what it received.
    if (reached_cloud && std::string(c.name) != "cloud fails") ++stored;
    EXPECT_EQ(library_.ingested().size(), stored);
    device_->clear_faults();
    cloud_.clear_faults();
    library_.set_ingest_error(std::nullopt);
    library_.set_ingest_raw(std::nullopt);
  }
  // Then a pull succeeds, with the version as the cloud sent it. A waveform
  // served empty is no failure: its member holds the empty overview.
  library_.set_ingest_version_json("7");
  device_->add_fault(sim::Fault{.target = "/waveform", .kind = sim::FaultKind::kEmptyBody});
  const Json rec = run_pull(pull_body());
  EXPECT_EQ(rec["phase"], "done");
  EXPECT_EQ(rec["version"], 7);
  EXPECT_EQ(rec["detail"], "Saved to the cloud as version 7.");
  ASSERT_EQ(library_.ingested().size(), stored + 1);
  {
    const ZipReader snapshot(library_.ingested().back().file);
    const ZipReader song(snapshot, "MQ==.zip");
    EXPECT_EQ(song.read("MQ==_MQ==.json"), R"({"wavepoints":[]})");
    // The second stem's waveform is served normally, so its overview is not the empty one.
    EXPECT_NE(song.read("MQ==_Mg==.json"), R"({"wavepoints":[]})");
    EXPECT_FALSE(song.read("MQ==_MQ==.wav").empty());
  }
  // The worker publishes "done" a moment before its closing notification.
  const std::string done_note = "R.Evod → gigvane: ✓ R.Evod saved to the cloud (version 7).\n";
  std::string shown = everything_shown();
  // Up to 500 tries 10 ms apart, about five seconds, each adding what is shown now to `shown`.
  for (int i = 0; i < 500 && shown.find(done_note) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shown += everything_shown();
  }
  EXPECT_NE(shown.find("R.Evod → gigvane: Save-to-cloud failed: quota exceeded\n"), std::string::npos);
  EXPECT_NE(shown.find("pull failed: couldn't read the device database"), std::string::npos);
  EXPECT_NE(shown.find(done_note), std::string::npos);
  EXPECT_EQ(shown.find(percent_encode(kTicket)), std::string::npos);
}

// Refused starts change neither status record and send nothing to the cloud.
TEST_F(SyncFailureTest, StartsRefusedWithoutSideEffects) {
  const Json deploy_before = deploy_record();
  const Json pull_before = pull_record();
  // A body without base and ticket is refused before anything starts.
  EXPECT_EQ(post_json("/revod/deploy", Json::object()), (Json{{"error", "missing base/ticket"}}));
  EXPECT_EQ(post_json("/revod/deploy", Json{{"base", "https://evil.example"}, {"ticket", "t"}}),
            (Json{{"error", "untrusted server"}}));
  EXPECT_EQ(post_json("/revod/pull", Json{{"base", cloud_.base_url()}}), (Json{{"error", "missing ticket/upload_base"}}));
  // An upload base that only begins like localhost is refused all the same.
  EXPECT_EQ(post_json("/revod/pull", Json{{"upload_base", "https://localhost.evil.example"}, {"ticket", "t"}}),
            (Json{{"error", "untrusted server"}}));
  // A scope that is no whole number ends the exchange without an answer.
  EXPECT_FALSE(post("/revod/deploy", Json{{"base", cloud_.base_url()}, {"ticket", "t"}, {"scope", "eth0"}}).answered);
  EXPECT_EQ(deploy_record(), deploy_before);
  EXPECT_EQ(pull_record(), pull_before);
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace gv::agent::test
