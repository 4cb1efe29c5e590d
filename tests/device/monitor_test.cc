// The player-state monitor against a scripted WebSocket peer: upgrade bytes,
// masked frames with fresh keys, frame handling and reconnects.
#include <gtest/gtest.h>

#include <atomic>

#include "common/text.h"
#include "device/graphql_documents.h"
#include "device/monitor_player_state.h"
#include "recording_peer.h"

namespace gv::device {
namespace {

using namespace std::chrono_literals;
using testing::PeerConn;
using testing::RecordingPeer;

// Builds an unmasked server-to-client WebSocket frame: first byte is the FIN bit (0x80) plus the
// opcode, then the length. Below 126 the length fits in one byte. Otherwise the marker 126 is
// followed by a two-byte big-endian size, so the 1000-character error frame below starts 0x81,
// 126, 0x03, 0xE8.
std::string server_frame(int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  return f + payload;
}

// One client frame split for comparison, so tests can check the header bytes and masking key apart
// from the decoded text.
struct ClientFrame {
  std::string header;  // bytes before the key
  std::string key;
  std::string payload;  // unmasked
};

// Reads one masked client frame.
ClientFrame read_client_frame(PeerConn& c) {
  // On a short read the frame comes back with an empty key and payload, and the test's comparisons
  // then fail instead of hanging.
  ClientFrame f;
  f.header = c.read_exact(2);
  if (f.header.size() < 2) return f;
  // The low seven bits of the second byte hold the length; the top bit is the client's mask flag
  // and is dropped here.
  size_t len = static_cast<unsigned char>(f.header[1]) & 0x7F;
  // Only the 16-bit extended form is read, which covers the monitor's larger frame (435 bytes) in
  // the Session test.
  if (len == 126) {
    const std::string ext = c.read_exact(2);
    f.header += ext;
    len = (static_cast<size_t>(static_cast<unsigned char>(ext[0])) << 8) | static_cast<unsigned char>(ext[1]);
  }
  f.key = c.read_exact(4);
  f.payload = c.read_exact(len);
  // Client payloads are XOR-masked with the four-byte key, cycling through it, so byte i uses
  // key[i % 4]; the same XOR undoes it.
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
  return f;
}

// Polls up to 500 times at 10 ms, about five seconds, then checks once more, so a slow thread does
// not fail the test early.
template <typename Pred>
bool wait_until(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Port 8080 maps to 8888; any other port, or a string that is not a number, maps to 58888.
TEST(PlayerStateMonitor, PortRule) {
  EXPECT_EQ(ws_port_for(8080), 8888);
  EXPECT_EQ(ws_port_for("8080"), 8888);
  EXPECT_EQ(ws_port_for(8081), 58888);
  EXPECT_EQ(ws_port_for("x"), 58888);
}

// Before start() the snapshot has its fixed key order, null state, error and age, and the
// WebSocket port derived from the device address.
TEST(PlayerStateMonitor, SnapshotBeforeAnything) {
  PlayerStateMonitor m("127.0.0.1");
  EXPECT_EQ(json_text(m.snapshot()),
            R"({"connected": false, "state": null, "error": null, "age": null, "ws_port": 8888})");
}

// A full session: the monitor's upgrade request and first two frames, then
// the device's frames in awkward splits, then a close frame and a reconnect.
TEST(PlayerStateMonitor, Session) {
  // These are shared between the peer's per-connection threads and the test thread: the mutex
  // guards the captured bytes, and the counters need no lock.
  std::mutex mu;
  std::string upgrade;
  std::vector<ClientFrame> frames;
  std::atomic<int> sessions{0};
  std::atomic<int> stage{0};
  RecordingPeer peer([&](PeerConn& c) {
    // The session number tells the first connection, which plays the whole script, apart from
    // reconnects, which only record their opening frames.
    const int n = ++sessions;
    const std::string req = c.read_request();
    c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    ClientFrame a = read_client_frame(c);
    ClientFrame b = read_client_frame(c);
    {
      std::lock_guard lock(mu);
      if (n == 1) upgrade = req;
      frames.push_back(a);
      frames.push_back(b);
    }
    // A reconnect stays open without sending, so the monitor stays connected while the test checks
    // the snapshot.
    if (n > 1) {
      c.hold(5s);
      return;
    }
    // Two frames in one write, then a frame split over three writes, a ping,
    // a data message without playerState, an error with a long payload.
    const std::string s1 = R"({"type": "data", "id": "1", "payload": {"data": {"playerState": {"status": "play", "progress": 1}}}})";
    const std::string s2 = R"({"type": "next", "id": "1", "payload": {"data": {"playerState": {"status": "play", "progress": 2}}}})";
    // The non-JSON frame must be skipped, and the following "data" message then sets progress 1.
    c.send(server_frame(1, "not json") + server_frame(1, s1));
    const std::string f2 = server_frame(1, s2);
    // The "next" frame arrives one byte, then three, then the rest, with pauses, so the monitor
    // has to rebuild a frame from partial reads.
    c.send(f2.substr(0, 1));
    std::this_thread::sleep_for(30ms);
    c.send(f2.substr(1, 3));
    std::this_thread::sleep_for(30ms);
    c.send(f2.substr(4) + server_frame(9, "ping") + server_frame(1, R"({"type": "data", "payload": {"data": {}}})") +
           server_frame(1, R"({"type": "ka"})") + server_frame(1, "[1]"));
    // The error frame comes last before the gate, so once the snapshot shows an error, every
    // earlier frame has been handled.
    c.send(server_frame(1, R"({"type": "error", "payload": {"message": ")" + std::string(1000, 'e') + "\"}}"));
    while (stage.load() < 1) std::this_thread::sleep_for(5ms);
    c.send(server_frame(8, ""));  // close: the session ends, a new one follows
    c.hold(2s);
  });
  // WsPort sends the monitor to the peer's port instead of the one derived from the device
  // address.
  PlayerStateMonitor m("127.0.0.1", 0, PlayerStateMonitor::WsPort{peer.port()});
  // A short pause keeps the reconnect well inside wait_until's five seconds.
  m.reconnect_pause = 0.2;
  m.start();
  // Progress 2 must win over progress 1, and the ping, the data message without playerState, the
  // "ka" message and the array must leave the state alone.
  ASSERT_TRUE(wait_until([&] { return m.snapshot()["error"].is_string(); }));
  Json snap = m.snapshot();
  EXPECT_TRUE(snap["connected"].get<bool>());
  EXPECT_EQ(json_text(snap["state"]), R"({"status": "play", "progress": 2})");
  EXPECT_TRUE(snap["age"].is_number_float());
  // The stored error is the JSON text of the error payload cut to 200 characters, not the bare
  // message.
  const std::string expected_error = json_text(Json{{"message", std::string(1000, 'e')}}).substr(0, 200);
  EXPECT_EQ(snap["error"], expected_error);
  // Lets the peer send the close frame only after the error has been checked, so the reconnect
  // cannot clear it first.
  stage = 1;
  ASSERT_TRUE(wait_until([&] { return sessions.load() >= 2 && m.snapshot()["connected"].get<bool>(); }));
  snap = m.snapshot();
  EXPECT_TRUE(snap["error"].is_null());  // cleared by the new upgrade
  EXPECT_EQ(json_text(snap["state"]), R"({"status": "play", "progress": 2})");  // survives sessions
  m.stop();

  std::lock_guard lock(mu);
  const std::string key_line = "Sec-WebSocket-Key: ";
  const size_t k = upgrade.find(key_line);
  ASSERT_NE(k, std::string::npos);
  // A 16-byte key in base64 is 24 characters (six groups of three bytes, four characters each),
  // with no padding to strip.
  const std::string key = upgrade.substr(k + key_line.size(), 24);
  EXPECT_EQ(base64_decode(key).size(), 16u);
  EXPECT_EQ(upgrade,
            "GET / HTTP/1.1\r\nHost: revod\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: graphql-ws\r\n\r\n");
  ASSERT_GE(frames.size(), 4u);
  // 0x81 is FIN plus the text opcode; 0xAA is the mask bit plus length 42, the byte count of the
  // connection_init message.
  EXPECT_EQ(frames[0].header, std::string("\x81\xAA", 2));
  EXPECT_EQ(frames[0].payload, R"({"type": "connection_init", "payload": {}})");
  // 0xFE is the mask bit plus the 126 marker; 0x01B3 is 435, the start message's length.
  EXPECT_EQ(frames[1].header, std::string("\x81\xFE\x01\xB3", 4));
  Json start = Json::object();
  start["id"] = "1";
  start["type"] = "start";
  start["payload"] = Json::object();
  start["payload"]["variables"] = Json::object();
  start["payload"]["extensions"] = Json::object();
  start["payload"]["operationName"] = "PlayerState";
  start["payload"]["query"] = std::string(doc::PLAYER_STATE_SUB);
  EXPECT_EQ(frames[1].payload, json_text(start));
  EXPECT_EQ(frames[1].payload.size(), 435u);
  // Fresh masking keys, frame to frame and session to session.
  EXPECT_NE(frames[0].key, frames[1].key);
  // Frames 2 and 3 come from the second session, so the keys also change across connections.
  EXPECT_NE(frames[2].key, frames[0].key);
  EXPECT_NE(frames[3].key, frames[1].key);
}

TEST(PlayerStateMonitor, RefusedUpgradeAndRefusedConnection) {
  RecordingPeer peer([](PeerConn& c) {
    c.read_request();
    c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  PlayerStateMonitor m("127.0.0.1", 0, PlayerStateMonitor::WsPort{peer.port()});
  m.start();
  ASSERT_TRUE(wait_until([&] { return m.snapshot()["error"].is_string(); }));
  EXPECT_EQ(m.snapshot()["error"], "websocket upgrade failed");
  EXPECT_FALSE(m.snapshot()["connected"].get<bool>());
  m.stop();  // during the 2 s pause: ends at once (the destructor joins)

  // Nothing listens on port 1, so the connection itself is refused and the error text comes from
  // the connect failure.
  PlayerStateMonitor refused("127.0.0.1", 0, PlayerStateMonitor::WsPort{1});
  refused.start();
  ASSERT_TRUE(wait_until([&] { return refused.snapshot()["error"].is_string(); }));
  EXPECT_NE(refused.snapshot()["error"].get<std::string>().find("refused"), std::string::npos);
}

TEST(PlayerStateMonitor, OversizedFrameEndsTheSession) {
  RecordingPeer peer([](PeerConn& c) {
    c.read_request();
    c.send("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    read_client_frame(c);  // after the client's first frame, so the upgrade read holds only the head
    // 0x7F selects the 64-bit length form; the monitor has to refuse this length instead of trying
    // to read it.
    c.send(std::string("\x81\x7F\x00\x00\x01\x00\x00\x00\x00\x00", 10));  // announces 1 TiB
    c.hold(3s);
  });
  PlayerStateMonitor m("127.0.0.1", 0, PlayerStateMonitor::WsPort{peer.port()});
  m.start();
  ASSERT_TRUE(wait_until([&] { return m.snapshot()["error"].is_string(); }));
  EXPECT_NE(m.snapshot()["error"].get<std::string>().find("WebSocket frame"), std::string::npos);
}

}  // namespace
}  // namespace gv::device
