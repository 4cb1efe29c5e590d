#pragma once
// POST "/amp/restart": the agent restarts itself on the user's request, as it
// does after an update (through the host, the same process id, a new image),
// but without GIGVANE_AUTOUPDATED of its own. The amp panel asks for it when
// the engine's state says a new process is needed (its JACK server quit).
//
// Refused while device work runs (a deploy or pull, a live apply, a settings
// or Wi-Fi operation): a restart would abandon it half done. Otherwise the
// answer {"ok": true} goes out first and the restart follows on a thread of
// its own a moment later. Work that starts in that moment is abandoned with
// the process, as a quit abandons it.
//
// Threads: the operation runs on a request thread; the restart on a detached
// thread that ends with the process (or logs when the restart did not take).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent_main/api/api_routes.h"

namespace gv::agent {

struct AgentRestartEnv {
  // The refusal's text while device work runs, nullopt when none runs.
  std::function<std::optional<std::string>()> refusal;
  // Restarts the process; returns false when the restart did not take.
  std::function<bool()> restart;
  // How long the restart waits for the answer to go out.
  std::chrono::milliseconds answer_time{300};
};

// {"error": text} with status 409 while device work runs; otherwise
// {"ok": true}, with the restart started on a detached thread.
[[nodiscard]] Reply agent_restart(const AgentRestartEnv& env);

// The process-wide refusal: a sync running, or the device access not idle.
[[nodiscard]] std::optional<std::string> device_work_refusal();

// Registers the operation of POST "/amp/restart" with the process-wide
// refusal and the update's restart. Call once when the agent loads.
void install_agent_restart();

}  // namespace gv::agent
