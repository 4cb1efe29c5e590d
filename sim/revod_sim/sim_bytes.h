#pragma once
// Whole numbers appended to byte strings: little-endian for WAV headers and
// deflate's stored blocks, big-endian (network order) for MIDI and PNG chunks
// and DNS messages.

#include <cstdint>
#include <string>

namespace gv::sim {

inline void put16le(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32le(std::string& s, uint32_t v) {
  put16le(s, v & 0xFFFF);
  put16le(s, v >> 16);
}
inline void put16be(std::string& s, unsigned v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}
inline void put32be(std::string& s, uint32_t v) {
  put16be(s, v >> 16);
  put16be(s, v & 0xFFFF);
}

}  // namespace gv::sim
