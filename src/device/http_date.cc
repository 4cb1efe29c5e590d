/*
 * Converts between HTTP Date header text and system_clock time points, and formats a time point as
 * a fixed-width UTC timestamp. Parsing splits the text into tokens and classifies each one
 * independently as a time, an RFC 850 date, a zone, a number, a month or a day name, so field
 * order is free. Each field may be filled only once. Missing or out-of-range fields yield nothing.
 * The result is built from days_from_civil, and timestamp_text runs the inverse conversion inline.
 */
#include "device/http_date.h"

#include <array>
#include <cstdio>
#include <vector>

#include "common/text.h"

namespace gv::device {
namespace {

// Only the first three letters of a token are compared, so "November" matches as well as "Nov".
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Returns false for an empty string, so an empty part such as the one in "08::37" is rejected.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Callers first check the text with all_digits and a length of at most four, so the result stays
// far inside int.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Returns 1 to 12, or 0 when nothing matches; callers treat 0 as "not a month".
int month_of(std::string_view token) {
  const std::string t = lower(token);
  if (t.size() < 3) return 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (t.compare(0, 3, kMonths[i]) == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The day name is matched by prefix only and then discarded, since the date fixes the weekday.
bool is_day_name(std::string_view token) {
  const std::string t = lower(token);
  if (t.size() < 3) return false;
  for (auto d : kDays) {
    if (t.compare(0, 3, d) == 0) return true;
  }
  return false;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  // Shifts the year so it starts in March, putting 29 February at its end. Worked example for
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = static_cast<unsigned>((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Gregorian leap rule: 2000 has a 29-day February and 1900 has 28, so "29 Feb 1900" is rejected.
int days_in_month(int y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kLen[m - 1];
}

// Returns minutes east of UTC. "+0130" gives 90 and "-0500" gives -300. Any other five-character
// token also needs four digits after the sign.
std::optional<int> zone_offset_minutes(std::string_view token) {
  const std::string t = lower(token);
  if (t == "gmt" || t == "utc" || t == "ut" || t == "z") return 0;
  if (t == "edt") return -4 * 60;
  if (t == "est" || t == "cdt") return -5 * 60;
  if (t == "cst" || t == "mdt") return -6 * 60;
  if (t == "mst" || t == "pdt") return -7 * 60;
  if (t == "pst") return -8 * 60;
  if (t.size() == 5 && (t[0] == '+' || t[0] == '-') && all_digits(t.substr(1))) {
    const int v = to_int(t.substr(1, 2)) * 60 + to_int(t.substr(3, 2));
    return t[0] == '-' ? -v : v;
  }
  return std::nullopt;
}

}  // namespace

// Spaces, commas and tabs all separate tokens, and runs of them produce no empty tokens. "Sun, 06
// Nov 1994 08:49:37 GMT" becomes Sun, 06, Nov, 1994, 08:49:37, GMT.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!cur.empty()) tokens.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(cur);

  int year = -1, month = 0, day = 0, hour = -1, minute = 0, second = 0;
  int zone = 0;
  bool have_zone = false;
  for (const std::string& tok : tokens) {
    if (tok.find(':') != std::string::npos) {
      // A second time token makes the whole date invalid instead of overwriting the first.
      if (hour >= 0) return std::nullopt;
      int h = 0, mi = 0, s = 0;
      std::vector<std::string> parts;
      std::string p;
      for (char c : tok) {
        if (c == ':') {
          parts.push_back(p);
          p.clear();
        } else {
          p += c;
        }
      }
      parts.push_back(p);
      // Seconds may be left out: "08:49" is accepted with second 0.
      if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
      for (const auto& part : parts) {
        if (!all_digits(part) || part.size() > 2) return std::nullopt;
      }
      h = to_int(parts[0]);
      mi = to_int(parts[1]);
      if (parts.size() == 3) s = to_int(parts[2]);
      hour = h, minute = mi, second = s;
    } else if (tok.find('-') != std::string::npos && tok.size() > 1 && tok[0] != '-' && tok[0] != '+') {
      // RFC 850: 06-Nov-94
      const size_t a = tok.find('-');
      const size_t b = tok.find('-', a + 1);
      if (b == std::string::npos) return std::nullopt;
      const std::string d = tok.substr(0, a), m = tok.substr(a + 1, b - a - 1), y = tok.substr(b + 1);
      if (!all_digits(d) || !all_digits(y) || d.size() > 2 || y.size() > 4) return std::nullopt;
      day = to_int(d);
      month = month_of(m);
      year = to_int(y);
      // Two-digit years pivot at 68: "06-Nov-94" gives 1994 and "06-Nov-05" gives 2005.
      if (y.size() <= 2) year += year > 68 ? 1900 : 2000;
      if (month == 0) return std::nullopt;
    } else if (auto z = zone_offset_minutes(tok)) {
      zone = *z;
      have_zone = true;
    } else if (all_digits(tok)) {
      // The first short number is the day; a later one becomes the year. In the asctime text "Nov
      // 6 08:49:37 1994", 6 is the day and 1994 the year.
      if (tok.size() <= 2 && day == 0) {
        day = to_int(tok);
      } else if (year < 0 && tok.size() <= 4) {
        year = to_int(tok);
        if (tok.size() <= 2) year += year > 68 ? 1900 : 2000;
      } else {
        return std::nullopt;
      }
    } else if (int m = month_of(tok); m != 0 && month == 0) {
      month = m;
    } else if (is_day_name(tok)) {
      continue;
    } else {
      return std::nullopt;
    }
  }
  (void)have_zone;
  // A year, month, day and time must all be present; a bare date without a time is rejected.
  if (year < 1 || month == 0 || day < 1 || hour < 0) return std::nullopt;
  if (day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The zone offset is subtracted, so 10:00 at +0130 becomes 08:30 UTC.
  const long long secs = days_from_civil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL + second -
                         static_cast<long long>(zone) * 60;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::string timestamp_text(std::chrono::system_clock::time_point t) {
  // Flooring drops any sub-second part toward the past, and the output always prints .000.
  const long long secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  long long days = secs / 86400;
  long long rem = secs % 86400;
  // Division truncates toward zero, so for a time before 1970 the remainder is moved into range.
  // For example, -1 second becomes day -1 at 86399 seconds, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  const long long z = days + 719468;
  // 146097 is the number of days in 400 Gregorian years; the subtraction makes the division floor
  // for negative day counts.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y0 = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Maps the March-based month back to the calendar month, and the line after it adds the year
  // back for January and February.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = y0 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.000Z", y, m, d, rem / 3600, rem / 60 % 60,
                rem % 60);
  return buf;
}

}  // namespace gv::device
