#pragma once
// REvodDevice: the agent's handle on one R.Evod.
//
// Every request is HTTP/1.1 over a fresh TCP connection ("Connection: close",
// no pooling), with exactly the head lines the device expects and nothing
// else. Every wait is bounded twice: `timeout` bounds connecting, each send
// and each read; a deadline bounds a whole reply.
//
// Errors: REvodError for failures the client words itself, TransportError for
// socket failures, MalformedReplyError for a status line without a status.
//
// Thread safety: none. One thread uses a handle at a time (the workflows
// serialise device access); `timeout` may be changed between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "device/errors.h"
#include "device/transport_reply.h"

namespace gv::device {

class Connection;

inline constexpr std::string_view ROOT_FOLDER = "MA==";

// The events of REvodDevice::stream, in order: one status event, then data
// events. `data` points into the stream's own buffer and stays valid until the
// next call of next().
struct StreamEvent {
  enum class Kind { status, data };
  Kind kind = Kind::status;
  int status = 0;                              // status event
  std::map<std::string, std::string> headers;  // status event: lower-case names
  std::string_view data;                       // data event
  std::uint64_t total = 0;                     // data event: bytes delivered so far
};

// A lazily started GET whose body is handed on read by read. Nothing happens
// until the first next(); the connection closes when the sequence ends and
// when the object is destroyed early. Transport failures surface from the
// first next().
class DeviceStream {
 public:
  DeviceStream(DeviceStream&&) noexcept;
  DeviceStream& operator=(DeviceStream&&) noexcept;
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;
  ~DeviceStream();

  // The next event, or nothing once the sequence has ended.
  std::optional<StreamEvent> next();

 private:
  friend class REvodDevice;
  DeviceStream(std::string host, int scope, int port, double timeout, std::string request, double max_seconds);
  void finish() noexcept;

  enum class State { not_started, head_sent, body, done };
  std::string host_;
  int scope_ = 0;
  int port_ = 0;
  double timeout_ = 0;
  std::string request_;
  double max_seconds_ = 0;
  State state_ = State::not_started;
  std::unique_ptr<Connection> conn_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string buf_;
  size_t pending_ = 0;  // bytes of buf_ beyond the head to deliver first
  std::optional<std::uint64_t> expected_;
  std::uint64_t total_ = 0;
};

struct TransferToken {
  std::string token;      // Base64 of the timestamp, 32 characters
  std::string timestamp;  // "%Y-%m-%dT%H:%M:%S.000Z"
  std::string source;     // "device" or "host"
};

// Progress of upload_media: bytes sent so far and the total.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

class REvodDevice {
 public:
  explicit REvodDevice(std::string host_name, int scope_id = 0, int api_port = 8080, double timeout_seconds = 15);

  std::string host;  // IPv4 address, IPv6 address without zone, or host name
  int scope = 0;     // IPv6 scope id; 0 for none
  int port = 8080;
  double timeout = 15;  // seconds: connect, each send, each read

  // Head of the most recent reply read by http() (status line and headers,
  // without the blank line); empty when nothing arrived.
  [[nodiscard]] const std::string& last_head() const { return last_head_; }

  // ---- transport ------------------------------------------------------
  // One request. `body` absent: no Content-Type/Content-Length lines. The
  // reply is read until the declared length is met, the peer closes, the
  // idle timeout strikes or the deadline (max_seconds > 0) passes.
  HttpReply http(std::string_view method, std::string_view path, const std::optional<std::string>& body = std::nullopt,
                 std::string_view content_type = "application/json", double max_seconds = 180);

  // The device's clock from the first Date line of last_head().
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> device_time() const;
  [[nodiscard]] TransferToken transfer_token() const;
  // POST of the configs probe; true on status 200, false on a transport failure.
  bool authed();
  // Enters transfer mode until the probe succeeds; max(attempts, 1) attempts,
  // each failed one followed by the exit request and a 0.8 s pause.
  bool connect(int attempts = 6);
  void disconnect();
  bool reachable();
  Json auth_probe();
  std::optional<std::string> get_bytes(std::string_view path, double max_seconds = 180);
  DeviceStream stream(std::string_view path, double max_seconds = 900,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& extra_headers = {});
  // The GraphQL envelope: returns the reply's "data" member (nothing when
  // absent). Unlocks once by itself when the device answers 403.
  std::optional<Json> gql(std::string_view document, const Json& variables = Json::object());

  // ---- queries ---------------------------------------------------------
  Json sys_status();
  Json projects();
  Json get_config();
  Json wifi_status();
  Json wifi_nets();

  // ---- songs and folders ------------------------------------------------
  Json set_start_offset(const Json& project_id, const Json& millis);
  Json rename_project(const Json& project_id, const Json& name);
  Json set_project_transpose(const Json& project_id, const Json& semitones);
  Json add_project(const Json& name, const Json& folder_id = nullptr);
  Json delete_project(const Json& pid_b64, const Json& del_media = false);
  Json copy_projects(const Json& pid_b64_list, const Json& folder_id = nullptr);
  Json set_project_folder(const Json& pid_b64_list, const Json& fid_b64);
  Json add_folder(const Json& name);
  Json delete_folder(const Json& fid_b64);
  Json rename_folder(const Json& fid_b64, const Json& name);

  // ---- tracks and groups --------------------------------------------------
  Json update_group(const Json& group_id, const Json& name, const Json& channel_monoleft, const Json& channel_right);
  Json remove_track(const Json& track_id);
  // 0-based positions; the device counts from 1.
  Json change_order_project(const Json& project_id, const Json& frm, const Json& to);
  Json split_stereo_track(const Json& track_id);
  // `fields`: ordered map of update_track field names to values.
  Json update_track(const Json& track_id, const Json& fields);

  // ---- media ------------------------------------------------------------
  Json set_video_edit(const Json& media_id, const Json& fadein = nullptr, const Json& fadeout = nullptr,
                      const Json& delay = nullptr);
  Json add_media_to_project(const Json& media_id, const Json& project_id, const Json& loop = nullptr);
  Json set_media_to_scene(const Json& scene_id, const Json& media_id);
  Json delete_media(const Json& media_id);
  Json rename_media(const Json& media_id, const Json& name);

  // ---- lyrics, chords, markers, PDF charts ----------------------------------
  Json set_lyrics(const Json& project_id_b64, const Json& lyrics);
  Json set_chords(const Json& project_id_b64, const Json& chords);
  Json set_markers(const Json& project_id_b64, const Json& markers);
  Json delete_pdf(const Json& id_pdf_b64);
  Json update_pdf_instrument(const Json& id_pdf_b64, const Json& id_instr_b64);
  Json add_pdf_sync(const Json& id_pdf_b64, const Json& time_ms, const Json& page);
  Json delete_all_pdf_sync(const Json& id_pdf_b64);

  // ---- playlists ----------------------------------------------------------
  std::optional<Json> add_playlist(const Json& name);
  Json update_playlist_name(const Json& pid, const Json& name);
  Json delete_playlist(const Json& pid);
  Json add_block_to_playlist(const Json& pid, const Json& project_ids);
  Json remove_from_playlist(const Json& pid, const Json& ord);

  // ---- shows, sets, slots -------------------------------------------------
  std::optional<Json> add_show(const Json& name);
  Json update_show_name(const Json& sid, const Json& name);
  Json delete_show(const Json& sid);
  Json add_scene_to_show(const Json& show_id, const Json& scene_id, const Json& link_type = 0, const Json& delay = 0);
  Json change_link_show(const Json& show_id, const Json& index, const Json& link_type, const Json& delay = 0);
  std::optional<Json> add_scena(const Json& name);
  Json update_scena_name(const Json& scid, const Json& name);
  Json delete_scena(const Json& scid);
  std::optional<Json> add_slot_to_scene(const Json& scene_id, const Json& name);
  Json remove_from_scena(const Json& scene_id, const Json& ord);
  Json update_slot(const Json& slot_id, const Json& data);

  // ---- playback -----------------------------------------------------------
  Json play(const Json& project_id, const Json& millis = nullptr);
  Json seek(const Json& millis);
  Json stop();
  Json loop(const Json& enable, const Json& infinite = nullptr);

  // ---- configuration and Wi-Fi ----------------------------------------------
  Json set_config(const Json& name, const Json& value);
  Json wifi_set_password(const Json& ssid, const Json& password);
  Json wifi_connect(const Json& ssid);
  Json wifi_forget(const Json& ssid);

  // ---- restore --------------------------------------------------------------
  Json start_restore();
  Json close_restore();
  // One file of a restore: POST /restore_upload, multipart part "restore_file"
  // under `filename`. Up to 3 attempts, each failed one followed by a 1.5 s
  // pause; `timeout` is 300 s for the whole call and restored afterwards.
  // Returns the answer's body on status 200; otherwise throws REvodError
  // "restore_upload(NAME) failed: REASON" (REASON "HTTP %d", or the failure's
  // text). A name holding CR, LF or a double quote cannot travel in the part's
  // header and is refused before anything is sent.
  std::string restore_upload(std::string_view filename, std::string_view data,
                             std::string_view content_type = "application/octet-stream");
  // The same with the file's bytes produced in pieces: `produce` is called once
  // per attempt and hands every piece, `size` bytes in all, to its sink.
  using RestoreBody = std::function<void(const std::function<void(std::string_view)>& sink)>;
  std::string restore_upload(std::string_view filename, std::uint64_t size, const RestoreBody& produce,
                             std::string_view content_type = "application/octet-stream");

  // ---- multipart uploads ------------------------------------------------------
  // Whole file in memory; POST /upload. Returns the parsed answer.
  Json upload_stem(const Json& project_id, const std::filesystem::path& filepath, const std::string& track_name,
                   const std::string& track_output = "", bool extra = false, long long output_device = 0);
  // Replaces a track's audio live and returns the new track's wire id.
  std::string replace_stem(const Json& project_id, const Json& old_track_id,
                           const std::filesystem::path& new_stem_path, const Json& settings,
                           std::optional<long long> target_index = std::nullopt);
  // Streams the file from disk in 256 KiB chunks on a connection of its own.
  Json upload_media(const std::filesystem::path& filepath, const Json& media_length,
                    const std::string& filename = "media.mp4", const std::string& ctype = "video/mp4",
                    const UploadProgress& progress = nullptr, double max_seconds = 900);
  Json upload_pdf(const Json& project_id_b64, const std::filesystem::path& filepath, const std::string& pdf_name);

 private:
  Json member_of(const std::optional<Json>& data, std::string_view member);
  Json data_or_null(const std::optional<Json>& data);

  std::string last_head_;
};

// Link names of a show's transitions.
inline constexpr std::string_view LINK_STR[] = {"STOP", "AUTOPLAY", "LOOP"};

// The update_track fields and their GraphQL types, in order.
inline constexpr std::pair<std::string_view, std::string_view> TRACK_FIELDS[] = {
    {"volume", "Int"},        {"mute", "Boolean"},      {"solo", "Boolean"},
    {"output", "[Boolean]"},  {"extra_output", "[Boolean]"}, {"name", "String"},
    {"group_id", "ID"},       {"aux", "Boolean"},       {"stereo_pos", "String"},
    {"stereo_track_id", "ID"}, {"exportable", "Boolean"}, {"output_device", "Int"},
    {"equalizer", "String"},
};

// The update_track document for the given fields (null values and unknown
// names dropped) and its variables, id first.
std::pair<std::string, Json> update_track_request(const Json& track_id, const Json& fields);

// Turns a row of the device's tracks table (column -> value) into update_track
// fields, in the row's order. Never fails: values that do not convert are
// left out.
Json track_input_from_cols(const Json& cols);

// The GraphQL request body: {"query": doc} plus "variables" when non-empty,
// in the agent's JSON text (ASCII only).
std::string gql_body(std::string_view document, const Json& variables);

}  // namespace gv::device
