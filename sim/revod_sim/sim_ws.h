#pragma once
// WebSocket framing (RFC 6455) from the server's side.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gv::sim {

// Sec-WebSocket-Accept for a client key.
std::string ws_accept_key(std::string_view client_key);

// An unmasked server frame with FIN set.
std::string ws_frame(int opcode, std::string_view payload);

struct WsFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};
// Takes one complete frame off the front of `buf`; nullopt when more bytes
// are needed. Sets `too_big` for a frame announcing more than `limit` bytes.
std::optional<WsFrame> ws_take_frame(std::string& buf, uint64_t limit, bool& too_big);

}  // namespace gv::sim
