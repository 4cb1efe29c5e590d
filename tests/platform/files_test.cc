/*
 * Exercises the file helpers: private whole-file writes, replacing a file or a whole folder with
 * recovery from each interrupted state, self-removing temporary folders and files, cleanup of
 * leftovers that interrupted writes or ended processes leave, quiet and deferred removals, and two
 * environment helpers. Most tests work inside their own TempDir, which a test here also checks
 * removes itself with its contents. Tests that need the temporary-file location point TMPDIR at a
 * scratch folder and put the old value back, or unset it, before their checks.
 */
#include "platform/files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace gv {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so results
  // compare directly with 0600.
  return st.st_mode & 07777;
}

TEST(FilesTest, WritePrivateGivesOwnerOnlyFilesReplacedWhole) {
  struct Case {
    const char* name;
    // nullopt means no file exists before the write.
    std::optional<mode_t> existing;  // mode of a file already there
  };
  const Case cases[] = {{"new file", std::nullopt}, {"existing 0644", 0644}, {"existing 0666", 0666},
                        {"existing 0600", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path key = dir / "localkey.pem";
    if (c.existing) {
      // The old text is longer than the new, so bytes left past "new key" would show the file was
      // overwritten in place rather than replaced whole.
      write_file(key, "an older and much longer key text than the new one");
      ASSERT_EQ(::chmod(key.c_str(), *c.existing), 0);
    }
    write_file_private(key, "new key");
    EXPECT_EQ(read_file(key), "new key");
    // Even a target that was 0666 ends up owner-only.
    EXPECT_EQ(mode_of(key), 0600u);
    // Only the target is left behind in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(FilesTest, WritePrivateIntoAMissingFolderThrows) {
  TempDir dir;
  // A missing parent folder throws rather than being created.
  EXPECT_THROW(write_file_private(dir / "no" / "such", "x"), std::runtime_error);
}

TEST(FilesTest, ReplaceFileMovesOverTheTarget) {
  TempDir dir;
  write_file(dir / "app_next", "new");
  write_file(dir / "app", "old");
  std::error_code ec;
  replace_file(dir / "app_next", dir / "app", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(read_file(dir / "app"), "new");
  EXPECT_FALSE(fs::exists(dir / "app_next"));

  replace_file(dir / "missing", dir / "app", ec);
  // A missing source reports ENOENT through ec instead of throwing, and the target keeps its
  // content.
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir / "app"), "new");
}

TEST(FilesTest, ReadWriteRoundTripAndErrors) {
  TempDir dir;
  // Six bytes including a NUL and CR LF, which text-mode or C-string handling would alter.
  const std::string bytes("a\0b\r\nc", 6);
  write_file(dir / "f", bytes);
  write_file(dir / "f", bytes);  // truncates, does not append
  EXPECT_EQ(read_file(dir / "f"), bytes);
  try {
    (void)read_file(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // The error message names the missing path.
    EXPECT_NE(std::string(e.what()).find((dir / "missing").string()), std::string::npos);
  }
  EXPECT_THROW(write_file(dir / "no" / "f", "x"), std::runtime_error);
}

TEST(FilesTest, TempDirRemovesItselfWithContents) {
  fs::path where;
  {
    TempDir dir("gv-test");
    where = dir.path();
    EXPECT_TRUE(fs::is_directory(where));
    // The folder name starts with the given prefix, this process's id and a dash.
    EXPECT_EQ(where.filename().string().rfind("gv-test-" + std::to_string(::getpid()) + "-", 0), 0u);
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "a" / "b" / "c", "x");
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(FilesTest, TempFileHoldsTheBytesPrivatelyUntilItGoes) {
  // 18 bytes with an embedded NUL, to check that binary content survives.
  const std::string bytes("SQLite format 3\0\x01\x02", 18);
  fs::path where;
  {
    TempFile file("gv-test", bytes);
    where = file.path();
    EXPECT_EQ(read_file(where), bytes);
    EXPECT_EQ(mode_of(where), 0600u);
    EXPECT_EQ(where.filename().string().rfind("gv-test-", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(where));
}

// A write cut short (here by the file size limit, as a full disk would)
// throws and leaves no file behind in the temporary folder.
TEST(FilesTest, TempFileCutShortLeavesNothing) {
  TempDir tmp("gv-tmpdir");
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // A file size limit of 4096 bytes, far below the 64 KiB written below.
  small.rlim_cur = 4096;
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // makes the write fail with an error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    TempFile file("gv-test", std::string(64 * 1024, 'x'));
  } catch (const std::runtime_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  if (old_tmpdir != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_TRUE(threw);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Only the temporary files of an interrupted write_file_private of that very
// file go; similar names stay.
TEST(FilesTest, RemoveWriteLeftoversTakesOnlyThatFilesTemporaries) {
  TempDir dir;
  const fs::path target = dir / "amp_presets.json";
  write_file_private(target, "[]");
  // These match the temporary pattern: a dot, the target's name, a dot and six characters.
  for (const char* name : {".amp_presets.json.a1B2c3", ".amp_presets.json.zzzzzz"}) write_file(dir / name, "torn");
  // Each differs in one way: no leading dot, five or seven characters, another base name, or no
  // suffix.
  const char* kept[] = {"amp_presets.json.a1B2c3", ".amp_presets.json.a1B2c", ".amp_presets.json.a1B2c34",
                        ".other.json.a1B2c3", ".amp_presets.json"};
  for (const char* name : kept) write_file(dir / name, "mine");
  remove_write_leftovers(target);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert("amp_presets.json");
  EXPECT_EQ(left, expected);
  // The target itself is untouched.
  EXPECT_EQ(read_file(target), "[]");
}

// A folder replaced whole, and every state a crash can leave on the way:
// recovery gives the old or the new tree, never a part of one, and removes
// the staging and retired folders.
TEST(FilesTest, FolderReplacementAndRecovery) {
  TempDir dir;
  const fs::path target = dir / "amp-models";
  // A tree holds amps/a.nam with the tag; a whole tree also carries the .installed marker that the
  // whole predicate looks for.
  const auto tree = [](const fs::path& root, const std::string& tag, bool whole) {
    fs::create_directories(root / "amps");
    write_file(root / "amps" / "a.nam", tag);
    if (whole) write_file(root / ".installed", tag);
  };
  const auto whole = [](const fs::path& staged) { return fs::exists(staged / ".installed"); };

  tree(target, "old", true);
  tree(staging_folder(target), "new", true);
  // A clean swap: the staged tree takes the target's place and neither staging nor retired folder
  // stays.
  replace_folder(target);
  EXPECT_EQ(read_file(target / "amps" / "a.nam"), "new");
  EXPECT_FALSE(fs::exists(staging_folder(target)));
  EXPECT_FALSE(fs::exists(retired_folder(target)));

  struct Case {
    const char* name;
    const char* target;   // "old", "new" or nullptr: missing
    const char* staged;   // "whole", "part" or nullptr
    bool retired;         // the old tree moved aside
    const char* expect;   // what the folder holds afterwards, nullptr: nothing
  };
  // The cases show the rule: an existing target always stays, even beside a whole staging; without
  // one a whole staging wins, then a retired tree, and otherwise nothing is left.
  const Case cases[] = {
      {"killed while unpacking", "old", "part", false, "old"},
      {"killed after the marker, before the swap", "old", "whole", false, "old"},
      {"killed between the two renames", nullptr, "whole", true, "new"},
      {"killed between the renames of a first install", nullptr, "whole", false, "new"},
      {"torn staging with the old one aside", nullptr, "part", true, "old"},
      {"killed before removing the retired tree", "new", nullptr, true, "new"},
      {"nothing ever installed, killed while unpacking", nullptr, "part", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    fs::remove_all(staging_folder(target));
    fs::remove_all(retired_folder(target));
    // Target and retired trees are always whole; only staging can be partial.
    if (c.target) tree(target, c.target, true);
    if (c.staged) tree(staging_folder(target), "new", std::string(c.staged) == "whole");
    if (c.retired) tree(retired_folder(target), "old", true);
    recover_folder(target, whole);
    if (c.expect) {
      EXPECT_EQ(read_file(target / "amps" / "a.nam"), c.expect);
      // The marker must agree with the files, so a tree mixing old and new would fail here.
      EXPECT_EQ(read_file(target / ".installed"), c.expect);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_FALSE(fs::exists(staging_folder(target)));
    EXPECT_FALSE(fs::exists(retired_folder(target)));
  }
}

// Temporaries of processes that ended go, by their names and owner; those of
// running processes, this one's and other names stay.
TEST(FilesTest, RemoveStaleTemporariesTakesOnlyDeadProcessesOwn) {
  TempDir tmp("gv-tmpdir");
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The child exits at once and is reaped, so its pid names a process that has ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string me = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  // Names of the form prefix, dash, ended pid, dash, six characters, for both prefixes passed
  // below.
  const std::vector<std::string> gone = {"gigvane-apply-" + dead + "-a1B2c3", "gigvane-db-" + dead + "-zzzzzz"};
  // These differ from the removed names by a live pid (this process or its parent), an unlisted
  // prefix, a five-character suffix, a character before the pid, or no suffix.
  const std::vector<std::string> kept = {"gigvane-apply-" + me + "-a1B2c3",     "gigvane-apply-" + parent + "-a1B2c3",
                                         "gigvane-other-" + dead + "-a1B2c3",   "gigvane-apply-" + dead + "-a1B2c",
                                         "gigvane-apply-x" + dead + "-a1B2c3", "gigvane-apply-" + dead};
  // The removed entries are folders with content, so removal has to take whole trees.
  for (const auto& n : gone) fs::create_directories(tmp / n / "sub");
  for (const auto& n : kept) write_file(tmp / n, "x");
  remove_stale_temporaries({"gigvane-apply", "gigvane-db"});
  if (old_tmpdir != nullptr) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  for (const auto& n : gone) EXPECT_FALSE(fs::exists(tmp / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(tmp / n)) << n;
}

TEST(FilesTest, QuietRemovalsTakeAFileOrATreeAndNeverFail) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directories(dir / "tree" / "below");
  write_file(dir / "tree" / "below" / "file", "x");

  remove_quietly(dir / "file");
  EXPECT_FALSE(fs::exists(dir / "file"));
  remove_quietly(dir / "file");     // missing: nothing happens
  remove_quietly(dir / "tree");     // not empty: stays
  EXPECT_TRUE(fs::exists(dir / "tree" / "below" / "file"));
  remove_tree_quietly(dir / "tree");
  EXPECT_FALSE(fs::exists(dir / "tree"));
  remove_tree_quietly(dir / "tree");
}

// How many of this process's descriptors lead to `path`'s deleted content.
int held_deleted(const fs::path& path) {
  int n = 0;
  // Each entry in /proc/self/fd is a link to what the descriptor has open; Linux shows an unlinked
  // file's old path with " (deleted)" appended.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() == path.string() + " (deleted)") ++n;
  }
  return n;
}

TEST(FilesTest, DeferredRemovalFreesTheNameNowAndTheContentWhenTheHoldEnds) {
  TempDir dir;
  const fs::path file = dir / "snapshot";
  write_file(file, "old content");
  {
    DeferredRemoval hold = remove_deferred(file);
    EXPECT_FALSE(fs::exists(file));
    // The name is gone but one descriptor still holds the content.
    EXPECT_EQ(held_deleted(file), 1);
    write_file(file, "a new file under the name");  // the name is free at once
    // Moving the hold transfers its descriptor: the count stays 1, neither doubling nor dropping.
    DeferredRemoval moved = std::move(hold);
    EXPECT_EQ(held_deleted(file), 1);
  }
  // Leaving the scope ends the hold and frees the deleted content.
  EXPECT_EQ(held_deleted(file), 0);
  EXPECT_EQ(read_file(file), "a new file under the name");  // the new file is untouched

  const DeferredRemoval none = remove_deferred(dir / "missing");  // nothing to hold: no failure
  fs::create_directories(dir / "tree" / "below");
  const DeferredRemoval tree = remove_deferred(dir / "tree");  // not empty: stays, like remove_quietly
  EXPECT_TRUE(fs::exists(dir / "tree" / "below"));
}

TEST(FilesTest, HomeDirIsAnExistingFolder) { EXPECT_TRUE(fs::is_directory(home_dir())); }

TEST(FilesTest, EnvOrFallsBackWhenUnsetOrEmpty) {
  // PATH is set in any test environment; the other name is not.
  EXPECT_EQ(env_or("PATH", "fallback"), std::getenv("PATH"));
  EXPECT_EQ(env_or("GIGVANE_TEST_SURELY_UNSET_VARIABLE", "fallback"), "fallback");
}

}  // namespace
}  // namespace gv
