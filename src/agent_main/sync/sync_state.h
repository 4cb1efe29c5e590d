#pragma once
// Shared state of the device sync workflows: the deploy and pull status
// records, the sync rule, the firmware-confirmation gate, the sync settings
// and the worker-thread start. The device lock and its order with the live
// apply are access/device_access.h's.
//
// The status records (`deploy_status()` is `_DEPLOY`, `pull_status()` is
// `_PULL`) are process-wide, created on first use with their initial members
// and only ever updated. Each guards itself: set() changes several members as
// one step, copy() returns a consistent copy for the status routes.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_main/core/core_settings.h"
#include "common/json.h"
#include "device/revod_device.h"

namespace gv::agent {

// One status record: a JSON object whose member order is the order in which
// the status route writes it. Thread-safe.
class StatusRecord {
 public:
  explicit StatusRecord(Json initial);
  StatusRecord(const StatusRecord&) = delete;
  StatusRecord& operator=(const StatusRecord&) = delete;

  // Sets the members as one step (a member not yet present is appended).
  void set(std::initializer_list<std::pair<std::string_view, Json>> members);
  // Adds `by` to a numeric member and returns the new value.
  long long add(std::string_view member, long long by);
  // Runs `fn` on the record under its lock, so that reads and writes of
  // several members (and what `fn` does besides, such as setting a gate) are
  // one step. `fn` must not use this record.
  void update(const std::function<void(Json&)>& fn);
  // A member's value (null when absent).
  [[nodiscard]] Json get(std::string_view member) const;
  [[nodiscard]] bool active() const;
  // A consistent copy of the whole record.
  [[nodiscard]] Json copy() const;

 private:
  mutable std::mutex mu_;
  Json rec_;
};

// The deploy status record `_DEPLOY`: active, phase, detail, error, finished,
// device, dl_done, dl_total, up_done, up_total, needs_confirm, lib_version,
// dev_version, then confirm_ok once a confirmation phase has begun.
StatusRecord& deploy_status();
// The pull status record `_PULL`: active, phase, detail, error, finished,
// songs_done, songs_total, up_done, up_total, version.
StatusRecord& pull_status();

// The sync exclusion rule: a deploy or a pull is active. Callers that act on
// the answer hold the device lock (DeviceAccess::exclusive).
[[nodiscard]] bool sync_running();

// A start's check-and-claim, as one step under the device lock (waiting for a
// settings operation that holds it, never for a live apply): unless a sync is
// running sets `active` true, `phase` "starting", `error` null and `finished`
// false in `own`. Returns false, changing nothing, when a sync is running.
bool claim_sync(StatusRecord& own);

// The firmware-confirmation gate `_DEPLOY_GATE`: clear, set, and a wait with a
// time limit that says whether the signal was set in time.
class ConfirmGate {
 public:
  void clear();
  void set();
  bool wait_for(std::chrono::duration<double> limit);
  [[nodiscard]] bool is_set();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};
ConfirmGate& deploy_gate();

// What the sync workflows take from the agent's settings; replaceable as a
// whole (tests point it at their own folders, origins and peers).
struct SyncConfig {
  Settings settings;                   // trusted hosts come from allowed_origins
  std::filesystem::path deploy_dir;    // DEPLOY_DIR: "gigvane/deploy" under the home folder
  // Finds one R.Evod within the time limit; the default is mDNS discovery.
  std::function<std::optional<device::REvodDevice>(double seconds)> discover;
  int device_port = 8080;              // API port of a device named by address
  double confirm_seconds = 300;        // the firmware confirmation's wait
};
// The current configuration (built from settings() on first use).
[[nodiscard]] SyncConfig sync_config();

// The files of the staging folder: the deployed library, its partial
// download and the pull's snapshot.
inline constexpr std::string_view kLibraryFile = "library.backup";
inline constexpr std::string_view kPartialLibraryFile = "library.backup.part";
inline constexpr std::string_view kSnapshotFile = "device_snapshot.backup";

// Start-up's clean-up: removes the partial download and the snapshot that a
// process that died left in the staging folder; the library stays.
void remove_sync_leftovers(const std::filesystem::path& deploy_dir) noexcept;
void set_sync_config(SyncConfig config);

[[nodiscard]] std::string without_trailing_slashes(std::string s);

// How a sync job's failure is shown: the notification's lead-in and title,
// and the log line's lead-in.
struct JobFailure {
  std::string_view notice;
  std::string_view title;
  std::string_view log_prefix;
};
// Ends a job in error. The worker's own file goes before its record says it
// has ended: a new sync may start at once and must not lose its files to
// this one's clean-up.
void fail_job(StatusRecord& st, const std::filesystem::path& leftover, const std::string& text, const JobFailure& how);

}  // namespace gv::agent
