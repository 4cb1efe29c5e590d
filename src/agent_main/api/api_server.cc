#include "agent_main/api/api_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <list>
#include <system_error>
#include <unordered_map>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_main/api/api_handler.h"
#include "agent_main/api/api_listener.h"
#include "agent_main/api/api_pool.h"
#include "common/json.h"

namespace gv::agent {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string peer_text(const sockaddr_in& addr) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Connections open at once on one listener never exceed what half the
// process's descriptors allow: the other half stays for everything else.
size_t connection_bound(size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  const size_t half = files.rlim_cur > 256 ? static_cast<size_t>(files.rlim_cur - 256) / 2 : 16;
  return std::max<size_t>(16, std::min(wanted, half));
}

// The accept loop and the connections whose request head has not arrived yet,
// on one thread with epoll; complete requests go to the serving threads.
//
// Bounds: each connection gets `head_timeout` from its accept for the TLS
// handshake and the whole head; at most `max_connections` are open at once
// (waiting for their head, queued or being served). At the bound, the
// connection that has waited longest for its head is closed to make room;
// when every open connection is being served, new ones wait in the kernel's
// backlog until one ends. Idle or dripping sockets therefore cost a few
// bytes each and no thread, and never keep /ping from being answered.
class Listening final : public Listener {
 public:
  Listening(Fd listen_fd, int port, std::shared_ptr<const Handler> handler, TlsContext tls, const ServeLimits& limits)
      : listen_(std::move(listen_fd)),
        port_(port),
        tls_(std::move(tls)),
        limits_(limits),
        max_open_(connection_bound(limits.max_connections)),
        pool_(ServePool::create(std::move(handler), limits.max_threads, limits.idle_thread_exit)) {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (epoll_.get() < 0 || wake_.get() < 0) throw std::system_error(errno, std::generic_category(), "epoll");
    watch(listen_.get(), EPOLLIN, kListenTag);
    watch(wake_.get(), EPOLLIN, kWakeTag);
    thread_ = std::thread([this] { loop(); });
  }

  ~Listening() override {
    stop_loop();
    pool_->close();  // queued connections are still served; then the threads end
    pool_->wait_ended(Clock::time_point::max());
  }

  [[nodiscard]] int port() const override { return port_; }

  bool shutdown(std::chrono::milliseconds grace) override {
    const auto deadline = Clock::now() + grace;
    stop_loop();
    const bool drained = pool_->drain(deadline);
    pool_->close();
    return pool_->wait_ended(deadline) && drained;
  }

  [[nodiscard]] ListenerStats stats() const override {
    return ListenerStats{.waiting = waiting_.load(), .serving = pool_->open(), .threads = pool_->threads()};
  }

 private:
  static constexpr uint64_t kListenTag = 0;
  static constexpr uint64_t kWakeTag = 1;

  struct Pending {
    uint64_t tag;
    Incoming conn;
    Clock::time_point deadline;
  };
  using Iter = std::list<Pending>::iterator;

  void watch(int fd, uint32_t events, uint64_t tag, int op = EPOLL_CTL_ADD) const {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_.get(), op, fd, &ev);
  }

  void stop_loop() {
    std::call_once(stopped_, [this] {
      stop_.store(true);
      const uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      if (thread_.joinable()) thread_.join();
      by_tag_.clear();
      pending_.clear();  // closes every connection still waiting for its head
      waiting_.store(0);
      listen_.reset();   // the port is free from here on
    });
  }

  // Stops watching a waiting connection; the caller closes or hands it on.
  void forget(Iter it) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->conn.fd(), nullptr);
    by_tag_.erase(it->tag);
  }

  void close_pending(Iter it) {
    forget(it);
    pending_.erase(it);
    waiting_.store(pending_.size());
  }

  [[nodiscard]] size_t open() const { return pending_.size() + pool_->open(); }

  // Makes room for one more connection; false when every open connection is
  // being served.
  bool make_room() {
    if (open() < max_open_) return true;
    if (pending_.empty()) return false;
    close_pending(pending_.begin());  // the one that has waited longest
    return true;
  }

  void pause_accepting(bool pause) {
    if (paused_ == pause) return;
    paused_ = pause;
    watch(listen_.get(), pause ? 0u : static_cast<uint32_t>(EPOLLIN), kListenTag, EPOLL_CTL_MOD);
  }

  void accept_ready() {
    while (!stop_.load()) {
      if (!make_room()) {
        pause_accepting(true);
        return;
      }
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      const int conn =
          ::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: wait for running connections to end.
        if (errno != EAGAIN && errno != EWOULDBLOCK) pause_accepting(true);
        return;
      }
      const uint64_t tag = next_tag_++;
      pending_.push_back(Pending{tag, Incoming(Fd(conn), peer_text(addr), tls_), Clock::now() + limits_.head_timeout});
      const Iter it = std::prev(pending_.end());
      by_tag_.emplace(tag, it);
      waiting_.store(pending_.size());
      watch(conn, EPOLLIN, tag);
      step(it);  // most clients send their request with the connection
    }
  }

  void step(Iter it) {
    switch (it->conn.advance()) {
      case Incoming::State::reading:
        watch(it->conn.fd(), EPOLLIN, it->tag, EPOLL_CTL_MOD);
        return;
      case Incoming::State::writing:
        watch(it->conn.fd(), EPOLLOUT, it->tag, EPOLL_CTL_MOD);
        return;
      case Incoming::State::closed:
        close_pending(it);
        return;
      case Incoming::State::ready: {
        forget(it);
        ServePool::Job job;
        job.stream = std::move(it->conn).into_stream(job.rest, limits_.io_timeout);
        pending_.erase(it);
        waiting_.store(pending_.size());
        pool_->submit(std::move(job));
        return;
      }
    }
  }

  void loop() {
    std::vector<epoll_event> events(256);
    while (!stop_.load()) {
      int timeout = -1;
      if (!pending_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60000));
      }
      if (paused_) timeout = timeout < 0 ? 20 : std::min(timeout, 20);  // room may have freed up
      const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n && !stop_.load(); ++i) {
        const uint64_t tag = events[static_cast<size_t>(i)].data.u64;
        if (tag == kListenTag) {
          accept_ready();
        } else if (tag == kWakeTag) {
          uint64_t v = 0;
          (void)!::read(wake_.get(), &v, sizeof v);
        } else if (const auto found = by_tag_.find(tag); found != by_tag_.end()) {
          step(found->second);  // not closed earlier in this batch
        }
      }
      const auto now = Clock::now();
      while (!pending_.empty() && pending_.front().deadline <= now) close_pending(pending_.begin());
      if (paused_ && open() < max_open_) {
        pause_accepting(false);
        accept_ready();
      }
    }
  }

  Fd listen_;
  const int port_;
  const TlsContext tls_;
  const ServeLimits limits_;
  const size_t max_open_;
  const std::shared_ptr<ServePool> pool_;
  Fd epoll_;
  Fd wake_;
  std::list<Pending> pending_;  // accept order, which is deadline order; loop thread only
  std::unordered_map<uint64_t, Iter> by_tag_;
  uint64_t next_tag_ = 2;
  bool paused_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> waiting_{0};
  std::once_flag stopped_;
  std::thread thread_;
};

// One bind attempt: a listening socket on (HOST, port), or -1 with errno set.
// SO_REUSEADDR lets a restarted agent bind while the old connections linger
// in TIME_WAIT; without SO_REUSEPORT a port another process listens on stays
// refused.
int try_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

// The process's listeners, kept for its whole life and stopped only on the
// way out. Never destroyed: no static destructor runs while threads serve.
struct ProcessListeners {
  std::mutex mu;
  std::vector<std::unique_ptr<Listener>> listeners;
  bool stopped = false;
};
ProcessListeners& process_listeners() {
  static auto* kept = new ProcessListeners();
  return *kept;
}

}  // namespace

void ignore_sigpipe() {
  // A client that goes away while its answer is written must not end the
  // process; writes then fail with EPIPE and the connection is dropped.
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

std::unique_ptr<Listener> bind_listener(ApiConfig config, const BindOptions& bind, bool tls_port, TlsContext tls) {
  ignore_sigpipe();
  const int want = tls_port ? config.settings.tls_port : config.settings.port;
  const auto deadline = Clock::now() + bind.deadline;
  int fd = -1;
  while ((fd = try_bind(want)) < 0) {
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(bind.pause);
  }
  Fd listen_fd(fd);
  const int port = bound_port(fd);
  (tls_port ? config.settings.tls_port : config.settings.port) = port;
  const ServeLimits limits = config.limits;
  auto handler = std::make_shared<const Handler>(std::move(config));
  return std::make_unique<Listening>(std::move(listen_fd), port, std::move(handler), std::move(tls), limits);
}

ApiConfig process_api_config(const Settings& s) {
  return ApiConfig{.settings = s,
                   .amp_present = amp_engine_present(),
                   .ops = shared_operations(),
                   .update = {},
                   .log = std::shared_ptr<const Logger>(&process_logger(), [](const Logger*) {}),
                   .limits = {}};
}

std::unique_ptr<Listener> start_server(const ApiConfig& config, const BindOptions& bind) {
  return bind_listener(config, bind, false, nullptr);
}

std::unique_ptr<Listener> start_server(const Settings& s) { return start_server(process_api_config(s)); }

void keep_for_process(std::unique_ptr<Listener> listener) {
  if (!listener) return;
  ProcessListeners& kept = process_listeners();
  std::lock_guard lock(kept.mu);
  // One that comes up while the process is on its way out never serves.
  if (kept.stopped) listener->shutdown(std::chrono::milliseconds(0));
  kept.listeners.push_back(std::move(listener));
}

bool stop_process_listeners(std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  ProcessListeners& kept = process_listeners();
  std::lock_guard lock(kept.mu);
  kept.stopped = true;
  bool drained = true;
  for (const auto& l : kept.listeners) {
    const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    drained = l->shutdown(left) && drained;
  }
  return drained;
}

void raise_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

bool agent_answers_ping(int port, std::chrono::milliseconds timeout) {
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return false;
  const Fd fd(raw);
  const auto ms = timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(raw, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, std::string(HOST).c_str(), &addr.sin_addr);
  if (::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  const std::string request = "GET /ping HTTP/1.0\r\nHost: " + std::string(HOST) + ":" + std::to_string(port) + "\r\n\r\n";
  if (::send(raw, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string answer;
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (answer.size() < (64u << 10) && Clock::now() < deadline) {
    const ssize_t n = ::recv(raw, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  const size_t body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) return false;
  try {
    const Json ping = parse_json(answer.substr(body + 4));
    return ping.is_object() && ping.value("agent", Json()) == "gigvane";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace gv::agent
