/*
 * Runs a loopback TCP server for tests. It records every byte each accepted connection reads and
 * hands the connection to a script. The constructor binds port 0 so the kernel picks a free port,
 * reads it back, then starts an accept thread. That thread gives each connection a slot in
 * requests_ and its own worker thread. The worker sets two thread-local pointers, so PeerConn's
 * read calls can append to the right slot through record(). The destructor stops the accept loop
 * and joins every worker, so it returns only after each script has returned.
 */
#include "recording_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace gv::device::testing {
namespace {

// Set once per worker thread before the script runs; reads on threads without a peer record
// nothing.
thread_local size_t t_conn_index = 0;
thread_local RecordingPeer* t_peer = nullptr;

// Headers are matched case-insensitively on a lowered copy. A missing header counts as length 0,
// so a GET is done at its blank line.
size_t content_length_of(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading CR LF keeps the match to a header line start; 17 is the length of this needle, so
  // parsing starts just after the colon, and strtoull skips the spaces there.
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace

std::string PeerConn::read_for(std::chrono::milliseconds idle) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    // Ends on idle timeout or poll error; recv returning zero or less below means the client
    // closed or failed.
    if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (t_peer) t_peer->record(t_conn_index, std::string_view(buf, static_cast<size_t>(n)));
  }
  return out;
}

std::string PeerConn::read_exact(size_t want, std::chrono::milliseconds idle) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    // Never asks for more than is still missing, so bytes of a following frame stay in the socket
    // for the next read.
    const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (t_peer) t_peer->record(t_conn_index, std::string_view(buf, static_cast<size_t>(n)));
  }
  return out;
}

std::string PeerConn::read_request(std::chrono::milliseconds idle) {
  std::string out;
  char buf[65536];
  while (true) {
    const size_t head_end = out.find("\r\n\r\n");
    // Checked before each read, so a request that arrived whole in one recv ends without waiting
    // for the idle timeout.
    if (head_end != std::string::npos && out.size() >= head_end + 4 + content_length_of(out.substr(0, head_end))) {
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (t_peer) t_peer->record(t_conn_index, std::string_view(buf, static_cast<size_t>(n)));
  }
  return out;
}

void PeerConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed client fail with an error instead of raising SIGPIPE;
    // the rest of the bytes are then dropped silently.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Incoming bytes are read and thrown away, not recorded, so a client write cannot stall; a poll
// timeout only goes round to recheck the time left.
void PeerConn::hold(std::chrono::milliseconds t) {
  const auto end = std::chrono::steady_clock::now() + t;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
  }
}

RecordingPeer::RecordingPeer(Script script, bool ipv6) : script_(std::move(script)) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind ::1");
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  }
  ::listen(listen_fd_, 64);
  // The address was zero-initialised, so port 0 was bound; getsockname gives the kernel's choice
  // in network byte order, hence ntohs.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Started last, once port_ and listen_fd_ are set, since the loop reads listen_fd_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

RecordingPeer::~RecordingPeer() {
  // shutdown wakes the acceptor from poll at once instead of after its 50 ms timeout; the
  // listening socket is closed only after the join, so the thread never polls a closed descriptor.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // Waits for every script to return, so a script that holds the connection delays the peer's
  // destruction by its hold time.
  for (auto& w : workers_) w.join();
}

void RecordingPeer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll timeout lets the loop see stop_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      // The slot is reserved under the lock before the worker starts, so requests() follows accept
      // order and record() never indexes past the end.
      index = requests_.size();
      requests_.emplace_back();
    }
    ++connections_;
    // workers_ is touched only by this thread and by the destructor after joining it, so it needs
    // no lock.
    workers_.emplace_back([this, fd, index] {
      t_peer = this;
      t_conn_index = index;
      PeerConn conn(fd);
      script_(conn);
      ::close(fd);
    });
  }
}

void RecordingPeer::record(size_t index, std::string_view bytes) {
  std::lock_guard lock(mu_);
  requests_[index].append(bytes);
}

std::vector<std::string> RecordingPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordingPeer::Script RecordingPeer::canned(std::string reply) {
  return [reply = std::move(reply)](PeerConn& c) {
    c.read_request();
    c.send(reply);
  };
}

RecordingPeer::Script RecordingPeer::sequence(std::vector<std::string> replies) {
  // The counter is shared, so every copy of the returned script numbers connections from the same
  // count.
  auto counter = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), counter](PeerConn& c) {
    const size_t i = counter->fetch_add(1);
    c.read_request();
    // The index is clamped, so every connection past the list's end gets the last reply.
    c.send(replies[std::min(i, replies.size() - 1)]);
  };
}

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

std::string http_reply(int status, std::string_view body, std::string_view extra_headers) {
  // The reason phrase is "OK" for every status; extra_headers must end each of its lines with CR
  // LF, because only the blank line is added after it.
  std::string r = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n";
  r += extra_headers;
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace gv::device::testing
