// The loopback API over real sockets: the gate, CORS, routes and their
// status codes, bodies, the /log page and the answer framing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "agent_main/api_fixture.h"
#include "common/json.h"
#include "common/version.h"

namespace gv::agent::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Headers = std::map<std::string, std::string>;

// Operations that echo what reached them, so a test sees the route's input.
class ApiServerTest : public ApiFixture {
 protected:
  // SetUp runs before each test body, so every test starts with these handlers unless it registers
  // its own later. Each echo handler answers its op number and the input it received, which the
  // route tests read back.
  void SetUp() override {
    for (Op op : {Op::revod_deploy, Op::revod_pull, Op::revod_apply, Op::reaper_open, Op::revod_settings_get,
                  Op::amp_start, Op::amp_set, Op::amp_set_param, Op::amp_toggle_block, Op::amp_set_chain,
                  Op::amp_set_broadcast, Op::amp_set_mix, Op::amp_track, Op::amp_presets_save,
                  Op::amp_clear_stems}) {
      // op is captured by value, so each handler reports its own enum value. For example, a
      // request routed to amp_set answers {"op": N, "input": ...}, where N is the integer value of
      // Op::amp_set.
      ops_->register_operation(op, [op](const Json& in) {
        return Json{{"op", static_cast<int>(op)}, {"input", in}};
      });
    }
    // These handlers return fixed answers instead of echoes. Route tests use them to check whether
    // the server passes an answer through whole or wraps it under a name, as devices becomes
    // {"devices": ["a", "b"]}.
    ops_->register_operation(Op::revod_update, [](const Json& in) { return Json{{"update", in}}; });
    ops_->register_operation(Op::revod_status, [](const Json&) { return Json{{"active", false}}; });
    ops_->register_operation(Op::revod_pull_status, [](const Json&) { return Json{{"active", true}}; });
    ops_->register_operation(Op::revod_devices, [](const Json&) { return Json::array({"a", "b"}); });
    ops_->register_operation(Op::amp_state, [](const Json&) { return Json{{"running", false}}; });
    ops_->register_operation(Op::amp_specs, [](const Json&) { return Json::array({"eq"}); });
    ops_->register_operation(Op::amp_presets_load, [](const Json&) { return Json::array(); });
    // The Reply carries its own status, so the route must answer 409, not 200.
    ops_->register_operation(Op::revod_deploy_confirm, [](const Json&) {
      return Reply(Json{{"error", "no deploy is waiting"}}, 409);
    });
  }

  // Only meaningful for answers from the echo handlers registered in SetUp, whose body holds an
  // "input" member.
  Json input_of(const RawResponse& r) { return parse_json(r.body).at("input"); }
};

// One row of the gate matrix: the request to build, the status it must get and whether CORS
// headers must appear.
struct GateCase {
  const char* name;
  std::string method;
  std::string path;
  Headers headers;  // "{host}" and "{own}" stand for the listener's Host and own origin
  // Expected HTTP status; every 403 must also carry the fixed forbidden body.
  int status;
  // True means all four Access-Control-Allow headers must be present, with Allow-Origin equal to
  // the row's Origin. False means Allow-Origin must be absent.
  bool cors;
};

// amp is on, so /amp routes reach the gate. The rows show the rules: /ping and OPTIONS pass any
// Host and Origin. /revod GETs need an allowed Origin. The agent's own origin passes without CORS.
// Host must be the listener, localhost or the TLS name, with exact case, or absent. POSTs need an
// allowed Origin. An unknown /amp GET is refused by the gate before routing.
TEST_F(ApiServerTest, GateAndCorsMatrix) {
  start(true);
  const std::string editor = kEditor;
  const std::string evil = "https://evil.example";
  const std::vector<GateCase> cases = {
      {"ping answers any Host and Origin", "GET", "/ping", {{"Host", "evil.example:80"}, {"Origin", evil}}, 200, false},
      {"ping without headers", "GET", "/ping", {}, 200, false},
      {"ping to the editor gets CORS", "GET", "/ping", {{"Origin", editor}}, 200, true},
      {"status from the editor", "GET", "/revod/status", {{"Host", "{host}"}, {"Origin", editor}}, 200, true},
      {"status without Host", "GET", "/revod/status", {{"Origin", editor}}, 200, true},
      {"status with a padded Host", "GET", "/revod/status", {{"Host", "{host}  "}, {"Origin", editor}}, 200, true},
      {"status with localhost Host", "GET", "/revod/status", {{"Host", "localhost:{port}"}, {"Origin", editor}}, 200, true},
      {"status via the TLS name on the plain port", "GET", "/revod/status",
       {{"Host", "local.gigvane.test:48653"}, {"Origin", editor}}, 200, true},
      {"status with a rebound Host", "GET", "/revod/status", {{"Host", "evil.example:{port}"}, {"Origin", editor}}, 403, true},
      {"status Host compared case-sensitively", "GET", "/revod/status",
       {{"Host", "LOCALHOST:{port}"}, {"Origin", editor}}, 403, true},
      {"status without Origin", "GET", "/revod/status", {{"Host", "{host}"}}, 403, false},
      {"pull-status without Origin", "GET", "/revod/pull-status", {}, 403, false},
      {"devices without Origin", "GET", "/revod/devices", {}, 403, false},
      {"status from a foreign origin", "GET", "/revod/status", {{"Origin", evil}}, 403, false},
      {"status Origin compared exactly", "GET", "/revod/status", {{"Origin", "https://Editor.gigvane.app"}}, 403, false},
      {"status from the agent's own page", "GET", "/revod/status", {{"Origin", "{own}"}}, 200, false},
      {"status from the main site", "GET", "/revod/status", {{"Origin", "https://gigvane.app"}}, 200, true},
      {"status from the direct site", "GET", "/revod/status", {{"Origin", "https://direct.gigvane.app"}}, 200, true},
      {"amp GET without Origin", "GET", "/amp/state", {}, 200, false},
      {"amp GET with a foreign Origin", "GET", "/amp/state", {{"Origin", evil}}, 403, false},
      {"amp GET with a foreign Host", "GET", "/amp/state", {{"Host", "evil.example"}}, 403, false},
      {"unknown amp GET refused first", "GET", "/amp/nothing", {{"Origin", evil}}, 403, false},
      {"unknown amp GET", "GET", "/amp/nothing", {}, 404, false},
      {"log page with any Origin", "GET", "/log", {{"Origin", evil}, {"Host", "{host}"}}, 200, false},
      {"log page opened by the tray", "GET", "/log", {{"Host", "{host}"}}, 200, false},
      {"log page on a foreign Host", "GET", "/log", {{"Host", "evil.example"}}, 403, false},
      {"POST without Origin", "POST", "/revod/deploy", {{"Host", "{host}"}}, 403, false},
      {"POST without Origin to no route", "POST", "/no/such/route", {}, 403, false},
      {"POST from a foreign origin", "POST", "/revod/deploy", {{"Origin", evil}}, 403, false},
      {"POST with an empty Origin", "POST", "/revod/deploy", {{"Origin", ""}}, 403, false},
      {"POST from the editor", "POST", "/revod/deploy", {{"Origin", editor}}, 200, true},
      {"POST from the amp panel page", "POST", "/amp/start", {{"Origin", "{own}"}}, 200, false},
      {"POST from the HTTPS page", "POST", "/amp/start",
       {{"Origin", "https://local.gigvane.test:48653"}, {"Host", "local.gigvane.test:48653"}}, 200, false},
      {"POST with a rebound Host", "POST", "/revod/deploy", {{"Origin", editor}, {"Host", "evil.example"}}, 403, true},
      {"OPTIONS needs no gate", "OPTIONS", "/anything", {{"Origin", evil}, {"Host", "evil.example"}}, 204, false},
      {"OPTIONS from the editor", "OPTIONS", "/revod/deploy", {{"Origin", editor}}, 204, true},
  };
  // SCOPED_TRACE tags every failure inside this iteration with the row's name.
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.method + " " + c.path + " HTTP/1.1\r\n";
    // k and v are copies (auto, not a reference), so placeholders can be replaced without touching
    // the const row.
    for (auto [k, v] : c.headers) {
      // Only the first occurrence of each placeholder is replaced. For example, "localhost:{port}"
      // with port 5000 becomes "localhost:5000".
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"{host}", host()},
                                     {"{own}", own_origin()},
                                     {"{port}", std::to_string(port_)}}) {
        if (const size_t at = v.find(from); at != std::string::npos) v.replace(at, from.size(), to);
      }
      request += k + ": " + v + "\r\n";
    }
    // POSTs get an explicit zero Content-Length so no body is awaited; other methods just end the
    // header block.
    request += c.method == "POST" ? "Content-Length: 0\r\n\r\n" : "\r\n";
    const RawResponse r = send(request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // origin is dereferenced only when c.cors is true, and every cors row sets an Origin header.
    const auto origin = c.headers.find("Origin");
    if (c.cors) {
      // CORS answers echo the exact request Origin rather than a wildcard.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin->second);
      EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "content-type");
      EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    } else {
      EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << r.raw;
    }
    // Every refusal has this same body, whatever the route or reason.
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error": "forbidden"})");
    }
    // Vary: Origin is expected on every answer except a successful /log page.
    if (c.path != "/log" || c.status != 200) {
      EXPECT_EQ(r.header("Vary"), "Origin");
    }
  }
}

// Set before start so ping reports a pending update; amp is off here.
TEST_F(ApiServerTest, JsonAnswerFraming) {
  update_ = UpdateInfo{.url = "https://gigvane.app/p.zip", .version = "0.8.0"};
  start(false);
  const RawResponse r = send(get("/ping?x=1", {{"Origin", kEditor}}));
  // The server answers with HTTP/1.0 even to an HTTP/1.1 request.
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  // The header order is fixed: the CORS headers and Vary come before the content headers, and
  // Content-Length comes last.
  EXPECT_THAT(r.header_names(),
              ElementsAre("Server", "Date", "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                          "Access-Control-Allow-Headers", "Access-Control-Allow-Methods", "Vary", "Content-Type",
                          "Cache-Control", "Content-Length"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // Date must be a three-letter day name, a two-digit day, a month abbreviation, a four-digit
  // year, a time and GMT.
  EXPECT_THAT(*r.header("Date"), ::testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                         "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  // Keys come out in insertion order with ", " and ": " separators. capabilities lacks "amp"
  // because start(false).
  EXPECT_EQ(r.body,
            R"({"agent": "gigvane", "ok": true, "version": ")" GV_AGENT_VERSION R"(", "host_version": "1.1.3", )"
            R"("capabilities": ["ping", "reaper", "deploy", "pull", "settings", "apply", "update"], )"
            R"("update_available": true, "latest": "0.8.0"})");

  // The connection is closed after the answer even when the client asked
  // HTTP/1.1 keep-alive: the whole exchange above ended at EOF.
  ops_->register_operation(Op::revod_status, [](const Json&) { return Json{{"detail", "Uploading… ✓"}}; });
  const RawResponse s = send(get("/revod/status", {{"Origin", kEditor}}));
  EXPECT_EQ(s.body, R"({"detail": "Uploading\u2026 \u2713"})");
}

// With amp on, the capability list has eight names ending in "amp". With no update set,
// update_available is false and latest is null.
TEST_F(ApiServerTest, PingReportsUpdateAndAmp) {
  start(true);
  const Json ping = parse_json(send(get("/ping")).body);
  EXPECT_EQ(ping["capabilities"].size(), 8u);
  EXPECT_EQ(ping["capabilities"].back(), "amp");
  EXPECT_EQ(ping["update_available"], false);
  EXPECT_TRUE(ping["latest"].is_null());
  // Paths match exactly, so a trailing slash finds no route.
  EXPECT_EQ(send(get("/ping/")).status, 404);
}

// One row of the routing table, built per pass with that pass's amp setting.
struct RouteCase {
  const char* name;
  bool amp;
  std::string method;
  std::string path;
  int status;
  std::string body;  // expected body; empty: not checked
};

// Every row runs once with amp off and once with amp on. With amp off, any /amp POST answers 501
// like an unknown POST. With amp on, an unknown /amp POST answers 404. Unknown GETs answer 404,
// and unknown POSTs answer 501 with the path echoed.
TEST_F(ApiServerTest, PathsWithoutRoute) {
  for (const bool amp : {false, true}) {
    start(amp);
    const std::vector<RouteCase> cases = {
        {"unknown GET", amp, "GET", "/nothing", 404, R"({"error": "not found"})"},
        {"trailing slash", amp, "GET", "/revod/status/", 404, ""},
        {"unknown POST", amp, "POST", "/nothing", 501, R"({"error": "not implemented", "path": "/nothing"})"},
        {"POST to a GET route", amp, "POST", "/ping", 501, ""},
        {"GET to a POST route", amp, "GET", "/revod/deploy", 404, ""},
        {"operation not built yet (POST)", amp, "POST", "/revod/wifi/forget", 501,
         R"({"error": "not implemented", "path": "/revod/wifi/forget"})"},
        {"amp POST", amp, "POST", "/amp/start", amp ? 200 : 501, ""},
        {"amp POST without route", amp, "POST", "/amp/nothing", amp ? 404 : 501,
         amp ? R"({"error": "not found"})" : R"({"error": "not implemented", "path": "/amp/nothing"})"},
        {"amp POST not built yet", amp, "POST", "/amp/models/download", amp ? 404 : 501, ""},
        {"amp upload not built yet", amp, "POST", "/amp/track/load", amp ? 404 : 501, ""},
        {"amp GET", amp, "GET", "/amp/state", amp ? 200 : 404, ""},
        {"amp GET not built yet", amp, "GET", "/amp/tuner", 404, ""},
        {"amp page not built yet", amp, "GET", "/amp", 404, R"({"error": "not found"})"},
        {"query ignored by GET", amp, "GET", "/revod/status?x=1", 200, R"({"active": false})"},
    };
    for (const RouteCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (amp ? " (amp)" : " (no amp)"));
      // Every request comes from the editor origin and POSTs carry {}, so the gate passes and only
      // routing decides the status.
      const std::string request = c.method == "POST" ? post(c.path, "{}", {{"Origin", kEditor}})
                                                     : get(c.path, {{"Origin", kEditor}});
      const RawResponse r = send(request);
      EXPECT_EQ(r.status, c.status) << r.raw;
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
}

// /amp serves whatever the page callback returns at request time, and answers a 404 JSON error
// while it returns nothing.
TEST_F(ApiServerTest, AmpPage) {
  start(true);
  std::optional<std::string> page;
  // page is captured by reference, so assigning it below changes the next answer without
  // re-registering.
  ops_->register_amp_page([&] { return page; });
  // No Origin is needed to fetch the panel page.
  RawResponse r = send(get("/amp"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error": "amp.html not found \u2014 set GIGVANE_AMP_HTML"})");
  page = "<p>panel</p>";
  r = send(get("/amp", {{"Origin", kEditor}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>panel</p>");
  // The HTML answer has no CORS or Vary headers, even though the request carried the editor
  // Origin.
  EXPECT_THAT(r.header_names(), ElementsAre("Server", "Date", "Content-Type", "Cache-Control", "Content-Length"));
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

// Checks how each route builds its operation's input from the body and how it wraps the answer.
TEST_F(ApiServerTest, RouteInputsAndWrapping) {
  start(true);
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string answer;  // the whole answer body, or the operation's input when it starts with "input="
  };
  // Gives the decimal form of an Op, as the echo handlers put it under "op".
  const auto op = [](Op o) { return std::to_string(static_cast<int>(o)); };
  // An empty body becomes {}. /amp/set goes to amp_toggle_block when the body has block and on, to
  // amp_set_param when it has block alone (value null if absent) and to amp_set with the whole
  // body otherwise. Member routes pass one member or a default, and list answers are wrapped under
  // a name.
  const std::vector<Case> cases = {
      {"empty body is an empty object", "POST", "/revod/deploy", "", 200,
       R"({"op": )" + op(Op::revod_deploy) + R"(, "input": {}})"},
      {"a non-object body reaches the operation", "POST", "/revod/apply", "[1, 2]", 200, "input=[1, 2]"},
      {"update reads no body", "POST", "/revod/update", "not json", 200, R"({"update": null})"},
      {"chain member", "POST", "/amp/chain", R"({"chain": [1]})", 200, "input=[1]"},
      {"chain default", "POST", "/amp/chain", "{}", 200, "input=[]"},
      {"broadcast default", "POST", "/amp/broadcast", "{}", 200, "input=null"},
      {"mix default", "POST", "/amp/stems/mix", "", 200, "input={}"},
      {"clear ignores its body", "POST", "/amp/stems/clear", R"({"x": 1})", 200, "input=null"},
      {"set without block", "POST", "/amp/set", R"({"drive": 3})", 200,
       R"({"op": )" + op(Op::amp_set) + R"(, "input": {"drive": 3}})"},
      {"set with block and on", "POST", "/amp/set", R"({"on": false, "block": "eq", "x": 1})", 200,
       R"({"op": )" + op(Op::amp_toggle_block) + R"(, "input": {"block": "eq", "on": false}})"},
      {"set with block only", "POST", "/amp/set", R"({"block": "eq", "key": "gain"})", 200,
       R"({"op": )" + op(Op::amp_set_param) + R"(, "input": {"block": "eq", "key": "gain", "value": null}})"},
      {"amp member of a non-object fails", "POST", "/amp/chain", "[1]", 500, ""},
      {"presets saved and wrapped", "POST", "/amp/presets", "{}", 200,
       R"({"presets": {"op": )" + op(Op::amp_presets_save) + R"(, "input": []}})"},
      {"devices wrapped", "GET", "/revod/devices", "", 200, R"({"devices": ["a", "b"]})"},
      {"fx wrapped", "GET", "/amp/fx", "", 200, R"({"fx": ["eq"]})"},
      {"presets loaded and wrapped", "GET", "/amp/presets", "", 200, R"({"presets": []})"},
      {"pull status whole", "GET", "/revod/pull-status", "", 200, R"({"active": true})"},
      {"confirmation answers its own status", "POST", "/revod/deploy/confirm", "{}", 409,
       R"({"error": "no deploy is waiting"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse r = send(c.method == "POST" ? post(c.path, c.body, {{"Origin", kEditor}})
                                                  : get(c.path, {{"Origin", kEditor}}));
    EXPECT_EQ(r.status, c.status) << r.raw;
    // rfind at position 0 tests for the "input=" prefix; substr(6) drops it, so only the echoed
    // input's JSON text is compared.
    if (c.answer.rfind("input=", 0) == 0) {
      EXPECT_EQ(json_text(input_of(r)), c.answer.substr(6));
    } else if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
}

// Malformed JSON or Content-Length answers 400 with one fixed body; a Content-Length too large
// answers 413 before the body is read.
TEST_F(ApiServerTest, BadBodies) {
  start(true);
  const Headers editor = {{"Origin", kEditor}};
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string bad = R"({"error": "bad request"})";
  // Even routes whose operation ignores the body parse it first, so bad JSON still answers 400. An
  // empty Content-Length is treated as absent, and with no Content-Length any trailing bytes are
  // not read as a body.
  const std::vector<Case> cases = {
      {"bad JSON", post("/revod/deploy", "{bad", editor), 400, bad},
      {"bad JSON on an amp route that ignores it", post("/amp/stop", "{bad", editor), 400, bad},
      {"bad JSON on a settings route", post("/revod/settings/get", "[", editor), 400, bad},
      {"white space only", post("/reaper/open", "  ", editor), 400, bad},
      {"Content-Length not a number",
       "POST /revod/deploy HTTP/1.1\r\nOrigin: https://editor.gigvane.app\r\nContent-Length: ten\r\n\r\n{}", 400, bad},
      {"negative Content-Length",
       "POST /revod/deploy HTTP/1.1\r\nOrigin: https://editor.gigvane.app\r\nContent-Length: -2\r\n\r\n{}", 400, bad},
      {"empty Content-Length counts as none",
       "POST /revod/deploy HTTP/1.1\r\nOrigin: https://editor.gigvane.app\r\nContent-Length:\r\n\r\n", 200, ""},
      {"no Content-Length reads nothing",
       "POST /revod/deploy HTTP/1.1\r\nOrigin: https://editor.gigvane.app\r\n\r\n{\"x\": 1}", 200, ""},
      {"lying Content-Length refused before reading",
       "POST /revod/deploy HTTP/1.1\r\nOrigin: https://editor.gigvane.app\r\nContent-Length: 99999999999999\r\n\r\n{}",
       413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse r = send(c.request);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // A body shorter than its Content-Length, then the client gives up: no answer.
  const RawResponse cut = round_trip(
      port_, "POST /revod/deploy HTTP/1.1\r\nOrigin: https://editor.gigvane.app\r\nContent-Length: 9\r\n\r\n{}", true);
  // answered false means the server closed without sending a byte.
  EXPECT_FALSE(cut.answered) << cut.raw;
  // The listener keeps serving after the cut-off request.
  EXPECT_EQ(send(get("/ping")).status, 200);
}

// A throwing operation is handled two ways depending on the route. Deploy, update, status and amp
// state close without an answer and print a stderr report naming the peer. Settings get, reaper
// open, amp start and apply answer 500 with the exception text and print nothing.
TEST_F(ApiServerTest, FailurePolicies) {
  start(true);
  const auto boom = [](const Json&) -> Reply { throw std::runtime_error("boom — “quoted”"); };
  for (Op op : {Op::revod_deploy, Op::revod_update, Op::revod_status, Op::revod_settings_get, Op::reaper_open,
                Op::revod_apply, Op::amp_start, Op::amp_state}) {
    ops_->register_operation(op, boom);
  }
  struct Case {
    std::string method, path;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"POST", "/revod/deploy", false}, {"POST", "/revod/update", false}, {"GET", "/revod/status", false},
      {"GET", "/amp/state", false},     {"POST", "/revod/settings/get", true}, {"POST", "/reaper/open", true},
      {"POST", "/amp/start", true},     {"POST", "/revod/apply", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStderr();
    const RawResponse r = send(c.method == "POST" ? post(c.path, "{}", {{"Origin", kEditor}})
                                                  : get(c.path, {{"Origin", kEditor}}));
    // stderr is captured per request, so each row's report is checked alone.
    const std::string report = ::testing::internal::GetCapturedStderr();
    if (c.answered) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, R"({"error": "boom \u2014 \u201cquoted\u201d"})");
      EXPECT_EQ(report, "");
    } else {
      EXPECT_FALSE(r.answered) << r.raw;
      EXPECT_THAT(report, HasSubstr("from 127.0.0.1:"));
      // The report names the exception type as well as its message.
      EXPECT_THAT(report, HasSubstr("std::runtime_error: boom"));
    }
    // The listener serves on.
    EXPECT_EQ(send(get("/ping")).status, 200);
  }
}

// The handler is held until the client has reset the connection, so the server's write of a large
// answer fails. The test expects no stderr report and a listener that still serves.
TEST_F(ApiServerTest, ClientResetWhileAnsweredIsDroppedSilently) {
  start(false);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // entered tells the test the handler is running. released is a shared_future copied into the
  // lambda, so the handler can block on it.
  ops_->register_operation(Op::revod_pull, [&entered, released](const Json&) {
    entered.set_value();
    released.wait();
    // The answer carries 1 << 20 characters, about one MiB.
    return Json{{"big", std::string(1 << 20, 'x')}};
  });
  ::testing::internal::CaptureStderr();
  const int fd = connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string request = post("/revod/pull", "{}", {{"Origin", kEditor}});
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Waiting here makes the reset happen while the request is being answered, not before it is
  // read.
  entered.get_future().wait();
  // l_onoff 1 with l_linger 0 makes close send a reset instead of a normal FIN.
  const linger reset{1, 0};  // close with a reset
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  // The handler is released only after the socket is gone.
  release.set_value();
  // The answer's write fails at once; give the connection thread a moment
  // to (wrongly) report it before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A fresh connection answering 200 shows the listener survived the failed write.
  EXPECT_EQ(round_trip(port_, get("/ping")).status, 200);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The raw body is handed over untouched as pcm, and the metadata comes only from the query string.
TEST_F(ApiServerTest, RawAudioUploads) {
  start(true);
  std::mutex mu;
  std::vector<AudioUpload> seen;
  // The lock guards seen, which the handler writes from the server side while the test body also
  // reads and clears it.
  const auto record = [&](const AudioUpload& up) {
    std::lock_guard lock(mu);
    seen.push_back(up);
    return Json{{"ok", true}};
  };
  ops_->register_audio_operation(AudioOp::amp_load_stem, record);
  ops_->register_audio_operation(AudioOp::amp_load_track, record);
  // The explicit length 13 keeps the leading NUL byte that the char* constructor would stop at.
  // The bytes are deliberately not JSON, to show the body is never parsed.
  const std::string pcm("\x00\x01\xff\x7f{not json", 13);
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
    AudioUpload expect;
  };
  // Query values are percent-decoded twice: %2520 becomes %20, then a space, and T%2531 becomes
  // T1. fmt is lower-cased and + means a space. For sr=&sr=22050&sr=8000 the empty value is
  // skipped and 22050 is taken. An invalid byte becomes the replacement character. Stems need a
  // non-empty tid (400), and numbers that fail to parse answer 500.
  const std::vector<Case> cases = {
      {"stem with everything", "/amp/stems/load?name=Song%2520A&tid=T%2531&sr=44100&ch=1&fmt=I16&off=12.5", 200, "",
       {.pcm = pcm, .sr = 44100, .ch = 1, .fmt = "i16", .name = "Song A", .tid = "T1", .off = 12.5}},
      {"track defaults", "/amp/track/load", 200, "", {.pcm = pcm}},
      {"form decoding: plus, empty and repeated values", "/amp/track/load?name=a+b%2Bc&sr=&sr=22050&sr=8000", 200, "",
       {.pcm = pcm, .sr = 22050, .name = "a b+c"}},
      {"invalid UTF-8 replaced", "/amp/track/load?name=%25FFx", 200, "", {.pcm = pcm, .name = "\xEF\xBF\xBDx"}},
      {"stem without tid", "/amp/stems/load?name=x", 400, R"({"error": "stem needs a tid"})", {}},
      {"stem with empty tid", "/amp/stems/load?tid=", 400, R"({"error": "stem needs a tid"})", {}},
      {"number that does not parse", "/amp/track/load?sr=fast", 500, "", {}},
      {"lead that does not parse", "/amp/stems/load?tid=1&off=soon", 500, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // seen is cleared per row, so the size check sees only this request's upload.
    seen.clear();
    const RawResponse r = send(post(c.target, pcm, {{"Origin", kEditor}}));
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // A refused upload must never reach the handler.
    if (c.status != 200) {
      EXPECT_TRUE(seen.empty());
      if (c.status == 500) {
        EXPECT_TRUE(parse_json(r.body).contains("error"));
      }
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    const AudioUpload& up = seen[0];
    EXPECT_EQ(up.pcm, c.expect.pcm);
    EXPECT_EQ(up.sr, c.expect.sr);
    EXPECT_EQ(up.ch, c.expect.ch);
    EXPECT_EQ(up.fmt, c.expect.fmt);
    EXPECT_EQ(up.name, c.expect.name);
    EXPECT_EQ(up.tid, c.expect.tid);
    EXPECT_EQ(up.off, c.expect.off);
  }
  // A non-numeric Content-Length on an audio route answers 500, unlike the 400 that JSON routes
  // give.
  const RawResponse bad_length =
      send("POST /amp/track/load HTTP/1.1\r\nOrigin: https://editor.gigvane.app\r\nContent-Length: x\r\n\r\n");
  EXPECT_EQ(bad_length.status, 500);
}

// The log page is HTML that refreshes every two seconds and lists lines newest first.
TEST_F(ApiServerTest, LogPage) {
  start(false);
  const std::string head =
      "<!doctype html><meta charset=utf-8><title>gigvane agent log</title><meta http-equiv=refresh content=2>"
      "<style>body{margin:0;background:#0d0f13;color:#cfd3da;padding:14px;font:13px/1.55 "
      "ui-monospace,Consolas,monospace}h3{margin:0 0 10px;color:#6ca8ff;font:600 14px system-ui}"
      "div{white-space:pre-wrap}</style><h3>gigvane agent \xC2\xB7 v0.7.19</h3>";
  // An Origin header adds no CORS headers to the log page.
  RawResponse r = send(get("/log", {{"Origin", kEditor}}));
  EXPECT_EQ(r.status, 200);
  // With no log lines the page shows a grey placeholder.
  EXPECT_EQ(r.body, head + "<div style='color:#7f8794'>No activity yet.</div>");
  EXPECT_THAT(r.header_names(), ElementsAre("Server", "Date", "Content-Type", "Cache-Control", "Content-Length"));
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");

  log_->log("<b>bold</b> & &lt;kept> > too");
  log_->log("second");
  const std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u);
  // Each stored line starts with a ten-character time prefix, which the page keeps as is.
  const std::string t0 = lines[0].substr(0, 10), t1 = lines[1].substr(0, 10);  // "HH:MM:SS  "
  r = send(get("/log"));
  // Lines appear newest first, and only < and & are escaped. So "&lt;" in the message becomes
  // "&amp;lt;" and ">" is left alone.
  EXPECT_EQ(r.body, head + "<div>" + t1 + "second</div><div>" + t0 +
                        "&lt;b>bold&lt;/b> &amp; &amp;lt;kept> > too</div>");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// Malformed or unsupported HTTP is refused before routing, always with an HTTP/1.0 status line.
TEST_F(ApiServerTest, HttpLayerRefusals) {
  start(false);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The request line must be exactly three words with an HTTP/1.x version. Method names are
  // case-sensitive, and PUT and HEAD are unsupported. Header lines need a colon and may not be
  // folded. An oversized header answers 431, and an oversized request line answers 414.
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"too many words", "GET /ping HTTP/1.1 extra\r\n\r\n", 400},
      {"bad version", "GET /ping FOO/1.0\r\n\r\n", 400},
      {"version 2", "GET /ping HTTP/2.0\r\n\r\n", 505},
      {"PUT", "PUT /ping HTTP/1.1\r\n\r\n", 501},
      {"HEAD", "HEAD /ping HTTP/1.1\r\n\r\n", 501},
      {"lower-case get", "get /ping HTTP/1.1\r\n\r\n", 501},
      {"header without colon", "GET /ping HTTP/1.1\r\nNoColonHere\r\n\r\n", 400},
      {"folded header", "GET /ping HTTP/1.1\r\nX-A: 1\r\n  more\r\n\r\n", 400},
      {"huge header", "GET /ping HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", 431},
      {"huge request line", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 414},
  };
  // 101 distinct headers must answer 431.
  std::string many = "GET /ping HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  std::vector<Case> all = cases;
  all.push_back({"too many headers", many + "\r\n", 431});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const RawResponse r = send(c.request);
    EXPECT_EQ(r.status, c.status) << r.status_line;
    // Refusals keep the HTTP/1.0 status line, whatever version was asked.
    EXPECT_EQ(r.status_line.substr(0, 9), "HTTP/1.0 ");
  }
  // A client that connects and closes at once, or sends only a blank line.
  EXPECT_FALSE(round_trip(port_, "", true).answered);
  // A lone blank line also gets no answer, and the listener then still serves.
  EXPECT_FALSE(round_trip(port_, "\r\n", true).answered);
  EXPECT_EQ(send(get("/ping")).status, 200);
}

}  // namespace
}  // namespace gv::agent::test
