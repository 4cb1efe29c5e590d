// The graphql-ws WebSocket server: the upgrade, frames in and out, and the
// playerState subscription.
#include <sys/socket.h>

#include "common/text.h"
#include "revod_sim/sim_device.h"
#include "revod_sim/sim_library.h"
#include "revod_sim/sim_net.h"
#include "revod_sim/sim_ws.h"

namespace gv::sim {

bool WsClient::send(const std::string& frame) {
  // Holding send_mu keeps whole frames from interleaving when push_state and the connection's
  // reading thread write to one socket at once.
  std::lock_guard lk(send_mu);
  return send_all(fd, frame);
}

void RevodSim::Impl::serve_ws(int fd) {
  std::string rest;
  // rest receives any bytes read past the head, and they become the start of the frame buffer in
  // ws_loop.
  const auto head_text = read_head(fd, rest);
  if (!head_text) return;
  const auto head = parse_request_head(*head_text);
  const auto fault = take_fault("", "", true);
  // A drop fault closes without a word; a status fault is refused with its injected status below.
  if (fault && fault->kind == FaultKind::kDrop) return;
  auto refuse = [&](int status, const std::string& why) {
    const std::string body = json_text(Json{{"error", why}});
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  };
  if (fault && fault->kind == FaultKind::kStatus) return refuse(fault->status, "injected");
  if (!head || head->method != "GET") return refuse(400, "bad upgrade request");
  const std::string upgrade = lower(head->header("Upgrade").value_or(""));
  const std::string connection = lower(head->header("Connection").value_or(""));
  const std::string key = head->header("Sec-WebSocket-Key").value_or("");
  std::string decoded;
  // A key that does not decode leaves decoded empty, so it fails the 16-byte check just as a wrong
  // length does.
  try {
    decoded = base64_decode(key);
  } catch (const std::exception&) {
  }
  if (upgrade != "websocket" || connection.find("upgrade") == std::string::npos ||
      head->header("Sec-WebSocket-Version").value_or("") != "13" || decoded.size() != 16) {
    return refuse(400, "bad upgrade request");
  }
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + ws_accept_key(key) + "\r\n";
  const std::string protocols = head->header("Sec-WebSocket-Protocol").value_or("");
  // When the client offers both subprotocols, graphql-transport-ws wins; with neither, no protocol
  // header is sent.
  if (protocols.find("graphql-transport-ws") != std::string::npos) {
    reply += "Sec-WebSocket-Protocol: graphql-transport-ws\r\n";
  } else if (protocols.find("graphql-ws") != std::string::npos) {
    reply += "Sec-WebSocket-Protocol: graphql-ws\r\n";
  }
  reply += "\r\n";
  auto client = std::make_shared<WsClient>();
  client->fd = fd;
  if (!client->send(reply)) return;
  {
    std::lock_guard lk(mu);
    // The client is registered only after the 101 reply went out, so push_state never writes
    // frames before the handshake.
    ws_clients[fd] = client;
  }
  set_io_timeout(fd, std::chrono::hours(24));  // a subscription may stay quiet for a long time
  ws_loop(*client, rest);
  // Once the loop ends the client is unregistered and waiters on cv are woken so they see it gone.
  std::lock_guard lk(mu);
  ws_clients.erase(fd);
  cv.notify_all();
}

void RevodSim::Impl::ws_loop(WsClient& c, std::string buf) {
  std::string message;  // a fragmented message being reassembled
  int message_opcode = 0;
  char chunk[8192];
  for (;;) {
    bool too_big = false;
    // Frames are drained from the buffer before reading more; each may announce at most 16 MiB.
    while (auto fr = ws_take_frame(buf, 16u << 20, too_big)) {
      {
        std::lock_guard lk(mu);
        // Every frame is recorded, even one that ends the connection.
        ws_received.push_back(WsMessage{fr->opcode, fr->masked, fr->payload});
      }
      if (!fr->masked) {  // RFC 6455: a server must fail a connection whose client frames are not masked
        c.send(ws_frame(8, std::string("\x03\xea", 2) + "client frames must be masked"));
        return;
      }
      if (fr->opcode == 8) {
        // A close is answered by echoing its two-byte status code, then the connection ends.
        c.send(ws_frame(8, fr->payload.substr(0, 2)));
        return;
      }
      if (fr->opcode == 9) {
        c.send(ws_frame(10, fr->payload));
        continue;
      }
      if (fr->opcode == 10) continue;
      // Opcode 0 continues the current message and any other data opcode starts a new one; only
      // completed text messages are handled, so binary ones are dropped.
      if (fr->opcode == 0) {
        message += fr->payload;
      } else {
        message = fr->payload;
        message_opcode = fr->opcode;
      }
      if (!fr->fin) continue;
      if (message_opcode == 1 && !ws_message(c, message)) return;
      message.clear();
    }
    if (too_big) {
      c.send(ws_frame(8, std::string("\x03\xf1", 2) + "frame too big"));
      return;
    }
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    // A closed or failed read ends the connection.
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// One graphql-ws message; false ends the connection.
bool RevodSim::Impl::ws_message(WsClient& c, const std::string& text) {
  Json m;
  try {
    m = parse_json(text);
  } catch (const std::exception&) {
    return c.send(ws_frame(1, json_text(Json{{"type", "error"}, {"payload", {{"message", "bad JSON"}}}})));
  }
  // Valid JSON that is not an object is ignored without a reply.
  if (!m.is_object()) return true;
  const std::string type = m.value("type", "");
  const Json id = m.contains("id") ? m["id"] : Json();
  if (type == "connection_init") return c.send(ws_frame(1, json_text(Json{{"type", "connection_ack"}})));
  if (type == "ping") return c.send(ws_frame(1, json_text(Json{{"type", "pong"}})));
  if (type == "connection_terminate") return false;
  if (type == "start" || type == "subscribe") {
    const Json payload = m.contains("payload") ? m["payload"] : Json();
    const std::string query =
        payload.is_object() && payload.contains("query") && payload["query"].is_string() ? payload["query"].get<std::string>() : "";
    if (!id.is_string() || query.find("playerState") == std::string::npos) {
      return c.send(ws_frame(1, json_text(Json{{"type", "error"}, {"id", id}, {"payload", {{"message", "unknown subscription"}}}})));
    }
    Json state;
    {
      std::lock_guard lk(mu);
      c.sub_id = id.get<std::string>();
      // "subscribe" comes from graphql-transport-ws, whose data messages are typed "next"; "start"
      // comes from graphql-ws, which uses "data".
      c.next_style = type == "subscribe";
      cv.notify_all();
    }
    // The current state is sent at once, so a new subscriber does not wait for the next change.
    state = lib->player_state();
    return c.send(ws_frame(1, state_message(c, state)));
  }
  if (type == "stop" || type == "complete") {
    std::lock_guard lk(mu);
    c.sub_id.clear();
    cv.notify_all();
    return true;
  }
  return true;
}

std::string RevodSim::Impl::state_message(const WsClient& c, const Json& state) {
  // E.g. {"id":"1","type":"next","payload":{"data":{"playerState":...}}}.
  return json_text(Json{{"id", c.sub_id},
                        {"type", c.next_style ? "next" : "data"},
                        {"payload", {{"data", {{"playerState", state}}}}}});
}

std::vector<std::shared_ptr<WsClient>> RevodSim::Impl::clients() {
  std::lock_guard lk(mu);
  // A snapshot of shared pointers lets callers send without holding mu, and keeps each client
  // alive even if serve_ws erases it meanwhile.
  std::vector<std::shared_ptr<WsClient>> out;
  for (auto& [fd, c] : ws_clients) out.push_back(c);
  return out;
}

void RevodSim::Impl::push_state(const Json& state) {
  for (const auto& c : clients()) {
    std::string msg;
    {
      // sub_id and next_style are changed by the reading thread under mu, so the message is built
      // under mu and sent after it is released.
      std::lock_guard lk(mu);
      if (c->sub_id.empty()) continue;
      msg = state_message(*c, state);
    }
    c->send(ws_frame(1, msg));
  }
}

void RevodSim::Impl::close_ws_all(int code) {
  std::string payload;
  // The close code goes in big-endian order, e.g. 1001 becomes 0x03 0xE9.
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  for (const auto& c : clients()) {
    // Shutting the socket makes the reading thread's recv return, so each serve_ws unregisters its
    // client and ends.
    c->send(ws_frame(8, payload));
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

}  // namespace gv::sim
