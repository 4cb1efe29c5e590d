/*
 * Converts loosely typed JSON values from plans and database rows into integers, booleans, text
 * and wire ids, and turns raw bytes into UTF-8 text. One UTF-8 checker, utf8_seq_len, drives
 * valid_utf8 and utf8_sanitize, and through them decode_reply_text, txt and text_form. int_of_text
 * underlies int_of, which as_bool and wire_id reuse. Binary values are copied into a string first
 * and then follow the same path as text. No state is kept between calls.
 */
#include "device/conversions.h"

#include <cmath>
#include <limits>

#include "common/text.h"

namespace gv::device {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  unsigned cp = 0;
  unsigned min = 0;
  // An ASCII byte is a whole one-byte sequence.
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length; anything below it is an overlong
    // form.
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of s is invalid and nothing past the end is read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Example: C0 80 encodes 0 in two bytes, below min 0x80, so it gives 0; ED A0 80 decodes to the
  // surrogate D800 and also gives 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<long long> int_of_text(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  // At most one sign is taken; "--5" and "+-5" then fail the digit check.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Blank-only text and a lone sign give nothing.
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  constexpr auto kLimit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // The magnitude may reach kLimit + 1, that is 2^63, so the text of the minimum long long can
    // still be read.
    if (v > kLimit + 1) return std::nullopt;
  }
  if (!negative && v > kLimit) return std::nullopt;
  // 2^63 cannot be negated as a long long, so it maps straight to min(); smaller magnitudes are
  // negated normally.
  if (negative) return v == kLimit + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
  return static_cast<long long>(v);
}

std::string binary_bytes(const Json& v) {
  const auto& bin = v.get_binary();
  return std::string(bin.begin(), bin.end());
}

}  // namespace

std::optional<long long> int_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<unsigned long long>();
      // Unsigned values above the long long maximum fail instead of wrapping to a negative number.
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(v.get<double>());
    // Bounds of ±9.2e18 lie just inside the long long range, so the cast below is defined; NaN and
    // infinities fail.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  // Text goes through int_of_text, so the text "1.5" fails even though the number 1.5 gives 1.
  if (v.is_string()) return int_of_text(v.get_ref<const std::string&>());
  if (v.is_binary()) return int_of_text(binary_bytes(v));
  return std::nullopt;
}

std::string text_form(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return dump_json(v);
  if (v.is_number_float()) {
    std::string out;
    append_float_text(out, v.get<double>());
    return out;
  }
  // Binary bytes become text with every invalid UTF-8 sequence replaced.
  if (v.is_binary()) return utf8_sanitize(binary_bytes(v));
  return json_text(v);
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_seq_len(s, i);
    // Each bad byte gets its own U+FFFD and scanning resumes at the next byte: E2 82 41 gives two
    // U+FFFD, then "A".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // c >> 6 is 2 or 3 here, so the lead byte is C2 or C3; 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string decode_reply_text(std::string_view bytes) {
  // A body with any invalid sequence is reread wholly as Latin-1, never mixed with UTF-8 parts.
  return valid_utf8(bytes) ? std::string(bytes) : latin1_to_utf8(bytes);
}

std::string escaped_excerpt(std::string_view bytes, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // max_bytes limits the input, not the output: one byte can print as four characters, so 120
  // bytes may give up to 480.
  for (unsigned char c : bytes.substr(0, max_bytes)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Json txt(const Json& v) {
  if (v.is_string()) return utf8_sanitize(v.get_ref<const std::string&>());
  if (v.is_binary()) return utf8_sanitize(binary_bytes(v));
  return v;
}

std::optional<bool> as_bool(const Json& v) {
  // Null and empty text are settled here because int_of would fail on both.
  if (v.is_null()) return false;
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return false;
  const auto i = int_of(v);
  // Examples: "0" is false, "2" true, 0.5 truncates to 0 and so is false, "yes" fails.
  if (!i) return std::nullopt;
  return *i != 0;
}

std::optional<Json> as_boolarr(const Json& v) {
  if (v.is_array()) return v;
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_binary()) {
    text = binary_bytes(v);
  } else {
    return std::nullopt;
  }
  try {
    Json parsed = parse_json(text);
    // The text "null" parses but counts as no value.
    if (parsed.is_null()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> wire_id(const Json& v) {
  const auto i = int_of(v);
  if (!i) return std::nullopt;
  // Example: 5 and " 5" both give b64id(5), the Base64 of "5", which is "NQ==".
  return b64id(*i);
}

}  // namespace gv::device
