// gv-demo-library: the sample libraries of the demo (scripts/run.sh), with
// stems of music rendered here.
//
//   gv-demo-library OUT_DIR CAPTURES_DIR
//
// writes
//   OUT_DIR/device.db (+ device.db.files/)  the simulated R.Evod's library (firmware 5.0.5)
//   OUT_DIR/library.backup                  the library the simulated cloud deploys (5.1.0,
//                                           so a deploy asks for the firmware confirmation)
//   OUT_DIR/stems/<name>.wav                stems the cloud serves for a live apply
//   OUT_DIR/amps/<style>/<name>.nam         amp captures for the cloud's model pack, copied
//                                           from CAPTURES_DIR
//   OUT_DIR/guitar-di.wav                   a guitar phrase (DI, 48 kHz) the demo loops into
//                                           the amp engine

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "demo_audio.h"
#include "platform/zip_archive.h"
#include "revod_sim/sim_library.h"

namespace {
namespace fs = std::filesystem;
using gv::demo::SongPlan;

const std::vector<SongPlan> kDeviceSongs = {
    {"Harbour Lights", 96, 4, {57, 53, 48, 55}, true, {"Drums", "Bass", "Keys"}},
    {"Opening Night", 120, 4, {48, 55, 57, 53}, false, {"Drums", "Bass", "Lead"}},
};
const std::vector<SongPlan> kCloudSongs = {
    {"Midnight Drive", 104, 4, {50, 46, 53, 48}, true, {"Drums", "Bass", "Keys", "Lead"}},
    {"Lanterns", 88, 4, {55, 52, 48, 50}, false, {"Drums", "Bass", "Keys"}},
    {"Paper Boats", 126, 4, {53, 55, 57, 48}, false, {"Drums", "Keys", "Lead"}},
};

std::string wire_id(long long id) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = std::to_string(id);
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// An SQL text literal.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Settings, Wi-Fi networks and a folder, like a device in use.
void seed_device_settings(gv::sim::Library& lib) {
  for (const char* sql : {
           "INSERT OR REPLACE INTO config(name, value) VALUES('device_name', 'R.Evod Demo')",
           "INSERT OR REPLACE INTO config(name, value) VALUES('language', 'en')",
           "INSERT OR REPLACE INTO config(name, value) VALUES('brightness', '80')",
           "INSERT OR REPLACE INTO config(name, value) VALUES('click_volume', '70')",
           "INSERT INTO folders(id, name) VALUES(1, 'Setlist A')",
           "INSERT INTO wifi_networks(ssid, power, secure, known, ip) VALUES('Studio', 82, 1, 1, '192.168.1.57')",
           "INSERT INTO wifi_networks(ssid, power, secure, known, ip) VALUES('Venue-Guest', 45, 0, 0, '10.20.0.57')",
           "INSERT INTO wifi_networks(ssid, power, secure, known, ip) VALUES('Backstage', 61, 1, 0, '10.30.0.12')",
       }) {
    lib.exec(sql);
  }
}

// Adds the songs with their rendered stems; returns the project ids.
std::vector<long long> add_songs(gv::sim::Library& lib, const std::vector<SongPlan>& songs) {
  std::vector<long long> ids;
  long long pid = 0;
  for (const SongPlan& s : songs) {
    ++pid;
    lib.exec("INSERT INTO projects(id, name) VALUES(" + std::to_string(pid) + ", " + sql_text(s.name) + ")");
    for (const std::string& stem : s.stems) {
      const fs::path wav = lib.incoming_file();
      std::ofstream(wav, std::ios::binary) << gv::demo::render_stem(s, stem);
      lib.add_track(pid, stem, false, 0, "", wav, true);
    }
    ids.push_back(pid);
  }
  return ids;
}

// The library backup archive of a library: the database image first, then
// one stored song archive per song with each track's WAV and waveform.
void write_backup(gv::sim::Library& lib, const std::vector<long long>& songs, const fs::path& out,
                  const fs::path& scratch) {
  gv::ZipWriter backup(out);
  backup.add_bytes("bbeatdb", lib.image(), gv::ZipMethod::kStored);
  for (long long pid : songs) {
    const fs::path song_zip = scratch / (wire_id(pid) + ".zip");
    {
      gv::ZipWriter song(song_zip);
      const gv::Json tracks = lib.query("SELECT id FROM tracks WHERE id_project=" + std::to_string(pid) + " ORDER BY id");
      for (const auto& t : tracks) {
        const long long tid = t["id"].get<long long>();
        const std::string base = wire_id(pid) + "_" + wire_id(tid);
        song.add_file(base + ".wav", lib.track_path(tid), gv::ZipMethod::kStored);
        song.add_file(base + ".json", lib.waveform_path(tid), gv::ZipMethod::kStored);
      }
      song.close();
    }
    backup.add_file(wire_id(pid) + ".zip", song_zip, gv::ZipMethod::kStored);
  }
  backup.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gv-demo-library OUT_DIR CAPTURES_DIR\n");
    return 2;
  }
  try {
    const fs::path out = argv[1];
    const fs::path part = out.string() + ".part";
    fs::remove_all(part);
    fs::create_directories(part / "stems");
    {
      gv::sim::Library device(part / "device.db", part / "device.db.files", "5.0.5", false);
      seed_device_settings(device);
      add_songs(device, kDeviceSongs);
    }
    {
      const fs::path work = part / "cloud-work";
      gv::sim::Library cloud(work / "cloud.db", work / "files", "5.1.0", false);
      seed_device_settings(cloud);  // the backup of this same device, made on newer firmware
      const auto songs = add_songs(cloud, kCloudSongs);
      write_backup(cloud, songs, part / "library.backup", work);
    }
    fs::remove_all(part / "cloud-work");
    // Stems for a live apply: a new take of the first cloud song's parts.
    SongPlan retake = kCloudSongs[0];
    retake.chord_roots = {50, 53, 46, 48};
    for (const std::string& stem : retake.stems) {
      std::ofstream(part / "stems" / (stem + " (take 2).wav"), std::ios::binary) << gv::demo::render_stem(retake, stem);
    }
    // The model pack's captures, under names a player would pick from.
    const fs::path captures = argv[2];
    for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"wavenet_a1_standard.nam", "Crunch/Studio Crunch.nam"},
             {"wavenet.nam", "Clean/Parlour Clean.nam"},
             {"lstm.nam", "Lead/Night Lead.nam"}}) {
      fs::create_directories((part / "amps" / to).parent_path());
      fs::copy_file(captures / from, part / "amps" / to, fs::copy_options::overwrite_existing);
    }
    std::ofstream(part / "guitar-di.wav", std::ios::binary) << gv::demo::render_guitar_di(48000);
    fs::remove_all(out);
    fs::rename(part, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gv-demo-library: %s\n", e.what());
    return 1;
  }
  return 0;
}
