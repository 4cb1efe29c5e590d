#pragma once
// Finds one R.Evod with a single one-shot mDNS PTR question: first IPv6
// link-local on every interface, then IPv4 multicast from each of the host's
// own IPv4 addresses. The first datagram containing "_revod" wins; it is not
// parsed, and callers follow with reachable() and connect().
//
// Blocks the caller for the whole search; socket failures never leave it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/revod_device.h"

namespace gv::device {

inline constexpr std::string_view kRevodService = "_revod._tcp.local";

// The query packet: id 0, flags 0, one question, the service's labels, type
// PTR (12) and class 0x8001 (IN with the unicast-response bit).
std::string mdns_query(std::string_view service = kRevodService);

// True when a datagram qualifies as an answer (contains "_revod").
bool mdns_answer_qualifies(std::string_view datagram);

// IPv6 pass over every interface index, then the IPv4 pass.
std::optional<REvodDevice> discover(double timeout = 2.0, std::string_view service = kRevodService);
// IPv4 pass only.
std::optional<REvodDevice> discover_ipv4(double timeout = 2.0, std::string_view service = kRevodService);

// The host's own IPv4 addresses (every configured interface address), without
// 127.x, each once.
std::vector<std::string> local_ipv4s();

}  // namespace gv::device
