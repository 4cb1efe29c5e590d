#pragma once
// A loopback HTTPS peer standing in for the cloud service in tests.
//
// It listens on 127.0.0.1 on an ephemeral port and speaks HTTP/1.1 over real
// TLS. At start it makes a throw-away CA (EC P-256) and a server certificate
// for "localhost", "127.0.0.1" and any extra DNS names asked for, and writes
// the CA certificate to ca_file() so a client can trust it (SSL_CERT_FILE, or
// gv::CaLocations{.file = sim.ca_file()}).
//
// Routes are exact (method, path) pairs; the query string is not part of the
// path. Unrouted requests get 404. Handlers run on the connection's thread
// (one thread per connection), so they may block; they must be thread-safe
// when a test makes concurrent requests. Fault switches apply to the next
// requests in arrival order, before routing.
//
// All methods are thread-safe. The destructor closes every connection and
// waits for the connection threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gv::sim {

struct SimRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  // Set when the body was larger than Options::spool_bytes: the body is then in
  // this file (removed after the handler returns unless the handler moved it)
  // and `body` is empty.
  std::optional<std::filesystem::path> body_file;
  // The first header with that (lower-case) name.
  [[nodiscard]] std::optional<std::string> header(std::string_view lower_name) const;
  // A query parameter, percent-decoded ("+" stays "+"); empty when missing.
  [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
};

struct SimResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // When set, the body is this file's contents, streamed with Content-Length.
  std::optional<std::filesystem::path> file;
  // No Content-Length: the body ends when the connection closes.
  bool no_length = false;

  static SimResponse text(int status, std::string body, std::string content_type = "text/plain");
  static SimResponse json(std::string body, int status = 200);
  static SimResponse redirect(std::string location, int status = 302);
};

using SimHandler = std::function<SimResponse(const SimRequest&)>;

// A request as the simulator saw it, for assertions.
struct LoggedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::uint64_t body_size = 0;
  [[nodiscard]] std::optional<std::string> header(std::string_view lower_name) const;
};

struct IssuedCert {
  std::string cert_pem;  // the leaf certificate, signed by the simulator's CA
  std::string key_pem;   // its private key (PKCS#8 PEM)
};

class CloudSim {
 public:
  struct Options {
    std::vector<std::string> extra_names;  // more DNS names in the server certificate
    std::uint64_t body_limit = 1ull << 30;  // largest request body held in memory
    // Request bodies that declare more bytes than this go to a file instead of
    // memory (SimRequest::body_file), whatever their size.
    std::uint64_t spool_bytes = 8ull << 20;
  };

  CloudSim();
  explicit CloudSim(Options opts);
  ~CloudSim();
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  [[nodiscard]] unsigned short port() const;
  // "https://localhost:<port>"
  [[nodiscard]] std::string base_url() const;
  // The CA certificate (PEM) that signed the server certificate.
  [[nodiscard]] const std::filesystem::path& ca_file() const;
  [[nodiscard]] std::string ca_pem() const;

  // Adds or replaces the handler for (method, path). method "*" matches any.
  void route(std::string method, std::string path, SimHandler handler);
  void unroute(const std::string& method, const std::string& path);
  // GET path -> 200 with these bytes.
  void serve_bytes(const std::string& path, std::string bytes,
                   std::string content_type = "application/octet-stream");
  // GET path -> 200 with the file's contents, streamed.
  void serve_file(const std::string& path, std::filesystem::path file,
                  std::string content_type = "application/octet-stream");

  // A certificate for `dns_name` signed by the CA (any test TLS host name).
  [[nodiscard]] IssuedCert issue_cert(const std::string& dns_name) const;

  // Fault switches; each counts requests as they arrive.
  // The next `count` requests are answered with `status` and a short text body.
  void fail_next(int status, int count = 1);
  // Every response waits this long before its first byte (0: none).
  void set_response_delay(std::chrono::milliseconds delay);
  // For the next `count` requests: send the head and `after_bytes` bytes of the
  // body, then close the connection.
  void cut_next(std::uint64_t after_bytes, int count = 1);
  // For the next `count` requests: send the head and `after_bytes` bytes of the
  // body, then send nothing more until `hold` passes or the simulator stops,
  // then close the connection.
  void stall_next(std::uint64_t after_bytes, std::chrono::milliseconds hold, int count = 1);
  // For the next `count` requests: the whole body with its declared length,
  // but every byte from the middle on inverted (a reply damaged on the way).
  void corrupt_next(int count = 1);
  // Every response body goes out in pieces of `chunk_bytes` with `pause`
  // between them (chunk_bytes 0: all at once).
  void set_trickle(std::uint64_t chunk_bytes, std::chrono::milliseconds pause);
  // Clears every fault switch.
  void clear_faults();

  // Requests seen so far, oldest first.
  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gv::sim
