// GraphQL handlers of the simulated device: playback (play, seek, stop, loop).
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).

#include "revod_sim/sim_gql.h"

#include <cmath>

namespace gv::sim {

std::vector<Library::Op> Library::playback_ops() {
  using L = Library;
  return {
    {"mutation($id:ID!,$m:Int){ play(project_id:$id, millis:$m) }", "play",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       const Json r = l.rows("SELECT length_sec FROM projects WHERE id=?", Json::array({id}));
       if (r.empty()) throw GqlError("Project not found");
       l.player_["project_id"] = b64id(id);
       l.player_["duration"] = std::llround(r[0]["length_sec"].get<double>() * 1000.0);
       l.player_["progress"] = int_or(v, "m", 0);
       l.player_["status"] = "PLAYING";
       l.playing_ = true;
       return ok_value();
     }},
    {"mutation($m:Int!){ seek(millis:$m) }", "seek",
     [](L& l, const Json& v) -> Json {
       if (v["m"].get<long long>() < 0) throw GqlError("millis must not be negative");
       l.player_["progress"] = v["m"];
       return ok_value();
     }},
    {"mutation{ stop }", "stop",
     [](L& l, const Json&) -> Json {
       l.player_["status"] = "STOPPED";
       l.player_["progress"] = 0;
       l.playing_ = false;
       return ok_value();
     }},
    {"mutation($e:Boolean!,$i:Boolean){ loop(enable:$e, infinite:$i) }", "loop",
     [](L& l, const Json& v) -> Json {
       l.player_["loop"]["enabled"] = v["e"];
       if (v["e"].get<bool>()) {
         l.player_["loop"]["start"] = l.player_["progress"];
         l.player_["loop"]["stop"] = l.player_["duration"];
       }
       return ok_value();
     }},
  };
}

}  // namespace gv::sim
