// Query strings and numbers as the raw-audio routes read them: form decoding
// of parameters, the second percent-decoding of names and track ids, and the
// whole and decimal number readers. Checks that decoded text is always valid
// UTF-8 and that a whole number read back prints as the digits it came from.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_main/api/api_http.h"

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gv::agent::http;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"sr", "ch", "fmt", "name", "tid", "off", ""}) {
    if (const auto v = form_param(query, name)) {
      if (v->empty() || !valid_utf8(*v)) std::abort();
      if (!valid_utf8(percent_decode(*v))) std::abort();
    }
  }
  if (!valid_utf8(percent_decode(query))) std::abort();
  if (const auto n = parse_whole(query)) {
    // Read back: the digits without sign, zeros and white space match.
    std::string digits;
    for (char c : query) {
      if (c >= '0' && c <= '9') digits += c;
    }
    const size_t nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "0" : digits.substr(nz);
    std::string printed = std::to_string(*n);
    if (!printed.empty() && printed[0] == '-') printed.erase(0, 1);
    if (printed != digits) std::abort();
  }
  (void)parse_decimal(query);
  return 0;
}
