/*
 * Turns a request body's `host` and `scope` into an unlocked device: `select_device` builds one
 * from a host or asks the sync configuration's `discover` function, and `open_device` adds the
 * reachability and unlock checks, throwing one message per failure.
 */
#include "agent_main/access/device_select.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "agent_main/sync/sync_state.h"
#include "common/text.h"

namespace gv::agent {

namespace {

std::runtime_error bad_scope(const Json& v) {
  return std::runtime_error("The interface index (scope) must be a whole number, not " + json_text(v) + ".");
}

}  // namespace

int scope_of(const Json& body) {
  if (!body.is_object()) return 0;
  const auto it = body.find("scope");
  if (it == body.end() || it->is_null()) return 0;
  const Json& v = *it;
  // A boolean counts as a number: true gives 1, false 0.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Unsigned values are clamped to the long long maximum first so the cast cannot wrap; the
    // range test then refuses them, e.g. 4294967296 throws.
    const long long n = v.is_number_unsigned() ? static_cast<long long>(std::min<unsigned long long>(
                                                     v.get<unsigned long long>(), std::numeric_limits<long long>::max()))
                                               : v.get<long long>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) throw bad_scope(v);
    return static_cast<int>(n);
  }
  if (v.is_number_float()) {
    // Truncation toward zero: 2.9 gives 2 and -2.9 gives -2; NaN and infinities fail `isfinite`.
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
      throw bad_scope(v);
    }
    return static_cast<int>(d);
  }
  if (v.is_string()) {
    const std::string s(trim(v.get<std::string>()));
    if (s.empty()) return 0;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // A lone sign or any non-digit throws; at most 9 digits after the sign keeps `stoi` from
    // overflowing, so "1234567890" throws although it would fit an int.
    if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos || s.size() - i > 9) {
      throw bad_scope(v);
    }
    return std::stoi(s);
  }
  throw bad_scope(v);
}

std::string host_of(const Json& body) {
  if (!body.is_object()) return {};
  const auto it = body.find("host");
  if (it == body.end() || !it->is_string()) return {};
  return std::string(trim(it->get<std::string>()));
}

std::optional<device::REvodDevice> select_device(const std::string& host, int scope, double discover_seconds) {
  const SyncConfig config = sync_config();
  // A given host skips discovery; the port always comes from the sync configuration.
  if (!host.empty()) return device::REvodDevice(host, scope, config.device_port);
  // Without a discovery function nothing can be found.
  if (!config.discover) return std::nullopt;
  return config.discover(discover_seconds);
}

device::REvodDevice open_device(const Json& body) {
  const int scope = scope_of(body);
  std::optional<device::REvodDevice> dev = select_device(host_of(body), scope);
  if (!dev) throw std::runtime_error("No R.Evod found on your network.");
  if (!dev->reachable()) {
    throw std::runtime_error("Found a R.Evod but couldn't reach it — check the network and retry.");
  }
  if (!dev->connect(6)) {
    throw std::runtime_error("Couldn't unlock the R.Evod — put it on the home screen (not playing), then retry.");
  }
  return std::move(*dev);
}

void relock_quietly(device::REvodDevice& dev) noexcept {
  // Any exception from `disconnect` is swallowed so the caller's own failure stays the one
  // reported.
  try {
    dev.disconnect();
  } catch (...) {
  }
}

}  // namespace gv::agent
