#pragma once
// A deliberately plain HTTP client for the listener tests: it writes the exact
// request bytes a test gives it and reads everything until the server closes,
// over TCP or TLS.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gv::agent::test {

struct RawResponse {
  bool answered = false;  // false: the connection closed without a byte
  std::string raw;
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // any case
  [[nodiscard]] std::vector<std::string> header_names() const;
};

// Splits a response into its parts; `answered` false for empty input.
RawResponse parse_response(std::string raw);

// A connected TCP socket to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);

// Sends `request` (half-closing afterwards when `half_close`) and reads until EOF.
RawResponse round_trip(int port, std::string_view request, bool half_close = false);

// The same over TLS: verifies the server's certificate against `ca_file` for
// `server_name` (also sent as SNI). Throws std::runtime_error when the
// handshake or verification fails.
RawResponse round_trip_tls(int port, std::string_view request, const std::string& ca_file,
                         const std::string& server_name);

// Request text helpers.
std::string get(std::string_view target, const std::map<std::string, std::string>& headers = {});
std::string post(std::string_view target, std::string_view body,
                 const std::map<std::string, std::string>& headers = {}, bool content_length = true);

}  // namespace gv::agent::test
