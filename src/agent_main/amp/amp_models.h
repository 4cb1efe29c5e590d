#pragma once
// The amp model pack: the per-user models folder, its install marker, the
// download worker that fetches, verifies and unpacks a pack from the cloud,
// and the status record the amp panel polls ("/amp/models").
//
// Threads: status() and download() run on request threads, the worker on a
// daemon thread of its own, activate() on the start-up thread. Every read and
// write of the status record happens under one lock, and download()'s test
// and claim happen under one holding of it, so at most one worker runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace gv::agent {

// The status record, members in the order the panel sees them.
struct AmpModelsRecord {
  std::string status = "unknown";  // unknown, downloading, extracting, ready, error
  int pct = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::string version;
  std::string error;

  [[nodiscard]] Json to_json() const;
};

struct AmpModelsConfig {
  std::filesystem::path dir;  // the models folder
  std::string manifest_url;   // AMP_MODELS_URL
  // trusted_base: the URL's host is one of the service's host names.
  std::function<bool(std::string_view url)> trusted;
  // Makes the folder the one the amp stages read (set_engine_models_dir).
  std::function<void(const std::filesystem::path& dir)> publish_dir;
  // Runs the worker on a daemon thread; throws when no thread can be made.
  std::function<void(std::function<void()>)> start_thread;

  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds pack_idle_timeout{120000};
  // Wall-clock bound on the whole pack download.
  std::chrono::milliseconds pack_deadline{std::chrono::minutes(30)};
};

// "amp-models" in the payload folder, or in "gigvane" in the home folder when
// the payload folder is empty.
[[nodiscard]] std::filesystem::path amp_models_dir(std::string_view payload_dir, const std::filesystem::path& home);

// The installed pack's version: the marker ".installed" in `dir` without
// surrounding white space; empty when it cannot be read.
[[nodiscard]] std::string amp_models_installed_version(const std::filesystem::path& dir);

// Unpacks a downloaded pack into a folder, member by member in archive
// order. A member that would land outside the folder, on the marker or on
// the download itself, or that is a symbolic link, ends the unpacking with
// "unsafe path in pack: <name>"; the members written before it stay. The
// worker unpacks into the staging folder beside the models folder
// (platform/files.h staging_folder) and puts the whole tree in place only
// once it is complete and marked.
void unpack_models_pack(const std::filesystem::path& zip, const std::filesystem::path& dir);

// Start-up's clean-up after a crash: a pack interrupted while it took the
// folder's place is completed or undone (the folder then holds the new pack
// when its staging tree was marked, else the old one), and the download, the
// staging and retired folders and the marker's temporary files go.
void recover_models_folder(const std::filesystem::path& dir) noexcept;

class AmpModels {
 public:
  explicit AmpModels(AmpModelsConfig cfg);
  AmpModels(const AmpModels&) = delete;
  AmpModels& operator=(const AmpModels&) = delete;

  // When a pack is installed, publishes the folder and returns true.
  bool activate();

  // GET "/amp/models": a copy of the record plus `installed` and `dir`; the
  // status reads "ready" while a pack is installed and the record says
  // "unknown" or "error".
  [[nodiscard]] Json status() const;

  // POST "/amp/models/download": starts the worker unless one runs. Answers
  // the running record (with `installed`) or, after starting, status().
  [[nodiscard]] Json download();

  // The worker's whole run; failures end in the record, the log and the
  // ".download.zip" clean-up. Never throws.
  void run_worker() noexcept;

  [[nodiscard]] AmpModelsRecord record() const;
  [[nodiscard]] const AmpModelsConfig& config() const { return cfg_; }

 private:
  void work();
  template <class Fn>
  void update(Fn&& fn) {
    std::lock_guard lock(mu_);
    fn(rec_);
  }

  AmpModelsConfig cfg_;
  mutable std::mutex mu_;
  AmpModelsRecord rec_;  // guarded by mu_
};

// The agent's one instance, built on first use from the settings. Never
// destroyed.
AmpModels& process_amp_models();

// Start-up's clean-up of the models folder (recover_models_folder) and of
// the presets file's temporary files. Never throws.
void remove_amp_leftovers() noexcept;

// Start-up's activation: the models folder when a pack was installed and
// published, nothing otherwise (also when the amp engine is absent).
[[nodiscard]] std::optional<std::string> amp_models_activate();

// Registers "/amp/models", "/amp/models/download", the presets routes and
// the "/amp" page. Call once when the agent loads, before the listeners.
void install_amp_models_service();

}  // namespace gv::agent
