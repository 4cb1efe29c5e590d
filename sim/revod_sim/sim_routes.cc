// The HTTP side of the device: reading a request, its route, transfer mode,
// GraphQL and the request log.
#include <sys/socket.h>

#include <iostream>

#include "common/text.h"
#include "revod_sim/sim_device.h"
#include "revod_sim/sim_library.h"
#include "revod_sim/sim_net.h"
#include "revod_sim/sim_scan.h"

namespace gv::sim {

namespace {

// Content-Length caps: 64 MiB for bodies read into memory, 1 TiB for uploads streamed to disk.
constexpr uint64_t kMaxSmallBody = 64 << 20;        // GraphQL and other requests read whole
constexpr uint64_t kMaxUploadBody = uint64_t{1} << 40;  // uploads are streamed to disk

// The name comparison ignores case. When a name repeats, the first matching header wins.
std::optional<std::string> find_header(const Headers& h, std::string_view name) {
  const std::string want = lower(name);
  for (const auto& [k, v] : h) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

// A token passes only when it Base64-decodes to text of is_utc_stamp's shape. A decoding exception
// counts as a failure.
bool token_is_timestamp(const std::string& token) {
  try {
    return is_utc_stamp(base64_decode(token));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Reply json_reply(int status, const Json& j) { return Reply{status, "application/json", {}, json_text(j)}; }
Reply error_reply(int status, const std::string& message) { return json_reply(status, Json{{"error", message}}); }

// These are the paths whose POST bodies serve_upload streams instead of reading them whole.
bool is_upload(const std::string& path) {
  return path == "/upload" || path == "/upload_media" || path == "/upload_pdf" || path == "/restore_upload";
}

std::optional<std::string> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

// The name must match exactly, case included. The first matching pair wins.
std::optional<std::string> HttpRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

void RevodSim::Impl::log_line(const std::string& s) const {
  if (opt.verbose) std::cerr << "revod-sim: " << s << std::endl;
}

// Each connection carries one request: read the head, check the framing, stream an upload or read
// the body whole, check for a fault, route and reply. On reboot_after the reply goes out first,
// then the socket is shut down and the reboot runs on this thread.
void RevodSim::Impl::serve_http(int fd) {
  std::string rest;
  const auto head_text = read_head(fd, rest);
  if (!head_text) return;
  const auto head = parse_request_head(*head_text);
  HttpRequest rec;
  // The raw head is kept even when it fails to parse, so the 400 reply is recorded along with it.
  rec.head = *head_text;
  if (!head) {
    send_reply(fd, rec, error_reply(400, "bad request"), std::nullopt);
    return;
  }
  rec.method = head->method;
  rec.target = head->target;
  rec.path = head->path;
  rec.query = head->query;
  rec.headers = head->headers;
  // Any Transfer-Encoding is refused, because bodies are framed only by Content-Length.
  if (head->header("Transfer-Encoding")) {
    send_reply(fd, rec, error_reply(411, "chunked bodies are not accepted"), std::nullopt);
    return;
  }
  const bool streamed = rec.method == "POST" && is_upload(rec.path);
  const auto cl = head->header("Content-Length");
  uint64_t want = 0;
  if (cl) {
    // Only digits, at most 15 of them, so stoull cannot throw. An absent header means an empty
    // body.
    if (cl->empty() || cl->find_first_not_of("0123456789") != std::string::npos || cl->size() > 15) {
      send_reply(fd, rec, error_reply(400, "bad Content-Length"), std::nullopt);
      return;
    }
    if (std::stoull(*cl) > (streamed ? kMaxUploadBody : kMaxSmallBody)) {
      send_reply(fd, rec, error_reply(413, "body too large"), std::nullopt);
      return;
    }
    want = std::stoull(*cl);
  }
  BodyIn in(fd, std::move(rest), want);
  // An upload takes over the connection and sends its own reply.
  if (streamed) return serve_upload(fd, rec, in);

  // Anything else is small and read whole.
  if (!in.read([&rec](std::string_view piece) { rec.body.append(piece); })) return;  // the client gave up
  rec.body_size = rec.body.size();
  // GraphQL calls are matched against faults by their root field too.
  std::string field;
  Json parsed;
  // A body that is not valid JSON leaves parsed null, and graphql then answers 400 instead of
  // throwing.
  if (rec.method == "POST" && rec.path == "/") {
    try {
      parsed = parse_json(rec.body);
      if (parsed.is_object() && parsed.contains("query") && parsed["query"].is_string()) {
        field = Library::root_field(parsed["query"].get<std::string>());
      }
    } catch (const std::exception&) {
      parsed = Json();
    }
  }
  const auto fault = take_fault(rec.path, field, false);
  // When apply_request_fault reports that it handled the request, no routed reply is sent.
  if (fault && apply_request_fault(fd, rec, *fault, in, parsed, field)) return;
  bool reboot_after = false;
  Reply reply = route(rec, parsed, field, reboot_after);
  if (reboot_after) {
    {
      std::lock_guard lk(mu);
      // rebooting is set under mu before the answer goes out, so anything checking it from then on
      // sees the device going down.
      rebooting = true;
    }
    // With drop_close_restore_answer the request is only logged, and the client gets the shutdown
    // without an answer.
    if (opt.drop_close_restore_answer) {
      log_request(rec);
    } else {
      send_reply(fd, rec, reply, fault);
    }
    ::shutdown(fd, SHUT_RDWR);
    reboot();
    return;
  }
  send_reply(fd, rec, reply, fault);
}

// Appends what the log may keep of a body: each recorded body up to
// log_body_limit bytes, all of them together up to log_body_budget.
void RevodSim::Impl::keep_for_log(std::string& dst, std::string_view piece) {
  if (dst.size() >= opt.log_body_limit) return;
  size_t n = std::min(piece.size(), opt.log_body_limit - dst.size());
  {
    std::lock_guard lk(mu);
    // The inner min keeps the subtraction from wrapping once log_kept passes the budget. For
    // example, with limit 100, dst at 90 and a piece of 50, n is 10; with budget 1000 and log_kept
    // at 995, n drops to 5.
    n = std::min(n, opt.log_body_budget - std::min(opt.log_body_budget, log_kept));
    log_kept += n;
  }
  dst.append(piece.substr(0, n));
}

void RevodSim::Impl::log_request(HttpRequest& rec) {
  log_line(rec.method + " " + rec.target + " -> " + std::to_string(rec.status));
  std::lock_guard lk(mu);
  // The whole request is copied into the list under mu.
  requests.push_back(rec);
}

Reply RevodSim::Impl::route(HttpRequest& rec, const Json& parsed, const std::string& field, bool& reboot_after) {
  const std::string& p = rec.path;
  const bool get = rec.method == "GET";
  // Any exception from a handler becomes an error reply: an HttpError keeps its own status, and
  // everything else becomes 500.
  try {
    if (p == "/" && get) return Reply{200, "text/html; charset=utf-8", {}, "<html><body>R.Evod</body></html>"};
    if (p == "/" && rec.method == "POST") return graphql(rec, parsed, field, reboot_after);
    if (p == "/transfer_mode" && get) return enter_transfer_mode(rec);
    if (p == "/exit_transfer_mode" && get) {
      std::lock_guard lk(mu);
      // The end time is stamped only when a session was open. enter_transfer_mode compares against
      // it to catch a re-entry that comes too soon.
      if (unlocked) session_ended = std::chrono::steady_clock::now();
      unlocked = false;
      stuck = false;
      return json_reply(200, Json{{"transfer_mode", false}});
    }
    if (p == "/database" && get) {
      return ranged(rec, Reply{200, "application/octet-stream", {}, lib->image(), nullptr});
    }
    if (p == "/trackfile" && get) return id_file(rec, "track_id", [this](long long id) { return lib->track_path(id); });
    if (p == "/waveform" && get) {
      return id_file(rec, "track_id", [this](long long id) { return lib->waveform_path(id); });
    }
    if (p == "/midifile" && get) {
      return id_file(rec, "project_id", [this](long long id) { return lib->midi_path(id); });
    }
    if (p == "/mediafile" && get) {
      return id_file(rec, "media_id", [this](long long id) { return lib->media_path(id); });
    }
    // Upload paths reach route only with methods other than POST.
    if (is_upload(p)) return error_reply(405, "method not allowed");  // a POST is streamed (serve_upload)
    // Known paths with the wrong method get 405, and unknown paths get 404.
    if (p == "/" || p == "/transfer_mode" || p == "/exit_transfer_mode" || p == "/database" ||
        p == "/trackfile" || p == "/waveform" || p == "/midifile" || p == "/mediafile") {
      return error_reply(405, "method not allowed");
    }
    return error_reply(404, "not found");
  } catch (const HttpError& e) {
    return error_reply(e.status(), e.what());
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
}

// Every attempt's token is recorded first. Engaging is refused when the token check fails, during
// playback, while stuck, or while transfer_failures is positive. A re-entry within reenter_guard
// of the last exit sets stuck, which only exit_transfer_mode or a reboot clears. The answer
// reports unlocked, so an open session stays reported as open even when this attempt does not
// engage.
Reply RevodSim::Impl::enter_transfer_mode(const HttpRequest& rec) {
  const std::string token = rec.query_value("t").value_or("");
  std::lock_guard lk(mu);
  tokens.push_back(token);
  bool engage = !(opt.check_token && !token_is_timestamp(token));
  if (playing_flag || lib->playing()) engage = false;
  if (!unlocked && session_ended && std::chrono::steady_clock::now() - *session_ended < opt.reenter_guard) {
    stuck = true;
  }
  if (stuck) engage = false;
  if (transfer_failures > 0) {
    // While the count is positive, each attempt spends one queued failure, even an attempt that
    // would have been refused anyway.
    --transfer_failures;
    engage = false;
  }
  if (engage) unlocked = true;
  return json_reply(200, Json{{"transfer_mode", unlocked}});
}

Reply RevodSim::Impl::graphql(HttpRequest& rec, const Json& parsed, const std::string& field, bool& reboot_after) {
  bool locked;
  {
    std::lock_guard lk(mu);
    // The flag is read under mu, and the lock is released before the library runs the query.
    locked = !unlocked;
  }
  if (locked) {
    // Locked-out calls are still recorded, marked as locked and with an empty answer.
    record_gql(rec, parsed, field, true, Json());
    return error_reply(403, "transfer mode is off");
  }
  const std::string ct = lower(rec.header("Content-Type").value_or(""));
  Json answer;
  int status = 200;
  // The header is checked as a prefix of its lower-cased value, so parameters such as ";
  // charset=utf-8" pass.
  if (ct.rfind("application/json", 0) != 0) {
    status = 415;
    answer = {{"data", nullptr}, {"errors", Json::array({Json{{"message", "Content-Type must be application/json"}}})}};
  } else if (!parsed.is_object() || !parsed.contains("query") || !parsed["query"].is_string()) {
    status = 400;
    answer = {{"data", nullptr}, {"errors", Json::array({Json{{"message", "Body must be a JSON object with a query"}}})}};
  } else {
    std::string f;
    try {
      Json data = lib->graphql(parsed["query"].get<std::string>(),
                               parsed.contains("variables") ? parsed["variables"] : Json(), f);
      answer = {{"data", std::move(data)}, {"errors", nullptr}};
      // The library fills f with the field it ran. closeRestore makes serve_http reboot after
      // replying.
      if (f == "closeRestore") reboot_after = true;
    } catch (const GqlError& e) {
      // A query error keeps status 200, and the error's path names the field that failed.
      answer = {{"data", nullptr}, {"errors", Json::array({Json{{"message", e.what()}, {"path", Json::array({f})}}})}};
    } catch (const std::exception& e) {
      status = 500;
      answer = {{"data", nullptr}, {"errors", Json::array({Json{{"message", e.what()}}})}};
    }
  }
  record_gql(rec, parsed, field, false, answer);
  return json_reply(status, answer);
}

void RevodSim::Impl::record_gql(const HttpRequest& rec, const Json& parsed, const std::string& field, bool locked_out,
                const Json& answer) {
  GqlCall c;
  c.field = field;
  // The raw body is kept alongside the parsed query, so calls whose body did not parse can still
  // be inspected.
  c.body = rec.body;
  if (parsed.is_object()) {
    if (parsed.contains("query") && parsed["query"].is_string()) c.query = parsed["query"];
    if (parsed.contains("variables")) c.variables = parsed["variables"];
  }
  c.locked = locked_out;
  c.answer = answer;
  std::lock_guard lk(mu);
  gql_calls.push_back(std::move(c));
}

}  // namespace gv::sim
