/*
 * Parses one HTTP/1.x request head from a blocking Stream, reads a body of known length and frames
 * answers as HTTP/1.0 text. read_head pulls lines through read_line, which buffers in the caller's
 * `rest` string. Bytes received past the blank line stay in `rest`, so read_body consumes them
 * before reading the stream again. Malformed or oversized heads raise HttpLayerError with a status
 * that error_response turns into a plain-text answer, and a stream ending mid-head or mid-body
 * raises ConnectionError. Query strings are form-decoded with invalid UTF-8 replaced by U+FFFD.
 */
#include "agent_main/api/api_http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "agent_main/core/core_settings.h"
#include "common/text.h"

namespace gv::agent::http {

namespace {

// ASCII case-insensitive comparison; the size check comes first so std::equal's three-iterator
// form never reads past the end of b, and the unsigned char casts keep tolower defined for bytes
// above 0x7F.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}


// The token characters of HTTP: letters, digits and this punctuation; method and header names must
// consist only of these.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Reads one line ending in LF (CR LF or bare LF) into `line`, without the
// ending. Returns false when the stream ended before any byte of the line.
bool read_line(Stream& stream, std::string& rest, std::string& line, size_t limit, int too_long_status,
               std::string_view too_long_text) {
  line.clear();
  while (true) {
    // The limit applies to the line without its LF, so a line of exactly `limit` bytes is
    // accepted; without an LF, `rest` may grow up to limit plus one read's worth before the check
    // fires.
    const size_t lf = rest.find('\n');
    if (lf != std::string::npos) {
      if (lf > limit) throw HttpLayerError(too_long_status, std::string(too_long_text));
      line.assign(rest, 0, lf);
      rest.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (rest.size() > limit) throw HttpLayerError(too_long_status, std::string(too_long_text));
    char buf[16384];
    const size_t n = stream.read_some(buf, sizeof buf);
    // End of stream with nothing buffered means the client sent nothing more; a partial line at
    // that point is a broken request.
    if (n == 0) {
      if (rest.empty()) return false;
      throw ConnectionError("connection closed in the middle of a request head");
    }
    rest.append(buf, n);
  }
}

// Returns -1 for a non-hex character, so callers check both digits before decoding.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps valid UTF-8 and replaces each maximal invalid subsequence by U+FFFD.
std::string utf8_replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // lo and hi narrow only the second byte: E0 needs A0..BF (no overlong forms), ED needs 80..9F
    // (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t good = 1;
    if (len > 0) {
      for (; good < len && i + good < s.size(); ++good) {
        const auto d = static_cast<unsigned char>(s[i + good]);
        const unsigned char l = good == 1 ? lo : 0x80;
        const unsigned char h = good == 1 ? hi : 0xBF;
        if (d < l || d > h) break;
      }
    }
    // A truncated or broken sequence yields one U+FFFD for the bytes that matched so far; for
    // example "\xE2\x82" at the end gives good 2, one replacement, and i advances by 2. Lead bytes
    // 80..C1 and F5..FF keep len 0 and are replaced one at a time.
    if (len > 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += good;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Returns the first match; later duplicates of the same header are ignored.
    if (ieq(k, name)) return v;
  }
  return std::nullopt;
}

// With no "?", find gives npos and substr returns the whole target.
std::string RequestHead::path() const { return target.substr(0, target.find('?')); }

std::string RequestHead::query() const {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<RequestHead> read_head(Stream& stream, std::string& rest) {
  RequestHead head;
  std::string line;
  if (!read_line(stream, rest, line, kMaxRequestLine, 414, "Request line too long")) return std::nullopt;
  // A line of only white space ends the exchange without an answer, like a close before the
  // request line.
  if (trim(line).empty()) return std::nullopt;  // a blank line and nothing more: no request

  // Request line: method, target and version separated by white space.
  std::vector<std::string> words;
  {
    std::string_view v = line;
    while (true) {
      v = trim(v);
      if (v.empty()) break;
      // npos is the largest size_t, so min picks whichever separator comes first; when neither is
      // present the last word runs to the end and the loop stops.
      const size_t end = std::min(v.find(' '), v.find('\t'));
      words.emplace_back(v.substr(0, end));
      if (end == std::string_view::npos) break;
      v.remove_prefix(end);
    }
  }
  // Exactly three words: "GET /" without a version is refused.
  if (words.size() != 3) throw HttpLayerError(400, "Bad request syntax");
  head.method = words[0];
  head.target = words[1];
  head.version = words[2];
  {
    const std::string_view v = head.version;
    const size_t dot = v.find('.');
    auto digits = [](std::string_view d) {
      return !d.empty() && d.size() <= 10 &&
             std::all_of(d.begin(), d.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    // Both parts must be 1 to 10 digits, which also keeps strtol's input bounded; "HTTP/1.1" and
    // "HTTP/0.9" pass.
    if (v.substr(0, 5) != "HTTP/" || dot == std::string_view::npos || !digits(v.substr(5, dot - 5)) ||
        !digits(v.substr(dot + 1))) {
      throw HttpLayerError(400, "Bad request version");
    }
    // A major version of 2 or more, such as "HTTP/2.0", gets 505 rather than 400.
    if (std::strtol(std::string(v.substr(5, dot - 5)).c_str(), nullptr, 10) >= 2) {
      throw HttpLayerError(505, "Invalid HTTP version");
    }
  }
  if (!std::all_of(head.method.begin(), head.method.end(), [](unsigned char c) { return is_token_char(c); })) {
    throw HttpLayerError(400, "Bad request method");
  }

  // Headers until the blank line.
  size_t header_bytes = 0;
  while (true) {
    if (!read_line(stream, rest, line, kMaxHeaderBytes, 431, "Header line too long")) {
      throw ConnectionError("connection closed in the middle of a request head");
    }
    if (line.empty()) break;
    // Each line counts its bytes plus 2 for the CRLF, even when it ended in a bare LF.
    header_bytes += line.size() + 2;
    if (header_bytes > kMaxHeaderBytes) throw HttpLayerError(431, "Request header fields too large");
    // Checked before adding, so at most kMaxHeaders headers are kept, and one more line is
    // refused.
    if (head.headers.size() == kMaxHeaders) throw HttpLayerError(431, "Too many headers");
    // Folded continuation lines are refused.
    if (line.front() == ' ' || line.front() == '\t') throw HttpLayerError(400, "Folded header line");
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) throw HttpLayerError(400, "Bad header line");
    const std::string_view name = std::string_view(line).substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_token_char(c); })) {
      throw HttpLayerError(400, "Bad header name");
    }
    // The value as sent, without the white space after the colon: the gate
    // compares Origin exactly and trims Host itself.
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    head.headers.emplace_back(std::string(name), std::string(value));
  }

  // The method is checked after the whole head is read: a non-token method already gave 400, a
  // valid but unserved one gets 501 here.
  if (head.method != "GET" && head.method != "POST" && head.method != "OPTIONS") {
    throw HttpLayerError(501, "Unsupported method (" + head.method + ")");
  }
  return head;
}

std::string read_body(Stream& stream, std::string& rest, std::uint64_t length) {
  std::string body;
  // Buffered bytes beyond `length` stay in `rest`.
  const size_t first = static_cast<size_t>(std::min<std::uint64_t>(rest.size(), length));
  body.reserve(static_cast<size_t>(length));
  body.append(rest, 0, first);
  rest.erase(0, first);
  while (body.size() < length) {
    char buf[65536];
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, length - body.size()));
    const size_t n = stream.read_some(buf, want);
    if (n == 0) throw ConnectionError("connection closed in the middle of a request body");
    body.append(buf, n);
  }
  return body;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    // Unlisted 2xx codes read "OK", all others "Error".
    default: return status >= 200 && status < 300 ? "OK" : "Error";
  }
}

std::string http_date() {
  // Fixed English names: the tray's toolkit may set a locale that would
  // change strftime's %a and %b.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  // Uses UTC from gmtime_r; the formatted date is 29 characters, within the 40-byte buffer.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string serialize(const Response& r) {
  // The status line is always HTTP/1.0, whatever version the request named; Content-Length and
  // Connection come only from the Response's own headers.
  std::string out = "HTTP/1.0 " + std::to_string(r.status) + " " + std::string(reason_phrase(r.status)) + "\r\n";
  out += "Server: gigvane-agent/" + std::string(AGENT_VERSION) + "\r\n";
  out += "Date: " + http_date() + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

Response error_response(int status, std::string_view explain) {
  Response r;
  r.status = status;
  // For example, status 414 with "Request line too long" gives "414 URI Too Long: Request line too
  // long\n", and Content-Length is that body's byte count.
  r.body = std::to_string(status) + " " + std::string(reason_phrase(status)) + ": " + std::string(explain) + "\n";
  r.headers = {{"Connection", "close"},
               {"Content-Type", "text/plain; charset=utf-8"},
               {"Content-Length", std::to_string(r.body.size())}};
  return r;
}

std::string percent_decode(std::string_view s) { return utf8_replace(percent_unescape(s, false)); }

std::optional<std::string> form_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const size_t eq = pair.find('=');
    // A pair without "=" or with an empty value is skipped, so "a=&a=x" yields "x" for "a".
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;  // no value: absent
    // The name is decoded like the value and must match exactly, so "n%61me" matches "name".
    if (utf8_replace(percent_unescape(pair.substr(0, eq), true)) != name) continue;
    return utf8_replace(percent_unescape(pair.substr(eq + 1), true));
  }
  return std::nullopt;
}

std::optional<long long> parse_whole(std::string_view s) {
  s = trim(s);
  // One leading "+" is stripped here because from_chars accepts "-" but not "+"; a second "+"
  // ("++5") is rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be consumed and fit in long long: " +42 " gives 42, "4x" and
  // overflowing digits give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  // from_chars for double uses the general format, accepting exponents ("1e3" gives 1000), "inf"
  // and "nan", but not a "0x" prefix.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace gv::agent::http
