/*
 * Keeps the simulated device's library: a SQLite database for its rows and, under the data folder,
 * one file per track, waveform overview, MIDI file, PDF and media item, each named by its row id.
 * Methods that take mu_ (queries, uploads, restore, player state) are the entry points for other
 * threads; rows, run, require_row and insert_track_row take no lock and are meant for code already
 * holding it. Uploads arrive as files in .incoming, are checked, given a row, then renamed into
 * place. A restore stages files in .restore until apply_restore swaps them and the database in,
 * then reopens it.
 */
#include "revod_sim/sim_library.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "common/text.h"
#include "revod_sim/sim_gql.h"
#include "revod_sim/sim_media.h"
#include "revod_sim/sim_scan.h"

namespace fs = std::filesystem;

namespace gv::sim {

namespace {

// Creates missing parent folders and replaces any old content; a failed open or write shows in the
// stream state and becomes an exception.
void write_all(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Text after the last dot, lowercased: "Take.WAV" gives "wav", and a name with no dot, or one
// ending in a dot, gives an empty string.
std::string lower_ext(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return lower(std::string_view(name).substr(dot + 1));
}

// Accepts a single path component only. The separator set is built with an explicit length of 3 so
// that it holds the NUL byte; a plain literal would end before it.
bool safe_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Every statement uses IF NOT EXISTS, so the schema runs on each open without touching existing
// tables; ensure_schema also loads it into an empty in-memory database as the reference for
// missing columns.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS config(name TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS media(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '',
  extension TEXT NOT NULL DEFAULT 'mp4', duration REAL NOT NULL DEFAULT 0,
  fadein INTEGER NOT NULL DEFAULT 0, fadeout INTEGER NOT NULL DEFAULT 0, delay INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS projects(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '',
  length_sec REAL NOT NULL DEFAULT 0, has_midi INTEGER NOT NULL DEFAULT 0,
  id_media INTEGER NOT NULL DEFAULT 0, loop_video INTEGER NOT NULL DEFAULT 0,
  id_folder INTEGER NOT NULL DEFAULT 0, start_offset INTEGER NOT NULL DEFAULT 0,
  transpose INTEGER NOT NULL DEFAULT 0, lyrics TEXT NOT NULL DEFAULT '',
  chords TEXT NOT NULL DEFAULT '', markers TEXT NOT NULL DEFAULT '{"data":[]}');
CREATE TABLE IF NOT EXISTS tracks(id INTEGER PRIMARY KEY, id_project INTEGER NOT NULL,
  ord INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL DEFAULT 'Track',
  volume INTEGER NOT NULL DEFAULT 100, mute INTEGER NOT NULL DEFAULT 0, solo INTEGER NOT NULL DEFAULT 0,
  aux INTEGER NOT NULL DEFAULT 0, exportable INTEGER NOT NULL DEFAULT 1,
  output TEXT NOT NULL DEFAULT '[true, true]', extra_output TEXT NOT NULL DEFAULT '[]',
  id_group INTEGER NOT NULL DEFAULT 0, output_device INTEGER NOT NULL DEFAULT 0,
  stereo_position TEXT NOT NULL DEFAULT '', id_track_stereo INTEGER NOT NULL DEFAULT 0,
  equalizer TEXT NOT NULL DEFAULT '', extra_track INTEGER NOT NULL DEFAULT 0,
  length_sec REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS track_groups(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '',
  channel_monoleft INTEGER, channel_right INTEGER);
CREATE TABLE IF NOT EXISTS playlists(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS playlist_items(id INTEGER PRIMARY KEY, id_playlist INTEGER NOT NULL,
  ord INTEGER NOT NULL, id_project INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS scenas(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '',
  id_media INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS slots(id INTEGER PRIMARY KEY, id_scena INTEGER NOT NULL,
  ord INTEGER NOT NULL, name TEXT NOT NULL DEFAULT '', data TEXT);
CREATE TABLE IF NOT EXISTS shows(id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS show_items(id INTEGER PRIMARY KEY, id_show INTEGER NOT NULL,
  ord INTEGER NOT NULL, id_scena INTEGER NOT NULL, link_type TEXT NOT NULL DEFAULT 'STOP',
  delay INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS pdfs(id INTEGER PRIMARY KEY, id_project INTEGER NOT NULL,
  name TEXT NOT NULL DEFAULT '', id_instrument INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS pdf_syncs(id INTEGER PRIMARY KEY, id_pdf INTEGER NOT NULL,
  time INTEGER NOT NULL DEFAULT 0, page INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS wifi_networks(ssid TEXT PRIMARY KEY, power INTEGER NOT NULL DEFAULT 50,
  secure INTEGER NOT NULL DEFAULT 1, known INTEGER NOT NULL DEFAULT 0,
  ip TEXT NOT NULL DEFAULT '192.168.1.57');
)SQL";

}  // namespace

// Wire ids are base64 text of a decimal number. Only 1 to 18 digits are accepted, so stoll never
// overflows; a bad encoding, an empty result, a sign or any other character gives nullopt. A wire
// id decoding to "42" gives 42.
std::optional<long long> wire_to_id(std::string_view wire) {
  std::string dec;
  try {
    dec = base64_decode(wire);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (dec.empty() || dec.size() > 18 || dec.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(dec);
}

// ------------------------------------------------------------------ Library --

Library::Library(fs::path db, fs::path data_dir, std::string version, bool sample)
    : db_path_(std::move(db)), data_dir_(std::move(data_dir)), version_(std::move(version)) {
  fs::create_directories(data_dir_);
  // A bare file name has no parent and lives in the working directory, so no folder is created for
  // it.
  if (db_path_.has_parent_path()) fs::create_directories(db_path_.parent_path());
  open_db();
  // In-memory player state, not stored in the database; it starts stopped with no project on each
  // construction.
  player_ = Json{{"project_id", nullptr}, {"id_scena", nullptr}, {"duration", 0}, {"progress", 0},
                 {"status", "STOPPED"}, {"index_slot", 0},
                 {"metronome", {{"metrica", "4/4"}, {"bpm", 120}, {"__typename", "Metronome"}}},
                 {"transition", false},
                 {"loop", {{"enabled", false}, {"start", 0}, {"stop", 0}, {"__typename", "Loop"}}},
                 {"__typename", "PlayerState"}};
  // Seeding happens only into a library with no projects, inside one transaction so it lands
  // whole.
  if (sample && rows("SELECT id FROM projects LIMIT 1").empty()) {
    run("BEGIN");
    seed_sample();
    run("COMMIT");
  }
}

Library::~Library() {
  if (db_) sqlite3_close_v2(db_);
}

void Library::open_db() {
  // open_db may run again on an open library, after a restore, so any old handle is closed first.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  if (sqlite3_open_v2(db_path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can leave a handle even on failure, which holds the error text and still
    // must be closed; no handle at all means none could be allocated.
    const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + db_path_.string() + ": " + msg);
  }
  // A simulated device needs no durability, and tests need speed.
  sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  // Runs on each open, including the reopen after a restore, so a restored database also gets any
  // missing columns.
  ensure_schema();
}

namespace {

struct Column {
  std::string name, type, dflt;
  bool has_dflt = false;
};

// Columns of a table in declaration order; a prepare failure gives an empty list rather than an
// error. Field 1 is the name, 2 the declared type and 4 the default as SQL text, quotes included,
// so it can be pasted after DEFAULT.
std::vector<Column> table_columns(sqlite3* db, const std::string& table) {
  std::vector<Column> out;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "PRAGMA table_info(\"" + table + "\")";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    Column c;
    auto text = [&](int i) {
      const auto* t = sqlite3_column_text(st, i);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    c.name = text(1);
    c.type = text(2);
    c.has_dflt = sqlite3_column_type(st, 4) != SQLITE_NULL;
    c.dflt = text(4);
    out.push_back(std::move(c));
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

void Library::ensure_schema() {
  char* err = nullptr;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("schema: " + msg);
  }
  // A library written elsewhere (a restore) may lack columns this device
  // uses: add them with their defaults, keeping every row.
  sqlite3* ref = nullptr;
  // If the reference database cannot be built, the column check is skipped and only the schema
  // above applies.
  if (sqlite3_open(":memory:", &ref) == SQLITE_OK &&
      sqlite3_exec(ref, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK) {
    // Only tables of the opened database are walked; for a table absent from the reference, the
    // reference list is empty and nothing is added.
    for (const Json& t : rows("SELECT name FROM sqlite_master WHERE type='table'")) {
      const std::string table = t["name"];
      const auto have = table_columns(db_, table);
      for (const Column& c : table_columns(ref, table)) {
        // A column is added only when no column of that name exists, and only its type and default
        // are copied.
        if (std::any_of(have.begin(), have.end(), [&](const Column& h) { return h.name == c.name; })) continue;
        std::string sql = "ALTER TABLE \"" + table + "\" ADD COLUMN \"" + c.name + "\" " + c.type;
        if (c.has_dflt) sql += " DEFAULT " + c.dflt;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
          const std::string msg = err ? err : "?";
          sqlite3_free(err);
          sqlite3_close(ref);
          throw std::runtime_error("schema: " + msg);
        }
      }
    }
  }
  // ref may be null here if opening it failed; closing a null handle does nothing.
  sqlite3_close(ref);
  // The version row is written once, on first creation, and an existing one is kept.
  if (rows("SELECT 1 FROM config WHERE name='version'").empty()) {
    run("INSERT INTO config(name, value) VALUES('version', ?)", Json::array({version_}));
  }
}

// Prepares sql, binds params in order to ?1, ?2, ... and returns every result row as an object
// keyed by column name; a prepare or step failure throws with the SQL text included.
Json Library::rows(const std::string& sql, const Json& params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("sql: ") + sqlite3_errmsg(db_) + " in " + sql);
  }
  // The guard finalizes the statement on every exit, including the throws below.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  int i = 1;
  for (const Json& p : params) {
    // Binding by JSON kind: booleans become 0 or 1, integers and other numbers keep their kind,
    // strings are copied, and arrays or objects are stored as their JSON text.
    if (p.is_null()) {
      sqlite3_bind_null(st, i);
    } else if (p.is_boolean()) {
      sqlite3_bind_int64(st, i, p.get<bool>() ? 1 : 0);
    } else if (p.is_number_integer()) {
      sqlite3_bind_int64(st, i, p.get<long long>());
    } else if (p.is_number()) {
      sqlite3_bind_double(st, i, p.get<double>());
    } else if (p.is_string()) {
      const auto& s = p.get_ref<const std::string&>();
      sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    } else {
      const std::string s = dump_json(p);
      sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    ++i;
  }
  Json out = Json::array();
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw std::runtime_error(std::string("sql: ") + sqlite3_errmsg(db_) + " in " + sql);
    Json row = Json::object();
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const char* name = sqlite3_column_name(st, c);
      // Integers, reals and NULLs keep their type; text and blobs become strings of their exact
      // byte length, so embedded NUL bytes survive. Two result columns with the same name share
      // one key, the later one winning.
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, c); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, c); break;
        case SQLITE_NULL: row[name] = nullptr; break;
        default: {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_blob(st, c));
          row[name] = std::string(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
        }
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Returns the rows changed, as counted by sqlite3_changes on this connection.
long long Library::run(const std::string& sql, const Json& params) {
  rows(sql, params);
  return sqlite3_changes(db_);
}

// Row id of the latest insert on this connection, so it is read straight after the INSERT it
// belongs to.
long long Library::last_id() { return sqlite3_last_insert_rowid(db_); }

// table is pasted into the SQL text, so callers pass fixed table names; a missing row throws
// GqlError "<what> not found".
void Library::require_row(const char* table, long long id, const char* what) {
  if (rows(std::string("SELECT 1 FROM ") + table + " WHERE id=?", Json::array({id})).empty()) {
    throw GqlError(std::string(what) + " not found");
  }
}

// Locked forms of rows and of a multi-statement exec, for callers not already holding mu_.
Json Library::query(const std::string& sql) {
  std::lock_guard lk(mu_);
  return rows(sql);
}

void Library::exec(const std::string& sql) {
  std::lock_guard lk(mu_);
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("sql: " + msg);
  }
}

// Byte image of the main database; sqlite3_serialize with no flags returns a fresh copy, freed
// here once it is copied into the string.
std::string Library::image() {
  std::lock_guard lk(mu_);
  sqlite3_int64 size = 0;
  unsigned char* data = sqlite3_serialize(db_, "main", &size, 0);
  if (!data) throw std::runtime_error("cannot serialise the database");
  std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  sqlite3_free(data);
  return out;
}

// Library files are named by row id with a fixed extension: track 7 is tracks/7.wav, with its
// overview at waveforms/7.json.
fs::path Library::track_path(long long id) const { return data_dir_ / "tracks" / (std::to_string(id) + ".wav"); }
fs::path Library::waveform_path(long long id) const {
  return data_dir_ / "waveforms" / (std::to_string(id) + ".json");
}
fs::path Library::midi_path(long long id) const { return data_dir_ / "midi" / (std::to_string(id) + ".mid"); }
fs::path Library::pdf_path(long long id) const { return data_dir_ / "pdf" / (std::to_string(id) + ".pdf"); }

// Media keep their stored extension, or mp4 if it is empty; an unknown id or a missing file gives
// an empty path.
fs::path Library::media_path(long long id) {
  std::lock_guard lk(mu_);
  const Json r = rows("SELECT extension FROM media WHERE id=?", Json::array({id}));
  if (r.empty()) return {};
  std::string ext = text_of(r[0]["extension"]);
  if (ext.empty()) ext = "mp4";
  fs::path p = data_dir_ / "media" / (std::to_string(id) + "." + ext);
  return fs::exists(p) ? p : fs::path();
}

// The error_code forms mean an absent file is no error.
void Library::remove_track_files(long long track_id) {
  std::error_code ec;
  fs::remove(track_path(track_id), ec);
  fs::remove(waveform_path(track_id), ec);
}

// Appends after the project's last track: ord is the highest ord plus one, 1 in an empty project,
// and an empty output list takes the column's default text. The project length grows to its
// longest track: 3.0 s with a 5.2 s track becomes 5.2 s, with a 2.0 s track stays 3.0 s.
long long Library::insert_track_row(long long project_id, const std::string& name, bool extra, int output_device,
                                    const std::string& output, double seconds) {
  const Json m = rows("SELECT COALESCE(MAX(ord), 0) AS m FROM tracks WHERE id_project=?", Json::array({project_id}));
  run("INSERT INTO tracks(id_project, ord, name, extra_track, output_device, output, length_sec) "
      "VALUES(?, ?, ?, ?, ?, ?, ?)",
      Json::array({project_id, m[0]["m"].get<long long>() + 1, name, extra, output_device,
                   output.empty() ? std::string("[true, true]") : output, seconds}));
  // Read right after the INSERT, so it is the new track's id.
  const long long id = last_id();
  run("UPDATE projects SET length_sec=MAX(length_sec, ?) WHERE id=?", Json::array({seconds, project_id}));
  return id;
}

// The process id plus a per-library counter keeps upload names distinct between simulators sharing
// a data folder and between calls.
fs::path Library::incoming_file() {
  const fs::path dir = data_dir_ / ".incoming";
  fs::create_directories(dir);
  return dir / ("up-" + std::to_string(::getpid()) + "-" + std::to_string(++incoming_seq_));
}

namespace {

// Moves a received file to its place in the library.
void adopt(const fs::path& from, const fs::path& to) {
  // Creates the target folder; fs::rename throws on failure.
  fs::create_directories(to.parent_path());
  fs::rename(from, to);
}

// The first bytes of a file (up to n).
std::string file_head(const fs::path& p, size_t n) {
  // A short or unreadable file gives fewer bytes, possibly none.
  std::ifstream in(p, std::ios::binary);
  std::string buf(n, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(n));
  buf.resize(static_cast<size_t>(in.gcount()));
  return buf;
}

// 0 when the size cannot be read.
uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

long long Library::add_track(long long project_id, const std::string& name, bool extra, int output_device,
                             const std::string& output, const fs::path& wav, bool strict_wav) {
  // wav_layout works from the first kWavHead bytes and the total size; with strict_wav off, a file
  // it cannot read as WAV is still accepted, with length 0.
  const auto layout = wav_layout(file_head(wav, kWavHead), size_of(wav));
  if (strict_wav && !layout) throw HttpError(415, "track_file is not a WAV file");
  // The overview is computed before the lock: a long stem must not hold up
  // the device's other requests.
  const std::string overview = json_text(waveform_of_file(wav));
  // The project is checked only under the lock, so no other locked request runs between the check
  // and the insert.
  std::lock_guard lk(mu_);
  if (rows("SELECT 1 FROM projects WHERE id=?", Json::array({project_id})).empty()) {
    throw HttpError(404, "project not found");
  }
  const long long id = insert_track_row(project_id, name.empty() ? "Track" : name, extra, output_device, output,
                                        layout ? layout->info.seconds : 0.0);
  // The row comes first because its id names the files.
  adopt(wav, track_path(id));
  write_all(waveform_path(id), overview);
  return id;
}

long long Library::add_media(const std::string& filename, const fs::path& file, long long length) {
  // The stored extension is the lowercased text after the last dot if it is plain letters and
  // digits, otherwise mp4, and the name drops that last extension: "Clip.MOV" gives name Clip and
  // extension mov, while "clip" gives name clip and extension mp4.
  std::string ext = lower_ext(filename);
  if (ext.empty() || ext.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) ext = "mp4";
  const size_t dot = filename.rfind('.');
  const std::string name = dot == std::string::npos ? filename : filename.substr(0, dot);
  std::lock_guard lk(mu_);
  // length is stored as the media's duration.
  run("INSERT INTO media(name, extension, duration) VALUES(?, ?, ?)", Json::array({name, ext, length}));
  const long long id = last_id();
  adopt(file, data_dir_ / "media" / (std::to_string(id) + "." + ext));
  return id;
}

long long Library::add_pdf(long long project_id, const std::string& name, const fs::path& file) {
  // Only the %PDF signature is checked, before the lock is taken.
  if (file_head(file, 4) != "%PDF") throw HttpError(415, "pdf_file is not a PDF file");
  std::lock_guard lk(mu_);
  if (rows("SELECT 1 FROM projects WHERE id=?", Json::array({project_id})).empty()) {
    throw HttpError(404, "project not found");
  }
  run("INSERT INTO pdfs(id_project, name) VALUES(?, ?)", Json::array({project_id, name}));
  const long long id = last_id();
  adopt(file, pdf_path(id));
  return id;
}

// ------------------------------------------------------------------ restore --

bool Library::in_restore() {
  std::lock_guard lk(mu_);
  return restore_;
}

void Library::restore_file(const std::string& name, const fs::path& file) {
  // The name becomes a file name in the staging folder: only a plain name
  // may, so a crafted "../x" cannot write outside it.
  if (!safe_file_name(name)) throw HttpError(400, "bad file name");
  // The size is read before the move, while the file is still at its upload path.
  const uint64_t size = size_of(file);
  std::lock_guard lk(mu_);
  // Files are accepted only while restore mode is on; otherwise the upload is refused with 409.
  if (!restore_) throw HttpError(409, "not in restore mode");
  adopt(file, data_dir_ / ".restore" / name);
  // Every staged file is listed in arrival order with its size; a name sent twice appears twice.
  restore_files_.emplace_back(name, size);
}

std::vector<std::pair<std::string, size_t>> Library::restore_files() {
  std::lock_guard lk(mu_);
  return restore_files_;
}

// Runs entirely under the lock, so no request sees a half-swapped library. The database is closed
// first, the old data folders are emptied, and the staged bbeatdb replaces the database file,
// copied if it cannot be renamed.
void Library::apply_restore() {
  std::lock_guard lk(mu_);
  const fs::path staging = data_dir_ / ".restore";
  sqlite3_close_v2(db_);
  db_ = nullptr;
  std::error_code ec;
  for (const char* dir : {"tracks", "waveforms", "midi", "media", "pdf", "other"}) fs::remove_all(data_dir_ / dir, ec);
  fs::rename(staging / "bbeatdb", db_path_, ec);
  if (ec) {
    fs::copy_file(staging / "bbeatdb", db_path_, fs::copy_options::overwrite_existing, ec);
  }
  // Each remaining staged file is placed by its name: a track file whose id decodes goes to the
  // wav or waveform path by extension, a media file to the MIDI, PDF or media path, and anything
  // else to other under its own name.
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    const std::string name = entry.path().filename().string();
    fs::path dest = data_dir_ / "other" / name;
    std::optional<std::pair<std::string, std::string>> m;
    // m is assigned inside the condition so each branch uses the split that matched; the id is
    // decoded once to test it and again to use it.
    if ((m = split_track_file(name)) && wire_to_id(m->second)) {
      const long long tid = *wire_to_id(m->second);
      dest = lower_ext(name) == "wav" ? track_path(tid) : waveform_path(tid);
    } else if ((m = split_media_file(name)) && wire_to_id(m->first)) {
      const long long id = *wire_to_id(m->first);
      const std::string ext = lower_ext(name);
      if (ext == "mid") dest = midi_path(id);
      else if (ext == "pdf") dest = pdf_path(id);
      else dest = data_dir_ / "media" / (std::to_string(id) + "." + ext);
    }
    fs::create_directories(dest.parent_path());
    fs::rename(entry.path(), dest, ec);
  }
  fs::remove_all(staging, ec);
  // Leaving restore mode also stops the player and clears its project, since ids in the old state
  // may not exist in the new library.
  restore_ = false;
  player_["status"] = "STOPPED";
  player_["project_id"] = nullptr;
  playing_ = false;
  // Reopening runs ensure_schema on the restored database.
  open_db();
}

// ------------------------------------------------------------------- player --

Json Library::player_state() {
  // Returns a copy of the state.
  std::lock_guard lk(mu_);
  return player_;
}

void Library::set_player_state(const Json& state) {
  std::lock_guard lk(mu_);
  player_ = state;
  // playing_ follows the status field; a non-object or any status other than PLAYING counts as
  // stopped.
  playing_ = state.is_object() && state.value("status", "") == "PLAYING";
}

bool Library::playing() {
  std::lock_guard lk(mu_);
  return playing_;
}

void Library::set_playing(bool on) {
  std::lock_guard lk(mu_);
  playing_ = on;
  // Keeps the status field in step with playing_.
  player_["status"] = on ? "PLAYING" : "STOPPED";
}


// ------------------------------------------------------------------- sample --

std::vector<std::string> sample_song_names() {
  // Names of the three sample projects, in the order seed_sample gives them ids 1, 2 and 3.
  return {"Opening Night", "Harbour Lights", "\u00dcnder the Bridge"};
}

// Fills an empty library; the constructor wraps this in one transaction. Projects get fixed ids 1
// to 3, and each track is a half-second sine at its listed tone, stored with its waveform
// overview.
void Library::seed_sample() {
  struct Song {
    const char* name;
    std::vector<std::pair<const char*, double>> tracks;  // name, tone
    bool midi;
    bool media;
  };
  const auto names = sample_song_names();
  const std::vector<Song> songs = {
      {names[0].c_str(), {{"Click", 1000}, {"Bass", 82.4}, {"Keys", 261.6}}, false, false},
      {names[1].c_str(), {{"Drums", 110}, {"Guitar", 196}, {"Vocals", 440}}, true, true},
      {names[2].c_str(), {{"Pad", 329.6}, {"Strings", 523.3}}, false, false},
  };
  for (const char* sql : {
           "INSERT OR REPLACE INTO config(name, value) VALUES('device_name', 'R.Evod Sim')",
           "INSERT OR REPLACE INTO config(name, value) VALUES('language', 'en')",
           "INSERT OR REPLACE INTO config(name, value) VALUES('brightness', '80')",
           "INSERT OR REPLACE INTO config(name, value) VALUES('click_volume', '70')",
           "INSERT INTO folders(id, name) VALUES(1, 'Setlist A')",
           "INSERT INTO wifi_networks(ssid, power, secure, known, ip) VALUES('Studio', 82, 1, 1, '192.168.1.57')",
           "INSERT INTO wifi_networks(ssid, power, secure, known, ip) VALUES('Venue-Guest', 45, 0, 0, "
           "'169.254.10.20')",
           "INSERT INTO wifi_networks(ssid, power, secure, known, ip) VALUES('Neighbour', 21, 1, 0, '10.0.0.23')",
           "INSERT INTO track_groups(id, name, channel_monoleft, channel_right) VALUES(1, 'Rhythm', 1, 2)",
       }) {
    run(sql);
  }
  // Connection state lives in memory: the sample starts joined to Studio with a saved password.
  connected_ssid_ = "Studio";
  wifi_passwords_["Studio"] = "sample-password";
  run("INSERT INTO media(id, name, extension, duration) VALUES(1, 'Harbour backdrop', 'png', 0)");
  write_all(data_dir_ / "media" / "1.png", make_png(32, 18));
  long long pid = 0;
  for (const Song& s : songs) {
    ++pid;
    // id_media 1 links the project to the sample image, and only project 1 is put in folder 1.
    run("INSERT INTO projects(id, name, has_midi, id_media, id_folder) VALUES(?, ?, ?, ?, ?)",
        Json::array({pid, s.name, s.midi ? 1 : 0, s.media ? 1 : 0, pid == 1 ? 1 : 0}));
    for (const auto& [name, tone] : s.tracks) {
      const std::string wav = make_sine_wav(tone, 0.5);
      // insert_track_row assigns the ids, so in a fresh database the first project's tracks are 1
      // to 3 and the second's are 4 to 6.
      const long long tid = insert_track_row(pid, name, false, 0, "", wav_info(wav)->seconds);
      write_all(track_path(tid), wav);
      write_all(waveform_path(tid), json_text(waveform_of(wav)));
    }
    // MIDI files are named by project id.
    if (s.midi) write_all(midi_path(pid), make_midi());
  }
  // Puts two tracks of the second project, Drums and Guitar in a fresh database, into the group.
  run("UPDATE tracks SET id_group=1 WHERE id IN (4, 5)");
  run("INSERT INTO playlists(id, name) VALUES(1, 'Friday')");
  run("INSERT INTO playlist_items(id_playlist, ord, id_project) VALUES(1, 1, 1), (1, 2, 2)");
  run("INSERT INTO scenas(id, name) VALUES(1, 'Main set')");
  run("INSERT INTO slots(id_scena, ord, name) VALUES(1, 1, 'Intro'), (1, 2, 'Ballad')");
  run("INSERT INTO shows(id, name) VALUES(1, 'Summer tour')");
  run("INSERT INTO show_items(id_show, ord, id_scena, link_type, delay) VALUES(1, 1, 1, 'AUTOPLAY', 0)");
}

}  // namespace gv::sim
