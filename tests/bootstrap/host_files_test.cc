// The host's file steps in-process: payload folder, archive reading,
// promotion retries, extraction safety and the loader's folders.

#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "bootstrap/host_lifecycle.h"
#include "bootstrap/host_payload.h"
#include "bootstrap/host_runner.h"
#include "bootstrap/test_support.h"

namespace gv::host {
namespace {

namespace fs = std::filesystem;
using gv::test::fake_payload;
using gv::test::read_text;
using gv::test::Sandbox;
using gv::test::write_text;

// Builds a ZIP archive with the given members in a raw way (names as given).
void raw_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& members) {
  // libzip stores each name exactly as passed, so this can write members such as "../evil.so" or
  // "/abs.so" that a packer would refuse; an ASSERT failure here returns only from this helper,
  // not from the calling test.
  int err = 0;
  // ZIP_TRUNCATE replaces any archive already at out, so a loop may rebuild the same file once per
  // case.
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> keep;
  // Reserving up front stops push_back from reallocating; a reallocation would move the strings,
  // and short strings keep their bytes inline, so buffers already handed to libzip could move.
  keep.reserve(members.size());
  for (const auto& [name, data] : members) {
    keep.push_back(data);
    // With freep 0 libzip neither copies nor frees the buffer and reads it only at zip_close, so
    // each member's bytes must stay alive in keep until then.
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  // The archive is written to disk here; only a return of 0 means the file is complete.
  ASSERT_EQ(zip_close(z), 0);
}

// A non-empty data home is used directly; an empty one falls back to .local/share under the home
// folder, and the active, staged and previous archives are three fixed names in that one folder.
TEST(HostFolder, PayloadFolderFollowsTheDataHome) {
  EXPECT_EQ(support_dir_for("/data/x", "/home/u"), fs::path("/data/x/gigvane agent"));
  EXPECT_EQ(support_dir_for("", "/home/u"), fs::path("/home/u/.local/share/gigvane agent"));
  const PayloadFiles f = PayloadFiles::in("/p");
  EXPECT_EQ(f.active, fs::path("/p/app.gvp"));
  EXPECT_EQ(f.next, fs::path("/p/app_next.gvp"));
  EXPECT_EQ(f.prev, fs::path("/p/app_prev.gvp"));
}

// payload_version answers an empty string for every unreadable case rather than throwing: a
// non-ZIP file, a missing manifest, bad JSON, a missing or non-string version, a non-object
// manifest, or no file at all.
TEST(HostArchive, VersionIsEmptyWhenItCannotBeRead) {
  Sandbox box;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;  // empty: a non-ZIP file
    std::string version;
  };
  const Case cases[] = {
      {"not a zip", {}, ""},
      {"no manifest", {{"agent_main.so", "x"}}, ""},
      {"manifest not JSON", {{"manifest.json", "{version: 1"}}, ""},
      {"manifest without version", {{"manifest.json", R"({"name": "x"})"}}, ""},
      {"version not text", {{"manifest.json", R"({"version": 7})"}}, ""},
      {"manifest not an object", {{"manifest.json", R"(["1.0"])"}}, ""},
      {"good", {{"manifest.json", R"({"version": "0.7.19"})"}}, "0.7.19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, so no earlier archive can leak into a later case.
    const fs::path p = box / (std::string(c.name) + ".gvp");
    if (c.members.empty()) {
      write_text(p, "plain text");
    } else {
      raw_zip(p, c.members);
    }
    EXPECT_EQ(payload_version(p), c.version);
  }
  EXPECT_EQ(payload_version(box / "missing.gvp"), "");
}

// The names cover a parent step, a nested climb out, an absolute path, backslash separators and a
// drive prefix; each must make extract_to throw std::runtime_error.
TEST(HostArchive, ExtractionRefusesMembersThatLeaveTheFolder) {
  Sandbox box;
  for (const std::string bad : {"../evil.so", "a/../../evil.so", "/abs.so", "a\\..\\b.so", "C:evil"}) {
    SCOPED_TRACE(bad);
    // The same bad.zip is rebuilt each round; raw_zip truncates it.
    const fs::path zip = box / "bad.zip";
    raw_zip(zip, {{"manifest.json", "{}"}, {bad, "x"}});
    const fs::path dest = box / "out" / "inner";
    EXPECT_THROW(PayloadArchive(zip).extract_to(dest), std::runtime_error);
    // With dest at out/inner, "../evil.so" would land at out/evil.so.
    EXPECT_FALSE(fs::exists(box / "out" / "evil.so"));
    EXPECT_FALSE(fs::exists(dest / "manifest.json")) << "nothing is written before the names are checked";
  }
  // A well-formed nested member name must still extract, with its subfolders created.
  raw_zip(box / "good.zip", {{"manifest.json", "{}"}, {"sub/dir/x.so", "payload"}});
  PayloadArchive(box / "good.zip").extract_to(box / "good");
  EXPECT_EQ(read_text(box / "good" / "sub" / "dir" / "x.so"), "payload");
}

// a and b share the version "1" but differ in agent_main.so, so the key follows the member bytes;
// a and c are separate files with equal contents and must give equal keys, so the file's path
// plays no part.
TEST(HostArchive, ContentKeyTellsPayloadsApart) {
  Sandbox box;
  raw_zip(box / "a.zip", {{"manifest.json", R"({"version": "1"})"}, {"agent_main.so", "one"}});
  raw_zip(box / "b.zip", {{"manifest.json", R"({"version": "1"})"}, {"agent_main.so", "two"}});
  raw_zip(box / "c.zip", {{"manifest.json", R"({"version": "1"})"}, {"agent_main.so", "one"}});
  EXPECT_NE(PayloadArchive(box / "a.zip").content_key(), PayloadArchive(box / "b.zip").content_key());
  EXPECT_EQ(PayloadArchive(box / "a.zip").content_key(), PayloadArchive(box / "c.zip").content_key());
}

// Each promotion test starts with 1.0.0 active and 2.0.0 staged in a fresh sandbox.
class Promotion : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_payload(files.active, "1.0.0");
    fake_payload(files.next, "2.0.0");
  }
  Sandbox box;
  // box is declared before files, so its folder exists when PayloadFiles::in reads box.path();
  // swapping the two members would read an unconstructed Sandbox.
  PayloadFiles files = PayloadFiles::in(box.path());
  // Three tries with no pause keep the retry tests fast while using the real replacing move.
  PromoteOptions fast{.tries = 3, .pause = std::chrono::milliseconds(0), .move = move_replacing};
};

TEST_F(Promotion, GivesUpAfterItsTriesAndKeepsBothPayloads) {
  // A non-empty folder where app_prev goes makes the first move fail, the
  // way a file held open by the exiting agent does on other platforms.
  write_text(files.prev / "blocker", "x");
  testing::internal::CaptureStderr();
  // kDeferred means every try failed and promotion is left for a later start.
  EXPECT_EQ(promote_staged(files, fast), PromoteResult::kDeferred);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 is a starts-with check on the captured message.
  EXPECT_EQ(err.rfind("gigvane host: could not promote staged payload yet (cannot move ", 0), 0u) << err;
  EXPECT_NE(err.find(") — will retry next launch\n"), std::string::npos) << err;
  // A deferred promotion must leave both archives exactly where they were.
  EXPECT_EQ(payload_version(files.active), "1.0.0");
  EXPECT_EQ(payload_version(files.next), "2.0.0");
}

TEST_F(Promotion, RestoresTheActivePayloadAfterEachFailedTryAndRetries) {
  int calls = 0;
  int failures_left = 2;
  // The injected move counts every call the promotion makes, including the moves that undo a
  // failed try.
  fast.move = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    ++calls;
    // Only moving the staged file onto the active name fails, and only for the first two tries, so
    // the third succeeds.
    if (to == files.active && from == files.next && failures_left > 0) {
      --failures_left;
      // Between the tries the active payload must have been put back.
      ec = std::make_error_code(std::errc::device_or_resource_busy);
      return;
    }
    // Every other move, including the restoring ones, really happens.
    move_replacing(from, to, ec);
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(promote_staged(files, fast), PromoteResult::kPromoted);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "gigvane host: promoted staged payload v2.0.0\n");
  // try 1: app->prev, next->app fails, prev->app; try 2: the same; try 3: two moves.
  EXPECT_EQ(calls, 8);
  // After success the old active payload sits in app_prev.
  EXPECT_EQ(payload_version(files.active), "2.0.0");
  EXPECT_EQ(payload_version(files.prev), "1.0.0");
}

// Without app_next, promotion reports kNothingStaged and leaves the active archive untouched.
TEST_F(Promotion, NothingStagedDoesNothing) {
  fs::remove(files.next);
  EXPECT_EQ(promote_staged(files, fast), PromoteResult::kNothingStaged);
  EXPECT_EQ(payload_version(files.active), "1.0.0");
}

// Extraction folders live under run; the inner scope destroys the first loader before a second one
// is made over the same folder, the way a new process start would.
TEST(HostLoader, ReusesAWholeExtractionAcrossStartsAndPrunesStaleOnes) {
  Sandbox box;
  fake_payload(box / "a.gvp", "1.0.0");
  fake_payload(box / "b.gvp", "2.0.0");
  const fs::path run = box / "run";
  fs::path first;
  {
    PayloadLoader loader(run);
    first = loader.load(box / "a.gvp").dir;
    EXPECT_TRUE(fs::exists(first / "agent_main.so"));
    // Even the same archive gets a second, distinct folder when loaded twice by one loader.
    EXPECT_NE(loader.load(box / "a.gvp").dir, first) << "a second load in one process maps a fresh copy";
    // Loading b leaves an extraction that the later prune must drop, since b is not in its keep
    // list.
    loader.load(box / "b.gvp");
  }
  PayloadLoader next_start(run);
  // The two dead entries end in process number 999999999, written as left by processes that no
  // longer run, so prune may remove them.
  write_text(run / ".part-999999999-1" / "x", "left by a dead process");
  write_text(run / "1.0.0-0123456789abcdef-999999999-1" / "x", "a rollback copy of a dead process");
  // A rollback copy of a running process stays: it may still load from there.
  const std::string live = "1.0.0-0123456789abcdef-" + std::to_string(::getppid()) + "-1";
  write_text(run / live / "x", "in use");
  next_start.prune({box / "a.gvp"});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(run)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{first.filename().string(), live};
  std::sort(expected.begin(), expected.end());
  // Only a's first extraction and the live copy survive; b's folder, the second copy of a and both
  // dead leftovers are gone.
  EXPECT_EQ(left, expected);
  // A later load of a.gvp reuses the kept extraction instead of unpacking again.
  EXPECT_EQ(next_start.load(box / "a.gvp").dir, first);
}

}  // namespace
}  // namespace gv::host
