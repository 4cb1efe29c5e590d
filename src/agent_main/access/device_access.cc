/*
 * Holds the device lock and the live apply's claim in one object: `lock_` is the device lock,
 * `mu_` guards the claim flag and the count of apply runs, and `cv_` wakes waiters when a claim
 * ends. Where both are taken, `lock_` comes first, and every wait on `cv_` happens without `lock_`
 * held.
 */
#include "agent_main/access/device_access.h"

namespace gv::agent {

bool DeviceAccess::exclusive(const std::function<bool()>& step) {
  const std::lock_guard lock(lock_);
  return step();
}

std::unique_lock<std::mutex> DeviceAccess::begin_operation() {
  for (;;) {
    wait_for_apply();
    // Never waits for the lock: an unowned lock is returned to the caller, which answers busy.
    std::unique_lock lock(lock_, std::try_to_lock);
    // An apply claims only under the lock: while it is held none can begin.
    if (!lock.owns_lock() || !apply_busy()) return lock;
    // One claimed the device between the wait and the lock: wait for it too.
  }
}

bool DeviceAccess::claim_apply(const std::function<bool()>& sync_running) {
  for (;;) {
    wait_for_apply();
    const std::lock_guard device(lock_);
    // Tested under the device lock, so no deploy or pull start can claim between this test and the
    // claim.
    if (sync_running()) return false;
    const std::lock_guard lock(mu_);
    if (!applying_) {
      applying_ = true;
      return true;
    }
  }
}

void DeviceAccess::release_apply() {
  {
    const std::lock_guard lock(mu_);
    applying_ = false;
  }
  // Wakes every waiter at once; each re-tests `applying_` itself.
  cv_.notify_all();
}

void DeviceAccess::wait_for_apply() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !applying_; });
}

void DeviceAccess::begin_apply_run() {
  const std::lock_guard lock(mu_);
  ++apply_runs_;
}

void DeviceAccess::end_apply_run() {
  const std::lock_guard lock(mu_);
  --apply_runs_;
}

bool DeviceAccess::idle() {
  // Never waits: a held lock already means device work runs.
  const std::unique_lock device(lock_, std::try_to_lock);
  if (!device.owns_lock()) return false;
  const std::lock_guard lock(mu_);
  return !applying_ && apply_runs_ == 0;
}

bool DeviceAccess::apply_busy() const {
  const std::lock_guard lock(mu_);
  return applying_;
}

DeviceAccess& device_access() {
  static auto* access = new DeviceAccess();
  return *access;
}

}  // namespace gv::agent
