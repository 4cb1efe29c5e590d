// Binding the loopback port: refused while another process listens on it,
// taken at once after that process exits (even with its closed connections
// still lingering), with the retry bridging the hand-over.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "agent_main/api_fixture.h"

namespace gv::agent::test {
namespace {

using namespace std::chrono_literals;

// Another agent: a child process that listens on a port, serves one
// connection by closing it (so the port is left with a TIME_WAIT entry), and
// exits when told to.
class OtherProcess {
 public:
  OtherProcess() {
    int to_parent[2], from_parent[2];
    if (::pipe(to_parent) != 0 || ::pipe(from_parent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(to_parent[0]);
      ::close(from_parent[1]);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      const int port = ntohs(addr.sin_port);
      if (::write(to_parent[1], &port, sizeof port) != sizeof port) ::_exit(1);
      const int conn = ::accept(fd, nullptr, nullptr);
      ::close(conn);  // the server side closes first: TIME_WAIT on this port
      char c;
      while (::read(from_parent[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(from_parent[0]);
    stop_fd_ = from_parent[1];
    if (::read(to_parent[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(to_parent[0]);
    // One connection, closed by the child.
    const int fd = connect_loopback(port_);
    char c;
    while (fd >= 0 && ::read(fd, &c, 1) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  ~OtherProcess() { exit(); }
  void exit() {
    if (pid_ <= 0) return;
    ::close(stop_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
};

ApiConfig config_for(int port) {
  ApiConfig c;
  c.settings.port = port;
  c.ops = std::make_shared<Operations>();
  c.log = std::make_shared<Logger>(Logger::Options{.dir = {}, .to_stdout = false});
  return c;
}

TEST(ApiBindTest, RefusedWhileAnotherProcessListensTakenAfterItExits) {
  OtherProcess other;
  ASSERT_GT(other.port(), 0);
  const int port = other.port();

  // Held for the whole (shortened) retry window: no listener.
  EXPECT_EQ(start_server(config_for(port), BindOptions{.deadline = 600ms, .pause = 100ms}), nullptr);

  // The retry takes the port once the other process has gone.
  auto pending = std::async(std::launch::async, [port] {
    return start_server(config_for(port), BindOptions{});
  });
  std::this_thread::sleep_for(300ms);
  other.exit();
  const std::unique_ptr<Listener> listener = pending.get();
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->port(), port);
  EXPECT_EQ(round_trip(port, get("/ping")).status, 200);
}

TEST(ApiBindTest, FreePortAfterExitBindsOnFirstAttempt) {
  OtherProcess other;
  const int port = other.port();
  other.exit();
  // No retry at all: the lingering closed connection must not block the bind.
  const auto listener = start_server(config_for(port), BindOptions{.deadline = 0ms, .pause = 0ms});
  ASSERT_NE(listener, nullptr);
  // A second listener on the same port in this process is refused too.
  EXPECT_EQ(start_server(config_for(port), BindOptions{.deadline = 0ms, .pause = 0ms}), nullptr);
}

}  // namespace
}  // namespace gv::agent::test
