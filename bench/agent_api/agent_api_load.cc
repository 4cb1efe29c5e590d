// Hostile and ordinary clients at once against agent_api_serve (started with
// --echo --tls), for the listener's load test (bench/agent_api/load_test.sh):
//   - plain GET /ping clients that check every answer byte for byte;
//   - POSTs with bodies of up to 64 KiB whose answers must echo their own id;
//   - failed TLS handshakes on the HTTPS port (cut hellos, garbage, resets);
//   - idle sockets held open and reopened when the listener cuts them;
//   - heads dripped a byte a second, and bodies dripped slowly.
// Every request is bounded in time; the run stops by itself.
//   agent_api_load PORT TLS_PORT SECONDS
// Prints one line of counts; exits 1 when an ordinary request went wrong.
//   agent_api_load PORT --idle-ping N
// Holds N idle sockets open, then times 50 /ping requests one after the
// other and prints the median and the slowest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_port = 0;
int g_tls_port = 0;
// Deadline that every worker loop checks before starting another round; a request already in
// flight can run past it, up to its socket timeouts.
Clock::time_point g_until;

// Atomic because several worker threads bump the same counters; main reads them only after joining
// all threads, and only the three *_bad counters decide the exit status.
std::atomic<long> ping_ok{0}, ping_bad{0}, post_ok{0}, post_bad{0}, tls_bad_handshakes{0}, idle_cut{0},
    slow_cut{0}, slow_body_answered{0}, slow_body_bad{0};

// Returns -1 when the socket or the connect fails, and callers treat that as no connection this
// round. The receive and send timeouts make each single recv or send give up after timeout_s
// seconds, so no exchange can hang forever.
int connect_to(int port, int timeout_s = 20) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a send on a socket the
// peer closed into an error instead of SIGPIPE, which would end the process. A return of 0 or
// less, including a timeout, is failure.
bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes, an error occurs or the receive timeout fires, and returns whatever
// arrived. With HTTP/1.0 and no keep-alive, the close marks the end of the answer.
std::string read_all(int fd) {
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One fresh connection per request. An empty string, from a failed connect or send, lacks the
// status line, so every caller counts it as bad.
std::string exchange(const std::string& request) {
  const int fd = connect_to(g_port);
  if (fd < 0) return {};
  std::string answer;
  if (send_all(fd, request)) answer = read_all(fd);
  ::close(fd);
  return answer;
}

// Everything after the first blank line, for example "HTTP/1.0 200 OK\r\nA: b\r\n\r\nxyz" gives
// "xyz". Returns empty when the head never ends.
std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// `expected` is the body main fetched once before the threads started. rfind(prefix, 0) == 0 is a
// prefix test on the status line.
void pinger(const std::string& expected) {
  const std::string req = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n\r\n";
  while (Clock::now() < g_until) {
    const std::string a = exchange(req);
    (a.rfind("HTTP/1.0 200 ", 0) == 0 && body_of(a) == expected ? ping_ok : ping_bad)++;
  }
}

void poster(int id) {
  // Seeding with the id makes each poster's sequence of pad sizes repeat from run to run. Pads run
  // from 0 to 64999 bytes.
  std::mt19937 rng(static_cast<unsigned>(id));
  for (long n = 0; Clock::now() < g_until; ++n) {
    // Tags such as "1-7" are unique across posters and rounds, so an answer that echoes another
    // request's body fails the check below.
    const std::string tag = std::to_string(id) + "-" + std::to_string(n);
    const std::string body = "{\"id\": \"" + tag + "\", \"pad\": \"" + std::string(rng() % 65000, 'p') + "\"}";
    const std::string req = "POST /revod/settings/get HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(g_port) +
                            "\r\nOrigin: https://editor.gigvane.app\r\nContent-Type: application/json\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string a = exchange(req);
    (a.rfind("HTTP/1.0 200 ", 0) == 0 && body_of(a).find("\"id\": \"" + tag + "\"") != std::string::npos ? post_ok
                                                                                                      : post_bad)++;
  }
}

// Payloads cycle by n % 4, and resets fall on n % 3 == 0. Since 3 and 4 share no factor, every
// payload meets every ending within 12 rounds. For example, n=3 sends the empty payload and
// resets, while n=7 sends it and just closes.
void bad_tls() {
  const std::string hellos[] = {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
                                "GET /ping HTTP/1.0\r\n\r\n", std::string("\x16\x03\x01\x00\x05hello", 10), ""};
  for (size_t n = 0; Clock::now() < g_until; ++n) {
    const int fd = connect_to(g_tls_port, 2);
    if (fd < 0) continue;
    send_all(fd, hellos[n % 4]);
    if (n % 3 == 0) {
      // l_onoff 1 with l_linger 0 makes close send RST instead of FIN.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);  // reset
    } else if (n % 4 != 3) {
      read_all(fd);  // the listener drops it
    }
    ::close(fd);
    // Counted even when the send failed; only connect failures go uncounted.
    ++tls_bad_handshakes;
    std::this_thread::sleep_for(2ms);
  }
}

// recv returns 0 on an orderly close, and errors other than EAGAIN/EWOULDBLOCK (such as a reset)
// also count as closed. EAGAIN means the socket is still open and silent.
bool closed_by_server(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Holds up to `count` silent connections and checks them once a second. A failed connect is stored
// as -1 and retried on the next pass, so the vector keeps its size.
void idle_holder(size_t count) {
  std::vector<int> fds;
  while (Clock::now() < g_until) {
    for (int& fd : fds) {
      if (fd >= 0 && closed_by_server(fd)) {
        ::close(fd);
        fd = -1;
        ++idle_cut;
      }
      if (fd < 0) fd = connect_to(g_port);
    }
    while (fds.size() < count) fds.push_back(connect_to(g_port));
    std::this_thread::sleep_for(1s);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

void slow_heads(size_t count) {
  // 132 bytes at one byte a second takes over two minutes. `sent` wraps modulo the head's length,
  // so a surviving connection starts the head over.
  const std::string head = "GET /ping HTTP/1.0\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n";
  struct Slow {
    int fd;
    size_t sent;
  };
  std::vector<Slow> conns;
  while (Clock::now() < g_until) {
    while (conns.size() < count) conns.push_back(Slow{connect_to(g_port), 0});
    for (Slow& s : conns) {
      if (s.fd < 0 || closed_by_server(s.fd) || !send_all(s.fd, head.substr(s.sent % head.size(), 1))) {
        if (s.fd >= 0) {
          ::close(s.fd);
          ++slow_cut;
        }
        s = Slow{connect_to(g_port), 0};
        continue;
      }
      ++s.sent;
    }
    std::this_thread::sleep_for(1s);
  }
  for (const Slow& s : conns) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

// A body of 40 bytes at one byte a second, never silent for long: answered.
void slow_body(int id) {
  // Starts a round only while at least 50 s remain, since sending takes 40 s and the answer comes
  // after that.
  for (long n = 0; Clock::now() + 50s < g_until; ++n) {
    const std::string tag = "slow" + std::to_string(id) + "-" + std::to_string(n);
    std::string body = "{\"id\": \"" + tag + "\"}";
    // Pads to exactly 40 bytes. For example, tag "slow0-0" gives a 17-byte body plus 23 spaces.
    // The min stops the subtraction from wrapping when a long tag already exceeds 40.
    body += std::string(40 - std::min<size_t>(body.size(), 40), ' ');
    // 60 s, because each send and the final read may wait while the listener holds the unfinished
    // request.
    const int fd = connect_to(g_port, 60);
    if (fd < 0) continue;
    bool ok = send_all(fd, "POST /revod/settings/get HTTP/1.0\r\nOrigin: https://editor.gigvane.app\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n");
    for (size_t i = 0; ok && i < body.size(); ++i) {
      ok = send_all(fd, body.substr(i, 1));
      std::this_thread::sleep_for(1s);
    }
    const std::string a = ok ? read_all(fd) : std::string();
    ::close(fd);
    (a.rfind("HTTP/1.0 200 ", 0) == 0 && a.find(tag) != std::string::npos ? slow_body_answered : slow_body_bad)++;
  }
}

}  // namespace

// Stops opening sockets at the first failure and reports fds.size(), the count actually open,
// rather than the count asked for.
int idle_ping(size_t idle) {
  std::vector<int> fds;
  for (size_t i = 0; i < idle; ++i) {
    const int fd = connect_to(g_port);
    if (fd < 0) {
      std::fprintf(stderr, "could not open idle socket %zu\n", i);
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const std::string req = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n\r\n";
  std::vector<double> ms;
  int bad = 0;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    const std::string a = exchange(req);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (a.rfind("HTTP/1.0 200 ", 0) != 0) ++bad;
  }
  // With 50 samples, index 25 is the upper of the two middle values.
  std::sort(ms.begin(), ms.end());
  std::printf("with %zu idle sockets: /ping median %.2f ms, slowest %.2f ms, failed %d of 50\n", fds.size(),
              ms[ms.size() / 2], ms.back(), bad);
  for (int fd : fds) ::close(fd);
  return bad == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  // The idle mode needs exactly four arguments. atoi and atol give 0 for text that is not a
  // number.
  if (argc == 4 && std::string(argv[2]) == "--idle-ping") {
    g_port = std::atoi(argv[1]);
    return idle_ping(static_cast<size_t>(std::atol(argv[3])));
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: agent_api_load PORT TLS_PORT SECONDS\n");
    return 2;
  }
  g_port = std::atoi(argv[1]);
  g_tls_port = std::atoi(argv[2]);
  g_until = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  // This first /ping sets the body every pinger must match. An empty result means no answer at
  // all.
  const std::string expected =
      body_of(exchange("GET /ping HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n\r\n"));
  if (expected.empty()) {
    std::fprintf(stderr, "no /ping answer\n");
    return 1;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(pinger, expected);
  for (int i = 0; i < 2; ++i) threads.emplace_back(poster, i);
  threads.emplace_back(bad_tls);
  threads.emplace_back(bad_tls);
  threads.emplace_back(idle_holder, 1000);
  threads.emplace_back(slow_heads, 40);
  for (int i = 0; i < 4; ++i) threads.emplace_back(slow_body, i);
  for (auto& t : threads) t.join();
  std::printf(
      "ping ok %ld bad %ld | post ok %ld bad %ld | slow bodies answered %ld bad %ld | failed TLS handshakes %ld | "
      "idle sockets cut %ld | slow heads cut %ld\n",
      ping_ok.load(), ping_bad.load(), post_ok.load(), post_bad.load(), slow_body_answered.load(),
      slow_body_bad.load(), tls_bad_handshakes.load(), idle_cut.load(), slow_cut.load());
  // TLS, idle and slow-head counts are only printed; just the ordinary requests decide the status.
  return ping_bad + post_bad + slow_body_bad == 0 ? 0 : 1;
}
