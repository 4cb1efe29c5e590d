#include "platform/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace gv {
namespace {

// The child's exit status, waited for.
int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What `program argv...` writes to its standard output, this process's
// standard output pointed at a file meanwhile.
std::string stdout_of(const std::vector<std::string>& argv, const SpawnOptions& options) {
  const TempDir dir("gv-spawn");
  const std::string file = (dir / "out").string();
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  const pid_t pid = spawn_process(argv[0], argv, options);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  EXPECT_GT(pid, 0);
  if (pid > 0) {
    EXPECT_EQ(exit_status(pid), 0);
  }
  return read_file(file);
}

// Whether the child `pid` is collected by someone else within 20 s. Looked at
// without collecting it (WNOWAIT): running or a zombie, it is still our
// child; collected by another thread, ECHILD.
bool collected_elsewhere(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Spawn, RunsTheProgramFromPathWithItsArguments) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  const Case cases[] = {{{"sh", "-c", "exit 3"}, 3}, {{"sh", "-c", "test \"$0\" = named", "named"}, 0},
                        {{"/bin/sh", "-c", "exit 0"}, 0}, {{"false"}, 1}};
  for (const Case& c : cases) {
    const pid_t pid = spawn_process(c.argv[0], c.argv);
    ASSERT_GT(pid, 0) << c.argv[0];
    EXPECT_EQ(exit_status(pid), c.status) << c.argv.back();
  }
  // An empty argument vector runs the program under its own name.
  const pid_t pid = spawn_process("true", {});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(exit_status(pid), 0);
}

TEST(Spawn, AProgramThatCannotStartIsReported) {
  for (const char* program : {"gv-no-such-program-here", "/nonexistent/bin/tool"}) {
    errno = 0;
    EXPECT_EQ(spawn_process(program, {}), -1) << program;
    EXPECT_EQ(errno, ENOENT) << program;
  }
  EXPECT_FALSE(spawn_detached("gv-no-such-program-here", {}));
}

TEST(Spawn, TheChildGetsTheEnvironmentItIsGiven) {
  const std::vector<std::string> argv = {"sh", "-c", "test \"$GV_SPAWN_MARK\" = given"};
  const pid_t inherited = spawn_process("sh", argv);
  ASSERT_GT(inherited, 0);
  EXPECT_EQ(exit_status(inherited), 1);
  const pid_t given = spawn_process("sh", argv, {.environment = std::vector<std::string>{"GV_SPAWN_MARK=given"}});
  ASSERT_GT(given, 0);
  EXPECT_EQ(exit_status(given), 0);
}

TEST(Spawn, ExitStatusWithinAWait) {
  struct Case {
    const char* script;
    int status;
  };
  // 128 + 9: ended by SIGKILL.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 137}};
  for (const Case& c : cases) {
    const pid_t pid = spawn_process("sh", {"sh", "-c", c.script});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exit_status_within(pid, std::chrono::seconds(20)), c.status) << c.script;
  }
  // Still running when the wait ends: no status, and the child is collected
  // in the background once it ends.
  const pid_t slow = spawn_process("sh", {"sh", "-c", "sleep 1"});
  ASSERT_GT(slow, 0);
  EXPECT_EQ(exit_status_within(slow, std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_TRUE(collected_elsewhere(slow));
  // Not our child (any more): no status.
  EXPECT_EQ(exit_status_within(slow, std::chrono::milliseconds(0)), std::nullopt);
}

TEST(Spawn, QuietChildrenWriteNothingToOurStandardOutput) {
  EXPECT_EQ(stdout_of({"sh", "-c", "echo chatter"}, {}), "chatter\n");
  EXPECT_EQ(stdout_of({"sh", "-c", "echo chatter"}, {.quiet_stdout = true}), "");
}

TEST(Spawn, DetachedChildrenAreCollectedWithoutTheCaller) {
  // The child writes its process id, then ends; spawn_detached's thread
  // collects it, after which waitpid has nothing left to wait for.
  const TempDir dir("gv-spawn");
  const std::string file = (dir / "pid").string();
  ASSERT_TRUE(spawn_detached("sh", {"sh", "-c", "echo $$ > \"$0\"", file}));
  pid_t pid = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid < 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) > 0 && !ec) {
      const std::string text = read_file(file);
      if (!text.empty() && text.back() == '\n') pid = static_cast<pid_t>(std::stol(text));
    }
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(collected_elsewhere(pid));
}

}  // namespace
}  // namespace gv
