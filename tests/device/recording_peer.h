#pragma once
// A tiny loopback TCP peer for byte-exact tests: it records every byte each
// connection sends and answers with whatever the test's script says.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace gv::device::testing {

// One accepted connection, as seen by a script.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}
  // Reads one HTTP request: the head, then Content-Length body bytes (or
  // until the peer stops sending for `idle`). Returns the raw bytes.
  std::string read_request(std::chrono::milliseconds idle = std::chrono::milliseconds(2000));
  // Reads whatever arrives until `idle` passes without bytes or the peer closes.
  std::string read_for(std::chrono::milliseconds idle);
  // Reads exactly n bytes (or less when the peer closes / idle passes).
  std::string read_exact(size_t n, std::chrono::milliseconds idle = std::chrono::milliseconds(2000));
  void send(std::string_view bytes);
  // Keeps the connection open without sending, until `t` passes or the
  // client closes.
  void hold(std::chrono::milliseconds t);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

class RecordingPeer {
 public:
  using Script = std::function<void(PeerConn&)>;
  // Listens on 127.0.0.1 (or ::1) on a free port; every connection runs the
  // script on its own thread and the bytes each one read are recorded.
  explicit RecordingPeer(Script script, bool ipv6 = false);
  ~RecordingPeer();
  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // The request bytes each connection read, in the order connections came.
  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] int connections() const { return connections_.load(); }

  void record(size_t index, std::string_view bytes);

  // A script that reads one request and answers `reply`, then closes.
  static Script canned(std::string reply);
  // A script taking the n-th reply (by connection order) from a list; the
  // last one repeats.
  static Script sequence(std::vector<std::string> replies);

 private:
  void accept_loop();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A recorded request's body: what follows its head.
std::string body_of(const std::string& request);

// "HTTP/1.1 <status> OK" with Content-Length and the given extra header lines.
std::string http_reply(int status, std::string_view body, std::string_view extra_headers = "");

}  // namespace gv::device::testing
