#pragma once
// The payload's self-update: finding a newer payload on the cloud, fetching
// and verifying it, swapping it in beside the rollback copy and restarting
// into it through the host.
//
// Threads: check_update() runs on the update loop's thread, on request
// threads ("/revod/update") and on the tray's thread; do_update() on the
// update loop's thread, on a worker per "/revod/update" and on the tray's
// thread. The update record is written and read as one copy under a lock.
// At most one application runs at a time: a do_update() that finds another
// one running returns at once without doing anything.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "abi/entry_abi.h"
#include "common/json.h"

namespace gv::agent {

// The common file extension of the payload files and the archive member the
// host loads (an archive without it is no payload).
inline constexpr std::string_view kPayloadExt = GIGVANE_PAYLOAD_EXTENSION;
inline constexpr std::string_view kPayloadEntryMember = GIGVANE_PAYLOAD_ENTRY_MEMBER;

// The update record: empty until a newer payload is found, then version, url
// (absolute https on a trusted host) and sha256 (lower case; empty when the
// manifest has none). Never emptied once set.
struct UpdateRecord {
  std::string version;
  std::string url;
  std::string sha256;

  [[nodiscard]] bool empty() const { return url.empty(); }
  bool operator==(const UpdateRecord&) const = default;
};

// app, app_next and app_prev in one folder.
struct PayloadPaths {
  std::filesystem::path app;
  std::filesystem::path app_next;
  std::filesystem::path app_prev;
};

// GIGVANE_PAYLOAD_FILE when not empty names the active payload (its folder
// holds the others); otherwise app<ext> in GIGVANE_PAYLOAD_DIR, or, when that
// is empty too, in `code_dir` (a development run).
[[nodiscard]] PayloadPaths payload_paths(std::string_view payload_file, std::string_view payload_dir,
                                         const std::filesystem::path& code_dir);

// The partial download of an update, beside the staging file: "app_next"
// with ".part" appended. It becomes the staging file only once verified.
[[nodiscard]] std::filesystem::path partial_payload(const PayloadPaths& paths);

// Start-up's clean-up: removes a partial download left by a process that
// died. Never throws.
void remove_update_leftovers(const PayloadPaths& paths) noexcept;

struct UpdaterConfig {
  std::string agent_version;  // AGENT_VERSION
  std::string update_url;     // UPDATE_URL
  // A manifest url beginning with "/" joined to the main site's origin.
  std::function<std::string(std::string_view)> main_site_url;
  // trusted_base: the URL's host is one of the service's host names.
  std::function<bool(std::string_view)> trusted;
  PayloadPaths paths;
  // Restarts the process with GIGVANE_AUTOUPDATED set to the argument in the
  // successor's environment (as inherited when the argument is empty);
  // returns false when the restart did not happen.
  std::function<bool(const std::string& autoupdated)> restart;
  // GIGVANE_AUTOUPDATED as this process inherited it. This process's own
  // environment is never changed: other threads read it at any time.
  std::function<std::string()> get_autoupdated;

  std::chrono::milliseconds check_timeout{8000};
  std::chrono::milliseconds download_idle_timeout{120000};
  // Wall-clock bound on the whole payload download.
  std::chrono::milliseconds download_deadline{std::chrono::minutes(30)};
  std::chrono::seconds loop_interval{21600};
};

class Updater {
 public:
  explicit Updater(UpdaterConfig cfg);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Asks the cloud for the current payload manifest and records a newer,
  // trusted https payload; notifies the first time. Silent on any failure.
  void check_update() noexcept;

  // Downloads, verifies and swaps in the recorded update, then restarts.
  // Returns when there is nothing to do, on an abort or failure (reported
  // through the log or a notification), when another application is running,
  // or when the restart did not take.
  void do_update() noexcept;

  // One pass of the update loop: a check, and on the first pass the
  // automatic application guarded by GIGVANE_AUTOUPDATED.
  void loop_pass(bool first) noexcept;
  // loop_pass for ever, loop_interval apart. Never returns.
  [[noreturn]] void update_loop() noexcept;

  // POST "/revod/update": a fresh check, then either {"ok", "updating":
  // false, "current"} or {"ok", "updating": true, "version"} after starting
  // do_update() on a detached thread.
  [[nodiscard]] Json revod_update();

  // A consistent copy of the update record.
  [[nodiscard]] UpdateRecord record() const;
  // Whether an application is running right now.
  [[nodiscard]] bool applying() const { return applying_.load(); }

  [[nodiscard]] const UpdaterConfig& config() const { return cfg_; }

 private:
  void apply(const UpdateRecord& rec);
  // GIGVANE_AUTOUPDATED for a restarted process: the version start-up
  // applied, else the inherited value.
  [[nodiscard]] std::string successor_autoupdated() const;

  UpdaterConfig cfg_;
  mutable std::mutex mu_;
  UpdateRecord record_;      // guarded by mu_
  std::string autoupdated_;  // guarded by mu_; set by start-up's application
  std::atomic<bool> applying_{false};
};

// The tray as the restart sees it: whether an icon exists, and taking it off.
struct RestartTray {
  std::function<bool()> present;
  std::function<void()> stop;
};

// Restarts the process through the host: takes the tray icon away (not on
// macOS), then replaces the process image with the host executable and this
// process's arguments, with this process's environment and
// GIGVANE_AUTOUPDATED=autoupdated when that is not empty (file descriptors
// other than 0-2 are closed on the way, so the successor can bind the
// loopback port); when that fails the host is started as a new process with
// the same environment and this one ends with status 0. Returns false when
// no successor could be started.
bool restart_process(const RestartTray& tray, const std::string& autoupdated) noexcept;

// The successor's environment: the entries of `env` (NAME=value, ending in
// a null pointer), with GIGVANE_AUTOUPDATED=autoupdated in place of any
// inherited one when autoupdated is not empty.
[[nodiscard]] std::vector<std::string> successor_environment(const char* const* env, std::string_view autoupdated);

// A short name of an operating-system error for log lines ("EACCES", ...).
[[nodiscard]] std::string error_kind(const std::error_code& ec);

}  // namespace gv::agent
