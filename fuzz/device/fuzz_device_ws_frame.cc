// Feeds arbitrary bytes, cut into reads at data-chosen points, to the
// WebSocket frame parser with a small frame bound, and checks that it never
// holds more than one bounded frame plus one read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/monitor_ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 32;
  constexpr std::uint64_t kBound = 4096;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  gv::device::WsFrameParser parser(kBound);
  try {
    for (size_t pos = 0; pos < bytes.size(); pos += step) {
      parser.feed(bytes.substr(pos, step));
      while (auto frame = parser.next()) {
        if (frame->payload.size() > kBound || frame->opcode < 0 || frame->opcode > 15) std::abort();
      }
      if (parser.buffered() > kBound + 14 + step) std::abort();
    }
  } catch (const gv::device::WsFrameTooLarge&) {
  }
  return 0;
}
