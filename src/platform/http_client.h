#pragma once
// The outbound HTTPS client every cloud call goes through (libcurl).
// Process-wide settings: User-Agent "gigvane-agent/<AGENT_VERSION>", redirects
// followed, certificate and host-name verification on with the client TLS
// context's CA locations, any status outside 2xx is a failure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gv {

// A failed outbound call. `kind()` is a short name of the kind of failure
// ("timeout", "HTTP 404", "TLS", "connect", "DNS", "write", ...) for log lines
// that want one; what() is a full message.
class HttpError : public std::runtime_error {
 public:
  HttpError(std::string kind, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(std::move(kind)), status_(status) {}
  [[nodiscard]] const std::string& kind() const { return kind_; }
  [[nodiscard]] long status() const { return status_; }  // 0 when no HTTP status was received

 private:
  std::string kind_;
  long status_;
};

// CA locations for verifying servers.
struct CaLocations {
  std::string file;  // PEM bundle; empty: none
  std::string dir;   // hashed certificate folder; empty: none
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Request body: either `body`, or a streamed body of `body_size` bytes read
  // through `body_reader` (returns bytes written into the buffer, 0 at end).
  std::string body;
  std::function<size_t(char* buf, size_t cap)> body_reader;
  std::int64_t body_size = -1;
  // Idle timeout: no byte moving for this long fails the call ("timeout").
  std::chrono::milliseconds idle_timeout{20000};
  // Wall-clock deadline for the whole transfer; none when empty.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Streamed response body: called with each chunk; return false to abort.
  // When unset the body is collected in HttpResponse::body.
  std::function<bool(std::string_view chunk)> on_data;
  // Called once the status and headers are in, before any body chunk.
  std::function<void(long status, std::int64_t content_length)> on_head;
  // Trust these CA locations instead of the process-wide ones (tests).
  std::optional<CaLocations> ca;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;  // empty when on_data consumed it
  [[nodiscard]] std::optional<std::string> header(std::string_view lower_name) const;
};

// Performs the request; throws HttpError on any transport failure, time-out,
// TLS failure or status outside 2xx. Thread-safe; blocks the calling thread.
// Kinds: "timeout" (idle timeout or deadline), "HTTP <code>", "TLS", "DNS",
// "connect", "aborted" (on_data returned false), "write", "network".
// An exception thrown by a callback (body_reader, on_data, on_head) ends the
// transfer and is rethrown unchanged. Redirect bodies never reach on_data;
// a streamed request body cannot be replayed for a redirect that needs it.
HttpResponse https_fetch(const HttpRequest& req);

// Convenience: GET with an idle timeout, body collected.
HttpResponse https_get(const std::string& url, std::chrono::milliseconds timeout);

// CA locations the client TLS context uses, decided once per process on first
// use: when SSL_CERT_FILE or SSL_CERT_DIR is set (not empty), those win, the
// other one keeping OpenSSL's default as OpenSSL itself does; else OpenSSL's
// default store when it holds at least one CA certificate; else the first
// existing fallback ("/etc/ssl/certs/ca-certificates.crt" with "/etc/ssl/certs",
// "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"); else none, which
// leaves libcurl's built-in default.
CaLocations client_ca_locations();

// Replaces the process-wide CA locations (a settings seam: a test points the
// whole process at its own CA). Affects requests started afterwards.
void set_client_ca_locations(CaLocations ca);

// User-Agent sent with every request that does not carry its own;
// "gigvane-agent/<build version>" until the agent sets it when it loads.
void set_user_agent(std::string user_agent);
[[nodiscard]] std::string user_agent();

// Name-resolution overrides in libcurl's "HOST:PORT:ADDRESS" form, for every
// later request (a test seam: reach a loopback server under a public name
// while still checking the certificate against that name). Empty: none.
void set_resolve_overrides(std::vector<std::string> entries);

}  // namespace gv
