/*
 * Builds and parses the server side of WebSocket framing. It covers the handshake's accept value,
 * outgoing frames (never masked, always final) and incoming frames taken one at a time off the
 * front of a buffer that the caller keeps filling.
 */
#include "revod_sim/sim_ws.h"

#include <openssl/sha.h>

#include "common/text.h"

namespace gv::sim {

std::string ws_accept_key(std::string_view client_key) {
  // The client key plus the fixed GUID of RFC 6455 is hashed with SHA-1 and the digest
  // base64-encoded, so a client can check that the server understood the upgrade.
  const std::string in = std::string(client_key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string ws_frame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | (opcode & 0x0F));
  const uint64_t n = payload.size();
  // Short lengths fit in the second byte; 126 means a 16-bit big-endian length follows and 127 a
  // 64-bit one, e.g. 300 bytes gives 126, 0x01, 0x2C.
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int k = 7; k >= 0; --k) f += static_cast<char>((n >> (8 * k)) & 0xFF);
  }
  f.append(payload);
  return f;
}

std::optional<WsFrame> ws_take_frame(std::string& buf, uint64_t limit, bool& too_big) {
  too_big = false;
  if (buf.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(buf[0]);
  const auto b1 = static_cast<unsigned char>(buf[1]);
  WsFrame fr;
  fr.fin = (b0 & 0x80) != 0;
  fr.opcode = b0 & 0x0F;
  fr.masked = (b1 & 0x80) != 0;
  uint64_t len = b1 & 0x7F;
  size_t head = 2;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    len = (static_cast<uint64_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
    head = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::nullopt;
    len = 0;
    for (size_t k = 2; k < 10; ++k) len = (len << 8) | static_cast<unsigned char>(buf[k]);
    head = 10;
  }
  // The announced length is checked before waiting for the payload, so an oversized frame is
  // refused without buffering it.
  if (len > limit) {
    too_big = true;
    return std::nullopt;
  }
  const size_t key_at = head;
  if (fr.masked) head += 4;
  // Nothing is removed from buf until the whole frame is there, so a partial frame is parsed again
  // from its start after more bytes arrive.
  if (buf.size() < head + len) return std::nullopt;
  fr.payload = buf.substr(head, static_cast<size_t>(len));
  if (fr.masked) {
    // Each payload byte is XORed with key byte i % 4 of the four key bytes that follow the length.
    for (size_t i = 0; i < fr.payload.size(); ++i) fr.payload[i] = static_cast<char>(fr.payload[i] ^ buf[key_at + i % 4]);
  }
  buf.erase(0, head + static_cast<size_t>(len));
  return fr;
}

}  // namespace gv::sim
