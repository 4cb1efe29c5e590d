/*
 * Exercises main's start-up sequence through StartupHooks, whose members replace each step: login
 * items, the listener, the HTTPS starter, the amp model pack, the update loop and the tray. The
 * marking hooks print one bracketed line per step, so tests read the order of calls from captured
 * output. run_interrupted runs main in a forked child, watches its output on a pipe and sends
 * SIGINT once given texts appear, which is how headless runs are ended. The PayloadEntry tests
 * open the built agent library in a child and drive it through its exported C entry points, with
 * the environment set as the host would set it.
 */
#include "agent_main/core/core_startup.h"

#include <dlfcn.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_main/api/api_server.h"
#include "abi/entry_abi.h"
#include "agent_main/core/core_settings.h"
#include "agent_main/core/core_tray.h"
#include "cloud_sim/cloud_sim.h"
#include "common/version.h"
#include "platform/files.h"
#include "support/loopback.h"

namespace gv::agent {
namespace {

using gv::test::free_port;
using gv::test::http_get;

// Version 0.7.19 and port 48652 are what kListening expects in the start-up line; the marking
// hooks never bind this port.
StartupConfig test_config() {
  return StartupConfig{.agent_version = "0.7.19", .host_version = "1.1.3", .port = 48652};
}

// agent_running from start_server makes main return 0 right after the listener step, so the TLS,
// amp, update and tray hooks are never reached and calls holds only login and server.
TEST(Startup, PortHeldByAnotherAgentEndsAfterTheListener) {
  std::vector<std::string> calls;
  StartupHooks hooks;
  hooks.ensure_login_items = [&](const StartupEnv&, const StartupConfig&) { calls.push_back("login"); };
  hooks.start_server = [&] {
    calls.push_back("server");
    return ServerStart::agent_running;
  };
  hooks.start_tls_server = [&] { calls.push_back("tls"); };
  hooks.amp_models_activate = [&]() -> std::optional<std::string> {
    calls.push_back("amp");
    return std::nullopt;
  };
  hooks.update.update_loop = [&] { calls.push_back("update"); };
  hooks.run_tray = [&](const StartupConfig&, const UpdateHooks&) { calls.push_back("tray"); };

  testing::internal::CaptureStdout();
  const int rc = main(StartupEnv{}, test_config(), hooks);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "gigvane agent already running — exiting.\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"login", "server"}));
}

// A throwing ensure_login_items must still let start_server run; the captured output is discarded
// because only the exit code and the bind matter here.
TEST(Startup, FailingLoginItemsDoNotStopStartup) {
  StartupHooks hooks;
  hooks.ensure_login_items = [](const StartupEnv&, const StartupConfig&) {
    throw std::runtime_error("read-only home");
  };
  bool bound = false;
  hooks.start_server = [&] {
    bound = true;
    return ServerStart::agent_running;
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(main(StartupEnv{}, test_config(), hooks), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bound);
}

// Runs `body` in a forked child with its standard output on a pipe. Once the
// output contains every text of `ready` (when any is given), sends SIGINT and
// collects the rest.
struct ChildResult {
  std::string output;
  // Raw waitpid status, read with WIFEXITED and WEXITSTATUS; stays -1 when the pipe could not be
  // made.
  int status = -1;
  bool timed_out = false;
};

ChildResult run_interrupted(const std::function<int()>& body, const std::vector<std::string>& ready,
                            const std::function<void()>& before_interrupt = {},
                            const std::function<void()>& after_fork = {}) {
  // fds[0] is the parent's read end and fds[1] the child's write end; if pipe fails the result
  // comes back default-constructed, with status -1 and no output.
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Flushing before fork keeps text already buffered in stdout from being written a second time by
  // the child.
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);  // sanitizer reports too
    close(fds[1]);
    unsetenv("GIGVANE_PAYLOAD_DIR");  // the child's log stays off disk
    int rc = 99;
    // An exception escaping body becomes exit status 98, so the parent sees a code rather than an
    // abort.
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    std::fflush(stdout);
    // _exit skips atexit handlers and static destructors of the process image copied from the
    // parent; it also does not flush stdio, hence the flush just above.
    _exit(rc);
  }
  // The parent drops its copy of the write end, otherwise read would never see end of file after
  // the child exits.
  close(fds[1]);
  // after_fork runs in the parent once the child exists, so any threads it starts live only in the
  // parent.
  if (after_fork) after_fork();
  ChildResult r;
  bool interrupted = false;
  // Budget: start-up takes milliseconds; 20 s only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // With no ready texts the parent never signals, and the child must end on its own.
    if (!interrupted && !ready.empty()) {
      bool all = true;
      for (const auto& text : ready) all = all && r.output.find(text) != std::string::npos;
      // Ready texts may appear anywhere in the output so far and in any order; SIGINT is sent only
      // once, right after before_interrupt returns.
      if (all) {
        if (before_interrupt) before_interrupt();
        kill(pid, SIGINT);
        interrupted = true;
      }
    }
    // Past 20 seconds the child is killed with SIGKILL and timed_out set; waitpid below still
    // reaps it.
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // poll waits at most 100 ms, so the ready and deadline checks rerun even while the child is
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    // read returns 0 once every write end is closed, normally when the child exits; an error also
    // ends the loop.
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // waitpid blocks until the child has exited, so the status is final when it returns.
  waitpid(pid, &r.status, 0);
  return r;
}

// The markers the hooks below print, one line each.
StartupHooks marking_hooks() {
  // Flushing after each marker puts it on the pipe at once, so what the parent sees keeps the
  // order of the calls.
  const auto mark = [](const char* m) {
    std::printf("[%s]\n", m);
    std::fflush(stdout);
  };
  StartupHooks hooks;
  hooks.ensure_login_items = [mark](const StartupEnv&, const StartupConfig&) { mark("login"); };
  hooks.start_server = [mark] {
    mark("server");
    // listening lets main go on past the listener; amp_models_activate returns a folder, which
    // start-up reports in the amp models line.
    return ServerStart::listening;
  };
  hooks.start_tls_server = [mark] { mark("tls"); };
  hooks.amp_models_activate = [mark]() -> std::optional<std::string> {
    mark("amp");
    return std::string("/data/amp-models");
  };
  hooks.update.update_loop = [mark] { mark("update"); };
  hooks.run_tray = [mark](const StartupConfig&, const UpdateHooks&) { mark("tray"); };
  // stop_serving prints the marker that tests look for after the headless wait has ended.
  hooks.stop_serving = [mark] { mark("stopped"); };
  return hooks;
}

size_t position(const std::string& out, const std::string& pattern) {
  std::smatch m;
  // Yields the offset of the first match, or npos when there is none; the pattern is compiled on
  // every call.
  if (!std::regex_search(out, m, std::regex(pattern))) return std::string::npos;
  return static_cast<size_t>(m.position(0));
}

// The leading newline and the two spaces after the hh:mm:ss stamp tie the match to a whole line of
// its own.
constexpr const char* kListening =
    R"(\n\d\d:\d\d:\d\d  gigvane agent v0\.7\.19 listening on http://127\.0\.0\.1:48652\n)";
constexpr const char* kAmpLine = R"(\n\d\d:\d\d:\d\d  amp models present -> /data/amp-models\n)";

TEST(Startup, HeadlessByRequestRunsEveryStepAndEndsOnSigint) {
  const std::string headless =
      "gigvane agent running headless (GIGVANE_NOTRAY). Press Ctrl+C to quit.\n";
  // main's return is folded to 0 or 1, so any non-zero result shows as exit status 1.
  const ChildResult r = run_interrupted(
      [] { return main(StartupEnv{.notray = true}, test_config(), marking_hooks()) == 0 ? 0 : 1; },
      {headless, "[tls]\n", "[update]\n"});
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  const std::string& out = r.output;
  // Login items, listener, start-up line, amp model pack and the headless
  // wait in order; the HTTPS starter and the update loop run on their own threads.
  std::vector<size_t> order = {out.find("[login]\n"), out.find("[server]\n"), position(out, kListening),
                               out.find("[amp]\n"), position(out, kAmpLine), out.find(headless)};
  // Each step must be present and come after the one before; tls and update are only required
  // through the ready texts, since their threads may print at any time.
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(order[i], std::string::npos) << out;
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << out;
    }
  }
  // With notray set, run_tray is never called.
  EXPECT_EQ(out.find("[tray]"), std::string::npos) << out;
  // The listeners stop after the interrupt ended the wait.
  EXPECT_GT(out.find("[stopped]\n"), out.find(headless)) << out;
  EXPECT_NE(out.find("[stopped]\n"), std::string::npos) << out;
}

TEST(Startup, TrayFailureFallsBackToHeadless) {
  auto hooks = marking_hooks();
  // The exception's message appears inside the parentheses of the fallback line.
  hooks.run_tray = [](const StartupConfig&, const UpdateHooks&) {
    throw TrayUnavailable("no status area");
  };
  const std::string line = "(no tray UI: no status area) — running headless. Press Ctrl+C to quit.\n";
  const ChildResult r = run_interrupted(
      [&] { return main(StartupEnv{}, test_config(), hooks) == 0 ? 0 : 1; }, {line});
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
}

TEST(Startup, NoDisplayFallsBackToHeadlessWithTheRealTray) {
  auto hooks = marking_hooks();
  // Only the tray is real here; DISPLAY and WAYLAND_DISPLAY are cleared in the child alone, so it
  // cannot open a display and main falls back to headless.
  hooks.run_tray = default_startup_hooks().run_tray;
  const std::string line =
      "(no tray UI: cannot open a display) — running headless. Press Ctrl+C to quit.\n";
  const ChildResult r = run_interrupted(
      [&] {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        const int rc = main(StartupEnv{}, test_config(), hooks);
        // The fallback never publishes an icon.
        return rc == 0 && !tray_icon_present() ? 0 : 1;
      },
      {line});
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
}

// SIGINT as soon as the listener is up (here: while it starts) ends the
// agent in order on each way it can go on, never by the signal's default.
TEST(Startup, AnInterruptWhileStartingEndsInOrder) {
  struct Case {
    const char* name;
    bool notray;
    bool tray_fails;
  };
  // The "tray failed" row runs without notray and with a throwing tray, so the interrupt arrives
  // before the fallback wait has even begun.
  for (const Case c : {Case{"headless", true, false}, Case{"tray failed", false, true}}) {
    SCOPED_TRACE(c.name);
    auto hooks = marking_hooks();
    // raise sends SIGINT to the child while start_server is still running; run_interrupted gets no
    // ready texts, so this is the only interrupt.
    hooks.start_server = [] {
      std::printf("[server]\n");
      std::fflush(stdout);
      ::raise(SIGINT);
      return ServerStart::listening;
    };
    if (c.tray_fails) {
      hooks.run_tray = [](const StartupConfig&, const UpdateHooks&) { throw TrayUnavailable("no status area"); };
    }
    const ChildResult r = run_interrupted(
        [&] { return main(StartupEnv{.notray = c.notray}, test_config(), hooks) == 0 ? 0 : 1; }, {});
    ASSERT_FALSE(r.timed_out) << r.output;
    // Had SIGINT kept its default action the child would end by signal, WIFEXITED would be false
    // and WTERMSIG would name it.
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status) << "\n" << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("[stopped]\n"), std::string::npos) << r.output;
  }
}

// One HTTP/1.0 POST with an empty body and the given Origin.
std::string http_post(int port, const std::string& path, const std::string& origin) {
  return gv::test::http_request(port, "POST", path, {"Origin: " + origin});
}

TEST(Startup, HeadlessAgentServesPingAndKeepsTheSecondOneOut) {
  const int port = free_port();
  Settings s;
  s.port = port;
  s.tls_port = 0;
  StartupConfig cfg = test_config();
  cfg.port = port;
  // Builds a start_server hook with its own bind deadline; a failed bind is told apart by /ping,
  // where an answer means another agent and silence means some other program, and keep_for_process
  // keeps the listener alive after the hook returns.
  const auto listen = [s](std::chrono::milliseconds deadline) {
    return [s, deadline] {
      std::unique_ptr<Listener> l = start_server(process_api_config(s), BindOptions{.deadline = deadline});
      if (!l) return agent_answers_ping(s.port, std::chrono::seconds(2)) ? ServerStart::agent_running
                                                                          : ServerStart::port_held;
      keep_for_process(std::move(l));
      return ServerStart::listening;
    };
  };
  StartupHooks hooks;
  hooks.start_server = listen(std::chrono::milliseconds(3000));

  std::string ping;
  std::string second;
  const ChildResult r = run_interrupted(
      [&] { return main(StartupEnv{.notray = true}, cfg, hooks); },
      {"running headless (GIGVANE_NOTRAY)"},
      [&] {
        // Runs in the parent once the child is headless and before SIGINT: first a ping to the
        // child's listener, then a whole second main on the same port.
        ping = http_get(port, "/ping");
        // A second agent finds the port taken for its whole (shortened) bind window.
        StartupHooks again;
        // The child holds the port throughout, so this shorter 300 ms bind fails and the ping
        // answer gives agent_running.
        again.start_server = listen(std::chrono::milliseconds(300));
        testing::internal::CaptureStdout();
        EXPECT_EQ(main(StartupEnv{.notray = true}, cfg, again), 0);
        second = testing::internal::GetCapturedStdout();
      });
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  // rfind from position 0 only checks that the answer starts with this status line.
  EXPECT_EQ(ping.rfind("HTTP/1.0 200", 0), 0u) << ping;
  EXPECT_NE(ping.find("\"agent\": \"gigvane\""), std::string::npos) << ping;
  EXPECT_EQ(second, "gigvane agent already running — exiting.\n");
  EXPECT_NE(position(r.output, std::string(R"(\d\d:\d\d:\d\d  gigvane agent v0\.7\.19 listening on )"
                                           R"(http://127\.0\.0\.1:)") + std::to_string(port) + "\n"),
            std::string::npos)
      << r.output;
}

TEST(Startup, PortHeldByAnotherProgramIsSaidPlainly) {
  // A program that listens on the port and never answers /ping.
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0 from the value-initialised struct, so bind takes a free port the kernel
  // picks, read back by getsockname.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens but never accepts, so /ping gets no answer within 500 ms and the hook
  // reports port_held.
  ASSERT_EQ(listen(other, 8), 0);
  socklen_t len = sizeof a;
  getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  Settings s;
  s.port = port;
  StartupConfig cfg = test_config();
  cfg.port = port;
  StartupHooks hooks;
  hooks.start_server = [s] {
    if (auto l = start_server(process_api_config(s), BindOptions{.deadline = std::chrono::milliseconds(300)})) {
      return ServerStart::listening;
    }
    return agent_answers_ping(s.port, std::chrono::milliseconds(500)) ? ServerStart::agent_running
                                                                       : ServerStart::port_held;
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(main(StartupEnv{.notray = true}, cfg, hooks), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "gigvane agent cannot start — another program holds port " + std::to_string(port) + " on 127.0.0.1.\n");
  // Closed only at the end, so the port stays held for the whole of main.
  close(other);
}

// ---- The shared library the host loads ----

const char* const kPayloadLibrary = GV_BINARY_DIR "/src/agent_main/agent_main.so";

void* open_payload() {
  // access fails when the library was not built, and open_payload then returns null without
  // calling dlopen.
  if (access(kPayloadLibrary, R_OK) != 0) return nullptr;
  // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the library's symbols from
  // serving later loads.
  return dlopen(kPayloadLibrary, RTLD_NOW | RTLD_LOCAL);
}

// Each test loads the library in a child of its own: a library loaded once
// keeps its settings, so a second load in the same process would learn nothing.
TEST(PayloadEntry, LoadingStageAndVersionThroughTheCInterface) {
  ASSERT_EQ(access(kPayloadLibrary, R_OK), 0) << kPayloadLibrary;
  const ChildResult r = run_interrupted(
      [] {
        // Return codes 90 to 94 each identify the step that failed, read back from the exit
        // status.
        void* lib = open_payload();
        if (!lib) return 90;
        auto load = reinterpret_cast<gigvane_agent_load_fn>(dlsym(lib, GIGVANE_AGENT_LOAD_SYMBOL));
        auto version = reinterpret_cast<gigvane_agent_version_fn>(dlsym(lib, GIGVANE_AGENT_VERSION_SYMBOL));
        auto last_error =
            reinterpret_cast<gigvane_agent_last_error_fn>(dlsym(lib, GIGVANE_AGENT_LAST_ERROR_SYMBOL));
        if (!dlsym(lib, GIGVANE_AGENT_MAIN_SYMBOL) || !load || !version || !last_error) return 91;
        if (std::string(version()) != GV_AGENT_VERSION) return 92;
        // err starts non-empty, so a successful load must actively write an empty message, and
        // last_error must agree with it.
        char err[64] = "untouched";
        if (load(err, sizeof err) != 0 || err[0] != '\0' || last_error()[0] != '\0') return 93;
        // Only the entry points are exported; the agent's C++ stays inside.
        if (dlsym(lib, "_ZN2gv5agent10load_agentEv") != nullptr) return 94;
        return 0;
      },
      {});
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
}

TEST(PayloadEntry, HeadlessAgentFromTheLibraryServesPing) {
  ASSERT_EQ(access(kPayloadLibrary, R_OK), 0) << kPayloadLibrary;
  const gv::TempDir home("gv-entry");
  const std::string tmpl = home.path().string();
  const int port = free_port();
  std::string ping;
  const ChildResult r = run_interrupted(
      [&] {
        // The child's own environment, as the host would export it. Every
        // cloud URL points at a closed loopback port: nothing leaves the machine.
        setenv("GIGVANE_NOTRAY", "1", 1);
        setenv("GIGVANE_PORT", std::to_string(port).c_str(), 1);
        setenv("GIGVANE_TLS_PORT", std::to_string(free_port()).c_str(), 1);
        setenv("GIGVANE_ALLOWED_ORIGINS", "https://127.0.0.1:9,https://editor.gigvane.app,https://127.0.0.1:9", 1);
        setenv("GIGVANE_HOST_VERSION", "1.1.3", 1);
        // HOME and XDG_CONFIG_HOME point at a fresh temporary folder, so anything written at
        // start-up stays out of the user's home.
        setenv("HOME", tmpl.c_str(), 1);
        setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
        unsetenv("GIGVANE_PAYLOAD_FILE");
        void* lib = open_payload();
        if (!lib) return 97;
        auto entry = reinterpret_cast<gigvane_agent_main_fn>(dlsym(lib, GIGVANE_AGENT_MAIN_SYMBOL));
        char arg0[] = "gigvane-agent";
        char* argv[] = {arg0, nullptr};
        // 97 marks a library that could not be opened and 96 a missing entry symbol.
        return entry ? entry(1, argv) : 96;
      },
      {"running headless (GIGVANE_NOTRAY)"}, [&] { ping = http_get(port, "/ping"); });
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  EXPECT_EQ(ping.rfind("HTTP/1.0 200", 0), 0u) << ping;
  // The host version set through the environment comes back in the ping answer.
  EXPECT_NE(ping.find("\"host_version\": \"1.1.3\""), std::string::npos) << ping;
  EXPECT_NE(position(r.output, R"(\d\d:\d\d:\d\d  gigvane agent v)" GV_AGENT_VERSION R"( listening on http://127\.0\.0\.1:)" +
                                   std::to_string(port) + "\n"),
            std::string::npos)
      << r.output;
}

// Ctrl+C while requests and the update check are under way: the listeners
// stop accepting, the running requests get their answers, and the process
// ends without tearing down what those threads still use.
TEST(PayloadEntry, InterruptWhileRequestsAndTheUpdateCheckRunEndsInOrder) {
  ASSERT_EQ(access(kPayloadLibrary, R_OK), 0) << kPayloadLibrary;
  // The cloud starts after the fork (a child of a process with threads must
  // not start threads of its own); the child learns its address on a pipe.
  std::optional<sim::CloudSim> cloud;
  // to_child carries the cloud's base URL and CA file path, one per line, from parent to child.
  int to_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  const gv::TempDir home("gv-entry");
  const std::string tmpl = home.path().string();
  const int port = free_port();
  const int tls_port = free_port();
  const std::string editor = "https://editor.gigvane.app";
  std::vector<std::future<std::string>> updates;
  std::vector<std::future<std::string>> pings;
  const ChildResult r = run_interrupted(
      [&] {
        // Closing the child's copy of the write end lets read see end of file once the parent has
        // closed its own.
        close(to_child[1]);
        std::string base, ca;
        char c;
        std::string* into = &base;
        // Characters before the first newline build base and the rest build ca; the loop ends at
        // end of file.
        while (read(to_child[0], &c, 1) == 1) {
          if (c == '\n') {
            into = &ca;
          } else {
            *into += c;
          }
        }
        // 95 marks a child that received no cloud address.
        if (base.empty() || ca.empty()) return 95;
        setenv("GIGVANE_NOTRAY", "1", 1);
        setenv("GIGVANE_PORT", std::to_string(port).c_str(), 1);
        setenv("GIGVANE_TLS_PORT", std::to_string(tls_port).c_str(), 1);
        // The cloud's own base URL is allowed as an origin, and SSL_CERT_FILE points at the
        // cloud's CA file for the child's HTTPS calls.
        setenv("GIGVANE_ALLOWED_ORIGINS", (base + "," + editor + "," + base).c_str(), 1);
        setenv("SSL_CERT_FILE", ca.c_str(), 1);
        setenv("HOME", tmpl.c_str(), 1);
        setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
        unsetenv("GIGVANE_PAYLOAD_FILE");
        void* lib = open_payload();
        if (!lib) return 97;
        auto entry = reinterpret_cast<gigvane_agent_main_fn>(dlsym(lib, GIGVANE_AGENT_MAIN_SYMBOL));
        char arg0[] = "gigvane-agent";
        char* argv[] = {arg0, nullptr};
        return entry ? entry(1, argv) : 96;
      },
      {"running headless (GIGVANE_NOTRAY)"},
      [&] {
        for (int i = 0; i < 3; ++i) {
          // Three update requests and four pings start on threads of their own in the parent.
          updates.push_back(std::async(std::launch::async, [&] {
            return http_post(port, "/revod/update", editor);
          }));
        }
        for (int i = 0; i < 4; ++i) {
          pings.push_back(std::async(std::launch::async, [&] { return http_get(port, "/ping"); }));
        }
        // 400 ms is shorter than the cloud's 1500 ms delay, so the update checks are still waiting
        // on the cloud when SIGINT arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      },
      [&] {
        close(to_child[0]);
        // Made in the parent after the fork, so only the parent's threads serve the cloud.
        cloud.emplace(sim::CloudSim::Options{.extra_names = {}});
        // The payload description reports the same version as the running agent.
        cloud->route("GET", "/download/agent/payload.json", [](const sim::SimRequest&) {
          return sim::SimResponse::json(R"({"version": ")" GV_AGENT_VERSION R"("})");
        });
        cloud->set_response_delay(std::chrono::milliseconds(1500));  // every check still runs at the interrupt
        const std::string text = cloud->base_url() + "\n" + cloud->ca_file().string();
        (void)!write(to_child[1], text.data(), text.size());
        // Closing the write end marks the end of the text, which has no trailing newline after the
        // CA path.
        close(to_child[1]);
      });
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
  // get blocks until each request has finished; each update answer must be a 200 saying no update
  // is under way.
  for (auto& u : updates) {
    const std::string answer = u.get();
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"updating\": false"), std::string::npos) << answer;
  }
  for (auto& p : pings) EXPECT_EQ(p.get().rfind("HTTP/1.0 200", 0), 0u);
  // stderr shares the pipe, so a sanitizer report would show up in this output.
  EXPECT_EQ(r.output.find("ThreadSanitizer"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("requests still running at exit"), std::string::npos) << r.output;
  // After the interrupt nothing listens any more.
  EXPECT_EQ(http_get(port, "/ping"), "");
}

TEST(Startup, LoadingStageSucceedsWithoutTheAmpEngine) {
  // In a child: loading installs process-wide state (settings, update source).
  const ChildResult r = run_interrupted(
      [] {
        if (load_agent() != std::nullopt) return 1;
        if (load_agent() != std::nullopt) return 2;  // once per process, same outcome
        if (amp_engine_present()) return 3;
        // With no amp engine, capabilities lists exactly 7 entries.
        if (capabilities(amp_engine_present()).size() != 7) return 4;
        return 0;
      },
      {});
  ASSERT_FALSE(r.timed_out) << r.output;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
}

}  // namespace
}  // namespace gv::agent
