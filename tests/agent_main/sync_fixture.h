#pragma once
// The sync workflows end to end: the loopback API with the sync operations,
// the cloud simulator with its library endpoints, and a device simulator,
// driven over loopback sockets the way the web editor drives them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_main/api/api_server.h"
#include "agent_main/api_test_client.h"
#include "agent_main/sync/sync_service.h"
#include "agent_main/sync/sync_state.h"
#include "cloud_sim/cloud_library.h"
#include "common/log.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "revod_sim/revod_sim.h"

namespace gv::agent::test {

inline constexpr const char* kTicket = "tk-9f/ä &x=1";
inline constexpr const char* kEditorOrigin = "https://editor.gigvane.app";

// Notifications shown while a test runs (title, text).
class NotificationLog {
 public:
  static NotificationLog& instance() {
    static auto* log = new NotificationLog;
    return *log;
  }
  void install() { set_notifier(&NotificationLog::record); }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  static void record(const char* message, const char* title) noexcept {
    std::lock_guard lock(instance().mu_);
    instance().items_.emplace_back(title, message);
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> items_;
};

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    NotificationLog::instance().install();
    (void)NotificationLog::instance().take();
    device_ = std::make_unique<sim::RevodSim>(sim::Options{.sample = true, .reboot_delay = std::chrono::milliseconds(50)});
    device_->start();
    set_client_ca_locations(CaLocations{.file = cloud_.ca_file().string(), .dir = {}});
    configure(device_->port());

    Settings s = settings_for_test();
    s.port = 0;
    ApiConfig api{.settings = s, .amp_present = false, .ops = ops_, .update = [] { return UpdateInfo{}; }, .log = nullptr};
    install_sync_service(*ops_);
    listener_ = start_server(api, BindOptions{});
    ASSERT_NE(listener_, nullptr);
    port_ = listener_->port();
  }

  void TearDown() override {
    // No worker may outlive the test that started it.
    wait_idle();
    if (device_) device_->stop();
  }

  static Settings settings_for_test() {
    Settings s;
    s.allowed_origins = {"https://localhost", kEditorOrigin, "https://direct.gigvane.app"};
    return s;
  }

  // Points the workflows at this test's folders and device (by address, or
  // found by the discovery stand-in when the request names none).
  void configure(int device_port, double confirm_seconds = 10) {
    SyncConfig c;
    c.settings = settings_for_test();
    c.deploy_dir = home_.path() / "gigvane" / "deploy";
    c.device_port = device_port;
    c.confirm_seconds = confirm_seconds;
    c.discover = [device_port](double) { return std::optional<device::REvodDevice>(device::REvodDevice("127.0.0.1", 0, device_port)); };
    set_sync_config(c);
  }

  RawResponse post(const std::string& path, const Json& body) {
    return round_trip(port_, test::post(path, json_text(body), {{"Origin", kEditorOrigin}}));
  }
  Json post_json(const std::string& path, const Json& body) {
    const RawResponse r = post(path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.raw;
    return parse_json(r.body);
  }
  Json get_json(const std::string& path) {
    const RawResponse r = round_trip(port_, test::get(path, {{"Origin", kEditorOrigin}}));
    EXPECT_EQ(r.status, 200) << path << ": " << r.raw;
    return parse_json(r.body);
  }
  Json deploy_record() { return get_json("/revod/status"); }
  Json pull_record() { return get_json("/revod/pull-status"); }

  Json deploy_body(const std::string& base) const {
    return Json{{"base", base + "/"}, {"ticket", kTicket}, {"host", "127.0.0.1"}};
  }
  Json pull_body() const {
    return Json{{"base", "https://elsewhere.example"}, {"upload_base", cloud_.base_url()}, {"ticket", kTicket},
                {"host", "127.0.0.1"}};
  }

  // Polls a status route until `done` holds (or fails the test after `limit`);
  // returns every distinct phase seen, in order, and the last record.
  struct Seen {
    std::vector<std::string> phases;
    Json last;
  };
  Seen poll(const std::string& path, const std::function<bool(const Json&)>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Seen seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      seen.last = get_json(path);
      const std::string phase = seen.last.value("phase", "");
      if (seen.phases.empty() || seen.phases.back() != phase) seen.phases.push_back(phase);
      if (done(seen.last)) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << path << " never reached the expected state: " << json_text(seen.last);
    return seen;
  }
  static bool finished(const Json& r) { return r.value("active", true) == false && r.value("phase", "") != "starting"; }
  Seen wait_deploy() { return poll("/revod/status", finished); }
  Seen wait_pull() { return poll("/revod/pull-status", finished); }
  void wait_idle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sync_running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::filesystem::path deploy_dir() const { return home_.path() / "gigvane" / "deploy"; }

  // Every line of the process log and every notification so far, for
  // checking what a secret may never appear in.
  std::string everything_shown() {
    std::string all;
    for (const std::string& l : process_logger().lines()) all += l + "\n";
    for (const auto& [title, text] : NotificationLog::instance().take()) all += title + ": " + text + "\n";
    return all;
  }

  TempDir home_{"gv-sync-home"};
  sim::CloudSim cloud_;
  sim::CloudLibrary library_{cloud_, kTicket};
  std::unique_ptr<sim::RevodSim> device_;
  std::shared_ptr<Operations> ops_ = std::make_shared<Operations>();
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
};

}  // namespace gv::agent::test
