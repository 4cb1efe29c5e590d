/*
 * Builds masked client text frames and takes complete frames out of a growing byte buffer.
 * WsFrameParser keeps every fed byte in buf_, and pos_ marks where the unparsed bytes begin.
 * next() moves pos_ only once a whole frame is present, so a caller feeds bytes and then calls
 * next() until it returns nothing.
 */
#include "device/monitor_ws_frame.h"

namespace gv::device {

std::string ws_client_frame(std::string_view payload, const std::string& mask_key) {
  std::string frame;
  // 14 covers the largest header: 2 bytes, 8 length bytes and the 4-byte key.
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(0x81);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    frame += static_cast<char>(0xFE);
    frame += static_cast<char>((n >> 8) & 0xFF);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  // Only the first four bytes of mask_key are sent and used; payload byte i is XORed with key byte
  // i mod 4.
  frame.append(mask_key, 0, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask_key[i % 4]);
  return frame;
}

std::optional<WsFrame> WsFrameParser::next() {
  const std::string_view b = std::string_view(buf_).substr(pos_);
  // Every early return leaves pos_ as it was, so the same header is read again once more bytes
  // arrive.
  if (b.size() < 2) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  WsFrame frame;
  frame.opcode = byte(0) & 0x0F;
  std::uint64_t length = byte(1) & 0x7F;
  size_t header = 2;
  if (length == 126) {
    if (b.size() < 4) return std::nullopt;
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    header = 4;
  } else if (length == 127) {
    if (b.size() < 10) return std::nullopt;
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    header = 10;
  }
  const bool masked = (byte(1) & 0x80) != 0;
  if (masked) header += 4;
  // The size is checked before waiting for the payload, so an oversized frame throws as soon as
  // its length field is read and is never buffered.
  if (length > max_frame_) {
    throw WsFrameTooLarge("The R.Evod announced a WebSocket frame of " + std::to_string(length) +
                          " bytes, more than the " + std::to_string(max_frame_) + " accepted.");
  }
  // When masked, header already counts the 4 key bytes, which is why the key is found at header -
  // 4.
  if (b.size() < header + length) return std::nullopt;
  frame.payload.assign(b.substr(header, static_cast<size_t>(length)));
  if (masked) {
    const std::string_view key = b.substr(header - 4, 4);
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
  }
  pos_ += header + static_cast<size_t>(length);
  // A fully consumed buffer is emptied; otherwise consumed bytes are erased only after more than
  // 65536 have piled up, so the erase cost stays occasional.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return frame;
}

}  // namespace gv::device
