#include "agent_main/api/api_conn.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace gv::agent {

namespace {

using namespace std::chrono_literals;

void set_blocking(int fd, std::chrono::milliseconds io_timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const auto ms = io_timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string errno_text(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
  return std::strerror(err);
}

// Sends every byte on a blocking socket; throws http::ConnectionError.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw http::ConnectionError(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Half-closes after the answer, then discards what the client still sends
// (an unread body) until it closes, for at most about 2 s and 1 MiB, so that
// the close does not turn into a reset that destroys the answer on its way.
// The owner closes the socket afterwards.
void linger_close(int fd) noexcept {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  size_t drained = 0;
  char buf[16384];
  while (drained < (1u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

class PlainStream final : public http::Stream {
 public:
  PlainStream(Fd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}
  size_t read_some(char* buf, size_t cap) override {
    while (true) {
      const ssize_t n = ::recv(fd_.get(), buf, cap, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      throw http::ConnectionError(errno_text(errno));
    }
  }
  void write_all(std::string_view bytes) override { send_all(fd_.get(), bytes); }
  void finish() noexcept override { linger_close(fd_.get()); }
  [[nodiscard]] const std::string& peer() const override { return peer_; }

 private:
  Fd fd_;
  std::string peer_;
};

// TLS on a blocking socket after the handshake. The SSL object goes before
// the socket it reads from (members are destroyed in reverse order).
class TlsStream final : public http::Stream {
 public:
  TlsStream(Fd fd, SslPtr ssl, std::string peer)
      : fd_(std::move(fd)), ssl_(std::move(ssl)), peer_(std::move(peer)) {}

  size_t read_some(char* buf, size_t cap) override {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    const int err = SSL_get_error(ssl_.get(), n);
    const int sys = errno;
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    throw http::ConnectionError(err == SSL_ERROR_SYSCALL || err == SSL_ERROR_WANT_READ ? "TLS read failed: " + errno_text(sys)
                                                                                      : "TLS read failed");
  }

  void write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30)));
      if (n <= 0) {
        ERR_clear_error();
        throw http::ConnectionError("TLS write failed");
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void finish() noexcept override {
    // close_notify without waiting for the client's, then the plain half-close.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    linger_close(fd_.get());
  }

  [[nodiscard]] const std::string& peer() const override { return peer_; }

 private:
  Fd fd_;
  SslPtr ssl_;
  std::string peer_;
};

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Incoming::Incoming(Fd fd, std::string peer, const TlsContext& tls)
    : fd_(std::move(fd)), peer_(std::move(peer)), tls_(tls != nullptr) {
  if (!tls_) return;
  ssl_.reset(SSL_new(tls.get()));
  // SSL_set_fd reads and writes the socket but never closes it: fd_ stays its owner.
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) ssl_.reset();
  if (ssl_) SSL_set_accept_state(ssl_.get());
}

Incoming::State Incoming::advance() {
  if (fd_.get() < 0) return State::closed;
  return tls_ ? read_tls() : read_plain();
}

Incoming::State Incoming::read_plain() {
  char chunk[16384];
  while (true) {
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      if (head_complete()) return State::ready;
      continue;
    }
    if (n == 0) return buf_.empty() ? State::closed : State::ready;  // the stream layer sees the end
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return State::reading;
    return State::closed;
  }
}

Incoming::State Incoming::read_tls() {
  if (!ssl_) return State::closed;  // TLS wanted but no SSL object: drop
  SSL* ssl = ssl_.get();
  if (!handshaken_) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    if (rc != 1) {
      const int err = SSL_get_error(ssl, rc);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ) return State::reading;
      if (err == SSL_ERROR_WANT_WRITE) return State::writing;
      return State::closed;  // a failed handshake: dropped
    }
    handshaken_ = true;
  }
  char chunk[16384];
  while (true) {
    ERR_clear_error();
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      if (head_complete()) return State::ready;
      continue;
    }
    const int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) return State::reading;
    if (err == SSL_ERROR_WANT_WRITE) return State::writing;
    if (err == SSL_ERROR_ZERO_RETURN) return buf_.empty() ? State::closed : State::ready;
    return State::closed;
  }
}

bool Incoming::head_complete() const {
  if (buf_.size() > kMaxHeadBytes) return true;  // too long: read_head refuses it
  const size_t lf = buf_.find('\n');
  if (lf == std::string::npos) return false;
  // A blank first line ends the exchange without a request.
  if (buf_.find_first_not_of(" \t\r\f\v") >= lf) return true;
  return buf_.find("\n\n", lf) != std::string::npos || buf_.find("\n\r\n", lf) != std::string::npos;
}

std::unique_ptr<http::Stream> Incoming::into_stream(std::string& rest, std::chrono::milliseconds io_timeout) && {
  set_blocking(fd_.get(), io_timeout);
  rest = std::move(buf_);
  if (tls_) return std::make_unique<TlsStream>(std::move(fd_), std::move(ssl_), std::move(peer_));
  return std::make_unique<PlainStream>(std::move(fd_), std::move(peer_));
}

}  // namespace gv::agent
