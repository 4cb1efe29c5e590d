// Listeners and connections: one thread per accepted socket, and the device
// dropping off the network.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "revod_sim/sim_device.h"
#include "revod_sim/sim_net.h"

namespace gv::sim {

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(30);

}  // namespace

void RevodSim::Impl::spawn(int fd, bool ws) {
  std::lock_guard lk(conn_mu);
  for (auto it = conns.begin(); it != conns.end();) {  // reap finished connections
    if (it->done->load()) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
  open_fds.insert(fd);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, fd, ws, done] {
    set_io_timeout(fd, kIoTimeout);
    try {
      if (ws) {
        serve_ws(fd);
      } else {
        serve_http(fd);
      }
    } catch (const std::exception& e) {
      log_line(std::string("connection failed: ") + e.what());
    }
    std::lock_guard lk2(conn_mu);
    open_fds.erase(fd);
    close_fd(fd);
    done->store(true);
  });
  conns.push_back(Conn{std::move(t), done});
}

void RevodSim::Impl::accept_loop(int lfd, bool ws) {
  for (;;) {
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {lfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lk(mu);
      if (is_offline()) {  // gone from the network: every connection is reset
        reset_on_close(fd);
        close_fd(fd);
        continue;
      }
      if (rebooting) {  // a rebooting device accepts nothing useful
        close_fd(fd);
        continue;
      }
    }
    spawn(fd, ws);
  }
}

bool RevodSim::Impl::is_offline() const {
  return offline || (offline_until && std::chrono::steady_clock::now() < *offline_until);
}

// The device drops off the network: open connections die, new ones are
// reset, for `how_long` (zero: until set_offline(false)).
void RevodSim::Impl::go_offline(std::chrono::milliseconds how_long) {
  {
    std::lock_guard lk(mu);
    if (how_long.count() > 0) {
      offline_until = std::chrono::steady_clock::now() + how_long;
    } else {
      offline = true;
    }
  }
  for (const auto& c : clients()) ::shutdown(c->fd, SHUT_RDWR);
}

}  // namespace gv::sim
