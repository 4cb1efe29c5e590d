// The Debian package: made from this build with cpack, installed with dpkg
// (which refuses a package whose dependencies are not met), the installed
// agent started headless as a user would start it, and its self-check run.
// Needs root; the package is removed again at the end. Concurrent runs on
// one machine take turns through a lock file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/version.h"
#include "platform/files.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/wait.h"

namespace gv::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInstalledHost = "/usr/lib/gigvane-agent/gigvane-agent";
constexpr const char* kInstalledPanel = "/usr/lib/gigvane-agent/web/amp/index.html";

// Holds the machine-wide turn for installing the package.
class InstallTurn {
 public:
  InstallTurn() : fd_(::open("/tmp/gigvane-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~InstallTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  InstallTurn(const InstallTurn&) = delete;
  InstallTurn& operator=(const InstallTurn&) = delete;

 private:
  int fd_;
};

// Removes the package at the end, whatever happened.
struct Removal {
  ~Removal() { (void)run_process("dpkg", {"--purge", "gigvane-agent"}, inherited_env(), 60s); }
};

// A user's environment: scratch home and data folders, the loopback ports
// given, every cloud address on a closed loopback port.
Env user_env(const TempDir& box, int port, int tls_port) {
  Env env = inherited_env();
  env["HOME"] = (box / "home").string();
  env["XDG_DATA_HOME"] = (box / "data").string();
  env["XDG_CONFIG_HOME"] = (box / "config").string();
  env["GIGVANE_NOTRAY"] = "1";
  env["GIGVANE_PORT"] = std::to_string(port);
  env["GIGVANE_TLS_PORT"] = std::to_string(tls_port);
  env["GIGVANE_ALLOWED_ORIGINS"] = "https://127.0.0.1:9,https://editor.gigvane.app,https://127.0.0.1:9";
  env.erase("GIGVANE_PAYLOAD_DIR");
  env.erase("GIGVANE_PAYLOAD_FILE");
  env.erase("GIGVANE_AMP_HTML");
  return env;
}

TEST(DebianPackage, InstallsStartsAnswersPingAndPassesTheSelfcheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  const TempDir box("gv-package");
  for (const char* d : {"home", "data", "config", "out"}) fs::create_directories(box / d);

  InstallTurn turn;
  ProcResult r = run_process("cpack", {"--config", GV_BINARY_DIR "/CPackConfig.cmake", "-B", (box / "out").string()},
                             inherited_env(), 180s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path deb = box / "out" / ("gigvane-agent_" GV_AGENT_VERSION "_amd64.deb");
  ASSERT_TRUE(fs::exists(deb)) << r.out;

  r = run_process("dpkg-deb", {"--field", deb.string(), "Depends"}, inherited_env());
  EXPECT_NE(r.out.find("libc6"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("libcurl4"), std::string::npos) << "the payload's libraries count too: " << r.out;

  Removal removal;
  r = run_process("dpkg", {"-i", deb.string()}, inherited_env(), 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = run_process("dpkg", {"-L", "gigvane-agent"}, inherited_env());
  for (const char* file : {kInstalledHost, "/usr/lib/gigvane-agent/app.gvp", kInstalledPanel, "/usr/bin/gigvane-agent",
                           "/usr/share/applications/gigvane-agent.desktop",
                           "/usr/share/icons/hicolor/64x64/apps/gigvane-agent.png"}) {
    EXPECT_NE(r.out.find(std::string(file) + "\n"), std::string::npos) << file << "\n" << r.out;
  }
  EXPECT_EQ(fs::canonical("/usr/bin/gigvane-agent"), fs::path(kInstalledHost));

  // Started as a user starts it: through the link on PATH.
  const int port = free_port();
  const Env env = user_env(box, port, free_port());
  {
    Background agent("/usr/bin/gigvane-agent", {}, env, box / "agent.out");
    std::string ping;
    ASSERT_TRUE(wait_for([&] { return (ping = http_get(port, "/ping")).rfind("HTTP/1.0 200", 0) == 0; }, 20s))
        << read_text(box / "agent.out");
    EXPECT_NE(ping.find(R"("version": ")" GV_AGENT_VERSION R"(")"), std::string::npos) << ping;
    EXPECT_NE(ping.find(R"("host_version": ")" GV_HOST_VERSION R"(")"), std::string::npos) << ping;
    // The amp panel comes from the installed copy beside the host, with no
    // setting naming it.
    ASSERT_NE(ping.find(R"("amp")"), std::string::npos) << "the installed agent runs without its amp engine: " << ping
                                                        << read_text(box / "agent.out");
    const std::string panel = http_get(port, "/amp");
    EXPECT_EQ(panel.rfind("HTTP/1.0 200", 0), 0u) << panel.substr(0, 300);
    EXPECT_NE(panel.find(read_text(kInstalledPanel)), std::string::npos) << panel.substr(0, 300);
    // The demo's console page is no part of an installed agent.
    EXPECT_EQ(http_get(port, "/console").rfind("HTTP/1.0 404", 0), 0u);
    // The installed program is the packaged one: it registers its login item,
    // naming the installed host.
    const std::string autostart = read_text(box / "config" / "autostart" / "gigvane-agent.desktop");
    EXPECT_NE(autostart.find(std::string("\nExec=") + kInstalledHost + "\n"), std::string::npos) << autostart;
    EXPECT_NE(autostart.find("\nIcon=gigvane-agent\n"), std::string::npos) << autostart;
    EXPECT_EQ(agent.stop(), 0) << read_text(box / "agent.out");
  }
  EXPECT_TRUE(fs::exists(box / "data" / "gigvane agent" / "app.gvp"));

  // The installed program checks out exactly as the build it came from.
  const TempDir dev_box("gv-package-dev");
  for (const char* d : {"home", "data", "config"}) fs::create_directories(dev_box / d);
  const ProcResult installed = run_process(kInstalledHost, {"--selfcheck"}, env, 60s);
  const ProcResult built = run_process(GV_DEV_HOST, {"--selfcheck"}, user_env(dev_box, 0, 0), 60s);
  EXPECT_NE(installed.err.find("selfcheck OK: host " GV_HOST_VERSION ", payload " GV_AGENT_VERSION "\n"),
            std::string::npos)
      << installed.err;
  EXPECT_EQ(installed.err, built.err);
  EXPECT_EQ(installed.exit_code, built.exit_code) << installed.err;
}

}  // namespace
}  // namespace gv::test
