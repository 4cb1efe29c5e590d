// The simulator's other sockets: WebSocket subscription, mDNS responder, and
// the API on IPv6 and dual-stack addresses.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "common/text.h"
#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_mdns.h"
#include "revod_sim_test_util.h"

namespace gv::sim::test {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- WebSocket --

// A minimal WebSocket client: masked frames out, frames in.
class WsClientConn {
 public:
  explicit WsClientConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~WsClientConn() { close(fd_); }
  // MSG_NOSIGNAL makes a write after the simulator closed return an error instead of raising
  // SIGPIPE in the test process.
  void send_raw(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads the upgrade reply head.
  std::string read_head() {
    // Reads one byte at a time so nothing past the blank line is consumed: the first frame after
    // the head stays in the socket for read_frame. Stops early at end of stream or timeout and
    // returns what arrived.
    std::string h;
    char c;
    while (h.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) h += c;
    return h;
  }
  void send_frame(int opcode, const std::string& payload, bool mask = true) {
    std::string f;
    // FIN is always set: each frame is sent whole, never fragmented.
    f += static_cast<char>(0x80 | opcode);
    const unsigned char m = mask ? 0x80 : 0;
    // Lengths under 126 go in the second byte; longer ones use the marker 126 and a two-byte
    // big-endian length, so 300 becomes 126, 0x01, 0x2C. There is no eight-byte form.
    if (payload.size() < 126) {
      f += static_cast<char>(m | payload.size());
    } else {
      f += static_cast<char>(m | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    }
    // A fixed mask key; with mask false both the mask bit and the key are left out and the payload
    // goes as is.
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    if (mask) f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    send_raw(f);
  }
  // Reads one frame: {opcode, payload}; opcode -1 when the connection ended.
  std::pair<int, std::string> read_frame() {
    unsigned char h[2];
    if (!read_n(reinterpret_cast<char*>(h), 2)) return {-1, ""};
    // Kept for last_masked; the payload is returned as received, not unmasked.
    masked_ = (h[1] & 0x80) != 0;
    size_t len = h[1] & 0x7F;
    // The same two-byte big-endian extended length that send_frame writes.
    if (len == 126) {
      unsigned char e[2];
      if (!read_n(reinterpret_cast<char*>(e), 2)) return {-1, ""};
      len = (static_cast<size_t>(e[0]) << 8) | e[1];
    }
    std::string p(len, '\0');
    if (len && !read_n(p.data(), len)) return {-1, ""};
    // Only the low four bits, the opcode; the FIN and reserved bits are dropped.
    return {h[0] & 0x0F, p};
  }
  bool last_masked() const { return masked_; }
  Json read_json() {
    auto [op, payload] = read_frame();
    // A control frame or a closed connection (-1) throws here, failing the test at that read.
    if (op != 1) throw std::runtime_error("expected a text frame, got opcode " + std::to_string(op));
    return parse_json(payload);
  }

 private:
  // recv may deliver fewer bytes than asked, so this loops; end of stream, an error or the receive
  // timeout returns false.
  bool read_n(char* p, size_t n) {
    while (n) {
      const ssize_t k = ::recv(fd_, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  int fd_ = -1;
  bool masked_ = false;
};

std::string upgrade_request(const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
  // Asks for the graphql-ws subprotocol; the default key is the one whose accept value the
  // subscription test checks.
  return "GET / HTTP/1.1\r\nHost: revod\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: graphql-ws\r\n\r\n";
}

class SimWsTest : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }
  RevodSim sim_{Options{.sample = true}};
};

TEST_F(SimWsTest, SubscriptionGetsTheStateAndEveryPush) {
  unlock(sim_);  // before anything plays: a playing device refuses transfer mode
  // The WebSocket listener has its own port, separate from the HTTP one.
  WsClientConn ws(sim_.ws_port());
  ws.send_raw(upgrade_request());
  const std::string head = ws.read_head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  // The accept key of RFC 6455's own example.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  EXPECT_NE(head.find("Sec-WebSocket-Protocol: graphql-ws\r\n"), std::string::npos);

  // The graphql-ws handshake: connection_init is answered with connection_ack before any start
  // message.
  ws.send_frame(1, R"({"type": "connection_init", "payload": {}})");
  EXPECT_EQ(ws.read_json(), (Json{{"type", "connection_ack"}}));
  // Frames from the simulator carry no mask.
  EXPECT_FALSE(ws.last_masked());
  ws.send_frame(1, json_text(Json{{"id", "1"},
                                  {"type", "start"},
                                  {"payload",
                                   {{"variables", Json::object()},
                                    {"extensions", Json::object()},
                                    {"operationName", "PlayerState"},
                                    {"query", "subscription PlayerState {\n  playerState {\n    status\n  }\n}"}}}}));
  // The subscription's first data message is the current state, before anything is pushed.
  const Json first = ws.read_json();
  EXPECT_EQ(first["type"], "data");
  EXPECT_EQ(first["id"], "1");
  EXPECT_EQ(first["payload"]["data"]["playerState"]["status"], "STOPPED");
  // Waits until the simulator has registered the subscription so the push below cannot be missed.
  ASSERT_TRUE(sim_.wait_ws_subscriptions(1, 2s));

  const Json state = {{"project_id", b64id(2)}, {"status", "PLAYING"}, {"progress", 1234}};
  // A pushed state arrives unchanged as playerState.
  sim_.push_player_state(state);
  EXPECT_EQ(ws.read_json()["payload"]["data"]["playerState"], state);

  // A play mutation on the HTTP side reaches the subscription too.
  gql(sim_, "mutation($id:ID!,$m:Int){ play(project_id:$id, millis:$m) }", {{"id", b64id(3)}, {"m", 700}});
  const Json played = ws.read_json()["payload"]["data"]["playerState"];
  EXPECT_EQ(played["project_id"], b64id(3));
  EXPECT_EQ(played["progress"], 700);
  EXPECT_EQ(played["status"], "PLAYING");

  // Opcode 9 is a ping; the reply is a pong, opcode 10, with the same payload.
  ws.send_frame(9, "hi");
  EXPECT_EQ(ws.read_frame(), (std::pair<int, std::string>{10, "hi"}));
  // A close frame is answered with a close carrying the same two status bytes, after which the
  // simulator ends the connection.
  ws.send_frame(8, std::string("\x03\xe8", 2));
  EXPECT_EQ(ws.read_frame(), (std::pair<int, std::string>{8, std::string("\x03\xe8", 2)}));
  EXPECT_EQ(ws.read_frame().first, -1);
}

TEST_F(SimWsTest, UnmaskedClientFrameClosesWithProtocolError) {
  WsClientConn ws(sim_.ws_port());
  ws.send_raw(upgrade_request());
  ws.read_head();
  // Sent with no mask bit and no key.
  ws.send_frame(1, R"({"type": "connection_init", "payload": {}})", /*mask=*/false);
  const auto [op, payload] = ws.read_frame();
  EXPECT_EQ(op, 8);
  EXPECT_EQ(payload.substr(0, 2), std::string("\x03\xea", 2));  // 1002
  // After the protocol-error close the connection ends.
  EXPECT_EQ(ws.read_frame().first, -1);
}

TEST_F(SimWsTest, UpgradeIsRefusedWhenBadOrFaulted) {
  {
    WsClientConn ws(sim_.ws_port());
    // A key too short to be valid; the upgrade is refused with a plain 400 reply.
    ws.send_raw(upgrade_request("short"));
    EXPECT_EQ(ws.read_head().substr(0, 12), "HTTP/1.1 400");
  }
  // The ws target faults the upgrade itself; without xN it is used once.
  sim_.add_fault({.target = "ws", .kind = FaultKind::kStatus, .status = 503});
  {
    WsClientConn ws(sim_.ws_port());
    ws.send_raw(upgrade_request());
    EXPECT_EQ(ws.read_head().substr(0, 12), "HTTP/1.1 503");
  }
  WsClientConn ws(sim_.ws_port());  // the fault is used up
  ws.send_raw(upgrade_request());
  EXPECT_EQ(ws.read_head().substr(0, 12), "HTTP/1.1 101");
}

TEST_F(SimWsTest, PushedRawFramesAndCloseReachTheClient) {
  WsClientConn ws(sim_.ws_port());
  ws.send_raw(upgrade_request());
  ws.read_head();
  // The upgrade is finished on the simulator's side independently of read_head, so this polls for
  // up to a second until the client is counted; a push before that could find no client.
  for (int i = 0; i < 200 && sim_.ws_clients() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sim_.ws_clients(), 1);
  sim_.push_ws_ping("p");
  EXPECT_EQ(ws.read_frame(), (std::pair<int, std::string>{9, "p"}));
  sim_.push_ws_text(R"({"type": "ka"})");
  EXPECT_EQ(ws.read_json(), (Json{{"type", "ka"}}));
  // The close frame carries the given code as two big-endian bytes.
  sim_.close_ws_clients(1001);
  EXPECT_EQ(ws.read_frame(), (std::pair<int, std::string>{8, std::string("\x03\xe9", 2)}));
}

// --------------------------------------------------------------------- mDNS --

// The one-question PTR query of the device's discovery, built by hand.
std::string ptr_query(const std::string& service, uint16_t qclass = 0x8001) {
  // Twelve zeroed header bytes, with byte 5, the low byte of the question count, set to 1.
  std::string q(12, '\0');
  q[5] = 1;
  size_t pos = 0;
  // Each dot-separated label goes out with a length byte in front; "_revod._tcp.local" gives 12 +
  // 7 + 5 + 6 + 1 + 4 = 35 bytes once the closing zero, type and class are added, as the test
  // checks.
  while (pos < service.size()) {
    size_t dot = service.find('.', pos);
    if (dot == std::string::npos) dot = service.size();
    q += static_cast<char>(dot - pos);
    q += service.substr(pos, dot - pos);
    pos = dot + 1;
  }
  q += '\0';
  // After the zero byte ending the name come two type bytes and two class bytes.
  q += std::string("\x00\x0c", 2);
  q += static_cast<char>(qclass >> 8);
  q += static_cast<char>(qclass & 0xFF);
  return q;
}

TEST(SimMdns, AnswersOnlyPtrQuestionsForTheService) {
  const std::string q = ptr_query("_revod._tcp.local");
  ASSERT_EQ(q.size(), 35u);
  // mdns_answer takes the packet, service, instance name and port, and returns the answer packet,
  // or nothing when the packet is to be ignored.
  const auto a = mdns_answer(q, "_revod._tcp.local", "R.Evod", 8080);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->substr(0, 4), std::string("\x00\x00\x84\x00", 4));
  EXPECT_EQ(a->substr(4, 8), std::string("\x00\x01\x00\x01\x00\x00\x00\x02", 8));
  // The service label appears with its length byte in front.
  EXPECT_NE(a->find("\x06_revod"), std::string::npos);
  EXPECT_NE(a->find(std::string("\x1f\x90", 2)), std::string::npos);  // SRV port 8080

  // The same query with header byte 2 changed, so it reads as a response and must be ignored.
  std::string response = q;
  response[2] = '\x84';
  // The header followed by a question whose name is a compression pointer back to its own offset
  // 12.
  std::string looped = q.substr(0, 12) + std::string("\xc0\x0c\x00\x0c\x00\x01", 6);  // name points at itself
  struct Case {
    const char* name;
    std::string packet;
    bool answered;
  };
  // Service names match regardless of case and class 1 is answered as well as the default; a
  // packet shorter than the 12-byte header, a question cut off after 20 bytes and the
  // self-pointing name all get no answer.
  const std::vector<Case> cases = {
      {"upper case service", ptr_query("_REVOD._TCP.local"), true},
      {"multicast class", ptr_query("_revod._tcp.local", 1), true},
      {"other service", ptr_query("_http._tcp.local"), false},
      {"a response", response, false},
      {"short", q.substr(0, 11), false},
      {"truncated question", q.substr(0, 20), false},
      {"compression loop", looped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mdns_answer(c.packet, "_revod._tcp.local", "R.Evod", 8080).has_value(), c.answered);
  }
}

TEST(SimMdns, AnswersAMulticastQueryOnLoopbackWithAUnicastDatagram) {
  // Only mDNS runs, on lo and IPv4; port 0 lets the system choose a free port, read back with
  // mdns_port.
  RevodSim sim(Options{.http = false, .websocket = false,
                       .mdns = {.enabled = true, .interfaces = {"lo"}, .ipv6 = false, .port = 0}});
  sim.start();
  ASSERT_GT(sim.mdns_port(), 0);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Keep the query on this host: out of lo, from 127.0.0.1, TTL 0.
  ip_mreqn ifc{};
  // With ip_mreqn, IP_MULTICAST_IF takes the outgoing interface by index.
  ifc.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof ifc), 0);
  const unsigned char ttl = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  timeval tv{3, 0};
  // A three-second timeout so a missing answer fails at the assertion below instead of blocking.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(static_cast<uint16_t>(sim.mdns_port()));
  inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  const std::string q = ptr_query("_revod._tcp.local");
  // Sent to the mDNS group address but at the simulator's chosen port.
  ASSERT_EQ(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
            static_cast<ssize_t>(q.size()));
  char buf[4096];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  close(fd);
  ASSERT_GT(n, 0) << "no answer";
  const std::string answer(buf, static_cast<size_t>(n));
  EXPECT_NE(answer.find("_revod"), std::string::npos);
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
  // The answer comes straight back from the simulator's mDNS socket over loopback.
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(ntohs(from.sin_port), sim.mdns_port());
  // Exactly one answer counted for the one query.
  EXPECT_EQ(sim.mdns_answers(), 1);
}

// ---------------------------------------------------------------- addresses --

TEST(SimListen, ServesIpv6LoopbackAndDualStack) {
  {
    // IPv6 loopback only; exchange's third argument is the address to connect to.
    RevodSim sim(Options{.listen = "::1"});
    sim.start();
    EXPECT_EQ(exchange(sim.port(), get_request("/"), "::1").status, 200);
  }
  // Listening on :: accepts IPv6 and, as a dual-stack socket, IPv4 clients too, which the two
  // exchanges below check.
  RevodSim sim(Options{.listen = "::"});
  sim.start();
  EXPECT_EQ(exchange(sim.port(), get_request("/"), "::1").status, 200);
  EXPECT_EQ(exchange(sim.port(), get_request("/"), "127.0.0.1").status, 200);
}

TEST(SimListen, BadAddressOrBusyPortFailsAtStart) {
  RevodSim bad(Options{.listen = "not-an-address"});
  // Construction accepts any text; the address is checked only when start runs.
  EXPECT_THROW(bad.start(), std::runtime_error);
  RevodSim first;
  first.start();
  // A second simulator asking for a port that a running one holds fails at start with
  // runtime_error.
  RevodSim second(Options{.port = first.port()});
  EXPECT_THROW(second.start(), std::runtime_error);
}

}  // namespace
}  // namespace gv::sim::test
