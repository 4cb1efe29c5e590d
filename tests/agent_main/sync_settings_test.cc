// Device listing, settings and Wi-Fi through the loopback API against the
// device simulator, and how device operations and syncs exclude each other.
#include <atomic>
#include <future>

#include "agent_main/access/device_access.h"
#include "agent_main/sync_fixture.h"
#include "common/text.h"
#include "platform/zip_archive.h"

namespace gv::agent::test {
namespace {

using namespace std::chrono_literals;

class SyncSettingsTest : public SyncFixture {
 protected:
  // Requests name the device by loopback address, so device discovery is not needed.
  Json device_body() const { return Json{{"host", "127.0.0.1"}}; }
  // The GraphQL field names the simulator received since its log was last cleared, in the order
  // they arrived, so tests can count particular calls.
  std::vector<std::string> fields() const {
    std::vector<std::string> out;
    for (const auto& c : device_->gql_calls()) out.push_back(c.field);
    return out;
  }
};

// The device simulator's sample data starts with device name "R.Evod Sim" and Wi-Fi connected to
// "Studio".
TEST_F(SyncSettingsTest, ReadAndWriteSettings) {
  const Json got = post_json("/revod/settings/get", device_body());
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["config"]["device_name"], "R.Evod Sim");
  EXPECT_EQ(got["wifi"]["ssid_connected"], "Studio");
  EXPECT_FALSE(device_->unlocked());  // re-locked afterwards

  Json body = device_body();
  // The name is trimmed before use, so "  brightness " writes the brightness row; the number 55 is
  // stored as the text "55".
  body["name"] = "  brightness ";
  body["value"] = 55;
  EXPECT_EQ(post_json("/revod/settings/set", body), (Json{{"ok", true}}));
  EXPECT_EQ(device_->query("SELECT value FROM config WHERE name='brightness'")[0]["value"], "55");

  // With the log cleared, the next three calls must be refused by their own checks before any
  // request reaches the device, as the empty-requests check below confirms; this holds even where
  // the body names no host.
  device_->clear_log();
  EXPECT_EQ(post_json("/revod/settings/set", Json{{"name", "   "}, {"host", "127.0.0.1"}}), (Json{{"error", "missing name"}}));
  EXPECT_EQ(post_json("/revod/wifi/connect", Json{{"ssid", " "}}), (Json{{"error", "missing ssid"}}));
  EXPECT_EQ(post_json("/revod/wifi/forget", Json::object()), (Json{{"error", "missing ssid"}}));
  EXPECT_TRUE(device_->requests().empty());

  // A failing device call and a bad scope are error records, not failures of the route.
  device_->add_fault(sim::Fault{.target = "/", .kind = sim::FaultKind::kGqlError, .skip = 1, .times = 3,
                                .message = "config store is read-only"});
  EXPECT_EQ(post_json("/revod/settings/get", device_body()), (Json{{"error", "config store is read-only"}}));
  device_->clear_faults();
  // A scope that is not a whole number becomes an error record, not a 500 or an exception out of
  // the route.
  EXPECT_EQ(post_json("/revod/settings/get", Json{{"host", "127.0.0.1"}, {"scope", "eth0"}}),
            (Json{{"error", "The interface index (scope) must be a whole number, not \"eth0\"."}}));
  // A name that is not text is a failure of the operation: 500.
  const RawResponse r = post("/revod/settings/set", Json{{"name", 5}});
  EXPECT_EQ(r.status, 500);
}

// Joining a network sends the password first, then joins, and returns the device's new Wi-Fi
// status.
TEST_F(SyncSettingsTest, WifiJoinAndForget) {
  const std::string password = "  s3cret pass ";
  Json body = device_body();
  body["ssid"] = " Neighbour ";
  body["password"] = password;
  const Json joined = post_json("/revod/wifi/connect", body);
  EXPECT_EQ(joined["ok"], true) << json_text(joined);
  EXPECT_EQ(joined["status"]["ssid_connected"], "Neighbour");
  EXPECT_EQ(joined["status"]["ip"], "10.0.0.23");
  bool password_sent = false;
  for (const auto& c : device_->gql_calls()) {
    // The password is expected verbatim, spaces kept, while the SSID " Neighbour " arrives
    // trimmed; only the last setPassword call decides the result.
    if (c.field == "setPassword") password_sent = c.variables["p"] == password && c.variables["s"] == "Neighbour";
  }
  EXPECT_TRUE(password_sent);

  // No password: no setPassword call, only the join.
  device_->clear_log();
  // An empty password counts as no password.
  const Json studio = post_json("/revod/wifi/connect", Json{{"host", "127.0.0.1"}, {"ssid", "Studio"}, {"password", ""}});
  const auto f = fields();
  EXPECT_EQ(std::count(f.begin(), f.end(), "setPassword"), 0);
  EXPECT_EQ(std::count(f.begin(), f.end(), "connectTo"), 1);
  EXPECT_EQ(studio["status"]["ssid_connected"], "Studio");

  const Json forgot = post_json("/revod/wifi/forget", Json{{"host", "127.0.0.1"}, {"ssid", "Studio"}});
  EXPECT_EQ(forgot["ok"], true);
  EXPECT_EQ(forgot["status"]["ssid_connected"], nullptr);
  EXPECT_FALSE(device_->unlocked());

  // The password is never logged, notified or written anywhere of ours.
  EXPECT_EQ(everything_shown().find("s3cret"), std::string::npos);
  // Every regular file under the test home, deploy folder included, is scanned for the password
  // text.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("s3cret"), std::string::npos);
    }
  }
}

TEST_F(SyncSettingsTest, Listing) {
  const Json listed = get_json("/revod/devices");
  // The test discovery points at the simulator, which answers, so it is reachable; scope defaults
  // to 0.
  EXPECT_EQ(listed, (Json{{"devices", Json::array({Json{{"host", "127.0.0.1"},
                                                         {"scope", 0},
                                                         {"port", device_->port()},
                                                         {"reachable", true}}})}}));
  SyncConfig c = sync_config();
  // A discovery that throws yields an empty list instead of an error, and its message is logged.
  c.discover = [](double) -> std::optional<device::REvodDevice> { throw std::runtime_error("no multicast route"); };
  set_sync_config(c);
  EXPECT_EQ(get_json("/revod/devices"), (Json{{"devices", Json::array()}}));
  EXPECT_NE(everything_shown().find("R.Evod discover failed: no multicast route"), std::string::npos);
  // Port 1 has no listener, so the device is still listed but marked unreachable.
  c.discover = [](double) { return std::optional<device::REvodDevice>(device::REvodDevice("127.0.0.1", 0, 1)); };
  set_sync_config(c);
  EXPECT_EQ(get_json("/revod/devices")["devices"][0]["reachable"], false);
}

TEST_F(SyncSettingsTest, DeviceOperationsAndSyncsExcludeEachOther) {
  // Another device operation holds the lock: refused at once, device untouched.
  {
    // Holding the operation lock in this scope stands in for a device operation already running;
    // it is released at the closing brace.
    const std::unique_lock hold = device_access().begin_operation();
    ASSERT_TRUE(hold.owns_lock());
    EXPECT_EQ(post_json("/revod/settings/get", device_body()),
              (Json{{"error", "The R.Evod is busy — try again in a moment."}}));
  }
  // The refusal happened before any device request was sent.
  EXPECT_TRUE(device_->requests().empty());

  // A pull slowed at its first device read: settings, deploy and a second pull are refused.
  device_->add_fault(sim::Fault{.target = "/database", .kind = sim::FaultKind::kDelay, .times = 1, .delay = 800ms});
  ASSERT_EQ(post_json("/revod/pull", pull_body())["ok"], true);
  // Settings and syncs are refused with different messages: a device operation is told to wait for
  // the sync, while a new deploy or pull is told a sync is already running.
  EXPECT_EQ(post_json("/revod/settings/get", device_body()),
            (Json{{"error", "A R.Evod sync is running — try again after it finishes."}}));
  EXPECT_EQ(post_json("/revod/deploy", deploy_body(cloud_.base_url())),
            (Json{{"error", "A R.Evod sync is already running"}}));
  EXPECT_EQ(post_json("/revod/pull", pull_body()), (Json{{"error", "A R.Evod sync is already running"}}));
  // Waiting for the pull to finish leaves no worker running when TearDown waits for idle.
  EXPECT_EQ(wait_pull().last["phase"], "done");
}

TEST_F(SyncSettingsTest, TwoDeploysAtOnceOneRefused) {
  const std::filesystem::path lib = home_.path() / "db-only.backup";
  {
    // A library archive holding only the database image, stored uncompressed.
    ZipWriter z(lib);
    z.add_bytes("bbeatdb", device_->database_image(), ZipMethod::kStored);
    z.close();
  }
  library_.set_library(lib);
  // The 300 ms cloud delay keeps the first deploy's download in flight, so the second request
  // arrives while a sync is claimed.
  cloud_.set_response_delay(300ms);
  auto a = std::async(std::launch::async, [&] { return post_json("/revod/deploy", deploy_body(cloud_.base_url())); });
  auto b = std::async(std::launch::async, [&] { return post_json("/revod/deploy", deploy_body(cloud_.base_url())); });
  const Json ra = a.get();
  const Json rb = b.get();
  const Json started{{"ok", true}, {"started", true}};
  const Json refused{{"error", "A R.Evod sync is already running"}};
  // Either request may win the claim, so both orders are accepted.
  EXPECT_TRUE((ra == started && rb == refused) || (ra == refused && rb == started)) << json_text(ra) << json_text(rb);
  EXPECT_EQ(wait_deploy().last["phase"], "done");
  // Exactly one download happened.
  size_t downloads = 0;
  // Counts requests whose target starts with the library download path; query strings such as the
  // ticket do not matter.
  for (const auto& r : cloud_.requests()) downloads += r.target.rfind("/_gigvane/agent/revod/library.backup", 0) == 0;
  EXPECT_EQ(downloads, 1u);
}

TEST_F(SyncSettingsTest, StatusPolledHardDuringADeployIsAlwaysWhole) {
  const std::filesystem::path lib = home_.path() / "lib.backup";
  {
    ZipWriter song(home_.path() / "s.zip");
    // One song archive with twelve 20000-byte track files, then the database; the finished
    // record's up_total of 13 matches the twelve tracks plus one database entry.
    for (int t = 1; t <= 12; ++t) song.add_bytes("MQ==_" + b64id(t) + ".wav", std::string(20000, 'w'), ZipMethod::kStored);
    song.close();
    ZipWriter z(lib);
    z.add_file("MQ==.zip", home_.path() / "s.zip", ZipMethod::kStored);
    z.add_bytes("bbeatdb", device_->database_image(), ZipMethod::kStored);
    z.close();
  }
  library_.set_library(lib);
  // Trickling the download in 64 KiB pieces every 5 ms stretches the deploy so the two pollers see
  // many intermediate records.
  cloud_.set_trickle(65536, 5ms);
  ASSERT_EQ(post_json("/revod/deploy", deploy_body(cloud_.base_url()))["ok"], true);
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0}, torn{0};
  auto poller = [&](const char* path) {
    while (!stop) {
      const RawResponse r = round_trip(port_, test::get(path, {{"Origin", kEditorOrigin}}));
      const Json rec = parse_json(r.body);
      ++polls;
      // Members set together are seen together.
      if (rec["phase"] == "error" && rec["error"] != rec["detail"]) ++torn;
      if (rec["up_done"].get<long long>() > rec["up_total"].get<long long>()) ++torn;
      // dl_total of 0 means the length is unknown, so dl_done is only bounded when a total exists.
      if (rec["dl_total"].get<long long>() > 0 && rec["dl_done"].get<long long>() > rec["dl_total"].get<long long>()) ++torn;
    }
  };
  std::thread p1(poller, "/revod/status");
  std::thread p2(poller, "/revod/status");
  const Seen end = wait_deploy();
  stop = true;
  p1.join();
  p2.join();
  EXPECT_EQ(end.last["phase"], "done") << json_text(end.last);
  EXPECT_EQ(end.last["up_total"], 13);
  EXPECT_EQ(torn, 0);
  // More than 20 polls shows the deploy lasted long enough for the checks to mean something.
  EXPECT_GT(polls, 20);
}

}  // namespace
}  // namespace gv::agent::test
