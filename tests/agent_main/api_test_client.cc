/*
 * Builds raw HTTP requests, sends them to a loopback port over plain TCP or TLS, and parses the
 * bytes that come back into a RawResponse. get and post format the request text; round_trip and
 * round_trip_tls send it and read until the server closes the stream. parse_response then splits
 * out the status line, headers and body. An empty read leaves answered false, which tests use to
 * detect a close without a reply. Header lookup ignores case and keeps the server's order.
 */
#include "agent_main/api_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace gv::agent::test {

namespace {

// Compares ASCII letters without case; the unsigned char cast keeps tolower defined for bytes
// above 127.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early (a refused request); read what it sent
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An interrupted recv is retried. EOF or any other error ends the loop, so the result is
    // whatever arrived before the close.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// Returns the first header whose name matches regardless of case, or nullopt.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ieq(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RawResponse::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// Nothing received means answered stays false and every other field keeps its default.
RawResponse parse_response(std::string raw) {
  RawResponse r;
  r.raw = std::move(raw);
  if (r.raw.empty()) return r;
  r.answered = true;
  // Without a blank line the whole text is taken as the head and body stays empty.
  const size_t end = r.raw.find("\r\n\r\n");
  const std::string head = r.raw.substr(0, end);
  if (end != std::string::npos) r.body = r.raw.substr(end + 4);
  size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  // The code is the three characters after "HTTP/1.0 ", so "HTTP/1.0 404 Not Found" gives 404.
  // Lines of 12 characters or fewer leave status at its default.
  if (r.status_line.size() > 12) r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    // Only "name: value" lines, with a space after the colon, are recorded; other lines are
    // skipped.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return r;
}

// Returns a connected descriptor, or -1 after closing it when connect fails.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RawResponse round_trip(int port, std::string_view request, bool half_close) {
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  send_all(fd, request);
  // Shutting the write side gives the server EOF right after the request, like a client that stops
  // sending.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string raw = read_all(fd);
  ::close(fd);
  return parse_response(std::move(raw));
}

RawResponse round_trip_tls(int port, std::string_view request, const std::string& ca_file,
                         const std::string& server_name) {
  // The peer is verified against only the given CA file. SNI sends server_name, and SSL_set1_host
  // makes verification require the certificate to match it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot load CA");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect");
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  SSL_set1_host(ssl.get(), server_name.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    ::close(fd);
    throw std::runtime_error("TLS handshake or verification failed");
  }
  // The request goes out in one SSL_write, and the answer is read until the TLS stream ends or
  // fails.
  SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  std::string raw;
  char buf[16384];
  while (true) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  ::close(fd);
  return parse_response(std::move(raw));
}

std::string get(std::string_view target, const std::map<std::string, std::string>& headers) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  return r + "\r\n";
}

// Passing content_length false omits the header, for requests that must arrive without one.
std::string post(std::string_view target, std::string_view body, const std::map<std::string, std::string>& headers,
                 bool content_length) {
  std::string r = "POST " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (content_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

}  // namespace gv::agent::test
