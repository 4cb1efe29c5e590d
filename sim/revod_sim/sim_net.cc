/*
 * POSIX socket and HTTP/1.x helpers for the simulator: opening a listening socket, sending with
 * timeouts, reading a request head and turning it into a RequestHead whose query and headers are
 * looked up later. read_head returns the head text plus any body bytes read past it, and
 * parse_request_head splits that text. parse_range turns a Range header into an inclusive span
 * against a known body size. The remaining functions are stateless formatters for the reply side.
 */
#include "revod_sim/sim_net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace gv::sim {

// The address is resolved numerically only, so a host name fails here. Port 0 lets the kernel pick
// a free port, which is reported through bound_port when that pointer is non-null.
int listen_tcp(const std::string& address, int port, int* bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = getaddrinfo(address.c_str(), port_text.c_str(), &hints, &res); rc != 0 || !res) {
    throw std::runtime_error("bad listen address " + address + ": " + gai_strerror(rc));
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by child processes started with exec.
  const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  int one = 1;
  // SO_REUSEADDR lets a restarted simulator bind a port that still has connections in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6) {
    // "::" serves IPv4 too; any other IPv6 address only itself.
    int v6only = address == "::" ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  const int bind_rc = bind(fd, res->ai_addr, res->ai_addrlen);
  // errno is saved before freeaddrinfo can overwrite it, so the message reports the bind error
  // itself.
  const int bind_errno = errno;
  freeaddrinfo(res);
  // listen only runs when bind succeeded, because the || short-circuits. The backlog is 64 pending
  // connections.
  if (bind_rc != 0 || listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + " port " + port_text + ": " +
                             std::strerror(bind_rc != 0 ? bind_errno : errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Reads back the port actually bound, which differs from `port` when 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (bound_port) {
    *bound_port = ss.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
    // which would end the process. A send timeout from set_io_timeout also ends the loop with
    // false. Interrupted calls retry, and partial writes advance the view.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Splits the milliseconds into seconds and microseconds, e.g. 2500 ms becomes 2 s and 500000 µs.
// Both directions get the same limit, so a blocked recv or send fails with an error after that
// long.
void set_io_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

void reset_on_close(int fd) {
  // Linger on with a zero timeout makes close discard unsent data and send a reset.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

std::optional<std::string> read_head(int fd, std::string& rest) {
  // The size check runs only after a read has found no blank line, so the buffer can pass kMaxHead
  // by up to one chunk before the function gives up.
  constexpr size_t kMaxHead = 64 * 1024;
  std::string buf;
  char chunk[16384];
  for (;;) {
    const size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Bytes past the blank line already belong to the body. They are handed back so that the
      // body reader starts with them.
      rest = buf.substr(end + 4);
      return buf.substr(0, end);
    }
    if (buf.size() > kMaxHead) return std::nullopt;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero means the peer closed. A negative value covers errors, including a receive timeout.
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r is the reentrant form. The day and month names come from the tables rather than the
  // locale, since HTTP dates need the English abbreviations.
  gmtime_r(&tt, &tm);
  char buf[64];
  // tm_year counts from 1900, so 124 prints as 2024.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string status_text(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Codes not listed still get a non-empty reason phrase.
    default: return "Status";
  }
}

std::string url_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two more characters follow and both are hex digits: "%2F" becomes
    // "/", while "%zz" and a trailing "%4" are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];  // "+" stays: Base64 tokens travel unescaped
  }
  return out;
}

// The name comparison ignores case. When a header name repeats, the first one wins.
std::optional<std::string> RequestHead::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  RequestHead h;
  // For a head of a single line, eol is npos, substr takes the whole head and the header loop
  // below never runs.
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  // The request line needs two spaces, separating method, target and version. Anything after the
  // second space is taken as the version.
  if (s1 == std::string_view::npos || s2 == std::string_view::npos) return std::nullopt;
  h.method = std::string(line.substr(0, s1));
  h.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  h.version = std::string(line.substr(s2 + 1));
  if (h.version.rfind("HTTP/1.", 0) != 0 || h.target.empty()) return std::nullopt;
  const size_t q = h.target.find('?');
  h.path = h.target.substr(0, q);
  // For example, "GET /x?a=1&b HTTP/1.1" gives path "/x" and query pairs (a, 1) and (b, "").
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(h.target).substr(q + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const size_t eq = pair.find('=');
      // Empty pairs, as in "a=1&&b", are skipped. A key without '=' gets an empty value. Keys and
      // values are URL-decoded separately.
      if (!pair.empty()) {
        h.query.emplace_back(url_decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // Each pass takes the text between this CRLF and the next, and the last line runs to the end of
  // the head.
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view l = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (l.empty()) continue;
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Name and value are trimmed of kHttpBlanks. Repeated headers are all kept in order.
    h.headers.emplace_back(trim(l.substr(0, colon), kHttpBlanks), trim(l.substr(colon + 1), kHttpBlanks));
  }
  return h;
}

// With size 1000, "bytes=-200" gives 800–999, "bytes=500-" gives 500–999 and "bytes=500-2000" is
// clamped to 500–999. "bytes=1000-" and "bytes=-0" are unsatisfiable, and "bytes=5-3" returns
// nullopt.
std::optional<ByteRange> parse_range(std::string_view value, size_t size) {
  std::string v(trim(value, kHttpBlanks));
  if (lower(v).rfind("bytes=", 0) != 0) return std::nullopt;
  v = std::string(trim(std::string_view(v).substr(6), kHttpBlanks));
  if (v.find(',') != std::string::npos) return std::nullopt;
  const size_t dash = v.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string a(trim(std::string_view(v).substr(0, dash), kHttpBlanks));
  const std::string b(trim(std::string_view(v).substr(dash + 1), kHttpBlanks));
  auto digits = [](const std::string& s) {
    // At most 18 digits, so stoull can neither overflow nor throw.
    return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  ByteRange r;
  if (a.empty()) {  // suffix: the last b bytes
    if (!digits(b)) return std::nullopt;
    const size_t n = std::stoull(b);
    // A zero-length suffix, or any range against an empty body, is answered with 416.
    if (n == 0 || size == 0) return ByteRange{false, 0, 0};
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    return r;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return std::nullopt;
  r.first = std::stoull(a);
  r.last = b.empty() ? (size == 0 ? 0 : size - 1) : std::stoull(b);
  // A reversed range is ignored, and the caller then sends the whole body.
  if (!b.empty() && r.last < r.first) return std::nullopt;  // invalid: ignored, whole body
  if (r.first >= size) return ByteRange{false, 0, 0};
  if (r.last >= size) r.last = size - 1;
  return r;
}

}  // namespace gv::sim
