#include "revod_sim/revod_sim.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "revod_sim/sim_body.h"
#include "revod_sim/sim_form.h"
#include "revod_sim/sim_library.h"
#include "revod_sim/sim_mdns.h"
#include "revod_sim/sim_net.h"
#include "revod_sim/sim_ws.h"

namespace fs = std::filesystem;

namespace gv::sim {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr uint64_t kMaxSmallBody = 64 << 20;        // GraphQL and other requests read whole
constexpr uint64_t kMaxUploadBody = uint64_t{1} << 40;  // uploads are streamed to disk
constexpr auto kIoTimeout = std::chrono::seconds(30);

bool is_upload(const std::string& path) {
  return path == "/upload" || path == "/upload_media" || path == "/upload_pdf" || path == "/restore_upload";
}

// Closes with a reset instead of an orderly end: the device dropped off the network.
void reset_on_close(int fd) {
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

Reply json_reply(int status, const Json& j) { return Reply{status, "application/json", {}, json_text(j)}; }
Reply error_reply(int status, const std::string& message) { return json_reply(status, Json{{"error", message}}); }

std::optional<std::string> find_header(const Headers& h, std::string_view name) {
  const std::string want = lower(name);
  for (const auto& [k, v] : h) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::string content_type_for(const std::string& ext) {
  static const std::map<std::string, std::string> kTypes = {
      {"wav", "audio/wav"},  {"json", "application/json"}, {"mid", "audio/midi"},   {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}, {"png", "image/png"},    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"pdf", "application/pdf"}};
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool token_is_timestamp(const std::string& token) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000Z$)");
  try {
    return std::regex_match(base64_decode(token), re);
  } catch (const std::exception&) {
    return false;
  }
}

// Reads until the head's blank line; the bytes after it stay in `rest`.
// nullopt when the peer closed, went idle or sent too much.
std::optional<std::string> read_head(int fd, std::string& rest) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    const size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = buf.substr(end + 4);
      return buf.substr(0, end);
    }
    if (buf.size() > kMaxHead) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct FaultState {
  Fault fault;
  int seen = 0;
  int applied = 0;
};

struct WsClient {
  int fd = -1;
  std::mutex send_mu;
  std::string sub_id;  // active playerState subscription ("" when none)
  bool next_style = false;  // the client spoke graphql-transport-ws ("subscribe"/"next")
  bool send(const std::string& frame) {
    std::lock_guard lk(send_mu);
    return send_all(fd, frame);
  }
};

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> HttpRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Fault parse_fault(const std::string& text) {
  static const std::map<std::string, FaultKind> kKinds = {
      {"status", FaultKind::kStatus},       {"drop", FaultKind::kDrop},     {"drop_after", FaultKind::kDropAfter},
      {"cut_head", FaultKind::kCutHead},    {"cut_body", FaultKind::kCutBody}, {"stall", FaultKind::kStall},
      {"slow", FaultKind::kSlow},           {"wrong_length", FaultKind::kWrongLength},
      {"garbage", FaultKind::kGarbage},     {"no_date", FaultKind::kNoDate}, {"delay", FaultKind::kDelay},
      {"gql_error", FaultKind::kGqlError},  {"corrupt", FaultKind::kCorrupt}, {"cut_request", FaultKind::kCutRequest},
      {"vanish", FaultKind::kVanish},       {"empty_body", FaultKind::kEmptyBody}};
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
  static const std::regex suffix_re(R"((?:x(-?\d+))?(?:\+(\d+))?(?:%(\d+))?$)");
  std::smatch sm;
  std::regex_search(text, sm, suffix_re);
  const std::string body = text.substr(0, text.size() - static_cast<size_t>(sm.length(0)));
  std::vector<std::string> parts;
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
  if (k >= parts.size() || parts[0].empty()) throw std::invalid_argument("bad fault: " + text);
  Fault f;
  for (size_t i = 0; i < k; ++i) f.target += (i ? ":" : "") + parts[i];
  f.kind = kKinds.at(parts[k]);
  std::string arg;
  for (size_t i = k + 1; i < parts.size(); ++i) arg += (i > k + 1 ? ":" : "") + parts[i];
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
      case FaultKind::kVanish: f.delay = std::chrono::milliseconds(number(arg)); break;
      case FaultKind::kGqlError: f.message = arg; break;
      default: throw std::invalid_argument("fault takes no argument: " + text);
    }
  }
  if (sm[1].matched) f.times = static_cast<int>(number(sm[1].str()));
  if (sm[2].matched) f.skip = static_cast<int>(number(sm[2].str()));
  if (sm[3].matched) f.every = static_cast<int>(number(sm[3].str()));
  if (f.every < 1) throw std::invalid_argument("bad fault: " + text);
  return f;
}

// ------------------------------------------------------------------- Impl --

struct RevodSim::Impl {
  explicit Impl(Options o) : opt(std::move(o)) {}

  Options opt;
  fs::path own_dir;  // private temporary folder, removed at destruction
  std::unique_ptr<Library> lib;
  MdnsResponder mdns;

  int http_fd = -1, ws_fd = -1;
  int port = 0, ws_port = 0;
  int wake[2] = {-1, -1};
  bool running = false;
  std::vector<std::thread> loops;

  // Connection threads: joined at stop; their sockets shut down to wake them.
  std::mutex conn_mu;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns;
  std::set<int> open_fds;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  bool unlocked = false;
  int transfer_failures = 0;
  bool stuck = false;
  bool playing_flag = false;
  std::optional<std::chrono::steady_clock::time_point> session_ended;
  std::optional<std::chrono::system_clock::time_point> fixed_clock;
  std::chrono::seconds clock_offset{0};
  std::deque<FaultState> faults;
  std::vector<HttpRequest> requests;
  std::vector<GqlCall> gql_calls;
  std::vector<Upload> uploads;
  std::vector<std::string> tokens;
  std::vector<WsMessage> ws_received;
  std::map<int, std::shared_ptr<WsClient>> ws_clients;
  bool rebooting = false;
  int reboots = 0;
  bool offline = false;  // off the network until set_offline(false)
  std::optional<std::chrono::steady_clock::time_point> offline_until;
  size_t log_kept = 0;  // body bytes held by the request log

  std::chrono::system_clock::time_point now() const {
    return fixed_clock ? *fixed_clock : std::chrono::system_clock::now() + clock_offset;
  }

  void log_line(const std::string& s) {
    if (opt.verbose) std::cerr << "revod-sim: " << s << std::endl;
  }

  // -- connections -----------------------------------------------------------

  void spawn(int fd, bool ws) {
    std::lock_guard lk(conn_mu);
    for (auto it = conns.begin(); it != conns.end();) {  // reap finished connections
      if (it->done->load()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    open_fds.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, fd, ws, done] {
      set_io_timeout(fd, kIoTimeout);
      try {
        if (ws) {
          serve_ws(fd);
        } else {
          serve_http(fd);
        }
      } catch (const std::exception& e) {
        log_line(std::string("connection failed: ") + e.what());
      }
      std::lock_guard lk2(conn_mu);
      open_fds.erase(fd);
      close_fd(fd);
      done->store(true);
    });
    conns.push_back(Conn{std::move(t), done});
  }

  void accept_loop(int lfd, bool ws) {
    for (;;) {
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {lfd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (!(fds[1].revents & POLLIN)) continue;
      const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lk(mu);
        if (is_offline()) {  // gone from the network: every connection is reset
          reset_on_close(fd);
          close_fd(fd);
          continue;
        }
        if (rebooting) {  // a rebooting device accepts nothing useful
          close_fd(fd);
          continue;
        }
      }
      spawn(fd, ws);
    }
  }

  // -- faults ----------------------------------------------------------------

  // The fault that applies to this request, consuming one use of it.
  std::optional<Fault> take_fault(const std::string& path, const std::string& gql_field, bool ws) {
    std::lock_guard lk(mu);
    for (FaultState& st : faults) {
      const std::string& t = st.fault.target;
      const bool match = ws ? t == "ws"
                            : (t == "*" || t == path || (!gql_field.empty() && t == "gql:" + gql_field));
      if (!match) continue;
      if (st.fault.times >= 0 && st.applied >= st.fault.times) continue;
      ++st.seen;
      if (st.seen <= st.fault.skip) continue;
      if (st.fault.every > 1 && (st.seen - st.fault.skip) % st.fault.every != 0) continue;
      ++st.applied;
      return st.fault;
    }
    return std::nullopt;
  }

  // -- HTTP ------------------------------------------------------------------

  void serve_http(int fd) {
    std::string rest;
    const auto head_text = read_head(fd, rest);
    if (!head_text) return;
    const auto head = parse_request_head(*head_text);
    HttpRequest rec;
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
    if (head->header("Transfer-Encoding")) {
      send_reply(fd, rec, error_reply(411, "chunked bodies are not accepted"), std::nullopt);
      return;
    }
    const bool streamed = rec.method == "POST" && is_upload(rec.path);
    const auto cl = head->header("Content-Length");
    uint64_t want = 0;
    if (cl) {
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
    if (streamed) return serve_upload(fd, rec, in);

    // Anything else is small and read whole.
    if (!in.read([&rec](std::string_view piece) { rec.body.append(piece); })) return;  // the client gave up
    rec.body_size = rec.body.size();
    // GraphQL calls are matched against faults by their root field too.
    std::string field;
    Json parsed;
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
    if (fault && apply_request_fault(fd, rec, *fault, in, parsed, field)) return;
    bool reboot_after = false;
    Reply reply = route(rec, parsed, field, reboot_after);
    if (reboot_after) {
      {
        std::lock_guard lk(mu);
        rebooting = true;
      }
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

  // An upload: the faults that act before the body is read, then the body
  // streamed into the library.
  void serve_upload(int fd, HttpRequest& rec, BodyIn& in) {
    // curl and other desk tools wait for this before sending a large body.
    if (lower(rec.header("Expect").value_or("")) == "100-continue" && !in.complete()) {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    in.set_tee([this, &rec](std::string_view piece) {
      rec.body_size += piece.size();
      keep_for_log(rec.body, piece);
    });
    const auto fault = take_fault(rec.path, "", false);
    if (fault && apply_request_fault(fd, rec, *fault, in, Json(), "")) return;
    const auto reply = upload(rec, in);
    if (!reply) return;  // the client gave up
    send_reply(fd, rec, *reply, fault);
  }

  // Faults that replace the handling of a request; true when one did.
  bool apply_request_fault(int fd, HttpRequest& rec, const Fault& fault, BodyIn& in, const Json& parsed,
                           const std::string& field) {
    switch (fault.kind) {
      case FaultKind::kDrop:
        in.drain();
        log_request(rec);
        return true;
      case FaultKind::kCutRequest:
      case FaultKind::kVanish: {
        // Read part of the body, then the connection dies under the client.
        const uint64_t keep = fault.bytes ? fault.bytes : in.length() / 2;
        if (in.received() < keep) in.read([](std::string_view) {}, keep - in.received());
        log_request(rec);
        reset_on_close(fd);
        if (fault.kind == FaultKind::kVanish) go_offline(fault.delay);
        return true;
      }
      case FaultKind::kStatus: {
        in.drain();
        Reply r = fault.body.empty() ? error_reply(fault.status, "injected")
                                     : Reply{fault.status, "application/json", {}, fault.body, nullptr};
        send_reply(fd, rec, r, std::nullopt);
        return true;
      }
      case FaultKind::kGarbage: {
        in.drain();
        std::mt19937 rng(12345);
        std::string g(fault.bytes ? fault.bytes : 64, '\0');
        for (char& c : g) c = static_cast<char>(rng() % 256);
        g[0] = '\x01';  // never a plausible status line
        send_all(fd, g);
        log_request(rec);
        return true;
      }
      case FaultKind::kGqlError: {
        if (field.empty()) return false;
        Json err = Json::object();
        if (!fault.message.empty()) err["message"] = fault.message;
        Json answer = {{"data", nullptr}, {"errors", Json::array({err})}};
        record_gql(rec, parsed, field, false, answer);
        send_reply(fd, rec, json_reply(200, answer), std::nullopt);
        return true;
      }
      default:
        return false;
    }
  }

  // Appends what the log may keep of a body: each recorded body up to
  // log_body_limit bytes, all of them together up to log_body_budget.
  void keep_for_log(std::string& dst, std::string_view piece) {
    if (dst.size() >= opt.log_body_limit) return;
    size_t n = std::min(piece.size(), opt.log_body_limit - dst.size());
    {
      std::lock_guard lk(mu);
      n = std::min(n, opt.log_body_budget - std::min(opt.log_body_budget, log_kept));
      log_kept += n;
    }
    dst.append(piece.substr(0, n));
  }

  bool is_offline() const {
    return offline || (offline_until && std::chrono::steady_clock::now() < *offline_until);
  }

  // The device drops off the network: open connections die, new ones are
  // reset, for `how_long` (zero: until set_offline(false)).
  void go_offline(std::chrono::milliseconds how_long) {
    {
      std::lock_guard lk(mu);
      if (how_long.count() > 0) {
        offline_until = std::chrono::steady_clock::now() + how_long;
      } else {
        offline = true;
      }
    }
    for (const auto& c : clients()) ::shutdown(c->fd, SHUT_RDWR);
  }

  void log_request(HttpRequest& rec) {
    log_line(rec.method + " " + rec.target + " -> " + std::to_string(rec.status));
    std::lock_guard lk(mu);
    requests.push_back(rec);
  }

  void send_reply(int fd, HttpRequest& rec, const Reply& r, const std::optional<Fault>& fault) {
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
    if (faulty && kind == FaultKind::kWrongLength) length = std::max(0LL, length + fault->length_delta);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    if (!(faulty && kind == FaultKind::kNoDate)) {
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
    switch (faulty ? kind : FaultKind::kDelay) {
      case FaultKind::kEmptyBody:
        send_all(fd, head);
        break;
      case FaultKind::kCutHead:
        send_all(fd, head.substr(0, fault->bytes ? std::min(fault->bytes, head.size()) : head.size() / 2));
        break;
      case FaultKind::kCutBody:
      case FaultKind::kStall: {
        const uint64_t n = fault->bytes ? std::min<uint64_t>(fault->bytes, size) : size / 2;
        if (send_all(fd, head)) send_body(fd, r, 0, n);
        if (kind == FaultKind::kStall) std::this_thread::sleep_for(fault->delay);
        break;
      }
      case FaultKind::kSlow: {
        // Head and body as one run of bytes, in pieces.
        const uint64_t total = head.size() + size;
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
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
  }

  Reply route(HttpRequest& rec, const Json& parsed, const std::string& field, bool& reboot_after) {
    const std::string& p = rec.path;
    const bool get = rec.method == "GET";
    try {
      if (p == "/" && get) return Reply{200, "text/html; charset=utf-8", {}, "<html><body>R.Evod</body></html>"};
      if (p == "/" && rec.method == "POST") return graphql(rec, parsed, field, reboot_after);
      if (p == "/transfer_mode" && get) return enter_transfer_mode(rec);
      if (p == "/exit_transfer_mode" && get) {
        std::lock_guard lk(mu);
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
      if (is_upload(p)) return error_reply(405, "method not allowed");  // a POST is streamed (serve_upload)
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

  Reply enter_transfer_mode(const HttpRequest& rec) {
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
      --transfer_failures;
      engage = false;
    }
    if (engage) unlocked = true;
    return json_reply(200, Json{{"transfer_mode", unlocked}});
  }

  Reply graphql(HttpRequest& rec, const Json& parsed, const std::string& field, bool& reboot_after) {
    bool locked;
    {
      std::lock_guard lk(mu);
      locked = !unlocked;
    }
    if (locked) {
      record_gql(rec, parsed, field, true, Json());
      return error_reply(403, "transfer mode is off");
    }
    const std::string ct = lower(rec.header("Content-Type").value_or(""));
    Json answer;
    int status = 200;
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
        if (f == "closeRestore") reboot_after = true;
      } catch (const GqlError& e) {
        answer = {{"data", nullptr}, {"errors", Json::array({Json{{"message", e.what()}, {"path", Json::array({f})}}})}};
      } catch (const std::exception& e) {
        status = 500;
        answer = {{"data", nullptr}, {"errors", Json::array({Json{{"message", e.what()}}})}};
      }
    }
    record_gql(rec, parsed, field, false, answer);
    return json_reply(status, answer);
  }

  void record_gql(const HttpRequest& rec, const Json& parsed, const std::string& field, bool locked_out,
                  const Json& answer) {
    GqlCall c;
    c.field = field;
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

  // A file GET's reply: the whole body, or the one range that "Range" asks for.
  static Reply ranged(const HttpRequest& rec, Reply r) {
    r.headers.emplace_back("Accept-Ranges", "bytes");
    const uint64_t size = r.size();
    const auto range = rec.header("Range");
    const auto br = range ? parse_range(*range, size) : std::nullopt;
    if (!br) return r;
    if (!br->satisfiable) {
      r.status = 416;
      r.body.clear();
      r.file = nullptr;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    r.status = 206;
    const uint64_t n = br->last - br->first + 1;
    if (r.file) {
      r.file->offset += br->first;
      r.file->length = n;
    } else {
      r.body = r.body.substr(br->first, n);
    }
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(br->first) + "-" + std::to_string(br->last) +
                                                "/" + std::to_string(size));
    return r;
  }

  template <typename PathOf>
  Reply id_file(const HttpRequest& rec, const char* param, PathOf path_of) {
    const auto wire = rec.query_value(param);
    const auto id = wire ? wire_to_id(*wire) : std::nullopt;
    if (!id) return error_reply(400, std::string("bad ") + param);
    const fs::path p = path_of(*id);
    auto file = p.empty() ? nullptr : FileBody::open(p);
    if (!file) return error_reply(404, "not found");
    std::string ext = p.extension().string();
    if (!ext.empty()) ext = lower(ext.substr(1));
    return ranged(rec, Reply{200, content_type_for(ext), {}, {}, std::move(file)});
  }

  // A multipart upload, its body streamed: field parts into memory, the file
  // part into a file that the library then takes over. nullopt when the
  // client went away before the end of the body.
  std::optional<Reply> upload(HttpRequest& rec, BodyIn& in) {
    Upload up;
    up.path = rec.path;
    up.content_type = rec.header("Content-Type").value_or("");
    in.set_tee([this, &rec, &up](std::string_view piece) {
      rec.body_size += piece.size();
      up.raw_size += piece.size();
      keep_for_log(rec.body, piece);
      keep_for_log(up.raw_body, piece);
    });
    auto finish = [&](Reply r) {
      up.status = r.status;
      try {
        up.answer = parse_json(r.body);
      } catch (const std::exception&) {
      }
      std::lock_guard lk(mu);
      uploads.push_back(std::move(up));
      return r;
    };
    auto refuse = [&](int status, const std::string& why) -> std::optional<Reply> {
      if (!in.drain()) return std::nullopt;
      return finish(error_reply(status, why));
    };
    bool locked;
    {
      std::lock_guard lk(mu);
      locked = !unlocked;
    }
    if (locked) return refuse(403, "transfer mode is off");
    const auto boundary = multipart_boundary(up.content_type);
    if (!boundary) return refuse(400, "expected multipart/form-data with a boundary");
    up.boundary = *boundary;
    ReceivedForm form = receive_form(
        in, *boundary, [this] { return lib->incoming_file(); },
        [&](size_t part, const FormPart& h, std::string_view data) {
          while (up.parts.size() <= part) {
            up.parts.push_back(MultipartPart{h.name, h.filename, h.content_type, h.headers, {}, 0});
          }
          up.parts[part].size += data.size();
          keep_for_log(up.parts[part].data, data);
        });
    if (form.peer_gone) return std::nullopt;
    // Parts without data never reached the log through on_piece.
    for (size_t k = up.parts.size(); k < form.parts.size(); ++k) {
      const FormPart& h = form.parts[k].head;
      up.parts.push_back(MultipartPart{h.name, h.filename, h.content_type, h.headers, {}, 0});
    }
    if (!form.error.empty()) return finish(error_reply(form.error_status, form.error));
    auto digits = [](const std::optional<std::string>& s) {
      return s && !s->empty() && s->size() < 18 && s->find_first_not_of("0123456789") == std::string::npos;
    };
    try {
      if (rec.path == "/upload") {
        const auto pid = form.field("project_id") ? wire_to_id(*form.field("project_id")) : std::nullopt;
        const auto name = form.field("track_name");
        const auto extra = form.field("extra_track");
        const auto dev = form.field("output_device");
        const ReceivedPart* f = form.file_part("track_file");
        if (!pid) return finish(error_reply(400, "missing or bad project_id"));
        if (!name) return finish(error_reply(400, "missing track_name"));
        if (!extra || (*extra != "true" && *extra != "false")) return finish(error_reply(400, "bad extra_track"));
        if (!digits(dev)) return finish(error_reply(400, "bad output_device"));
        if (!f) return finish(error_reply(400, "missing track_file"));
        const long long tid = lib->add_track(*pid, *name, *extra == "true", std::stoi(*dev),
                                             form.field("track_output").value_or(""), f->file, opt.strict_wav);
        return finish(json_reply(200, Json{{"success", true}, {"track_id", b64id(tid)}, {"project_id", b64id(*pid)}}));
      }
      if (rec.path == "/upload_media") {
        const auto len = form.field("media_length");
        const ReceivedPart* f = form.file_part("media_file");
        if (!digits(len)) return finish(error_reply(400, "bad media_length"));
        if (!f) return finish(error_reply(400, "missing media_file"));
        const long long length = std::stoll(*len);
        const long long mid = lib->add_media(*f->head.filename, f->file, length);
        return finish(json_reply(200, Json{{"success", true}, {"media_id", b64id(mid)}, {"duration", length}}));
      }
      if (rec.path == "/upload_pdf") {
        const auto pid = form.field("project_id") ? wire_to_id(*form.field("project_id")) : std::nullopt;
        const auto name = form.field("pdf_name");
        const ReceivedPart* f = form.file_part("pdf_file");
        if (!pid) return finish(error_reply(400, "missing or bad project_id"));
        if (!name) return finish(error_reply(400, "missing pdf_name"));
        if (!f) return finish(error_reply(400, "missing pdf_file"));
        const long long id = lib->add_pdf(*pid, *name, f->file);
        return finish(
            json_reply(200, Json{{"success", true}, {"project_id", b64id(*pid)}, {"pdf_id", b64id(id)}}));
      }
      // /restore_upload
      const ReceivedPart* f = form.file_part("restore_file");
      if (!f) return finish(error_reply(400, "missing restore_file"));
      lib->restore_file(*f->head.filename, f->file);
      return finish(json_reply(200, Json{{"success", true}, {"file", *f->head.filename}, {"size", f->size}}));
    } catch (const HttpError& e) {
      return finish(error_reply(e.status(), e.what()));
    } catch (const std::exception& e) {
      return finish(error_reply(500, e.what()));
    }
  }

  void reboot() {
    std::this_thread::sleep_for(opt.reboot_delay);
    try {
      lib->apply_restore();
    } catch (const std::exception& e) {
      log_line(std::string("restore failed: ") + e.what());
    }
    close_ws_all(1001);
    std::lock_guard lk(mu);
    unlocked = false;
    stuck = false;
    rebooting = false;
    ++reboots;
    cv.notify_all();
  }

  // -- WebSocket -------------------------------------------------------------

  void serve_ws(int fd) {
    std::string rest;
    const auto head_text = read_head(fd, rest);
    if (!head_text) return;
    const auto head = parse_request_head(*head_text);
    const auto fault = take_fault("", "", true);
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
      ws_clients[fd] = client;
    }
    set_io_timeout(fd, std::chrono::hours(24));  // a subscription may stay quiet for a long time
    ws_loop(*client, rest);
    std::lock_guard lk(mu);
    ws_clients.erase(fd);
    cv.notify_all();
  }

  void ws_loop(WsClient& c, std::string buf) {
    std::string message;  // a fragmented message being reassembled
    int message_opcode = 0;
    char chunk[8192];
    for (;;) {
      bool too_big = false;
      while (auto fr = ws_take_frame(buf, 16u << 20, too_big)) {
        {
          std::lock_guard lk(mu);
          ws_received.push_back(WsMessage{fr->opcode, fr->masked, fr->payload});
        }
        if (!fr->masked) {  // RFC 6455: a server must fail a connection whose client frames are not masked
          c.send(ws_frame(8, std::string("\x03\xea", 2) + "client frames must be masked"));
          return;
        }
        if (fr->opcode == 8) {
          c.send(ws_frame(8, fr->payload.substr(0, 2)));
          return;
        }
        if (fr->opcode == 9) {
          c.send(ws_frame(10, fr->payload));
          continue;
        }
        if (fr->opcode == 10) continue;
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
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  // One graphql-ws message; false ends the connection.
  bool ws_message(WsClient& c, const std::string& text) {
    Json m;
    try {
      m = parse_json(text);
    } catch (const std::exception&) {
      return c.send(ws_frame(1, json_text(Json{{"type", "error"}, {"payload", {{"message", "bad JSON"}}}})));
    }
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
        c.next_style = type == "subscribe";
        cv.notify_all();
      }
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

  static std::string state_message(const WsClient& c, const Json& state) {
    return json_text(Json{{"id", c.sub_id},
                          {"type", c.next_style ? "next" : "data"},
                          {"payload", {{"data", {{"playerState", state}}}}}});
  }

  std::vector<std::shared_ptr<WsClient>> clients() {
    std::lock_guard lk(mu);
    std::vector<std::shared_ptr<WsClient>> out;
    for (auto& [fd, c] : ws_clients) out.push_back(c);
    return out;
  }

  void push_state(const Json& state) {
    for (const auto& c : clients()) {
      std::string msg;
      {
        std::lock_guard lk(mu);
        if (c->sub_id.empty()) continue;
        msg = state_message(*c, state);
      }
      c->send(ws_frame(1, msg));
    }
  }

  void close_ws_all(int code) {
    std::string payload;
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
    for (const auto& c : clients()) {
      c->send(ws_frame(8, payload));
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
};

// ---------------------------------------------------------------- RevodSim --

RevodSim::RevodSim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->transfer_failures = impl_->opt.transfer_failures;
  impl_->stuck = impl_->opt.stuck_until_exit;
  impl_->playing_flag = impl_->opt.playing;
}

RevodSim::~RevodSim() {
  stop();
  impl_->lib.reset();
  if (!impl_->own_dir.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->own_dir, ec);
  }
}

void RevodSim::start() {
  Impl& d = *impl_;
  if (d.running) return;
  if (d.opt.http || d.opt.websocket) {
    fs::path db = d.opt.db;
    if (db.empty() && d.own_dir.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "revod-sim-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
      d.own_dir = tmpl;
    }
    if (db.empty()) db = d.own_dir / "bbeatdb";
    fs::path data = d.opt.data_dir.empty() ? fs::path(db.string() + ".files") : d.opt.data_dir;
    if (!d.lib) {
      d.lib = std::make_unique<Library>(db, data, d.opt.firmware_version, d.opt.sample);
      d.lib->on_player_state = [&d](const Json& s) { d.push_state(s); };
    }
  }
  if (pipe2(d.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    if (d.opt.http) d.http_fd = listen_tcp(d.opt.listen, d.opt.port, &d.port);
    if (d.opt.websocket) {
      int wsp = d.opt.ws_port;
      if (wsp < 0) wsp = d.port == 8080 ? 8888 : 58888;
      d.ws_fd = listen_tcp(d.opt.listen, wsp, &d.ws_port);
    }
    if (d.opt.mdns.enabled) d.mdns.start(d.opt.mdns, d.port ? d.port : 8080);
  } catch (...) {
    for (int* fd : {&d.http_fd, &d.ws_fd, &d.wake[0], &d.wake[1]}) {
      close_fd(*fd);
      *fd = -1;
    }
    throw;
  }
  if (d.http_fd >= 0) d.loops.emplace_back([&d] { d.accept_loop(d.http_fd, false); });
  if (d.ws_fd >= 0) d.loops.emplace_back([&d] { d.accept_loop(d.ws_fd, true); });
  d.running = true;
}

void RevodSim::stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  const char c = 'x';
  (void)!write(d.wake[1], &c, 1);
  for (auto& t : d.loops) t.join();
  d.loops.clear();
  d.mdns.stop();
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lk(d.conn_mu);
    for (int fd : d.open_fds) ::shutdown(fd, SHUT_RDWR);
    conns.swap(d.conns);
  }
  for (auto& conn : conns) conn.thread.join();
  for (int* fd : {&d.http_fd, &d.ws_fd, &d.wake[0], &d.wake[1]}) {
    close_fd(*fd);
    *fd = -1;
  }
  d.running = false;
}

int RevodSim::port() const { return impl_->port; }
int RevodSim::ws_port() const { return impl_->ws_port; }
int RevodSim::mdns_port() const { return impl_->opt.mdns.enabled ? impl_->mdns.port() : 0; }
int RevodSim::mdns_answers() const { return impl_->mdns.answers(); }
const Options& RevodSim::options() const { return impl_->opt; }

bool RevodSim::unlocked() const {
  std::lock_guard lk(impl_->mu);
  return impl_->unlocked;
}
void RevodSim::set_unlocked(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->unlocked = on;
}
void RevodSim::set_playing(bool on) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->playing_flag = on;
  }
  if (impl_->lib) impl_->lib->set_playing(on);
}
void RevodSim::set_offline(bool on) {
  if (on) {
    impl_->go_offline(std::chrono::milliseconds(0));
    return;
  }
  std::lock_guard lk(impl_->mu);
  impl_->offline = false;
  impl_->offline_until.reset();
}
bool RevodSim::offline() const {
  std::lock_guard lk(impl_->mu);
  return impl_->is_offline();
}
void RevodSim::set_transfer_failures(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->transfer_failures = n;
}
void RevodSim::set_stuck_until_exit(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->stuck = on;
}
void RevodSim::set_clock(std::optional<std::chrono::system_clock::time_point> fixed) {
  std::lock_guard lk(impl_->mu);
  impl_->fixed_clock = fixed;
}
void RevodSim::set_clock_offset(std::chrono::seconds offset) {
  std::lock_guard lk(impl_->mu);
  impl_->clock_offset = offset;
}
std::chrono::system_clock::time_point RevodSim::device_time() const {
  std::lock_guard lk(impl_->mu);
  return impl_->now();
}
bool RevodSim::in_restore() const { return impl_->lib && impl_->lib->in_restore(); }
int RevodSim::reboots() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reboots;
}
bool RevodSim::wait_reboots(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->reboots >= n; });
}

void RevodSim::add_fault(Fault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(FaultState{std::move(fault)});
}
void RevodSim::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<HttpRequest> RevodSim::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}
std::vector<GqlCall> RevodSim::gql_calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->gql_calls;
}
std::vector<Upload> RevodSim::uploads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->uploads;
}
std::vector<std::string> RevodSim::transfer_tokens() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokens;
}
void RevodSim::clear_log() {
  std::lock_guard lk(impl_->mu);
  impl_->log_kept = 0;
  impl_->requests.clear();
  impl_->gql_calls.clear();
  impl_->uploads.clear();
  impl_->tokens.clear();
  impl_->ws_received.clear();
}

namespace {
Library& need(const std::unique_ptr<Library>& lib) {
  if (!lib) throw std::runtime_error("the simulator has no library (not started, or mDNS only)");
  return *lib;
}
}  // namespace

fs::path RevodSim::db_path() const { return need(impl_->lib).db_path(); }
fs::path RevodSim::data_dir() const { return need(impl_->lib).data_dir(); }
Json RevodSim::query(const std::string& sql) const { return need(impl_->lib).query(sql); }
void RevodSim::exec(const std::string& sql) { need(impl_->lib).exec(sql); }
std::string RevodSim::database_image() const { return need(impl_->lib).image(); }
fs::path RevodSim::track_file(long long id) const {
  const fs::path p = need(impl_->lib).track_path(id);
  return fs::exists(p) ? p : fs::path();
}
fs::path RevodSim::media_file(long long id) const { return need(impl_->lib).media_path(id); }
fs::path RevodSim::midi_file(long long id) const {
  const fs::path p = need(impl_->lib).midi_path(id);
  return fs::exists(p) ? p : fs::path();
}
fs::path RevodSim::pdf_file(long long id) const {
  const fs::path p = need(impl_->lib).pdf_path(id);
  return fs::exists(p) ? p : fs::path();
}
std::vector<std::pair<std::string, size_t>> RevodSim::restore_files() const {
  return need(impl_->lib).restore_files();
}

int RevodSim::ws_clients() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->ws_clients.size());
}
int RevodSim::ws_subscriptions() const {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  for (const auto& [fd, c] : impl_->ws_clients) n += c->sub_id.empty() ? 0 : 1;
  return n;
}
bool RevodSim::wait_ws_subscriptions(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] {
    int k = 0;
    for (const auto& [fd, c] : impl_->ws_clients) k += c->sub_id.empty() ? 0 : 1;
    return k >= n;
  });
}
void RevodSim::push_player_state(const Json& state) {
  need(impl_->lib).set_player_state(state);
  impl_->push_state(state);
}
Json RevodSim::player_state() const { return need(impl_->lib).player_state(); }
void RevodSim::push_ws_text(const std::string& text) {
  for (const auto& c : impl_->clients()) c->send(ws_frame(1, text));
}
void RevodSim::push_ws_frame(const std::string& frame_bytes) {
  for (const auto& c : impl_->clients()) c->send(frame_bytes);
}
void RevodSim::push_ws_ping(const std::string& payload) {
  for (const auto& c : impl_->clients()) c->send(ws_frame(9, payload));
}
void RevodSim::close_ws_clients(int code) { impl_->close_ws_all(code); }
std::vector<WsMessage> RevodSim::ws_received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ws_received;
}

}  // namespace gv::sim
