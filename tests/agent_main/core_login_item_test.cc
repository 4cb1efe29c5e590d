/*
 * Tests the login items the agent writes: a desktop entry in a Linux autostart folder and a
 * LaunchAgents property list on macOS. Each test works in a fresh temporary folder from Sandbox
 * and checks exact file text built from kEntryHead and kEntryTail. Existing files must be kept,
 * and folders that cannot be made are passed over without an exception. The last tests cover
 * is_packaged and ensure_login_items, which write the entry only for a packaged install and pick
 * the autostart folder from the environment.
 */
#include "agent_main/core/core_login_item.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "support/files.h"

namespace gv::agent {
namespace {
namespace fs = std::filesystem;

class Sandbox : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) { return gv::test::read_text(p); }
  static void write(const fs::path& p, const std::string& text) { gv::test::write_text(p, text); }
  // Members initialise in declaration order, so tmp_ has made its folder before dir_ copies its
  // path.
  const gv::TempDir tmp_{"gv-login"};
  const fs::path dir_ = tmp_.path();
};

// Every expected entry is this head, one Exec line, then kEntryTail; only the Exec line differs
// between tests.
constexpr const char* kEntryHead =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=gigvane agent\n"
    "Comment=Connects gigvane in your browser to this computer\n";
constexpr const char* kEntryTail =
    "Icon=gigvane-agent\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n";

TEST_F(Sandbox, LinuxAutostartWrittenFreshInNewFolders) {
  const fs::path folder = dir_ / "cfg" / "autostart";
  // Neither cfg nor autostart exists yet, so the call must make both folders before writing the
  // entry.
  ensure_linux_autostart(folder, "/opt/gigvane/bin/gigvane-agent");
  EXPECT_EQ(read(folder / "gigvane-agent.desktop"),
            std::string(kEntryHead) + "Exec=/opt/gigvane/bin/gigvane-agent\n" + kEntryTail);
}

// A backslash becomes two under Exec quoting and four after the file's string escapes; a space,
// quote, dollar or backtick forces quotes around the path, while a percent sign is only doubled
// and stays unquoted.
TEST_F(Sandbox, LinuxAutostartExecQuoting) {
  // The Exec key's own quoting, then the desktop file's string escapes.
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/gv", "Exec=/usr/bin/gv"},
      {"/opt/My Apps/gv", "Exec=\"/opt/My Apps/gv\""},
      {"/opt/100%/gv", "Exec=/opt/100%%/gv"},
      {"/opt/a\"b/gv", "Exec=\"/opt/a\\\\\"b/gv\""},
      {"/opt/back\\slash/gv", "Exec=\"/opt/back\\\\\\\\slash/gv\""},
      {"/opt/$HOME/gv", "Exec=\"/opt/\\\\$HOME/gv\""},
      {"/opt/tick`/gv", "Exec=\"/opt/tick\\\\`/gv\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(linux_autostart_entry(c.path), std::string(kEntryHead) + c.exec + "\n" + kEntryTail);
  }
}

// Both files hold text the agent would not write, so equal text afterwards shows neither was
// rewritten.
TEST_F(Sandbox, ExistingLoginItemsAreLeftUntouched) {
  const fs::path desktop = dir_ / "autostart" / "gigvane-agent.desktop";
  const fs::path plist = dir_ / "LaunchAgents" / "app.gigvane.agent.plist";
  write(desktop, "[Desktop Entry]\nExec=/somewhere/else\n");
  write(plist, "<plist>another program</plist>");
  ensure_linux_autostart(desktop.parent_path(), "/opt/gigvane/bin/gigvane-agent");
  ensure_macos_login_item(plist.parent_path(), "app.gigvane.agent", "/Applications/gigvane");
  EXPECT_EQ(read(desktop), "[Desktop Entry]\nExec=/somewhere/else\n");
  EXPECT_EQ(read(plist), "<plist>another program</plist>");
}

// "blocker" is a file, so neither folder can be made; both calls must return quietly and leave the
// file as it was.
TEST_F(Sandbox, UnwritableFolderIsIgnored) {
  write(dir_ / "blocker", "a file where a folder should be");
  ensure_linux_autostart(dir_ / "blocker" / "autostart", "/opt/gv");
  ensure_macos_login_item(dir_ / "blocker" / "LaunchAgents", "app.gigvane.agent", "/opt/gv");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "blocker"));
}

TEST_F(Sandbox, MacosPlistWrittenFreshWithEscapedPath) {
  const fs::path folder = dir_ / "Library" / "LaunchAgents";
  // The ampersand and angle brackets in the path must come out as XML entities inside the string
  // element.
  ensure_macos_login_item(folder, "app.gigvane.agent", "/Users/a&b/<gigvane> agent");
  EXPECT_EQ(read(folder / "app.gigvane.agent.plist"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n"
            "  <key>Label</key><string>app.gigvane.agent</string>\n"
            "  <key>ProgramArguments</key><array><string>/Users/a&amp;b/&lt;gigvane&gt; agent"
            "</string></array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "  <key>KeepAlive</key><false/>\n"
            "</dict></plist>\n");
}

TEST(LinuxAutostartDir, ConfigHomeOrDotConfig) {
  // An empty config home falls back to .config under the home folder.
  EXPECT_EQ(linux_autostart_dir("/x/cfg", "/home/u"), fs::path("/x/cfg/autostart"));
  EXPECT_EQ(linux_autostart_dir("", "/home/u"), fs::path("/home/u/.config/autostart"));
}

TEST_F(Sandbox, PackagedOnlyThroughTheHostOutsideABuildTree) {
  // CMakeCache.txt marks dir_/build as a build tree, so the executable below build/src/bootstrap
  // counts as not installed.
  write(dir_ / "build" / "CMakeCache.txt", "");
  write(dir_ / "build" / "src" / "bootstrap" / "gigvane-agent", "");
  write(dir_ / "opt" / "bin" / "gigvane-agent", "");
  const std::string payload = (dir_ / "data" / "app.zip").string();
  // Only the first row has all three: a payload file, a known executable, and that executable
  // outside a build tree.
  struct Case {
    const char* name;
    std::string payload_file;
    fs::path exe;
    bool packaged;
  } cases[] = {
      {"installed host with a payload", payload, dir_ / "opt" / "bin" / "gigvane-agent", true},
      {"without the host", "", dir_ / "opt" / "bin" / "gigvane-agent", false},
      {"host in a build tree", payload, dir_ / "build" / "src" / "bootstrap" / "gigvane-agent", false},
      {"unknown executable", payload, fs::path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartupEnv env{.payload_file = c.payload_file, .executable = c.exe};
    EXPECT_EQ(is_packaged(env), c.packaged);
  }
}

TEST_F(Sandbox, StartupWritesTheLinuxEntryOnlyWhenPackaged) {
  write(dir_ / "opt" / "bin" / "gigvane-agent", "");
  StartupEnv env{.payload_file = (dir_ / "data" / "app.zip").string(),
                 .xdg_config_home = (dir_ / "xdg").string(),
                 .home = (dir_ / "home").string(),
                 .executable = dir_ / "opt" / "bin" / "gigvane-agent"};
  // dev differs only by its empty payload file, so it is not packaged and must create nothing, not
  // even the xdg folder.
  StartupEnv dev = env;
  dev.payload_file.clear();
  ensure_login_items(dev, StartupConfig{});
  EXPECT_FALSE(fs::exists(dir_ / "xdg"));

  ensure_login_items(env, StartupConfig{});
  EXPECT_EQ(read(dir_ / "xdg" / "autostart" / "gigvane-agent.desktop"),
            std::string(kEntryHead) + "Exec=" + env.executable.string() + "\n" + kEntryTail);
  // With a config home given, home/.config is left untouched.
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".config"));

  // Clearing the config home sends the entry to home/.config/autostart instead.
  env.xdg_config_home.clear();
  ensure_login_items(env, StartupConfig{});
  EXPECT_TRUE(fs::exists(dir_ / "home" / ".config" / "autostart" / "gigvane-agent.desktop"));
}

}  // namespace
}  // namespace gv::agent
