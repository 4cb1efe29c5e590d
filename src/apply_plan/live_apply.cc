// The live applier: audio replacements, track field updates and song fields.

#include "apply_plan/live_apply.h"

#include <algorithm>

#include "common/text.h"
#include "device/conversions.h"

namespace gv::apply {

namespace {

// Key of the remap and of the failure position, in decimal: song 7 and track 12 give "7:12".
std::string track_key(long long pid, long long tid) { return std::to_string(pid) + ":" + std::to_string(tid); }

// The member if present and not null, else nullptr.
const Json* member(const Json& obj, const char* name) {
  const auto it = obj.find(name);
  // A null member counts as absent, so `"audio_tids": null` is treated everywhere below like no
  // member at all.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Only a present, non-null member that is not an array is a problem, reported like
// "songs_changed[2].audio_tids is not a list".
std::optional<std::string> list_problem(const Json& song, const char* name, const std::string& where) {
  const Json* v = member(song, name);
  if (v != nullptr && !v->is_array()) return where + "." + name + " is not a list";
  return std::nullopt;
}

// Position of a track among its song's rows ordered by `ord` (ascending,
// missing or null counting as 0, ties in snapshot order).
std::optional<long long> target_position(const std::vector<TrackRow>& rows, long long tid) {
  // Sorting pointers leaves the snapshot's own order untouched.
  std::vector<const TrackRow*> ordered;
  ordered.reserve(rows.size());
  for (const TrackRow& r : rows) ordered.push_back(&r);
  const auto ord_of = [](const TrackRow* r) {
    const auto it = r->row.find("ord");
    return it != r->row.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  // The stable sort keeps table order among equal ords: ords 2, missing, 1 sort as missing (0), 1,
  // 2, so the track with ord 2 gets position 2.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const TrackRow* a, const TrackRow* b) { return ord_of(a) < ord_of(b); });
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (ordered[i]->id == tid) return static_cast<long long>(i);
  }
  return std::nullopt;
}

const TrackRow* find_row(const std::vector<TrackRow>& rows, long long tid) {
  for (const TrackRow& r : rows) {
    if (r.id == tid) return &r;
  }
  return nullptr;
}

// Accumulated across every song of the plan, so a failure partway can still report the remap and
// counts reached so far.
struct Progress {
  Json remap = Json::object();
  long long audio = 0;
  long long fields = 0;
  long long projects = 0;

  [[nodiscard]] Json applied() const { return {{"audio", audio}, {"fields", fields}, {"projects", projects}}; }
};

// Audio goes first so that the field updates after it can reach replaced tracks by their new ids.
// `at` is set before each device call, so a throw leaves it naming the track or song that failed.
void apply_song(device::REvodDevice& dev, const Json& song, const TrackSnapshot& snapshot,
                const StemLookup& stem_for, Progress& done, std::string& at) {
  const long long pid = song["pid"].get<long long>();
  const std::string pid_b = b64id(pid);
  // A song missing from the snapshot gets no rows, so its replaced tracks get default settings and
  // no position.
  static const std::vector<TrackRow> kNoRows;
  const auto found = snapshot.find(pid);
  const std::vector<TrackRow>& rows = found != snapshot.end() ? found->second : kNoRows;

  if (const Json* tids = member(song, "audio_tids")) {
    for (const Json& t : *tids) {
      const long long tid = t.get<long long>();
      at = track_key(pid, tid);
      // A track listed twice is replaced once: its old id is gone after the
      // first replacement, and a second upload would leave a stray track.
      if (done.remap.contains(at)) continue;
      // With no lookup, or none of its files for this track, the audio is left alone, not counted
      // and not remapped, so field updates later go to the old id.
      const std::optional<std::filesystem::path> path = stem_for ? stem_for(pid, tid) : std::nullopt;
      if (!path) continue;
      const TrackRow* row = find_row(rows, tid);
      // The full snapshot row carries the track's settings onto the replacement. A track absent
      // from the snapshot gets only the name "Track" and no position.
      const Json settings = row != nullptr ? row->row : Json{{"name", "Track"}};
      const std::optional<long long> target = row != nullptr ? target_position(rows, tid) : std::nullopt;
      // The remap is shared by every song entry, so the same "pid:tid" listed again in a later
      // entry is skipped as well.
      done.remap[track_key(pid, tid)] = dev.replace_stem(pid_b, b64id(tid), *path, settings, target);
      ++done.audio;
    }
  }

  if (const Json* entries = member(song, "field_tracks")) {
    for (const Json& entry : *entries) {
      const long long tid = entry["tid"].get<long long>();
      at = track_key(pid, tid);
      const auto replaced = done.remap.find(at);
      // A track replaced anywhere earlier in this apply is addressed by its new id, any other by
      // the wire form of its old id.
      const Json target = replaced != done.remap.end() ? *replaced : Json(b64id(tid));
      const Json* fields = member(entry, "fields");
      const Json input = device::track_input_from_cols(fields != nullptr ? *fields : Json::object());
      // When no column converts to a device field, no call is made and nothing is counted.
      if (input.empty()) continue;
      dev.update_track(target, input);
      ++done.fields;
    }
  }

  const Json* project_fields = member(song, "project_fields");
  if (project_fields != nullptr && !project_fields->empty()) {
    at = std::to_string(pid);
    // apply_project_fields swallows every failure, so `projects` counts songs attempted, not
    // fields accepted.
    apply_project_fields(dev, pid_b, *project_fields);
    ++done.projects;
  }
}

}  // namespace

bool plan_is_live_safe(const Json& plan) {
  const auto it = plan.find("live_safe");
  // Only the boolean true counts; 1 or "true" are refused.
  return plan.is_object() && it != plan.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> plan_problem(const Json& plan) {
  if (!plan.is_object()) return "the plan is not an object";
  const Json* songs = member(plan, "songs_changed");
  // A missing or null `songs_changed` is a usable plan that changes nothing.
  if (songs == nullptr) return std::nullopt;
  if (!songs->is_array()) return "songs_changed is not a list";
  for (size_t i = 0; i < songs->size(); ++i) {
    const Json& song = (*songs)[i];
    const std::string where = "songs_changed[" + std::to_string(i) + "]";
    if (!song.is_object()) return where + " is not an object";
    const Json* pid = member(song, "pid");
    if (pid == nullptr || !pid->is_number_integer()) return where + ".pid is not an integer";
    // The list check runs before the element loops below, so they only iterate arrays.
    for (const char* list : {"audio_tids", "field_tracks"}) {
      if (auto p = list_problem(song, list, where)) return p;
    }
    if (const Json* tids = member(song, "audio_tids")) {
      for (size_t j = 0; j < tids->size(); ++j) {
        if (!(*tids)[j].is_number_integer()) return where + ".audio_tids[" + std::to_string(j) + "] is not an integer";
      }
    }
    if (const Json* entries = member(song, "field_tracks")) {
      for (size_t j = 0; j < entries->size(); ++j) {
        const Json& e = (*entries)[j];
        const std::string ew = where + ".field_tracks[" + std::to_string(j) + "]";
        if (!e.is_object()) return ew + " is not an object";
        const Json* tid = member(e, "tid");
        if (tid == nullptr || !tid->is_number_integer()) return ew + ".tid is not an integer";
        const Json* fields = member(e, "fields");
        if (fields != nullptr && !fields->is_object()) return ew + ".fields is not an object";
      }
    }
    const Json* pf = member(song, "project_fields");
    if (pf != nullptr && !pf->is_object()) return where + ".project_fields is not an object";
  }
  return std::nullopt;
}

Json apply_live_plan(device::REvodDevice& dev, const Json& plan, const StemLookup& stem_for) {
  // A plan that is not live-safe is refused before its shape is checked, and the device is never
  // contacted.
  if (!plan_is_live_safe(plan)) {
    return {{"ok", false}, {"live_safe", false}, {"reason", std::string(kNotLiveSafeReason)}};
  }
  if (auto problem = plan_problem(plan)) throw std::invalid_argument(*problem);

  // The snapshot is read once, outside the try, so its failures propagate unchanged. Positions
  // therefore come from the table as it was before any replacement.
  const TrackSnapshot snapshot = device_tracks_by_pid(dev);
  Progress done;
  if (const Json* songs = member(plan, "songs_changed")) {
    std::string at;
    try {
      for (const Json& song : *songs) apply_song(dev, song, snapshot, stem_for, done, at);
    } catch (const std::exception& e) {
      // Only std::exception is caught; the partial answer carries the position, remap and counts
      // reached before the failure.
      throw PartialApplyError(e.what(), Json{{"ok", false},
                                             {"live_safe", true},
                                             {"error", e.what()},
                                             {"failed", at},
                                             {"remap", done.remap},
                                             {"applied", done.applied()}});
    }
  }
  return {{"ok", true}, {"live_safe", true}, {"remap", done.remap}, {"applied", done.applied()}};
}

}  // namespace gv::apply
