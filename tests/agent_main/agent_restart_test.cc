// POST "/amp/restart" over a real socket with the process-wide device access
// and sync records: refused while device work runs, and otherwise answered
// first and restarted afterwards (the restart is counted, not performed; the
// host's real restart is tested in tests/bootstrap).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_main/access/device_access.h"
#include "agent_main/api_fixture.h"
#include "agent_main/sync/sync_state.h"
#include "agent_main/update/agent_restart.h"
#include "common/json.h"

namespace gv::agent::test {
namespace {

using namespace std::chrono_literals;

// Fixture that answers "/amp/restart" through agent_restart; the restart hook only counts requests
// under mu_ and wakes waiters, so a test can see how many restarts were asked for without the host
// restarting.
class AgentRestartTest : public ApiFixture {
 protected:
  void SetUp() override {
    // The handler is registered before start(true), so it is in place for the first request the
    // listener serves.
    ops_->register_operation(Op::amp_restart, [this](const Json&) {
      // Refusals come from device_work_refusal, which reads the process-wide device and sync
      // records the cases below change; the hook returns true so agent_restart treats each restart
      // as done.
      return agent_restart(AgentRestartEnv{.refusal = device_work_refusal,
                                           .restart =
                                               [this] {
                                                 // Notified under the lock: the test may end and
                                                 // destroy cv_ as soon as it sees the count.
                                                 std::lock_guard lock(mu_);
                                                 ++restarts_;
                                                 cv_.notify_all();
                                                 return true;
                                               },
                                           .answer_time = 0ms});
    });
    start(true);
  }

  RawResponse ask(std::map<std::string, std::string> headers = {{"Origin", kEditor}}) {
    return send(post("/amp/restart", "", headers));
  }
  // Waits (bounded) until `n` restarts were asked for.
  bool restarted(int n) {
    std::unique_lock lock(mu_);
    // The predicate returns once at least n restarts were counted; the extra check fails on too
    // many, e.g. waiting for 2 with 3 counted gives false.
    return cv_.wait_for(lock, 10s, [&] { return restarts_ >= n; }) && restarts_ == n;
  }
  int restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int restarts_ = 0;
};

TEST_F(AgentRestartTest, RefusedWhileDeviceWorkRunsAndRestartsOtherwise) {
  // The device record is process-wide, so each case must end its work before the next begins, or a
  // later case would be refused for the earlier case's work.
  DeviceAccess& access = device_access();
  // Each case begins its work and answers how to end it.
  struct Case {
    const char* name;
    std::function<std::function<void()>()> begin;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"a settings operation holds the device",
       [&] {
         // unique_lock is move-only and std::function needs a copyable callable, so the held lock
         // is shared through a shared_ptr.
         auto held = std::make_shared<std::unique_lock<std::mutex>>(access.begin_operation());
         EXPECT_TRUE(held->owns_lock());
         return std::function<void()>([held] { held->unlock(); });
       },
       kDeviceBusy},
      {"a live apply downloads its stems",
       [&] {
         auto run = std::make_shared<ApplyRun>(access);
         // Resetting the captured pointer destroys the ApplyRun and so ends the apply; mutable
         // lets the lambda change its own copy.
         return std::function<void()>([run]() mutable { run.reset(); });
       },
       kDeviceBusy},
      {"a live apply works on the device",
       [&] {
         EXPECT_TRUE(access.claim_apply([] { return false; }));
         // Captures access by reference; that is valid because every case runs and ends inside
         // this test.
         return std::function<void()>([&] { access.release_apply(); });
       },
       kDeviceBusy},
      {"a deploy runs",
       [] {
         deploy_status().set({{"active", true}});
         return std::function<void()>([] { deploy_status().set({{"active", false}}); });
       },
       kSyncRunningRetry},
      {"a pull runs",
       [] {
         pull_status().set({{"active", true}});
         return std::function<void()>([] { pull_status().set({{"active", false}}); });
       },
       kSyncRunningRetry},
  };
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is sent while the work is held, and the work ends before the checks, so the
    // second request and the next case find the device free.
    const std::function<void()> end = c.begin();
    const RawResponse refused = ask();
    end();
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_EQ(parse_json(refused.body), Json({{"error", std::string(c.refusal)}}));
    // expected counts restarts from earlier cases: during the third case it is 2.
    EXPECT_EQ(restarts(), expected) << "no restart while the work runs";

    const RawResponse ok = ask();
    EXPECT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(parse_json(ok.body), Json({{"ok", true}}));
    // ++expected raises the target by one per case: the first case waits for 1 restart, the fifth
    // for 5.
    EXPECT_TRUE(restarted(++expected)) << "one restart once the work ended";
  }
}

TEST_F(AgentRestartTest, GatedAsTheOtherAmpPosts) {
  // Missing Origin, a foreign Origin, and a foreign Host with our Origin are each answered 403.
  EXPECT_EQ(ask({}).status, 403) << "no Origin";
  EXPECT_EQ(ask({{"Origin", "https://elsewhere.example"}}).status, 403);
  EXPECT_EQ(ask({{"Origin", kEditor}, {"Host", "rebound.example:1"}}).status, 403);
  // None of the gated requests reached the restart hook.
  EXPECT_EQ(restarts(), 0);
}

}  // namespace
}  // namespace gv::agent::test
