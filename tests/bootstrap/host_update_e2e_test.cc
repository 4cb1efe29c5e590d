// The self-update end to end: the real host runs the real payload, whose
// update loop finds a newer payload on the cloud simulator, verifies it,
// swaps it in and restarts the process through the host.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "amp/jack_fixture.h"
#include "bootstrap/host_payload.h"
#include "bootstrap/test_support.h"
#include "common/version.h"
#include "cloud_sim/cloud_sim.h"
#include "platform/sha256.h"

namespace gv::test {
namespace {

namespace fs = std::filesystem;

// The search resumes one character after each match, so overlapping matches count too: "aaa" holds
// "aa" twice.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each test starts with the real payload as the host's carried archive, so a first start seeds it
// as the active one.
class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override { fs::copy_file(GV_REAL_PAYLOAD, h.carried()); }

  // The agent runs without a tray on free ports, trusts the simulator's CA for TLS, and accepts
  // requests from the simulator and the two editor origins used below.
  std::map<std::string, std::string> env() const {
    auto e = h.env();
    e["GIGVANE_NOTRAY"] = "1";
    e["GIGVANE_PORT"] = std::to_string(port);
    e["GIGVANE_TLS_PORT"] = std::to_string(tls_port);
    e["SSL_CERT_FILE"] = sim.ca_file().string();
    e["GIGVANE_ALLOWED_ORIGINS"] = sim.base_url() + ",https://editor.localhost,https://direct.localhost";
    return e;
  }

  // Packs the payload library under another version and advertises it.
  std::string advertise(const std::string& version, const std::string& sha_member, bool with_entry = true) {
    // Each advertised version gets its own archive file in the sandbox.
    const fs::path p = h.box / ("app-" + version + ".gvp");
    if (with_entry) {
      pack(p, version, {{"agent_main.so", GV_REAL_PAYLOAD_SO}});
    } else {
      // Packing the library under another name makes a payload with no agent_main.so.
      pack(p, version, {{"other.so", GV_REAL_PAYLOAD_SO}});
    }
    const std::string bytes = read_text(p);
    sim.serve_bytes("/files/app.gvp", bytes);
    // "right" inserts the real digest of the served bytes; any other value is spliced into the
    // JSON verbatim, so an empty string gives no digest and a literal member gives a wrong one.
    const std::string sha = sha_member == "right" ? R"(, "sha256": ")" + sha256_hex(bytes) + "\"" : sha_member;
    // The advertisement names the version and the path the archive is served from.
    sim.serve_bytes("/download/agent/payload.json",
                    R"({"version": ")" + version + R"(", "url": "/files/app.gvp")" + sha + "}",
                    "application/json");
    // The archive bytes are returned so a test can compare them with the installed file.
    return bytes;
  }

  [[nodiscard]] std::string agent_log() const { return read_text(h.payload_dir() / "agent.log"); }
  // rfind at position 0 checks that the response starts with a 200 status line.
  [[nodiscard]] bool pings() const { return http_get(port, "/ping").rfind("HTTP/1.0 200", 0) == 0; }
  // The extraction folder the process has mapped its payload code from.
  [[nodiscard]] std::string mapped_payload(int pid) const {
    // Each mapping line of /proc/<pid>/maps ends with the file's path, so the agent_main.so path
    // is the last field of its line.
    const std::string maps = read_text("/proc/" + std::to_string(pid) + "/maps");
    const size_t at = maps.find("/agent_main.so");
    if (at == std::string::npos) return {};
    // The path starts after the last space before the match; dropping "/agent_main.so" and taking
    // the last component yields the extraction folder's name, which starts with the payload
    // version.
    const size_t start = maps.rfind(' ', at) + 1;
    return fs::path(maps.substr(start, at - start)).filename().string();
  }
  [[nodiscard]] size_t downloads() const {
    size_t n = 0;
    // The bool adds 0 or 1, counting only downloads of the archive.
    for (const auto& r : sim.requests()) n += r.target == "/files/app.gvp";
    return n;
  }

  sim::CloudSim sim;
  HostInstall h;
  // Both ports are picked once, when the fixture is built, and reused by every start of the same
  // test.
  int port = free_port();
  int tls_port = free_port();
};

TEST_F(RealAgent, AnAdvertisedPayloadIsAppliedOnceAndTheProcessRestartsIntoIt) {
  const std::string bytes = advertise("0.8.0", "right");
  Background host(h.host(), {}, env(), h.box / "host.out");
  // The restarted agent finds the same version again and only records it.
  ASSERT_TRUE(wait_for([&] { return count_of(agent_log(), "Update available: v0.8.0") >= 2 && pings(); },
                       std::chrono::seconds(40)))
      << agent_log() << read_text(h.box / "host.out");
  const std::string log = agent_log();
  EXPECT_EQ(count_of(log, "auto-applying payload update v0.8.0 at startup"), 1u) << log;
  EXPECT_EQ(count_of(log, "payload updated to v0.8.0 — restarting"), 1u) << log;
  // Two listening lines mean the agent started exactly twice, and downloads() shows the archive
  // was fetched once.
  EXPECT_EQ(count_of(log, "listening on http://127.0.0.1:" + std::to_string(port)), 2u) << log;
  EXPECT_EQ(downloads(), 1u);
  // The same process, its image replaced: the code now comes from the new payload.
  EXPECT_TRUE(host.running());
  // The restarted image maps its code from an extraction of 0.8.0.
  EXPECT_EQ(mapped_payload(host.pid()).rfind("0.8.0-", 0), 0u) << mapped_payload(host.pid());
  EXPECT_EQ(read_text(h.app()), bytes);
  // The carried payload that was running before becomes app_prev.
  EXPECT_EQ(h.version_of(h.app_prev()), GV_AGENT_VERSION);
  EXPECT_EQ(h.version_of(h.app_next()), "-");
  const std::string ping = http_get(port, "/ping");
  EXPECT_NE(ping.find(R"("update_available": true)"), std::string::npos) << ping;
  EXPECT_NE(ping.find(R"("latest": "0.8.0")"), std::string::npos) << ping;
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(RealAgent, TheEditorStartsAnUpdateThatStartUpDidNotApply) {
  // This chain already applied 0.8.0 once: start-up leaves it to the user.
  auto e = env();
  // GIGVANE_AUTOUPDATED marks 0.8.0 as already applied once in this chain.
  e["GIGVANE_AUTOUPDATED"] = "0.8.0";
  // The advertisement first names the version already running, so nothing newer exists yet.
  sim.serve_bytes("/download/agent/payload.json", R"({"version": ")" GV_AGENT_VERSION R"(", "url": "/files/app.gvp"})",
                  "application/json");
  Background host(h.host(), {}, e, h.box / "host.out");
  ASSERT_TRUE(wait_for([&] { return pings(); }, std::chrono::seconds(20))) << read_text(h.box / "host.out");
  const std::vector<std::string> from_editor = {"Origin: https://editor.localhost"};
  std::string answer = http_request(port, "POST", "/revod/update", from_editor);
  // With nothing newer the update request answers updating false and the current version.
  EXPECT_NE(answer.find(R"({"ok": true, "updating": false, "current": ")" GV_AGENT_VERSION R"("})"), std::string::npos) << answer;

  // Whether start-up's first pass sees 0.8.0 or not, it must not apply it.
  const std::string bytes = advertise("0.8.0", "right");
  answer = http_request(port, "POST", "/revod/update", from_editor);
  // Once 0.8.0 is advertised, the same request starts the update and names that version.
  EXPECT_NE(answer.find(R"({"ok": true, "updating": true, "version": "0.8.0"})"), std::string::npos) << answer;
  ASSERT_TRUE(wait_for([&] { return mapped_payload(host.pid()).rfind("0.8.0-", 0) == 0 && pings(); },
                       std::chrono::seconds(30)))
      << agent_log();
  // The whole switch came from the editor request; start-up applied nothing.
  EXPECT_EQ(count_of(agent_log(), "auto-applying"), 0u) << agent_log();
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(read_text(h.app()), bytes);
  EXPECT_EQ(h.version_of(h.app_prev()), GV_AGENT_VERSION);
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(RealAgent, TheAmpPanelRestartsTheAgentThroughTheHost) {
  Background host(h.host(), {}, env(), h.box / "host.out");
  ASSERT_TRUE(wait_for([&] { return pings(); }, std::chrono::seconds(20))) << read_text(h.box / "host.out");
  const std::string listening = "listening on http://127.0.0.1:" + std::to_string(port);
  // The restart request must come from an allowed editor origin.
  const std::string answer = http_request(port, "POST", "/amp/restart", {"Origin: https://editor.localhost"});
  EXPECT_NE(answer.find(R"({"ok": true})"), std::string::npos) << answer;
  ASSERT_TRUE(wait_for([&] { return count_of(agent_log(), listening) >= 2 && pings(); }, std::chrono::seconds(30)))
      << agent_log() << read_text(h.box / "host.out");
  const std::string log = agent_log();
  EXPECT_EQ(count_of(log, "restart requested — restarting"), 1u) << log;
  EXPECT_EQ(count_of(log, listening), 2u) << log;
  // The same process, its image replaced, with no update marker of its own.
  EXPECT_TRUE(host.running());
  // /proc/<pid>/environ holds the live environment as NUL-separated entries, so a substring search
  // finds single variables.
  const std::string environ = read_text("/proc/" + std::to_string(host.pid()) + "/environ");
  EXPECT_NE(environ.find("GIGVANE_PORT=" + std::to_string(port)), std::string::npos);
  // A plain restart adds no update marker to the environment.
  EXPECT_EQ(environ.find("GIGVANE_AUTOUPDATED"), std::string::npos);
  EXPECT_EQ(count_of(log, "payload updated"), 0u) << log;
  EXPECT_EQ(host.stop(), 0);
}

TEST_F(RealAgent, ARejectedPayloadLeavesTheRunningOneUntouched) {
  struct Case {
    const char* name;
    std::string sha_member;
    bool with_entry;
    const char* notification;
  };
  const Case cases[] = {
      {"wrong digest", R"(, "sha256": "00ff")", true, "Update aborted — the download failed its integrity check."},
      {"no digest", "", true, "Update aborted — the download failed its integrity check."},
      {"no entry member", "right", false, "Update aborted — the payload looks corrupt."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the payload folder lets every case start from the carried payload again.
    fs::remove_all(h.payload_dir());
    // Clearing the recorded requests keeps downloads() per case.
    sim.clear_requests();
    advertise("0.8.0", c.sha_member, c.with_entry);
    Background host(h.host(), {}, env(), h.box / "host.out");
    ASSERT_TRUE(wait_for([&] { return agent_log().find(c.notification) != std::string::npos; },
                         std::chrono::seconds(30)))
        << agent_log();
    ASSERT_TRUE(wait_for([&] { return pings(); }, std::chrono::seconds(10)));
    // A rejected download leaves the carried version active and neither app_next nor app_prev
    // behind.
    EXPECT_EQ(h.version_of(h.app()), GV_AGENT_VERSION);
    EXPECT_EQ(h.version_of(h.app_next()), "-");
    EXPECT_EQ(h.version_of(h.app_prev()), "-");
    EXPECT_EQ(mapped_payload(host.pid()).rfind(GV_AGENT_VERSION "-", 0), 0u);
    // A single listening line shows the agent never restarted.
    EXPECT_EQ(count_of(agent_log(), "listening on"), 1u) << "no restart";
    EXPECT_EQ(host.stop(), 0);
  }
}

// The agent killed at each step of an update (the crash switch stops it
// there): the next start runs the former payload or the verified new one,
// never a download that was not checked, and leaves no partial file.
TEST_F(RealAgent, AnUpdateKilledAtAnyStepStartsAVerifiedPayload) {
  struct Case {
    const char* point;
    const char* sha_member;
    const char* runs;
  };
  const Case cases[] = {
      {"update.downloaded", R"(, "sha256": "00ff")", GV_AGENT_VERSION},
      {"update.staged", "right", "0.8.0"},
      {"update.swapping", "right", "0.8.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.sha_member);
    fs::remove_all(h.payload_dir());
    advertise("0.8.0", c.sha_member);
    auto e = env();
    // GIGVANE_CRASH_AT names the step at which the agent stops itself.
    e["GIGVANE_CRASH_AT"] = c.point;
    {
      // The inner scope ends the killed process's handle before the next start.
      Background killed(h.host(), {}, e, h.box / "host.out");
      ASSERT_TRUE(wait_for([&] { return !killed.running(); }, std::chrono::seconds(30))) << agent_log();
      // The process ended through the crash switch, and stop is expected to return -1 rather than
      // the 0 of a clean stop.
      EXPECT_EQ(killed.stop(), -1);
    }
    // The next start finds nothing newer to apply.
    sim.serve_bytes("/download/agent/payload.json", R"({"version": ")" GV_AGENT_VERSION R"(", "url": "/files/app.gvp"})",
                    "application/json");
    Background host(h.host(), {}, env(), h.box / "host.out");
    ASSERT_TRUE(wait_for([&] { return pings(); }, std::chrono::seconds(20))) << read_text(h.box / "host.out");
    // The mapped extraction folder's name must start with the expected version.
    EXPECT_EQ(mapped_payload(host.pid()).rfind(std::string(c.runs) + "-", 0), 0u) << mapped_payload(host.pid());
    EXPECT_EQ(h.version_of(h.app()), c.runs);
    EXPECT_EQ(h.version_of(h.app_next()), "-");
    // No partial download file may remain beside app_next.
    EXPECT_FALSE(fs::exists(h.app_next().string() + ".part"));
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST_F(RealAgent, SelfcheckReportsTheHostAndPayloadVersions) {
  // The build carries the amp engine library, engine included; with a sound
  // server (a JACK server of the test's own) every amp component is usable.
  ASSERT_TRUE(gv::host::PayloadArchive(h.carried()).contains("amp_engine.so"));
  const gv::amp::testing::JackServer jack(256);
  auto e = env();
  // The client is pointed at the test's own JACK server and may not start one itself.
  e["JACK_DEFAULT_SERVER"] = jack.name();
  e["JACK_NO_START_SERVER"] = "1";
  const ProcResult r = h.run({"--selfcheck"}, e);
  EXPECT_NE(r.err.find("selfcheck OK: host " GV_HOST_VERSION ", payload " GV_AGENT_VERSION "\n"), std::string::npos) << r.err;
  // The amp components are reported on exactly one line.
  EXPECT_EQ(count_of(r.err, "selfcheck amp:"), 1u) << r.err;
  EXPECT_NE(r.err.find("selfcheck amp: OK\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.exit_code, 0);
  // No ping answers, since the agent never listened.
  EXPECT_FALSE(pings()) << "the self-check never starts the agent";
}

TEST_F(RealAgent, SelfcheckOfAPayloadWithoutTheAmpEngineNamesTheFirstAmpComponent) {
  fs::remove(h.carried());
  // Repacking with only agent_main.so leaves the amp engine library out of the payload.
  pack(h.carried(), GV_AGENT_VERSION, {{"agent_main.so", GV_REAL_PAYLOAD_SO}});
  const ProcResult r = h.run({"--selfcheck"}, env());
  EXPECT_NE(r.err.find("selfcheck OK: host " GV_HOST_VERSION ", payload " GV_AGENT_VERSION "\n"), std::string::npos) << r.err;
  // The loader's own reason: the library file is not in the payload's folder.
  EXPECT_NE(r.err.find("selfcheck amp: FAIL — not bundled: arrays ("), std::string::npos) << r.err;
  // The text comes from the dynamic loader, which cannot find the library in the payload's folder.
  EXPECT_NE(r.err.find("amp_engine.so: cannot open shared object file"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "selfcheck amp:"), 1u) << r.err;
  // A failing amp component alone makes the self-check exit with 1.
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace gv::test
