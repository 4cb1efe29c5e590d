#pragma once
// A R.Evod named by address instead of found on the network: the setting
// GIGVANE_REVOD_ADDRESS ("host", "host:port" or "[IPv6]:port"; the port is
// 8080 when left out). With it set, every workflow that would discover a
// device uses the named one, and nothing is sent to the mDNS group: a
// simulated R.Evod on this machine's loopback (scripts/run.sh) is reached
// this way.

#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"

namespace gv::agent {

struct RevodAddress {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  int port = 8080;

  bool operator==(const RevodAddress&) const = default;
};

// The address in `text` (surrounding blanks ignored); nothing when the text
// is empty or not an address: a port that is no number in 1..65535, an
// unclosed bracket, blanks or a path inside.
[[nodiscard]] std::optional<RevodAddress> parse_revod_address(std::string_view text);

// The address the settings name (GIGVANE_REVOD_ADDRESS); nothing when it is
// unset or empty. A malformed value is logged and counts as unset.
[[nodiscard]] std::optional<RevodAddress> named_revod_address(const Settings& s);

}  // namespace gv::agent
