#include "cloud_sim/cloud_sim.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "cloud_sim/sim_pki.h"
#include "common/text.h"
#include "platform/files.h"

namespace gv::sim {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Exact comparison, first match wins: callers pass lower-case names, and serve_requests
// lower-cases the names it stores.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& hs,
                                       std::string_view lower_name) {
  for (const auto& [k, v] : hs) {
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%41" to 'A'. A '%' not followed by two hex digits is kept as it is, and '+' is not
// turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// What the fault switches decided for one request.
struct Fault {
  int fail_status = 0;
  std::optional<std::uint64_t> cut_after;
  std::optional<std::uint64_t> stall_after;
  std::chrono::milliseconds stall_hold{0};
  bool corrupt = false;
  std::chrono::milliseconds delay{0};
  std::uint64_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_pause{0};
};

// The piece size for writing bodies when no trickle is set.
constexpr size_t kWriteChunk = 64 * 1024;

}  // namespace

std::optional<std::string> SimRequest::header(std::string_view lower_name) const {
  return find_header(headers, lower_name);
}

// Splits on '&' and decodes each key before comparing it, with the first match winning. A key
// without '=' yields an empty value: "a=1&ticket=x%20y" gives "x y" for "ticket", and "flag&x=1"
// gives "" for "flag".
std::optional<std::string> SimRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    const size_t eq = part.find('=');
    if (percent_decode(part.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> LoggedRequest::header(std::string_view lower_name) const {
  return find_header(headers, lower_name);
}

SimResponse SimResponse::text(int status, std::string body, std::string content_type) {
  SimResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

SimResponse SimResponse::json(std::string body, int status) {
  return text(status, std::move(body), "application/json");
}

SimResponse SimResponse::redirect(std::string location, int status) {
  SimResponse r = text(status, "moved\n");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct CloudSim::Impl {
  Options opts;
  TestCa ca;
  TempDir dir{"gigvane-cloud-sim"};
  std::filesystem::path ca_path;
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread accept_thread;

  // Connection threads: owned here, reaped by the accept loop once done and
  // joined at stop.
  struct Conn {
    std::thread thread;
    bool done = false;
  };

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::list<Conn> conns;     // guarded by mu
  // Sockets still being served, shut down by stop() to break their blocking reads.
  std::set<int> live_fds;    // their sockets, shut down on stop
  // Keyed by (method, path); a "*" method serves any method for which no exact route exists.
  std::map<std::pair<std::string, std::string>, SimHandler> routes;
  // Each *_count is the number of upcoming requests a fault still applies to. Delay and trickle
  // apply to every request until cleared.
  int fail_status = 0;
  int fail_count = 0;
  std::chrono::milliseconds delay{0};
  std::uint64_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_pause{0};
  std::uint64_t cut_after = 0;
  int cut_count = 0;
  std::uint64_t stall_after = 0;
  std::chrono::milliseconds stall_hold{0};
  int stall_count = 0;
  int corrupt_count = 0;
  std::vector<LoggedRequest> log;
  // Atomic because connection threads take spool names without holding mu.
  std::atomic<std::uint64_t> spool_seq{0};

  explicit Impl(Options o) : opts(std::move(o)) {}

  void start() {
    ca_path = dir.path() / "cloud-sim-ca.pem";
    write_file(ca_path, ca.cert_pem());
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    names.insert(names.end(), opts.extra_names.begin(), opts.extra_names.end());
    const PemPair server = ca.issue(names);
    tls.use_certificate_chain(asio::buffer(server.cert_pem));
    tls.use_private_key(asio::buffer(server.key_pem), ssl::context::pem);

    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { accept_loop(); });
  }

  // The order matters. Under mu, stopping is set and live sockets are shut down, so connection
  // threads' reads fail, and notify_all ends any delay, trickle or stall wait. The accept thread
  // is joined before the connection list is taken, so no connection can be added after the swap.
  // Only then is each connection thread joined.
  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      for (int fd : live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    cv.notify_all();
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept()
    if (accept_thread.joinable()) accept_thread.join();
    std::list<Conn> running;
    {
      std::lock_guard lock(mu);
      running.swap(conns);
    }
    for (Conn& c : running) c.thread.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }

  // mu is taken after accept returns, so a connection accepted while stopping is dropped and its
  // socket closed. Finished threads are reaped before each new one is added.
  void accept_loop() {
    for (;;) {
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->done) {
          it->thread.join();  // done is its last step under mu: it ends at once
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      const auto conn = conns.emplace(conns.end());
      try {
        // The thread keeps a list iterator to its own entry; std::list iterators stay valid while
        // other entries are erased.
        conn->thread = std::thread([this, conn, s = std::move(sock)]() mutable {
          serve_connection(std::move(s));
          std::lock_guard done_lock(mu);
          conn->done = true;
        });
      } catch (const std::system_error&) {
        conns.erase(conn);  // no thread: the socket closes unserved
      }
    }
  }

  // Waits up to `d`; returns early (false) when the simulator stops.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }

  // Consumes one unit of each armed counted fault. Cut takes precedence over stall: with both
  // armed, this request is only cut and the stall count waits for later requests. Delay and
  // trickle are copied without being consumed.
  Fault take_fault() {
    std::lock_guard lock(mu);
    Fault f;
    f.delay = delay;
    f.trickle_bytes = trickle_bytes;
    f.trickle_pause = trickle_pause;
    if (fail_count > 0) {
      --fail_count;
      f.fail_status = fail_status;
    }
    if (cut_count > 0) {
      --cut_count;
      f.cut_after = cut_after;
    } else if (stall_count > 0) {
      --stall_count;
      f.stall_after = stall_after;
      f.stall_hold = stall_hold;
    }
    if (corrupt_count > 0) {
      --corrupt_count;
      f.corrupt = true;
    }
    return f;
  }

  // Copies the handler under mu and calls it after releasing mu, so a handler may call route,
  // unroute or other locking methods without deadlocking on the non-recursive mutex. A thrown
  // exception becomes a 500 carrying its message.
  SimResponse dispatch(const SimRequest& req) {
    SimHandler h;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({req.method, req.path});
      if (it == routes.end()) it = routes.find({"*", req.path});
      if (it != routes.end()) h = it->second;
    }
    if (!h) return SimResponse::text(404, "not found\n");
    try {
      return h(req);
    } catch (const std::exception& e) {
      return SimResponse::text(500, std::string("handler failed: ") + e.what() + "\n");
    }
  }

  // The socket is registered even when stop has already begun, after being shut down at once, so
  // the thread ends quickly. A failed handshake serves no requests.
  void serve_connection(tcp::socket sock) {
    const int fd = sock.native_handle();
    {
      std::lock_guard lock(mu);
      if (stopping) ::shutdown(fd, SHUT_RDWR);
      live_fds.insert(fd);
    }
    try {
      ssl::stream<tcp::socket> stream(std::move(sock), tls);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve_requests(stream);
      boost::system::error_code ignored;
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
      std::lock_guard lock(mu);
      live_fds.erase(fd);  // erased before the socket closes, so no reused fd is shut down
    } catch (...) {
      std::lock_guard lock(mu);
      live_fds.erase(fd);
    }
  }

  // One buffer serves the whole connection, so bytes read past one request stay for the next. The
  // header is parsed alone, and the parser is then moved into a body parser of the kind the
  // declared length calls for.
  void serve_requests(ssl::stream<tcp::socket>& stream) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::buffer_body> head;
      head.body_limit(std::numeric_limits<std::uint64_t>::max());  // the body's own parser below sets the limit
      boost::system::error_code ec;
      http::read_header(stream, buf, head, ec);
      if (ec) return;

      SimRequest req;
      req.method = std::string(head.get().method_string());
      req.target = std::string(head.get().target());
      // The path is the target up to the first '?', and the query is everything after it.
      const size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& field : head.get()) req.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
      const auto declared = head.content_length();
      const bool keep_alive_asked = head.get().keep_alive();
      std::uint64_t body_size = 0;
      // Only a declared Content-Length above spool_bytes goes to disk. A body without a declared
      // length, such as a chunked one, is read into memory under body_limit.
      if (declared && *declared > opts.spool_bytes) {
        // Large bodies go straight to disk, never whole into memory.
        http::request_parser<http::file_body> parser(std::move(head));
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        const auto file = dir.path() / ("body-" + std::to_string(++spool_seq));
        parser.get().body().open(file.c_str(), boost::beast::file_mode::write, ec);
        if (!ec) http::read(stream, buf, parser, ec);
        parser.get().body().close();
        // A body that fails to arrive whole leaves no spool file behind, and the connection ends.
        if (ec) {
          std::error_code ignored;
          std::filesystem::remove(file, ignored);
          return;
        }
        req.body_file = file;
        body_size = *declared;
      } else {
        http::request_parser<http::string_body> parser(std::move(head));
        parser.body_limit(opts.body_limit);
        http::read(stream, buf, parser, ec);
        if (ec) return;
        req.body = std::move(parser.get().body());
        body_size = req.body.size();
      }
      {
        std::lock_guard lock(mu);
        // Logged before faults and dispatch, so failed and faulted requests still appear in
        // requests().
        log.push_back(LoggedRequest{req.method, req.target, req.headers, body_size});
      }
      // Removes the spool file when this request's iteration ends, on every path out of it. A
      // handler must therefore move or copy body_file during its call, as ingest does.
      struct SpoolCleanup {
        const SimRequest& r;
        ~SpoolCleanup() {
          std::error_code ignored;
          if (r.body_file) std::filesystem::remove(*r.body_file, ignored);
        }
      } cleanup{req};

      const Fault fault = take_fault();
      // A simulated failure replaces the handler entirely, so the handler never runs for that
      // request.
      SimResponse resp = fault.fail_status != 0 ? SimResponse::text(fault.fail_status, "simulated failure\n")
                                                : dispatch(req);
      // The delay comes after the handler and before writing; stopping cuts it short and ends the
      // connection.
      if (fault.delay.count() > 0 && !wait_for(fault.delay)) return;
      // A response without a length, a cut or a stall closes the connection, because the end of
      // its body is marked only by the close.
      const bool keep_alive = keep_alive_asked && !resp.no_length && !fault.cut_after && !fault.stall_after;
      if (!write_response(stream, req, resp, fault, keep_alive)) return;
      if (resp.no_length) {
        // The body ends with the connection: close the TLS session cleanly so
        // the end reads as the end, not as a cut.
        stream.shutdown(ec);
        return;
      }
      if (!keep_alive) return;
    }
  }

  // Returns false when the connection must end.
  bool write_response(ssl::stream<tcp::socket>& stream, const SimRequest& req, const SimResponse& resp,
                      const Fault& fault, bool keep_alive) {
    std::ifstream file;
    std::uint64_t length = resp.body.size();
    if (resp.file) {
      file.open(*resp.file, std::ios::binary);
      std::error_code fec;
      length = file ? std::filesystem::file_size(*resp.file, fec) : 0;
      if (!file || fec) return write_response(stream, req, SimResponse::text(500, "cannot read file\n"), fault, keep_alive);
    }
    // The reason phrase is the one Beast gives for the status.
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(resp.status)))) +
                       "\r\n";
    for (const auto& [k, v] : resp.headers) {
      if (lower(k) == "content-length" || lower(k) == "connection") continue;
      head += k + ": " + v + "\r\n";
    }
    if (!resp.no_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return false;
    if (req.method == "HEAD") return true;

    std::uint64_t limit = length;
    if (fault.cut_after) limit = std::min(limit, *fault.cut_after);
    if (fault.stall_after) limit = std::min(limit, *fault.stall_after);
    std::string chunk;
    std::uint64_t sent = 0;
    const std::uint64_t piece = fault.trickle_bytes > 0 ? fault.trickle_bytes : kWriteChunk;
    while (sent < limit) {
      if (sent > 0 && fault.trickle_bytes > 0 && !wait_for(fault.trickle_pause)) return false;
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(piece, limit - sent));
      if (resp.file) {
        chunk.resize(n);
        file.read(chunk.data(), static_cast<std::streamsize>(n));
        // A short read means the file is now shorter than its size said, so the connection ends
        // mid-body.
        if (file.gcount() != static_cast<std::streamsize>(n)) return false;
      } else {
        chunk.assign(resp.body, static_cast<size_t>(sent), n);
      }
      if (fault.corrupt) {
        for (size_t i = 0; i < n; ++i) {
          // Indexed by absolute offset (sent + i), so the split point holds across pieces and
          // trickled chunks.
          if (sent + i >= length / 2) chunk[i] = static_cast<char>(~chunk[i]);
        }
      }
      asio::write(stream, asio::buffer(chunk), ec);
      if (ec) return false;
      sent += n;
    }
    // Returning false ends the connection right after the truncated body; a stall first holds the
    // connection open for stall_hold, unless stop comes first.
    if (fault.cut_after) return false;
    if (fault.stall_after) {
      wait_for(fault.stall_hold);
      return false;
    }
    return true;
  }
};

CloudSim::CloudSim() : CloudSim(Options{}) {}

// The server is listening once construction returns, so port() and base_url() are usable at once.
CloudSim::CloudSim(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) { impl_->start(); }

CloudSim::~CloudSim() { impl_->stop(); }

unsigned short CloudSim::port() const { return impl_->port; }

// Uses "localhost", a name the server certificate covers.
std::string CloudSim::base_url() const { return "https://localhost:" + std::to_string(impl_->port); }

const std::filesystem::path& CloudSim::ca_file() const { return impl_->ca_path; }

std::string CloudSim::ca_pem() const { return impl_->ca.cert_pem(); }

// Replaces any handler already routed for the same method and path.
void CloudSim::route(std::string method, std::string path, SimHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void CloudSim::unroute(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.erase({method, path});
}

// Each request gets its own copy of the captured bytes.
void CloudSim::serve_bytes(const std::string& path, std::string bytes, std::string content_type) {
  route("GET", path, [bytes = std::move(bytes), type = std::move(content_type)](const SimRequest&) {
    return SimResponse::text(200, bytes, type);
  });
}

// The file is opened per request, so changes to it show up; a missing file is answered with 500.
void CloudSim::serve_file(const std::string& path, std::filesystem::path file, std::string content_type) {
  route("GET", path, [file = std::move(file), type = std::move(content_type)](const SimRequest&) {
    SimResponse r;
    r.headers.emplace_back("Content-Type", type);
    r.file = file;
    return r;
  });
}

// Signed by the simulator's CA, so clients that trust ca_file() accept it.
IssuedCert CloudSim::issue_cert(const std::string& dns_name) const {
  PemPair p = impl_->ca.issue({dns_name});
  return IssuedCert{std::move(p.cert_pem), std::move(p.key_pem)};
}

// The next `count` requests get `status` without reaching a handler.
void CloudSim::fail_next(int status, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_status = status;
  impl_->fail_count = count;
}

void CloudSim::set_response_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

// The next `count` responses stop after `after_bytes` body bytes, and their connections close.
void CloudSim::cut_next(std::uint64_t after_bytes, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->cut_after = after_bytes;
  impl_->cut_count = count;
}

// Like cut_next, except that the connection is held open for `hold` before it closes.
void CloudSim::stall_next(std::uint64_t after_bytes, std::chrono::milliseconds hold, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->stall_after = after_bytes;
  impl_->stall_hold = hold;
  impl_->stall_count = count;
}

void CloudSim::corrupt_next(int count) {
  std::lock_guard lock(impl_->mu);
  impl_->corrupt_count = count;
}

// Applies to every response until cleared; a chunk size of 0 turns it off.
void CloudSim::set_trickle(std::uint64_t chunk_bytes, std::chrono::milliseconds pause) {
  std::lock_guard lock(impl_->mu);
  impl_->trickle_bytes = chunk_bytes;
  impl_->trickle_pause = pause;
}

// Zeroing the counts disarms the counted faults; the stored statuses, limits and pauses stay, but
// they are unused until a fault is armed again.
void CloudSim::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->trickle_bytes = 0;
  impl_->fail_count = 0;
  impl_->cut_count = 0;
  impl_->stall_count = 0;
  impl_->corrupt_count = 0;
  impl_->delay = std::chrono::milliseconds(0);
}

// Returns a copy, so the log can keep growing while the caller reads it.
std::vector<LoggedRequest> CloudSim::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void CloudSim::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace gv::sim
