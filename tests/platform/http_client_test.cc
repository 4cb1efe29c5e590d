// The outbound HTTPS client against the loopback cloud simulator, over real TLS.

#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud_sim/cloud_sim.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "support/files.h"

namespace gv {
namespace {

using namespace std::chrono_literals;
using sim::CloudSim;
using sim::SimRequest;
using sim::SimResponse;
using test::random_bytes;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpRequest get(const std::string& path) const {
    HttpRequest req;
    req.url = sim_.base_url() + path;
    req.ca = CaLocations{sim_.ca_file().string(), ""};
    req.idle_timeout = 5s;
    return req;
  }

  CloudSim sim_;
};

TEST_F(HttpClientTest, CollectsBodyAndLowerCaseHeaders) {
  sim_.serve_bytes("/download/agent/payload.json", R"({"version":"0.8.0"})", "application/json");
  const HttpResponse resp = https_fetch(get("/download/agent/payload.json"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"version":"0.8.0"})");
  EXPECT_EQ(resp.header("content-type"), "application/json");
  EXPECT_EQ(resp.header("content-length"), "19");
}

TEST_F(HttpClientTest, StatusOutside2xxFailsWithoutDeliveringTheBody) {
  struct Case {
    int status;
    bool ok;
  };
  const Case cases[] = {{200, true}, {201, true}, {204, true}, {299, true}, {302, false},
                        {304, false}, {400, false}, {404, false}, {500, false}, {503, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A 3xx without Location is a final answer, not a redirect.
    sim_.route("GET", "/status", [&](const SimRequest&) { return SimResponse::text(c.status, "body of the answer"); });
    HttpRequest req = get("/status");
    std::string streamed;
    req.on_data = [&](std::string_view chunk) {
      streamed.append(chunk);
      return true;
    };
    if (c.ok) {
      const HttpResponse resp = https_fetch(req);
      EXPECT_EQ(resp.status, c.status);
      EXPECT_EQ(streamed, c.status == 204 ? "" : "body of the answer");
      continue;
    }
    try {
      https_fetch(req);
      ADD_FAILURE() << "no error for status " << c.status;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), "HTTP " + std::to_string(c.status));
      EXPECT_EQ(e.status(), c.status);
      EXPECT_NE(std::string(e.what()).find(req.url), std::string::npos) << e.what();
    }
    EXPECT_EQ(streamed, "");
  }
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsOnlyTheFinalHead) {
  sim_.serve_bytes("/final", "the payload");
  sim_.route("GET", "/relative", [](const SimRequest&) { return SimResponse::redirect("/final", 302); });
  sim_.route("GET", "/absolute", [&](const SimRequest&) { return SimResponse::redirect(sim_.base_url() + "/relative", 301); });
  for (const char* start : {"/relative", "/absolute"}) {
    SCOPED_TRACE(start);
    HttpRequest req = get(start);
    std::vector<std::pair<long, std::int64_t>> heads;
    std::string streamed;
    req.on_head = [&](long status, std::int64_t len) { heads.emplace_back(status, len); };
    req.on_data = [&](std::string_view chunk) {
      streamed.append(chunk);
      return true;
    };
    const HttpResponse resp = https_fetch(req);
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
    EXPECT_EQ(streamed, "the payload");  // no redirect body mixed in
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0], std::make_pair(200L, std::int64_t{11}));
  }
}

TEST_F(HttpClientTest, SendsUserAgentAndRequestHeaders) {
  sim_.serve_bytes("/ua", "ok");
  HttpRequest req = get("/ua");
  req.headers.emplace_back("X-Gigvane-Probe", "1");
  https_fetch(req);
  set_user_agent("gigvane-agent/9.9.9");
  https_fetch(get("/ua"));
  set_user_agent("gigvane-agent/0.7.19");

  const auto log = sim_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("user-agent"), "gigvane-agent/0.7.19");
  EXPECT_EQ(log[0].header("x-gigvane-probe"), "1");
  EXPECT_EQ(log[1].header("user-agent"), "gigvane-agent/9.9.9");
  EXPECT_EQ(log[1].target, "/ua");
}

TEST_F(HttpClientTest, PostsAStringBodyWithoutFormDefaults) {
  sim_.route("POST", "/_gigvane/agent/reaper.import", [](const SimRequest& r) {
    return SimResponse::json(R"({"got":)" + std::to_string(r.body.size()) + "}");
  });
  HttpRequest req = get("/_gigvane/agent/reaper.import?ticket=T");
  req.method = "POST";
  req.body = "zip bytes";
  req.headers.emplace_back("Content-Type", "application/zip");
  EXPECT_EQ(https_fetch(req).body, R"({"got":9})");
  req.headers.clear();
  https_fetch(req);
  const auto log = sim_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("content-type"), "application/zip");
  EXPECT_EQ(log[1].header("content-type"), std::nullopt);
  EXPECT_EQ(log[1].header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, StreamsALargeUploadWithKnownAndUnknownSize) {
  const std::string payload = random_bytes(5 * 1024 * 1024 + 17, 7);
  sim_.route("POST", "/_gigvane/agent/revod/ingest", [](const SimRequest& r) {
    return SimResponse::json(R"({"sha256":")" + sha256_hex(r.body) + R"("})");
  });
  for (bool known_size : {true, false}) {
    SCOPED_TRACE(known_size);
    sim_.clear_requests();
    HttpRequest req = get("/_gigvane/agent/revod/ingest?ticket=T");
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    size_t offset = 0;
    req.body_reader = [&](char* buf, size_t cap) {
      const size_t n = std::min(cap, payload.size() - offset);
      std::copy_n(payload.data() + offset, n, buf);
      offset += n;
      return n;
    };
    req.body_size = known_size ? static_cast<std::int64_t>(payload.size()) : -1;
    const HttpResponse resp = https_fetch(req);
    EXPECT_EQ(resp.body, R"({"sha256":")" + sha256_hex(payload) + R"("})");
    const auto log = sim_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body_size, payload.size());
    if (known_size) {
      EXPECT_EQ(log[0].header("content-length"), std::to_string(payload.size()));
    } else {
      EXPECT_EQ(log[0].header("transfer-encoding"), "chunked");
    }
  }
}

TEST_F(HttpClientTest, StreamsALargeDownloadThroughOnData) {
  TempDir dir;
  const std::string payload = random_bytes(8 * 1024 * 1024 + 3, 11);
  write_file(dir / "library.backup", payload);
  sim_.serve_file("/_gigvane/agent/revod/library.backup", dir / "library.backup");

  HttpRequest req = get("/_gigvane/agent/revod/library.backup?ticket=T");
  Sha256 digest;
  std::uint64_t received = 0;
  std::int64_t announced = -2;
  size_t chunks = 0;
  req.on_head = [&](long, std::int64_t len) { announced = len; };
  req.on_data = [&](std::string_view chunk) {
    EXPECT_EQ(announced, static_cast<std::int64_t>(payload.size())) << "head must come before the body";
    digest.update(chunk);
    received += chunk.size();
    ++chunks;
    return true;
  };
  const HttpResponse resp = https_fetch(req);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(received, payload.size());
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(digest.hex_digest(), sha256_hex(payload));
}

TEST_F(HttpClientTest, ReceiverStopsOrThrows) {
  sim_.serve_bytes("/big", random_bytes(2 * 1024 * 1024, 3));
  HttpRequest req = get("/big");
  req.on_data = [](std::string_view) { return false; };
  try {
    https_fetch(req);
    ADD_FAILURE() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), "aborted");
  }

  struct DiskFull : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  req.on_data = [](std::string_view) -> bool { throw DiskFull("disk full"); };
  EXPECT_THROW(https_fetch(req), DiskFull);
  req.on_data = nullptr;
  req.on_head = [](long, std::int64_t) { throw DiskFull("no room"); };
  EXPECT_THROW(https_fetch(req), DiskFull);
}

TEST_F(HttpClientTest, IdleTimeoutAndDeadline) {
  // Each case would take 10 s or more without the bound under test; the
  // bounds are short but far from the 50 ms check cadence.
  sim_.serve_bytes("/slow", random_bytes(200 * 1024, 5));
  struct Case {
    const char* name;
    std::function<void()> arm;
    std::chrono::milliseconds idle;
    std::optional<std::chrono::milliseconds> deadline_in;
    const char* message_part;
  };
  const Case cases[] = {
      {"silent before the head", [&] { sim_.set_response_delay(10s); }, 400ms, std::nullopt, "no data moved"},
      {"stalls mid-body", [&] { sim_.stall_next(64 * 1024, 10s); }, 400ms, std::nullopt, "no data moved"},
      // 1 KiB every 50 ms never trips the idle timeout, but the whole body needs 10 s.
      {"trickles past the deadline", [&] { sim_.set_trickle(1024, 50ms); }, 3s, 500ms, "deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clear_faults();
    c.arm();
    HttpRequest req = get("/slow");
    req.idle_timeout = c.idle;
    if (c.deadline_in) req.deadline = std::chrono::steady_clock::now() + *c.deadline_in;
    try {
      https_fetch(req);
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), "timeout") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  sim_.clear_faults();
  EXPECT_EQ(https_fetch(get("/slow")).body.size(), 200u * 1024);
}

TEST_F(HttpClientTest, BrokenAndRefusedConnections) {
  sim_.serve_bytes("/file", random_bytes(300 * 1024, 9));
  sim_.cut_next(100 * 1024);
  try {
    https_fetch(get("/file"));
    ADD_FAILURE() << "a cut body passed";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), "network") << e.what();
  }
  sim_.fail_next(503, 1);
  try {
    https_fetch(get("/file"));
    ADD_FAILURE() << "503 passed";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 503);
  }
  EXPECT_EQ(https_fetch(get("/file")).body.size(), 300u * 1024);

  std::string closed_url;
  {
    CloudSim gone;
    closed_url = gone.base_url() + "/x";
  }
  HttpRequest req = get("/x");
  req.url = closed_url;
  try {
    https_fetch(req);
    ADD_FAILURE() << "closed port answered";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), "connect") << e.what();
  }
}

TEST_F(HttpClientTest, RefusesServersItCannotVerify) {
  sim_.serve_bytes("/x", "secret");
  CloudSim other;  // a different throw-away CA
  struct Case {
    const char* name;
    std::optional<CaLocations> ca;
  };
  const Case cases[] = {
      {"another CA", CaLocations{other.ca_file().string(), ""}},
      {"the process-wide store", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = get("/x");
    req.ca = c.ca;
    try {
      https_fetch(req);
      ADD_FAILURE() << "unverified server accepted";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), "TLS") << e.what();
    }
  }
  EXPECT_TRUE(sim_.requests().empty());
}

TEST(HttpClientNames, ChecksTheHostNameAgainstTheCertificate) {
  CloudSim sim(CloudSim::Options{.extra_names = {"local.gigvane.test"}});
  sim.serve_bytes("/x", "hello");
  const std::string port = std::to_string(sim.port());
  set_resolve_overrides({"local.gigvane.test:" + port + ":127.0.0.1", "elsewhere.test:" + port + ":127.0.0.1"});
  HttpRequest req;
  req.ca = CaLocations{sim.ca_file().string(), ""};
  req.url = "https://local.gigvane.test:" + port + "/x";
  EXPECT_EQ(https_fetch(req).body, "hello");
  req.url = "https://elsewhere.test:" + port + "/x";
  try {
    https_fetch(req);
    ADD_FAILURE() << "certificate for another name accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), "TLS") << e.what();
  }
  set_resolve_overrides({});
}

TEST(HttpClientNames, IssuedCertificatesChainToTheSimulatorCa) {
  CloudSim sim;
  const sim::IssuedCert cert = sim.issue_cert("local.gigvane.test");
  EXPECT_EQ(cert.cert_pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(cert.key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_NE(cert.cert_pem, sim.ca_pem());
}

// SSL_CERT_FILE is read once per process, so these run in a child process
// that sets it before the first request.
TEST(HttpClientCaLocations, SslCertFileWinsInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CloudSim sim;
        sim.serve_bytes("/x", "trusted");
        ::setenv("SSL_CERT_FILE", sim.ca_file().c_str(), 1);
        const bool file_ok = client_ca_locations().file == sim.ca_file().string();
        const bool fetch_ok = https_get(sim.base_url() + "/x", std::chrono::seconds(5)).body == "trusted";
        std::_Exit(file_ok && fetch_ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpClientCaLocations, DefaultStoreIsFound) {
  const CaLocations ca = client_ca_locations();
  EXPECT_FALSE(ca.file.empty() && ca.dir.empty());
}

}  // namespace
}  // namespace gv
