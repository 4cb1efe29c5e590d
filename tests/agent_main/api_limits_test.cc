// What one client can hold of a listener: deadlines for a request head and
// for silence inside a body, the bound on open connections and serving
// threads, failed TLS handshakes beside plain clients, and the orderly
// shutdown that lets running requests finish.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "agent_main/api_fixture.h"
#include "cloud_sim/cloud_sim.h"
#include "common/json.h"
#include "platform/files.h"

namespace gv::agent::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Makes room for `wanted` descriptors (both ends of every test socket live in
// this process); false when the hard limit does not allow it.
bool allow_descriptors(rlim_t wanted) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur >= wanted;
}

int process_threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits until the server closes `fd`; the bytes it sent before, or nullopt
// when it is still open after `limit`.
std::optional<std::string> closed_within(int fd, std::chrono::milliseconds limit) {
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto until = Clock::now() + limit;
  std::string got;
  char buf[4096];
  while (Clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

class ApiLimitsTest : public ApiFixture {
 protected:
  void start_with(const ServeLimits& limits) {
    listener_.reset();
    ApiConfig config{.settings = test_settings(),
                     .amp_present = false,
                     .ops = ops_,
                     .update = [this] { return update_; },
                     .log = log_,
                     .limits = limits};
    listener_ = start_server(config, BindOptions{});
    ASSERT_NE(listener_, nullptr);
    port_ = listener_->port();
  }
  bool pings() { return send(get("/ping")).status == 200; }
};

TEST_F(ApiLimitsTest, StalledHeadIsCutAtItsDeadlineWhilePingAnswers) {
  start_with(ServeLimits{.head_timeout = 600ms, .io_timeout = 600ms});
  const int idle = connect_loopback(port_);
  const int partial = connect_loopback(port_);
  ASSERT_GE(idle, 0);
  ASSERT_GE(partial, 0);
  ::send(partial, "GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\n", 37, MSG_NOSIGNAL);
  // A head dripped one byte every 100 ms never completes within its deadline.
  const int drip = connect_loopback(port_);
  ASSERT_GE(drip, 0);
  std::atomic<bool> drip_cut{false};
  std::thread dripper([&] {
    const std::string head = "GET /ping HTTP/1.0\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
    for (char c : head) {
      if (::send(drip, &c, 1, MSG_NOSIGNAL) != 1) {
        drip_cut = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_TRUE(pings());
  for (int fd : {idle, partial}) {
    const auto got = closed_within(fd, 5s);
    ASSERT_TRUE(got.has_value()) << "still open long after the head deadline";
    EXPECT_EQ(*got, "");  // no answer
  }
  EXPECT_TRUE(pings());
  dripper.join();
  EXPECT_TRUE(drip_cut.load());
  for (int fd : {idle, partial, drip}) ::close(fd);
  EXPECT_EQ(listener_->stats().waiting, 0u);
}

TEST_F(ApiLimitsTest, SilenceInsideABodyEndsTheExchange) {
  std::atomic<bool> reached{false};
  ops_->register_operation(Op::revod_deploy, [&](const Json&) {
    reached = true;
    return Json{{"ok", true}};
  });
  start_with(ServeLimits{.head_timeout = 5s, .io_timeout = 500ms});
  const int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /revod/deploy HTTP/1.0\r\nOrigin: https://editor.gigvane.app\r\nContent-Length: 100\r\n\r\n{\"a\":";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const auto got = closed_within(fd, 5s);
  ASSERT_TRUE(got.has_value()) << "a body that stopped arriving kept its connection";
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(reached.load());
  ::close(fd);
  EXPECT_TRUE(pings());
}

TEST_F(ApiLimitsTest, ThousandsOfIdleSocketsHoldNoThreadsAndDoNotStarvePing) {
  constexpr int kIdle = 3000;
  if (!allow_descriptors(2 * kIdle + 512)) GTEST_SKIP() << "too few file descriptors allowed";
  start_with(ServeLimits{});
  const int threads_before = process_threads();
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    if (i % 3 == 0) ::send(fd, "GET /pi", 7, MSG_NOSIGNAL);  // half a request line
    idle.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pings()) << "ping " << i;
  EXPECT_LT(process_threads(), threads_before + 80);  // the bound on serving threads, not one per socket
  EXPECT_GT(listener_->stats().waiting, 0u);
  for (int fd : idle) ::close(fd);
  // Every closed socket is let go.
  const auto until = Clock::now() + 10s;
  while (listener_->stats().waiting > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(listener_->stats().waiting, 0u);
}

TEST_F(ApiLimitsTest, AtTheConnectionBoundTheLongestWaitingHeadMakesRoom) {
  start_with(ServeLimits{.max_connections = 32});
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connect_loopback(port_));
  EXPECT_TRUE(pings());
  EXPECT_LE(listener_->stats().waiting, 32u);
  // The first ones were closed to make room for the later ones.
  const auto first = closed_within(idle.front(), 5s);
  EXPECT_TRUE(first.has_value());
  for (int fd : idle) ::close(fd);
}

TEST_F(ApiLimitsTest, SlowRequestsBeyondTheThreadBoundWaitTheirTurn) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  ops_->register_operation(Op::revod_settings_get, [&](const Json&) {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(150ms);
    --running;
    return Json{{"ok", true}};
  });
  start_with(ServeLimits{.max_threads = 3});
  std::vector<std::future<RawResponse>> answers;
  for (int i = 0; i < 9; ++i) {
    answers.push_back(std::async(std::launch::async, [this] {
      return send(post("/revod/settings/get", "{}", {{"Origin", kEditor}}));
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200);
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(listener_->stats().threads, 3u);
}

TEST_F(ApiLimitsTest, ThreadsFromABusySpellEndWhileLightTrafficGoesOn) {
  ops_->register_operation(Op::revod_settings_get, [&](const Json&) {
    std::this_thread::sleep_for(150ms);
    return Json{{"ok", true}};
  });
  start_with(ServeLimits{.max_threads = 4, .idle_thread_exit = 400ms});
  std::vector<std::future<RawResponse>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [this] {
      return send(post("/revod/settings/get", "{}", {{"Origin", kEditor}}));
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(listener_->stats().threads, 4u);
  // One request at a time, more often than a thread's idle limit: one thread
  // serves them all and the others end, however long the traffic lasts.
  const auto until = Clock::now() + 2500ms;
  while (Clock::now() < until) {
    EXPECT_TRUE(pings());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(listener_->stats().threads, 2u);
}

TEST_F(ApiLimitsTest, ShutdownStopsAcceptingAndLetsRunningRequestsFinish) {
  std::promise<void> entered;
  ops_->register_operation(Op::revod_settings_get, [&](const Json&) {
    entered.set_value();
    std::this_thread::sleep_for(400ms);
    return Json{{"ok", true}};
  });
  start_with(ServeLimits{});
  auto slow = std::async(std::launch::async, [this] {
    return send(post("/revod/settings/get", "{}", {{"Origin", kEditor}}));
  });
  entered.get_future().wait();
  const int waiting = connect_loopback(port_);  // no request yet: closed by the shutdown
  EXPECT_TRUE(listener_->shutdown(5s));
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(connect_loopback(port_), -1);  // nothing listens any more
  const auto got = closed_within(waiting, 2s);
  EXPECT_TRUE(got.has_value());
  ::close(waiting);
}

TEST_F(ApiLimitsTest, ShutdownGivesUpOnARequestThatOutlastsTheGrace) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  ops_->register_operation(Op::revod_settings_get, [&, released](const Json&) {
    entered.set_value();
    released.wait();
    return Json{{"ok", true}};
  });
  start_with(ServeLimits{});
  auto slow = std::async(std::launch::async, [this] {
    return send(post("/revod/settings/get", "{}", {{"Origin", kEditor}}));
  });
  entered.get_future().wait();
  EXPECT_FALSE(listener_->shutdown(200ms));
  release.set_value();
  EXPECT_EQ(slow.get().status, 200);
}

// Bad TLS handshakes on the HTTPS port while plain clients use the plain
// port: each failed handshake closes its own socket once, so no plain client
// loses its connection or receives another connection's bytes.
TEST(ApiTlsHandshakeTest, FailedHandshakesNeverTouchAnotherConnection) {
  if (!allow_descriptors(4096)) GTEST_SKIP() << "too few file descriptors allowed";
  sim::CloudSim sim{sim::CloudSim::Options{.extra_names = {}}};
  TempDir dir("api-handshake-test");
  const sim::IssuedCert cert = sim.issue_cert("local.gigvane.test");
  write_file_private(dir.path() / "localcert.pem", cert.cert_pem);
  write_file_private(dir.path() / "localkey.pem", cert.key_pem);
  Settings s;
  s.port = 0;
  s.tls_port = 0;
  s.tls_host = "local.gigvane.test";
  s.payload_dir = dir.path().string();
  s.allowed_origins = {"https://127.0.0.1:9"};  // the refresh fails at once; the cached files serve
  ApiConfig config{.settings = s,
                   .amp_present = false,
                   .ops = std::make_shared<Operations>(),
                   .update = [] { return UpdateInfo{}; },
                   .log = std::make_shared<Logger>(Logger::Options{.dir = {}, .to_stdout = false})};
  const auto tls = start_tls_server(config, TlsOptions{.fetch = [](const std::string&, std::chrono::milliseconds) -> std::string {
                                                          throw std::runtime_error("offline");
                                                        },
                                                        .bind = {}});
  ASSERT_NE(tls, nullptr);
  const auto plain = start_server(config, BindOptions{});
  ASSERT_NE(plain, nullptr);

  std::atomic<bool> stop{false};
  std::vector<std::thread> hostile;
  for (int t = 0; t < 3; ++t) {
    hostile.emplace_back([&, t] {
      // A ClientHello cut short, garbage, or a hello and a reset.
      const std::string hellos[] = {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                                    "GET / HTTP/1.0\r\n\r\n", std::string("\x16\x03\x01\x00\x05hello", 10)};
      while (!stop.load()) {
        const int fd = connect_loopback(tls->port());
        if (fd < 0) continue;
        const std::string& h = hellos[static_cast<size_t>(t)];
        ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        if (t == 0) {
          linger lg{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);  // reset
        } else {
          char buf[256];
          timeval tv{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
          }
        }
        ::close(fd);
      }
    });
  }
  // Plain clients: every request must get its own complete /ping answer.
  const auto until = Clock::now() + 4s;
  std::vector<std::future<std::pair<int, int>>> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      int bad = 0, total = 0;
      while (Clock::now() < until) {
        const RawResponse r = round_trip(plain->port(), get("/ping"));
        if (r.status != 200 || r.body.find("\"agent\": \"gigvane\"") == std::string::npos) ++bad;
        ++total;
      }
      return std::pair(bad, total);
    }));
  }
  int bad = 0, total = 0;
  for (auto& c : clients) {
    const auto [b, t] = c.get();
    bad += b;
    total += t;
  }
  stop = true;
  for (auto& h : hostile) h.join();
  EXPECT_GT(total, 50);  // the run exercised the listener
  EXPECT_EQ(bad, 0) << "of " << total;
}

}  // namespace
}  // namespace gv::agent::test
