/*
 * Runs a background graphql-ws client that keeps the latest playerState from the device behind one
 * mutex. run loops over session until stop() is called. Each session opens a Connection, publishes
 * it in sock_ so stop() can shut it down, performs the WebSocket upgrade, sends connection_init
 * and then start, and feeds frames to handle_text. handle_text stores each state update with its
 * wall time, and snapshot copies everything out under the lock. Failures become the error text,
 * and the loop reconnects after reconnect_pause.
 */
#include "device/monitor_player_state.h"

#include "common/text.h"
#include "device/conversions.h"
#include "device/errors.h"
#include "device/graphql_documents.h"
#include "device/monitor_ws_frame.h"
#include "device/transport_socket.h"

namespace gv::device {
namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Yields 8888 only when api_port holds the integer 8080; any other value, or one with no integer,
// gives 58888.
int ws_port_for(const Json& api_port) {
  const auto p = int_of(api_port);
  return p && *p == 8080 ? 8888 : 58888;
}

PlayerStateMonitor::PlayerStateMonitor(std::string host_name, int scope_id, const Json& api_port)
    : host_(std::move(host_name)), scope_(scope_id), port_(ws_port_for(api_port)) {}

PlayerStateMonitor::PlayerStateMonitor(std::string host_name, int scope_id, WsPort ws_port)
    : host_(std::move(host_name)), scope_(scope_id), port_(ws_port.value) {}

PlayerStateMonitor::~PlayerStateMonitor() {
  stop();
  // stop() first, so a blocked read or the reconnect pause ends and join cannot hang on them.
  if (thread_.joinable()) thread_.join();
}

void PlayerStateMonitor::start() {
  // A second call while the thread is joinable does nothing.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void PlayerStateMonitor::stop() {
  std::shared_ptr<Connection> sock;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // The connection is copied out under the lock and shut down after it is released, so a reader
    // blocked in session() wakes without the lock being held.
    sock = sock_;
  }
  stop_cv_.notify_all();
  if (sock) sock->shutdown();
}

bool PlayerStateMonitor::stopping() const {
  std::lock_guard lock(mu_);
  return stop_;
}

Json PlayerStateMonitor::snapshot() const {
  std::lock_guard lock(mu_);
  Json rec = Json::object();
  rec["connected"] = connected_;
  rec["state"] = latest_ ? *latest_ : Json(nullptr);
  rec["error"] = error_ ? Json(*error_) : Json(nullptr);
  // Seconds since the last state update; null until the first update arrives.
  rec["age"] = updated_at_ != 0 ? Json(wall_seconds() - updated_at_) : Json(nullptr);
  rec["ws_port"] = port_;
  return rec;
}

void PlayerStateMonitor::send(const Json& message) {
  std::shared_ptr<Connection> sock;
  {
    std::lock_guard lock(mu_);
    // Holding its own shared_ptr keeps the connection alive during the write even if run() resets
    // sock_ meanwhile.
    sock = sock_;
  }
  if (!sock) throw TransportError("no connection");
  // WebSocket client frames are masked; each frame gets a fresh random 4-byte mask.
  sock->send_all(ws_client_frame(json_text(message), secure_random_bytes(4)));
}

void PlayerStateMonitor::handle_text(std::string_view payload) {
  Json msg;
  try {
    // Invalid UTF-8 is sanitized before parsing, and text that still fails to parse is ignored.
    msg = parse_json(utf8_sanitize(payload));
  } catch (const std::exception&) {
    return;
  }
  if (!msg.is_object()) return;
  const auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  // Both "data" and "next" message types carry results; other types, such as acknowledgements, are
  // ignored.
  if (t == "data" || t == "next") {
    const Json* v = &msg;
    for (const char* step : {"payload", "data", "playerState"}) {
      if (!v->is_object()) return;
      const auto it = v->find(step);
      // A missing or null step anywhere along payload.data.playerState leaves the previous state
      // in place.
      if (it == v->end() || it->is_null()) return;
      v = &*it;
    }
    std::lock_guard lock(mu_);
    latest_ = *v;
    updated_at_ = wall_seconds();
  } else if (t == "error") {
    const auto p = msg.find("payload");
    std::string text = json_text(p == msg.end() ? Json(nullptr) : *p);
    // Caps the stored error text at 200 bytes.
    if (text.size() > 200) text.resize(200);  // ASCII text: bytes are characters
    std::lock_guard lock(mu_);
    error_ = std::move(text);
  }
}

void PlayerStateMonitor::session() {
  auto conn = std::make_shared<Connection>(host_, scope_, port_, session_timeout);
  {
    std::lock_guard lock(mu_);
    // A stop that arrived while connecting wins: the new connection is never published and is
    // dropped on return.
    if (stop_) return;
    sock_ = conn;
  }
  const std::string key = base64_encode(secure_random_bytes(16));
  conn->send_all(
      "GET / HTTP/1.1\r\nHost: revod\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: " +
      key + "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: graphql-ws\r\n\r\n");
  std::string reply;
  // Only one read is made for the reply; the status line just has to contain 101.
  const auto got = conn->read_some(reply, 4096);
  if (got == Connection::ReadResult::idle) throw TransportError("websocket upgrade timed out");
  if (reply.substr(0, reply.find("\r\n")).find("101") == std::string::npos) {
    throw REvodError("websocket upgrade failed");
  }
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    // A successful upgrade clears the error left by a previous session.
    error_.reset();
  }
  Json init = Json::object();
  init["type"] = "connection_init";
  init["payload"] = Json::object();
  send(init);
  Json start = Json::object();
  start["id"] = "1";
  start["type"] = "start";
  Json payload = Json::object();
  payload["variables"] = Json::object();
  payload["extensions"] = Json::object();
  payload["operationName"] = "PlayerState";
  payload["query"] = std::string(doc::PLAYER_STATE_SUB);
  start["payload"] = payload;
  send(start);

  WsFrameParser parser;
  std::string chunk;
  while (!stopping()) {
    const auto r = conn->read_some(chunk, 8192);
    // An idle read only loops back, so stop_ is rechecked between reads.
    if (r == Connection::ReadResult::idle) continue;
    if (r == Connection::ReadResult::closed) return;
    parser.feed(chunk);
    while (auto frame = parser.next()) {
      // Opcode 8 is a close frame and ends the session; opcode 1 is text, and any other opcode is
      // skipped.
      if (frame->opcode == 8) return;
      if (frame->opcode == 1) handle_text(frame->payload);
    }
  }
}

void PlayerStateMonitor::run() {
  while (!stopping()) {
    try {
      session();
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      // Only a thrown failure records an error; a clean close keeps the error state unchanged.
      error_ = e.what();
    }
    std::shared_ptr<Connection> old;
    {
      std::unique_lock lock(mu_);
      connected_ = false;
      old = std::move(sock_);
      sock_.reset();
    }
    // Releasing the connection outside the lock keeps the close from holding mu_.
    old.reset();  // closes the session's connection
    std::unique_lock lock(mu_);
    // Waits out reconnect_pause, but returns at once if stop() sets stop_ and notifies.
    if (stop_cv_.wait_for(lock, std::chrono::duration<double>(reconnect_pause), [this] { return stop_; })) return;
  }
}

}  // namespace gv::device
