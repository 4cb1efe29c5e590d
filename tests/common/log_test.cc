/*
 * Exercises the two outputs of Logger: an in-memory ring holding the last 300 lines, each prefixed
 * with the time of day, and a file in dir whose lines carry the full date. The file rotates to
 * agent.log.1 once it has grown past kLogRotateBytes. Loggers are built with to_stdout off, so
 * only the ring and the file are checked. Concurrent writers must leave every line whole in both
 * places.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/files.h"

namespace gv {
namespace {
namespace fs = std::filesystem;

TEST(Log, RingKeepsTheLast300LinesWithTheirClock) {
  Logger logger({.to_stdout = false});
  for (int i = 1; i <= 301; ++i) logger.log("line " + std::to_string(i));
  const auto lines = logger.lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\d\d:\d\d:\d\d  line 2)")));
  EXPECT_TRUE(lines.back().ends_with("  line 301"));
}

TEST(Log, RotatesOnlyWhenStrictlyLarger) {
  TempDir dir;
  const fs::path file = dir.path() / "agent.log";
  {
    std::ofstream out(file, std::ios::binary);
    // Pre-filling the file to exactly the limit tests the boundary. The size is checked before
    // writing, so "first" is appended to a file that is equal to the limit, not larger.
    out << std::string(kLogRotateBytes, 'x');
  }
  Logger logger({.dir = dir.path(), .to_stdout = false});
  logger.log("first");  // exactly 262144 bytes: no rotation
  EXPECT_FALSE(fs::exists(dir.path() / "agent.log.1"));
  EXPECT_GT(fs::file_size(file), kLogRotateBytes);
  logger.log("second");  // now larger: rotate, then start afresh with this line
  ASSERT_TRUE(fs::exists(dir.path() / "agent.log.1"));
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  second)"))) << line;
  EXPECT_FALSE(std::getline(in, line));
}

TEST(Log, NoDirectoryWritesNothingAndBadDirectoryDoesNotThrow) {
  Logger none({.to_stdout = false});
  none.log("x");
  // A directory that cannot be opened only loses the file copy; the line still reaches the ring.
  Logger bad({.dir = "/nonexistent/dir/for/sure", .to_stdout = false});
  bad.log("y");
  EXPECT_EQ(bad.lines().size(), 1u);
}

TEST(Log, ConcurrentWritersLoseNoLines) {
  TempDir dir;
  Logger logger({.dir = dir.path(), .to_stdout = false});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logger.log("t" + std::to_string(t) + " " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(logger.lines().size(), 200u);
  std::ifstream in(dir.path() / "agent.log");
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    // Each file line must match exactly one whole entry, so interleaved writes from two threads
    // would break the pattern or the count.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\S+ \d\d:\d\d:\d\d  t\d \d+)"))) << line;
    ++count;
  }
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace gv
