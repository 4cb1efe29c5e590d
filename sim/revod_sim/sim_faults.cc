// Faults: the command-line form, which request a fault applies to, the
// faults that replace a request's handling, and the reply writer with the
// faults that bend a reply.
#include <sys/socket.h>

#include <map>
#include <random>
#include <stdexcept>

#include "revod_sim/sim_device.h"
#include "revod_sim/sim_net.h"
#include "revod_sim/sim_scan.h"

namespace gv::sim {

Fault parse_fault(const std::string& text) {
  static const std::map<std::string, FaultKind> kKinds = {
      {"status", FaultKind::kStatus},       {"drop", FaultKind::kDrop},     {"drop_after", FaultKind::kDropAfter},
      {"cut_head", FaultKind::kCutHead},    {"cut_body", FaultKind::kCutBody}, {"stall", FaultKind::kStall},
      {"slow", FaultKind::kSlow},           {"wrong_length", FaultKind::kWrongLength},
      {"garbage", FaultKind::kGarbage},     {"no_date", FaultKind::kNoDate}, {"delay", FaultKind::kDelay},
      {"gql_error", FaultKind::kGqlError},  {"corrupt", FaultKind::kCorrupt}, {"cut_request", FaultKind::kCutRequest},
      {"vanish", FaultKind::kVanish},       {"empty_body", FaultKind::kEmptyBody}};
  // stoll must consume the whole string, so "12ms" is rejected; stoll's own failures (no digits,
  // out of range) are turned into the same "bad fault" message.
  auto number = [&](const std::string& s) {
    try {
      size_t used = 0;
      const long long v = std::stoll(s, &used);
      if (used != s.size()) throw std::invalid_argument(s);
      return v;
    } catch (const std::exception&) {
      throw std::invalid_argument("bad fault: " + text);
    }
  };
  // The count and skip suffixes come last: "...x2", "...x-1+3", "...+1".
  const FaultSuffix sm = fault_suffix(text);
  // Cuts the suffix off by its length, so only target, kind and argument are left to split on
  // colons.
  const std::string body = text.substr(0, text.size() - sm.length);
  std::vector<std::string> parts;
  // Splits at every colon and keeps empty pieces, e.g. "a::b" gives "a", "", "b".
  for (size_t pos = 0;;) {
    const size_t colon = body.find(':', pos);
    parts.push_back(body.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  // The target may itself hold a colon ("gql:closeRestore"): the kind is the
  // first later piece that names one.
  size_t k = 1;
  while (k < parts.size() && kKinds.count(parts[k]) == 0) ++k;
  // Example: "gql:closeRestore:status:503" splits into gql, closeRestore, status, 503; k stops at
  // 2, so the target is "gql:closeRestore" and the argument "503". No kind after the first piece,
  // or an empty first piece, is rejected.
  if (k >= parts.size() || parts[0].empty()) throw std::invalid_argument("bad fault: " + text);
  Fault f;
  for (size_t i = 0; i < k; ++i) f.target += (i ? ":" : "") + parts[i];
  f.kind = kKinds.at(parts[k]);
  std::string arg;
  // Everything after the kind is joined back with colons, so an argument such as a gql_error
  // message may itself hold colons.
  for (size_t i = k + 1; i < parts.size(); ++i) arg += (i > k + 1 ? ":" : "") + parts[i];
  // Kinds not listed below (drop, drop_after, no_date, empty_body) throw when given an argument; a
  // kind given without one keeps Fault's defaults.
  if (!arg.empty()) {
    switch (f.kind) {
      case FaultKind::kStatus: f.status = static_cast<int>(number(arg)); break;
      case FaultKind::kCutHead:
      case FaultKind::kCutBody:
      case FaultKind::kGarbage:
      case FaultKind::kCorrupt:
      case FaultKind::kCutRequest: f.bytes = static_cast<size_t>(number(arg)); break;
      case FaultKind::kWrongLength: f.length_delta = number(arg); break;
      case FaultKind::kSlow:
      case FaultKind::kStall:
      case FaultKind::kDelay:
      // The argument of these timing kinds is a count of milliseconds.
      case FaultKind::kVanish: f.delay = std::chrono::milliseconds(number(arg)); break;
      case FaultKind::kGqlError: f.message = arg; break;
      default: throw std::invalid_argument("fault takes no argument: " + text);
    }
  }
  if (sm.times) f.times = static_cast<int>(number(*sm.times));
  if (sm.skip) f.skip = static_cast<int>(number(*sm.skip));
  if (sm.every) f.every = static_cast<int>(number(*sm.every));
  // every must be at least 1; take_fault uses it as a modulus.
  if (f.every < 1) throw std::invalid_argument("bad fault: " + text);
  return f;
}

// The fault that applies to this request, consuming one use of it.
std::optional<Fault> RevodSim::Impl::take_fault(const std::string& path, const std::string& gql_field, bool ws) {
  // Faults are tried in order under mu, and the first that matches and fires wins. WebSocket
  // requests match only target "ws"; HTTP requests match "*", the exact path, or "gql:<field>"
  // when a GraphQL root field is known.
  std::lock_guard lk(mu);
  for (FaultState& st : faults) {
    const std::string& t = st.fault.target;
    const bool match = ws ? t == "ws"
                          : (t == "*" || t == path || (!gql_field.empty() && t == "gql:" + gql_field));
    if (!match) continue;
    // A fault whose `times` uses are spent is passed over without counting the request, so a later
    // fault on the same target can take it; negative `times` never runs out.
    if (st.fault.times >= 0 && st.applied >= st.fault.times) continue;
    ++st.seen;
    if (st.seen <= st.fault.skip) continue;
    // Example: skip 1, every 2: seen 1 is skipped, seen 2 gives (2-1)%2=1 and passes, seen 3 gives
    // 0 and fires, then 5, 7 and so on. A passed request goes on to the later faults.
    if (st.fault.every > 1 && (st.seen - st.fault.skip) % st.fault.every != 0) continue;
    ++st.applied;
    return st.fault;
  }
  return std::nullopt;
}

// Faults that replace the handling of a request; true when one did.
bool RevodSim::Impl::apply_request_fault(int fd, HttpRequest& rec, const Fault& fault, BodyIn& in, const Json& parsed,
                         const std::string& field) {
  // Kinds not handled here return false, leaving send_reply to apply them to the normal reply.
  switch (fault.kind) {
    case FaultKind::kDrop:
      // The body is read to its end and the request logged, but nothing is written back.
      in.drain();
      log_request(rec);
      return true;
    case FaultKind::kCutRequest:
    case FaultKind::kVanish: {
      // Read part of the body, then the connection dies under the client.
      const uint64_t keep = fault.bytes ? fault.bytes : in.length() / 2;
      if (in.received() < keep) in.read([](std::string_view) {}, keep - in.received());
      log_request(rec);
      // The close that follows resets the connection, the same treatment accept_loop gives
      // connections while offline.
      reset_on_close(fd);
      // vanish also takes the whole device off the network for `delay`; zero means until
      // set_offline(false).
      if (fault.kind == FaultKind::kVanish) go_offline(fault.delay);
      return true;
    }
    case FaultKind::kStatus: {
      in.drain();
      // A configured body goes out verbatim as JSON with the chosen status; otherwise an error
      // body saying "injected". No reply fault is layered on top.
      Reply r = fault.body.empty() ? error_reply(fault.status, "injected")
                                   : Reply{fault.status, "application/json", {}, fault.body, nullptr};
      send_reply(fd, rec, r, std::nullopt);
      return true;
    }
    case FaultKind::kGarbage: {
      in.drain();
      // A fixed seed makes the garbage bytes the same on every run; 64 bytes when no count is
      // given.
      std::mt19937 rng(12345);
      std::string g(fault.bytes ? fault.bytes : 64, '\0');
      for (char& c : g) c = static_cast<char>(rng() % 256);
      g[0] = '\x01';  // never a plausible status line
      send_all(fd, g);
      log_request(rec);
      return true;
    }
    case FaultKind::kGqlError: {
      // Only GraphQL requests take this fault; others are handled normally.
      if (field.empty()) return false;
      Json err = Json::object();
      if (!fault.message.empty()) err["message"] = fault.message;
      // A GraphQL error answer with HTTP 200, recorded like any other GraphQL call.
      Json answer = {{"data", nullptr}, {"errors", Json::array({err})}};
      record_gql(rec, parsed, field, false, answer);
      send_reply(fd, rec, json_reply(200, answer), std::nullopt);
      return true;
    }
    default:
      return false;
  }
}

// Writes the head and body with Connection: close and applies at most one reply fault. The request
// is logged once the status is known and before any body bytes go out; drop_after logs it and
// sends nothing at all.
void RevodSim::Impl::send_reply(int fd, HttpRequest& rec, const Reply& r, const std::optional<Fault>& fault) {
  // Without a fault the kind is only a placeholder; every check below also tests `faulty`.
  const FaultKind kind = fault ? fault->kind : FaultKind::kStatus;
  const bool faulty = fault.has_value();
  if (faulty && kind == FaultKind::kDelay) std::this_thread::sleep_for(fault->delay);
  if (faulty && kind == FaultKind::kDropAfter) {
    log_request(rec);
    return;
  }
  const bool empty = faulty && kind == FaultKind::kEmptyBody;
  const int status = empty ? 200 : r.status;
  const uint64_t size = empty ? 0 : r.size();
  long long length = static_cast<long long>(size);
  // Only the declared length moves, never below 0, and the whole body is still sent: size 100 with
  // delta -40 declares 60 and sends 100.
  if (faulty && kind == FaultKind::kWrongLength) length = std::max(0LL, length + fault->length_delta);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  if (!(faulty && kind == FaultKind::kNoDate)) {
    // mu guards the device clock that now() reads.
    std::lock_guard lk(mu);
    head += "Date: " + http_date(now()) + "\r\n";
  }
  head += "Server: revod-sim\r\n";
  if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  rec.status = status;
  log_request(rec);
  // With no fault the switch takes kDelay, which no case lists, so it falls to the full send in
  // default; a delay fault arrives there too after its sleep.
  switch (faulty ? kind : FaultKind::kDelay) {
    case FaultKind::kEmptyBody:
      send_all(fd, head);
      break;
    case FaultKind::kCutHead:
      // The first `bytes` of the head (at most all of it), or half of it, and no body.
      send_all(fd, head.substr(0, fault->bytes ? std::min(fault->bytes, head.size()) : head.size() / 2));
      break;
    case FaultKind::kCutBody:
    case FaultKind::kStall: {
      // The head plus the first `bytes` of the body, or half; stall then keeps the connection open
      // for `delay` before the close.
      const uint64_t n = fault->bytes ? std::min<uint64_t>(fault->bytes, size) : size / 2;
      if (send_all(fd, head)) send_body(fd, r, 0, n);
      if (kind == FaultKind::kStall) std::this_thread::sleep_for(fault->delay);
      break;
    }
    case FaultKind::kSlow: {
      // Head and body as one run of bytes, in pieces.
      const uint64_t total = head.size() + size;
      // A zero chunk sends one byte per step. Example: head 100, body 50, chunk 64: [0,64) is head
      // only, [64,128) is head bytes 64–100 then body 0–28, [128,150) is body 28–50.
      const uint64_t step = std::max<size_t>(1, fault->chunk);
      for (uint64_t pos = 0; pos < total; pos += step) {
        std::this_thread::sleep_for(fault->delay);
        const uint64_t end = std::min(total, pos + step);
        bool ok = true;
        if (pos < head.size()) {
          ok = send_all(fd, std::string_view(head).substr(pos, std::min<uint64_t>(end, head.size()) - pos));
        }
        if (ok && end > head.size()) {
          ok = send_body(fd, r, std::max<uint64_t>(pos, head.size()) - head.size(), end - head.size());
        }
        if (!ok) break;
      }
      break;
    }
    case FaultKind::kCorrupt: {
      // Same length, the bytes from the middle on (or `bytes` of them) inverted.
      const uint64_t from = size / 2;
      // Example: size 1000 with bytes 10 inverts body bytes 500–510; without bytes it inverts
      // 500–1000.
      const uint64_t to = fault->bytes ? std::min<uint64_t>(size, from + fault->bytes) : size;
      if (send_all(fd, head)) send_body(fd, r, 0, size, from, to);
      break;
    }
    default:
      if (send_all(fd, head)) send_body(fd, r, 0, size);
  }
  // Let the client read everything before the close.
  ::shutdown(fd, SHUT_WR);
  char drain[4096];
  set_io_timeout(fd, std::chrono::milliseconds(200));
  // Parses the command-line form target:kind[:arg] plus an optional suffix for count, skip and
  // every; an unknown kind, an empty target or a number that does not parse whole throws
  // invalid_argument naming the whole text.
  while (::recv(fd, drain, sizeof drain, 0) > 0) {
  }
}

}  // namespace gv::sim
