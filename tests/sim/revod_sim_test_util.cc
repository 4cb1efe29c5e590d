/*
 * Client helpers for the simulator tests: `exchange` opens a new TCP connection for each call,
 * sends one raw request, reads until the peer closes or five seconds pass with no data, and splits
 * the reply into status, lowercased headers and body. `get_request` and `post_request` build
 * requests with `Connection: close`, which is what lets `exchange` treat end of stream as end of
 * reply. `unlock` and `gql` send their requests through `exchange`, and `test_wav` and `multipart`
 * build the bodies the tests upload.
 */
#include "revod_sim_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "common/text.h"

namespace gv::sim::test {

RawReply exchange(int port, const std::string& request, const std::string& host) {
  // A host with a colon is taken as an IPv6 literal.
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // A server that never closes ends the read loop after five seconds instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // `MSG_NOSIGNAL` turns a peer that closes mid-send into an error return rather than SIGPIPE,
    // so faults that drop the connection end this loop.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Sending stops on failure, but the reply is still read, so a reset connection yields an empty
    // `raw`.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  RawReply r;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed, and a negative value means an error or the timeout; either ends
    // the reply.
    if (n <= 0) break;
    r.raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // With no blank line, `complete_head` is false, the body stays empty, and the whole text is
  // parsed as the head.
  const size_t end = r.raw.find("\r\n\r\n");
  r.complete_head = end != std::string::npos;
  const std::string head = r.raw.substr(0, end);
  if (r.complete_head) r.body = r.raw.substr(end + 4);
  const size_t s1 = head.find(' ');
  // Status is set only for a "HTTP/1.1 " head; "HTTP/1.1 206 Partial Content" gives 206.
  if (head.rfind("HTTP/1.1 ", 0) == 0 && s1 != std::string::npos) r.status = std::atoi(head.c_str() + s1 + 1);
  // Header lines start after the first CRLF, which skips the status line.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Lowercased names let tests look up "content-length" whatever case the server sent.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      r.headers[name] = value;
    }
    pos = next;
  }
  return r;
}

std::string get_request(const std::string& target, const std::string& extra_headers) {
  return "GET " + target + " HTTP/1.1\r\nHost: revod\r\nConnection: close\r\n" + extra_headers + "\r\n";
}

std::string post_request(const std::string& target, const std::string& content_type, const std::string& body) {
  // `Content-Length` is the byte count, so binary bodies are framed exactly.
  return "POST " + target + " HTTP/1.1\r\nHost: revod\r\nConnection: close\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string token_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The stamp has the shape `is_utc_stamp` accepts, with milliseconds fixed at zero, and is then
  // base64-encoded.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return base64_encode(buf);
}

void unlock(const RevodSim& sim) {
  const RawReply r = exchange(sim.port(), get_request("/transfer_mode?t=" + token_now()));
  // Both the reply and the simulator's own state must show the unlock.
  if (r.status != 200 || !sim.unlocked()) throw std::runtime_error("could not unlock the simulator");
}

Json gql(const RevodSim& sim, const std::string& query, const Json& variables) {
  Json body = {{"query", query}};
  // The "variables" key is sent only when it is not null.
  if (!variables.is_null()) body["variables"] = variables;
  const RawReply r = exchange(sim.port(), post_request("/", "application/json", json_text(body)));
  return parse_json(r.body);
}

std::string test_wav(int frames, int rate) {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  std::string s = "RIFF";
  // The RIFF size is the file size minus 8: a 36-byte rest of the header plus 2 bytes per frame of
  // mono 16-bit PCM.
  le(s, 36 + static_cast<uint32_t>(frames) * 2, 4);
  s += "WAVEfmt ";
  le(s, 16, 4);
  le(s, 1, 2);
  le(s, 1, 2);
  le(s, static_cast<uint32_t>(rate), 4);
  // Byte rate is `rate` × 2, and block align is 2 bytes per frame.
  le(s, static_cast<uint32_t>(rate) * 2, 4);
  le(s, 2, 2);
  le(s, 16, 2);
  s += "data";
  le(s, static_cast<uint32_t>(frames) * 2, 4);
  // Samples form a non-negative ramp that wraps below 32768; frame 400 gives 38800 & 0x7FFF =
  // 6032.
  for (int i = 0; i < frames; ++i) le(s, static_cast<uint32_t>((i * 97) & 0x7FFF), 2);
  return s;
}

std::string multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_field, const std::string& filename, const std::string& ctype,
                      const std::string& data) {
  std::string b;
  for (const auto& [name, value] : fields) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  // Plain fields come first and the one file part comes last, followed by the closing delimiter
  // and CRLF.
  b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" + filename +
       "\"\r\nContent-Type: " + ctype + "\r\n\r\n";
  b += data + "\r\n--" + boundary + "--\r\n";
  return b;
}

}  // namespace gv::sim::test
