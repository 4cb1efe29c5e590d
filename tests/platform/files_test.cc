#include "platform/files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

namespace gv {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FilesTest, WritePrivateGivesOwnerOnlyFilesReplacedWhole) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // mode of a file already there
  };
  const Case cases[] = {{"new file", std::nullopt}, {"existing 0644", 0644}, {"existing 0666", 0666},
                        {"existing 0600", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path key = dir / "localkey.pem";
    if (c.existing) {
      write_file(key, "an older and much longer key text than the new one");
      ASSERT_EQ(::chmod(key.c_str(), *c.existing), 0);
    }
    write_file_private(key, "new key");
    EXPECT_EQ(read_file(key), "new key");
    EXPECT_EQ(mode_of(key), 0600u);
    // Only the target is left behind in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(FilesTest, WritePrivateIntoAMissingFolderThrows) {
  TempDir dir;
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
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir / "app"), "new");
}

TEST(FilesTest, ReadWriteRoundTripAndErrors) {
  TempDir dir;
  const std::string bytes("a\0b\r\nc", 6);
  write_file(dir / "f", bytes);
  write_file(dir / "f", bytes);  // truncates, does not append
  EXPECT_EQ(read_file(dir / "f"), bytes);
  try {
    (void)read_file(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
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
    EXPECT_EQ(where.filename().string().rfind("gv-test-", 0), 0u);
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "a" / "b" / "c", "x");
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(FilesTest, TempFileHoldsTheBytesPrivatelyUntilItGoes) {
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
  small.rlim_cur = 4096;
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

TEST(FilesTest, HomeDirIsAnExistingFolder) { EXPECT_TRUE(fs::is_directory(home_dir())); }

TEST(FilesTest, EnvOrFallsBackWhenUnsetOrEmpty) {
  // PATH is set in any test environment; the other name is not.
  EXPECT_EQ(env_or("PATH", "fallback"), std::getenv("PATH"));
  EXPECT_EQ(env_or("GIGVANE_TEST_SURELY_UNSET_VARIABLE", "fallback"), "fallback");
}

}  // namespace
}  // namespace gv
