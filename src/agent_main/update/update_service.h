#pragma once
// The process-wide self-update, wired to the agent's settings, the loopback
// API (/ping's update members, POST "/revod/update") and start-up (the
// update loop and the tray's update item).
//
// Wiring, from start-up:
//   load_agent():              install_update_service();
//   default_startup_hooks():   hooks.update = update_hooks();

#include "agent_main/core/core_startup.h"
#include "agent_main/update/update_payload.h"
#include "common/json.h"

namespace gv::agent {

// Built on first use from settings() and the environment (GIGVANE_PAYLOAD_FILE,
// GIGVANE_PAYLOAD_DIR, GIGVANE_AUTOUPDATED). Never destroyed.
Updater& process_updater();

// The operations as the rest of the agent calls them.
void check_update() noexcept;
void do_update() noexcept;
[[noreturn]] void update_loop() noexcept;
[[nodiscard]] Json revod_update();

// Start-up's update loop and the tray's update item.
[[nodiscard]] UpdateHooks update_hooks();

// Makes /ping report the update record and registers the operation of
// POST "/revod/update". Call once when the agent loads, before the listeners
// start.
void install_update_service();

}  // namespace gv::agent
