// The simulated device's GraphQL dispatcher: finds the handler for a document
// in the area tables (sim_gql_<area>.cc), checks the variables against the
// document's declarations and wraps the answer in its root field.

#include "revod_sim/sim_gql.h"

#include <algorithm>
#include <map>

#include "revod_sim/sim_scan.h"

namespace gv::sim {

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Reads the first parenthesised list when it comes before the first brace: "mutation M($id: ID!,
// $n: Int) {…}" gives (id, "ID!") and (n, "Int"). Spaces are dropped and pieces without a leading
// $ or a colon are skipped.
std::vector<std::pair<std::string, std::string>> declarations(const std::string& doc) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t open = doc.find('(');
  const size_t brace = doc.find('{');
  if (open == std::string::npos || open > brace) return out;
  const size_t close = doc.find(')', open);
  std::string inner = doc.substr(open + 1, close - open - 1);
  size_t pos = 0;
  while (pos <= inner.size()) {
    const size_t comma = inner.find(',', pos);
    std::string piece = inner.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
    const size_t colon = piece.find(':');
    if (piece.size() > 1 && piece[0] == '$' && colon != std::string::npos) {
      out.emplace_back(piece.substr(1, colon - 1), piece.substr(colon + 1));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

namespace {

// One trailing '!' makes null unacceptable; lists are checked element by element, so "[ID!]!"
// needs an array of strings only. Unknown type names never fit.
bool value_fits(const Json& v, std::string type) {
  const bool required = !type.empty() && type.back() == '!';
  if (required) type.pop_back();
  if (v.is_null()) return !required;
  if (type.size() > 2 && type.front() == '[' && type.back() == ']') {
    if (!v.is_array()) return false;
    const std::string inner = type.substr(1, type.size() - 2);
    return std::all_of(v.begin(), v.end(), [&](const Json& e) { return value_fits(e, inner); });
  }
  if (type == "ID") return v.is_string();
  if (type == "Int") return v.is_number_integer();
  if (type == "Boolean") return v.is_boolean();
  if (type == "String") return v.is_string();
  if (type == "SlotData") return v.is_object();
  return false;
}

}  // namespace

// The result holds every declared variable, a missing one as null, so later vars.at calls find
// each declared name; variables given but not declared are dropped.
Json checked_variables(const std::string& doc, const Json& given) {
  if (!given.is_null() && !given.is_object()) throw GqlError("Variables must be an object");
  Json vars = Json::object();
  for (const auto& [name, type] : declarations(doc)) {
    const Json v = given.is_object() && given.contains(name) ? given[name] : Json();
    if (v.is_null() && type.back() == '!') {
      throw GqlError("Variable \"$" + name + "\" of required type \"" + type + "\" was not provided.");
    }
    if (!value_fits(v, type)) {
      throw GqlError("Variable \"$" + name + "\" got invalid value " + dump_json(v) + "; expected type \"" +
                     type + "\".");
    }
    vars[name] = v;
  }
  return vars;
}

long long id_of(const Json& vars, const char* name) {
  const Json& v = vars.at(name);
  // Only a string that wire_to_id accepts is an ID; anything else, null included, raises a
  // GqlError.
  const auto id = v.is_string() ? wire_to_id(v.get<std::string>()) : std::nullopt;
  if (!id) throw GqlError(std::string("Invalid ID for $") + name + ": " + dump_json(v));
  return *id;
}

std::optional<long long> opt_id(const Json& vars, const char* name) {
  if (vars.at(name).is_null()) return std::nullopt;
  return id_of(vars, name);
}

long long int_or(const Json& vars, const char* name, long long fallback) {
  const Json& v = vars.at(name);
  // A null variable takes the fallback; otherwise it is read as an integer.
  return v.is_null() ? fallback : v.get<long long>();
}

Json ok_value() { return true; }

std::string Library::root_field(const std::string& document) { return gql_root_field(document); }


Json Library::graphql(const std::string& document, const Json& variables, std::string& field) {
  // Every document the device understands, verbatim, from the area tables;
  // updateTrack's is built by the client from its fields and is parsed instead.
  static const std::vector<Op> kOps = [] {
    std::vector<Op> all;
    for (auto* area : {&library_ops, &track_ops, &media_ops, &show_ops, &playback_ops, &settings_ops, &wifi_ops,
                       &restore_ops}) {
      std::vector<Op> ops = area();
      all.insert(all.end(), ops.begin(), ops.end());
    }
    return all;
  }();
  // Documents are matched by exact text. emplace keeps the first op when two tables share a
  // document. Both tables are built once, on the first call.
  static const std::map<std::string, const Op*, std::less<>> kByDoc = [] {
    std::map<std::string, const Op*, std::less<>> m;
    for (const Op& op : kOps) m.emplace(op.document, &op);
    return m;
  }();

  field = root_field(document);
  Json data;
  bool playback = false;
  {
    // Handlers run under the library's lock; the player-state callback runs only after the lock is
    // released.
    std::lock_guard lk(mu_);
    if (const auto it = kByDoc.find(document); it != kByDoc.end()) {
      const Json vars = checked_variables(document, variables);
      Json value = it->second->fn(*this, vars);
      data = Json::object();
      data[it->second->field] = std::move(value);
      const std::string f = it->second->field;
      playback = f == "play" || f == "seek" || f == "stop" || f == "loop";
    } else if (field == "updateTrack") {
      // updateTrack's document is not in the tables; update_track receives the variables
      // unchecked.
      data = Json{{"updateTrack", update_track(document, variables)}};
    } else {
      // Only the first 200 characters of an unknown document go into the message.
      throw GqlError("Unknown operation: " + document.substr(0, 200));
    }
  }
  // Only play, seek, stop and loop push a new player state.
  if (playback && on_player_state) on_player_state(player_state());
  return data;
}

}  // namespace gv::sim
