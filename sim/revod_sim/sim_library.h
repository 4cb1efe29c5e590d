#pragma once
// The simulated device's library: the SQLite database "bbeatdb", the files
// beside it, the GraphQL operations over them (dispatcher in sim_gql.cc, one
// handler table per area in sim_gql_<area>.cc), the player state and restore
// mode. One mutex serialises everything; every member may be called from any
// thread.

#include <cstdint>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

struct sqlite3;

namespace gv::sim {

// A failure reported in the GraphQL "errors" list.
class GqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of an HTTP endpoint (status + message for {"error": message}).
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  [[nodiscard]] int status() const { return status_; }

 private:
  int status_;
};

// Database id of a wire id (Base64 of the decimal id); nullopt when it is not one.
std::optional<long long> wire_to_id(std::string_view wire);

std::vector<std::string> sample_song_names();

class Library {
 public:
  // Opens or creates the database (schema completed when tables are missing)
  // and the file folders; seeds the sample library into an empty database
  // when `sample` is set. Throws std::runtime_error.
  Library(std::filesystem::path db, std::filesystem::path data_dir, std::string version, bool sample);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Runs one GraphQL document and returns its "data" value. `field` receives
  // the root field (also when the call fails, as far as it is known).
  // Throws GqlError.
  Json graphql(const std::string& document, const Json& variables, std::string& field);
  // The root field of a document: the first name after its first "{".
  static std::string root_field(const std::string& document);

  Json query(const std::string& sql);
  void exec(const std::string& sql);
  std::string image();

  std::filesystem::path db_path() const { return db_path_; }
  std::filesystem::path data_dir() const { return data_dir_; }
  std::filesystem::path track_path(long long id) const;
  std::filesystem::path waveform_path(long long id) const;
  std::filesystem::path midi_path(long long project_id) const;
  std::filesystem::path pdf_path(long long id) const;
  // Empty when the media item or its file is missing.
  std::filesystem::path media_path(long long id);

  // Uploads. The file was received whole into incoming_file(); on success it
  // becomes the library's (moved, not copied). Throw HttpError.
  std::filesystem::path incoming_file();  // a fresh name beside the library's files
  long long add_track(long long project_id, const std::string& name, bool extra, int output_device,
                      const std::string& output, const std::filesystem::path& wav, bool strict_wav);
  long long add_media(const std::string& filename, const std::filesystem::path& file, long long length);
  long long add_pdf(long long project_id, const std::string& name, const std::filesystem::path& file);

  // Restore mode.
  [[nodiscard]] bool in_restore();
  void restore_file(const std::string& name, const std::filesystem::path& file);  // throws HttpError
  std::vector<std::pair<std::string, size_t>> restore_files();
  // Replaces the library by what the restore received. Called by the reboot.
  void apply_restore();

  // Player state (the playerState object) and whether it is playing.
  Json player_state();
  void set_player_state(const Json& state);
  bool playing();
  void set_playing(bool on);
  // Called, outside the lock, with the new state after a playback mutation.
  std::function<void(const Json&)> on_player_state;

 private:
  // One GraphQL operation: the document exactly as the device's client sends
  // it, the root field that the answer's "data" holds, and its handler, which
  // runs under mu_ with the variables already checked.
  struct Op {
    const char* document;
    const char* field;
    Json (*fn)(Library&, const Json& vars);
  };
  // The handler tables, one per area of the device.
  static std::vector<Op> library_ops();   // status, song list, songs, folders
  static std::vector<Op> track_ops();     // tracks and groups
  static std::vector<Op> media_ops();     // media, lyrics, chords, markers, PDF charts
  static std::vector<Op> show_ops();      // playlists, shows, sets, slots
  static std::vector<Op> playback_ops();  // play, seek, stop, loop
  static std::vector<Op> settings_ops();  // configuration
  static std::vector<Op> wifi_ops();      // network status and Wi-Fi
  static std::vector<Op> restore_ops();   // startRestore, closeRestore
  void open_db();
  void ensure_schema();
  void seed_sample();
  Json rows(const std::string& sql, const Json& params = Json::array());
  long long run(const std::string& sql, const Json& params = Json::array());
  long long last_id();
  void require_row(const char* table, long long id, const char* what);
  void remove_track_files(long long track_id);
  long long insert_track_row(long long project_id, const std::string& name, bool extra, int output_device,
                             const std::string& output, double seconds);
  Json net_status();
  Json update_track(const std::string& document, const Json& variables);

  std::mutex mu_;
  std::atomic<unsigned long long> incoming_seq_{0};
  std::filesystem::path db_path_, data_dir_;
  std::string version_;
  sqlite3* db_ = nullptr;
  Json player_;
  bool playing_ = false;
  bool restore_ = false;
  std::vector<std::pair<std::string, size_t>> restore_files_;
  std::string connected_ssid_;
  std::map<std::string, std::string> wifi_passwords_;  // in memory only, never written to disk
};

}  // namespace gv::sim
