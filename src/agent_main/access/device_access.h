#pragma once
// The one object that orders all work on the R.Evod: the device lock
// (`_DEVICE_LOCK`) and the live apply's claim on the device, kept together so
// that no workflow ever waits for the one while holding the other.
//
// The rule the agent keeps: no live apply and no settings operation starts
// while a deploy or pull runs, but a deploy, a pull or a settings operation
// may start while a live apply runs. A live apply claims no status record,
// so nothing refuses the others on its account; yet two workflows talking to
// one R.Evod at once would interleave transfer-mode sessions and mutations (a
// settings write in the middle of a stem replacement, a restore under a
// running apply). Its device phase is ordered before theirs instead:
//
//   * Deploy and pull starts run their check-and-claim in exclusive(): the
//     lock is taken (waiting only for a settings operation that holds it) and
//     released at once. They never wait for a live apply, so they answer at
//     once during one; their workers call wait_for_apply() before their first
//     device contact.
//   * A live apply tests the sync rule in exclusive() before its downloads,
//     then claim_apply() before it contacts the device: that waits, without
//     the lock, for another apply's device phase to end, and then, under the
//     lock, refuses when a sync became active meanwhile or claims the device.
//     release_apply() ends the claim once the device is locked again.
//   * A settings or Wi-Fi operation calls begin_operation(): it waits, without
//     the lock, for a live apply's device phase to end, then takes the lock
//     without waiting and holds it for its whole run. An apply cannot claim
//     the device while the lock is held, so the two never overlap.
//
// Nothing waits for the apply's claim while holding the lock, so a start
// during an apply is answered at once, and the settings operation that waits
// for the apply keeps nobody else waiting. The apply's device phase is bounded
// by the device client's own time limits.
//
// All members are thread-safe. The lock is not re-entrant.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

namespace gv::agent {

// The refusals of work that cannot start while other device work runs.
inline constexpr std::string_view kDeviceBusy = "The R.Evod is busy \u2014 try again in a moment.";
inline constexpr std::string_view kSyncRunningRetry = "A R.Evod sync is running \u2014 try again after it finishes.";

class DeviceAccess {
 public:
  DeviceAccess() = default;
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;

  // Runs `step` with the device lock held, waiting for the lock; returns its
  // answer. For short check-and-claim steps: `step` does no I/O and never
  // waits for anything.
  bool exclusive(const std::function<bool()>& step);

  // For a settings or Wi-Fi operation: waits while a live apply works on a
  // device, then takes the device lock without waiting. The lock is not
  // owned when another device operation (or a start's check) holds it: the
  // caller answers "busy".
  [[nodiscard]] std::unique_lock<std::mutex> begin_operation();

  // For a live apply's device phase: false, claiming nothing, when
  // `sync_running()` (called under the device lock) is true; otherwise claims
  // the device and returns true. Waits, without the lock, while another apply
  // holds its claim.
  bool claim_apply(const std::function<bool()>& sync_running);
  void release_apply();

  // Blocks while a live apply works on a device (for the deploy and pull
  // workers, before their first device contact).
  void wait_for_apply();
  [[nodiscard]] bool apply_busy() const;

  // A live apply's whole run, from its first check to its answer (ApplyRun).
  void begin_apply_run();
  void end_apply_run();
  // Whether no device work runs: the lock is free (no settings or Wi-Fi
  // operation, no start's check) and no live apply runs. Never waits. Deploys
  // and pulls hold no lock while they run: ask sync_running() for them.
  [[nodiscard]] bool idle();

 private:
  std::mutex lock_;          // the device lock
  mutable std::mutex mu_;    // guards applying_; taken after lock_, never before
  std::condition_variable cv_;
  bool applying_ = false;
  int apply_runs_ = 0;  // guarded by mu_
};

// The process-wide device access. Never destroyed.
DeviceAccess& device_access();

// A live apply's claim, released on every path.
class ApplyClaim {
 public:
  explicit ApplyClaim(DeviceAccess& access) : access_(access) {}
  ~ApplyClaim() { access_.release_apply(); }
  ApplyClaim(const ApplyClaim&) = delete;
  ApplyClaim& operator=(const ApplyClaim&) = delete;

 private:
  DeviceAccess& access_;
};

// A live apply's whole run, ended on every path.
class ApplyRun {
 public:
  explicit ApplyRun(DeviceAccess& access) : access_(access) { access_.begin_apply_run(); }
  ~ApplyRun() { access_.end_apply_run(); }
  ApplyRun(const ApplyRun&) = delete;
  ApplyRun& operator=(const ApplyRun&) = delete;

 private:
  DeviceAccess& access_;
};

}  // namespace gv::agent
