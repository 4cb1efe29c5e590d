/*
 * Hand-written scanners for the few text shapes the simulator recognises: a fault suffix at the
 * end of a name, a fixed-width UTC timestamp, a GraphQL document's root field, one exact
 * updateTrack mutation shape with its input bindings, and track and media file names. All of them
 * work on std::string_view with ASCII-only character tests and no regular expressions, and none
 * keeps state between calls.
 */
#include "revod_sim/sim_scan.h"

namespace gv::sim {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_name(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_wire(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }
// Matches a space and the control characters from \t through \r, which includes \n.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The end of the run of `pred` characters that starts at `i`.
template <typename Pred>
size_t run_end(std::string_view s, size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

// Returns true for an empty string, so callers check emptiness themselves.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (const char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// `lower` must already be lower case. Only `a` is folded, and only for ASCII A–Z.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Reads the whole of `tail` as a fault suffix; false when it has another shape.
bool read_fault_suffix(std::string_view tail, FaultSuffix& out) {
  size_t i = 0;
  const auto digits = [&](std::optional<std::string>& into, size_t start) {
    const size_t end = run_end(tail, start, is_digit);
    if (end == start) return false;
    // The copy starts at i rather than at start, so a '-' after 'x' stays in the value: "x-3+2%5"
    // gives times "-3", skip "2" and every "5".
    into = std::string(tail.substr(i, end - i));
    i = end;
    return true;
  };
  if (i < tail.size() && tail[i] == 'x') {
    ++i;
    if (!digits(out.times, i < tail.size() && tail[i] == '-' ? i + 1 : i)) return false;
  }
  if (i < tail.size() && tail[i] == '+') {
    ++i;
    if (!digits(out.skip, i)) return false;
  }
  if (i < tail.size() && tail[i] == '%') {
    ++i;
    if (!digits(out.every, i)) return false;
  }
  // The pieces must come in the order x, +, %, and each is optional. Any leftover character fails
  // the read, so the empty tail always reads.
  return i == tail.size();
}

// Whether `s` from `i` on is a list of "name: $name" inputs, each followed by
// ", " or by nothing (so "a: $ab: $b" reads as "a: $a" then "b: $b").
bool inputs_from(std::string_view s, size_t i, std::vector<signed char>& memo) {
  if (i == s.size()) return true;
  // memo[i] is -1 until that start is solved, then 0 or 1, so each start is worked out only once.
  if (memo[i] >= 0) return memo[i] != 0;
  bool ok = false;
  const size_t field_end = run_end(s, i, is_lower_name);
  if (field_end > i && s.substr(field_end, 3) == ": $") {
    const size_t var_start = field_end + 3;
    const size_t var_end = run_end(s, var_start, is_lower_name);
    // The variable's run of name characters may swallow the next field's name, so every split
    // point is tried. Either the variable ends at `end` and the next input starts right there, or
    // it ends at the run's end followed by ", ".
    for (size_t end = var_start + 1; end <= var_end && !ok; ++end) {
      ok = inputs_from(s, end, memo) || (end == var_end && s.substr(end, 2) == ", " && inputs_from(s, end + 2, memo));
    }
  }
  memo[i] = ok ? 1 : 0;
  return ok;
}

}  // namespace

// Starts are tried from left to right, so the longest readable suffix wins. For example, "foo x2"
// gives times "2" with length 2, because " x2" fails on its space.
FaultSuffix fault_suffix(std::string_view text) {
  for (size_t start = 0; start <= text.size(); ++start) {
    FaultSuffix s;
    if (read_fault_suffix(text.substr(start), s)) {
      s.length = text.size() - start;
      return s;
    }
  }
  return {};  // not reached: the empty tail always reads
}

bool is_utc_stamp(std::string_view text) {
  static constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Positions before 19 accept any digit. From position 19 on, every character, the milliseconds
    // included, must equal the shape, so only ".000Z" can end a valid stamp.
    if (kShape[i] == '0' && i < 19 ? !is_digit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

std::string gql_root_field(std::string_view document) {
  // Takes the first name that follows a '{' after optional whitespace, e.g. "query { tracks { id }
  // }" gives "tracks". A brace followed by anything else is passed over.
  for (size_t brace = document.find('{'); brace != std::string_view::npos; brace = document.find('{', brace + 1)) {
    const size_t start = run_end(document, brace + 1, is_space);
    if (start < document.size() && (is_alpha(document[start]) || document[start] == '_')) {
      const size_t end = run_end(document, start, [](char c) { return is_alnum(c) || c == '_'; });
      return std::string(document.substr(start, end - start));
    }
  }
  return {};
}

std::optional<std::string> update_track_inputs(std::string_view document) {
  static constexpr std::string_view kHead = "mutation($id: ID!";
  static constexpr std::string_view kMiddle = "){ updateTrack(id: $id, input: {";
  static constexpr std::string_view kTail = "}) }";
  // The text must match exactly, spaces included: "mutation($id: ID!, $bpm: Int){ updateTrack(id:
  // $id, input: {bpm: $bpm}) }" returns "bpm: $bpm".
  if (document.substr(0, kHead.size()) != kHead) return std::nullopt;
  size_t i = kHead.size();
  // The declarations: ", $name: Type" each.
  while (document.substr(i, 3) == ", $") {
    const size_t name_end = run_end(document, i + 3, is_lower_name);
    if (name_end == i + 3 || document.substr(name_end, 2) != ": ") return std::nullopt;
    const size_t type_end =
        run_end(document, name_end + 2, [](char c) { return is_alpha(c) || c == '[' || c == ']' || c == '!'; });
    if (type_end == name_end + 2) return std::nullopt;
    i = type_end;
  }
  if (document.substr(i, kMiddle.size()) != kMiddle) return std::nullopt;
  i += kMiddle.size();
  // The inputs hold no '}', so the first one closes them.
  const size_t close = document.find('}', i);
  // Everything from the first '}' on must be exactly the tail, with nothing after it.
  if (close == std::string_view::npos || document.substr(close) != kTail) return std::nullopt;
  const std::string_view inputs = document.substr(i, close - i);
  std::vector<signed char> memo(inputs.size(), -1);
  // An empty input list passes, because inputs_from accepts the end of the text at once.
  if (!inputs_from(inputs, 0, memo)) return std::nullopt;
  return std::string(inputs);
}

std::vector<std::pair<std::string, std::string>> input_bindings(std::string_view inputs) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < inputs.size()) {
    // Field and variable names are whole runs of lower-case letters and underscores. Characters
    // that do not start a "name: $name" pair are skipped one at a time.
    const size_t field_end = run_end(inputs, i, is_lower_name);
    const size_t var_end = field_end > i && inputs.substr(field_end, 3) == ": $"
                               ? run_end(inputs, field_end + 3, is_lower_name)
                               : field_end + 3;
    if (field_end > i && var_end > field_end + 3) {
      out.emplace_back(std::string(inputs.substr(i, field_end - i)),
                       std::string(inputs.substr(field_end + 3, var_end - field_end - 3)));
      i = var_end;
    } else {
      ++i;
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> split_track_file(std::string_view name) {
  // Splits at the first '_' and the first '.' after it, so "AbC=_x+y.WAV" gives ("AbC=", "x+y").
  // The extension must be wav or json in any case.
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const size_t dot = name.find('.', underscore + 1);
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view a = name.substr(0, underscore);
  const std::string_view b = name.substr(underscore + 1, dot - underscore - 1);
  const std::string_view ext = name.substr(dot + 1);
  if (a.empty() || b.empty() || !all_of(a, is_wire) || !all_of(b, is_wire)) return std::nullopt;
  if (!equals_ignoring_case(ext, "wav") && !equals_ignoring_case(ext, "json")) return std::nullopt;
  return std::pair{std::string(a), std::string(b)};
}

std::optional<std::pair<std::string, std::string>> split_media_file(std::string_view name) {
  // Splits at the first dot and requires letters and digits only after it, so "a.tar.gz" fails.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view a = name.substr(0, dot);
  const std::string_view ext = name.substr(dot + 1);
  if (a.empty() || ext.empty() || !all_of(a, is_wire) || !all_of(ext, is_alnum)) return std::nullopt;
  return std::pair{std::string(a), std::string(ext)};
}

}  // namespace gv::sim
