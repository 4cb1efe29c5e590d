#pragma once
// One client connection of a listener, from accept to close. Internal to the
// listeners.
//
// A connection first waits, without a thread of its own, until its request
// head has arrived (on the HTTPS listener the TLS handshake comes first):
// `Incoming` reads whatever is there without blocking. Once the head is in,
// it becomes a blocking `http::Stream` that one serving thread reads the body
// from and writes the answer to.
//
// Every descriptor has exactly one owner at a time (`Fd`, then the stream)
// and is closed once, by that owner.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent_main/api/api_http.h"

namespace gv::agent {

// Owns one descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { const int fd = fd_; fd_ = -1; return fd; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The server TLS context of the HTTPS listener, shared by its connections.
using TlsContext = std::shared_ptr<SSL_CTX>;

class Incoming {
 public:
  enum class State {
    reading,   // wants to read more
    writing,   // the TLS handshake wants to write
    ready,     // the request head (or what the client sent before closing) is in
    closed,    // nothing to answer: closed before a request, or a failed handshake
  };

  // Takes a non-blocking socket; `tls` set on the HTTPS listener.
  Incoming(Fd fd, std::string peer, const TlsContext& tls);

  // Reads what has arrived (running the handshake first on TLS) and reports
  // what the connection waits for next.
  State advance();
  [[nodiscard]] int fd() const { return fd_.get(); }

  // After `ready`: the blocking stream for the serving thread, with `rest`
  // receiving the bytes read so far. `io_timeout` bounds each later read and
  // write (silence inside a body, a client that does not take its answer).
  std::unique_ptr<http::Stream> into_stream(std::string& rest, std::chrono::milliseconds io_timeout) &&;

 private:
  State read_plain();
  State read_tls();
  [[nodiscard]] bool head_complete() const;

  Fd fd_;
  std::string peer_;
  bool tls_;
  SslPtr ssl_;
  bool handshaken_ = false;
  std::string buf_;
};

// The whole head never needs more than this: longer means read_head refuses it.
inline constexpr size_t kMaxHeadBytes = http::kMaxRequestLine + http::kMaxHeaderBytes + 16;

}  // namespace gv::agent
