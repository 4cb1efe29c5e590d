// The public members of RevodSim over its inside (sim_device.h): start, stop,
// device state, faults, logs, library and WebSocket pushes.
#include "revod_sim/revod_sim.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "revod_sim/sim_device.h"
#include "revod_sim/sim_library.h"
#include "revod_sim/sim_net.h"
#include "revod_sim/sim_ws.h"

namespace fs = std::filesystem;

namespace gv::sim {

RevodSim::Impl::Impl(Options o) : opt(std::move(o)) {}
RevodSim::Impl::~Impl() = default;

// The constructor copies the three device-state settings that setters change later into Impl, so
// Options stays as given and options() keeps returning the starting values.
RevodSim::RevodSim(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->transfer_failures = impl_->opt.transfer_failures;
  impl_->stuck = impl_->opt.stuck_until_exit;
  impl_->playing_flag = impl_->opt.playing;
}

// stop() comes first so that no server thread is still using the library when it is reset. The
// temporary folder is removed only after the library is gone, and only when start() created one.
RevodSim::~RevodSim() {
  stop();
  impl_->lib.reset();
  if (!impl_->own_dir.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->own_dir, ec);
  }
}

// Calling start() on a running simulator does nothing. A library is opened only when HTTP or
// WebSocket is on, so an mDNS-only simulator has none, and the library accessors below then throw
// through need().
void RevodSim::start() {
  Impl& d = *impl_;
  if (d.running) return;
  if (d.opt.http || d.opt.websocket) {
    fs::path db = d.opt.db;
    // own_dir outlives stop(), so at most one temporary folder is made across restarts. With an
    // empty db the database becomes "<tmp>/revod-sim-XXXXXX/bbeatdb" and its files go in
    // "bbeatdb.files" beside it.
    if (db.empty() && d.own_dir.empty()) {
      std::string tmpl = (fs::temp_directory_path() / "revod-sim-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
      d.own_dir = tmpl;
    }
    if (db.empty()) db = d.own_dir / "bbeatdb";
    fs::path data = d.opt.data_dir.empty() ? fs::path(db.string() + ".files") : d.opt.data_dir;
    // The library is opened on the first start only and kept across stop/start. Its callback holds
    // d by reference, which stays valid because the destructor resets the library before Impl is
    // destroyed.
    if (!d.lib) {
      d.lib = std::make_unique<Library>(db, data, d.opt.firmware_version, d.opt.sample);
      d.lib->on_player_state = [&d](const Json& s) { d.push_state(s); };
    }
  }
  // stop() writes one byte into this pipe before it joins the accept loops.
  if (pipe2(d.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    if (d.opt.http) d.http_fd = listen_tcp(d.opt.listen, d.opt.port, &d.port);
    if (d.opt.websocket) {
      int wsp = d.opt.ws_port;
      // The derivation uses the port actually bound. For example, an API port of 8080 gives 8888,
      // and a picked port such as 41234 gives 58888.
      if (wsp < 0) wsp = d.port == 8080 ? 8888 : 58888;
      d.ws_fd = listen_tcp(d.opt.listen, wsp, &d.ws_port);
    }
    // mDNS advertises the bound API port, or 8080 when d.port is zero.
    if (d.opt.mdns.enabled) d.mdns.start(d.opt.mdns, d.port ? d.port : 8080);
  } catch (...) {
    for (int* fd : {&d.http_fd, &d.ws_fd, &d.wake[0], &d.wake[1]}) {
      close_fd(*fd);
      *fd = -1;
    }
    throw;
  }
  // One thread runs per listener. The bool tells accept_loop whether its connections are WebSocket
  // ones.
  if (d.http_fd >= 0) d.loops.emplace_back([&d] { d.accept_loop(d.http_fd, false); });
  if (d.ws_fd >= 0) d.loops.emplace_back([&d] { d.accept_loop(d.ws_fd, true); });
  d.running = true;
}

// The order matters. The accept loops end first, so no new connection appears. Open sockets are
// then shut down under conn_mu, and their threads are joined after the list is swapped out,
// outside the lock. The listeners and the pipe are closed last.
void RevodSim::stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  const char c = 'x';
  (void)!write(d.wake[1], &c, 1);
  for (auto& t : d.loops) t.join();
  d.loops.clear();
  d.mdns.stop();
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lk(d.conn_mu);
    // shutdown makes any recv or send blocked on these sockets return, so every connection thread
    // can finish and be joined below.
    for (int fd : d.open_fds) ::shutdown(fd, SHUT_RDWR);
    conns.swap(d.conns);
  }
  for (auto& conn : conns) conn.thread.join();
  for (int* fd : {&d.http_fd, &d.ws_fd, &d.wake[0], &d.wake[1]}) {
    close_fd(*fd);
    *fd = -1;
  }
  d.running = false;
}

int RevodSim::port() const { return impl_->port; }
int RevodSim::ws_port() const { return impl_->ws_port; }
int RevodSim::mdns_port() const { return impl_->opt.mdns.enabled ? impl_->mdns.port() : 0; }
int RevodSim::mdns_answers() const { return impl_->mdns.answers(); }
const Options& RevodSim::options() const { return impl_->opt; }

bool RevodSim::unlocked() const {
  std::lock_guard lk(impl_->mu);
  return impl_->unlocked;
}
void RevodSim::set_unlocked(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->unlocked = on;
}
// The flag is set under mu; the library, if there is one, is told afterwards, outside the lock.
void RevodSim::set_playing(bool on) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->playing_flag = on;
  }
  if (impl_->lib) impl_->lib->set_playing(on);
}
// Going offline uses a zero duration, which lasts until set_offline(false). Coming back clears
// both the flag and any deadline a kVanish fault left.
void RevodSim::set_offline(bool on) {
  if (on) {
    impl_->go_offline(std::chrono::milliseconds(0));
    return;
  }
  std::lock_guard lk(impl_->mu);
  impl_->offline = false;
  impl_->offline_until.reset();
}
bool RevodSim::offline() const {
  std::lock_guard lk(impl_->mu);
  return impl_->is_offline();
}
void RevodSim::set_transfer_failures(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->transfer_failures = n;
}
void RevodSim::set_stuck_until_exit(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->stuck = on;
}
void RevodSim::set_clock(std::optional<std::chrono::system_clock::time_point> fixed) {
  std::lock_guard lk(impl_->mu);
  impl_->fixed_clock = fixed;
}
void RevodSim::set_clock_offset(std::chrono::seconds offset) {
  std::lock_guard lk(impl_->mu);
  impl_->clock_offset = offset;
}
std::chrono::system_clock::time_point RevodSim::device_time() const {
  std::lock_guard lk(impl_->mu);
  return impl_->now();
}
bool RevodSim::in_restore() const { return impl_->lib && impl_->lib->in_restore(); }
int RevodSim::reboots() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reboots;
}
// The predicate is checked first and again on each wakeup. The call returns true at once if n
// reboots have already happened, and false if the timeout passes first.
bool RevodSim::wait_reboots(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->reboots >= n; });
}

// Faults are kept in the order they are added; a request a fault does not take passes on to the
// next one.
void RevodSim::add_fault(Fault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back(FaultState{std::move(fault)});
}
void RevodSim::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<HttpRequest> RevodSim::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}
std::vector<GqlCall> RevodSim::gql_calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->gql_calls;
}
std::vector<Upload> RevodSim::uploads() const {
  std::lock_guard lk(impl_->mu);
  return impl_->uploads;
}
std::vector<std::string> RevodSim::transfer_tokens() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokens;
}
// Resetting log_kept gives the upload log its full log_body_budget again.
void RevodSim::clear_log() {
  std::lock_guard lk(impl_->mu);
  impl_->log_kept = 0;
  impl_->requests.clear();
  impl_->gql_calls.clear();
  impl_->uploads.clear();
  impl_->tokens.clear();
  impl_->ws_received.clear();
}

namespace {
// This throws instead of returning a null library. As a result, each library accessor fails the
// same way before start(), or when the simulator runs without HTTP and WebSocket.
Library& need(const std::unique_ptr<Library>& lib) {
  if (!lib) throw std::runtime_error("the simulator has no library (not started, or mDNS only)");
  return *lib;
}
}  // namespace

fs::path RevodSim::db_path() const { return need(impl_->lib).db_path(); }
fs::path RevodSim::data_dir() const { return need(impl_->lib).data_dir(); }
Json RevodSim::query(const std::string& sql) const { return need(impl_->lib).query(sql); }
void RevodSim::exec(const std::string& sql) { need(impl_->lib).exec(sql); }
std::string RevodSim::database_image() const { return need(impl_->lib).image(); }
// track_file, midi_file and pdf_file return an empty path when the file does not exist; media_file
// returns the library's path unchecked.
fs::path RevodSim::track_file(long long id) const {
  const fs::path p = need(impl_->lib).track_path(id);
  return fs::exists(p) ? p : fs::path();
}
fs::path RevodSim::media_file(long long id) const { return need(impl_->lib).media_path(id); }
fs::path RevodSim::midi_file(long long id) const {
  const fs::path p = need(impl_->lib).midi_path(id);
  return fs::exists(p) ? p : fs::path();
}
fs::path RevodSim::pdf_file(long long id) const {
  const fs::path p = need(impl_->lib).pdf_path(id);
  return fs::exists(p) ? p : fs::path();
}
std::vector<std::pair<std::string, size_t>> RevodSim::restore_files() const {
  return need(impl_->lib).restore_files();
}

int RevodSim::ws_clients() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->ws_clients.size());
}
int RevodSim::ws_subscriptions() const {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  // A client counts as a subscription once its sub_id is non-empty.
  for (const auto& [fd, c] : impl_->ws_clients) n += c->sub_id.empty() ? 0 : 1;
  return n;
}
bool RevodSim::wait_ws_subscriptions(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // The subscription count is recomputed on every wakeup of cv, so it counts only clients present
  // at that moment.
  return impl_->cv.wait_for(lk, timeout, [&] {
    int k = 0;
    for (const auto& [fd, c] : impl_->ws_clients) k += c->sub_id.empty() ? 0 : 1;
    return k >= n;
  });
}
// The state is stored in the library first. If there is no library, need() throws and nothing is
// pushed.
void RevodSim::push_player_state(const Json& state) {
  need(impl_->lib).set_player_state(state);
  impl_->push_state(state);
}
Json RevodSim::player_state() const { return need(impl_->lib).player_state(); }
void RevodSim::push_ws_text(const std::string& text) {
  // Each client in the list returned by clients() gets a text frame (opcode 1). push_ws_ping below
  // sends opcode 9.
  for (const auto& c : impl_->clients()) c->send(ws_frame(1, text));
}
void RevodSim::push_ws_frame(const std::string& frame_bytes) {
  // The bytes go out exactly as given, without framing, so a test can send frames that are
  // malformed.
  for (const auto& c : impl_->clients()) c->send(frame_bytes);
}
void RevodSim::push_ws_ping(const std::string& payload) {
  for (const auto& c : impl_->clients()) c->send(ws_frame(9, payload));
}
void RevodSim::close_ws_clients(int code) { impl_->close_ws_all(code); }
std::vector<WsMessage> RevodSim::ws_received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ws_received;
}

}  // namespace gv::sim
