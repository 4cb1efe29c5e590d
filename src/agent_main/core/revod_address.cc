/*
 * Turns a device address text into a host and a port, and reads that text from the settings.
 * parse_revod_address trims surrounding blanks and refuses text with inner blanks or path
 * characters. It then takes one of three forms: a bracketed IPv6 host with an optional port, a
 * bare text with two or more colons taken whole as the host, or a host with an optional ":port".
 * port_of checks any port. named_revod_address treats blank text as unset and logs text that does
 * not parse.
 */
#include "agent_main/core/revod_address.h"

#include <charconv>

#include "common/log.h"

namespace gv::agent {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::optional<int> port_of(std::string_view digits) {
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars accepts a leading '-', so "-5" parses and is refused by the range check below;
  // "8080x" stops early and fails the end check.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<RevodAddress> parse_revod_address(std::string_view text) {
  const size_t b = text.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return std::nullopt;
  // find_last_not_of cannot be npos here, because a non-blank character was found above.
  text = text.substr(b, text.find_last_not_of(kBlanks) - b + 1);
  if (text.find_first_of(" \t\r\n\f\v/?#@") != std::string_view::npos) return std::nullopt;

  RevodAddress a;
  std::string_view rest;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    // close == 1 is "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    a.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    // "[::1]x" is refused; "[::1]" keeps the default port 8080.
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else if (text.find(':') != text.rfind(':')) {
    a.host = std::string(text);  // a bare IPv6 address: no port
  } else {
    const size_t colon = text.find(':');
    a.host = std::string(text.substr(0, colon));
    // "host:" leaves rest as ":", and the empty digits after it are refused.
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  // Refuses ":80", which has an empty host, and stray brackets such as "a]b".
  if (a.host.empty() || a.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  if (!rest.empty()) {
    const std::optional<int> port = port_of(rest.substr(1));
    if (!port) return std::nullopt;
    a.port = *port;
  }
  return a;
}

std::optional<RevodAddress> named_revod_address(const Settings& s) {
  const std::string& text = s.revod_address;
  // Blank-only text counts as unset, without a log line.
  if (text.find_first_not_of(kBlanks) == std::string::npos) return std::nullopt;
  std::optional<RevodAddress> a = parse_revod_address(text);
  if (!a) log("GIGVANE_REVOD_ADDRESS \"" + text + "\" is not a device address (host or host:port); looking for the R.Evod on the network instead");
  return a;
}

}  // namespace gv::agent
