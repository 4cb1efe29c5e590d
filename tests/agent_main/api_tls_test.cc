// The HTTPS twin: certificate refresh from the cloud simulator over real TLS,
// the cached files, and the listener serving the same handler under TLS_HOST.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_main/api_fixture.h"
#include "cloud_sim/cloud_sim.h"
#include "common/json.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace gv::agent::test {
namespace {

namespace fs = std::filesystem;
// The one name the tests use for the TLS side: `https()` sends it as SNI and checks the
// certificate against it, and `tls_host_header()` builds the Host and own-origin values from it.
constexpr const char* kTlsHost = "local.gigvane.test";
// The only cloud route a TLS start is expected to call, as the refresh test checks.
constexpr const char* kLocalcertPath = "/download/agent/localcert";

// Masks `st_mode` with 0777 so only permission bits are compared, and 0600 matches regardless of
// file type bits; if stat fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Each test gets its own temporary payload folder, cloud simulator and operations registry. A
// listener started from `config()` fetches its certificate through `fetch()` while it starts, so
// routes and cached files must be in place before `start_tls_server` is called.
class ApiTlsTest : public ::testing::Test {
 protected:
  // Port 0 for both listeners lets the system pick free ports, which `Listener::port()` then
  // reports. `payload_dir` makes `localcert_paths` resolve into the temporary folder.
  Settings settings() const {
    Settings s;
    s.allowed_origins = {sim_.base_url(), "https://editor.gigvane.app", "https://direct.gigvane.app"};
    s.tls_host = kTlsHost;
    s.port = 0;
    s.tls_port = 0;
    s.payload_dir = dir_.path().string();
    return s;
  }
  // Built afresh on each call, with a logger that has no folder and does not write to stdout.
  // `ops_` is shared, so operations a test registers reach every listener made from it.
  ApiConfig config() const {
    return ApiConfig{.settings = settings(),
                     .amp_present = false,
                     .ops = ops_,
                     .update = {},
                     .log = std::make_shared<Logger>(Logger::Options{.dir = {}, .to_stdout = false})};
  }
  // The agent's own HTTPS client, trusting the simulator's CA.
  Fetch fetch() const {
    // Captures `this`, so it is only valid while the fixture lives. Only the response body is
    // handed back to the listener's refresh.
    return [this](const std::string& url, std::chrono::milliseconds timeout) {
      HttpRequest req;
      req.url = url;
      req.idle_timeout = timeout;
      req.ca = CaLocations{sim_.ca_file().string(), ""};
      return https_fetch(req).body;
    };
  }
  void serve_cert(const Json& body) {
    // The JSON is turned into text once, when the route is set, and each GET on the route answers
    // with that same text.
    sim_.route("GET", kLocalcertPath, [text = json_text(body)](const sim::SimRequest&) {
      return sim::SimResponse::json(text);
    });
  }
  // Lines the process log gained since `mark` lines were there.
  static std::vector<std::string> logged_since(size_t mark) {
    const auto lines = process_logger().lines();
    std::vector<std::string> out;
    // Skips a fixed ten-character prefix on each line so expectations hold message text only.
    // `min` keeps the loop empty if the log has fewer lines than `mark`.
    for (size_t i = std::min(mark, lines.size()); i < lines.size(); ++i) out.push_back(lines[i].substr(10));
    return out;
  }
  RawResponse https(const Listener& l, const std::string& request) {
    // Per the client header, this throws `std::runtime_error` if the handshake or certificate
    // check fails, so a broken TLS start fails the test loudly.
    return round_trip_tls(l.port(), request, sim_.ca_file().string(), kTlsHost);
  }
  // Carries the port because the listener's port is chosen by the system at start.
  std::string tls_host_header(const Listener& l) const { return std::string(kTlsHost) + ":" + std::to_string(l.port()); }

  TempDir dir_{"api-tls-test"};
  sim::CloudSim sim_{sim::CloudSim::Options{.extra_names = {}}};
  std::shared_ptr<Operations> ops_ = std::make_shared<Operations>();
};

// Seeding "old" contents with mode 0644 shows that a refresh both replaces the files and tightens
// them to owner-only.
TEST_F(ApiTlsTest, RefreshWritesPrivateFilesAndServesTheHandler) {
  const sim::IssuedCert cert = sim_.issue_cert(kTlsHost);
  serve_cert({{"cert", cert.cert_pem}, {"key", cert.key_pem}});
  const auto [cert_file, key_file] = localcert_paths(settings());
  write_file(cert_file, "old");
  write_file(key_file, "old");
  ::chmod(cert_file.c_str(), 0644);
  ::chmod(key_file.c_str(), 0644);
  // Gives `/revod/status` a handler, so its answer reflects the origin and host checks alone.
  ops_->register_operation(Op::revod_status, [](const Json&) { return Json{{"active", false}}; });

  const size_t mark = process_logger().lines().size();
  const auto listener = start_tls_server(config(), TlsOptions{.fetch = fetch(), .bind = {}});
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(read_file(cert_file), cert.cert_pem);
  EXPECT_EQ(read_file(key_file), cert.key_pem);
  EXPECT_EQ(mode_of(cert_file), 0600u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_THAT(logged_since(mark),
              ::testing::ElementsAre("local HTTPS cert refreshed from cloud",
                                     "agent HTTPS listening on https://local.gigvane.test:" +
                                         std::to_string(listener->port())));
  // Exactly one cloud request: the start fetched the certificate once, and the `/ping` calls below
  // never reach the cloud.
  ASSERT_EQ(sim_.requests().size(), 1u);
  EXPECT_EQ(sim_.requests()[0].target, kLocalcertPath);

  const RawResponse ping = https(*listener, get("/ping", {{"Host", tls_host_header(*listener)}}));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(parse_json(ping.body)["agent"], "gigvane");
  const std::string own_origin = "https://" + tls_host_header(*listener);
  const RawResponse status =
      https(*listener, get("/revod/status", {{"Host", tls_host_header(*listener)}, {"Origin", own_origin}}));
  EXPECT_EQ(status.status, 200) << status.raw;
  // A same-origin request passes without any CORS header being added.
  EXPECT_FALSE(status.header("Access-Control-Allow-Origin"));
  // The Origin is still the listener's own, but the Host no longer matches it, and that alone is
  // refused with 403.
  const RawResponse rebound = https(*listener, get("/revod/status", {{"Host", "evil.example"}, {"Origin", own_origin}}));
  EXPECT_EQ(rebound.status, 403);
}

// A reply with no key counts as unusable: the cached pair stays byte for byte, no "refreshed" line
// is logged, and the listener serves with the cached pair.
TEST_F(ApiTlsTest, AnswerWithoutKeyLeavesCachedFiles) {
  const sim::IssuedCert cached = sim_.issue_cert(kTlsHost);
  const auto [cert_file, key_file] = localcert_paths(settings());
  write_file_private(cert_file, cached.cert_pem);
  write_file_private(key_file, cached.key_pem);
  const sim::IssuedCert fresh = sim_.issue_cert(kTlsHost);
  serve_cert({{"cert", fresh.cert_pem}});

  const size_t mark = process_logger().lines().size();
  const auto listener = start_tls_server(config(), TlsOptions{.fetch = fetch(), .bind = {}});
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(read_file(cert_file), cached.cert_pem);
  EXPECT_EQ(read_file(key_file), cached.key_pem);
  EXPECT_THAT(logged_since(mark), ::testing::ElementsAre(::testing::StartsWith("agent HTTPS listening on")));
  EXPECT_EQ(https(*listener, get("/ping")).status, 200);
}

// The three cases share one fixture and run in order: the first has no cached files, and the
// second writes the cached pair it relies on. Each listener is destroyed at the end of its block.
TEST_F(ApiTlsTest, StartFailures) {
  const auto [cert_file, key_file] = localcert_paths(settings());
  {
    SCOPED_TRACE("cloud error and no cached files");
    // Only the next simulator request answers 500, which here is the certificate fetch.
    sim_.fail_next(500);
    const size_t mark = process_logger().lines().size();
    EXPECT_EQ(start_tls_server(config(), TlsOptions{.fetch = fetch(), .bind = {}}), nullptr);
    EXPECT_THAT(logged_since(mark),
                ::testing::ElementsAre(
                    "local HTTPS cert fetch failed (HTTP 500) — using cached copy if present",
                    "local HTTPS not started — no cert available (Safari will use the http fallback if it can)"));
  }
  {
    SCOPED_TRACE("bad JSON from the cloud, cached files in use");
    const sim::IssuedCert cached = sim_.issue_cert(kTlsHost);
    write_file_private(cert_file, cached.cert_pem);
    write_file_private(key_file, cached.key_pem);
    // Replaces the certificate route with a body that is not valid JSON.
    sim_.route("GET", kLocalcertPath, [](const sim::SimRequest&) { return sim::SimResponse::json("{cert"); });
    const size_t mark = process_logger().lines().size();
    const auto listener = start_tls_server(config(), TlsOptions{.fetch = fetch(), .bind = {}});
    EXPECT_NE(listener, nullptr);
    const auto lines = logged_since(mark);
    // The second line is the listening announcement, so only the failure line's exact text is
    // checked.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "local HTTPS cert fetch failed (bad JSON) — using cached copy if present");
  }
  {
    SCOPED_TRACE("key that does not match the certificate");
    const sim::IssuedCert a = sim_.issue_cert(kTlsHost);
    const sim::IssuedCert b = sim_.issue_cert(kTlsHost);
    // Certificate and key come from two separate issues, so they do not form a pair. The fetch
    // itself succeeds, and the start fails only afterwards.
    serve_cert({{"cert", a.cert_pem}, {"key", b.key_pem}});
    const size_t mark = process_logger().lines().size();
    EXPECT_EQ(start_tls_server(config(), TlsOptions{.fetch = fetch(), .bind = {}}), nullptr);
    const auto lines = logged_since(mark);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "local HTTPS cert refreshed from cloud");
    EXPECT_THAT(lines[1], ::testing::StartsWith("local HTTPS server failed to start ("));
    EXPECT_THAT(lines[1], ::testing::EndsWith(") — http only"));
  }
}

// `home` is used only while `payload_dir` is empty; once `payload_dir` is set it wins.
TEST(ApiLocalcertPathsTest, PayloadFolderElseHome) {
  Settings s;
  s.home = "/home/u";
  EXPECT_EQ(localcert_paths(s), std::make_pair(fs::path("/home/u/localcert.pem"), fs::path("/home/u/localkey.pem")));
  s.payload_dir = "/p";
  EXPECT_EQ(localcert_paths(s), std::make_pair(fs::path("/p/localcert.pem"), fs::path("/p/localkey.pem")));
}

// Clients that hold connections open without completing a request (or a TLS
// handshake) occupy only their own threads: the listeners keep answering.
TEST_F(ApiTlsTest, StalledClientsDoNotStopAnswers) {
  // Both ends of 550 connections live in this process: make room for them.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to 4096, capped at the hard limit.
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // 550 connections need 1100 descriptors for their two ends, and 1400 leaves room for the
  // servers, simulator and test.
  if (files.rlim_cur < 1400) GTEST_SKIP() << "too few file descriptors allowed: " << files.rlim_cur;
  const sim::IssuedCert cert = sim_.issue_cert(kTlsHost);
  serve_cert({{"cert", cert.cert_pem}, {"key", cert.key_pem}});
  const auto tls = start_tls_server(config(), TlsOptions{.fetch = fetch(), .bind = {}});
  ASSERT_NE(tls, nullptr);
  ApiConfig plain_config = config();
  const auto plain = start_server(plain_config, BindOptions{});
  ASSERT_NE(plain, nullptr);

  std::vector<int> idle;
  // Even-numbered connections send an unfinished request line and the odd ones send nothing,
  // covering both kinds of stall.
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_loopback(plain->port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) ::send(fd, "GET /pi", 7, MSG_NOSIGNAL);  // half a request line
    idle.push_back(fd);
  }
  // Fewer connections on the TLS side, stalling in the same two ways during the handshake.
  for (int i = 0; i < 50; ++i) {
    const int fd = connect_loopback(tls->port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) ::send(fd, "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL);  // the start of a ClientHello
    idle.push_back(fd);
  }
  // Both answers must come while all 550 stalled connections are still open; they are closed only
  // afterwards.
  EXPECT_EQ(round_trip(plain->port(), get("/ping")).status, 200);
  EXPECT_EQ(https(*tls, get("/ping")).status, 200);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace gv::agent::test
