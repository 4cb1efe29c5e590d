// GraphQL handlers of the simulated device: playlists, shows, sets and slots.
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).

#include "revod_sim/sim_gql.h"

namespace gv::sim {

std::vector<Library::Op> Library::show_ops() {
  using L = Library;
  return {
    {"mutation($n:String!){ addPlaylist(name:$n){id} }", "addPlaylist",
     [](L& l, const Json& v) -> Json {
       l.run("INSERT INTO playlists(name) VALUES(?)", Json::array({v["n"]}));
       // The answer carries only the new playlist's id.
       return {{"id", b64id(l.last_id())}};
     }},
    {"mutation($id:ID!,$n:String!){ updatePlaylistName(id:$id,name:$n) }", "updatePlaylistName",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("playlists", id, "Playlist");
       l.run("UPDATE playlists SET name=? WHERE id=?", Json::array({v["n"], id}));
       return ok_value();
     }},
    {"mutation($id:ID!){ deletePlaylist(id:$id) }", "deletePlaylist",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("playlists", id, "Playlist");
       // The playlist's items are deleted before the playlist row.
       l.run("DELETE FROM playlist_items WHERE id_playlist=?", Json::array({id}));
       l.run("DELETE FROM playlists WHERE id=?", Json::array({id}));
       return ok_value();
     }},
    {"mutation($id:ID!,$ps:[ID]!){ addBlockToPlaylist(id:$id,project_ids:$ps){id} }", "addBlockToPlaylist",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("playlists", id, "Playlist");
       // New items go after the current highest ord, or from 1 in an empty playlist. Example: with
       // ords 1 to 3, two ids get ords 4 and 5.
       long long ord = l.rows("SELECT COALESCE(MAX(ord), 0) AS m FROM playlist_items WHERE id_playlist=?",
                              Json::array({id}))[0]["m"];
       for (const Json& w : v["ps"]) {
         // [ID]! allows null elements, so a null or undecodable element throws with its JSON text.
         const auto pid = w.is_string() ? wire_to_id(w.get<std::string>()) : std::nullopt;
         if (!pid) throw GqlError("Invalid ID: " + dump_json(w));
         l.require_row("projects", *pid, "Project");
         // No duplicate check is made, so one project can appear at several positions.
         l.run("INSERT INTO playlist_items(id_playlist, ord, id_project) VALUES(?, ?, ?)",
               Json::array({id, ++ord, *pid}));
       }
       // The answer is the playlist's id, not the new items.
       return {{"id", b64id(id)}};
     }},
    {"mutation($id:ID!,$o:Int!){ removeFromPlaylist(id:$id,ord:$o){id} }", "removeFromPlaylist",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("playlists", id, "Playlist");
       // An item is addressed by its ord; when run reports no deleted row, the position is
       // refused.
       if (l.run("DELETE FROM playlist_items WHERE id_playlist=? AND ord=?", Json::array({id, v["o"]})) == 0) {
         throw GqlError("No song at that position");
       }
       // Later items move down by one so positions stay contiguous. Example: removing 2 from ords
       // 1 to 4 leaves 1, 2, 3.
       l.run("UPDATE playlist_items SET ord=ord-1 WHERE id_playlist=? AND ord>?", Json::array({id, v["o"]}));
       return {{"id", b64id(id)}};
     }},
    // Shows, sets and slots.
    {"mutation($n:String!){ addShow(name:$n){id} }", "addShow",
     [](L& l, const Json& v) -> Json {
       l.run("INSERT INTO shows(name) VALUES(?)", Json::array({v["n"]}));
       // The answer carries only the new show's id.
       return {{"id", b64id(l.last_id())}};
     }},
    {"mutation($id:ID!,$n:String!){ updateShowName(id:$id,name:$n) }", "updateShowName",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("shows", id, "Show");
       l.run("UPDATE shows SET name=? WHERE id=?", Json::array({v["n"], id}));
       return ok_value();
     }},
    {"mutation($id:ID!){ deleteShow(id:$id) }", "deleteShow",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("shows", id, "Show");
       // The show's items are deleted before the show row.
       l.run("DELETE FROM show_items WHERE id_show=?", Json::array({id}));
       l.run("DELETE FROM shows WHERE id=?", Json::array({id}));
       return ok_value();
     }},
    {"mutation($s:ID!,$sc:ID!,$lt:String!,$d:Int){ addToShow(id:$s,scene_id:$sc,link_type:$lt,delay:$d){id} }",
     "addToShow",
     [](L& l, const Json& v) -> Json {
       // $s names the show and $sc the set; both must exist.
       const long long s = id_of(v, "s"), sc = id_of(v, "sc");
       l.require_row("shows", s, "Show");
       l.require_row("scenas", sc, "Set");
       const std::string lt = v["lt"];
       // Only STOP, AUTOPLAY and LOOP are accepted, and the check comes before any write.
       if (lt != "STOP" && lt != "AUTOPLAY" && lt != "LOOP") throw GqlError("Invalid link type " + lt);
       // The new item goes after the highest ord, or at 1 in an empty show.
       const long long ord =
           l.rows("SELECT COALESCE(MAX(ord), 0) AS m FROM show_items WHERE id_show=?", Json::array({s}))[0]["m"];
       l.run("INSERT INTO show_items(id_show, ord, id_scena, link_type, delay) VALUES(?, ?, ?, ?, ?)",
             Json::array({s, ord + 1, sc, lt, int_or(v, "d", 0)}));
       // The answer is the show's id, not the new item's.
       return {{"id", b64id(s)}};
     }},
    {"mutation($id:ID!,$i:Int,$lt:String!,$d:Int){ changeLinkShow(id:$id,index:$i,link_type:$lt,delay:$d){id} }",
     "changeLinkShow",
     [](L& l, const Json& v) -> Json {
       // index counts from 0 within the show.
       const long long s = id_of(v, "id");
       l.require_row("shows", s, "Show");
       const std::string lt = v["lt"];
       if (lt != "STOP" && lt != "AUTOPLAY" && lt != "LOOP") throw GqlError("Invalid link type " + lt);
       // index picks an item by its place in ord order, not by its ord value. Example: with ords
       // 1, 3 and 4, index 1 is the item at ord 3.
       const Json items = l.rows("SELECT id FROM show_items WHERE id_show=? ORDER BY ord", Json::array({s}));
       const long long i = int_or(v, "i", 0);
       // A null index counts as 0; anything outside 0 to count − 1 is refused before the update.
       if (i < 0 || i >= static_cast<long long>(items.size())) throw GqlError("index out of range");
       // Both the link type and the delay are overwritten, so a null $d resets the delay to 0.
       l.run("UPDATE show_items SET link_type=?, delay=? WHERE id=?",
             Json::array({lt, int_or(v, "d", 0), items[static_cast<size_t>(i)]["id"]}));
       return {{"id", b64id(s)}};
     }},
    {"mutation($n:String!){ addScena(name:$n){id} }", "addScena",
     [](L& l, const Json& v) -> Json {
       l.run("INSERT INTO scenas(name) VALUES(?)", Json::array({v["n"]}));
       // The answer carries only the new set's id.
       return {{"id", b64id(l.last_id())}};
     }},
    {"mutation($id:ID!,$n:String!){ updateScenaName(id:$id,name:$n) }", "updateScenaName",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("scenas", id, "Set");
       l.run("UPDATE scenas SET name=? WHERE id=?", Json::array({v["n"], id}));
       return ok_value();
     }},
    {"mutation($id:ID!){ deleteScena(scena_id:$id) }", "deleteScena",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("scenas", id, "Set");
       // The set's slots and every show item using it are deleted before the set row.
       l.run("DELETE FROM slots WHERE id_scena=?", Json::array({id}));
       l.run("DELETE FROM show_items WHERE id_scena=?", Json::array({id}));
       l.run("DELETE FROM scenas WHERE id=?", Json::array({id}));
       return ok_value();
     }},
    {"mutation($n:String!,$id:ID!){ addSlotToScene(name:$n,scene_id:$id){id} }", "addSlotToScene",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("scenas", id, "Set");
       // The slot goes after the set's highest ord, or at 1 in an empty set.
       const long long ord =
           l.rows("SELECT COALESCE(MAX(ord), 0) AS m FROM slots WHERE id_scena=?", Json::array({id}))[0]["m"];
       l.run("INSERT INTO slots(id_scena, ord, name) VALUES(?, ?, ?)", Json::array({id, ord + 1, v["n"]}));
       Json out = Json::array();
       // The answer lists all of the set's slots in ord order, the new one included.
       for (const Json& r : l.rows("SELECT id FROM slots WHERE id_scena=? ORDER BY ord", Json::array({id}))) {
         out.push_back({{"id", b64id(r["id"].get<long long>())}});
       }
       return out;
     }},
    {"mutation($id:ID!,$o:Int!){ removeFromScena(scena_id:$id,ord:$o){id} }", "removeFromScena",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("scenas", id, "Set");
       // A slot is addressed by its ord; when run reports no deleted row, the position is refused.
       if (l.run("DELETE FROM slots WHERE id_scena=? AND ord=?", Json::array({id, v["o"]})) == 0) {
         throw GqlError("No slot at that position");
       }
       // Later slots move down by one, and the answer again lists every remaining slot in order.
       l.run("UPDATE slots SET ord=ord-1 WHERE id_scena=? AND ord>?", Json::array({id, v["o"]}));
       Json out = Json::array();
       for (const Json& r : l.rows("SELECT id FROM slots WHERE id_scena=? ORDER BY ord", Json::array({id}))) {
         out.push_back({{"id", b64id(r["id"].get<long long>())}});
       }
       return out;
     }},
    {"mutation($id:ID!,$d:SlotData){ updateSlot(id:$id,input:$d) }", "updateSlot",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("slots", id, "Slot");
       // $d is stored as its JSON text through json_text; a null $d stores NULL and clears the
       // slot's data.
       l.run("UPDATE slots SET data=? WHERE id=?",
             Json::array({v["d"].is_null() ? Json(nullptr) : Json(json_text(v["d"])), id}));
       return ok_value();
     }},
  };
}

}  // namespace gv::sim
