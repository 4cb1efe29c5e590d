#pragma once
// PlayerStateMonitor: a background thread holding a graphql-ws subscription
// to the device's playerState, reconnecting until stopped. It only reads from
// the device (it sends the subscription and nothing else) and needs no
// unlocked API.
//
// Threads: the monitor's own thread is the only writer of the state; start(),
// stop() and snapshot() may be called from any thread. stop() shuts the
// current connection down, which wakes a blocked read at once.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.h"

namespace gv::device {

class Connection;

class PlayerStateMonitor {
 public:
  explicit PlayerStateMonitor(std::string host_name, int scope_id = 0, const Json& api_port = 8080);
  // A monitor on an explicit WebSocket port (a simulator on a free port).
  struct WsPort {
    int value;
  };
  PlayerStateMonitor(std::string host_name, int scope_id, WsPort ws_port);
  ~PlayerStateMonitor();  // stops and joins
  PlayerStateMonitor(const PlayerStateMonitor&) = delete;
  PlayerStateMonitor& operator=(const PlayerStateMonitor&) = delete;

  // Starts the thread; a monitor starts once.
  void start();
  // Sets the stop flag and shuts the current connection down.
  void stop();
  // {"connected", "state", "error", "age", "ws_port"} at this moment.
  [[nodiscard]] Json snapshot() const;
  // The reconnect loop; start() runs it on the monitor's thread.
  void run();

  [[nodiscard]] int port() const { return port_; }

  // Session timeouts (connect, each send and read) and the pause between
  // sessions. Fixed by the device protocol; tests may shorten the pause.
  double session_timeout = 20.0;
  double reconnect_pause = 2.0;

  // Handles one text message from the device (a graphql-ws JSON object).
  void handle_text(std::string_view payload);

 private:
  void session();
  void send(const Json& message);
  bool stopping() const;

  const std::string host_;
  const int scope_;
  const int port_;

  mutable std::mutex mu_;  // guards everything below
  std::optional<Json> latest_;
  bool connected_ = false;
  std::optional<std::string> error_;
  double updated_at_ = 0;  // wall-clock seconds; 0 never
  bool stop_ = false;
  std::condition_variable stop_cv_;
  std::shared_ptr<Connection> sock_;
  std::thread thread_;
};

// 8888 when the integer of api_port is 8080, otherwise 58888.
int ws_port_for(const Json& api_port);

}  // namespace gv::device
