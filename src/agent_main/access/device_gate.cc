/*
 * A claim flag guarded by `mu_`: `claim` sets it under the caller's device lock together with the
 * sync test, and `release` clears it and wakes every `wait_idle` caller.
 */
#include "agent_main/access/device_gate.h"

namespace gv::agent {

void LiveApplyGate::wait_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
}

bool LiveApplyGate::claim(std::mutex& device_lock, const std::function<bool()>& sync_running) {
  for (;;) {
    {
      const std::lock_guard device(device_lock);
      if (sync_running()) return false;
      const std::lock_guard lock(mu_);
      if (!busy_) {
        busy_ = true;
        return true;
      }
    }
    // Waits only after the device lock guard has gone out of scope, so other threads can take that
    // lock meanwhile.
    wait_idle();
  }
}

void LiveApplyGate::release() {
  {
    const std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

bool LiveApplyGate::busy() const {
  const std::lock_guard lock(mu_);
  return busy_;
}

LiveApplyGate& live_apply_gate() {
  static auto* gate = new LiveApplyGate();
  return *gate;
}

}  // namespace gv::agent
