#pragma once
// The HTTP/1.0 layer under the loopback API: reading one request head from a
// connection, the HTTP layer's own error answers, response framing, and form
// decoding of query strings. Internal to the listeners.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/version.h"

namespace gv::agent::http {

// A byte stream to one client (plain TCP or TLS). Blocking; used by one thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `cap` bytes; 0 at the end of the stream. Throws ConnectionError.
  virtual size_t read_some(char* buf, size_t cap) = 0;
  // All bytes. Throws ConnectionError.
  virtual void write_all(std::string_view bytes) = 0;
  // Ends the exchange: flushes the answer, tells the client no more is coming,
  // discards what the client still sends for a short while (so that unread
  // request bytes do not turn the close into a reset that destroys the
  // answer), and closes. Never throws.
  virtual void finish() noexcept = 0;
  // The client's address as "ip:port".
  [[nodiscard]] virtual const std::string& peer() const = 0;
};

// The client went away or the connection broke (reset, aborted, broken pipe,
// end of stream in the middle of a request, a failed TLS handshake). Dropped
// without a report.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request the HTTP layer refuses with one of its own error answers.
class HttpLayerError : public std::runtime_error {
 public:
  HttpLayerError(int status, const std::string& explain)
      : std::runtime_error(explain), status_(status) {}
  [[nodiscard]] int status() const { return status_; }

 private:
  int status_;
};

inline constexpr size_t kMaxRequestLine = 65536;
inline constexpr size_t kMaxHeaderBytes = 65536;
inline constexpr size_t kMaxHeaders = 100;

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  // The first header with this name (any case); nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::string path() const;   // target up to the first "?"
  [[nodiscard]] std::string query() const;  // after the first "?"; empty when none
};

// Reads and parses the request line and headers. Bytes after the head that
// were already received are left in `rest` (the start of the body).
// Returns nullopt when the client closed before sending a request line.
// Throws HttpLayerError for malformed or oversized heads and unsupported
// methods (only GET, POST and OPTIONS are served), ConnectionError when the
// connection breaks.
std::optional<RequestHead> read_head(Stream& stream, std::string& rest);

// Reads the request body of `length` bytes, `rest` first.
// Throws ConnectionError when the stream ends early.
std::string read_body(Stream& stream, std::string& rest, std::uint64_t length);

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // after Server and Date
  std::string body;
};

// "HTTP/1.0 <status> <reason>", Server, Date, then the response's headers, the
// blank line and the body.
std::string serialize(const Response& r);

// The HTTP layer's own answer for a refused request.
Response error_response(int status, std::string_view explain);

std::string_view reason_phrase(int status);
// The Date header's value for now: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date();

inline constexpr std::string_view kServerHeader = "gigvane-agent/" GV_AGENT_VERSION;

// Form decoding of a query string ("+" as a space, percent escapes, UTF-8 with
// invalid bytes replaced by U+FFFD): the first non-empty value of `name`.
std::optional<std::string> form_param(std::string_view query, std::string_view name);

// Percent-decoding ("+" kept), then invalid UTF-8 replaced by U+FFFD.
std::string percent_decode(std::string_view s);

// Parses a whole number: optional surrounding white space, optional sign, digits.
std::optional<long long> parse_whole(std::string_view s);
// Parses a decimal number (also exponent form, "inf" and "nan").
std::optional<double> parse_decimal(std::string_view s);

}  // namespace gv::agent::http
