// REvodDevice: request framing, reply reading, streaming and the GraphQL
// envelope.
#include <thread>

#include "common/text.h"
#include "device/conversions.h"
#include "device/graphql_documents.h"
#include "device/http_date.h"
#include "device/revod_device.h"
#include "device/transport_socket.h"

namespace gv::device {
namespace {

// This is the read size for both http() and streams. A stream's body phase also resizes buf_ to
// exactly this size before each read.
constexpr size_t kReadChunk = 65536;
// A stream's head must fit in this many bytes.
constexpr size_t kMaxStreamHead = 65536;
// Message of the REvodError that gql() throws when connect() fails after a 403, or when the device
// answers 403 again after reconnecting.
constexpr std::string_view kUnauthorized = "Unauthorized — call connect() first";

// Turns a budget in seconds into a steady-clock deadline, so 2.5 gives now plus 2.5 s. Zero,
// negative or NaN (caught by the negated comparison) gives no deadline, so only the per-read
// socket timeout bounds reading.
std::optional<std::chrono::steady_clock::time_point> deadline_after(double max_seconds) {
  if (!(max_seconds > 0)) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(max_seconds));
}

// An absent deadline never passes.
bool passed(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

std::string request_head(std::string_view method, std::string_view path) {
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head += "Host: revod\r\nConnection: close\r\n";
  return head;
}

// Labels an exception with its kind for auth_probe's record. The first of the three listed types
// that matches wins, and anything else reads "Error: ".
std::string kind_and_message(const std::exception& e) {
  if (dynamic_cast<const TransportError*>(&e)) return std::string("TransportError: ") + e.what();
  if (dynamic_cast<const REvodError*>(&e)) return std::string("REvodError: ") + e.what();
  if (dynamic_cast<const MalformedReplyError*>(&e)) return std::string("MalformedReplyError: ") + e.what();
  return std::string("Error: ") + e.what();
}

}  // namespace

REvodDevice::REvodDevice(std::string host_name, int scope_id, int api_port, double timeout_seconds)
    : host(std::move(host_name)), scope(scope_id), port(api_port), timeout(timeout_seconds) {}

// Each call opens a fresh Connection, frames the request, sends it, and feeds reads into
// HttpReplyReader. Reading stops when the reader says so, the peer closes, a read idles past the
// socket timeout, or the deadline passes. The reply's head replaces last_head_, which
// device_time() reads afterwards.
HttpReply REvodDevice::http(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                            std::string_view content_type, double max_seconds) {
  std::string request = request_head(method, path);
  if (body) {
    request.append("Content-Type: ").append(content_type).append("\r\n");
    // The length is the body's byte count, so a 42-byte JSON body sends "Content-Length: 42".
    request.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  request += "\r\n";
  if (body) request += *body;

  Connection conn(host, scope, port, timeout);
  conn.send_all(request);
  const auto deadline = deadline_after(max_seconds);
  HttpReplyReader reader;
  std::string chunk;
  // The deadline is checked only between reads, so one slow read can overrun it by up to the
  // socket timeout.
  while (!passed(deadline)) {
    if (conn.read_some(chunk, kReadChunk) != Connection::ReadResult::data) break;
    if (reader.feed(chunk)) break;
  }
  // finish() fills last_head_ before it checks the status, so the head stays available even when
  // it throws MalformedReplyError.
  last_head_.clear();
  return reader.finish(last_head_);
}

// Comes only from the Date header of the latest http() reply. It is empty before any request or
// when that reply had no parsable Date.
std::optional<std::chrono::system_clock::time_point> REvodDevice::device_time() const {
  const auto value = head_date_value(last_head_);
  if (!value) return std::nullopt;
  return parse_http_date(*value);
}

TransferToken REvodDevice::transfer_token() const {
  TransferToken t;
  // Falls back to the host clock when the device's Date is unavailable, and records which clock
  // was used; the token is the timestamp text in base64.
  if (const auto device = device_time()) {
    t.timestamp = timestamp_text(*device);
    t.source = "device";
  } else {
    t.timestamp = timestamp_text(std::chrono::system_clock::now());
    t.source = "host";
  }
  t.token = base64_encode(t.timestamp);
  return t;
}

bool REvodDevice::authed() {
  try {
    // Only status 200 counts as authorised; 403 or any other status is false. A transport failure
    // also gives false, while a malformed reply still throws.
    return http("POST", "/", gql_body(doc::AUTH_PROBE, Json::object())).status == 200;
  } catch (const TransportError&) {
    return false;
  }
}

// The token comes once from the host clock. Each attempt enters transfer mode, probes with
// authed(), and on failure leaves transfer mode and waits 800 ms. Zero or negative attempts still
// make one attempt.
bool REvodDevice::connect(int attempts) {
  const std::string token = base64_encode(timestamp_text(std::chrono::system_clock::now()));
  for (int i = 0; i < std::max(attempts, 1); ++i) {
    try {
      // Transport errors on the mode switches are swallowed, so only the probe decides the
      // outcome.
      http("GET", "/transfer_mode?t=" + token);
    } catch (const TransportError&) {
    }
    if (authed()) return true;
    try {
      http("GET", "/exit_transfer_mode");
    } catch (const TransportError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  return false;
}

void REvodDevice::disconnect() {
  try {
    http("GET", "/exit_transfer_mode");
  } catch (const TransportError&) {
  }
}

// Any reply, whatever its status, counts as reachable; only a transport failure gives false.
bool REvodDevice::reachable() {
  try {
    http("GET", "/");
    return true;
  } catch (const TransportError&) {
    return false;
  }
}

// Builds a diagnostic record in two independent blocks. Each block catches its own failure and
// stores it under its own error key, so the gql probe still runs when the transfer-mode attempt
// fails.
Json REvodDevice::auth_probe() {
  Json rec = Json::object();
  rec["host"] = host;
  rec["scope"] = scope;
  try {
    http("GET", "/");
    // Has to follow the http() above, because device_time() reads the head of the latest reply.
    const auto device = device_time();
    rec["device_clock"] = device ? Json(timestamp_text(*device)) : Json(nullptr);
    rec["host_clock"] = timestamp_text(std::chrono::system_clock::now());
    const TransferToken t = transfer_token();
    rec["token_ts"] = t.timestamp;
    rec["token_src"] = t.source;
    const HttpReply r = http("GET", "/transfer_mode?t=" + t.token);
    rec["transfer_status"] = r.status;
    // Body excerpts are cut to 300 bytes here and 400 below, then decoded from Latin-1, so the
    // record holds text even for binary bodies.
    rec["transfer_body"] = latin1_to_utf8(std::string_view(r.body).substr(0, 300));
  } catch (const std::exception& e) {
    rec["transfer_err"] = kind_and_message(e);
  }
  try {
    const HttpReply r = http("POST", "/", gql_body(doc::AUTH_PROBE, Json::object()));
    rec["gql_status"] = r.status;
    rec["gql_body"] = latin1_to_utf8(std::string_view(r.body).substr(0, 400));
  } catch (const std::exception& e) {
    rec["gql_err"] = kind_and_message(e);
  }
  return rec;
}

std::optional<std::string> REvodDevice::get_bytes(std::string_view path, double max_seconds) {
  HttpReply r = http("GET", path, std::nullopt, "application/json", max_seconds);
  // Gives a value only for status 200 with a body that reached its declared length. Error statuses
  // and truncated bodies give nothing, while transport failures still throw.
  if (r.status == 200 && r.complete) return std::move(r.body);
  return std::nullopt;
}

// Only builds the request; the connection opens on the stream's first next(). Headers without a
// value are left out, so ("Range", nullopt) adds nothing.
DeviceStream REvodDevice::stream(std::string_view path, double max_seconds,
                                 const std::vector<std::pair<std::string, std::optional<std::string>>>& extra_headers) {
  std::string request = request_head("GET", path);
  for (const auto& [name, value] : extra_headers) {
    if (value) request.append(name).append(": ").append(*value).append("\r\n");
  }
  request += "\r\n";
  return DeviceStream(host, scope, port, timeout, std::move(request), max_seconds);
}

std::string gql_body(std::string_view document, const Json& variables) {
  Json body = Json::object();
  body["query"] = std::string(document);
  // An empty object or a non-object leaves out "variables" entirely.
  if (variables.is_object() && !variables.empty()) body["variables"] = variables;
  return json_text(body);
}

std::optional<Json> REvodDevice::gql(std::string_view document, const Json& variables) {
  const std::string body = gql_body(document, variables);
  HttpReply r = http("POST", "/", body);
  // A 403 triggers a single connect() and one retry; there is no further retry.
  if (r.status == 403) {
    if (!connect()) throw REvodError(std::string(kUnauthorized));
    r = http("POST", "/", body);
    if (r.status == 403) throw REvodError(std::string(kUnauthorized));
  }
  // The lambda reads r after any retry, so the message shows the final status and a 120-byte
  // escaped excerpt of the body.
  const auto bad_response = [&] {
    return REvodError("Bad response (HTTP " + std::to_string(r.status) + "): " + escaped_excerpt(r.body, 120));
  };
  Json reply;
  try {
    reply = parse_json(decode_reply_text(r.body));
  } catch (const std::exception&) {
    throw bad_response();
  }
  if (!reply.is_object()) throw bad_response();
  // A truthy "errors" becomes a REvodError joining each entry's message with "; ". An absent or
  // null message reads "?", so "a" followed by null gives "a; ?".
  if (const auto it = reply.find("errors"); it != reply.end() && truthy(*it)) {
    if (!it->is_array()) throw REvodError("The R.Evod answered with malformed GraphQL errors: " + json_text(*it));
    std::string message;
    for (const Json& err : *it) {
      if (!err.is_object()) throw REvodError("The R.Evod answered with malformed GraphQL errors: " + json_text(*it));
      if (!message.empty()) message += "; ";
      const auto m = err.find("message");
      if (m == err.end() || m->is_null()) {
        message += "?";
      } else {
        message += m->is_string() ? m->get<std::string>() : json_text(*m);
      }
    }
    throw REvodError(message);
  }
  // Returns "data" whenever the key exists, even as JSON null; without the key the result is
  // empty.
  if (const auto it = reply.find("data"); it != reply.end()) return *it;
  return std::nullopt;
}

// ---- DeviceStream -----------------------------------------------------------

DeviceStream::DeviceStream(std::string host, int scope, int port, double timeout, std::string request,
                           double max_seconds)
    : host_(std::move(host)),
      scope_(scope),
      port_(port),
      timeout_(timeout),
      request_(std::move(request)),
      max_seconds_(max_seconds) {}

DeviceStream::DeviceStream(DeviceStream&&) noexcept = default;
DeviceStream& DeviceStream::operator=(DeviceStream&&) noexcept = default;
DeviceStream::~DeviceStream() = default;

// Ends the stream for good by dropping the connection and releasing the buffer memory; every later
// next() returns empty.
void DeviceStream::finish() noexcept {
  state_ = State::done;
  conn_.reset();
  buf_.clear();
  buf_.shrink_to_fit();
}

// The first call connects, sends the request, reads up to the blank line and returns a status
// event. Later calls return body bytes: first those read along with the head, then one read per
// call. ev.data views buf_, so it is valid only until the next call.
std::optional<StreamEvent> DeviceStream::next() {
  if (state_ == State::done) return std::nullopt;
  if (state_ == State::not_started) {
    // Marked done before connecting, so a throw from the connect or the send leaves the stream
    // ended rather than retried.
    state_ = State::done;  // a transport failure below ends the sequence
    conn_ = std::make_unique<Connection>(host_, scope_, port_, timeout_);
    conn_->send_all(request_);
    deadline_ = deadline_after(max_seconds_);
    state_ = State::head_sent;
    size_t head_end = std::string::npos;
    std::string chunk;
    while (head_end == std::string::npos) {
      if (passed(deadline_) || buf_.size() > kMaxStreamHead ||
          conn_->read_some(chunk, kReadChunk) != Connection::ReadResult::data) {
        finish();
        // A passed deadline, an oversized head, a close or an idle read gives a status event with
        // status 0 and ends the stream, without throwing.
        return StreamEvent{};  // ("status", 0, {})
      }
      // The search resumes three bytes back, so a blank line split across reads is still found, as
      // with "\r\n\r" followed by "\n".
      const size_t from = buf_.size() >= 3 ? buf_.size() - 3 : 0;
      buf_ += chunk;
      head_end = buf_.find("\r\n\r\n", from);
    }
    const std::string_view head = std::string_view(buf_).substr(0, head_end);
    StreamEvent ev;
    ev.kind = StreamEvent::Kind::status;
    ev.status = parse_status_or_zero(head);
    ev.headers = parse_header_map(head);
    // Only an all-digit Content-Length sets expected_. With a sign or other text, only the
    // deadline and the peer closing end the body; if int_of gives nothing, the limit is
    // UINT64_MAX.
    if (const auto it = ev.headers.find("content-length"); it != ev.headers.end() && !it->second.empty() &&
                                                           it->second.find_first_not_of("0123456789") ==
                                                               std::string::npos) {
      const auto v = int_of(Json(it->second));
      expected_ = v ? static_cast<std::uint64_t>(*v) : UINT64_MAX;
    }
    // Drops the head and its blank line; the rest is body already read, and the next call returns
    // it.
    buf_.erase(0, head_end + 4);
    pending_ = buf_.size();
    state_ = State::body;
    return ev;
  }
  // State::body
  StreamEvent ev;
  ev.kind = StreamEvent::Kind::data;
  if (pending_ > 0) {
    total_ += pending_;
    pending_ = 0;
    ev.data = buf_;
    ev.total = total_;
    return ev;
  }
  // Stops without reading once the declared length is counted, so an expected 1000 with 1000 bytes
  // counted ends here; it also stops once the deadline has passed.
  if ((expected_ && total_ >= *expected_) || passed(deadline_)) {
    finish();
    return std::nullopt;
  }
  buf_.resize(kReadChunk);
  size_t n = 0;
  Connection::ReadResult got = Connection::ReadResult::closed;
  // A read failure ends the stream before the exception is passed on, so a retry call returns
  // empty.
  try {
    got = conn_->read_into(buf_.data(), kReadChunk, n);
  } catch (...) {
    finish();
    throw;
  }
  if (got != Connection::ReadResult::data) {
    finish();
    return std::nullopt;
  }
  total_ += n;
  ev.data = std::string_view(buf_).substr(0, n);
  ev.total = total_;
  return ev;
}

}  // namespace gv::device
