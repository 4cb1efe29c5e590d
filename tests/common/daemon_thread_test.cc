/*
 * Checks start_daemon against the pthread API. Each function must run on a new thread created
 * detached, and its captures must be freed after it returns. The thread name must be cut to 15
 * bytes, and an exception escaping the function must be logged while the process goes on. The
 * tests synchronise through a mutex, a condition variable and a counter that the thread bumps, or
 * by polling an atomic or the process log. Each wait is bounded by 20 s, so a thread that never
 * runs fails the test instead of hanging it.
 */
#include "common/daemon_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/log.h"

namespace gv {
namespace {

// Waits until `count` reaches `want`, for at most 20 s.
bool wait_count(std::mutex& mu, std::condition_variable& cv, const int& count, int want) {
  std::unique_lock lock(mu);
  // The predicate is checked under the lock before waiting, so a notify sent before the wait
  // begins is not lost.
  return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count >= want; });
}

TEST(DaemonThread, RunsEachFunctionOnItsOwnThreadCreatedDetached) {
  // With 2000 threads, any shortfall in either counter shows at least one thread that was joinable
  // or that ran on the caller.
  constexpr int kThreads = 2000;
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  int detached = 0;
  int elsewhere = 0;
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < kThreads; ++i) {
    start_daemon("gv-test", [&] {
      // Checked first thing: a thread detached after its creation would
      // still be joinable here.
      pthread_attr_t attr;
      // The state starts as joinable, so a failed pthread_getattr_np counts the thread as not
      // detached.
      int state = PTHREAD_CREATE_JOINABLE;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
      }
      std::lock_guard lock(mu);
      ++ran;
      detached += state == PTHREAD_CREATE_DETACHED ? 1 : 0;
      elsewhere += std::this_thread::get_id() != caller ? 1 : 0;
      cv.notify_all();
    });
  }
  ASSERT_TRUE(wait_count(mu, cv, ran, kThreads));
  std::lock_guard lock(mu);
  EXPECT_EQ(detached, kThreads);
  EXPECT_EQ(elsewhere, kThreads);
}

TEST(DaemonThread, ReleasesTheFunctionAndItsCapturesWhenDone) {
  auto token = std::make_shared<int>(7);
  std::atomic<bool> done{false};
  start_daemon("gv-test", [token, &done] { done.store(*token == 7); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The use count drops back to 1 only once start_daemon has destroyed its copy of the lambda, so
  // this loop waits for that release rather than for done.
  while (token.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
  EXPECT_EQ(token.use_count(), 1);
}

// Whether the process log holds `line` (after its time stamp), polled for at
// most 20 s.
bool logged(const std::string& line) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    for (const std::string& l : process_logger().lines()) {
      // Lines are matched by suffix because each stored line begins with a time stamp.
      if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(DaemonThread, NamesTheThreadAndKeepsTheFirst15Bytes) {
  struct Case {
    std::string name;
    std::string seen;
  };
  // Linux holds at most 15 bytes plus the terminator in a thread name, so the 28-byte name is
  // expected back as its first 15 bytes.
  const Case cases[] = {{"gv-serve", "gv-serve"}, {"gv-a-rather-long-thread-name", "gv-a-rather-lon"}};
  for (const Case& c : cases) {
    std::mutex mu;
    std::condition_variable cv;
    int ran = 0;
    std::string seen;
    start_daemon(c.name, [&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      std::lock_guard lock(mu);
      seen = buf;
      ran = 1;
      cv.notify_all();
    });
    ASSERT_TRUE(wait_count(mu, cv, ran, 1));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(DaemonThread, AFailureEscapingTheFunctionIsLoggedAndTheProcessGoesOn) {
  start_daemon("gv-test-throw", [] { throw std::runtime_error("the disk is full"); });
  EXPECT_TRUE(logged("gv-test-throw ended: the disk is full"));
  // A thrown int has no what() message, so the log uses a fixed wording instead.
  start_daemon("gv-test-throw2", [] { throw 42; });
  EXPECT_TRUE(logged("gv-test-throw2 ended by an unknown failure"));
  // Threads started afterwards still run.
  std::atomic<bool> done{false};
  start_daemon("gv-test", [&done] { done.store(true); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace gv
