#pragma once
// Socket and HTTP helpers of the device simulator (POSIX).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"

namespace gv::sim {

// A bound, listening TCP socket. "::" listens dual-stack; "addr%iface" sets
// the scope of a link-local address. Throws std::runtime_error.
int listen_tcp(const std::string& address, int port, int* bound_port);

// Writes everything; false when the peer went away.
bool send_all(int fd, std::string_view data);
void set_io_timeout(int fd, std::chrono::milliseconds t);
void close_fd(int fd);
// Makes the socket's close a reset instead of an orderly end (a device that
// dropped off the network).
void reset_on_close(int fd);
// Reads until a request head's blank line and returns the head without it;
// the bytes read after it are left in `rest`. nullopt when the peer closed,
// went idle or sent more than 64 KiB without one.
std::optional<std::string> read_head(int fd, std::string& rest);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point t);
std::string status_text(int status);
// What the simulator's HTTP parsing trims from header names and values.
inline constexpr std::string_view kHttpBlanks = " \t\r\n";
std::string url_decode(std::string_view s);

// A parsed request head.
struct RequestHead {
  std::string method, target, path, version;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};
// Parses the head (without the blank line); nullopt when it is not HTTP.
std::optional<RequestHead> parse_request_head(std::string_view head);

// A single byte range of "Range: bytes=..." against a body of `size` bytes.
struct ByteRange {
  bool satisfiable = true;
  size_t first = 0, last = 0;  // inclusive
};
// nullopt when the header is absent, not a bytes range or a multi-range
// (those are answered whole).
std::optional<ByteRange> parse_range(std::string_view value, size_t size);

}  // namespace gv::sim
