// The reboot that ends a restore.
#include "revod_sim/sim_device.h"
#include "revod_sim/sim_library.h"

namespace gv::sim {

void RevodSim::Impl::reboot() {
  // Sleeps reboot_delay first. A failed restore is only logged, and the flags still reset and the
  // waiters on cv are woken.
  std::this_thread::sleep_for(opt.reboot_delay);
  try {
    lib->apply_restore();
  } catch (const std::exception& e) {
    log_line(std::string("restore failed: ") + e.what());
  }
  close_ws_all(1001);
  std::lock_guard lk(mu);
  unlocked = false;
  stuck = false;
  rebooting = false;
  ++reboots;
  cv.notify_all();
}

}  // namespace gv::sim
