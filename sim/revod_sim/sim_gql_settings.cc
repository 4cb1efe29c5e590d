// GraphQL handlers of the simulated device: the configuration table.
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).

#include "revod_sim/sim_gql.h"

namespace gv::sim {

std::vector<Library::Op> Library::settings_ops() {
  using L = Library;
  return {
    {"{ configs{ name value } }", "configs",
     [](L& l, const Json&) -> Json { return l.rows("SELECT name, value FROM config ORDER BY rowid"); }},
    {"{ configs { name } }", "configs",
     [](L& l, const Json&) -> Json { return l.rows("SELECT name FROM config ORDER BY rowid"); }},
    {"mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }", "setConfig",
     [](L& l, const Json& v) -> Json {
       if (trim_copy(v["n"].get<std::string>()).empty()) throw GqlError("name must not be empty");
       l.run("INSERT INTO config(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value=excluded.value",
             Json::array({v["n"], v["v"]}));
       return ok_value();
     }},
  };
}

}  // namespace gv::sim
