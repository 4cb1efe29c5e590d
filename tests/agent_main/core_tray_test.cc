#include "agent_main/core/core_tray.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include "platform/files.h"
#include "support/process.h"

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
  const gv::TempDir scratch("gv-open");
  const fs::path dir = scratch.path();
  const std::string tmpl = dir.string();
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
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Budget: Xvfb and the bus start in well under a second on CI; 30 s only
  // guards against a hang (the whole group, Xvfb and the bus included, is
  // killed then).
  const gv::test::ProcResult r = gv::test::run_process(
      "xvfb-run",
      {"-a", "-s", "-screen 0 640x480x24", "dbus-run-session", "--", "env", "GV_TRAY_CHILD=1", "NO_AT_BRIDGE=1",
       "GIGVANE_PAYLOAD_DIR=", self, "--gtest_filter=-*"},
      gv::test::inherited_env(), std::chrono::seconds(30));
  const std::string& output = r.out;
  ASSERT_FALSE(r.timed_out) << output;
  EXPECT_NE(output.find("TRAY-OK"), std::string::npos) << output;
  EXPECT_NE(output.find("  tray child balloon"), std::string::npos) << output;
  EXPECT_NE(output.find("  worker balloon"), std::string::npos) << output;
  EXPECT_EQ(output.find("TRAY-FAIL"), std::string::npos) << output;
  EXPECT_EQ(r.exit_code, 0) << output << r.err;
}

}  // namespace
}  // namespace gv::agent
