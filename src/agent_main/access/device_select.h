#pragma once
// Device selection from a request body, shared by the sync workflows, the
// live apply and the settings operations.
//
// The body's optional members: `host` (the device's address; empty or absent
// means discover) and `scope` (the IPv6 interface index as a whole number: a
// JSON real is truncated toward zero, the decimal text of a whole number is
// accepted, absent, null or empty means 0).

#include <optional>
#include <string>

#include "common/json.h"
#include "device/revod_device.h"

namespace gv::agent {

// The body's `scope` as a whole number; throws std::runtime_error for any
// other value.
[[nodiscard]] int scope_of(const Json& body);
// The body's `host`, trimmed; empty when absent or not text.
[[nodiscard]] std::string host_of(const Json& body);

// A device for (host, scope) without discovery, or the one discovery finds
// within `discover_seconds` when host is empty; nothing when none is found.
[[nodiscard]] std::optional<device::REvodDevice> select_device(const std::string& host, int scope,
                                                               double discover_seconds = 4.0);

// `_open_device`: selects the body's device (discovering for 4.0 s without a
// host), checks that it answers and unlocks it (6 attempts). Throws
// std::runtime_error:
//   "No R.Evod found on your network."
//   "Found a R.Evod but couldn't reach it — check the network and retry."
//   "Couldn't unlock the R.Evod — put it on the home screen (not playing), then retry."
// and the conversion failure of a bad `scope`.
[[nodiscard]] device::REvodDevice open_device(const Json& body);

// Takes the device out of transfer mode (`disconnect`), ignoring every
// failure: the workflows re-lock on their failure paths and never let that
// step hide the failure they report.
void relock_quietly(device::REvodDevice& dev) noexcept;

}  // namespace gv::agent
