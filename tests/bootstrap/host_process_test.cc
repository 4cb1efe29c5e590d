// The host executable end to end: real processes, a sandboxed payload
// folder, payload archives built by the real packer around a stand-in
// payload library.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bootstrap/test_support.h"
#include "common/version.h"

namespace gv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json kFails = {{"main", "fail"}};

// On a first start app.gvp does not exist yet, so the host copies the carried archive into the
// payload folder and runs it.
TEST(HostStart, FirstStartSeedsTheCarriedPayloadAndExportsTheFolder) {
  HostInstall h;
  fake_payload(h.carried(), "0.7.19");
  // "x y" checks that an argument containing a space reaches the payload as one argument.
  const ProcResult r = h.run({"--flag", "x y"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(h.version_of(h.app()), "0.7.19");
  const auto reports = h.reports();
  ASSERT_EQ(reports.size(), 1u);
  const json& rep = reports[0];
  EXPECT_EQ(rep["version"], "0.7.19");
  EXPECT_EQ(rep["payload_dir"], h.payload_dir().string());
  EXPECT_EQ(rep["payload_file"], h.app().string());
  // The host exports its own build version, the GV_HOST_VERSION macro, for the payload to read.
  EXPECT_EQ(rep["host_version"], GV_HOST_VERSION);
  // GIGVANE_ROLLED_BACK is unset on a normal start, so the report holds null.
  EXPECT_TRUE(rep["rolled_back"].is_null());
  // The payload sees the host's argv unchanged, argv[0] included.
  EXPECT_EQ(rep["args"], json::array({h.host().string(), "--flag", "x y"}));
  // The code runs from an extraction folder inside the payload folder.
  EXPECT_EQ(fs::path(rep["dir"].get<std::string>()).parent_path(), h.payload_dir() / "run");
  // A plain first start prints nothing to stderr.
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(HostStart, SeedingKeepsANewerActivePayload) {
  struct Case {
    const char* active;  // nullptr: none; "junk": not an archive
    const char* carried;
    const char* runs;
  };
  const Case cases[] = {
      {"0.5.0", "0.6.0", "0.6.0"},  {"0.8.0", "0.6.0", "0.8.0"}, {"0.6.0", "0.6.0", "0.6.0"},
      {"1.9", "1.10", "1.10"},      {"1.10", "1.9", "1.10"},     {"junk", "0.0.1", "0.0.1"},
      {"0.7.19", "0.7.19.1", "0.7.19.1"}, {"0.8.0-beta", "0.8.1", "0.8.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.active) + " vs carried " + c.carried);
    HostInstall h;
    // "junk" writes a plain text file where the active archive goes.
    if (std::string(c.active) == "junk") {
      write_text(h.app(), "not a zip");
    } else {
      fake_payload(h.app(), c.active);
    }
    fake_payload(h.carried(), c.carried);
    const ProcResult r = h.run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(h.reports().size(), 1u);
    EXPECT_EQ(h.reports()[0]["version"], c.runs);
  }
}

// A staged payload becomes active, the former active one becomes app_prev, and the older 0.9.0 in
// app_prev is dropped.
TEST(HostStart, PromotesAStagedPayloadAndKeepsThePreviousOne) {
  HostInstall h;
  fake_payload(h.app(), "1.0.0");
  fake_payload(h.app_prev(), "0.9.0");
  fake_payload(h.app_next(), "2.0.0");
  const ProcResult r = h.run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "gigvane host: promoted staged payload v2.0.0\n");
  EXPECT_EQ(h.reports().at(0)["version"], "2.0.0");
  EXPECT_EQ(h.version_of(h.app()), "2.0.0");
  EXPECT_EQ(h.version_of(h.app_prev()), "1.0.0");
  // After promotion app_next no longer holds a readable payload.
  EXPECT_EQ(h.version_of(h.app_next()), "-");
}

// Each maker writes a different broken app_next; the host must drop it, say why, and still run the
// active 1.0.0.
TEST(HostStart, DiscardsACorruptStagedPayload) {
  struct Case {
    const char* name;
    std::string message;  // after "(" in the host's line
    void (*make)(const fs::path& next, const fs::path& scratch);
  };
  const Case cases[] = {
      {"not an archive", "not a zip archive: ",
       [](const fs::path& next, const fs::path&) { write_text(next, "garbage, not a zip"); }},
      {"no entry member", "missing agent_main.so)",
       [](const fs::path& next, const fs::path& scratch) {
         // pack builds a well-formed payload archive that simply lacks agent_main.so.
         write_text(scratch / "x.txt", "x");
         pack(next, "3.0.0", {{"other.so", scratch / "x.txt"}});
       }},
      {"torn download", "not a zip archive: ",
       [](const fs::path& next, const fs::path& scratch) {
         // A ZIP's central directory sits at its end, so keeping only the first half of the bytes
         // leaves an archive that cannot be opened.
         fake_payload(scratch / "whole.gvp", "3.0.0");
         const std::string whole = read_text(scratch / "whole.gvp");
         write_text(next, whole.substr(0, whole.size() / 2));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostInstall h;
    fake_payload(h.app(), "1.0.0");
    c.make(h.app_next(), h.box.path());
    const ProcResult r = h.run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string prefix = "gigvane host: discarding a corrupt staged payload (";
    // The host's line must start with the fixed prefix followed by the case's reason.
    EXPECT_EQ(r.err.rfind(prefix + c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // The corrupt staged file must be gone afterwards.
    EXPECT_EQ(h.version_of(h.app_next()), "-");
    EXPECT_EQ(h.reports().at(0)["version"], "1.0.0");
  }
}

// app 2.0.0 fails, so the host restores app_prev 1.0.0 and runs it with GIGVANE_ROLLED_BACK=1;
// because the second main succeeds, the host still exits with 0.
TEST(HostRollback, AFailingPayloadRollsBackOnceToThePreviousOne) {
  HostInstall h;
  fake_payload(h.app(), "2.0.0", kFails);
  fake_payload(h.app_prev(), "1.0.0");
  const ProcResult r = h.run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "gigvane host: payload boot failed (planned failure of v2.0.0); rolling back\n");
  const auto reports = h.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["version"], "2.0.0");
  EXPECT_TRUE(reports[0]["rolled_back"].is_null());
  EXPECT_EQ(reports[1]["version"], "1.0.0");
  // The export is the text "1", not a number.
  EXPECT_EQ(reports[1]["rolled_back"], "1");
  // The restored payload is loaded afresh: another folder, a new instance.
  EXPECT_NE(reports[0]["dir"], reports[1]["dir"]);
  // A calls count of 1 shows a newly loaded instance whose counter started again, not the failed
  // one called twice.
  EXPECT_EQ(reports[1]["calls"], 1);
  // The restored payload takes the active name and app_prev is consumed.
  EXPECT_EQ(h.version_of(h.app()), "1.0.0");
  EXPECT_EQ(h.version_of(h.app_prev()), "-");
}

// With no app_prev the host restores the archive it carries, here 1.5.0.
TEST(HostRollback, WithoutAPreviousPayloadTheCarriedOneIsRestored) {
  HostInstall h;
  fake_payload(h.app(), "2.0.0", kFails);
  fake_payload(h.carried(), "1.5.0");
  const ProcResult r = h.run();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto reports = h.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["version"], "1.5.0");
  EXPECT_EQ(reports[1]["rolled_back"], "1");
}

TEST(HostRollback, RetryLoadsTheRestoredPayloadAfreshEvenWhenIdentical) {
  // app and app_prev are byte-identical archives: the retry must still map a
  // fresh copy of the code, never the instance whose main already failed.
  HostInstall h;
  // Copying the failing archive byte for byte makes app_prev identical to app, so both attempts
  // fail and the exit code is non-zero.
  fake_payload(h.app(), "2.0.0", kFails);
  fs::copy_file(h.app(), h.app_prev());
  const ProcResult r = h.run();
  EXPECT_NE(r.exit_code, 0);
  const auto reports = h.reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0]["dir"], reports[1]["dir"]);
  // Even for identical bytes the second run comes from another folder with a fresh counter.
  EXPECT_EQ(reports[1]["calls"], 1);
}

TEST(HostRollback, EndsWithAnErrorWhenNoSecondChanceRemains) {
  struct Case {
    const char* name;
    bool prev_fails;     // app_prev exists and fails too
    bool has_prev;       // app_prev exists
    bool rolled_back;    // GIGVANE_ROLLED_BACK already set by an earlier process
    size_t runs;         // payload mains that ran
  };
  const Case cases[] = {
      {"second failure", true, true, false, 2},
      {"nothing to restore", false, false, false, 1},
      {"already rolled back in this chain", false, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostInstall h;
    fake_payload(h.app(), "2.0.0", kFails);
    if (c.has_prev) fake_payload(h.app_prev(), "1.0.0", c.prev_fails ? kFails : json::object());
    std::map<std::string, std::string> env;
    if (c.rolled_back) env["GIGVANE_ROLLED_BACK"] = "1";
    // GIGVANE_ROLLED_BACK set in the host's environment stands for an earlier process of the same
    // chain having rolled back already.
    const ProcResult r = h.run({}, env);
    // Every case ends with exit code 1: the restored payload failed too, nothing could be
    // restored, or the chain may not roll back again.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(h.reports().size(), c.runs);
    EXPECT_NE(r.err.find("gigvane host: payload boot failed (planned failure of v2.0.0); rolling back\n"),
              std::string::npos)
        << r.err;
    // Exactly one rollback announcement, whatever happened next.
    EXPECT_EQ(r.err.find("rolling back"), r.err.rfind("rolling back"));
    // When the chain already rolled back, no second restore happens, so app_prev stays in place.
    if (c.rolled_back) {
      EXPECT_EQ(h.version_of(h.app_prev()), "1.0.0");
    }
  }
}

TEST(HostSelfcheck, ReportsEachOutcomeWithItsExitStatus) {
  struct Case {
    const char* name;
    json probe;
    int exit_code;
    std::string err;
  };
  // Adjacent string literals join the host version macro into the expected OK line.
  const std::string ok_line = "selfcheck OK: host " GV_HOST_VERSION ", payload 4.2.0\n";
  const Case cases[] = {
      {"all present", json::object(), 0, ok_line + "selfcheck amp: OK\n"},
      {"tray unusable here", {{"tray", {2, "no display"}}}, 0,
       "selfcheck: tray present but not usable here (no display)\n" + ok_line + "selfcheck amp: OK\n"},
      {"sqlite not bundled", {{"sqlite", {1, "not linked"}}, {"tray", {2, "no display"}}}, 1,
       "selfcheck: FAIL — not bundled: sqlite (not linked)\n"},
      {"http-server not bundled after an unusable one",
       {{"image", {2, "no memory"}}, {"http-server", {1, "gone"}}}, 1,
       "selfcheck: image present but not usable here (no memory)\n"
       "selfcheck: FAIL — not bundled: http-server (gone)\n"},
      {"amp component not bundled", {{"nam_rt", {1, "amp_engine.so is missing"}}}, 1,
       ok_line + "selfcheck amp: FAIL — not bundled: nam_rt (amp_engine.so is missing)\n"},
      {"amp runtime notes, the last one kept",
       {{"portaudio", {2, "no audio device"}}, {"amp_engine", {2, "no stream"}}}, 0,
       ok_line + "selfcheck amp: OK (runtime note: amp_engine: no stream)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostInstall h;
    // Only the carried archive exists, so the self-check first seeds it as the active payload.
    fake_payload(h.carried(), "4.2.0", {{"probe", c.probe}});
    const ProcResult r = h.run({"--selfcheck"});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    // The self-check loads the payload but never calls its main, so no report is written.
    EXPECT_TRUE(h.reports().empty()) << "the self-check must not start the agent";
  }
}

// A staged payload is promoted before the self-check runs, and its version is the one reported.
TEST(HostSelfcheck, PromotesAndSeedsFirstAndFailsWhenThePayloadCannotLoad) {
  HostInstall h;
  fake_payload(h.app(), "1.0.0");
  fake_payload(h.app_next(), "5.0.0");
  ProcResult r = h.run({"--selfcheck"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "gigvane host: promoted staged payload v5.0.0\n"
            "selfcheck OK: host " GV_HOST_VERSION ", payload 5.0.0\nselfcheck amp: OK\n");

  HostInstall broken;
  fake_payload(broken.carried(), "1.0.0", {{"load", "fail"}});
  r = broken.run({"--selfcheck"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("planned loading failure"), std::string::npos) << r.err;
  // A failed load must end the self-check before any OK line.
  EXPECT_EQ(r.err.find("selfcheck OK"), std::string::npos);
}

// The files a SIGKILL can leave behind at each step of promotion, swap and
// seeding; every one of them must still start a payload.
TEST(HostCrashSafety, EveryInterruptedStateStillStarts) {
  // The table expects a staged payload to win over seeding when the active one is missing, a
  // carried payload to be preferred over app_prev when there is no usable active one, and a torn
  // app_next to be ignored in favour of the active one.
  struct Case {
    const char* name;
    const char* app;   // version, "torn", or nullptr for missing
    const char* prev;
    const char* next;  // version, "torn", or nullptr
    const char* carried;
    const char* runs;
  };
  const Case cases[] = {
      {"killed between the two moves of a swap", nullptr, "1.0.0", "2.0.0", nullptr, "2.0.0"},
      {"killed between the moves, with a carried payload", nullptr, "1.0.0", "2.0.0", "0.5.0", "2.0.0"},
      {"killed during the download of app_next", "1.0.0", "0.9.0", "torn", nullptr, "1.0.0"},
      {"killed after both moves", "2.0.0", "1.0.0", nullptr, nullptr, "2.0.0"},
      {"active missing, only app_prev left", nullptr, "1.0.0", nullptr, nullptr, "1.0.0"},
      {"active missing, carried present", nullptr, "1.0.0", nullptr, "0.5.0", "0.5.0"},
      {"torn active file, app_prev present", "torn", "1.0.0", nullptr, nullptr, "1.0.0"},
      {"torn active file, carried present", "torn", nullptr, nullptr, "0.5.0", "0.5.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostInstall h;
    // The payload folder is created first so the leftover temporary file below can be written into
    // it.
    fs::create_directories(h.payload_dir());
    auto make = [&h](const fs::path& p, const char* what) {
      if (!what) return;
      if (std::string(what) == "torn") {
        // A torn file is the first third of a whole 9.9.9 archive, which cannot be opened as a
        // ZIP.
        fake_payload(h.box / "whole.gvp", "9.9.9");
        const std::string whole = read_text(h.box / "whole.gvp");
        write_text(p, whole.substr(0, whole.size() / 3));
      } else {
        fake_payload(p, what);
      }
    };
    make(h.app(), c.app);
    make(h.app_prev(), c.prev);
    make(h.app_next(), c.next);
    make(h.carried(), c.carried);
    // A leftover of an interrupted seed copy is ignored.
    write_text(h.payload_dir() / "app.gvp.tmp4242", "partial");
    const ProcResult r = h.run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto reports = h.reports();
    ASSERT_FALSE(reports.empty()) << r.err;
    // back() takes the report of the last main that ran, since a start may run more than one.
    EXPECT_EQ(reports.back()["version"], c.runs) << r.err;
    // Whatever was started ends up under the active name.
    EXPECT_EQ(h.version_of(h.app()), c.runs);
  }
}

}  // namespace
}  // namespace gv::test
