// A settings operation and a deploy that start while a live apply works on
// the device: neither is refused, and their device work does not interleave
// with the apply's.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent_main/api_fixture.h"
#include "agent_main/access/device_access.h"
#include "agent_main/apply/apply_service.h"
#include "agent_main/sync/sync_service.h"
#include "agent_main/sync/sync_state.h"
#include "cloud_sim/cloud_library.h"
#include "cloud_sim/cloud_sim.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/zip_stream_writer.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_media.h"

namespace gv::agent::test {
namespace {

using namespace std::chrono_literals;

class ApplyConcurrencyTest : public ApiFixture {
 protected:
  static constexpr const char* kCloudName = "editor.gigvane.app";
  static constexpr const char* kTicket = "tk-apply";

  ApplyConcurrencyTest()
      : sim_(sim::Options{.sample = true}),
        cloud_(sim::CloudSim::Options{.extra_names = {kCloudName}}),
        library_(cloud_, kTicket) {}

  void SetUp() override {
    sim_.start();
    set_client_ca_locations(CaLocations{.file = cloud_.ca_file().string(), .dir = {}});
    set_resolve_overrides({std::string(kCloudName) + ":" + std::to_string(cloud_.port()) + ":127.0.0.1"});
    base_ = "https://" + std::string(kCloudName) + ":" + std::to_string(cloud_.port());
    SyncConfig config = sync_config();
    config.settings = test_settings();
    config.device_port = sim_.port();
    config.deploy_dir = dir_.path() / "deploy";
    set_sync_config(config);
    install_sync_service(*ops_);
    install_apply_service(*ops_, default_apply_env());
    start(false);
  }

  RawResponse post_json(const std::string& path, const Json& body) {
    return round_trip(port_, post(path, json_text(body), {{"Origin", kEditor}, {"Host", host()}}));
  }

  TempDir dir_{"gv-apply-conc"};
  sim::RevodSim sim_;
  sim::CloudSim cloud_;
  sim::CloudLibrary library_;
  std::string base_;
};

TEST_F(ApplyConcurrencyTest, SettingsDuringAnApplyWaitsInsteadOfInterleaving) {
  const auto wav = dir_ / "keys.wav";
  write_file(wav, sim::make_sine_wav(262, 0.3));
  library_.add_stem("keys.wav", wav);
  // The upload is held on the device, so the apply stays in its device phase.
  sim_.add_fault({.target = "/upload", .kind = sim::FaultKind::kDelay, .delay = 700ms});
  const Json plan = {{"live_safe", true}, {"songs_changed", {{{"pid", 1}, {"audio_tids", {3}}}}}};
  auto applying = std::async(std::launch::async, [&] {
    return post_json("/revod/apply", {{"plan", plan}, {"base", base_}, {"ticket", kTicket},
                                      {"stems", {{"1:3", "keys.wav"}}}, {"host", "127.0.0.1"}});
  });
  for (int i = 0; i < 500 && !device_access().apply_busy(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(device_access().apply_busy());

  const RawResponse settings = post_json("/revod/settings/get", {{"host", "127.0.0.1"}});
  const RawResponse applied = applying.get();
  ASSERT_EQ(applied.status, 200) << applied.raw;
  EXPECT_EQ(parse_json(applied.body)["ok"], true) << applied.body;
  ASSERT_EQ(settings.status, 200) << settings.raw;
  EXPECT_EQ(parse_json(settings.body)["ok"], true) << settings.body;

  // Transfer-mode sessions follow each other: enter, exit, enter, exit.
  std::vector<std::string> sessions;
  for (const auto& r : sim_.requests()) {
    if (r.path == "/transfer_mode" || r.path == "/exit_transfer_mode") sessions.push_back(r.path);
  }
  ASSERT_GE(sessions.size(), 4u);
  for (size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_EQ(sessions[i], i % 2 == 0 ? "/transfer_mode" : "/exit_transfer_mode") << i;
  }
}

// Starts that come during a long apply, while a settings operation waits for
// that apply, are answered at once: a deploy is started, and a pull and a new
// apply are refused because of it, each before the apply has ended.
TEST_F(ApplyConcurrencyTest, StartsDuringAnApplyAnswerAtOnce) {
  const auto wav = dir_ / "keys.wav";
  write_file(wav, sim::make_sine_wav(262, 0.3));
  library_.add_stem("keys.wav", wav);
  // The deploy's library: the device's own database, so the deploy can run
  // once the apply is done (it waits for the apply, and stays active).
  const auto lib = dir_ / "lib.backup";
  {
    ZipStreamWriter z(lib);
    z.add("bbeatdb", sim_.database_image());
    z.close();
  }
  library_.set_library(lib);
  sim_.add_fault({.target = "/upload", .kind = sim::FaultKind::kDelay, .delay = 4s});
  const Json plan = {{"live_safe", true}, {"songs_changed", {{{"pid", 1}, {"audio_tids", {3}}}}}};
  const Json apply_body = {{"plan", plan}, {"base", base_}, {"ticket", kTicket},
                           {"stems", {{"1:3", "keys.wav"}}}, {"host", "127.0.0.1"}};
  auto applying = std::async(std::launch::async, [&] { return post_json("/revod/apply", apply_body); });
  for (int i = 0; i < 500 && !device_access().apply_busy(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(device_access().apply_busy());
  auto settings = std::async(std::launch::async, [&] { return post_json("/revod/settings/get", {{"host", "127.0.0.1"}}); });
  std::this_thread::sleep_for(200ms);  // the settings read is now waiting for the apply

  const auto still_applying = [&] { return applying.wait_for(0s) == std::future_status::timeout; };
  const RawResponse deploy = post_json("/revod/deploy", {{"base", base_}, {"ticket", kTicket}, {"host", "127.0.0.1"}});
  EXPECT_TRUE(still_applying());
  EXPECT_EQ(parse_json(deploy.body), (Json{{"ok", true}, {"started", true}})) << deploy.raw;
  const RawResponse pull = post_json("/revod/pull", {{"upload_base", base_}, {"ticket", kTicket}, {"host", "127.0.0.1"}});
  EXPECT_TRUE(still_applying());
  EXPECT_EQ(parse_json(pull.body), (Json{{"error", "A R.Evod sync is already running"}})) << pull.raw;
  const RawResponse second = post_json("/revod/apply", apply_body);
  EXPECT_TRUE(still_applying());
  EXPECT_EQ(parse_json(second.body), (Json{{"error", "A R.Evod sync is already running"}})) << second.raw;

  const RawResponse applied = applying.get();
  EXPECT_EQ(parse_json(applied.body)["ok"], true) << applied.raw;
  // The settings read answers once the apply is done; the deploy then runs.
  const RawResponse read = settings.get();
  EXPECT_EQ(read.status, 200) << read.raw;
  for (int i = 0; i < 3000 && sync_running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(deploy_status().get("phase"), "done") << json_text(deploy_status().copy());
}

}  // namespace
}  // namespace gv::agent::test
