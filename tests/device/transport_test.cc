// The transport against a recording loopback peer: request bytes, reply
// reading, the device clock, the transfer-mode unlock, the GraphQL envelope,
// reachability, the diagnostic probe and streaming.
#include <gtest/gtest.h>

#include <atomic>

#include "common/text.h"
#include "device/revod_device.h"
#include "recording_peer.h"

namespace gv::device {
namespace {

using namespace std::chrono_literals;
using testing::http_reply;
using testing::PeerConn;
using testing::RecordingPeer;

// A script answering by the request line.
RecordingPeer::Script route(std::function<std::string(const std::string&)> answer) {
  // The whole request, head and body, goes to answer, so routes can match on the request line or
  // on body text.
  return [answer = std::move(answer)](PeerConn& c) { c.send(answer(c.read_request())); };
}

// rfind starting at position 0 only matches at the start, so this is a prefix test.
bool starts(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Transport, RequestBytesAreExact) {
  struct Case {
    const char* what;
    std::string method, path;
    std::optional<std::string> body;
    std::string ctype;
    std::string expected;
  };
  // Content-Type and Content-Length appear only when a body is given, even an empty one; the GET
  // case passes a content type and it is still left out. "caf\xc3\xa9" counts 5: three ASCII bytes
  // and the two-byte é.
  const Case cases[] = {
      {"GET has no body lines", "GET", "/database", std::nullopt, "application/json",
       "GET /database HTTP/1.1\r\nHost: revod\r\nConnection: close\r\n\r\n"},
      {"empty body still counted", "POST", "/", std::string(), "application/json",
       "POST / HTTP/1.1\r\nHost: revod\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"UTF-8 body counted in bytes", "POST", "/x", std::string("caf\xc3\xa9"), "text/plain",
       "POST /x HTTP/1.1\r\nHost: revod\r\nConnection: close\r\nContent-Type: text/plain\r\n"
       "Content-Length: 5\r\n\r\ncaf\xc3\xa9"},
      {"path sent unescaped", "GET", "/transfer_mode?t=a b+c/=", std::nullopt, "",
       "GET /transfer_mode?t=a b+c/= HTTP/1.1\r\nHost: revod\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPeer peer(RecordingPeer::canned(http_reply(200, "ok")));
    REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
    const HttpReply r = dev.http(c.method, c.path, c.body, c.ctype);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], c.expected);
  }
}

TEST(Transport, AddressForms) {
  // IPv6 loopback with a scope id, a dotted IPv4 address and a host name.
  RecordingPeer v6(RecordingPeer::canned(http_reply(200, "six")), /*ipv6=*/true);
  // The second argument is the scope id; with ::1 the peer listens on the IPv6 loopback.
  REvodDevice dev6("::1", 1, v6.port(), 5);
  EXPECT_EQ(dev6.http("GET", "/").body, "six");
  RecordingPeer v4(RecordingPeer::canned(http_reply(200, "four")));
  EXPECT_EQ(REvodDevice("127.0.0.1", 0, v4.port(), 5).http("GET", "/").body, "four");
  EXPECT_EQ(REvodDevice("localhost", 0, v4.port(), 5).http("GET", "/").body, "four");
  // Names under .invalid never resolve, so the failure surfaces as a TransportError.
  EXPECT_THROW(REvodDevice("no-such-host.invalid", 0, v4.port(), 5).http("GET", "/"), TransportError);
}

TEST(Transport, ReplyCases) {
  struct Case {
    const char* what;
    std::string reply;
    bool hold;  // keep the connection open (idle) instead of closing
    int status;
    std::string body;
    bool complete;
    bool get_bytes_gives;
  };
  const std::string sixty(60, 'b');
  // Expected outcomes by case. Declared 100 but only 60 arrive before the idle time: incomplete,
  // and get_bytes gives nothing. No length: the body ends at idle or close and counts as complete.
  // A head cut short still yields status 404 from its first line, with an empty body. No bytes at
  // all give status 0. Bytes past the declared length are kept.
  const Case cases[] = {
      {"declared 100, idle after 60", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + sixty, true, 200, sixty, false,
       false},
      {"no length, idle after 60", "HTTP/1.1 200 OK\r\n\r\n" + sixty, true, 200, sixty, true, true},
      {"no length, closed after 60", "HTTP/1.1 200 OK\r\n\r\n" + sixty, false, 200, sixty, true, true},
      {"cut before the blank line", "HTTP/1.1 404 Not Fo", false, 404, "", true, false},
      {"nothing at all", "", false, 0, "", true, false},
      {"bytes past the length stay", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, 200,
       "helloEXTRA", true, true},
      {"empty 200 body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPeer peer([&c](PeerConn& conn) {
      conn.read_request();
      conn.send(c.reply);
      if (c.hold) conn.hold(3s);
    });
    // The 0.3-second timeout ends the held cases quickly instead of waiting out the peer's
    // three-second hold.
    REvodDevice dev("127.0.0.1", 0, peer.port(), 0.3);
    const HttpReply r = dev.http("GET", "/trackfile?track_id=MQ==");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.complete, c.complete);
    // When there is no blank line, find gives npos and the whole reply is expected as the head,
    // e.g. "HTTP/1.1 404 Not Fo".
    EXPECT_EQ(dev.last_head(), c.reply.substr(0, c.reply.find("\r\n\r\n")));
    // get_bytes opens a second connection, and the script answers it the same way.
    const auto bytes = dev.get_bytes("/trackfile?track_id=MQ==");
    EXPECT_EQ(bytes.has_value(), c.get_bytes_gives);
    if (bytes) {
      EXPECT_EQ(*bytes, c.body);
    }
  }
}

TEST(Transport, MalformedStatusIsNeitherTransportNorDeviceError) {
  // A status that is not a number must throw its own error type, and reachable() and disconnect()
  // let it through instead of counting it as a failure.
  RecordingPeer peer(RecordingPeer::canned("HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 2);
  EXPECT_THROW(dev.http("GET", "/"), MalformedReplyError);
  EXPECT_THROW(dev.reachable(), MalformedReplyError);
  EXPECT_THROW(dev.disconnect(), MalformedReplyError);
}

TEST(Transport, DeadlineEndsAnEndlessReply) {
  // The peer trickles bytes for ever; the idle timeout never strikes, so only
  // the deadline ends the reply.
  std::atomic<bool> done{false};
  // One byte every 20 ms keeps the connection busy, so only the per-call deadline of 0.5 s, the
  // fifth argument below, can end the read.
  RecordingPeer peer([&done](PeerConn& c) {
    c.read_request();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    while (!done) {
      c.send("x");
      std::this_thread::sleep_for(20ms);
    }
  });
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  const HttpReply r = dev.http("GET", "/", std::nullopt, "application/json", 0.5);
  done = true;
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  EXPECT_GT(r.body.size(), 0u);
}

TEST(Transport, DeviceClockAndTransferToken) {
  // Reply one has two Date lines, and the valid first one wins. Reply two has none. In reply three
  // the first line, matched without regard to case, is invalid, and the valid second one is
  // ignored.
  RecordingPeer peer(RecordingPeer::sequence({
      http_reply(200, "", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nDate: garbage\r\n"),
      http_reply(200, ""),
      http_reply(200, "", "date: not a date\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
  }));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  dev.http("GET", "/");
  ASSERT_TRUE(dev.device_time().has_value());
  TransferToken t = dev.transfer_token();
  EXPECT_EQ(t.source, "device");
  EXPECT_EQ(t.timestamp, "1994-11-06T08:49:37.000Z");
  EXPECT_EQ(t.token, base64_encode("1994-11-06T08:49:37.000Z"));
  // The 24-character timestamp encodes to 32 base64 characters, since 24 bytes make eight groups
  // of four.
  EXPECT_EQ(t.token.size(), 32u);

  dev.http("GET", "/");  // no Date line
  EXPECT_FALSE(dev.device_time().has_value());
  t = dev.transfer_token();
  EXPECT_EQ(t.source, "host");
  // The host clock gives the same 24-character form, with milliseconds fixed at .000Z.
  EXPECT_EQ(t.timestamp.size(), 24u);
  EXPECT_EQ(t.timestamp.substr(19), ".000Z");

  dev.http("GET", "/");  // the first Date line decides, even when it does not parse
  EXPECT_FALSE(dev.device_time().has_value());
}

// A device whose probe always answers 403: six attempts of enter, probe, exit.
TEST(TransferMode, ConnectGivesUpAfterItsAttempts) {
  RecordingPeer peer(route([](const std::string& req) {
    return starts(req, "POST") ? http_reply(403, "locked") : http_reply(200, "");
  }));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  EXPECT_FALSE(dev.connect());
  const auto reqs = peer.requests();
  // Six attempts of three requests each: enter transfer mode, probe, exit.
  ASSERT_EQ(reqs.size(), 18u);
  const std::string enter = reqs[0].substr(0, reqs[0].find("\r\n"));
  ASSERT_TRUE(starts(enter, "GET /transfer_mode?t=")) << enter;
  // 21 is the length of "GET /transfer_mode?t=", and 9 that of " HTTP/1.1", so the rest is the
  // token.
  const std::string token = enter.substr(21, enter.size() - 21 - 9);
  ASSERT_EQ(token.size(), 32u);
  const std::string ts = base64_decode(token);
  EXPECT_EQ(ts.size(), 24u);
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.substr(19), ".000Z");
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[3 * i].substr(0, reqs[3 * i].find("\r\n")), enter);  // same token every time
    EXPECT_EQ(reqs[3 * i + 1],
              "POST / HTTP/1.1\r\nHost: revod\r\nConnection: close\r\nContent-Type: application/json\r\n"
              "Content-Length: 33\r\n\r\n{\"query\": \"{ configs { name } }\"}");
    EXPECT_EQ(reqs[3 * i + 2], "GET /exit_transfer_mode HTTP/1.1\r\nHost: revod\r\nConnection: close\r\n\r\n");
  }
}

TEST(TransferMode, ConnectWithZeroAttemptsTriesOnceAndStopsOnSuccess) {
  std::atomic<int> posts{0};
  RecordingPeer peer(route([&posts](const std::string& req) {
    if (!starts(req, "POST")) return http_reply(200, "");
    // The first probe gets 403 and later ones 200, so the first connect(0) fails and the second
    // succeeds.
    return http_reply(++posts >= 2 ? 200 : 403, "{}");
  }));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  EXPECT_FALSE(dev.connect(0));
  // With zero attempts one round still runs: enter, the refused probe, exit.
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_TRUE(dev.connect(0));  // the probe now answers 200: enter and probe, no exit
  EXPECT_EQ(peer.requests().size(), 5u);
  EXPECT_TRUE(starts(peer.requests()[4], "POST / "));
}

TEST(TransferMode, TransportFailuresAreLockedNotErrors) {
  // The last argument is a one-second timeout, and the refused connection fails long before it.
  REvodDevice dev("127.0.0.1", 0, 1, 1);  // nothing listens on port 1
  EXPECT_FALSE(dev.authed());
  EXPECT_FALSE(dev.reachable());
  EXPECT_NO_THROW(dev.disconnect());
  EXPECT_THROW(dev.get_bytes("/database"), TransportError);
  EXPECT_THROW(dev.gql("{ x }"), TransportError);
}

// gql refused once: one connect, then the same call again.
TEST(GqlEnvelope, OneUnlockThenRetry) {
  struct Case {
    const char* what;
    int second_status;
    bool succeeds;
  };
  // The first query gets 403 in both cases. The unlock's probe (configs) succeeds, so connect
  // sends no exit. The retry then gets second_status.
  for (const Case c : {Case{"cured by the unlock", 200, true}, Case{"refused again", 403, false}}) {
    SCOPED_TRACE(c.what);
    std::atomic<int> queries{0};
    RecordingPeer peer(route([&](const std::string& req) {
      if (!starts(req, "POST")) return http_reply(200, "");
      if (req.find("configs { name }") != std::string::npos) return http_reply(200, R"({"data": {}})");
      return ++queries == 1 ? http_reply(403, "") : http_reply(c.second_status, R"({"data": {"ok": 1}})");
    }));
    REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
    if (c.succeeds) {
      EXPECT_EQ(json_text(*dev.gql("{ sysStatus{ x } }")), R"({"ok": 1})");
    } else {
      try {
        dev.gql("{ sysStatus{ x } }");
        FAIL() << "no error";
      } catch (const REvodError& e) {
        EXPECT_STREQ(e.what(), "Unauthorized — call connect() first");
      }
    }
    const auto reqs = peer.requests();
    // Four requests: the refused query, enter, probe, and the retried query.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0], reqs[3]);  // the same call sent again
    EXPECT_TRUE(starts(reqs[1], "GET /transfer_mode?t="));
    EXPECT_NE(reqs[2].find("configs { name }"), std::string::npos);
  }
}

TEST(GqlEnvelope, FailureMessages) {
  struct Case {
    const char* what;
    std::string reply;
    std::string message;
  };
  // Errors messages are joined with "; ", and "?" stands in for an entry with no message. An
  // errors array wins even on HTTP 500. Bodies that are not a JSON object are quoted with CR, LF
  // and non-ASCII bytes escaped, e.g. \xff.
  const Case cases[] = {
      {"two errors, the second without message", http_reply(200, R"({"data": null, "errors": [{"message": "bad id"}, {}]})"),
       "bad id; ?"},
      {"a 500 with errors", http_reply(500, R"({"errors": [{"message": "boom"}]})"), "boom"},
      {"not JSON", http_reply(200, "<html>\r\n\xff</html>"), "Bad response (HTTP 200): <html>\\r\\n\\xff</html>"},
      {"nothing at all", "", "Bad response (HTTP 0): "},
      {"JSON but not an object", http_reply(200, "[1, 2]"), "Bad response (HTTP 200): [1, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingPeer peer(RecordingPeer::canned(c.reply));
    REvodDevice dev("127.0.0.1", 0, peer.port(), 2);
    try {
      dev.gql("{ projects{ id } }");
      FAIL() << "no error";
    } catch (const REvodError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // A long body is cut to 120 bytes in the message.
  RecordingPeer peer(RecordingPeer::canned(http_reply(502, std::string(300, 'z'))));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 2);
  try {
    dev.gql("{ projects{ id } }");
    FAIL() << "no error";
  } catch (const REvodError& e) {
    EXPECT_EQ(std::string(e.what()), "Bad response (HTTP 502): " + std::string(120, 'z'));
  }
}

TEST(GqlEnvelope, BodyAndDataMember) {
  RecordingPeer peer(RecordingPeer::sequence({http_reply(200, R"({"data": {"a": "caf\u00e9"}})"),
                                              http_reply(200, "{\"data\": {\"b\": \"caf\xc3\xa9\"}}"),
                                              http_reply(200, R"({"errors": []})")}));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 2);
  EXPECT_EQ((*dev.gql("{ q }", Json::object()))["a"], "caf\xc3\xa9");
  EXPECT_EQ((*dev.gql("{ q }", {{"n", "é𝄞"}, {"x", nullptr}}))["b"], "caf\xc3\xa9");
  // A reply with no data member gives an empty optional, not an error, when errors is empty.
  EXPECT_FALSE(dev.gql("{ q }").has_value());
  const auto reqs = peer.requests();
  // An empty variables object is left out of the request body.
  EXPECT_EQ(reqs[0].substr(reqs[0].find("\r\n\r\n") + 4), R"({"query": "{ q }"})");
  EXPECT_EQ(reqs[1].substr(reqs[1].find("\r\n\r\n") + 4),
            R"({"query": "{ q }", "variables": {"n": "\u00e9\ud834\udd1e", "x": null}})");
}

TEST(Reachable, AnyAnswerOrSilenceCounts) {
  RecordingPeer closes([](PeerConn& c) { c.read_request(); });  // reads, then closes without a word
  // Reachability counts any connection that is accepted: a close without reply, silence until the
  // timeout, or an error status.
  EXPECT_TRUE(REvodDevice("127.0.0.1", 0, closes.port(), 2).reachable());
  RecordingPeer silent([](PeerConn& c) {
    c.read_request();
    c.hold(2s);
  });
  EXPECT_TRUE(REvodDevice("127.0.0.1", 0, silent.port(), 0.2).reachable());
  RecordingPeer err(RecordingPeer::canned(http_reply(500, "")));
  EXPECT_TRUE(REvodDevice("127.0.0.1", 0, err.port(), 2).reachable());
}

TEST(AuthProbe, RecordMembersInOrder) {
  RecordingPeer peer(route([](const std::string& req) {
    if (starts(req, "GET / ")) return http_reply(200, "R.Evod", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    if (starts(req, "GET /transfer_mode")) return http_reply(200, std::string(500, 't') + "\xe9");
    return http_reply(200, std::string(450, 'g'));
  }));
  REvodDevice dev("127.0.0.1", 0, peer.port(), 2);
  const Json rec = dev.auth_probe();
  std::vector<std::string> keys;
  // Keys come out in the order the probe added them, so the record's layout is checked by listing
  // them.
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "scope", "device_clock", "host_clock", "token_ts", "token_src",
                                            "transfer_status", "transfer_body", "gql_status", "gql_body"}));
  EXPECT_EQ(rec["device_clock"], "1994-11-06T08:49:37.000Z");
  EXPECT_EQ(rec["token_src"], "device");
  // The transfer body is cut to 300 bytes and the GraphQL body to 400, so the trailing 0xE9 byte
  // is dropped.
  EXPECT_EQ(rec["transfer_body"], std::string(300, 't'));
  EXPECT_EQ(rec["gql_body"], std::string(400, 'g'));
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The token is built from the device's Date header, which the first request obtained.
  EXPECT_TRUE(starts(reqs[1], "GET /transfer_mode?t=" + base64_encode("1994-11-06T08:49:37.000Z") + " "));

  const Json failed = REvodDevice("127.0.0.1", 3, 1, 1).auth_probe();
  keys.clear();
  for (const auto& [k, v] : failed.items()) keys.push_back(k);
  // When the device cannot be reached, the status and body members give way to one error member
  // per step, prefixed with the error's type name.
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "scope", "transfer_err", "gql_err"}));
  EXPECT_EQ(failed["scope"], 3);
  EXPECT_TRUE(starts(failed["transfer_err"].get<std::string>(), "TransportError: "));
}

TEST(Stream, EventsInOrderWithExtraHeaders) {
  const std::string body(200000, 'm');
  RecordingPeer peer([&body](PeerConn& c) {
    c.read_request();
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nX-Dup: 1\r\nx-dup:  2 \r\nContent-Type: video/mp4\r\n\r\n" + body.substr(0, 10));
    std::this_thread::sleep_for(50ms);
    c.send(body.substr(10));
    c.hold(3s);  // the declared length, not the close, ends the sequence
  });
  REvodDevice dev("127.0.0.1", 0, peer.port(), 2);
  // Header values set to nullopt are left out, and the others go out in the order given, after the
  // fixed headers.
  DeviceStream s = dev.stream("/mediafile?media_id=MQ==", 900,
                              {{"Range", "bytes=0-"}, {"X-Skip", std::nullopt}, {"X-Other", "v"}});
  EXPECT_EQ(peer.connections(), 0);  // lazy: nothing before the first pull
  auto ev = s.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, StreamEvent::Kind::status);
  EXPECT_EQ(ev->status, 206);
  // Header names are lowered. Of the duplicate names the last value wins, with its surrounding
  // spaces trimmed: "  2 " becomes "2".
  EXPECT_EQ(ev->headers.at("x-dup"), "2");
  EXPECT_EQ(ev->headers.at("content-type"), "video/mp4");
  EXPECT_EQ(peer.requests()[0],
            "GET /mediafile?media_id=MQ== HTTP/1.1\r\nHost: revod\r\nConnection: close\r\nRange: bytes=0-\r\n"
            "X-Other: v\r\n\r\n");
  ev = s.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, StreamEvent::Kind::data);
  EXPECT_EQ(ev->data, body.substr(0, 10));
  // total counts all data bytes delivered so far, so each later event's total rises by its own
  // size.
  EXPECT_EQ(ev->total, 10u);
  std::string got(ev->data);
  std::uint64_t last_total = ev->total;
  while ((ev = s.next())) {
    got += ev->data;
    EXPECT_EQ(ev->total, last_total + ev->data.size());
    last_total = ev->total;
  }
  EXPECT_EQ(got, body);
  EXPECT_FALSE(s.next());
}

TEST(Stream, PeerClosingBeforeTheHeadGivesOneStatusZero) {
  RecordingPeer peer([](PeerConn& c) {
    c.read_request();
    c.send("HTTP/1.1 200 OK\r\nContent-");
  });
  REvodDevice dev("127.0.0.1", 0, peer.port(), 2);
  // A head cut off by the close yields one status event with status 0 and no headers, and nothing
  // after it.
  DeviceStream s = dev.stream("/x");
  auto ev = s.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, StreamEvent::Kind::status);
  EXPECT_EQ(ev->status, 0);
  EXPECT_TRUE(ev->headers.empty());
  EXPECT_FALSE(s.next());
}

TEST(Stream, AbandoningClosesTheConnection) {
  std::atomic<bool> peer_saw_close{false};
  RecordingPeer peer([&](PeerConn& c) {
    c.read_request();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + std::string(1000, 'x'));
    c.hold(10s);  // returns early when the client closes
    peer_saw_close = true;
  });
  REvodDevice dev("127.0.0.1", 0, peer.port(), 5);
  {
    // Destroying the stream at the end of this block must close its connection, which ends the
    // peer's hold early.
    DeviceStream s = dev.stream("/big");
    ASSERT_TRUE(s.next());
    ASSERT_TRUE(s.next());
  }
  // Waits up to three seconds for the peer's hold to return after the close.
  for (int i = 0; i < 300 && !peer_saw_close; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer_saw_close);
}

TEST(Stream, TransportFailureAtFirstPull) {
  DeviceStream s = REvodDevice("127.0.0.1", 0, 1, 1).stream("/x");
  // The failure surfaces at the first pull, not at stream(); the stream is then finished, and the
  // next pull gives nothing.
  EXPECT_THROW(s.next(), TransportError);
  EXPECT_FALSE(s.next());
}

}  // namespace
}  // namespace gv::device
