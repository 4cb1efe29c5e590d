#pragma once
// Registers the sync workflows' operations with the loopback API: the device
// listing, the deploy and pull with their status records and the deploy
// confirmation, and the settings and Wi-Fi operations. Call once when the
// agent loads, before the listeners start.

#include "agent_main/api/api_routes.h"

namespace gv::agent {

void install_sync_service(Operations& ops = operations());

}  // namespace gv::agent
