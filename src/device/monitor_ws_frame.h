#pragma once
// WebSocket framing for the player-state subscription, apart from sockets so
// that it can be fed bytes directly.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gv::device {

// One text frame from the client: FIN + text opcode, the mask bit, the
// shortest length form, the 4-byte key, then the payload XOR the key.
std::string ws_client_frame(std::string_view payload, const std::string& mask_key);

struct WsFrame {
  int opcode = 0;
  std::string payload;
};

// Takes complete frames out of the bytes read so far. The FIN and reserved
// bits are not looked at; a masked frame's key is stepped over (and applied).
// A frame announcing more than max_frame bytes throws WsFrameTooLarge, so the
// buffer never grows beyond one bounded frame plus one read.
class WsFrameTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WsFrameParser {
 public:
  static constexpr std::uint64_t kDefaultMaxFrame = 16u << 20;
  explicit WsFrameParser(std::uint64_t max_frame = kDefaultMaxFrame) : max_frame_(max_frame) {}

  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next complete frame, or nothing until more bytes arrive.
  std::optional<WsFrame> next();
  [[nodiscard]] size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;  // start of the unparsed bytes
  std::uint64_t max_frame_;
};

}  // namespace gv::device
