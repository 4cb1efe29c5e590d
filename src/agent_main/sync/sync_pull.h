#pragma once
// The pull: a R.Evod's whole library saved to the cloud as a new snapshot, run
// by a worker thread that publishes its progress in the pull status record
// (GET "/revod/pull-status").

#include <filesystem>

#include "common/json.h"
#include "device/revod_device.h"

namespace gv::agent {

// POST "/revod/pull": body `base`, `upload_base` (defaults to `base`),
// `ticket`, `host`, `scope`. Answers {"ok": true, "started": true}, or
// {"error": ...} for a missing ticket or upload base, an untrusted upload
// base, or a sync already running. A `scope` that is not a whole number
// throws.
[[nodiscard]] Json revod_pull(const Json& body);

// Writes the library of an unlocked device as a library backup archive at
// `out`, member by member; song archives are written into their members as
// their stems are streamed off the device, and so is media: memory stays flat
// whatever a song's size. Writes `songs_total`, `songs_done`
// and `detail` of the pull status record. Throws with a message for the user.
std::filesystem::path assemble_device_backup(device::REvodDevice& dev, const std::filesystem::path& out);

}  // namespace gv::agent
