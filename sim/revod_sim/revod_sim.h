#pragma once
// RevodSim: a stand-in R.Evod stem player for tests and for the desk.
//
// It is an independent network peer, written from the device's side of the
// protocols; it shares no code with the agent's device client. One object runs:
//
//   * the HTTP/1.1 API (one request per connection, every reply closes):
//       GET  /                          any reply ("R.Evod")
//       GET  /transfer_mode?t=TOKEN     enters transfer mode (unlocks POST /)
//       GET  /exit_transfer_mode        leaves it (locks POST /)
//       POST /                          GraphQL {"query","variables"}; 403 while locked
//       GET  /database                  a consistent image of the SQLite library
//       GET  /trackfile?track_id=ID     the track's WAV
//       GET  /waveform?track_id=ID      {"wavepoints":[...]} of the track
//       GET  /midifile?project_id=ID    the song's MIDI file
//       GET  /mediafile?media_id=ID     a media file
//       POST /upload, /upload_media, /upload_pdf   multipart uploads
//       POST /restore_upload            one file of a restore ("restore_file" part)
//     Ids are wire ids (Base64 of the decimal id). File GETs honour a single
//     "Range: bytes=..." (206 + Content-Range, 416 when unsatisfiable).
//     File bodies are streamed both ways: GETs are sent from the file by the
//     kernel, uploads are parsed as they arrive and written to disk, so the
//     memory used does not grow with the size of a file.
//     Every reply has Content-Length and Date (the device clock, settable).
//   * GraphQL for every operation the agent's client knows, recognised by its
//     exact document text (update_track's built document is parsed), backed by
//     a real SQLite file ("bbeatdb": config, projects, tracks, media, folders,
//     playlists, shows, scenas, slots, groups, pdfs, wifi, ...). Unknown
//     documents answer 200 {"data": null, "errors": [{"message": ...}]}.
//   * restore mode: "startRestore" opens it, /restore_upload stores files,
//     "closeRestore" drops the connection without answering (the device is
//     rebooting), swaps in the uploaded database and files, and comes back
//     locked after Options::reboot_delay.
//   * a WebSocket server ("graphql-ws") on ws_port for the playerState
//     subscription: connection_init -> connection_ack, start/subscribe ->
//     the current state at once and every pushed state after it, ping -> pong.
//     Client frames must be masked (an unmasked one gets close 1002).
//   * optionally an mDNS responder answering PTR queries for the service with
//     a unicast datagram to the querier's source address and port.
//
// Thread safety: every public member may be called from any thread while the
// simulator runs. Server threads are owned by the object and joined by stop()
// (also from the destructor). Nothing here calls exit() or prints unless
// Options::verbose is set.
//
// Quick start in a test:
//
//   gv::sim::RevodSim sim({.sample = true});     // 127.0.0.1, ephemeral ports
//   sim.start();
//   ... client talks to 127.0.0.1:sim.port(), ws on sim.ws_port() ...
//   EXPECT_EQ(sim.gql_calls().back().operation, "startRestore");

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace gv::sim {

// ---------------------------------------------------------------- faults --

// What a fault does to the reply of a request it matches.
enum class FaultKind {
  kStatus,       // answer `status` with `body` (default {"error": "injected"}) and do nothing else
  kDrop,         // read the request, then close without sending a byte; no side effect
  kDropAfter,    // handle the request normally (side effects happen), then close without a reply
  kCutHead,      // send the first `bytes` bytes of the head (0: half of it), then close
  kCutBody,      // send the head and the first `bytes` bytes of the body (0: half), then close
  kStall,        // like kCutBody, but hold the connection open for `delay` before closing
  kSlow,         // send the whole reply in pieces of `chunk` bytes, sleeping `delay` before each
  kWrongLength,  // declare Content-Length = real length + `length_delta`, send the real body, close
  kGarbage,      // answer `bytes` (0: 64) bytes that are not HTTP, then close
  kNoDate,       // normal reply without a Date header
  kDelay,        // wait `delay`, then reply normally
  kGqlError,     // GraphQL: answer 200 {"data": null, "errors": [{"message": message}]}
                 // without running the operation (message empty: an error without "message")
  kCorrupt,      // normal reply, same length, but the body's bytes from its middle on (or `bytes`
                 // of them) inverted
  kCutRequest,   // read `bytes` of the request body (0: half of it), then reset the connection;
                 // no reply, no side effect
  kVanish,       // as kCutRequest, and the device then drops off the network: open connections
                 // die and new ones are reset for `delay` (0: until set_offline(false))
  kEmptyBody,    // handle the request, then answer status 200 with Content-Length 0 and no body
                 // (a file fetch the device "serves" without a byte of it)
};

struct Fault {
  // Which requests it matches:
  //   "/upload", "/transfer_mode", ...   the request path (query string ignored)
  //   "/"                                 every GraphQL POST (and GET /)
  //   "gql:closeRestore"                  GraphQL calls of that root field
  //                                       (the field name, e.g. "gql:updateTrack")
  //   "ws"                                WebSocket upgrades (kStatus refuses the
  //                                       upgrade, kDrop closes, others ignored)
  //   "*"                                 every HTTP request
  std::string target;
  FaultKind kind = FaultKind::kStatus;
  int skip = 0;   // matching requests let through untouched before the fault starts
  int times = 1;  // matching requests it then applies to; -1 for all of them
  int every = 1;  // after the skip, only every Nth matching request (a soak's occasional fault);
                  // the others pass on to the next fault in the list or are served normally
  int status = 500;
  std::string body;       // kStatus body; empty gives {"error": "injected"}
  std::string message;    // kGqlError message
  size_t bytes = 0;       // kCutHead, kCutBody, kStall, kGarbage, kCorrupt, kCutRequest, kVanish
  long long length_delta = 50;  // kWrongLength (may be negative)
  size_t chunk = 1024;    // kSlow
  std::chrono::milliseconds delay{0};  // kStall, kSlow, kDelay, kVanish
};

// Parses the command-line form "TARGET:KIND[:ARG][xN][+SKIP][%EVERY]", for
// example "/upload:status:503x2", "gql:closeRestore:drop_after",
// "/database:slow:50", "*:dropx-1%7" (every 7th request, for ever)
// (ARG = delay in ms for slow/stall/delay/vanish, status for status, bytes for
// cut_head, cut_body, cut_request, garbage and corrupt, delta for wrong_length,
// message for gql_error). Kinds: status drop drop_after cut_head cut_body stall
// slow wrong_length garbage no_date delay gql_error corrupt cut_request vanish
// empty_body.
// Throws
// std::invalid_argument on a malformed text.
Fault parse_fault(const std::string& text);

// ------------------------------------------------------------- observation --

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/transfer_mode?t=MjAy..."
  std::string path;    // target before "?"
  std::vector<std::pair<std::string, std::string>> query;    // decoded pairs, in order
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string head;    // raw head bytes, request line included, without the blank line
  std::string body;    // raw body bytes (an upload's: only what the log keeps, see Options)
  uint64_t body_size = 0;  // the body's length as received
  int status = 0;      // status the simulator answered (0: none sent)
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  [[nodiscard]] std::optional<std::string> query_value(std::string_view name) const;
};

struct GqlCall {
  std::string field;      // root field, e.g. "updateTrack", "configs", "startRestore"
  std::string query;      // the document exactly as received
  Json variables;         // null when the body had no "variables"
  std::string body;       // the raw POST body
  bool locked = false;    // true when it was refused with 403
  Json answer;            // the JSON sent back (null when refused or dropped)
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // empty when the part had none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data;   // what the log keeps of the part's data (see Options)
  uint64_t size = 0;  // the part's data length
};

struct Upload {
  std::string path;                // "/upload", "/upload_media", "/upload_pdf", "/restore_upload"
  std::string content_type;        // the request's Content-Type header
  std::string boundary;
  std::vector<MultipartPart> parts;
  std::string raw_body;            // byte for byte, as far as the log keeps it (see Options)
  uint64_t raw_size = 0;           // the body's length as received
  int status = 0;                  // what the simulator answered
  Json answer;                     // the JSON answered (null for none)
};

struct WsMessage {
  int opcode = 0;        // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool masked = false;
  std::string payload;   // unmasked payload
};

// ----------------------------------------------------------------- options --

struct MdnsOptions {
  bool enabled = false;
  std::string service = "_revod._tcp.local";
  std::string instance = "R.Evod";       // the PTR answer names "<instance>.<service>"
  std::vector<std::string> interfaces;   // names ("lo", "veth1"); empty: every multicast interface
  bool ipv4 = true;                      // 224.0.0.251
  bool ipv6 = true;                      // ff02::fb
  int port = 5353;                       // group port (tests use a private one)
};

struct Options {
  // Address to listen on: "127.0.0.1", "::1", "::" (dual stack), "0.0.0.0",
  // or a link-local "fe80::1%veth1". Port 0 picks a free port.
  std::string listen = "127.0.0.1";
  int port = 0;
  // WebSocket port: -1 derives it from the API port as the device does
  // (8888 when port is 8080, else 58888); 0 picks a free port.
  int ws_port = 0;
  bool http = true;
  bool websocket = true;
  MdnsOptions mdns;

  // Library. An empty db path keeps everything in a private temporary folder
  // removed by the destructor. data_dir holds the media, track, waveform, MIDI
  // and PDF files (empty: beside the database, "<db>.files").
  std::filesystem::path db;
  std::filesystem::path data_dir;
  bool sample = false;                 // seed the sample library when the database is new/empty
  std::string firmware_version = "5.0.5";  // config "version" of a new database

  // Transfer-mode behaviour.
  bool check_token = true;   // /transfer_mode only engages for a Base64 "YYYY-MM-DDTHH:MM:SS.000Z"
  int transfer_failures = 0; // the first N /transfer_mode requests do not engage
  bool stuck_until_exit = false;  // /transfer_mode does not engage until /exit_transfer_mode is seen
  bool playing = false;           // while playing, /transfer_mode never engages
  // A /transfer_mode within this time after a session ended (an exit while
  // unlocked) engages nothing and leaves the device stuck until the next
  // /exit_transfer_mode, as a real device does after a quick exit and re-enter.
  std::chrono::milliseconds reenter_guard{0};

  // Restore: closeRestore's connection is closed without an answer when true.
  bool drop_close_restore_answer = true;
  std::chrono::milliseconds reboot_delay{200};  // connections are dropped during the reboot

  bool strict_wav = true;   // /upload refuses a track file that is not RIFF/WAVE (415)

  // Upload bodies are streamed to disk; the request log keeps the first
  // log_body_limit bytes of each recorded upload body (HttpRequest::body,
  // Upload::raw_body, MultipartPart::data), and no more than log_body_budget
  // bytes of them all together until clear_log(), so a long run stays small.
  // Other request bodies (GraphQL) are kept whole.
  size_t log_body_limit = size_t{1} << 20;
  size_t log_body_budget = size_t{64} << 20;
  bool verbose = false;     // one line per request on stderr
};

// ---------------------------------------------------------------- simulator --

class RevodSim {
 public:
  explicit RevodSim(Options options = {});
  ~RevodSim();
  RevodSim(const RevodSim&) = delete;
  RevodSim& operator=(const RevodSim&) = delete;

  // Opens (or creates, seeding when asked) the library and binds every
  // listener, then serves on background threads. Throws std::runtime_error
  // when a socket cannot be bound or the database cannot be opened.
  void start();
  // Closes the listeners and every open connection and joins the threads.
  void stop();

  [[nodiscard]] int port() const;      // the API port actually bound
  [[nodiscard]] int ws_port() const;   // the WebSocket port actually bound (0 when off)
  [[nodiscard]] int mdns_port() const; // the mDNS group port (0 when off)
  [[nodiscard]] int mdns_answers() const;  // answers sent so far
  [[nodiscard]] const Options& options() const;

  // -- device state ----------------------------------------------------------
  [[nodiscard]] bool unlocked() const;
  void set_unlocked(bool on);
  void set_playing(bool on);
  void set_transfer_failures(int n);
  // Off the network: open connections die, new ones are reset at once (a
  // device that lost power or Wi-Fi). Also set by a kVanish fault.
  void set_offline(bool on);
  [[nodiscard]] bool offline() const;
  void set_stuck_until_exit(bool on);
  // The clock in the Date header: a fixed time, or nullopt for the host clock
  // shifted by the offset.
  void set_clock(std::optional<std::chrono::system_clock::time_point> fixed);
  void set_clock_offset(std::chrono::seconds offset);
  [[nodiscard]] std::chrono::system_clock::time_point device_time() const;
  [[nodiscard]] bool in_restore() const;
  [[nodiscard]] int reboots() const;
  // Blocks until `n` reboots have completed or the timeout passes.
  bool wait_reboots(int n, std::chrono::milliseconds timeout) const;

  // -- faults ----------------------------------------------------------------
  void add_fault(Fault fault);
  void clear_faults();

  // -- observation (copies; cleared by clear_log) ----------------------------
  [[nodiscard]] std::vector<HttpRequest> requests() const;
  [[nodiscard]] std::vector<GqlCall> gql_calls() const;
  [[nodiscard]] std::vector<Upload> uploads() const;
  [[nodiscard]] std::vector<std::string> transfer_tokens() const;
  void clear_log();

  // -- library ---------------------------------------------------------------
  [[nodiscard]] std::filesystem::path db_path() const;
  [[nodiscard]] std::filesystem::path data_dir() const;
  // Runs SQL on the live library. query() returns the rows as a list of
  // objects (column name -> value; blobs as text). Throws std::runtime_error.
  Json query(const std::string& sql) const;
  void exec(const std::string& sql);
  // The consistent image served by GET /database.
  [[nodiscard]] std::string database_image() const;
  // Stored files by wire-id-free database id; empty when missing.
  [[nodiscard]] std::filesystem::path track_file(long long track_id) const;
  [[nodiscard]] std::filesystem::path media_file(long long media_id) const;
  [[nodiscard]] std::filesystem::path midi_file(long long project_id) const;
  [[nodiscard]] std::filesystem::path pdf_file(long long pdf_id) const;
  // Names and sizes of the files received in the current/last restore.
  [[nodiscard]] std::vector<std::pair<std::string, size_t>> restore_files() const;

  // -- WebSocket -------------------------------------------------------------
  [[nodiscard]] int ws_clients() const;        // upgraded connections now open
  [[nodiscard]] int ws_subscriptions() const;  // playerState subscriptions now active
  bool wait_ws_subscriptions(int n, std::chrono::milliseconds timeout) const;
  // Replaces the player state and pushes it to every subscription as
  // {"id": id, "type": "data", "payload": {"data": {"playerState": state}}}.
  void push_player_state(const Json& state);
  [[nodiscard]] Json player_state() const;
  // Sends a raw text message / raw frame bytes to every upgraded client.
  void push_ws_text(const std::string& text);
  void push_ws_frame(const std::string& frame_bytes);
  void push_ws_ping(const std::string& payload = {});
  // Sends a close frame with the code and closes every WebSocket connection.
  void close_ws_clients(int code = 1000);
  [[nodiscard]] std::vector<WsMessage> ws_received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The sample library's content, for tests that assert on it: song names in
// id order (ids 1..n), and tracks per song (ids assigned in order).
[[nodiscard]] std::vector<std::string> sample_song_names();

}  // namespace gv::sim
