/*
 * Lists each song on a device with its tracks. The device's project list gives the songs and their
 * order. The track snapshot, grouped by project id, gives each song's tracks, sorted by their
 * "ord" field. A project whose id is not a base64-encoded decimal integer is skipped.
 * revod_library runs the listing through device_op.
 */
#include "agent_main/sync/device_library.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "agent_main/sync/sync_settings.h"
#include "apply_plan/live_apply.h"
#include "common/text.h"

namespace gv::agent {

namespace {

// The integer id behind a wire id; nothing when it holds none.
std::optional<long long> id_of_wire(const Json& wire) {
  // For example, "NDI=" decodes to "42" and gives 42. The whole decoded text must parse, so an
  // empty decode, a sign-only text or trailing characters give nothing.
  if (!wire.is_string()) return std::nullopt;
  const std::string text = base64_decode(wire.get<std::string>());
  long long id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

long long order_of(const Json& row) {
  const auto it = row.find("ord");
  // A missing or non-integer "ord" counts as 0.
  return it != row.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

std::string text_or_empty(const Json& row, const char* name) {
  const auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json device_library(device::REvodDevice& dev) {
  const Json projects = dev.projects();
  apply::TrackSnapshot tracks = apply::device_tracks_by_pid(dev);
  Json songs = Json::array();
  for (const Json& p : projects.is_array() ? projects : Json::array()) {
    const std::optional<long long> pid = p.is_object() ? id_of_wire(p.value("id", Json())) : std::nullopt;
    if (!pid) continue;
    // operator[] gives an empty row list for a project with no tracks, so that song is still
    // listed, with an empty "tracks".
    std::vector<apply::TrackRow>& rows = tracks[*pid];
    // stable_sort keeps the snapshot's order among tracks with equal "ord", including all the
    // tracks that have none.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const apply::TrackRow& a, const apply::TrackRow& b) { return order_of(a.row) < order_of(b.row); });
    Json list = Json::array();
    for (const apply::TrackRow& t : rows) list.push_back(Json{{"tid", t.id}, {"name", text_or_empty(t.row, "name")}});
    songs.push_back(Json{{"pid", *pid}, {"name", text_or_empty(p, "name")}, {"tracks", std::move(list)}});
  }
  return Json{{"ok", true}, {"songs", std::move(songs)}};
}

Json revod_library(const Json& body) {
  return device_op(body, [](device::REvodDevice& dev) { return device_library(dev); });
}

}  // namespace gv::agent
