#pragma once
// Device listing, settings and Wi-Fi: short device operations on the request
// thread, one at a time and never while a deploy or pull runs.

#include <functional>

#include "common/json.h"
#include "device/revod_device.h"

namespace gv::agent {

// GET "/revod/devices": zero or one entry {host, scope, port, reachable}
// found by a 3 s discovery; a failing discovery is logged and lists nothing.
[[nodiscard]] Json revod_devices();

// `_device_op`: runs fn with the body's device, unlocked, while holding the
// device lock, and re-locks the device afterwards. During a live apply it
// waits for the apply's device phase first, without the lock; the lock
// itself is taken without waiting ("busy" when held). Never throws: every
// failure becomes {"error": text}.
[[nodiscard]] Json device_op(const Json& body, const std::function<Json(device::REvodDevice&)>& fn);

// POST "/revod/settings/get": {"ok": true, "config": ..., "wifi": status or null}.
[[nodiscard]] Json revod_settings_get(const Json& body);
// POST "/revod/settings/set": body `name`, `value`; {"ok": true}.
[[nodiscard]] Json revod_settings_set(const Json& body);
// POST "/revod/wifi/connect": body `ssid`, `password`; {"ok": joined, "status": ...}.
// The password is passed to the device only: never logged, never stored.
[[nodiscard]] Json revod_wifi_connect(const Json& body);
// POST "/revod/wifi/forget": body `ssid`; {"ok": true, "status": ...}.
[[nodiscard]] Json revod_wifi_forget(const Json& body);

}  // namespace gv::agent
