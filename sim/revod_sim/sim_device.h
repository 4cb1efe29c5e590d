#pragma once
// The inside of RevodSim: the device's state and the jobs that share it, each
// job in a file of its own:
//
//   sim_connections.cc  listeners, one thread per connection, off the network
//   sim_faults.cc       fault matching, faults that replace a request's
//                       handling, the reply writer with its reply faults
//   sim_routes.cc       the HTTP request reader, routes, transfer mode, GraphQL
//   sim_ranges.cc       file GETs and their byte ranges
//   sim_uploads.cc      multipart uploads, streamed into the library
//   sim_reboot.cc       the reboot that ends a restore
//   sim_ws_server.cc    the graphql-ws WebSocket server
//   revod_sim.cc        the public RevodSim members over all of it
//
// Threads: RevodSim::start() starts one accept loop per listener; each
// accepted socket gets a connection thread of its own (spawn), which runs
// serve_http or serve_ws and closes the socket when it returns. The reboot
// after closeRestore runs on the connection thread that received it. The
// public members run on the caller's thread.
//
// Ownership and locks: Impl owns the library, the listeners, the wake pipe
// and every thread; stop() wakes the accept loops through the pipe, shuts
// down the open sockets and joins all threads. `conn_mu` guards `conns` and
// `open_fds`; `mu` guards the device state, the logs and the WebSocket client
// list (both never held together, and never across a socket write except a
// WsClient's own `send_mu`). The library has its own lock; where both are
// held, `mu` comes first (transfer mode asks the library whether it plays),
// and the library calls back (on_player_state) with its lock released.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "revod_sim/revod_sim.h"
#include "revod_sim/sim_body.h"
#include "revod_sim/sim_mdns.h"

namespace gv::sim {

class Library;

// A fault with its counts of matching requests and of uses.
struct FaultState {
  Fault fault;
  int seen = 0;
  int applied = 0;
};

// An upgraded WebSocket connection. Frames to it are sent whole under
// send_mu, from its connection thread and from pushes on other threads.
struct WsClient {
  int fd = -1;
  std::mutex send_mu;
  std::string sub_id;       // active playerState subscription ("" when none); guarded by Impl::mu
  bool next_style = false;  // the client spoke graphql-transport-ws ("subscribe"/"next"); guarded by Impl::mu
  bool send(const std::string& frame);
};

// JSON replies of the HTTP API; error_reply answers {"error": message}.
Reply json_reply(int status, const Json& j);
Reply error_reply(int status, const std::string& message);

// The upload endpoints, whose bodies are streamed rather than read whole.
bool is_upload(const std::string& path);

struct RevodSim::Impl {
  explicit Impl(Options o);
  ~Impl();

  Options opt;
  std::filesystem::path own_dir;  // private temporary folder, removed at destruction
  std::unique_ptr<Library> lib;
  MdnsResponder mdns;

  int http_fd = -1, ws_fd = -1;
  int port = 0, ws_port = 0;
  int wake[2] = {-1, -1};
  bool running = false;
  std::vector<std::thread> loops;

  // Connection threads: joined at stop; their sockets shut down to wake them.
  std::mutex conn_mu;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns;
  std::set<int> open_fds;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  bool unlocked = false;
  int transfer_failures = 0;
  bool stuck = false;
  bool playing_flag = false;
  std::optional<std::chrono::steady_clock::time_point> session_ended;
  std::optional<std::chrono::system_clock::time_point> fixed_clock;
  std::chrono::seconds clock_offset{0};
  std::deque<FaultState> faults;
  std::vector<HttpRequest> requests;
  std::vector<GqlCall> gql_calls;
  std::vector<Upload> uploads;
  std::vector<std::string> tokens;
  std::vector<WsMessage> ws_received;
  std::map<int, std::shared_ptr<WsClient>> ws_clients;
  bool rebooting = false;
  int reboots = 0;
  bool offline = false;  // off the network until set_offline(false)
  std::optional<std::chrono::steady_clock::time_point> offline_until;
  size_t log_kept = 0;  // body bytes held by the request log

  // The device clock; call with mu held.
  std::chrono::system_clock::time_point now() const {
    return fixed_clock ? *fixed_clock : std::chrono::system_clock::now() + clock_offset;
  }
  // One line on stderr when Options::verbose is set.
  void log_line(const std::string& s) const;

  // -- connections (sim_connections.cc) --------------------------------------
  void spawn(int fd, bool ws);
  void accept_loop(int lfd, bool ws);
  bool is_offline() const;  // call with mu held
  void go_offline(std::chrono::milliseconds how_long);

  // -- faults (sim_faults.cc) ------------------------------------------------
  std::optional<Fault> take_fault(const std::string& path, const std::string& gql_field, bool ws);
  bool apply_request_fault(int fd, HttpRequest& rec, const Fault& fault, BodyIn& in, const Json& parsed,
                           const std::string& field);
  void send_reply(int fd, HttpRequest& rec, const Reply& r, const std::optional<Fault>& fault);

  // -- HTTP routes (sim_routes.cc) -------------------------------------------
  void serve_http(int fd);
  void keep_for_log(std::string& dst, std::string_view piece);
  void log_request(HttpRequest& rec);
  Reply route(HttpRequest& rec, const Json& parsed, const std::string& field, bool& reboot_after);
  Reply enter_transfer_mode(const HttpRequest& rec);
  Reply graphql(HttpRequest& rec, const Json& parsed, const std::string& field, bool& reboot_after);
  void record_gql(const HttpRequest& rec, const Json& parsed, const std::string& field, bool locked_out,
                  const Json& answer);

  // -- file GETs and byte ranges (sim_ranges.cc) -----------------------------
  static Reply ranged(const HttpRequest& rec, Reply r);
  Reply id_file(const HttpRequest& rec, const char* param,
                const std::function<std::filesystem::path(long long)>& path_of);

  // -- uploads (sim_uploads.cc) ----------------------------------------------
  void serve_upload(int fd, HttpRequest& rec, BodyIn& in);
  std::optional<Reply> upload(HttpRequest& rec, BodyIn& in);

  // -- reboot (sim_reboot.cc) ------------------------------------------------
  void reboot();

  // -- WebSocket (sim_ws_server.cc) ------------------------------------------
  void serve_ws(int fd);
  void ws_loop(WsClient& c, std::string buf);
  bool ws_message(WsClient& c, const std::string& text);
  static std::string state_message(const WsClient& c, const Json& state);
  std::vector<std::shared_ptr<WsClient>> clients();
  void push_state(const Json& state);
  void close_ws_all(int code);
};

}  // namespace gv::sim
