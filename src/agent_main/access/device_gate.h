#pragma once
// Keeps a live apply's device work and that of the other device workflows
// from interleaving, without refusing any of them on the apply's account.
//
// The rule the agent keeps: no live apply (and no settings operation) starts
// while a deploy or pull runs, but a deploy, a pull or a settings operation
// may start while a live apply runs. A live apply claims no status record,
// so nothing refuses the others; yet two workflows talking to one R.Evod at
// once would interleave transfer-mode sessions and mutations (a settings
// write in the middle of a stem replacement, a restore under a running
// apply). The gate orders them instead of refusing:
//
//   * A live apply claims the gate for its device phase (from finding the
//     device to re-locking it). The claim is made under the device lock
//     together with the sync check, so it is one step with respect to deploy
//     and pull starts: if a sync became active meanwhile, the apply is
//     refused by the usual rule; otherwise the claim holds. A second live
//     apply waits for the first one's device phase to end.
//   * The deploy and pull workers call wait_idle() before their first device
//     contact; a settings or Wi-Fi operation calls it right after taking the
//     device lock. They start (and are answered "started") at once, and their
//     device work simply begins after the apply's has ended. The apply's
//     device phase is bounded by the device client's own time limits.
//
// All members are thread-safe. The gate never takes the device lock while a
// thread waits in it, so waiting with the device lock held cannot deadlock.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace gv::agent {

class LiveApplyGate {
 public:
  // Blocks while a live apply works on a device.
  void wait_idle();

  // For the live apply: takes `device_lock`; when `sync_running()` (called
  // under it) is true claims nothing and returns false; otherwise claims the
  // gate and returns true. While another apply holds the gate it waits,
  // with the device lock released, and tries again.
  bool claim(std::mutex& device_lock, const std::function<bool()>& sync_running);
  void release();

  [[nodiscard]] bool busy() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// The process-wide gate. Never destroyed.
LiveApplyGate& live_apply_gate();

}  // namespace gv::agent
