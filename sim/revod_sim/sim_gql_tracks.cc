// GraphQL handlers of the simulated device:
// tracks, track groups and the built updateTrack document.
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).

#include "revod_sim/sim_gql.h"

#include <map>

#include "revod_sim/sim_scan.h"

namespace gv::sim {

namespace {

// GraphQL type each updateTrack input variable must be declared with; update_track rejects a field
// missing here or declared with another type, so this map is also the set of fields updateTrack
// can change.
const std::map<std::string, std::string, std::less<>> kTrackFieldTypes = {
    {"volume", "Int"},        {"mute", "Boolean"},        {"solo", "Boolean"},
    {"output", "[Boolean]"},  {"extra_output", "[Boolean]"}, {"name", "String"},
    {"group_id", "ID"},       {"aux", "Boolean"},         {"stereo_pos", "String"},
    {"stereo_track_id", "ID"}, {"exportable", "Boolean"}, {"output_device", "Int"},
    {"equalizer", "String"}};

}  // namespace

std::vector<Library::Op> Library::track_ops() {
  using L = Library;
  return {
    {"mutation($id:ID!,$name:String!,$l:Int,$r:Int){ updateGroupName(id:$id, name:$name, channel_monoleft:$l, "
     "channel_right:$r) }",
     "updateGroupName",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       // Upsert: an unknown id creates the group with that id, and an existing one gets all three
       // values replaced; $l and $r are optional, and an omitted one is stored as NULL, which
       // those columns allow.
       l.run("INSERT INTO track_groups(id, name, channel_monoleft, channel_right) VALUES(?, ?, ?, ?) "
             "ON CONFLICT(id) DO UPDATE SET name=excluded.name, channel_monoleft=excluded.channel_monoleft, "
             "channel_right=excluded.channel_right",
             Json::array({id, v["name"], v["l"], v["r"]}));
       return ok_value();
     }},
    {"mutation($id:ID!){ removeTrack(id:$id) }", "removeTrack",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       const Json r = l.rows("SELECT id_project FROM tracks WHERE id=?", Json::array({id}));
       if (r.empty()) throw GqlError("Track not found");
       // The project is read before the delete, since it is needed afterwards to renumber the
       // remaining tracks.
       const long long pid = r[0]["id_project"];
       l.run("DELETE FROM tracks WHERE id=?", Json::array({id}));
       // Tracks paired with the removed one lose their stereo link, so no pair points at a missing
       // row.
       l.run("UPDATE tracks SET id_track_stereo=0 WHERE id_track_stereo=?", Json::array({id}));
       l.remove_track_files(id);
       // The remaining tracks get ord 1..n in their old order, closing the gap: ords 1, 2, 3, 4
       // with the second removed become 1, 2, 3.
       long long ord = 1;
       for (const Json& t : l.rows("SELECT id FROM tracks WHERE id_project=? ORDER BY ord, id", Json::array({pid}))) {
         l.run("UPDATE tracks SET ord=? WHERE id=?", Json::array({ord++, t["id"]}));
       }
       return ok_value();
     }},
    {"mutation($id:ID!,$from:Int,$to:Int){ changeOrderProject(id:$id, from:$from, to:$to){ id } }",
     "changeOrderProject",
     [](L& l, const Json& v) -> Json {
       // Positions count from 1, as on the device's screen.
       const long long pid = id_of(v, "id");
       l.require_row("projects", pid, "Project");
       std::vector<long long> ids;
       for (const Json& t : l.rows("SELECT id FROM tracks WHERE id_project=? ORDER BY ord, id", Json::array({pid}))) {
         ids.push_back(t["id"].get<long long>());
       }
       // Both positions must lie in 1..n over the current track list; an omitted position defaults
       // to 0 and so fails the range check.
       const long long from = int_or(v, "from", 0), to = int_or(v, "to", 0);
       const auto n = static_cast<long long>(ids.size());
       if (from < 1 || from > n || to < 1 || to > n) throw GqlError("position out of range");
       // Remove, then reinsert: ids [10, 11, 12] with from=1 and to=3 become [11, 12] and then
       // [11, 12, 10], written back as ord 1, 2, 3. Equal from and to keep the order but still
       // rewrite the ords as 1..n.
       const long long moved = ids[static_cast<size_t>(from - 1)];
       ids.erase(ids.begin() + (from - 1));
       ids.insert(ids.begin() + (to - 1), moved);
       for (size_t i = 0; i < ids.size(); ++i) {
         l.run("UPDATE tracks SET ord=? WHERE id=?", Json::array({static_cast<long long>(i + 1), ids[i]}));
       }
       return {{"id", b64id(pid)}};
     }},
    {"mutation($id:ID!){ splitStereoTrack(track_id:$id) }", "splitStereoTrack",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       const Json r = l.rows("SELECT id_track_stereo FROM tracks WHERE id=?", Json::array({id}));
       if (r.empty()) throw GqlError("Track not found");
       // An id_track_stereo of 0 means the track is unpaired.
       if (r[0]["id_track_stereo"].get<long long>() == 0) throw GqlError("Track is not a stereo pair");
       // Both halves are cleared, the given track and the partner it names, along with their
       // stereo positions.
       l.run("UPDATE tracks SET id_track_stereo=0, stereo_position='' WHERE id=? OR id=?",
             Json::array({id, r[0]["id_track_stereo"]}));
       return ok_value();
     }},
  };
}

Json Library::update_track(const std::string& document, const Json& variables) {
  // mutation($id: ID!, $f: T, ...){ updateTrack(id: $id, input: {f: $f, ...}) }
  const std::optional<std::string> listed = update_track_inputs(document);
  // update_track_inputs yields the text of the input object, or nothing when the document lacks
  // the expected shape.
  if (!listed) throw GqlError("Syntax error in updateTrack document");
  const auto decls = declarations(document);
  // The inputs must name the declared fields, in the same order.
  std::vector<std::string> inputs;
  // Each input must be bound to the variable of its own name, as in volume: $volume; volume: $v is
  // rejected.
  for (const auto& [field, variable] : input_bindings(*listed)) {
    if (field != variable) throw GqlError("input field " + field + " takes another variable");
    inputs.push_back(field);
  }
  // The first declaration is $id and every other one must pair with exactly one input, so three
  // inputs need four declarations.
  if (inputs.size() + 1 != decls.size()) throw GqlError("declared variables and input fields differ");
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Declaration i+1 is matched with input i, so name, type and order are checked together:
    // declaring $mute:Int fails the type check even when mute is also an input.
    const auto& [name, type] = decls[i + 1];
    const auto known = kTrackFieldTypes.find(name);
    if (known == kTrackFieldTypes.end()) throw GqlError("Unknown input field " + name);
    if (known->second != type) throw GqlError("Field " + name + " has type " + known->second + ", not " + type);
    if (inputs[i] != name) throw GqlError("input fields are not in the declared order");
  }
  // The variables are checked against the document only once its shape has passed.
  const Json vars = checked_variables(document, variables);
  const long long id = id_of(vars, "id");
  if (rows("SELECT 1 FROM tracks WHERE id=?", Json::array({id})).empty()) throw GqlError("Track not found");
  static const std::map<std::string, std::string, std::less<>> kColumn = {
      {"volume", "volume"},       {"mute", "mute"},           {"solo", "solo"},
      {"output", "output"},       {"extra_output", "extra_output"}, {"name", "name"},
      {"group_id", "id_group"},   {"aux", "aux"},             {"stereo_pos", "stereo_position"},
      {"stereo_track_id", "id_track_stereo"}, {"exportable", "exportable"},
      {"output_device", "output_device"}, {"equalizer", "equalizer"}};
  for (const std::string& f : inputs) {
    const Json& v = vars[f];
    // A null or omitted variable leaves its column unchanged.
    if (v.is_null()) continue;
    Json value = v;
    // IDs arrive in wire form and are stored as numbers; a stereo partner of 0 unpairs and is not
    // looked up, while any other value must be an existing track.
    if (f == "group_id" || f == "stereo_track_id") {
      value = id_of(vars, f.c_str());
      if (f == "stereo_track_id" && value.get<long long>() != 0) {
        require_row("tracks", value.get<long long>(), "Stereo track");
      }
    } else if (f == "output" || f == "extra_output") {
      // Boolean lists are stored as their JSON text, matching column defaults such as '[true,
      // true]'.
      value = json_text(v);
    } else if (f == "volume" && (v.get<long long>() < 0 || v.get<long long>() > 200)) {
      throw GqlError("volume out of range");
    }
    // Each field gets its own UPDATE; the column name comes only from kColumn, never from the
    // document, and kColumn.at would throw for a name missing from it.
    run("UPDATE tracks SET " + kColumn.at(f) + "=? WHERE id=?", Json::array({value, id}));
  }
  return true;
}

}  // namespace gv::sim
