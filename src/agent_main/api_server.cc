#include "agent_main/api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <thread>

#include "agent_main/api_handler.h"
#include "agent_main/api_listener.h"
#include "common/daemon_thread.h"

namespace gv::agent {

namespace {

std::string peer_text(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// The report for a failure that a route does not catch, on the error stream,
// written in one piece so that concurrent reports do not interleave.
void report_failure(const std::string& peer, std::exception_ptr e) {
  std::string text = "----------------------------------------\n";
  text += "Exception occurred during processing of request from " + peer + "\n";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
    text += std::string(status == 0 && name ? name : typeid(ex).name()) + ": " + ex.what() + "\n";
    std::free(name);
  } catch (...) {
    text += "unknown exception\n";
  }
  text += "----------------------------------------\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

class Listening final : public Listener {
 public:
  Listening(int fd, int port, std::shared_ptr<const Handler> handler, StreamFactory wrap)
      : fd_(fd), port_(port), handler_(std::move(handler)), wrap_(std::move(wrap)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Listening() override {
    stop_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept()
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] int port() const override { return port_; }

 private:
  // The accept loop: each connection goes to a new detached thread at once,
  // so nothing a client does (or fails to do) holds up the next accept.
  void serve() {
    while (!stop_.load()) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      if (conn < 0) {
        if (stop_.load()) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: give the running connections a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      try {
        start_daemon([conn, peer = peer_text(addr), handler = handler_, wrap = wrap_] {
          serve_connection(conn, peer, *handler, wrap);
        });
      } catch (...) {
        ::close(conn);  // no thread to serve it
      }
    }
  }

  int fd_;
  int port_;
  std::shared_ptr<const Handler> handler_;
  StreamFactory wrap_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One bind attempt: a listening socket on (HOST, port), or -1 with errno set.
// SO_REUSEADDR lets a restarted agent bind while the old connections linger
// in TIME_WAIT; without SO_REUSEPORT a port another process listens on stays
// refused.
int try_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, std::string(HOST).c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Reads from a plain TCP socket.
class PlainStream final : public http::Stream {
 public:
  PlainStream(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~PlainStream() override { ::close(fd_); }
  size_t read_some(char* buf, size_t cap) override {
    while (true) {
      const ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      throw http::ConnectionError(std::strerror(errno));
    }
  }
  void write_all(std::string_view bytes) override { send_all(fd_, bytes); }
  void finish() noexcept override { linger_close(fd_); }
  [[nodiscard]] const std::string& peer() const override { return peer_; }

 private:
  int fd_;
  std::string peer_;
};

}  // namespace

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw http::ConnectionError(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void linger_close(int fd) noexcept {
  ::shutdown(fd, SHUT_WR);
  // Discard what the client still sends (an unread body) until it closes,
  // for at most about 2 s and 1 MiB.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t drained = 0;
  char buf[16384];
  while (drained < (1u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

void ignore_sigpipe() {
  // A client that goes away while its answer is written must not end the
  // process; writes then fail with EPIPE and the connection is dropped.
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

void serve_connection(int fd, const std::string& peer, const Handler& handler,
                      const StreamFactory& wrap) noexcept {
  std::unique_ptr<http::Stream> stream;
  try {
    stream = wrap ? wrap(fd, peer) : std::make_unique<PlainStream>(fd, peer);
  } catch (...) {
    ::close(fd);  // a failed TLS handshake: dropped
    return;
  }
  if (!stream) return;
  try {
    std::string rest;
    std::optional<http::Response> response;
    try {
      const std::optional<http::RequestHead> head = http::read_head(*stream, rest);
      if (!head) {
        stream->finish();
        return;
      }
      response = handler.handle(*head, *stream, rest);
    } catch (const http::HttpLayerError& e) {
      response = http::error_response(e.status(), e.what());
    }
    stream->write_all(http::serialize(*response));
    stream->finish();
  } catch (const http::ConnectionError&) {
    // Broken, reset or closed by the client: nothing to answer, nothing to report.
  } catch (...) {
    // A failure the route does not catch: no answer, a report, serve on.
    report_failure(stream->peer(), std::current_exception());
  }
}

std::unique_ptr<Listener> bind_listener(ApiConfig config, const BindOptions& bind, bool tls_port,
                                        StreamFactory wrap) {
  ignore_sigpipe();
  const int want = tls_port ? config.settings.tls_port : config.settings.port;
  const auto deadline = std::chrono::steady_clock::now() + bind.deadline;
  int fd = -1;
  while ((fd = try_bind(want)) < 0) {
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(bind.pause);
  }
  const int port = bound_port(fd);
  (tls_port ? config.settings.tls_port : config.settings.port) = port;
  auto handler = std::make_shared<const Handler>(std::move(config));
  return std::make_unique<Listening>(fd, port, std::move(handler), std::move(wrap));
}

ApiConfig process_api_config(const Settings& s) {
  return ApiConfig{.settings = s,
                   .amp_present = amp_engine_present(),
                   .ops = shared_operations(),
                   .update = {},
                   .log = std::shared_ptr<const Logger>(&process_logger(), [](const Logger*) {})};
}

std::unique_ptr<Listener> start_server(const ApiConfig& config, const BindOptions& bind) {
  return bind_listener(config, bind, false, {});
}

std::unique_ptr<Listener> start_server(const Settings& s) { return start_server(process_api_config(s)); }

}  // namespace gv::agent
