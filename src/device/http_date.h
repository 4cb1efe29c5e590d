#pragma once
// HTTP dates (IMF-fixdate, the obsolete RFC 850 form, asctime), as found in
// the device's "Date" header.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace gv::device {

// Parses an HTTP date. A date without a zone is taken as UTC; numeric zones
// (+hhmm) and the usual US zone names are applied. Nothing when it does not
// parse or names an impossible date.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// "%Y-%m-%dT%H:%M:%S.000Z" of a UTC time point (24 characters).
std::string timestamp_text(std::chrono::system_clock::time_point t);

}  // namespace gv::device
