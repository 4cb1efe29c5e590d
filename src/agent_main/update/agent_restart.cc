/*
 * Answers POST "/amp/restart": it asks the refusal first, and replies 409 with its text while
 * device work runs. Otherwise it replies {"ok": true} and restarts the process on a detached
 * thread after answer_time. install_agent_restart wires the process-wide refusal and
 * restart_process into the operation table.
 */
#include "agent_main/update/agent_restart.h"

#include <thread>

#include "agent_main/access/device_access.h"
#include "agent_main/core/core_tray.h"
#include "agent_main/sync/sync_state.h"
#include "agent_main/update/update_payload.h"
#include "common/daemon_thread.h"
#include "common/log.h"

namespace gv::agent {

Reply agent_restart(const AgentRestartEnv& env) {
  // refusal and restart must both be set, since calling an empty std::function throws; any text
  // returned here becomes the 409 body.
  if (const std::optional<std::string> why = env.refusal()) return Reply(Json{{"error", *why}}, 409);
  log("restart requested — restarting");
  // The lambda copies restart and answer_time, because env is usually a temporary that is gone by
  // the time the thread wakes.
  start_daemon("agent-restart", [restart = env.restart, wait = env.answer_time] {
    std::this_thread::sleep_for(wait);
    if (!restart()) log("restart requested, but it didn't take");
  });
  return Json{{"ok", true}};
}

// Sync is checked before device access, so when both are busy the caller gets kSyncRunningRetry.
std::optional<std::string> device_work_refusal() {
  if (sync_running()) return std::string(kSyncRunningRetry);
  if (!device_access().idle()) return std::string(kDeviceBusy);
  return std::nullopt;
}

void install_agent_restart() {
  operations().register_operation(Op::amp_restart, [](const Json&) {
    return agent_restart(AgentRestartEnv{
        .refusal = device_work_refusal,
        .restart = [] { return restart_process(RestartTray{.present = tray_icon_present, .stop = tray_hide_icon}, {}); },
    });
  });
}

}  // namespace gv::agent
