/*
 * Opens non-blocking TCP connections whose connect, send and read waits are each bounded by poll,
 * using the timeout converted to milliseconds at construction. Every system failure becomes a
 * TransportError naming the target or step. A caller constructs a Connection, calls send_all with
 * the request, then calls read_some or read_into until it gets closed or idle. The destructor
 * closes the socket. The file also reads bytes from the kernel's getrandom source.
 */
#include "device/transport_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "device/errors.h"

namespace gv::device {
namespace {

// A host with a colon is bracketed, with the scope after "%". For example, "fe80::1" with scope 3
// and port 80 gives "[fe80::1%3]:80", and scope 0 is left out.
std::string where(const std::string& host, int scope, int port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + (scope ? "%" + std::to_string(scope) : "") + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

[[noreturn]] void fail(const std::string& what, int err) {
  throw TransportError(what + ": " + std::strerror(err));
}

// Zero, negative or NaN gives 0 ms, which makes each poll return at once. Values above 2e6 s are
// clamped so they fit in an int. Otherwise the value is rounded up, so 0.0004 s gives 1 ms.
int to_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds > 2e6) return 2000000000;
  return static_cast<int>(std::ceil(seconds * 1000.0));
}

}  // namespace

Connection::Connection(const std::string& host, int scope, int port, double timeout_seconds)
    : timeout_ms_(to_ms(timeout_seconds)) {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  const std::string target = where(host, scope, port);
  if (port < 0 || port > 65535) throw TransportError("connection to " + target + " failed: bad port");
  // A colon means an IPv6 literal; names are resolved only for IPv4.
  if (host.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    a6->sin6_flowinfo = 0;
    a6->sin6_scope_id = static_cast<uint32_t>(scope);
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) {
      throw TransportError("connection to " + target + " failed: not an IPv6 address");
    }
    addr_len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    // Not an IPv4 literal, so getaddrinfo is asked for IPv4 only, and its first address is used.
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      if (rc != 0 || res == nullptr) {
        throw TransportError("cannot resolve " + host + ": " + gai_strerror(rc));
      }
      a4->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
      freeaddrinfo(res);
    }
    addr_len = sizeof(sockaddr_in);
  }
  // Non-blocking, so connect can return EINPROGRESS and the wait for it is bounded by poll.
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket for " + target, errno);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      close();
      fail("connection to " + target + " failed", err);
    }
    // Zero means the wait timed out. The socket is closed by hand because a throwing constructor
    // never runs the destructor.
    if (wait_for(POLLOUT) == 0) {
      close();
      throw TransportError("connection to " + target + " timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close();
      fail("connection to " + target + " failed", err);
    }
  }
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : fd_(other.fd_), timeout_ms_(other.timeout_ms_) {
  other.fd_ = -1;
}

// This object's own socket is closed first. The source is left with -1, so its destructor does
// nothing.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    timeout_ms_ = other.timeout_ms_;
    other.fd_ = -1;
  }
  return *this;
}

void Connection::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// After EINTR the full timeout starts again. Any event count is returned, including POLLERR or
// POLLHUP, and the following send or recv reports the error.
int Connection::wait_for(short events) {
  pollfd p{fd_, events, 0};
  while (true) {
    const int rc = ::poll(&p, 1, timeout_ms_);
    if (rc >= 0) return rc;
    if (errno != EINTR) fail("poll", errno);
  }
}

void Connection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(POLLOUT) == 0) throw TransportError("send timed out");
      continue;
    }
    fail("send failed", errno);
  }
}

Connection::ReadResult Connection::read_into(char* buf, size_t max, size_t& n) {
  n = 0;
  while (true) {
    // A positive count is data and zero means the peer closed. EAGAIN waits, and a wait that times
    // out gives idle rather than an error. Other errors throw.
    const ssize_t got = ::recv(fd_, buf, max, 0);
    if (got > 0) {
      n = static_cast<size_t>(got);
      return ReadResult::data;
    }
    if (got == 0) return ReadResult::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait_for(POLLIN) == 0) return ReadResult::idle;
      continue;
    }
    fail("read failed", errno);
  }
}

Connection::ReadResult Connection::read_some(std::string& out, size_t max) {
  // Sized to max first so recv can write into the string, then shrunk to the count actually read.
  out.resize(max);
  size_t n = 0;
  const ReadResult r = read_into(out.data(), max, n);
  out.resize(n);
  return r;
}

std::string secure_random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Loops because getrandom may return fewer bytes than asked for or be interrupted.
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace gv::device
