#pragma once
// A running loopback listener on an ephemeral port with its own operations,
// log ring and update record, for the API tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent_main/api/api_server.h"
#include "agent_main/api_test_client.h"
#include "common/log.h"

namespace gv::agent::test {

class ApiFixture : public ::testing::Test {
 protected:
  static Settings test_settings() {
    Settings s;
    s.port = 0;
    s.tls_host = "local.gigvane.test";
    s.host_version = "1.1.3";
    return s;
  }

  // Starts (or restarts) the listener; operations registered before or after
  // are both seen.
  void start(bool amp_present) {
    listener_.reset();
    ApiConfig config{.settings = test_settings(),
                     .amp_present = amp_present,
                     .ops = ops_,
                     .update = [this] { return update_; },
                     .log = log_};
    listener_ = start_server(config, BindOptions{});
    ASSERT_NE(listener_, nullptr);
    port_ = listener_->port();
  }

  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  static constexpr const char* kEditor = "https://editor.gigvane.app";

  RawResponse send(const std::string& request) { return round_trip(port_, request); }

  std::shared_ptr<Operations> ops_ = std::make_shared<Operations>();
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(Logger::Options{.dir = {}, .to_stdout = false});
  UpdateInfo update_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
};

}  // namespace gv::agent::test
