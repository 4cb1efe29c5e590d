#include "agent_main/core_tray.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/log.h"

extern char** environ;

namespace gv::agent {
namespace {

TEST(TrayMenuText, UpdateItemFollowsTheRecord) {
  EXPECT_EQ(update_item_text(std::nullopt), "✓ Up to date");
  EXPECT_EQ(update_item_text(std::string("0.7.20")), "⬆ Update to 0.7.20");
  EXPECT_EQ(update_item_text(std::string("1.0.0-beta")), "⬆ Update to 1.0.0-beta");
}

TEST(TrayMenuText, VersionItemWithAndWithoutHost) {
  EXPECT_EQ(version_item_text("0.7.19", "1.1.3"), "Agent v0.7.19 (host 1.1.3)");
  EXPECT_EQ(version_item_text("0.7.19", ""), "Agent v0.7.19");
}

TEST(TrayMenuText, LogPage) {
  StartupConfig cfg;
  EXPECT_EQ(log_page_url(cfg), "http://127.0.0.1:48652/log");
  cfg.port = 5000;
  EXPECT_EQ(log_page_url(cfg), "http://127.0.0.1:5000/log");
}

TEST(OpenUrl, PassesTheUrlAsOneArgumentWithoutAShell) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "gv-open-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const fs::path args = dir / "args";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << args.string() << ".tmp\"\nmv \""
           << args.string() << ".tmp\" \"" << args.string() << "\"\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const std::string url = "https://editor.gigvane.app/?a=1&b=$(touch " + (dir / "pwned").string() + ");x";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only the child's PATH changes: the fake browser launcher comes first.
    setenv("PATH", (tmpl + ":/usr/bin:/bin").c_str(), 1);
    open_url(url);
    for (int i = 0; i < 100 && !fs::exists(args); ++i) usleep(50000);
    _exit(fs::exists(args) ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(args);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, url);
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  fs::remove_all(dir);
}

// ---- The real tray under a virtual display ----
//
// The test binary re-runs itself under xvfb-run and dbus-run-session with
// GV_TRAY_CHILD=1; the child builds the real icon before GoogleTest starts,
// checks its menu from inside the tray loop, and picks "Quit". There is no
// status-notifier watcher and no notification daemon on that bus, so this
// also covers a desktop without a tray host.

std::optional<std::string> g_child_record;

[[noreturn]] void child_fail(const std::string& why) {
  std::printf("TRAY-FAIL %s\n", why.c_str());
  std::fflush(stdout);
  _exit(3);
}

void tray_child_checks() {
  const std::vector<TrayMenuItem> want = {{"✓ Up to date", true},
                                          {"Show log", true},
                                          {"Open gigvane", true},
                                          {"Agent v0.7.19 (host 1.1.3)", false},
                                          {"Quit", true}};
  if (!tray_icon_present()) child_fail("icon not published");
  if (tray_menu_items() != want) child_fail("menu: " + tray_menu_items().front().text);
  g_child_record = "0.8.0";
  tray_refresh_menu();
  if (tray_menu_items().front().text != "⬆ Update to 0.8.0")
    child_fail("refreshed: " + tray_menu_items().front().text);
  // The version item is disabled: picking it must do nothing.
  tray_activate_item(3);
  // No notification daemon: balloons fail quietly, the lines are logged.
  // One from the tray's thread (shown at once), one from a worker (queued).
  gv::notify("tray child balloon");
  std::thread([] { gv::notify("worker balloon"); }).join();
  // Quit once the queued balloon has had its turn on the loop.
  g_timeout_add(
      300,
      [](gpointer) -> gboolean {
        std::printf("TRAY-OK\n");
        std::fflush(stdout);
        tray_activate_item(4);  // Quit: ends the process with status 0
        child_fail("Quit returned");
      },
      nullptr);
}

const bool kTrayChild = [] {
  const char* flag = std::getenv("GV_TRAY_CHILD");
  if (!flag || std::string(flag) != "1") return false;
  StartupConfig cfg{.agent_version = "0.7.19", .host_version = "1.1.3"};
  UpdateHooks update{.recorded_version = [] { return g_child_record; }};
  try {
    run_tray(cfg, update, TrayOptions{.on_ready = tray_child_checks});
  } catch (const std::exception& e) {
    child_fail(std::string("run_tray: ") + e.what());
  }
  child_fail("tray loop ended");
}();

bool have_xvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

TEST(TrayIconXvfb, RealIconMenuAndQuit) {
  // Needs xvfb-run (package xvfb) and dbus-run-session (package dbus).
  if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 640x480x24", "dbus-run-session",
                                   "--", "env", "GV_TRAY_CHILD=1", "NO_AT_BRIDGE=1",
                                   "GIGVANE_PAYLOAD_DIR=", self, "--gtest_filter=-*"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // setsid-like grouping: xvfb-run starts Xvfb and a bus; kill the group on a hang.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  ASSERT_EQ(posix_spawnp(&pid, "xvfb-run", &fa, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);

  // Budget: Xvfb and the bus start in well under a second on CI; 30 s only
  // guards against a hang.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool hung = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[512];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      hung = true;
      kill(-pid, SIGKILL);
      break;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_FALSE(hung) << output;
  EXPECT_NE(output.find("TRAY-OK"), std::string::npos) << output;
  EXPECT_NE(output.find("  tray child balloon"), std::string::npos) << output;
  EXPECT_NE(output.find("  worker balloon"), std::string::npos) << output;
  EXPECT_EQ(output.find("TRAY-FAIL"), std::string::npos) << output;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
}  // namespace gv::agent
