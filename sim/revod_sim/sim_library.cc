#include "revod_sim/sim_library.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include "common/text.h"

namespace fs = std::filesystem;

namespace gv::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

void write_all(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

unsigned le16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | (static_cast<uint32_t>(le16(b, at + 2)) << 16);
}
void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void put32be(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::string lower_ext(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string e = name.substr(dot + 1);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

bool safe_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A minimal standard MIDI file: one track, a few quarter notes.
std::string make_midi() {
  std::string trk;
  const int notes[] = {60, 64, 67, 72};
  for (int n : notes) {
    trk += std::string("\x00\x90", 2) + static_cast<char>(n) + '\x60';
    trk += std::string("\x83\x60\x80", 3) + static_cast<char>(n) + '\x40';
  }
  trk += std::string("\x00\xFF\x2F\x00", 4);
  std::string out = "MThd";
  put32be(out, 6);
  out += std::string("\x00\x00\x00\x01\x01\xE0", 6);  // format 0, 1 track, 480 ticks
  out += "MTrk";
  put32be(out, static_cast<uint32_t>(trk.size()));
  return out + trk;
}

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A small RGB PNG (a colour gradient), its image data in stored deflate blocks.
std::string make_png(int w, int h) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) {
      raw += static_cast<char>(x * 255 / std::max(1, w - 1));
      raw += static_cast<char>(y * 255 / std::max(1, h - 1));
      raw += static_cast<char>(128);
    }
  }
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (size_t pos = 0; pos < raw.size() || pos == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    const bool last = pos + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    put16(z, static_cast<unsigned>(n));
    put16(z, static_cast<unsigned>(~n & 0xFFFF));
    z += raw.substr(pos, n);
    pos += n;
    if (last) break;
  }
  put32be(z, (b << 16) | a);
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string c;
    put32be(c, static_cast<uint32_t>(data.size()));
    c += type + data;
    put32be(c, crc32(type + data));
    return c;
  };
  std::string ihdr;
  put32be(ihdr, static_cast<uint32_t>(w));
  put32be(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

std::string trim_copy(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Variable declarations "($a:T,$b:[U!]!)" of a document, in order.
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

// Checks the variables against the document's declarations, GraphQL style,
// and returns them with every declared, absent variable as null.
Json checked_variables(const std::string& doc, const Json& given) {
  if (!given.is_null() && !given.is_object()) throw GqlError("Variables must be an object");
  Json vars = Json::object();
  for (const auto& [name, type] : declarations(doc)) {
    const Json v = given.is_object() && given.contains(name) ? given[name] : Json();
    if (v.is_null() && type.back() == '!') {
      throw GqlError("Variable \"$" + name + "\" of required type \"" + type + "\" was not provided.");
    }
    if (!value_fits(v, type)) {
      throw GqlError("Variable \"$" + name + "\" got invalid value " + v.dump() + "; expected type \"" +
                     type + "\".");
    }
    vars[name] = v;
  }
  return vars;
}

long long id_of(const Json& vars, const char* name) {
  const Json& v = vars.at(name);
  const auto id = v.is_string() ? wire_to_id(v.get<std::string>()) : std::nullopt;
  if (!id) throw GqlError(std::string("Invalid ID for $") + name + ": " + v.dump());
  return *id;
}

std::optional<long long> opt_id(const Json& vars, const char* name) {
  if (vars.at(name).is_null()) return std::nullopt;
  return id_of(vars, name);
}

long long int_or(const Json& vars, const char* name, long long fallback) {
  const Json& v = vars.at(name);
  return v.is_null() ? fallback : v.get<long long>();
}

Json ok_value() { return true; }

const std::map<std::string, std::string, std::less<>> kTrackFieldTypes = {
    {"volume", "Int"},        {"mute", "Boolean"},        {"solo", "Boolean"},
    {"output", "[Boolean]"},  {"extra_output", "[Boolean]"}, {"name", "String"},
    {"group_id", "ID"},       {"aux", "Boolean"},         {"stereo_pos", "String"},
    {"stereo_track_id", "ID"}, {"exportable", "Boolean"}, {"output_device", "Int"},
    {"equalizer", "String"}};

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

std::optional<WavInfo> wav_info(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  WavInfo w;
  size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= b.size()) {
    const std::string_view id = b.substr(pos, 4);
    const size_t len = le32(b, pos + 4);
    const size_t body = pos + 8;
    if (id == "fmt " && len >= 16 && body + 16 <= b.size()) {
      w.format = static_cast<int>(le16(b, body));
      w.channels = static_cast<int>(le16(b, body + 2));
      w.rate = static_cast<int>(le32(b, body + 4));
      w.bits = static_cast<int>(le16(b, body + 14));
      have_fmt = true;
    } else if (id == "data" && have_fmt) {
      const size_t avail = std::min(len, b.size() - body);
      const int frame = w.channels * std::max(1, w.bits / 8);
      if (w.rate <= 0 || frame <= 0) return std::nullopt;
      w.seconds = static_cast<double>(avail / static_cast<size_t>(frame)) / w.rate;
      return w;
    }
    pos = body + len + (len & 1);
  }
  return std::nullopt;
}

Json waveform_of(std::string_view wav, int points) {
  Json list = Json::array();
  const auto info = wav_info(wav);
  size_t pos = 12, data = 0, len = 0;
  while (info && pos + 8 <= wav.size()) {
    const size_t l = le32(wav, pos + 4);
    if (wav.substr(pos, 4) == "data") {
      data = pos + 8;
      len = std::min(l, wav.size() - data);
      break;
    }
    pos += 8 + l + (l & 1);
  }
  const int bytes = info ? info->bits / 8 : 0;
  const bool float32 = info && info->format == 3 && info->bits == 32;
  if (!info || (bytes != 2 && bytes != 3 && bytes != 4) || len == 0) return Json{{"wavepoints", list}};
  const size_t samples = len / static_cast<size_t>(bytes);
  for (int p = 0; p < points; ++p) {
    const size_t a = samples * static_cast<size_t>(p) / static_cast<size_t>(points);
    const size_t e = samples * static_cast<size_t>(p + 1) / static_cast<size_t>(points);
    double peak = 0;
    for (size_t i = a; i < e; ++i) {
      const size_t at = data + i * static_cast<size_t>(bytes);
      double v;
      if (float32) {
        uint32_t u = le32(wav, at);
        float f;
        std::memcpy(&f, &u, 4);
        v = f;
      } else if (bytes == 2) {
        v = static_cast<int16_t>(le16(wav, at)) / 32768.0;
      } else if (bytes == 3) {
        int32_t s = static_cast<int32_t>(le16(wav, at) | (static_cast<unsigned char>(wav[at + 2]) << 16));
        if (s & 0x800000) s -= 0x1000000;
        v = s / 8388608.0;
      } else {
        v = static_cast<int32_t>(le32(wav, at)) / 2147483648.0;
      }
      peak = std::max(peak, std::fabs(v));
    }
    list.push_back(std::round(std::min(peak, 1.0) * 1000.0) / 1000.0);
  }
  return Json{{"wavepoints", list}};
}

std::string make_sine_wav(double freq, double seconds, int rate) {
  const auto frames = static_cast<uint32_t>(seconds * rate);
  std::string s = "RIFF";
  put32(s, 36 + frames * 2);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);
  put16(s, 1);
  put32(s, static_cast<uint32_t>(rate));
  put32(s, static_cast<uint32_t>(rate) * 2);
  put16(s, 2);
  put16(s, 16);
  s += "data";
  put32(s, frames * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    const double env = std::min(1.0, std::min(i, frames - i) / (0.01 * rate));
    const auto v = static_cast<int16_t>(std::lround(0.5 * env * 32767.0 * std::sin(2 * kPi * freq * i / rate)));
    put16(s, static_cast<uint16_t>(v));
  }
  return s;
}

// ------------------------------------------------------------------ Library --

Library::Library(fs::path db, fs::path data_dir, std::string version, bool sample)
    : db_path_(std::move(db)), data_dir_(std::move(data_dir)), version_(std::move(version)) {
  fs::create_directories(data_dir_);
  if (db_path_.has_parent_path()) fs::create_directories(db_path_.parent_path());
  open_db();
  player_ = Json{{"project_id", nullptr}, {"id_scena", nullptr}, {"duration", 0}, {"progress", 0},
                 {"status", "STOPPED"}, {"index_slot", 0},
                 {"metronome", {{"metrica", "4/4"}, {"bpm", 120}, {"__typename", "Metronome"}}},
                 {"transition", false},
                 {"loop", {{"enabled", false}, {"start", 0}, {"stop", 0}, {"__typename", "Loop"}}},
                 {"__typename", "PlayerState"}};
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
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  if (sqlite3_open_v2(db_path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + db_path_.string() + ": " + msg);
  }
  // A simulated device needs no durability, and tests need speed.
  sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  ensure_schema();
}

namespace {

struct Column {
  std::string name, type, dflt;
  bool has_dflt = false;
};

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
  if (sqlite3_open(":memory:", &ref) == SQLITE_OK &&
      sqlite3_exec(ref, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK) {
    for (const Json& t : rows("SELECT name FROM sqlite_master WHERE type='table'")) {
      const std::string table = t["name"];
      const auto have = table_columns(db_, table);
      for (const Column& c : table_columns(ref, table)) {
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
  sqlite3_close(ref);
  if (rows("SELECT 1 FROM config WHERE name='version'").empty()) {
    run("INSERT INTO config(name, value) VALUES('version', ?)", Json::array({version_}));
  }
}

Json Library::rows(const std::string& sql, const Json& params) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("sql: ") + sqlite3_errmsg(db_) + " in " + sql);
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  int i = 1;
  for (const Json& p : params) {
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
      const std::string s = p.dump();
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

long long Library::run(const std::string& sql, const Json& params) {
  rows(sql, params);
  return sqlite3_changes(db_);
}

long long Library::last_id() { return sqlite3_last_insert_rowid(db_); }

void Library::require_row(const char* table, long long id, const char* what) {
  if (rows(std::string("SELECT 1 FROM ") + table + " WHERE id=?", Json::array({id})).empty()) {
    throw GqlError(std::string(what) + " not found");
  }
}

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

std::string Library::image() {
  std::lock_guard lk(mu_);
  sqlite3_int64 size = 0;
  unsigned char* data = sqlite3_serialize(db_, "main", &size, 0);
  if (!data) throw std::runtime_error("cannot serialise the database");
  std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  sqlite3_free(data);
  return out;
}

fs::path Library::track_path(long long id) const { return data_dir_ / "tracks" / (std::to_string(id) + ".wav"); }
fs::path Library::waveform_path(long long id) const {
  return data_dir_ / "waveforms" / (std::to_string(id) + ".json");
}
fs::path Library::midi_path(long long id) const { return data_dir_ / "midi" / (std::to_string(id) + ".mid"); }
fs::path Library::pdf_path(long long id) const { return data_dir_ / "pdf" / (std::to_string(id) + ".pdf"); }

fs::path Library::media_path(long long id) {
  std::lock_guard lk(mu_);
  const Json r = rows("SELECT extension FROM media WHERE id=?", Json::array({id}));
  if (r.empty()) return {};
  std::string ext = text_of(r[0]["extension"]);
  if (ext.empty()) ext = "mp4";
  fs::path p = data_dir_ / "media" / (std::to_string(id) + "." + ext);
  return fs::exists(p) ? p : fs::path();
}

void Library::remove_track_files(long long track_id) {
  std::error_code ec;
  fs::remove(track_path(track_id), ec);
  fs::remove(waveform_path(track_id), ec);
}

long long Library::insert_track_row(long long project_id, const std::string& name, bool extra, int output_device,
                                    const std::string& output, double seconds) {
  const Json m = rows("SELECT COALESCE(MAX(ord), 0) AS m FROM tracks WHERE id_project=?", Json::array({project_id}));
  run("INSERT INTO tracks(id_project, ord, name, extra_track, output_device, output, length_sec) "
      "VALUES(?, ?, ?, ?, ?, ?, ?)",
      Json::array({project_id, m[0]["m"].get<long long>() + 1, name, extra, output_device,
                   output.empty() ? std::string("[true, true]") : output, seconds}));
  const long long id = last_id();
  run("UPDATE projects SET length_sec=MAX(length_sec, ?) WHERE id=?", Json::array({seconds, project_id}));
  return id;
}

long long Library::add_track(long long project_id, const std::string& name, bool extra, int output_device,
                             const std::string& output, const std::string& wav, bool strict_wav) {
  const auto info = wav_info(wav);
  if (strict_wav && !info) throw HttpError(415, "track_file is not a WAV file");
  std::lock_guard lk(mu_);
  if (rows("SELECT 1 FROM projects WHERE id=?", Json::array({project_id})).empty()) {
    throw HttpError(404, "project not found");
  }
  const long long id = insert_track_row(project_id, name.empty() ? "Track" : name, extra, output_device, output,
                                        info ? info->seconds : 0.0);
  write_all(track_path(id), wav);
  write_all(waveform_path(id), json_text(waveform_of(wav)));
  return id;
}

long long Library::add_media(const std::string& filename, const std::string& data, long long length) {
  std::string ext = lower_ext(filename);
  if (ext.empty() || ext.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos) ext = "mp4";
  const size_t dot = filename.rfind('.');
  const std::string name = dot == std::string::npos ? filename : filename.substr(0, dot);
  std::lock_guard lk(mu_);
  run("INSERT INTO media(name, extension, duration) VALUES(?, ?, ?)", Json::array({name, ext, length}));
  const long long id = last_id();
  write_all(data_dir_ / "media" / (std::to_string(id) + "." + ext), data);
  return id;
}

long long Library::add_pdf(long long project_id, const std::string& name, const std::string& data) {
  if (data.rfind("%PDF", 0) != 0) throw HttpError(415, "pdf_file is not a PDF file");
  std::lock_guard lk(mu_);
  if (rows("SELECT 1 FROM projects WHERE id=?", Json::array({project_id})).empty()) {
    throw HttpError(404, "project not found");
  }
  run("INSERT INTO pdfs(id_project, name) VALUES(?, ?)", Json::array({project_id, name}));
  const long long id = last_id();
  write_all(pdf_path(id), data);
  return id;
}

// ------------------------------------------------------------------ restore --

bool Library::in_restore() {
  std::lock_guard lk(mu_);
  return restore_;
}

void Library::restore_file(const std::string& name, const std::string& data) {
  // The name becomes a file name in the staging folder: only a plain name
  // may, so a crafted "../x" cannot write outside it.
  if (!safe_file_name(name)) throw HttpError(400, "bad file name");
  std::lock_guard lk(mu_);
  if (!restore_) throw HttpError(409, "not in restore mode");
  write_all(data_dir_ / ".restore" / name, data);
  restore_files_.emplace_back(name, data.size());
}

std::vector<std::pair<std::string, size_t>> Library::restore_files() {
  std::lock_guard lk(mu_);
  return restore_files_;
}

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
  const std::regex track_re(R"(^([A-Za-z0-9+/=]+)_([A-Za-z0-9+/=]+)\.(wav|json)$)", std::regex::icase);
  const std::regex file_re(R"(^([A-Za-z0-9+/=]+)\.([A-Za-z0-9]+)$)");
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    fs::path dest = data_dir_ / "other" / name;
    if (std::regex_match(name, m, track_re) && wire_to_id(m[2].str())) {
      const long long tid = *wire_to_id(m[2].str());
      dest = lower_ext(name) == "wav" ? track_path(tid) : waveform_path(tid);
    } else if (std::regex_match(name, m, file_re) && wire_to_id(m[1].str())) {
      const long long id = *wire_to_id(m[1].str());
      const std::string ext = lower_ext(name);
      if (ext == "mid") dest = midi_path(id);
      else if (ext == "pdf") dest = pdf_path(id);
      else dest = data_dir_ / "media" / (std::to_string(id) + "." + ext);
    }
    fs::create_directories(dest.parent_path());
    fs::rename(entry.path(), dest, ec);
  }
  fs::remove_all(staging, ec);
  restore_ = false;
  player_["status"] = "STOPPED";
  player_["project_id"] = nullptr;
  playing_ = false;
  open_db();
}

// ------------------------------------------------------------------- player --

Json Library::player_state() {
  std::lock_guard lk(mu_);
  return player_;
}

void Library::set_player_state(const Json& state) {
  std::lock_guard lk(mu_);
  player_ = state;
  playing_ = state.is_object() && state.value("status", "") == "PLAYING";
}

bool Library::playing() {
  std::lock_guard lk(mu_);
  return playing_;
}

void Library::set_playing(bool on) {
  std::lock_guard lk(mu_);
  playing_ = on;
  player_["status"] = on ? "PLAYING" : "STOPPED";
}

// ------------------------------------------------------------------ GraphQL --

Json Library::net_status() {
  Json nets = Json::array();
  std::string ip;
  for (const Json& r : rows("SELECT ssid, known, power, ip FROM wifi_networks ORDER BY power DESC, ssid")) {
    nets.push_back({{"ssid", r["ssid"]}, {"known", r["known"].get<long long>() != 0}, {"power", r["power"]}});
    if (r["ssid"] == connected_ssid_) ip = text_of(r["ip"]);
  }
  const bool on = !connected_ssid_.empty();
  return {{"hotspot", !on}, {"wireless", true}, {"ip", on ? ip : std::string()},
          {"ssid_connected", on ? Json(connected_ssid_) : Json(nullptr)}, {"wifi_networks", nets}};
}

struct Library::Op {
  const char* document;
  const char* field;
  Json (*fn)(Library&, const Json& vars);
};

std::string Library::root_field(const std::string& document) {
  static const std::regex re(R"(\{\s*([A-Za-z_][A-Za-z0-9_]*))");
  std::smatch m;
  return std::regex_search(document, m, re) ? m[1].str() : std::string();
}

namespace {

using L = Library;

}  // namespace

Json Library::graphql(const std::string& document, const Json& variables, std::string& field) {
  // Every document the device understands, verbatim; updateTrack's is built
  // by the client from its fields and is parsed below instead.
  static const Op kOps[] = {
      {"{ sysStatus{ revod_sw_version revod_code space_left total_space features plugins } }", "sysStatus",
       [](L& l, const Json&) -> Json {
         struct statvfs sv {};
         long long total = 64LL << 30, left = 48LL << 30;
         if (statvfs(l.data_dir_.c_str(), &sv) == 0) {
           total = static_cast<long long>(sv.f_blocks) * static_cast<long long>(sv.f_frsize);
           left = static_cast<long long>(sv.f_bavail) * static_cast<long long>(sv.f_frsize);
         }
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
         for (const Json& p : l.rows("SELECT p.id, p.name, p.length_sec, p.has_midi, p.id_media, m.name AS mname "
                                     "FROM projects p LEFT JOIN media m ON m.id = p.id_media ORDER BY p.id")) {
           Json tracks = Json::array();
           for (const Json& t : l.rows("SELECT id FROM tracks WHERE id_project=? ORDER BY ord, id",
                                       Json::array({p["id"]}))) {
             tracks.push_back({{"id", b64id(t["id"].get<long long>())}});
           }
           const long long mid = p["id_media"].get<long long>();
           Json media = nullptr;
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
      {"{ configs{ name value } }", "configs",
       [](L& l, const Json&) -> Json { return l.rows("SELECT name, value FROM config ORDER BY rowid"); }},
      {"{ configs { name } }", "configs",
       [](L& l, const Json&) -> Json { return l.rows("SELECT name FROM config ORDER BY rowid"); }},
      {"{ netStatus{ hotspot wireless ip ssid_connected wifi_networks{ ssid known power } } }", "netStatus",
       [](L& l, const Json&) -> Json { return l.net_status(); }},
      {"{ nets{ known ssid } }", "nets",
       [](L& l, const Json&) -> Json {
         Json out = Json::array();
         for (const Json& r : l.rows("SELECT known, ssid FROM wifi_networks ORDER BY power DESC, ssid")) {
           out.push_back({{"known", r["known"].get<long long>() != 0}, {"ssid", r["ssid"]}});
         }
         return out;
       }},
      // Songs and folders.
      {"mutation($id:ID!,$m:Int){ setStartOffset(project_id:$id, millis:$m) }", "setStartOffset",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("projects", id, "Project");
         l.run("UPDATE projects SET start_offset=? WHERE id=?", Json::array({int_or(v, "m", 0), id}));
         return ok_value();
       }},
      {"mutation($id:ID!,$n:String){ updateProjectName(id:$id, name:$n) }", "updateProjectName",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("projects", id, "Project");
         l.run("UPDATE projects SET name=? WHERE id=?", Json::array({text_of(v["n"]), id}));
         return ok_value();
       }},
      {"mutation($id:ID!,$t:Int){ updateProjectTranspose(id:$id, transpose:$t) }", "updateProjectTranspose",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("projects", id, "Project");
         const long long t = int_or(v, "t", 0);
         if (t < -12 || t > 12) throw GqlError("transpose out of range");
         l.run("UPDATE projects SET transpose=? WHERE id=?", Json::array({t, id}));
         return ok_value();
       }},
      {"mutation($n:String!,$f:ID){ addProject(name:$n, folder_id:$f){ id name } }", "addProject",
       [](L& l, const Json& v) -> Json {
         const long long f = opt_id(v, "f").value_or(0);
         if (f != 0) l.require_row("folders", f, "Folder");
         l.run("INSERT INTO projects(name, id_folder) VALUES(?, ?)", Json::array({v["n"], f}));
         return {{"id", b64id(l.last_id())}, {"name", v["n"]}};
       }},
      {"mutation($id:ID!,$d:Boolean){ deleteProject(id:$id, del_media:$d) }", "deleteProject",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("projects", id, "Project");
         const long long media = l.rows("SELECT id_media FROM projects WHERE id=?", Json::array({id}))[0]["id_media"];
         for (const Json& t : l.rows("SELECT id FROM tracks WHERE id_project=?", Json::array({id}))) {
           l.remove_track_files(t["id"].get<long long>());
         }
         l.run("DELETE FROM tracks WHERE id_project=?", Json::array({id}));
         l.run("DELETE FROM playlist_items WHERE id_project=?", Json::array({id}));
         l.run("DELETE FROM projects WHERE id=?", Json::array({id}));
         std::error_code ec;
         fs::remove(l.midi_path(id), ec);
         if (v["d"].is_boolean() && v["d"].get<bool>() && media != 0 &&
             l.rows("SELECT 1 FROM projects WHERE id_media=?", Json::array({media})).empty()) {
           const Json ext = l.rows("SELECT extension FROM media WHERE id=?", Json::array({media}));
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
         for (const Json& w : v["ids"]) {
           const auto id = wire_to_id(w.get<std::string>());
           if (!id) throw GqlError("Invalid ID: " + w.dump());
           l.require_row("projects", *id, "Project");
           ids.push_back(*id);
         }
         Json out = Json::array();
         for (long long id : ids) {
           l.run("INSERT INTO projects(name, length_sec, has_midi, id_media, loop_video, id_folder, start_offset, "
                 "transpose, lyrics, chords, markers) SELECT name || ' (copy)', length_sec, has_midi, id_media, "
                 "loop_video, ?, start_offset, transpose, lyrics, chords, markers FROM projects WHERE id=?",
                 Json::array({f, id}));
           const long long nid = l.last_id();
           std::error_code ec;
           if (fs::exists(l.midi_path(id))) fs::copy_file(l.midi_path(id), l.midi_path(nid), ec);
           for (const Json& t : l.rows("SELECT id FROM tracks WHERE id_project=? ORDER BY ord, id", Json::array({id}))) {
             l.run("INSERT INTO tracks(id_project, ord, name, volume, mute, solo, aux, exportable, output, "
                   "extra_output, id_group, output_device, stereo_position, id_track_stereo, equalizer, extra_track, "
                   "length_sec) SELECT ?, ord, name, volume, mute, solo, aux, exportable, output, extra_output, "
                   "id_group, output_device, stereo_position, 0, equalizer, extra_track, length_sec FROM tracks "
                   "WHERE id=?",
                   Json::array({nid, t["id"]}));
             const long long ntid = l.last_id();
             const long long otid = t["id"].get<long long>();
             fs::copy_file(l.track_path(otid), l.track_path(ntid), ec);
             fs::copy_file(l.waveform_path(otid), l.waveform_path(ntid), ec);
           }
           out.push_back({{"id", b64id(nid)}});
         }
         return out;
       }},
      {"mutation($ids:[ID]!,$f:ID!){ setProjectFolder(project_ids:$ids, folder_id:$f) }", "setProjectFolder",
       [](L& l, const Json& v) -> Json {
         const long long f = id_of(v, "f");
         if (f != 0) l.require_row("folders", f, "Folder");
         for (const Json& w : v["ids"]) {
           const auto id = w.is_string() ? wire_to_id(w.get<std::string>()) : std::nullopt;
           if (!id) throw GqlError("Invalid ID: " + w.dump());
           l.require_row("projects", *id, "Project");
           l.run("UPDATE projects SET id_folder=? WHERE id=?", Json::array({f, *id}));
         }
         return ok_value();
       }},
      {"mutation($n:String!){ addFolder(name:$n){ id name } }", "addFolder",
       [](L& l, const Json& v) -> Json {
         l.run("INSERT INTO folders(name) VALUES(?)", Json::array({v["n"]}));
         return {{"id", b64id(l.last_id())}, {"name", v["n"]}};
       }},
      {"mutation($id:ID!){ deleteFolder(id:$id) }", "deleteFolder",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("folders", id, "Folder");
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
      // Tracks and groups.
      {"mutation($id:ID!,$name:String!,$l:Int,$r:Int){ updateGroupName(id:$id, name:$name, channel_monoleft:$l, "
       "channel_right:$r) }",
       "updateGroupName",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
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
         const long long pid = r[0]["id_project"];
         l.run("DELETE FROM tracks WHERE id=?", Json::array({id}));
         l.run("UPDATE tracks SET id_track_stereo=0 WHERE id_track_stereo=?", Json::array({id}));
         l.remove_track_files(id);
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
         const long long from = int_or(v, "from", 0), to = int_or(v, "to", 0);
         const auto n = static_cast<long long>(ids.size());
         if (from < 1 || from > n || to < 1 || to > n) throw GqlError("position out of range");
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
         if (r[0]["id_track_stereo"].get<long long>() == 0) throw GqlError("Track is not a stereo pair");
         l.run("UPDATE tracks SET id_track_stereo=0, stereo_position='' WHERE id=? OR id=?",
               Json::array({id, r[0]["id_track_stereo"]}));
         return ok_value();
       }},
      // Media.
      {"mutation($id:ID!,$fi:Int,$fo:Int,$d:Int){ setVideoEdit(id:$id, fadein:$fi, fadeout:$fo, delay:$d) }",
       "setVideoEdit",
       [](L& l, const Json& v) -> Json {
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
         const long long id = id_of(v, "id"), p = id_of(v, "p");
         if (id != 0) l.require_row("media", id, "Media");
         l.require_row("projects", p, "Project");
         l.run("UPDATE projects SET id_media=?, loop_video=? WHERE id=?",
               Json::array({id, v["l"].is_boolean() && v["l"].get<bool>(), p}));
         return ok_value();
       }},
      {"mutation($s:ID!,$m:ID!){ setMediaToScena(scena_id:$s, media_id:$m) }", "setMediaToScena",
       [](L& l, const Json& v) -> Json {
         const long long s = id_of(v, "s"), m = id_of(v, "m");
         l.require_row("scenas", s, "Set");
         if (m != 0) l.require_row("media", m, "Media");
         l.run("UPDATE scenas SET id_media=? WHERE id=?", Json::array({m, s}));
         return ok_value();
       }},
      {"mutation($id:ID!){ deleteMedia(id:$id) }", "deleteMedia",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         const Json r = l.rows("SELECT extension FROM media WHERE id=?", Json::array({id}));
         if (r.empty()) throw GqlError("Media not found");
         std::error_code ec;
         fs::remove(l.data_dir_ / "media" / (std::to_string(id) + "." + text_of(r[0]["extension"])), ec);
         l.run("DELETE FROM media WHERE id=?", Json::array({id}));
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
         if (!Json::accept(m)) throw GqlError("markers is not JSON");
         l.run("UPDATE projects SET markers=? WHERE id=?", Json::array({m, id}));
         return ok_value();
       }},
      {"mutation($id_pdf:ID!){ deletePdf(id_pdf:$id_pdf) }", "deletePdf",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id_pdf");
         l.require_row("pdfs", id, "PDF");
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
         l.run("UPDATE pdfs SET id_instrument=? WHERE id=?", Json::array({id_of(v, "id_instr"), id}));
         return ok_value();
       }},
      {"mutation($id_pdf:ID!,$time:Int,$page:Int){ addPdfSync(id_pdf:$id_pdf, time:$time, page:$page) }",
       "addPdfSync",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id_pdf");
         l.require_row("pdfs", id, "PDF");
         l.run("INSERT INTO pdf_syncs(id_pdf, time, page) VALUES(?, ?, ?)",
               Json::array({id, int_or(v, "time", 0), int_or(v, "page", 1)}));
         return ok_value();
       }},
      {"mutation($id_pdf:ID!){ deleteAllPdfSync(id_pdf:$id_pdf) }", "deleteAllPdfSync",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id_pdf");
         l.require_row("pdfs", id, "PDF");
         l.run("DELETE FROM pdf_syncs WHERE id_pdf=?", Json::array({id}));
         return ok_value();
       }},
      // Playlists.
      {"mutation($n:String!){ addPlaylist(name:$n){id} }", "addPlaylist",
       [](L& l, const Json& v) -> Json {
         l.run("INSERT INTO playlists(name) VALUES(?)", Json::array({v["n"]}));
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
         l.run("DELETE FROM playlist_items WHERE id_playlist=?", Json::array({id}));
         l.run("DELETE FROM playlists WHERE id=?", Json::array({id}));
         return ok_value();
       }},
      {"mutation($id:ID!,$ps:[ID]!){ addBlockToPlaylist(id:$id,project_ids:$ps){id} }", "addBlockToPlaylist",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("playlists", id, "Playlist");
         long long ord = l.rows("SELECT COALESCE(MAX(ord), 0) AS m FROM playlist_items WHERE id_playlist=?",
                                Json::array({id}))[0]["m"];
         for (const Json& w : v["ps"]) {
           const auto pid = w.is_string() ? wire_to_id(w.get<std::string>()) : std::nullopt;
           if (!pid) throw GqlError("Invalid ID: " + w.dump());
           l.require_row("projects", *pid, "Project");
           l.run("INSERT INTO playlist_items(id_playlist, ord, id_project) VALUES(?, ?, ?)",
                 Json::array({id, ++ord, *pid}));
         }
         return {{"id", b64id(id)}};
       }},
      {"mutation($id:ID!,$o:Int!){ removeFromPlaylist(id:$id,ord:$o){id} }", "removeFromPlaylist",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("playlists", id, "Playlist");
         if (l.run("DELETE FROM playlist_items WHERE id_playlist=? AND ord=?", Json::array({id, v["o"]})) == 0) {
           throw GqlError("No song at that position");
         }
         l.run("UPDATE playlist_items SET ord=ord-1 WHERE id_playlist=? AND ord>?", Json::array({id, v["o"]}));
         return {{"id", b64id(id)}};
       }},
      // Shows, sets and slots.
      {"mutation($n:String!){ addShow(name:$n){id} }", "addShow",
       [](L& l, const Json& v) -> Json {
         l.run("INSERT INTO shows(name) VALUES(?)", Json::array({v["n"]}));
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
         l.run("DELETE FROM show_items WHERE id_show=?", Json::array({id}));
         l.run("DELETE FROM shows WHERE id=?", Json::array({id}));
         return ok_value();
       }},
      {"mutation($s:ID!,$sc:ID!,$lt:String!,$d:Int){ addToShow(id:$s,scene_id:$sc,link_type:$lt,delay:$d){id} }",
       "addToShow",
       [](L& l, const Json& v) -> Json {
         const long long s = id_of(v, "s"), sc = id_of(v, "sc");
         l.require_row("shows", s, "Show");
         l.require_row("scenas", sc, "Set");
         const std::string lt = v["lt"];
         if (lt != "STOP" && lt != "AUTOPLAY" && lt != "LOOP") throw GqlError("Invalid link type " + lt);
         const long long ord =
             l.rows("SELECT COALESCE(MAX(ord), 0) AS m FROM show_items WHERE id_show=?", Json::array({s}))[0]["m"];
         l.run("INSERT INTO show_items(id_show, ord, id_scena, link_type, delay) VALUES(?, ?, ?, ?, ?)",
               Json::array({s, ord + 1, sc, lt, int_or(v, "d", 0)}));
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
         const Json items = l.rows("SELECT id FROM show_items WHERE id_show=? ORDER BY ord", Json::array({s}));
         const long long i = int_or(v, "i", 0);
         if (i < 0 || i >= static_cast<long long>(items.size())) throw GqlError("index out of range");
         l.run("UPDATE show_items SET link_type=?, delay=? WHERE id=?",
               Json::array({lt, int_or(v, "d", 0), items[static_cast<size_t>(i)]["id"]}));
         return {{"id", b64id(s)}};
       }},
      {"mutation($n:String!){ addScena(name:$n){id} }", "addScena",
       [](L& l, const Json& v) -> Json {
         l.run("INSERT INTO scenas(name) VALUES(?)", Json::array({v["n"]}));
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
         l.run("DELETE FROM slots WHERE id_scena=?", Json::array({id}));
         l.run("DELETE FROM show_items WHERE id_scena=?", Json::array({id}));
         l.run("DELETE FROM scenas WHERE id=?", Json::array({id}));
         return ok_value();
       }},
      {"mutation($n:String!,$id:ID!){ addSlotToScene(name:$n,scene_id:$id){id} }", "addSlotToScene",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("scenas", id, "Set");
         const long long ord =
             l.rows("SELECT COALESCE(MAX(ord), 0) AS m FROM slots WHERE id_scena=?", Json::array({id}))[0]["m"];
         l.run("INSERT INTO slots(id_scena, ord, name) VALUES(?, ?, ?)", Json::array({id, ord + 1, v["n"]}));
         Json out = Json::array();
         for (const Json& r : l.rows("SELECT id FROM slots WHERE id_scena=? ORDER BY ord", Json::array({id}))) {
           out.push_back({{"id", b64id(r["id"].get<long long>())}});
         }
         return out;
       }},
      {"mutation($id:ID!,$o:Int!){ removeFromScena(scena_id:$id,ord:$o){id} }", "removeFromScena",
       [](L& l, const Json& v) -> Json {
         const long long id = id_of(v, "id");
         l.require_row("scenas", id, "Set");
         if (l.run("DELETE FROM slots WHERE id_scena=? AND ord=?", Json::array({id, v["o"]})) == 0) {
           throw GqlError("No slot at that position");
         }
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
         l.run("UPDATE slots SET data=? WHERE id=?",
               Json::array({v["d"].is_null() ? Json(nullptr) : Json(json_text(v["d"])), id}));
         return ok_value();
       }},
      // Playback.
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
      // Configuration and Wi-Fi.
      {"mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }", "setConfig",
       [](L& l, const Json& v) -> Json {
         if (trim_copy(v["n"].get<std::string>()).empty()) throw GqlError("name must not be empty");
         l.run("INSERT INTO config(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value=excluded.value",
               Json::array({v["n"], v["v"]}));
         return ok_value();
       }},
      {"mutation($s:String!,$p:String!){ setPassword(ssid:$s, password:$p) }", "setPassword",
       [](L& l, const Json& v) -> Json {
         const std::string s = v["s"];
         if (l.rows("SELECT 1 FROM wifi_networks WHERE ssid=?", Json::array({s})).empty()) {
           throw GqlError("Network " + s + " not found");
         }
         l.wifi_passwords_[s] = v["p"].get<std::string>();
         l.run("UPDATE wifi_networks SET known=1 WHERE ssid=?", Json::array({s}));
         return ok_value();
       }},
      {"mutation($s:String!){ connectTo(ssid:$s) }", "connectTo",
       [](L& l, const Json& v) -> Json {
         const std::string s = v["s"];
         const Json r = l.rows("SELECT secure, known FROM wifi_networks WHERE ssid=?", Json::array({s}));
         if (r.empty()) return false;
         const bool secure = r[0]["secure"].get<long long>() != 0;
         if (secure && l.wifi_passwords_.count(s) == 0) return false;
         l.connected_ssid_ = s;
         l.run("UPDATE wifi_networks SET known=1 WHERE ssid=?", Json::array({s}));
         return true;
       }},
      {"mutation($s:String!){ forgetNetwork(ssid:$s) }", "forgetNetwork",
       [](L& l, const Json& v) -> Json {
         const std::string s = v["s"];
         l.wifi_passwords_.erase(s);
         l.run("UPDATE wifi_networks SET known=0 WHERE ssid=?", Json::array({s}));
         if (l.connected_ssid_ == s) l.connected_ssid_.clear();
         return ok_value();
       }},
      // Restore.
      {"mutation { startRestore }", "startRestore",
       [](L& l, const Json&) -> Json {
         std::error_code ec;
         fs::remove_all(l.data_dir_ / ".restore", ec);
         fs::create_directories(l.data_dir_ / ".restore");
         l.restore_ = true;
         l.restore_files_.clear();
         return ok_value();
       }},
      {"mutation { closeRestore }", "closeRestore",
       [](L& l, const Json&) -> Json {
         if (!l.restore_) throw GqlError("not in restore mode");
         const fs::path db = l.data_dir_ / ".restore" / "bbeatdb";
         if (!fs::exists(db)) throw GqlError("restore incomplete: no database received");
         // A database that SQLite cannot read would leave the device without a library.
         sqlite3* probe = nullptr;
         bool ok = sqlite3_open_v2(db.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                   sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
         sqlite3_close_v2(probe);
         if (!ok) throw GqlError("restore incomplete: the database is not readable");
         return ok_value();
       }},
  };

  static const std::map<std::string, const Op*, std::less<>> kByDoc = [] {
    std::map<std::string, const Op*, std::less<>> m;
    for (const Op& op : kOps) m.emplace(op.document, &op);
    return m;
  }();

  field = root_field(document);
  Json data;
  bool playback = false;
  {
    std::lock_guard lk(mu_);
    if (const auto it = kByDoc.find(document); it != kByDoc.end()) {
      const Json vars = checked_variables(document, variables);
      Json value = it->second->fn(*this, vars);
      data = Json::object();
      data[it->second->field] = std::move(value);
      const std::string f = it->second->field;
      playback = f == "play" || f == "seek" || f == "stop" || f == "loop";
    } else if (field == "updateTrack") {
      data = Json{{"updateTrack", update_track(document, variables)}};
    } else {
      throw GqlError("Unknown operation: " + document.substr(0, 200));
    }
  }
  if (playback && on_player_state) on_player_state(player_state());
  return data;
}

Json Library::update_track(const std::string& document, const Json& variables) {
  // mutation($id: ID!, $f: T, ...){ updateTrack(id: $id, input: {f: $f, ...}) }
  static const std::regex re(R"(^mutation\(\$id: ID!((?:, \$[a-z_]+: [A-Za-z\[\]!]+)*)\)\{ updateTrack\(id: \$id, input: \{((?:[a-z_]+: \$[a-z_]+(?:, )?)*)\}\) \}$)");
  std::smatch m;
  if (!std::regex_match(document, m, re)) throw GqlError("Syntax error in updateTrack document");
  const auto decls = declarations(document);
  // The inputs must name the declared fields, in the same order.
  std::vector<std::string> inputs;
  const std::string in = m[2].str();
  static const std::regex in_re(R"(([a-z_]+): \$([a-z_]+))");
  for (auto it = std::sregex_iterator(in.begin(), in.end(), in_re); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].str() != (*it)[2].str()) throw GqlError("input field " + (*it)[1].str() + " takes another variable");
    inputs.push_back((*it)[1].str());
  }
  if (inputs.size() + 1 != decls.size()) throw GqlError("declared variables and input fields differ");
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& [name, type] = decls[i + 1];
    const auto known = kTrackFieldTypes.find(name);
    if (known == kTrackFieldTypes.end()) throw GqlError("Unknown input field " + name);
    if (known->second != type) throw GqlError("Field " + name + " has type " + known->second + ", not " + type);
    if (inputs[i] != name) throw GqlError("input fields are not in the declared order");
  }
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
    if (v.is_null()) continue;
    Json value = v;
    if (f == "group_id" || f == "stereo_track_id") {
      value = id_of(vars, f.c_str());
      if (f == "stereo_track_id" && value.get<long long>() != 0) {
        require_row("tracks", value.get<long long>(), "Stereo track");
      }
    } else if (f == "output" || f == "extra_output") {
      value = json_text(v);
    } else if (f == "volume" && (v.get<long long>() < 0 || v.get<long long>() > 200)) {
      throw GqlError("volume out of range");
    }
    run("UPDATE tracks SET " + kColumn.at(f) + "=? WHERE id=?", Json::array({value, id}));
  }
  return true;
}

// ------------------------------------------------------------------- sample --

std::vector<std::string> sample_song_names() {
  return {"Opening Night", "Harbour Lights", "\u00dcnder the Bridge"};
}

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
  connected_ssid_ = "Studio";
  wifi_passwords_["Studio"] = "sample-password";
  run("INSERT INTO media(id, name, extension, duration) VALUES(1, 'Harbour backdrop', 'png', 0)");
  write_all(data_dir_ / "media" / "1.png", make_png(32, 18));
  long long pid = 0;
  for (const Song& s : songs) {
    ++pid;
    run("INSERT INTO projects(id, name, has_midi, id_media, id_folder) VALUES(?, ?, ?, ?, ?)",
        Json::array({pid, s.name, s.midi ? 1 : 0, s.media ? 1 : 0, pid == 1 ? 1 : 0}));
    for (const auto& [name, tone] : s.tracks) {
      const std::string wav = make_sine_wav(tone, 0.5);
      const long long tid = insert_track_row(pid, name, false, 0, "", wav_info(wav)->seconds);
      write_all(track_path(tid), wav);
      write_all(waveform_path(tid), json_text(waveform_of(wav)));
    }
    if (s.midi) write_all(midi_path(pid), make_midi());
  }
  run("UPDATE tracks SET id_group=1 WHERE id IN (4, 5)");
  run("INSERT INTO playlists(id, name) VALUES(1, 'Friday')");
  run("INSERT INTO playlist_items(id_playlist, ord, id_project) VALUES(1, 1, 1), (1, 2, 2)");
  run("INSERT INTO scenas(id, name) VALUES(1, 'Main set')");
  run("INSERT INTO slots(id_scena, ord, name) VALUES(1, 1, 'Intro'), (1, 2, 'Ballad')");
  run("INSERT INTO shows(id, name) VALUES(1, 'Summer tour')");
  run("INSERT INTO show_items(id_show, ord, id_scena, link_type, delay) VALUES(1, 1, 1, 'AUTOPLAY', 0)");
}

}  // namespace gv::sim
