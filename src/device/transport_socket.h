#pragma once
// A TCP connection to the device with an idle timeout on every step: plain
// POSIX sockets in non-blocking mode, each wait bounded with poll().
// Failures are TransportError. Closed by the destructor on every path.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace gv::device {

class Connection {
 public:
  // Opens a TCP connection: IPv6 to (host, port, flow 0, scope) when the host
  // contains a colon, otherwise IPv4 (a host name resolved to IPv4).
  // `timeout` bounds the connect and is kept for every later send and read.
  // Throws TransportError.
  Connection(const std::string& host, int scope, int port, double timeout_seconds);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends all bytes; each wait for buffer space is bounded by the timeout.
  void send_all(std::string_view bytes);

  enum class ReadResult { data, closed, idle };
  // Reads up to `max` bytes into `out` (replacing its contents). A reset
  // throws TransportError.
  ReadResult read_some(std::string& out, size_t max);
  // Same into a caller's buffer; `n` receives the count.
  ReadResult read_into(char* buf, size_t max, size_t& n);

  // Wakes a blocked read or send on another thread (the fd stays open).
  void shutdown() noexcept;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  void close() noexcept;
  int wait_for(short events);  // 1 ready, 0 timed out

  int fd_ = -1;
  int timeout_ms_ = 0;
};

// Bytes from the system's secure random source.
std::string secure_random_bytes(size_t n);

}  // namespace gv::device
