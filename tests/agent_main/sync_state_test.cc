// The device lock, the status records, the confirmation gate, device
// selection from a request body and the cloud downloader.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "agent_main/access/device_select.h"
#include "agent_main/sync/sync_deploy.h"
#include "agent_main/sync/sync_download.h"
#include "agent_main/sync/sync_state.h"
#include "cloud_sim/cloud_library.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace gv::agent {
namespace {

using namespace std::chrono_literals;

// The deploy record's first 13 members and the pull record's full member list must appear in this
// order when the records are copied.
TEST(SyncStateTest, RecordsStartIdleInTheirMemberOrder) {
  const Json d = deploy_status().copy();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  const std::vector<std::string> want = {"active",  "phase",    "detail",   "error",         "finished",
                                         "device",  "dl_done",  "dl_total", "up_done",       "up_total",
                                         "needs_confirm", "lib_version", "dev_version"};
  // Members a deploy adds later (confirm_ok) come after these.
  ASSERT_GE(keys.size(), want.size());
  // Only the leading members are compared, because members added later follow them.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<long>(want.size())), want);
  const Json p = pull_status().copy();
  keys.clear();
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "phase", "detail", "error", "finished", "songs_done",
                                            "songs_total", "up_done", "up_total", "version"}));
}

// The writer changes a and b in one set call; a copy must never show them differing, which would
// mean it was taken partway through an update.
TEST(SyncStateTest, ReadersNeverSeeHalfWrittenRecord) {
  StatusRecord rec(Json{{"a", 0}, {"b", 0}});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i < 20000 && !stop; ++i) rec.set({{"a", i}, {"b", i}});
  });
  int torn = 0;
  for (int i = 0; i < 20000; ++i) {
    const Json c = rec.copy();
    if (c["a"] != c["b"]) ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

// Deploy and pull share one claim, so among 8 threads racing on either record exactly one wins;
// this requires that no sync is running at the start.
TEST(SyncStateTest, OneClaimWinsAndHoldsOffTheOther) {
  ASSERT_FALSE(sync_running());
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      if (claim_sync(i % 2 ? deploy_status() : pull_status())) ++won;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(won, 1);
  EXPECT_TRUE(sync_running());
  // The winning record, whichever it is, is left active in phase "starting".
  EXPECT_EQ(deploy_status().active() ? deploy_status().get("phase") : pull_status().get("phase"), "starting");
  // Clearing active on both records releases the claim for later tests.
  deploy_status().set({{"active", false}});
  pull_status().set({{"active", false}});
  EXPECT_FALSE(sync_running());
}

TEST(SyncStateTest, GateWaitsAndTimesOut) {
  ConfirmGate gate;
  gate.clear();
  // A cleared gate times out and returns false.
  EXPECT_FALSE(gate.wait_for(50ms));
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    // Set from another thread after 30 ms, which wakes the 5 s wait early with true.
    gate.set();
  });
  EXPECT_TRUE(gate.wait_for(5s));
  t.join();
  // Clearing again makes later waits time out, so the set state does not persist.
  gate.clear();
  EXPECT_FALSE(gate.wait_for(10ms));
}

// A confirmation that arrives as the wait runs out is either taken by the
// wait or refused with 409; it is never answered {"ok": true} while the
// deploy goes on as if nobody had answered, and never lands in a finished
// record. The answer comes at spread-out moments around the end of a short
// wait, so that some come just as it runs out.
TEST(SyncStateTest, AConfirmationAtTheEndOfTheWaitIsTakenOrRefused) {
  constexpr int kRounds = 4000;
  int taken = 0, refused = 0;
  std::vector<std::string> lost;
  for (int i = 0; i < kRounds; ++i) {
    open_confirmation("5.0.5", "6.0.0");
    // The latch starts the wait and the answer countdown at the same moment.
    std::latch go(2);
    std::optional<bool> outcome;
    std::thread worker([&] {
      go.arrive_and_wait();
      outcome = await_confirmation(100us);
    });
    go.arrive_and_wait();
    // Answer delays run from 0 to 236 µs in 4 µs steps around the 100 µs wait; for example, round
    // 25 answers at 100 µs, right at its end.
    const auto answer_at = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 60 * 4);
    while (std::chrono::steady_clock::now() < answer_at) {
    }
    const Reply r = deploy_confirm(Json{{"ok", true}});
    worker.join();
    const Json rec = deploy_status().copy();
    // needs_confirm is cleared whether the answer was taken or refused.
    EXPECT_EQ(rec["needs_confirm"], false);
    if (r.status == 200) {
      ++taken;
      if (outcome != std::optional<bool>(true)) lost.push_back("answered ok, but the wait timed out");
    } else {
      ++refused;
      EXPECT_EQ(r.status, 409);
      if (outcome) lost.push_back("refused, but the wait took an answer");
      // A refused answer must leave confirm_ok false.
      if (rec["confirm_ok"] != false) lost.push_back("refused, but confirm_ok changed");
    }
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kRounds << " (" << taken << " taken, " << refused
                            << " refused), first: " << lost.front();
  // Puts the shared deploy record back to idle for later tests.
  deploy_status().set({{"phase", "idle"}, {"detail", ""}});
}

// Absent, null or empty scope reads as 0; numbers are truncated toward zero (2.9 to 2, -1.5 to
// -1); whole-number text is parsed.
TEST(SyncDeviceTest, ScopeReading) {
  struct Case {
    Json body;
    int want;
  };
  const std::vector<Case> ok = {{Json::object(), 0},           {Json{{"scope", nullptr}}, 0},
                                {Json{{"scope", ""}}, 0},       {Json{{"scope", 0}}, 0},
                                {Json{{"scope", 2.9}}, 2},      {Json{{"scope", "2"}}, 2},
                                {Json{{"scope", -1.5}}, -1},    {Json{{"scope", 7}}, 7}};
  for (const Case& c : ok) {
    SCOPED_TRACE(json_text(c.body));
    EXPECT_EQ(scope_of(c.body), c.want);
  }
  // Non-numeric text, fractional text, arrays and values too large for an int throw.
  for (const Json& bad : {Json{{"scope", "eth0"}}, Json{{"scope", "2.5"}}, Json{{"scope", Json::array()}},
                          Json{{"scope", 1e300}}}) {
    SCOPED_TRACE(json_text(bad));
    EXPECT_THROW((void)scope_of(bad), std::runtime_error);
  }
  EXPECT_EQ(host_of(Json{{"host", " 10.0.0.5 "}}), "10.0.0.5");
  // A host that is not text reads as empty.
  EXPECT_EQ(host_of(Json{{"host", 5}}), "");
}

TEST(SyncDeviceTest, OpenDeviceWordsEachFailure) {
  SyncConfig config = sync_config();
  // Discovery finds nothing, and the empty body names no host.
  config.discover = [](double) { return std::optional<device::REvodDevice>(); };
  set_sync_config(config);
  try {
    (void)open_device(Json::object());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No R.Evod found on your network.");
  }
  // A port nobody listens on: found by address but unreachable.
  config.device_port = 1;
  set_sync_config(config);
  try {
    (void)open_device(Json{{"host", "127.0.0.1"}});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Found a R.Evod but couldn't reach it — check the network and retry.");
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Client HTTPS trusts the simulator's CA, so downloads reach it.
    set_client_ca_locations(CaLocations{.file = cloud_.ca_file().string(), .dir = {}});
    archive_ = dir_ / "lib.backup";
    std::string bytes(700000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    write_file(archive_, bytes);
    library_.set_library(archive_);
    // Resets the progress members, since the deploy record outlives each test.
    deploy_status().set({{"detail", ""}, {"dl_done", 0}, {"dl_total", 0}});
  }
  std::string url(const std::string& ticket = "t/1 ?&") const {
    // The ticket holds a slash, space, '?' and '&', so it must be percent-encoded to survive as
    // one query value.
    return cloud_.base_url() + "/_gigvane/agent/revod/library.backup?ticket=" + percent_encode(ticket);
  }

  sim::CloudSim cloud_;
  sim::CloudLibrary library_{cloud_, "t/1 ?&"};
  TempDir dir_{"gv-sync-dl"};
  std::filesystem::path archive_;
};

TEST_F(DownloadTest, StreamsToFileWithProgress) {
  download(url(), dir_ / "out");
  EXPECT_EQ(read_file(dir_ / "out"), read_file(archive_));
  const Json s = deploy_status().copy();
  // The total comes from the announced length, so progress reaches 100%.
  EXPECT_EQ(s["dl_total"], 700000);
  EXPECT_EQ(s["dl_done"], 700000);
  EXPECT_EQ(s["detail"], "Downloading library… 100%");
}

TEST_F(DownloadTest, WithoutLengthNoTotalNoDetailNoCheck) {
  // With no length sent, the total stays 0, the detail keeps its earlier text, and no size check
  // can fail.
  library_.set_send_length(false);
  deploy_status().set({{"detail", "Downloading library from the cloud…"}});
  download(url(), dir_ / "out");
  EXPECT_EQ(read_file(dir_ / "out"), read_file(archive_));
  const Json s = deploy_status().copy();
  EXPECT_EQ(s["dl_total"], 0);
  EXPECT_EQ(s["dl_done"], 700000);
  EXPECT_EQ(s["detail"], "Downloading library from the cloud…");
}

TEST_F(DownloadTest, CutShortIsIncomplete) {
  // The transfer stops after 600 bytes, which falls short of the announced 700000.
  cloud_.cut_next(600);
  try {
    download(url(), dir_ / "out");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "download incomplete (600 of 700000 bytes) — check your connection and retry");
  }
}

TEST_F(DownloadTest, FailuresNeverCarryTheTicket) {
  for (const std::string& ticket : {std::string("wrong-ticket-xyz"), std::string("t/1 ?&")}) {
    // The cloud refuses the wrong ticket; the correct one gets a forced 503, so both paths yield
    // an HTTP failure.
    if (ticket == "t/1 ?&") cloud_.fail_next(503);
    try {
      download(url(ticket), dir_ / "out");
      FAIL();
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find("HTTP"), std::string::npos) << m;
      EXPECT_EQ(m.find("ticket"), std::string::npos) << m;
      EXPECT_EQ(m.find(percent_encode(ticket)), std::string::npos) << m;
    }
  }
}

TEST_F(DownloadTest, DeadlineStopsACrawl) {
  // 700000 bytes at 50000 bytes per 300 ms needs about 4.2 s, passing the limit of 1; the message
  // reports that limit as 0 whole minutes.
  cloud_.set_trickle(50000, 300ms);
  try {
    download(url(), dir_ / "out", 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "download is taking too long (over 0 min) — check your connection and retry");
  }
  // Stops the trickle so later tests are not slowed.
  cloud_.clear_faults();
}

}  // namespace
}  // namespace gv::agent
