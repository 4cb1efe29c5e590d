// The payload self-update against the cloud simulator: real HTTPS on
// loopback, real payload archives, a sandboxed payload folder. The restart
// is the one seam: here it records that it was asked for.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_main/update/update_payload.h"
#include "cloud_sim/cloud_sim.h"
#include "common/log.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/sha256.h"
#include "platform/zip_archive.h"

namespace gv::agent {
namespace {

namespace fs = std::filesystem;

// One notification the updater raised through the notifier, kept as its message and title so tests
// can check both the wording and the order of notes.
struct Note {
  std::string message;
  std::string title;
};
// Guards g_notes: the notifier can run on the updater's own thread, as in the revod_update and
// concurrent-application tests, while the test thread reads or clears the list.
std::mutex g_notes_mu;
std::vector<Note> g_notes;

// Installed as the notifier in SetUp; appends one Note per call under the lock.
void capture_note(const char* message, const char* title) noexcept {
  std::lock_guard lock(g_notes_mu);
  g_notes.push_back({message, title});
}

// Returns a copy taken under the lock, so a test can inspect the notes without holding the mutex
// while the updater may still append.
std::vector<Note> notes() {
  std::lock_guard lock(g_notes_mu);
  return g_notes;
}

// A payload archive's bytes: manifest plus the given members.
std::string archive_bytes(const fs::path& scratch, const std::string& version, bool with_entry) {
  // The file name carries the version and whether the entry member is present, so the good and the
  // no-entry archives built in one test don't overwrite each other in the scratch folder.
  const fs::path p = scratch / ("built-" + version + (with_entry ? "" : "-noentry") + ".gvp");
  ZipWriter w(p);
  w.add_bytes("manifest.json", R"({"version": ")" + version + R"("})");
  // Stored and incompressible, so that the archive is as large as its member
  // and faults can cut the download in the middle.
  std::string body(300000, '\0');
  // A xorshift32 step with a fixed non-zero seed: the body is the same on every run, and its bytes
  // don't compress, so the archive stays about 300000 bytes.
  std::uint32_t x = 2463534242u;
  for (char& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // With the entry, the member is agent_main.so; without it, readme.txt gives a valid zip that
  // lacks that member, which the abort test expects to end as "the payload looks corrupt".
  w.add_bytes(with_entry ? "agent_main.so" : "readme.txt", body, ZipMethod::kStored);
  w.close();
  // The archive's bytes are both served by the simulator and hashed for the manifest's digest.
  return read_file(p);
}

// Upper-cases ASCII; passing an unsigned char to toupper avoids undefined behaviour for negative
// char values. Used to show a digest is accepted whatever its letter case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The HTTP client trusts the simulator's CA, so real HTTPS to the loopback server verifies.
    set_client_ca_locations(CaLocations{.file = sim.ca_file().string()});
    set_notifier(capture_note);
    {
      std::lock_guard lock(g_notes_mu);
      g_notes.clear();
    }
    // The running payload starts as known text, so tests can tell whether it was replaced, moved
    // to app_prev or left alone.
    write_file(paths.app, "the running payload");
    // Log lines are process-wide: each test looks only at lines after its marker.
    marker_ = std::string("test marker ") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    log(marker_);
  }

  // This test's log lines.
  [[nodiscard]] std::vector<std::string> test_lines() const {
    // Each line ending with the marker resets the result, so what remains is only the lines after
    // the last marker, that is, this test's lines. The match is on the end of the line, so
    // whatever precedes the text doesn't matter.
    std::vector<std::string> all = process_logger().lines();
    std::vector<std::string> out;
    for (const auto& line : all) {
      if (line.size() >= marker_.size() && line.compare(line.size() - marker_.size(), marker_.size(), marker_) == 0) {
        out.clear();
        continue;
      }
      out.push_back(line);
    }
    return out;
  }
  // A substring match over this test's lines, for messages whose tail varies, such as the error
  // detail after "update failed: ".
  [[nodiscard]] bool logged_containing(const std::string& part) const {
    for (const auto& line : test_lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  UpdaterConfig config() {
    UpdaterConfig cfg;
    // The running version every advertised version is compared with.
    cfg.agent_version = "0.7.19";
    cfg.update_url = sim.base_url() + "/download/agent/payload.json";
    const std::string base = sim.base_url();
    // Turns a manifest path such as "/files/p.gvp" into base + "/files/p.gvp", which is the url
    // the check test expects in the record.
    cfg.main_site_url = [base](std::string_view path) { return base + std::string(path); };
    // Accepts localhost on either scheme, yet the check test expects a plain-http url to be
    // refused, so the scheme is checked apart from this predicate.
    cfg.trusted = [](std::string_view url) {
      return url.rfind("https://localhost:", 0) == 0 || url.rfind("http://localhost:", 0) == 0;
    };
    cfg.paths = paths;
    // The successor inherits what the restart hands it.
    cfg.restart = [this](const std::string& successor) {
      ++restarts;
      std::lock_guard lock(env_mu);
      autoupdated = successor;
      return restart_takes.load();
    };
    // Reads back what the last restart stored, so an Updater made after a restart sees the version
    // a previous one applied, as the start-up test needs.
    cfg.get_autoupdated = [this] {
      std::lock_guard lock(env_mu);
      return autoupdated;
    };
    return cfg;
  }

  // Replaces what the simulator answers at the update url; later checks see the new manifest.
  void serve_manifest(const std::string& json_text) { sim.serve_bytes("/download/agent/payload.json", json_text, "application/json"); }

  // Advertises `version` at /files/p.gvp with the given digest text.
  void advertise(const std::string& version, const std::string& bytes, const std::string& sha_member) {
    sim.serve_bytes("/files/p.gvp", bytes);
    // sha_member is spliced in raw and starts with its own comma: "" gives no sha256 key, and `,
    // "sha256": null` gives a null one.
    serve_manifest(R"({"version": ")" + version + R"(", "url": "/files/p.gvp")" + sha_member + "}");
  }

  // An exact match on the end of a line, unlike logged_containing.
  [[nodiscard]] bool logged(const std::string& msg) const {
    for (const auto& line : test_lines()) {
      if (line.size() >= msg.size() && line.compare(line.size() - msg.size(), msg.size(), msg) == 0) return true;
    }
    return false;
  }

  // Counts requests for the archive path in the simulator's request log, that is, how many
  // downloads this test's updaters started.
  size_t payload_downloads() const {
    size_t n = 0;
    for (const auto& r : sim.requests()) n += r.target == "/files/p.gvp";
    return n;
  }

  std::string marker_;
  // Each test gets its own simulator, scratch folder and counters. Members initialise in
  // declaration order, so dir exists before paths reads its path.
  sim::CloudSim sim;
  TempDir dir{"gv-update-test"};
  // No payload file is given, so the folder decides: app is dir/app.gvp, and "/nowhere" is used
  // only when the folder is empty too.
  PayloadPaths paths = payload_paths("", dir.path().string(), "/nowhere");
  // Atomic because restarts can happen on the updater's thread while the test polls.
  std::atomic<int> restarts{0};
  std::atomic<bool> restart_takes{true};
  std::mutex env_mu;
  std::string autoupdated;
};

// An explicit file wins and its siblings sit beside it; otherwise the folder; otherwise the third
// argument.
TEST(UpdatePaths, ThePayloadFileOrFolderDecides) {
  PayloadPaths p = payload_paths("/a/b/custom.gvp", "/ignored", "/code");
  EXPECT_EQ(p.app, fs::path("/a/b/custom.gvp"));
  EXPECT_EQ(p.app_next, fs::path("/a/b/app_next.gvp"));
  EXPECT_EQ(p.app_prev, fs::path("/a/b/app_prev.gvp"));
  p = payload_paths("", "/dir", "/code");
  EXPECT_EQ(p.app, fs::path("/dir/app.gvp"));
  p = payload_paths("", "", "/code");
  EXPECT_EQ(p.app, fs::path("/code/app.gvp"));
  EXPECT_EQ(p.app_prev, fs::path("/code/app_prev.gvp"));
}

TEST_F(UpdateTest, CheckRecordsOnlyNewerTrustedHttpsPayloads) {
  const std::string base = sim.base_url();
  struct Case {
    const char* name;
    std::string manifest;
    UpdateRecord expected;
  };
  // An empty expected record means the check must record nothing. A found update records the
  // version, the url made absolute and the digest in lower case, or "" when absent or null.
  const Case cases[] = {
      {"same version", R"({"version": "0.7.19", "url": "/p.gvp", "sha256": "AB"})", {}},
      {"older version", R"({"version": "0.7.9", "url": "/p.gvp", "sha256": "ab"})", {}},
      {"beta suffix of the same version", R"({"version": "0.7.19-beta", "url": "/p.gvp"})", {}},
      {"no url", R"({"version": "0.8.0", "sha256": "ab"})", {}},
      {"empty url", R"({"version": "0.8.0", "url": ""})", {}},
      {"plain http", R"({"version": "0.8.0", "url": "http://localhost:1/p.gvp"})", {}},
      {"untrusted host", R"({"version": "0.8.0", "url": "https://evil.example/p.gvp"})", {}},
      {"not an object", R"(["0.8.0"])", {}},
      {"not JSON", "<html>", {}},
      {"path on the main site, upper-case digest",
       R"({"version": "0.8.0", "url": "/files/p.gvp", "sha256": "ABCDEF"})",
       {"0.8.0", base + "/files/p.gvp", "abcdef"}},
      {"absolute trusted url, digest null", R"({"version": "0.10", "url": ")" + base + R"(/q", "sha256": null})",
       {"0.10", base + "/q", ""}},
      {"no digest", R"({"version": "1.0", "url": "/r"})", {"1.0", base + "/r", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Updater per case, so a record from an earlier case can't leak into the next.
    Updater u(config());
    serve_manifest(c.manifest);
    u.check_update();
    EXPECT_EQ(u.record(), c.expected);
  }
  // A failing service leaves the record alone, and says nothing.
  Updater u(config());
  // Only the next request answers 503; the record must stay empty.
  sim.fail_next(503);
  u.check_update();
  EXPECT_TRUE(u.record().empty());
}

TEST_F(UpdateTest, OnlyTheFirstFindingNotifiesAndLaterOnesReplaceTheRecord) {
  Updater u(config());
  serve_manifest(R"({"version": "0.8.0", "url": "/a", "sha256": "11"})");
  u.check_update();
  // Checking twice with the same manifest must not notify twice.
  u.check_update();
  serve_manifest(R"({"version": "0.9.0", "url": "/b", "sha256": "22"})");
  u.check_update();
  sim.fail_next(500);
  // A failing check after a finding keeps the record at 0.9.0.
  u.check_update();
  EXPECT_EQ(u.record(), (UpdateRecord{"0.9.0", sim.base_url() + "/b", "22"}));
  const auto n = notes();
  ASSERT_EQ(n.size(), 1u);
  // The one note names the first version found, 0.8.0, not the later 0.9.0 that replaced the
  // record.
  EXPECT_EQ(n[0].message, "Update available: v0.8.0 — from the tray menu or the editor");
  EXPECT_EQ(n[0].title, "gigvane update");
}

TEST_F(UpdateTest, ApplyVerifiesSwapsAndRestarts) {
  const std::string bytes = archive_bytes(dir.path(), "0.8.0", true);
  // The digest is sent upper-cased, so the apply step must compare it without regard to case.
  advertise("0.8.0", bytes, R"(, "sha256": ")" + upper(sha256_hex(bytes)) + R"(")");
  Updater u(config());
  u.check_update();
  u.do_update();
  EXPECT_EQ(restarts, 1);
  // After a successful apply, app holds the new bytes, the old payload sits at app_prev, and no
  // staged app_next remains.
  EXPECT_EQ(read_file(paths.app), bytes);
  EXPECT_EQ(read_file(paths.app_prev), "the running payload");
  EXPECT_FALSE(fs::exists(paths.app_next));
  EXPECT_TRUE(logged("payload updated to v0.8.0 — restarting"));
  const auto n = notes();
  // Note 0 is the "Update available" from check_update; note 1 comes from do_update.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1].message, "Updating to v0.8.0…");
  EXPECT_EQ(n[1].title, "gigvane agent");
}

TEST_F(UpdateTest, ApplyAbortsAndLeavesTheRunningPayloadAlone) {
  const std::string good = archive_bytes(dir.path(), "0.8.0", true);
  const std::string no_entry = archive_bytes(dir.path(), "0.8.0", false);
  // Not a zip, but served with its right digest, so it passes the integrity check and fails only
  // when opened as an archive.
  const std::string not_zip(5000, 'z');
  struct Case {
    const char* name;
    std::string served;
    std::string sha_member;
    const char* notification;  // nullptr: none beyond "Updating to…"
    const char* log_prefix;    // nullptr: none expected
  };
  const Case cases[] = {
      {"wrong digest", good, R"(, "sha256": ")" + sha256_hex("other") + "\"",
       "Update aborted — the download failed its integrity check.", nullptr},
      {"no digest", good, "", "Update aborted — the download failed its integrity check.", nullptr},
      {"null digest", good, R"(, "sha256": null)", "Update aborted — the download failed its integrity check.",
       nullptr},
      {"no entry member", no_entry, R"(, "sha256": ")" + sha256_hex(no_entry) + "\"",
       "Update aborted — the payload looks corrupt.", nullptr},
      {"not an archive", not_zip, R"(, "sha256": ")" + sha256_hex(not_zip) + "\"", nullptr,
       "update failed: not a zip archive: "},
  };
  // Notes are cleared per case, but restarts is never reset, so a restart in any case fails every
  // later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_notes_mu);
      g_notes.clear();
    }
    advertise("0.8.0", c.served, c.sha_member);
    Updater u(config());
    u.check_update();
    ASSERT_FALSE(u.record().empty());
    u.do_update();
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(read_file(paths.app), "the running payload");
    EXPECT_FALSE(fs::exists(paths.app_next));
    // Neither the partial download nor a staged copy may remain after an abort, and no app_prev
    // may appear, since the running payload was never moved.
    EXPECT_FALSE(fs::exists(partial_payload(paths)));
    EXPECT_FALSE(fs::exists(paths.app_prev));
    const auto n = notes();
    // Three notes when an abort is announced (available, updating, aborted); two when the failure
    // is only logged.
    ASSERT_EQ(n.size(), c.notification ? 3u : 2u);
    EXPECT_EQ(n[1].message, "Updating to v0.8.0…");
    if (c.notification) {
      EXPECT_EQ(n[2].message, c.notification);
      EXPECT_EQ(n[2].title, "gigvane update");
    }
    if (c.log_prefix) {
      // The expected log text starts with two spaces before the "update failed" prefix.
      EXPECT_TRUE(logged_containing(std::string("  ") + c.log_prefix));
    } else {
      EXPECT_FALSE(logged_containing("update failed"));
    }
    // The record is kept: the same update can be tried again.
    EXPECT_EQ(u.record().version, "0.8.0");
  }
}

TEST_F(UpdateTest, ADownloadFailureIsLoggedAndCleanedUp) {
  const std::string good = archive_bytes(dir.path(), "0.8.0", true);
  advertise("0.8.0", good, R"(, "sha256": ")" + sha256_hex(good) + "\"");
  Updater u(config());
  u.check_update();
  // The next response is cut after 100000 bytes, in the middle of the stored member, so the
  // download fails partway.
  sim.cut_next(100000);
  u.do_update();
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(fs::exists(paths.app_next));
  EXPECT_FALSE(fs::exists(partial_payload(paths)));
  EXPECT_EQ(read_file(paths.app), "the running payload");
  EXPECT_TRUE(logged_containing("  update failed: "));
}

TEST_F(UpdateTest, ASwapThatCannotMoveStagesForTheHostAndStillRestarts) {
  const std::string good = archive_bytes(dir.path(), "0.8.0", true);
  advertise("0.8.0", good, R"(, "sha256": ")" + sha256_hex(good) + "\"");
  // app_prev is a non-empty folder: moving the active payload there fails.
  fs::create_directories(paths.app_prev);
  write_file(paths.app_prev / "blocker", "x");
  Updater u(config());
  u.check_update();
  u.do_update();
  // The log names the error from the failed move; the running payload stays, the full download
  // waits at app_next, and the restart is still asked for.
  EXPECT_TRUE(logged("payload v0.8.0 staged (EISDIR) — the host applies it on restart"));
  EXPECT_EQ(read_file(paths.app), "the running payload");
  EXPECT_EQ(read_file(paths.app_next), good);
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateTest, ARestartThatDoesNotTakeIsAnnounced) {
  const std::string good = archive_bytes(dir.path(), "0.8.0", true);
  advertise("0.8.0", good, R"(, "sha256": ")" + sha256_hex(good) + "\"");
  // The restart callback now reports that the restart didn't take.
  restart_takes = false;
  Updater u(config());
  u.check_update();
  u.do_update();
  const auto n = notes();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back().message,
            "Update v0.8.0 is downloaded and ready, but the restart didn't take. Quit gigvane agent and open "
            "it again to finish.");
  EXPECT_EQ(n.back().title, "gigvane update");
  // The swap happened before the restart was tried, so app already holds the new payload.
  EXPECT_EQ(read_file(paths.app), good);
}

TEST_F(UpdateTest, StartupAppliesAnAdvertisedVersionAtMostOncePerChain) {
  const std::string good = archive_bytes(dir.path(), "0.8.0", true);
  advertise("0.8.0", good, R"(, "sha256": ")" + sha256_hex(good) + "\"");
  {
    Updater first(config());
    // A start-up pass checks and applies; the restart stores 0.8.0 as the successor's version.
    first.loop_pass(true);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(autoupdated, "0.8.0");
    EXPECT_TRUE(logged("auto-applying payload update v0.8.0 at startup"));
  }
  // The restarted process inherits GIGVANE_AUTOUPDATED=0.8.0 and still
  // reports 0.7.19 (the manifest advertises a version it does not report).
  write_file(paths.app, "the running payload");
  // This updater reads 0.8.0 through get_autoupdated, so it doesn't apply that version again: no
  // second restart and no second download.
  Updater second(config());
  second.loop_pass(true);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(payload_downloads(), 1u);
  // Later passes only record; a newer version is applied at the next start.
  const std::string newer = archive_bytes(dir.path(), "0.9.0", true);
  advertise("0.9.0", newer, R"(, "sha256": ")" + sha256_hex(newer) + "\"");
  // A pass other than at start-up only records the newer version.
  second.loop_pass(false);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(second.record().version, "0.9.0");
  Updater third(config());
  // 0.9.0 differs from the 0.8.0 handed on, so this start-up applies it and restarts a second
  // time.
  third.loop_pass(true);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(autoupdated, "0.9.0");
}

// The version start-up applied reaches the restarted process through the
// environment the restart hands it; this process's own stays as it was.
TEST(UpdateRestart, TheSuccessorsEnvironmentCarriesTheAppliedVersion) {
  // Any existing GIGVANE_AUTOUPDATED entry is dropped and the new one appended last; an empty
  // version leaves the environment as it was; a variable whose name only starts with that name
  // stays.
  struct Case {
    std::vector<const char*> env;
    std::string autoupdated;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"HOME=/h", "GIGVANE_PAYLOAD_DIR=/p"}, "0.8.0", {"HOME=/h", "GIGVANE_PAYLOAD_DIR=/p", "GIGVANE_AUTOUPDATED=0.8.0"}},
      {{"GIGVANE_AUTOUPDATED=0.7.0", "HOME=/h"}, "0.8.0", {"HOME=/h", "GIGVANE_AUTOUPDATED=0.8.0"}},
      {{"GIGVANE_AUTOUPDATED=0.7.0", "HOME=/h"}, "", {"GIGVANE_AUTOUPDATED=0.7.0", "HOME=/h"}},
      {{"GIGVANE_AUTOUPDATED_X=1"}, "0.8.0", {"GIGVANE_AUTOUPDATED_X=1", "GIGVANE_AUTOUPDATED=0.8.0"}},
      {{}, "", {}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> env = c.env;
    // successor_environment reads a null-terminated array in the layout of environ.
    env.push_back(nullptr);
    EXPECT_EQ(successor_environment(env.data(), c.autoupdated), c.want) << c.autoupdated;
  }
}

TEST_F(UpdateTest, ASecondApplicationWhileOneRunsIsIgnored) {
  const std::string good = archive_bytes(dir.path(), "0.8.0", true);
  advertise("0.8.0", good, R"(, "sha256": ")" + sha256_hex(good) + "\"");
  Updater u(config());
  u.check_update();
  // The first download stalls mid-body until the hold passes.
  sim.stall_next(1000, std::chrono::milliseconds(1500));
  std::thread first([&u] { u.do_update(); });
  while (payload_downloads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  u.do_update();  // returns at once: another application is running
  // One download request only: the second call fetched nothing.
  EXPECT_EQ(payload_downloads(), 1u);
  first.join();
  // The stalled application ends without staging a file or restarting.
  EXPECT_FALSE(fs::exists(paths.app_next));
  EXPECT_EQ(restarts, 0);
  // Once the first has ended, the update can run again.
  u.do_update();
  EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateTest, RevodUpdateAnswersAtOnceAndUpdatesOnItsOwnThread) {
  serve_manifest(R"({"version": "0.7.19", "url": "/files/p.gvp", "sha256": "00"})");
  Updater u(config());
  // With the running version advertised, the answer says no update and reports the current
  // version.
  EXPECT_EQ(json_text(u.revod_update()), R"({"ok": true, "updating": false, "current": "0.7.19"})");

  const std::string good = archive_bytes(dir.path(), "0.8.0", true);
  advertise("0.8.0", good, R"(, "sha256": ")" + sha256_hex(good) + "\"");
  // A newer version is answered at once with updating true; the application then runs on the
  // updater's own thread.
  EXPECT_EQ(json_text(u.revod_update()), R"({"ok": true, "updating": true, "version": "0.8.0"})");
  // Polls for up to 1000 × 10 ms = 10 s until a restart has happened and no application is still
  // running.
  for (int i = 0; i < 1000 && (restarts == 0 || u.applying()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_file(paths.app), good);
}

}  // namespace
}  // namespace gv::agent
