// The GraphQL operations of REvodDevice: one fixed document each (or the
// built update_track document) with its variables in order.
#include "common/text.h"
#include "device/conversions.h"
#include "device/graphql_documents.h"
#include "device/revod_device.h"

namespace gv::device {
namespace {

// Integer of a value, failing the operation before any request.
long long need_int(const Json& v, std::string_view what) {
  // Throws before gql is called, so a bad argument sends no request; the message names the
  // argument and quotes its JSON text.
  const auto i = int_of(v);
  if (!i) throw REvodError("Not a whole number for “" + std::string(what) + "”: " + json_text(v));
  return *i;
}

// The literal in place of a null or empty-text argument.
Json or_literal(const Json& v, std::string_view literal) {
  // Only null and "" are replaced; blank text, 0 or false pass unchanged.
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::string(literal);
  return v;
}

std::string link_name(const Json& link_type) {
  const long long i = need_int(link_type, "link_type");
  // Indexes LINK_STR; any out-of-range integer, negatives included, gives "STOP", while a
  // non-integer throws in need_int.
  if (i >= 0 && i < static_cast<long long>(std::size(LINK_STR))) return std::string(LINK_STR[i]);
  return "STOP";
}

bool is_track_field(const std::string& name, std::string_view& type) {
  // Linear search of TRACK_FIELDS; on a match the field's GraphQL type is written to type for the
  // caller's variable declaration.
  for (const auto& [field, t] : TRACK_FIELDS) {
    if (field == name) {
      type = t;
      return true;
    }
  }
  return false;
}

}  // namespace

Json REvodDevice::member_of(const std::optional<Json>& data, std::string_view member) {
  // Missing data and data that is not an object fail just like a missing member.
  if (!data || !data->is_object()) {
    throw REvodError("The R.Evod's answer holds no data for “" + std::string(member) + "”.");
  }
  const auto it = data->find(std::string(member));
  // A member present with a null value is returned as null; only absence throws.
  if (it == data->end()) throw REvodError("The R.Evod's answer lacks “" + std::string(member) + "”.");
  return *it;
}

// For calls whose answer is not read further: a missing data part gives null instead of throwing.
Json REvodDevice::data_or_null(const std::optional<Json>& data) { return data ? *data : Json(nullptr); }

// ---- queries -------------------------------------------------------------------

Json REvodDevice::sys_status() { return member_of(gql(doc::SYS_STATUS), "sysStatus"); }
Json REvodDevice::projects() { return member_of(gql(doc::PROJECTS), "projects"); }
Json REvodDevice::wifi_status() { return member_of(gql(doc::WIFI_STATUS), "netStatus"); }
Json REvodDevice::wifi_nets() { return member_of(gql(doc::WIFI_NETS), "nets"); }

Json REvodDevice::get_config() {
  const auto data = gql(doc::GET_CONFIG);
  // A missing data part throws, but an absent or null "configs" gives an empty map, unlike
  // member_of.
  if (!data || !data->is_object()) throw REvodError("The R.Evod's answer holds no data for “configs”.");
  Json out = Json::object();
  const auto it = data->find("configs");
  if (it == data->end() || it->is_null()) return out;
  if (!it->is_array()) throw REvodError("The R.Evod's “configs” is not a list.");
  for (const Json& entry : *it) {
    // Entries that are not objects, or have no name, are skipped.
    if (!entry.is_object() || !entry.contains("name")) continue;
    const Json& name = entry["name"];
    // Non-text names are keyed by their JSON text, so the number 3 becomes key "3"; a later entry
    // with the same key replaces an earlier one.
    const std::string key = name.is_string() ? name.get<std::string>() : json_text(name);
    // An entry without "value" maps to null.
    out[key] = entry.contains("value") ? entry["value"] : Json(nullptr);
  }
  return out;
}

// ---- songs and folders ------------------------------------------------------------

Json REvodDevice::set_start_offset(const Json& project_id, const Json& millis) {
  // Converted before the request: "1500" goes out as 1500, while "1.5" fails and sends nothing.
  const long long m = need_int(millis, "millis");
  return data_or_null(gql(doc::SET_START_OFFSET, {{"id", project_id}, {"m", m}}));
}

Json REvodDevice::rename_project(const Json& project_id, const Json& name) {
  return data_or_null(gql(doc::RENAME_PROJECT, {{"id", project_id}, {"n", or_literal(name, "")}}));
}

Json REvodDevice::set_project_transpose(const Json& project_id, const Json& semitones) {
  const long long t = need_int(semitones, "semitones");
  return data_or_null(gql(doc::SET_PROJECT_TRANSPOSE, {{"id", project_id}, {"t", t}}));
}

Json REvodDevice::add_project(const Json& name, const Json& folder_id) {
  // A null or empty folder id means ROOT_FOLDER.
  return member_of(gql(doc::ADD_PROJECT, {{"n", name}, {"f", or_literal(folder_id, ROOT_FOLDER)}}), "addProject");
}

Json REvodDevice::delete_project(const Json& pid_b64, const Json& del_media) {
  // del_media goes out as the result of truthy, not as given.
  return data_or_null(gql(doc::DELETE_PROJECT, {{"id", pid_b64}, {"d", truthy(del_media)}}));
}

Json REvodDevice::copy_projects(const Json& pid_b64_list, const Json& folder_id) {
  // The answer's member is read as "copyBlockProject".
  return member_of(gql(doc::COPY_PROJECTS, {{"ids", pid_b64_list}, {"f", or_literal(folder_id, ROOT_FOLDER)}}),
                   "copyBlockProject");
}

Json REvodDevice::set_project_folder(const Json& pid_b64_list, const Json& fid_b64) {
  return data_or_null(gql(doc::SET_PROJECT_FOLDER, {{"ids", pid_b64_list}, {"f", fid_b64}}));
}

Json REvodDevice::add_folder(const Json& name) { return member_of(gql(doc::ADD_FOLDER, {{"n", name}}), "addFolder"); }

Json REvodDevice::delete_folder(const Json& fid_b64) { return data_or_null(gql(doc::DELETE_FOLDER, {{"id", fid_b64}})); }

Json REvodDevice::rename_folder(const Json& fid_b64, const Json& name) {
  return data_or_null(gql(doc::RENAME_FOLDER, {{"n", name}, {"id", fid_b64}}));
}

// ---- tracks and groups ---------------------------------------------------------------

Json REvodDevice::update_group(const Json& group_id, const Json& name, const Json& channel_monoleft,
                               const Json& channel_right) {
  // Left is checked before right, and both before the request, so a bad left channel is the one
  // reported when both are bad.
  const long long l = need_int(channel_monoleft, "channel_monoleft");
  const long long r = need_int(channel_right, "channel_right");
  return data_or_null(gql(doc::UPDATE_GROUP, {{"id", group_id}, {"name", name}, {"l", l}, {"r", r}}));
}

Json REvodDevice::remove_track(const Json& track_id) { return data_or_null(gql(doc::REMOVE_TRACK, {{"id", track_id}})); }

Json REvodDevice::change_order_project(const Json& project_id, const Json& frm, const Json& to) {
  // Both positions go out one higher than given: from 0 and to 2 are sent as 1 and 3.
  const long long f = need_int(frm, "from") + 1;
  const long long t = need_int(to, "to") + 1;
  return data_or_null(gql(doc::CHANGE_ORDER_PROJECT, {{"id", project_id}, {"from", f}, {"to", t}}));
}

Json REvodDevice::split_stereo_track(const Json& track_id) {
  return data_or_null(gql(doc::SPLIT_STEREO_TRACK, {{"id", track_id}}));
}

// Builds the updateTrack document with one declared variable per usable field, so its text depends
// on the fields given. Null values and names absent from TRACK_FIELDS are skipped, so only listed
// names reach the document. Example: {"volume": 5, "foo": 1}, with volume typed T in the table,
// gives mutation($id: ID!, $volume: T){ updateTrack(id: $id, input: {volume: $volume}) } and
// variables id and volume. A non-object or empty fields gives input: {} and only id.
std::pair<std::string, Json> update_track_request(const Json& track_id, const Json& fields) {
  std::string decls = "$id: ID!";
  std::string inputs;
  Json vars = Json::object();
  vars["id"] = track_id;
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) {
      std::string_view type;
      if (value.is_null() || !is_track_field(name, type)) continue;
      decls.append(", $").append(name).append(": ").append(type);
      // A separator only between entries, so the input list never starts with a comma.
      if (!inputs.empty()) inputs += ", ";
      inputs.append(name).append(": $").append(name);
      // Each variable is named after its field, matching the $name used in decls and inputs.
      vars[name] = value;
    }
  }
  return {"mutation(" + decls + "){ updateTrack(id: $id, input: {" + inputs + "}) }", vars};
}

Json REvodDevice::update_track(const Json& track_id, const Json& fields) {
  const auto [document, vars] = update_track_request(track_id, fields);
  return data_or_null(gql(document, vars));
}

// Turns a tracks row (column to value) into update_track fields: known columns are converted and
// some renamed, while unknown columns and nulls are dropped. A conversion that fails drops only
// that column, so the result may lack fields the row had.
Json track_input_from_cols(const Json& cols) {
  Json out = Json::object();
  if (!cols.is_object()) return out;
  for (const auto& [col, value] : cols.items()) {
    if (value.is_null()) continue;
    std::optional<Json> v;
    std::string field = col;
    if (col == "volume" || col == "output_device") {
      // Integer columns: "7" becomes 7, "loud" is dropped.
      if (const auto i = int_of(value)) v = *i;
    } else if (col == "mute" || col == "solo" || col == "aux" || col == "exportable") {
      if (const auto b = as_bool(value)) v = *b;
    } else if (col == "name") {
      const Json t = txt(value);
      // A sanitised name that truthy rejects is replaced by "Track".
      v = truthy(t) ? t : Json("Track");
    } else if (col == "output" || col == "extra_output") {
      // Lists pass through; text is parsed and kept whatever type it parses to; unparsable text or
      // "null" drops the column.
      v = as_boolarr(value);
    } else if (col == "id_group") {
      field = "group_id";
      // The group goes out as its wire id: 3 becomes b64id(3).
      if (const auto id = wire_id(value)) v = *id;
    } else if (col == "stereo_position") {
      field = "stereo_pos";
      const Json t = txt(value);
      v = truthy(t) ? t : Json("");
    } else if (col == "id_track_stereo") {
      field = "stereo_track_id";
      const bool empty_text = value.is_string() && value.get_ref<const std::string&>().empty();
      // Empty text counts as 0, and 0 leaves the field out; 7 becomes "Nw==", the Base64 of "7".
      const auto i = empty_text ? std::optional<long long>(0) : int_of(value);
      if (i && *i != 0) v = b64id(*i);
    } else if (col == "equalizer") {
      v = txt(value);
    } else {
      continue;
    }
    // Drops the columns whose conversion left v empty.
    if (!v || v->is_null()) continue;
    out[field] = std::move(*v);
  }
  return out;
}

// ---- media -------------------------------------------------------------------------

Json REvodDevice::set_video_edit(const Json& media_id, const Json& fadein, const Json& fadeout, const Json& delay) {
  // Fade and delay values are sent as given, with no integer check.
  return data_or_null(gql(doc::SET_VIDEO_EDIT, {{"id", media_id}, {"fi", fadein}, {"fo", fadeout}, {"d", delay}}));
}

Json REvodDevice::add_media_to_project(const Json& media_id, const Json& project_id, const Json& loop) {
  return data_or_null(
      gql(doc::ADD_MEDIA_TO_PROJECT, {{"id", media_id}, {"p", project_id}, {"l", truthy(loop)}}));
}

Json REvodDevice::set_media_to_scene(const Json& scene_id, const Json& media_id) {
  return data_or_null(gql(doc::SET_MEDIA_TO_SCENE, {{"s", scene_id}, {"m", media_id}}));
}

Json REvodDevice::delete_media(const Json& media_id) { return data_or_null(gql(doc::DELETE_MEDIA, {{"id", media_id}})); }

Json REvodDevice::rename_media(const Json& media_id, const Json& name) {
  return data_or_null(gql(doc::RENAME_MEDIA, {{"name", name}, {"id", media_id}}));
}

// ---- lyrics, chords, markers, PDF charts -----------------------------------------------

Json REvodDevice::set_lyrics(const Json& project_id_b64, const Json& lyrics) {
  // Null or empty lyrics go out as "" rather than null.
  return data_or_null(gql(doc::SET_LYRICS, {{"id", project_id_b64}, {"lyrics", or_literal(lyrics, "")}}));
}

Json REvodDevice::set_chords(const Json& project_id_b64, const Json& chords) {
  return data_or_null(gql(doc::SET_CHORDS, {{"id", project_id_b64}, {"chords", or_literal(chords, "")}}));
}

Json REvodDevice::set_markers(const Json& project_id_b64, const Json& markers) {
  // Null or empty markers become the text {"data":[]}, a string holding JSON, not a JSON object.
  return data_or_null(
      gql(doc::SET_MARKERS, {{"id", project_id_b64}, {"markers", or_literal(markers, R"({"data":[]})")}}));
}

Json REvodDevice::delete_pdf(const Json& id_pdf_b64) { return data_or_null(gql(doc::DELETE_PDF, {{"id_pdf", id_pdf_b64}})); }

Json REvodDevice::update_pdf_instrument(const Json& id_pdf_b64, const Json& id_instr_b64) {
  return data_or_null(gql(doc::UPDATE_PDF_INSTRUMENT, {{"id_instr", id_instr_b64}, {"id_pdf", id_pdf_b64}}));
}

Json REvodDevice::add_pdf_sync(const Json& id_pdf_b64, const Json& time_ms, const Json& page) {
  const long long t = need_int(time_ms, "time_ms");
  // time_ms is checked before page, and both before the request.
  const long long p = need_int(page, "page");
  return data_or_null(gql(doc::ADD_PDF_SYNC, {{"id_pdf", id_pdf_b64}, {"time", t}, {"page", p}}));
}

Json REvodDevice::delete_all_pdf_sync(const Json& id_pdf_b64) {
  return data_or_null(gql(doc::DELETE_ALL_PDF_SYNC, {{"id_pdf", id_pdf_b64}}));
}

// ---- playlists --------------------------------------------------------------------------

namespace {
// The "id" of data[member], or nothing when the member is absent or null.
std::optional<Json> id_of_member(const Json& data, std::string_view member) {
  const auto it = data.find(std::string(member));
  if (it == data.end() || it->is_null()) return std::nullopt;
  // A member that is not an object or has no "id" also gives nothing rather than throwing.
  if (!it->is_object() || !it->contains("id")) return std::nullopt;
  return (*it)["id"];
}
}  // namespace

std::optional<Json> REvodDevice::add_playlist(const Json& name) {
  // A null or empty name creates the playlist as "Playlist".
  const auto data = gql(doc::ADD_PLAYLIST, {{"n", or_literal(name, "Playlist")}});
  // Only a missing data part throws; a null or id-less addPlaylist comes back as nullopt.
  if (!data || !data->is_object()) throw REvodError("The R.Evod's answer holds no data for “addPlaylist”.");
  return id_of_member(*data, "addPlaylist");
}

Json REvodDevice::update_playlist_name(const Json& pid, const Json& name) {
  return data_or_null(gql(doc::UPDATE_PLAYLIST_NAME, {{"id", pid}, {"n", or_literal(name, "")}}));
}

Json REvodDevice::delete_playlist(const Json& pid) { return data_or_null(gql(doc::DELETE_PLAYLIST, {{"id", pid}})); }

Json REvodDevice::add_block_to_playlist(const Json& pid, const Json& project_ids) {
  return data_or_null(gql(doc::ADD_BLOCK_TO_PLAYLIST, {{"id", pid}, {"ps", project_ids}}));
}

Json REvodDevice::remove_from_playlist(const Json& pid, const Json& ord) {
  const long long o = need_int(ord, "ord");
  return data_or_null(gql(doc::REMOVE_FROM_PLAYLIST, {{"id", pid}, {"o", o}}));
}

// ---- shows, sets, slots --------------------------------------------------------------------

std::optional<Json> REvodDevice::add_show(const Json& name) {
  // A null or empty name becomes "Show"; add_scena uses "Set" the same way.
  const auto data = gql(doc::ADD_SHOW, {{"n", or_literal(name, "Show")}});
  if (!data || !data->is_object()) throw REvodError("The R.Evod's answer holds no data for “addShow”.");
  return id_of_member(*data, "addShow");
}

Json REvodDevice::update_show_name(const Json& sid, const Json& name) {
  return data_or_null(gql(doc::UPDATE_SHOW_NAME, {{"id", sid}, {"n", or_literal(name, "")}}));
}

Json REvodDevice::delete_show(const Json& sid) { return data_or_null(gql(doc::DELETE_SHOW, {{"id", sid}})); }

Json REvodDevice::add_scene_to_show(const Json& show_id, const Json& scene_id, const Json& link_type,
                                    const Json& delay) {
  // link_type is converted before delay, so a bad link type is reported first; a null delay goes
  // out as 0.
  const std::string lt = link_name(link_type);
  const long long d = delay.is_null() ? 0 : need_int(delay, "delay");
  return data_or_null(gql(doc::ADD_SCENE_TO_SHOW, {{"s", show_id}, {"sc", scene_id}, {"lt", lt}, {"d", d}}));
}

Json REvodDevice::change_link_show(const Json& show_id, const Json& index, const Json& link_type, const Json& delay) {
  // index must be an integer and is sent as given, without the +1 of change_order_project.
  const long long i = need_int(index, "index");
  const std::string lt = link_name(link_type);
  const long long d = delay.is_null() ? 0 : need_int(delay, "delay");
  return data_or_null(gql(doc::CHANGE_LINK_SHOW, {{"id", show_id}, {"i", i}, {"lt", lt}, {"d", d}}));
}

std::optional<Json> REvodDevice::add_scena(const Json& name) {
  const auto data = gql(doc::ADD_SCENA, {{"n", or_literal(name, "Set")}});
  if (!data || !data->is_object()) throw REvodError("The R.Evod's answer holds no data for “addScena”.");
  return id_of_member(*data, "addScena");
}

Json REvodDevice::update_scena_name(const Json& scid, const Json& name) {
  return data_or_null(gql(doc::UPDATE_SCENA_NAME, {{"id", scid}, {"n", or_literal(name, "")}}));
}

Json REvodDevice::delete_scena(const Json& scid) { return data_or_null(gql(doc::DELETE_SCENA, {{"id", scid}})); }

std::optional<Json> REvodDevice::add_slot_to_scene(const Json& scene_id, const Json& name) {
  const auto data = gql(doc::ADD_SLOT_TO_SCENE, {{"n", or_literal(name, "")}, {"id", scene_id}});
  if (!data || !data->is_object()) throw REvodError("The R.Evod's answer holds no data for “addSlotToScene”.");
  const auto it = data->find("addSlotToScene");
  // The answer is read as a list; an absent, non-list or empty one gives nothing.
  if (it == data->end() || !it->is_array() || it->empty()) return std::nullopt;
  // Only the last element of the list is read for its id.
  const Json& last = it->back();
  if (!last.is_object() || !last.contains("id")) return std::nullopt;
  return last["id"];
}

Json REvodDevice::remove_from_scena(const Json& scene_id, const Json& ord) {
  const long long o = need_int(ord, "ord");
  return data_or_null(gql(doc::REMOVE_FROM_SCENA, {{"id", scene_id}, {"o", o}}));
}

Json REvodDevice::update_slot(const Json& slot_id, const Json& data) {
  return data_or_null(gql(doc::UPDATE_SLOT, {{"id", slot_id}, {"d", data}}));
}

// ---- playback ---------------------------------------------------------------------------------

Json REvodDevice::play(const Json& project_id, const Json& millis) {
  // millis is sent as given, unlike seek, which requires an integer.
  return data_or_null(gql(doc::PLAY, {{"id", project_id}, {"m", millis}}));
}

Json REvodDevice::seek(const Json& millis) {
  const long long m = need_int(millis, "millis");
  return data_or_null(gql(doc::SEEK, {{"m", m}}));
}

Json REvodDevice::stop() { return data_or_null(gql(doc::STOP)); }

Json REvodDevice::loop(const Json& enable, const Json& infinite) {
  // enable goes through truthy; infinite is sent as given.
  return data_or_null(gql(doc::LOOP, {{"e", truthy(enable)}, {"i", infinite}}));
}

// ---- configuration and Wi-Fi ---------------------------------------------------------------------

Json REvodDevice::set_config(const Json& name, const Json& value) {
  // The value always goes out as text: true as "True", null as "", 2 as "2".
  return data_or_null(gql(doc::SET_CONFIG, {{"n", name}, {"v", text_form(value)}}));
}

Json REvodDevice::wifi_set_password(const Json& ssid, const Json& password) {
  return data_or_null(gql(doc::WIFI_SET_PASSWORD, {{"s", ssid}, {"p", password}}));
}

Json REvodDevice::wifi_connect(const Json& ssid) { return data_or_null(gql(doc::WIFI_CONNECT, {{"s", ssid}})); }

Json REvodDevice::wifi_forget(const Json& ssid) { return data_or_null(gql(doc::WIFI_FORGET, {{"s", ssid}})); }

// ---- restore ----------------------------------------------------------------------------------------

Json REvodDevice::start_restore() { return data_or_null(gql(doc::START_RESTORE)); }
Json REvodDevice::close_restore() { return data_or_null(gql(doc::CLOSE_RESTORE)); }

}  // namespace gv::device
