/*
 * Turns one request head into a response for the loopback API. handle() dispatches on the method;
 * do_get and do_post look the path up in fixed route tables and call the operation registered for
 * it, and raw_audio takes the PCM uploads. Each request gets a Ctx holding the head, the blocking
 * stream and the bytes already read past the head, so a body is read only when a route asks for
 * it, after the Host and Origin checks. Every JSON answer goes through json_answer, which adds
 * CORS, type, cache and length headers.
 */
#include "agent_main/api/api_handler.h"

#include <algorithm>
#include <array>

#include "common/json.h"
#include "common/text.h"

namespace gv::agent {

namespace {

using http::Response;

// What a route's escaping failure becomes.
enum class OnFailure {
  // The operation runs inside try/catch, and what it throws becomes the answer's message.
  answer_500,  // 500 {"error": the failure's message}
  // The exception leaves handle() uncaught.
  no_answer,   // the exchange ends without a response; the listener reports it
};

// How a POST route hands its body to the operation.
enum class Input {
  body,    // the whole JSON body
  none,    // null; "/revod/update" reads no body at all
  member,  // one member of the body, with a default when missing
  amp_set, // "/amp/set": picks one of three operations by the body's members
};
// What member_or returns when the named member is missing.
enum class Default { null, list, object };

// Matched by exact path, so "/amp/models/" with a trailing slash finds no entry.
struct GetRoute {
  std::string_view path;
  Op op;
  std::string_view wrap;  // answer {wrap: result}; empty: the result itself
};

// A plain route needs only path, op and input. member and fallback matter only for Input::member,
// and a non-empty wrap wraps the reply; for example "/amp/presets" answers {"presets": [...]}.
struct PostRoute {
  std::string_view path;
  Op op;
  Input input;
  std::string_view member = {};
  Default fallback = Default::null;
  std::string_view wrap = {};
  OnFailure on_failure = OnFailure::answer_500;
};

// GET routes outside "/amp/"; all of them require an Origin. Failures of GET
// operations are never caught.
constexpr std::array<GetRoute, 3> kRevodGet = {{
    {"/revod/devices", Op::revod_devices, "devices"},
    {"/revod/status", Op::revod_status, ""},
    {"/revod/pull-status", Op::revod_pull_status, ""},
}};

// GET "/amp/" routes (amp engine present): Host tested, Origin optional.
constexpr std::array<GetRoute, 9> kAmpGet = {{
    {"/amp/catalog", Op::amp_catalog, ""},
    {"/amp/models", Op::amp_models_status, ""},
    {"/amp/devices", Op::amp_devices, ""},
    {"/amp/state", Op::amp_state, ""},
    {"/amp/meter", Op::amp_meter, ""},
    {"/amp/tuner", Op::amp_tuner, ""},
    {"/amp/track", Op::amp_track_state, ""},
    {"/amp/fx", Op::amp_specs, "fx"},
    {"/amp/presets", Op::amp_presets_load, "presets"},
}};

// POST routes outside "/amp/". A route whose operation is not registered
// answers 501 without reading the body, like a path without a route.
constexpr std::array<PostRoute, 13> kRevodPost = {{
    {"/reaper/open", Op::reaper_open, Input::body},
    {"/reaper/import", Op::reaper_import, Input::body},
    {"/revod/deploy", Op::revod_deploy, Input::body, {}, {}, {}, OnFailure::no_answer},
    {"/revod/deploy/confirm", Op::revod_deploy_confirm, Input::body, {}, {}, {}, OnFailure::no_answer},
    {"/revod/pull", Op::revod_pull, Input::body, {}, {}, {}, OnFailure::no_answer},
    {"/revod/apply", Op::revod_apply, Input::body},
    {"/revod/update", Op::revod_update, Input::none, {}, {}, {}, OnFailure::no_answer},
    {"/revod/settings/get", Op::revod_settings_get, Input::body},
    {"/revod/settings/set", Op::revod_settings_set, Input::body},
    {"/revod/wifi/connect", Op::revod_wifi_connect, Input::body},
    {"/revod/wifi/forget", Op::revod_wifi_forget, Input::body},
    {"/revod/library", Op::revod_library, Input::body},
    {"/revod/stems", Op::revod_stems, Input::body},
}};

// POST "/amp/" routes (amp engine present), after the JSON body was read.
// A route whose operation is not registered answers 404.
constexpr std::array<PostRoute, 11> kAmpPost = {{
    {"/amp/start", Op::amp_start, Input::body},
    {"/amp/set", Op::amp_set, Input::amp_set},
    {"/amp/chain", Op::amp_set_chain, Input::member, "chain", Default::list},
    {"/amp/stop", Op::amp_stop, Input::none},
    {"/amp/track", Op::amp_track, Input::body},
    {"/amp/broadcast", Op::amp_set_broadcast, Input::member, "device", Default::null},
    {"/amp/presets", Op::amp_presets_save, Input::member, "presets", Default::list, "presets"},
    {"/amp/models/download", Op::amp_models_download, Input::none},
    {"/amp/stems/clear", Op::amp_clear_stems, Input::none},
    {"/amp/stems/mix", Op::amp_set_mix, Input::member, "gains", Default::object},
    {"/amp/restart", Op::amp_restart, Input::none},
}};

// These two POST paths carry raw audio rather than JSON, so do_post sends them to raw_audio before
// any table lookup.
constexpr std::string_view kTrackLoad = "/amp/track/load";
constexpr std::string_view kStemsLoad = "/amp/stems/load";
constexpr std::string_view kAmpPrefix = "/amp/";
// Checked in do_get before any table lookup, so a refused request never reaches its operation.
constexpr std::array<std::string_view, 3> kOriginRequiredGets = {"/revod/devices", "/revod/status",
                                                                 "/revod/pull-status"};

// The page reloads itself every 2 s; log_page appends the version, the closing tag and the rows.
constexpr std::string_view kLogPageHead =
    "<!doctype html><meta charset=utf-8><title>gigvane agent log</title><meta http-equiv=refresh "
    "content=2><style>body{margin:0;background:#0d0f13;color:#cfd3da;padding:14px;font:13px/1.55 "
    "ui-monospace,Consolas,monospace}h3{margin:0 0 10px;color:#6ca8ff;font:600 14px "
    "system-ui}div{white-space:pre-wrap}</style><h3>gigvane agent · v";
constexpr std::string_view kLogEmptyRow = "<div style='color:#7f8794'>No activity yet.</div>";
constexpr std::string_view kAmpPageMissing = "amp.html not found — set GIGVANE_AMP_HTML";

// A linear scan over at most 13 entries. Returns a pointer into the constexpr table, or null when
// no path matches exactly.
template <typename Table>
const auto* find_route(const Table& table, std::string_view path) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.path == path; });
  return it == table.end() ? nullptr : &*it;
}

// The failure's message as the user sees it.
std::string failure_message(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

const Json& body_object(const Json& body) {
  // In the "/amp/" POST path this throw is caught while the input is built, so a body such as
  // [1,2] answers 500, not 400.
  if (!body.is_object()) throw std::runtime_error("the request body is not a JSON object");
  return body;
}

// For example "/amp/chain" with body {} gives [] through Default::list, while {"chain": 5} passes
// 5 on unchecked; a body that is not an object throws.
Json member_or(const Json& body, std::string_view key, Default fallback) {
  const Json& obj = body_object(body);
  const auto it = obj.find(key);
  if (it != obj.end()) return *it;
  switch (fallback) {
    case Default::list: return Json::array();
    case Default::object: return Json::object();
    case Default::null: break;
  }
  return nullptr;
}

// No CORS headers: the pages are same-origin. The status stays at Response's default.
Response page_answer(std::string html) {
  Response r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"Content-Length", std::to_string(html.size())}};
  r.body = std::move(html);
  return r;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so replacing "&" with "&amp;" never matches the
  // "&" it just wrote: "a&b&" becomes "a&amp;b&amp;".
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

// Holds references to handle()'s arguments and lives only for that call. `rest` holds the bytes
// read past the head, which read_body uses before reading the stream.
struct Handler::Ctx {
  const http::RequestHead& head;
  http::Stream& stream;
  std::string& rest;
  std::string path;

  // The Content-Length header: 0 when absent or empty; nullopt when it is not
  // a whole number of zero or more.
  [[nodiscard]] std::optional<long long> content_length() const {
    const auto v = head.header("Content-Length");
    // An absent header or one of only blanks counts as 0; a negative value or one parse_whole
    // rejects gives nullopt.
    if (!v || v->find_first_not_of(" \t") == std::string::npos) return 0;
    const auto n = http::parse_whole(*v);
    if (!n || *n < 0) return std::nullopt;
    return n;
  }

  // The JSON body ({} when empty), or nullopt for a bad length or bad JSON.
  [[nodiscard]] std::optional<Json> json_body() const {
    const auto n = content_length();
    if (!n) return std::nullopt;
    // The size is checked before anything is read, so an oversized body is refused unread; the
    // HttpLayerError carries 413 out of handle() to the layer that calls it.
    if (static_cast<std::uint64_t>(*n) > kMaxJsonBody) {
      throw http::HttpLayerError(413, "Request body too large");
    }
    const std::string raw = http::read_body(stream, rest, static_cast<std::uint64_t>(*n));
    // A zero-length body becomes {}, so a POST without a body still passes body_object and
    // member_or.
    if (raw.empty()) return Json::object();
    try {
      return parse_json(raw);
    } catch (const Json::exception&) {
      // Only JSON parse errors turn into nullopt (answered 400); failures of read_body propagate.
      return std::nullopt;
    }
  }
};

std::string json_body(const Json& result) { return json_text(result); }

// A missing operations table falls back to the shared one. A missing log uses the process logger,
// wrapped with a no-op deleter because the handler does not own it.
Handler::Handler(ApiConfig config) : config_(std::move(config)) {
  if (!config_.ops) config_.ops = shared_operations();
  if (!config_.log) config_.log = std::shared_ptr<const Logger>(&process_logger(), [](const Logger*) {});
}

bool Handler::host_allowed(const http::RequestHead& head) const {
  // A page on another name that resolves to 127.0.0.1 (DNS rebinding) sends
  // its own name here.
  const auto host = head.header("Host");
  // A request without a Host header passes, and so does one whose Host is empty after trimming.
  if (!host) return true;
  const auto b = host->find_first_not_of(" \t\r\n\f\v");
  const auto e = host->find_last_not_of(" \t\r\n\f\v");
  // The trimmed value must equal one of loopback_hosts() exactly.
  const std::string trimmed = b == std::string::npos ? std::string() : host->substr(b, e - b + 1);
  const auto hosts = config_.settings.loopback_hosts();
  return trimmed.empty() || std::find(hosts.begin(), hosts.end(), trimmed) != hosts.end();
}

bool Handler::allowed(const http::RequestHead& head, bool require_origin) const {
  // Host first: a rebinding page is refused whatever its Origin.
  if (!host_allowed(head)) return false;
  const auto origin = head.header("Origin");
  // An empty Origin counts the same as none.
  if (origin && !origin->empty()) {
    const auto& allowed = config_.settings.allowed_origins;
    const auto own = config_.settings.loopback_origins();
    // A present Origin must be one of the configured allowed origins or one of the agent's own
    // loopback origins; any other is refused, even on routes where an Origin is optional.
    return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end() ||
           std::find(own.begin(), own.end(), *origin) != own.end();
  }
  // Without an Origin, a request passes only where none is required: a GET of "/amp/state" from a
  // command-line client passes, while any POST without one is refused.
  return !require_origin;
}

void Handler::cors(const http::RequestHead& head, Response& r) const {
  // Only the service's own origins may read answers; the agent's loopback
  // pages are same-origin and need no CORS.
  const auto origin = head.header("Origin");
  const auto& allowed = config_.settings.allowed_origins;
  // Loopback origins pass allowed() but get no CORS headers here.
  if (origin && std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) {
    r.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    r.headers.emplace_back("Access-Control-Allow-Headers", "content-type");
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  }
  // Added on every answer, because the headers above depend on the Origin and a cache must not
  // serve one origin's answer to another.
  r.headers.emplace_back("Vary", "Origin");
}

Response Handler::json_answer(const http::RequestHead& head, const Json& result, int status) const {
  Response r;
  r.status = status;
  cors(head, r);
  r.body = json_body(result);
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  return r;
}

Json Handler::ping_record() const {
  // The config's update source, when set, is used in place of current_update_info().
  const UpdateInfo update = config_.update ? config_.update() : current_update_info();
  Json caps = Json::array();
  for (const auto& c : capabilities(config_.amp_present)) caps.push_back(c);
  return Json{{"agent", "gigvane"},
              {"ok", true},
              {"version", AGENT_VERSION},
              {"host_version", config_.settings.host_version},
              {"capabilities", std::move(caps)},
              {"update_available", update.url.has_value()},
              {"latest", update.version ? Json(*update.version) : Json(nullptr)}};
}

std::string Handler::log_page() const {
  const std::vector<std::string> lines = config_.log->lines();
  std::string page(kLogPageHead);
  page += AGENT_VERSION;
  page += "</h3>";
  if (lines.empty()) page += kLogEmptyRow;
  // Walks the lines in reverse, so the newest line is shown at the top.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string row = *it;
    // "&" is replaced first so that the "&lt;" written next is not escaped a second time.
    replace_all(row, "&", "&amp;");
    replace_all(row, "<", "&lt;");
    page += "<div>" + row + "</div>";
  }
  return page;
}

Response Handler::handle(const http::RequestHead& head, http::Stream& stream, std::string& rest) const {
  const Ctx c{head, stream, rest, head.path()};
  // The method must match exactly; "get" in lower case gets 501.
  if (head.method == "GET") return do_get(c);
  if (head.method == "POST") return do_post(c);
  // A preflight answers 204 with CORS headers only for an allowed Origin; it runs no Host or
  // Origin check and reads no body.
  if (head.method == "OPTIONS") {
    Response r;
    r.status = 204;
    cors(head, r);
    return r;
  }
  return http::error_response(501, "Unsupported method (" + head.method + ")");
}

Response Handler::do_get(const Ctx& c) const {
  const Operations& ops = *config_.ops;
  const bool amp = config_.amp_present;
  // These GETs must carry an accepted Origin; this check runs before any table lookup.
  if (std::find(kOriginRequiredGets.begin(), kOriginRequiredGets.end(), c.path) != kOriginRequiredGets.end() &&
      !allowed(c.head, true)) {
    return json_answer(c.head, error_record("forbidden"), 403);
  }
  // Returns nullopt when the operation is not registered, so the caller falls through to the 404.
  // GET operations receive null, and what they throw is not caught.
  const auto call = [&](const GetRoute& route) -> std::optional<Response> {
    const Operation fn = ops.find(route.op);
    if (!fn) return std::nullopt;
    Reply reply = fn(nullptr);
    if (!route.wrap.empty()) reply.body = Json{{route.wrap, std::move(reply.body)}};
    return json_answer(c.head, reply.body, reply.status);
  };

  // "/ping" answers without any Host or Origin check.
  if (c.path == "/ping") return json_answer(c.head, ping_record());
  if (const GetRoute* route = find_route(kRevodGet, c.path)) {
    if (auto r = call(*route)) return *r;
  } else if (amp && c.path == "/amp") {
    if (const PageOperation page = ops.amp_page()) {
      std::optional<std::string> html = page();
      if (!html) return json_answer(c.head, error_record(kAmpPageMissing), 404);
      return page_answer(std::move(*html));
    }
  } else if (amp && c.path.starts_with(kAmpPrefix)) {
    // Host is always checked here, and the Origin only when present, so a foreign Origin is
    // refused with 403.
    if (!allowed(c.head, false)) return json_answer(c.head, error_record("forbidden"), 403);
    if (const GetRoute* amp_route = find_route(kAmpGet, c.path)) {
      if (auto r = call(*amp_route)) return *r;
    }
  } else if (c.path == "/console") {
    // When the console page is not registered or returns nothing, the request falls through to the
    // 404.
    if (const PageOperation page = ops.console_page()) {
      if (std::optional<std::string> html = page()) return page_answer(std::move(*html));
    }
  } else if (c.path == "/log") {
    // The log names devices, songs and errors: a page on a foreign name that
    // resolves to this machine (DNS rebinding) must not read it.
    if (!host_allowed(c.head)) return json_answer(c.head, error_record("forbidden"), 403);
    return page_answer(log_page());
  }
  return json_answer(c.head, error_record("not found"), 404);
}

Response Handler::do_post(const Ctx& c) const {
  const Operations& ops = *config_.ops;
  const bool amp = config_.amp_present;
  // Every POST has side effects: refuse before reading anything.
  if (!allowed(c.head, true)) return json_answer(c.head, error_record("forbidden"), 403);

  // When the audio operation is not registered, the path goes on to the "/amp/" branch. That
  // branch reads the body as JSON and finds no table entry, so the request ends in 400 or 404.
  if (amp && (c.path == kTrackLoad || c.path == kStemsLoad)) {
    const AudioOp op = c.path == kTrackLoad ? AudioOp::amp_load_track : AudioOp::amp_load_stem;
    if (const AudioOperation fn = ops.find(op)) return raw_audio(c, op, fn);
  }

  // no_answer routes let the exception escape so the listener reports it. Other routes turn it
  // into a 500 with the failure's message. wrap is applied only to a reply that was returned.
  const auto invoke = [&](const PostRoute& route, const Operation& fn, const Json& input) -> Response {
    std::optional<Reply> reply;
    if (route.on_failure == OnFailure::no_answer) {
      reply.emplace(fn(input));
    } else {
      try {
        reply.emplace(fn(input));
      } catch (...) {
        return json_answer(c.head, error_record(failure_message(std::current_exception())), 500);
      }
    }
    if (!route.wrap.empty()) reply->body = Json{{route.wrap, std::move(reply->body)}};
    return json_answer(c.head, reply->body, reply->status);
  };

  if (const PostRoute* route = find_route(kRevodPost, c.path)) {
    const Operation fn = ops.find(route->op);
    if (fn) {
      // Input::none routes are called with null and their body is never read.
      if (route->input == Input::none) return invoke(*route, fn, nullptr);
      const std::optional<Json> body = c.json_body();
      // A bad Content-Length or a body that is not JSON answers 400 before the operation runs.
      if (!body) return json_answer(c.head, error_record("bad request"), 400);
      return invoke(*route, fn, *body);
    }
  } else if (amp && c.path.starts_with(kAmpPrefix)) {
    // Every "/amp/" POST reads a JSON body first, also the routes that ignore it.
    const std::optional<Json> body = c.json_body();
    if (!body) return json_answer(c.head, error_record("bad request"), 400);
    const PostRoute* amp_route = find_route(kAmpPost, c.path);
    // An unknown "/amp/" path is answered 404 only after its body was read and parsed.
    if (!amp_route) return json_answer(c.head, error_record("not found"), 404);

    // The operation and its input; a failure to read the input is the
    // operation's failure (500).
    Operation fn;
    Json input;
    try {
      switch (amp_route->input) {
        case Input::body: input = *body; fn = ops.find(amp_route->op); break;
        case Input::none: fn = ops.find(amp_route->op); break;
        case Input::member:
          input = member_or(*body, amp_route->member, amp_route->fallback);
          fn = ops.find(amp_route->op);
          break;
        case Input::amp_set: {
          const Json& obj = body_object(*body);
          // For example {"gain": 3} goes whole to amp_set; {"block": "drive", "on": true} goes to
          // amp_toggle_block; {"block": "drive", "key": "level", "value": 0.5} goes to
          // amp_set_param, where a missing key or value is sent as null.
          if (!obj.contains("block")) {
            input = obj;
            fn = ops.find(Op::amp_set);
          } else if (obj.contains("on")) {
            input = Json{{"block", obj["block"]}, {"on", obj["on"]}};
            fn = ops.find(Op::amp_toggle_block);
          } else {
            input = Json{{"block", obj["block"]},
                         {"key", obj.value("key", Json(nullptr))},
                         {"value", obj.value("value", Json(nullptr))}};
            fn = ops.find(Op::amp_set_param);
          }
          break;
        }
      }
    } catch (...) {
      return json_answer(c.head, error_record(failure_message(std::current_exception())), 500);
    }
    // The lookup result is checked only after the input was built, so a bad input answers 500 even
    // when the operation is missing.
    if (!fn) return json_answer(c.head, error_record("not found"), 404);
    return invoke(*amp_route, fn, input);
  }
  // Reached by a POST path with no route, by a kRevodPost route whose operation is not registered,
  // and by any "/amp/" path when the engine is absent.
  return json_answer(c.head, Json{{"error", "not implemented"}, {"path", c.path}}, 501);
}

Response Handler::raw_audio(const Ctx& c, AudioOp op, const AudioOperation& fn) const {
  const auto fail = [&](const std::string& message) {
    return json_answer(c.head, error_record(message), 500);
  };
  const auto length = c.content_length();
  // Unlike the JSON routes, a bad Content-Length here answers 500, not 400.
  if (!length) return fail("invalid Content-Length: " + c.head.header("Content-Length").value_or(""));
  if (static_cast<std::uint64_t>(*length) > kMaxAudioBody) {
    throw http::HttpLayerError(413, "Request body too large");
  }
  AudioUpload up;
  // The whole upload is read into memory before the query is checked, so a bad parameter answers
  // 500 only after the body was consumed.
  up.pcm = http::read_body(c.stream, c.rest, static_cast<std::uint64_t>(*length));

  const std::string query = c.head.query();
  // A missing parameter gives the fallback, while one that is present but not a whole number gives
  // nullopt: no sr gives 48000, sr=44100 gives 44100, sr=abc fails.
  const auto whole = [&](std::string_view name, long long fallback) -> std::optional<long long> {
    const auto text = http::form_param(query, name);
    if (!text) return fallback;
    return http::parse_whole(*text);
  };
  const auto sr = whole("sr", 48000);
  if (!sr) return fail("invalid whole number for sr: " + http::form_param(query, "sr").value_or(""));
  const auto ch = whole("ch", 2);
  if (!ch) return fail("invalid whole number for ch: " + http::form_param(query, "ch").value_or(""));
  up.sr = *sr;
  up.ch = *ch;
  // Lower-cased, with "f32" as the default, so fmt=F32 arrives as "f32".
  up.fmt = lower(http::form_param(query, "fmt").value_or("f32"));
  // Names arrive encoded twice: the panel percent-encodes them before they
  // go into the query string, which encodes them again.
  up.name = http::percent_decode(http::form_param(query, "name").value_or(""));
  if (op == AudioOp::amp_load_stem) {
    up.tid = http::percent_decode(http::form_param(query, "tid").value_or(""));
    if (up.tid.empty()) return json_answer(c.head, error_record("stem needs a tid"), 400);
    const auto off_text = http::form_param(query, "off");
    // A missing off means 0.0. The dereference in the error below runs only when off_text was
    // present, since only then can parse_decimal fail.
    const auto off = off_text ? http::parse_decimal(*off_text) : std::optional<double>(0.0);
    if (!off) return fail("invalid number for off: " + *off_text);
    up.off = *off;
  }
  try {
    // What the audio operation throws becomes a 500 with its message; its result is answered with
    // status 200.
    return json_answer(c.head, fn(up));
  } catch (...) {
    return fail(failure_message(std::current_exception()));
  }
}

}  // namespace gv::agent
