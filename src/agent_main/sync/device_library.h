#pragma once
// POST "/revod/library": the songs on the R.Evod and their tracks, for a page
// that lets the user pick what a live apply changes.
//
// A device operation (sync_settings.h `device_op`): run on the request thread
// under the device lock, refused while a deploy or pull runs, the device
// re-locked afterwards. Never throws: failures are {"error": text}.

#include "common/json.h"
#include "device/revod_device.h"

namespace gv::agent {

// Body: `host`, `scope` (device selection as for the settings operations).
// Answer: {"ok": true, "songs": [{"pid": id, "name": text,
//          "tracks": [{"tid": id, "name": text}, ...]}, ...]}
// with songs in the device's order and tracks in their order in the song.
[[nodiscard]] Json revod_library(const Json& body);

// The listing above read from an unlocked device (its song list and its
// database's tracks table). Throws on a device failure.
[[nodiscard]] Json device_library(device::REvodDevice& dev);

}  // namespace gv::agent
