/*
 * ASCII-only text helpers: case lowering, trimming, percent-encoding, Base64 in both directions,
 * device wire ids and numeric version keys. Every function keeps no state and works byte by byte,
 * so bytes above 0x7F are never reinterpreted through a locale. b64id builds on base64_encode, and
 * vtuple gives the keys that version_newer compares.
 */
#include "common/text.h"

#include <stdexcept>

namespace gv {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // A plain range test, so bytes of multibyte UTF-8 sequences, all at or above 0x80, fail it and
    // stay untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  // When every character is in chars, or s is empty, the result is an empty view rather than a
  // view into s.
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos once first exists; for "  ab " first is 2, last is 3, length
  // 2.
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Example: "a b/é" becomes "a%20b/%C3%A9"; each byte of a UTF-8 sequence is encoded on its
    // own, high nibble first.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Only whole three-byte groups here; the one or two trailing bytes are handled below.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // Example: "ab" gives "YWI=" and a single "a" gives "YQ==".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Unpadded input is refused, not completed: "YQ" throws.
  if (text.size() % 4 != 0) throw std::invalid_argument("bad base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      // "=" counts only in the third or fourth place of the last group, so "YQ==" decodes to "a",
      // while "=" anywhere earlier is a bad character.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        throw std::invalid_argument("bad base64 character");
      }
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    // One "=" keeps two bytes, two keep one: "YWI=" yields "ab".
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string b64id(long long id) { return base64_encode(std::to_string(id)); }

VersionKey vtuple(std::string_view version) {
  VersionKey key;
  size_t start = 0;
  // The <= lets an empty piece after a trailing "." still be visited; "" gives an empty key.
  while (start <= version.size()) {
    size_t end = version.find('.', start);
    if (end == std::string_view::npos) end = version.size();
    const std::string_view piece = version.substr(start, end - start);
    bool digits = !piece.empty();
    for (char c : piece) digits = digits && c >= '0' && c <= '9';
    // Non-numeric pieces are skipped without ending the key: "1.10.beta.2" gives {1, 10, 2}, which
    // compares above "1.2" as {1, 2}.
    if (digits) {
      long long n = 0;
      for (char c : piece) n = n * 10 + (c - '0');  // versions are short; no overflow in practice
      key.push_back(n);
    }
    start = end + 1;
  }
  return key;
}

}  // namespace gv
