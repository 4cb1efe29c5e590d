#include "agent_main/reaper/reaper_safe_name.h"

#include <glib.h>

#include "common/text.h"
#include "platform/sha256.h"

namespace gv::agent {

namespace {

// A name component stays within file systems' 255-byte limit with room to
// spare. A longer name is cut and marked with a digest of the whole name.
constexpr size_t kMaxBytes = 200;
constexpr size_t kDigestChars = 12;

bool kept(gunichar c) {
  if (c == ' ' || c == '-' || c == '_') return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The longest prefix of valid UTF-8 text `s` of at most `max` bytes.
std::string cut_at_character(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // not inside a character
  return s.substr(0, n);
}

}  // namespace

std::string safe_name(std::string_view name) {
  if (name.empty()) name = "song";
  std::string out;
  const char* p = name.data();
  const char* const end = name.data() + name.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++p;  // an invalid byte: dropped
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (kept(c)) out.append(p, next);
    p = next;
  }
  out = std::string(trim(out, " "));
  if (out.empty()) return "song";
  if (out.size() <= kMaxBytes) return out;
  // Two long names that share their first bytes keep folders of their own,
  // and one name always gets the same folder.
  const std::string digest = sha256_hex(out).substr(0, kDigestChars);
  const std::string head = cut_at_character(out, kMaxBytes - 1 - kDigestChars);
  return std::string(trim(head, " ")) + "-" + digest;
}

}  // namespace gv::agent
