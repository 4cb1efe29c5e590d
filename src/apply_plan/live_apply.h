#pragma once
// The live applier: carries a diff plan's edits onto an unlocked R.Evod with
// live operations, without a restore and without a reboot.
//
// A diff plan (only these members are read):
//   live_safe       true when the plan adds or removes no song and no track
//   songs_changed   [{pid, audio_tids: [tid...], field_tracks: [{tid, fields}],
//                     project_fields: {...}}]
// Ids are the device database's integer ids. `fields` use the column names of
// the device's tracks table; `project_fields` the song fields name,
// start_offset_millis, transpose, id_media (with loop_video) and folder_id.
//
// Replacing a track's audio gives it a new id on the device; the result maps
// "pid:tid" of every replaced track to its new wire id, and field changes for
// such a track go to the new id.
//
// Nothing here knows where stems come from or who unlocks the device: the
// caller passes an unlocked REvodDevice and a lookup of local stem files.
// Not thread-safe per device: one thread drives a device at a time.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "device/revod_device.h"

namespace gv::apply {

// The local file holding the new audio of (song id, track id), or nothing to
// leave that track's audio alone.
using StemLookup = std::function<std::optional<std::filesystem::path>(long long pid, long long tid)>;

// One row of the device's tracks table, every column by name.
struct TrackRow {
  long long id = 0;
  Json row;
};
// The tracks table grouped by song id; within a song, rows in table order.
using TrackSnapshot = std::map<long long, std::vector<TrackRow>>;

// Text of the refusal for a plan that is not live-safe.
inline constexpr std::string_view kNotLiveSafeReason =
    "structural change (song/track add or remove) — needs a full restore";

// True when the plan's `live_safe` member is the boolean true.
[[nodiscard]] bool plan_is_live_safe(const Json& plan);

// Checks the shape of a live-safe plan before anything is sent: every pid and
// tid an integer, lists where lists belong, objects where objects belong.
// Returns the first problem in words, or nothing when the plan is usable.
[[nodiscard]] std::optional<std::string> plan_problem(const Json& plan);

// A failure after the first change may have reached the device. The message
// is the underlying failure's; `partial()` is what the answer reports:
// {"ok": false, "live_safe": true, "error": message, "failed": "pid:tid" or
// "pid", "remap": {...}, "applied": {...}}.
class PartialApplyError : public std::runtime_error {
 public:
  PartialApplyError(const std::string& message, Json partial)
      : std::runtime_error(message), partial_(std::move(partial)) {}
  [[nodiscard]] const Json& partial() const { return partial_; }

 private:
  Json partial_;
};

// Applies the plan. For a plan that is not live-safe returns
// {"ok": false, "live_safe": false, "reason": kNotLiveSafeReason} without
// touching the device. Otherwise takes the track snapshot, then for each song
// change in order replaces audio (keeping each track's position), sends
// field updates and applies song fields, and returns
// {"ok": true, "live_safe": true, "remap": {...}, "applied": {"audio", "fields", "projects"}}.
//
// Throws: std::invalid_argument for a malformed plan (plan_problem) before
// the device is contacted; the snapshot's failures unchanged (nothing has
// changed then); PartialApplyError for a failure while changing the device
// (what was applied before it stays; nothing after it is attempted).
Json apply_live_plan(device::REvodDevice& dev, const Json& plan, const StemLookup& stem_for);

// The device's tracks table, read from its database image (GET /database)
// through a temporary SQLite file that is removed in every case. Throws
// REvodError "apply: could not read the device database" when no image comes
// back, std::runtime_error when the image cannot be read as a database.
TrackSnapshot device_tracks_by_pid(device::REvodDevice& dev);

// Applies one song's song fields, each on its own: a field that does not
// convert or that the device refuses is skipped. Never fails.
void apply_project_fields(device::REvodDevice& dev, const std::string& pid_b, const Json& fields) noexcept;

}  // namespace gv::apply
