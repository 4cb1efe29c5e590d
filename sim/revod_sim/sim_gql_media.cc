// GraphQL handlers of the simulated device: media, lyrics, chords, markers and PDF charts.
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).

#include "revod_sim/sim_gql.h"

namespace fs = std::filesystem;

namespace gv::sim {

std::vector<Library::Op> Library::media_ops() {
  using L = Library;
  return {
    {"mutation($id:ID!,$fi:Int,$fo:Int,$d:Int){ setVideoEdit(id:$id, fadein:$fi, fadeout:$fo, delay:$d) }",
     "setVideoEdit",
     [](L& l, const Json& v) -> Json {
       // COALESCE keeps the stored value for each null variable. Example: fi = 500 with fo and d
       // null changes only fadein.
       const long long id = id_of(v, "id");
       l.require_row("media", id, "Media");
       l.run("UPDATE media SET fadein=COALESCE(?, fadein), fadeout=COALESCE(?, fadeout), delay=COALESCE(?, delay) "
             "WHERE id=?",
             Json::array({v["fi"], v["fo"], v["d"], id}));
       return ok_value();
     }},
    {"mutation($id:ID!,$p:ID!,$l:Boolean){ addMediaToProject(id:$id, project_id:$p, loop:$l) }",
     "addMediaToProject",
     [](L& l, const Json& v) -> Json {
       // Media id 0 detaches the media from the project; only a nonzero media id must exist, while
       // the project always must.
       const long long id = id_of(v, "id"), p = id_of(v, "p");
       if (id != 0) l.require_row("media", id, "Media");
       l.require_row("projects", p, "Project");
       l.run("UPDATE projects SET id_media=?, loop_video=? WHERE id=?",
             Json::array({id, v["l"].is_boolean() && v["l"].get<bool>(), p}));
       return ok_value();
     }},
    {"mutation($s:ID!,$m:ID!){ setMediaToScena(scena_id:$s, media_id:$m) }", "setMediaToScena",
     [](L& l, const Json& v) -> Json {
       // A media id of 0 clears the set's media without a lookup; the set itself must exist.
       const long long s = id_of(v, "s"), m = id_of(v, "m");
       l.require_row("scenas", s, "Set");
       if (m != 0) l.require_row("media", m, "Media");
       l.run("UPDATE scenas SET id_media=? WHERE id=?", Json::array({m, s}));
       return ok_value();
     }},
    {"mutation($id:ID!){ deleteMedia(id:$id) }", "deleteMedia",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       // The media row is read here instead of being checked with require_row, because its
       // extension is needed for the file name; no row gives "Media not found".
       const Json r = l.rows("SELECT extension FROM media WHERE id=?", Json::array({id}));
       if (r.empty()) throw GqlError("Media not found");
       std::error_code ec;
       // The file goes before the row, and a missing file is ignored through ec.
       fs::remove(l.data_dir_ / "media" / (std::to_string(id) + "." + text_of(r[0]["extension"])), ec);
       l.run("DELETE FROM media WHERE id=?", Json::array({id}));
       // Projects and sets that used this media are reset to 0, so no row keeps the deleted
       // media's id.
       l.run("UPDATE projects SET id_media=0 WHERE id_media=?", Json::array({id}));
       l.run("UPDATE scenas SET id_media=0 WHERE id_media=?", Json::array({id}));
       return ok_value();
     }},
    {"mutation($name:String!,$id:ID!){ updateMediaName(name:$name, id:$id) }", "updateMediaName",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("media", id, "Media");
       l.run("UPDATE media SET name=? WHERE id=?", Json::array({v["name"], id}));
       return ok_value();
     }},
    // Lyrics, chords, markers and PDF charts.
    {"mutation($id:ID!,$lyrics:String!){ setLyrics(id:$id, lyrics:$lyrics) }", "setLyrics",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("projects", id, "Project");
       // Lyrics and chords are stored as given, without the JSON check that markers get.
       l.run("UPDATE projects SET lyrics=? WHERE id=?", Json::array({v["lyrics"], id}));
       return ok_value();
     }},
    {"mutation($id:ID!,$chords:String!){ setChords(id:$id, chords:$chords) }", "setChords",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("projects", id, "Project");
       l.run("UPDATE projects SET chords=? WHERE id=?", Json::array({v["chords"], id}));
       return ok_value();
     }},
    {"mutation($id:ID!,$markers:String!){ setMarkers(id:$id, markers:$markers) }", "setMarkers",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("projects", id, "Project");
       const std::string m = v["markers"];
       // A string that is_json rejects is refused before the update, so the stored markers stay as
       // they were.
       if (!is_json(m)) throw GqlError("markers is not JSON");
       l.run("UPDATE projects SET markers=? WHERE id=?", Json::array({m, id}));
       return ok_value();
     }},
    {"mutation($id_pdf:ID!){ deletePdf(id_pdf:$id_pdf) }", "deletePdf",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id_pdf");
       l.require_row("pdfs", id, "PDF");
       // The PDF's syncs are deleted before the PDF row, and the file is removed last with errors
       // ignored.
       l.run("DELETE FROM pdf_syncs WHERE id_pdf=?", Json::array({id}));
       l.run("DELETE FROM pdfs WHERE id=?", Json::array({id}));
       std::error_code ec;
       fs::remove(l.pdf_path(id), ec);
       return ok_value();
     }},
    {"mutation($id_instr:ID!,$id_pdf:ID!){ updatePdfInstrument(id_instr:$id_instr, id_pdf:$id_pdf) }",
     "updatePdfInstrument",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id_pdf");
       l.require_row("pdfs", id, "PDF");
       // The instrument id from $id_instr is stored without checking it against any table.
       l.run("UPDATE pdfs SET id_instrument=? WHERE id=?", Json::array({id_of(v, "id_instr"), id}));
       return ok_value();
     }},
    {"mutation($id_pdf:ID!,$time:Int,$page:Int){ addPdfSync(id_pdf:$id_pdf, time:$time, page:$page) }",
     "addPdfSync",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id_pdf");
       l.require_row("pdfs", id, "PDF");
       // A null time stores 0 and a null page stores 1; each call adds a row, even for a time
       // already present.
       l.run("INSERT INTO pdf_syncs(id_pdf, time, page) VALUES(?, ?, ?)",
             Json::array({id, int_or(v, "time", 0), int_or(v, "page", 1)}));
       return ok_value();
     }},
    {"mutation($id_pdf:ID!){ deleteAllPdfSync(id_pdf:$id_pdf) }", "deleteAllPdfSync",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id_pdf");
       l.require_row("pdfs", id, "PDF");
       // Only the syncs are removed; the PDF and its file stay.
       l.run("DELETE FROM pdf_syncs WHERE id_pdf=?", Json::array({id}));
       return ok_value();
     }},
  };
}

}  // namespace gv::sim
