/*
 * Holds the process-wide state the sync workflows share: the two status records, each a JSON
 * object behind its own mutex, the confirmation gate, and the sync configuration, built lazily and
 * replaceable. sync_running and claim_sync enforce one sync at a time. The check and the claim run
 * as one step under the device lock, and a sync counts as running until its worker sets `active`
 * false. The singletons are heap objects that are never freed.
 */
#include "agent_main/sync/sync_state.h"

#include <memory>
#include <system_error>

#include "agent_main/access/device_access.h"
#include "agent_main/core/revod_address.h"
#include "common/log.h"
#include "device/mdns_discovery.h"
#include "platform/files.h"

namespace gv::agent {

StatusRecord::StatusRecord(Json initial) : rec_(std::move(initial)) {}

void StatusRecord::set(std::initializer_list<std::pair<std::string_view, Json>> members) {
  std::lock_guard lock(mu_);
  for (const auto& [name, value] : members) rec_[std::string(name)] = value;
}

long long StatusRecord::add(std::string_view member, long long by) {
  std::lock_guard lock(mu_);
  // operator[] creates the member when it is missing.
  Json& v = rec_[std::string(member)];
  // A missing or non-integer member counts as 0. Example: up_done 5 and by 3 store and return 8.
  const long long now = (v.is_number_integer() ? v.get<long long>() : 0) + by;
  v = now;
  return now;
}

void StatusRecord::update(const std::function<void(Json&)>& fn) {
  std::lock_guard lock(mu_);
  fn(rec_);
}

Json StatusRecord::get(std::string_view member) const {
  std::lock_guard lock(mu_);
  const auto it = rec_.find(std::string(member));
  return it == rec_.end() ? Json(nullptr) : *it;
}

// Anything but the boolean true, including a missing member, counts as inactive.
bool StatusRecord::active() const { return get("active") == Json(true); }

Json StatusRecord::copy() const {
  std::lock_guard lock(mu_);
  return rec_;
}

// Never destroyed: workers and request threads may still use them while the
// process exits.
StatusRecord& deploy_status() {
  static auto* rec = new StatusRecord(Json{{"active", false},     {"phase", "idle"},      {"detail", ""},
                                           {"error", nullptr},    {"finished", false},    {"device", nullptr},
                                           {"dl_done", 0},        {"dl_total", 0},        {"up_done", 0},
                                           {"up_total", 0},       {"needs_confirm", false}, {"lib_version", ""},
                                           {"dev_version", ""}});
  return *rec;
}

StatusRecord& pull_status() {
  static auto* rec = new StatusRecord(Json{{"active", false},  {"phase", "idle"},   {"detail", ""},
                                           {"error", nullptr}, {"finished", false}, {"songs_done", 0},
                                           {"songs_total", 0}, {"up_done", 0},      {"up_total", 0},
                                           {"version", nullptr}});
  return *rec;
}

bool sync_running() { return deploy_status().active() || pull_status().active(); }

bool claim_sync(StatusRecord& own) {
  // The check and the claim run as one step, so of two starts racing, the second sees the first's
  // `active` and is refused.
  return device_access().exclusive([&own] {
    if (sync_running()) return false;
    own.set({{"active", true}, {"phase", "starting"}, {"error", nullptr}, {"finished", false}});
    return true;
  });
}

void ConfirmGate::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

void ConfirmGate::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  // Notified after the mutex is released; every waiter rechecks set_.
  cv_.notify_all();
}

bool ConfirmGate::wait_for(std::chrono::duration<double> limit) {
  std::unique_lock lock(mu_);
  // Returns true at once when the gate was set before the wait; returns false only when the limit
  // passes with set_ still false. Spurious wake-ups are rechecked.
  return cv_.wait_for(lock, limit, [this] { return set_; });
}

bool ConfirmGate::is_set() {
  std::lock_guard lock(mu_);
  return set_;
}

ConfirmGate& deploy_gate() {
  static auto* gate = new ConfirmGate;
  return *gate;
}

namespace {

SyncConfig default_sync_config() {
  SyncConfig c;
  c.settings = settings();
  // An empty `home` setting falls back to the user's home folder.
  const std::filesystem::path home = c.settings.home.empty() ? home_dir() : std::filesystem::path(c.settings.home);
  c.deploy_dir = home / "gigvane" / "deploy";
  if (const std::optional<RevodAddress> named = named_revod_address(c.settings)) {
    // The named device stands in for discovery; a request naming a host
    // reaches it on the same port.
    c.device_port = named->port;
    // Discovery then ignores its time limit and always yields this address, with scope 0.
    c.discover = [named = *named](double) { return std::optional(device::REvodDevice(named.host, 0, named.port)); };
  } else {
    c.discover = [](double seconds) { return device::discover(seconds); };
  }
  return c;
}

std::mutex& config_mu() {
  // Leaked like the status records, so configuration calls stay valid while the process exits.
  static auto* mu = new std::mutex;
  return *mu;
}

std::unique_ptr<SyncConfig>& config_slot() {
  static auto* slot = new std::unique_ptr<SyncConfig>;
  return *slot;
}

}  // namespace

SyncConfig sync_config() {
  std::lock_guard lock(config_mu());
  auto& slot = config_slot();
  // Built on the first call. Each caller gets its own copy, so a later set_sync_config does not
  // change a config already taken.
  if (!slot) slot = std::make_unique<SyncConfig>(default_sync_config());
  return *slot;
}

void set_sync_config(SyncConfig config) {
  std::lock_guard lock(config_mu());
  config_slot() = std::make_unique<SyncConfig>(std::move(config));
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void remove_sync_leftovers(const std::filesystem::path& deploy_dir) noexcept {
  remove_quietly(deploy_dir / kPartialLibraryFile);
  remove_quietly(deploy_dir / kSnapshotFile);
}

void fail_job(StatusRecord& st, const std::filesystem::path& leftover, const std::string& text, const JobFailure& how) {
  // The file goes before `active` turns false, as the header requires.
  remove_quietly(leftover);
  st.set({{"active", false}, {"phase", "error"}, {"error", text}, {"detail", text}});
  notify(std::string(how.notice) + text, how.title);
  log(std::string(how.log_prefix) + text);
}

}  // namespace gv::agent
