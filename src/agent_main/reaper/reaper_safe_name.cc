#include "agent_main/reaper/reaper_safe_name.h"

#include <glib.h>

namespace gv::agent {

namespace {

constexpr size_t kMaxBytes = 200;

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

std::string trim_spaces(std::string s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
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
    if (kept(c)) {
      if (out.size() + static_cast<size_t>(next - p) > kMaxBytes) break;
      out.append(p, next);
    }
    p = next;
  }
  out = trim_spaces(std::move(out));
  return out.empty() ? std::string("song") : out;
}

}  // namespace gv::agent
