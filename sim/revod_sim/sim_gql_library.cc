// GraphQL handlers of the simulated device: the device status, the song list, songs and folders.
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).

#include "revod_sim/sim_gql.h"

#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace gv::sim {

// Answers sysStatus with real sizes when statvfs succeeds on the data directory, otherwise with
// fixed defaults; only the sizes and the version vary, while the code, the features and the empty
// plugin list are constant.
std::vector<Library::Op> Library::library_ops() {
  using L = Library;
  return {
    {"{ sysStatus{ revod_sw_version revod_code space_left total_space features plugins } }", "sysStatus",
     [](L& l, const Json&) -> Json {
       struct statvfs sv {};
       // These defaults are what the answer carries when statvfs fails: 64LL << 30 is 64 × 2^30
       // bytes and 48LL << 30 is 48 × 2^30 bytes.
       long long total = 64LL << 30, left = 48LL << 30;
       if (statvfs(l.data_dir_.c_str(), &sv) == 0) {
         // Both sizes are block counts times the fragment size, widened to long long before
         // multiplying. f_bavail counts the blocks open to unprivileged users, so space_left can
         // be below the filesystem's raw free space.
         total = static_cast<long long>(sv.f_blocks) * static_cast<long long>(sv.f_frsize);
         left = static_cast<long long>(sv.f_bavail) * static_cast<long long>(sv.f_frsize);
       }
       // With no 'version' row in config, revod_sw_version is null rather than an empty string.
       const Json v = l.rows("SELECT value FROM config WHERE name='version'");
       return {{"revod_sw_version", v.empty() ? Json(nullptr) : v[0]["value"]},
               {"revod_code", "RVD-SIM-0001"},
               {"space_left", left},
               {"total_space", total},
               {"features", Json::array({"stems", "midi", "video", "pdf", "shows"})},
               {"plugins", Json::array()}};
     }},
    {"{ projects{ id name length_sec has_midi media{ id name } tracks{ id } } }", "projects",
     [](L& l, const Json&) -> Json {
       Json out = Json::array();
       // The LEFT JOIN keeps projects whose media row is gone, with mname null; ordering by id
       // keeps the list stable between calls.
       for (const Json& p : l.rows("SELECT p.id, p.name, p.length_sec, p.has_midi, p.id_media, m.name AS mname "
                                   "FROM projects p LEFT JOIN media m ON m.id = p.id_media ORDER BY p.id")) {
         Json tracks = Json::array();
         // One extra query per project lists its tracks by ord, then id, so tracks sharing an ord
         // still come out in a fixed order.
         for (const Json& t : l.rows("SELECT id FROM tracks WHERE id_project=? ORDER BY ord, id",
                                     Json::array({p["id"]}))) {
           // Ids leave as wire ids made by b64id; database ids never appear in the answer.
           tracks.push_back({{"id", b64id(t["id"].get<long long>())}});
         }
         const long long mid = p["id_media"].get<long long>();
         Json media = nullptr;
         // media is null both for id_media 0 and for an id whose media row is missing (mname null
         // from the join).
         if (mid != 0 && !p["mname"].is_null()) media = {{"id", b64id(mid)}, {"name", p["mname"]}};
         out.push_back({{"id", b64id(p["id"].get<long long>())},
                        {"name", p["name"]},
                        {"length_sec", p["length_sec"].is_number() ? p["length_sec"].get<double>() : 0.0},
                        {"has_midi", p["has_midi"].is_number() && p["has_midi"].get<long long>() != 0},
                        {"media", media},
                        {"tracks", tracks}});
       }
       return out;
     }},
    {"mutation($id:ID!,$m:Int){ setStartOffset(project_id:$id, millis:$m) }", "setStartOffset",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       // The project is checked with require_row before the update runs.
       l.require_row("projects", id, "Project");
       // A null $m stores 0.
       l.run("UPDATE projects SET start_offset=? WHERE id=?", Json::array({int_or(v, "m", 0), id}));
       return ok_value();
     }},
    {"mutation($id:ID!,$n:String){ updateProjectName(id:$id, name:$n) }", "updateProjectName",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("projects", id, "Project");
       // text_of turns a null $n into "", so a null name stores an empty string rather than NULL.
       l.run("UPDATE projects SET name=? WHERE id=?", Json::array({text_of(v["n"]), id}));
       return ok_value();
     }},
    {"mutation($id:ID!,$t:Int){ updateProjectTranspose(id:$id, transpose:$t) }", "updateProjectTranspose",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("projects", id, "Project");
       // A null $t counts as 0. The range is -12 to 12 inclusive, so 13 is refused before any
       // write and the stored transpose stays as it was.
       const long long t = int_or(v, "t", 0);
       if (t < -12 || t > 12) throw GqlError("transpose out of range");
       l.run("UPDATE projects SET transpose=? WHERE id=?", Json::array({t, id}));
       return ok_value();
     }},
    {"mutation($n:String!,$f:ID){ addProject(name:$n, folder_id:$f){ id name } }", "addProject",
     [](L& l, const Json& v) -> Json {
       // A null $f gives folder 0, which is not checked against the folders table; only a nonzero
       // folder must exist.
       const long long f = opt_id(v, "f").value_or(0);
       if (f != 0) l.require_row("folders", f, "Folder");
       // The answer echoes $n with the new row's id, read with last_id right after the INSERT.
       l.run("INSERT INTO projects(name, id_folder) VALUES(?, ?)", Json::array({v["n"], f}));
       return {{"id", b64id(l.last_id())}, {"name", v["n"]}};
     }},
    {"mutation($id:ID!,$d:Boolean){ deleteProject(id:$id, del_media:$d) }", "deleteProject",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("projects", id, "Project");
       // The media id is read before the project row is deleted, since it cannot be looked up
       // afterwards; the [0] relies on the row that require_row just checked.
       const long long media = l.rows("SELECT id_media FROM projects WHERE id=?", Json::array({id}))[0]["id_media"];
       // Track files are removed while their ids can still be read from the tracks table, and
       // before the rows go.
       for (const Json& t : l.rows("SELECT id FROM tracks WHERE id_project=?", Json::array({id}))) {
         l.remove_track_files(t["id"].get<long long>());
       }
       l.run("DELETE FROM tracks WHERE id_project=?", Json::array({id}));
       l.run("DELETE FROM playlist_items WHERE id_project=?", Json::array({id}));
       l.run("DELETE FROM projects WHERE id=?", Json::array({id}));
       // The error_code overloads keep a missing MIDI or media file from throwing.
       std::error_code ec;
       fs::remove(l.midi_path(id), ec);
       // The media goes only when $d is true, the project had media and no remaining project uses
       // it; the query runs after the project row is deleted, so it does not count itself.
       // Example: with projects 3 and 4 both on media 7, deleting 3 keeps media 7.
       if (v["d"].is_boolean() && v["d"].get<bool>() && media != 0 &&
           l.rows("SELECT 1 FROM projects WHERE id_media=?", Json::array({media})).empty()) {
         const Json ext = l.rows("SELECT extension FROM media WHERE id=?", Json::array({media}));
         // The media file is named after its id and extension in data_dir/media, e.g. media/7.mp4.
         if (!ext.empty()) fs::remove(l.data_dir_ / "media" / (std::to_string(media) + "." + text_of(ext[0]["extension"])), ec);
         l.run("DELETE FROM media WHERE id=?", Json::array({media}));
       }
       return ok_value();
     }},
    {"mutation($ids:[ID!]!,$f:ID){ copyBlockProject(id:$ids, folder_id:$f){ id } }", "copyBlockProject",
     [](L& l, const Json& v) -> Json {
       const long long f = opt_id(v, "f").value_or(0);
       if (f != 0) l.require_row("folders", f, "Folder");
       std::vector<long long> ids;
       // Every id is decoded and checked in a first pass, so one bad id fails the mutation before
       // any project is copied.
       for (const Json& w : v["ids"]) {
         const auto id = wire_to_id(w.get<std::string>());
         if (!id) throw GqlError("Invalid ID: " + dump_json(w));
         l.require_row("projects", *id, "Project");
         ids.push_back(*id);
       }
       Json out = Json::array();
       for (long long id : ids) {
         // The copy is named name + " (copy)" and placed in folder $f, so a null $f puts it in
         // folder 0 whatever the source's folder.
         l.run("INSERT INTO projects(name, length_sec, has_midi, id_media, loop_video, id_folder, start_offset, "
               "transpose, lyrics, chords, markers) SELECT name || ' (copy)', length_sec, has_midi, id_media, "
               "loop_video, ?, start_offset, transpose, lyrics, chords, markers FROM projects WHERE id=?",
               Json::array({f, id}));
         // The new project id is taken before the track inserts change what last_id returns.
         const long long nid = l.last_id();
         std::error_code ec;
         if (fs::exists(l.midi_path(id))) fs::copy_file(l.midi_path(id), l.midi_path(nid), ec);
         for (const Json& t : l.rows("SELECT id FROM tracks WHERE id_project=? ORDER BY ord, id", Json::array({id}))) {
           // Every column is copied except id_project, which becomes the new project, and
           // id_track_stereo, which is set to 0.
           l.run("INSERT INTO tracks(id_project, ord, name, volume, mute, solo, aux, exportable, output, "
                 "extra_output, id_group, output_device, stereo_position, id_track_stereo, equalizer, extra_track, "
                 "length_sec) SELECT ?, ord, name, volume, mute, solo, aux, exportable, output, extra_output, "
                 "id_group, output_device, stereo_position, 0, equalizer, extra_track, length_sec FROM tracks "
                 "WHERE id=?",
                 Json::array({nid, t["id"]}));
           // Each new track id is paired with its source id to copy the audio and waveform files;
           // copy failures are ignored through ec.
           const long long ntid = l.last_id();
           const long long otid = t["id"].get<long long>();
           fs::copy_file(l.track_path(otid), l.track_path(ntid), ec);
           fs::copy_file(l.waveform_path(otid), l.waveform_path(ntid), ec);
         }
         // The answer lists the new ids in the order of $ids; an id given twice is copied twice.
         out.push_back({{"id", b64id(nid)}});
       }
       return out;
     }},
    {"mutation($ids:[ID]!,$f:ID!){ setProjectFolder(project_ids:$ids, folder_id:$f) }", "setProjectFolder",
     [](L& l, const Json& v) -> Json {
       // $f is required, but a wire id decoding to 0 skips the folder check and moves the projects
       // to folder 0.
       const long long f = id_of(v, "f");
       if (f != 0) l.require_row("folders", f, "Folder");
       for (const Json& w : v["ids"]) {
         // [ID]! lets list elements be null, so each element is checked here; a null or
         // undecodable one throws with its JSON text.
         const auto id = w.is_string() ? wire_to_id(w.get<std::string>()) : std::nullopt;
         if (!id) throw GqlError("Invalid ID: " + dump_json(w));
         l.require_row("projects", *id, "Project");
         l.run("UPDATE projects SET id_folder=? WHERE id=?", Json::array({f, *id}));
       }
       return ok_value();
     }},
    {"mutation($n:String!){ addFolder(name:$n){ id name } }", "addFolder",
     [](L& l, const Json& v) -> Json {
       // The answer carries the new folder's id from last_id and echoes the name as given.
       l.run("INSERT INTO folders(name) VALUES(?)", Json::array({v["n"]}));
       return {{"id", b64id(l.last_id())}, {"name", v["n"]}};
     }},
    {"mutation($id:ID!){ deleteFolder(id:$id) }", "deleteFolder",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("folders", id, "Folder");
       // Projects in the folder are moved to folder 0 before the folder row is deleted, so none
       // keeps the removed folder's id.
       l.run("UPDATE projects SET id_folder=0 WHERE id_folder=?", Json::array({id}));
       l.run("DELETE FROM folders WHERE id=?", Json::array({id}));
       return ok_value();
     }},
    {"mutation($n:String!,$id:ID!){ updateFolderName(name:$n, id:$id) }", "updateFolderName",
     [](L& l, const Json& v) -> Json {
       const long long id = id_of(v, "id");
       l.require_row("folders", id, "Folder");
       l.run("UPDATE folders SET name=? WHERE id=?", Json::array({v["n"], id}));
       return ok_value();
     }},
  };
}

}  // namespace gv::sim
