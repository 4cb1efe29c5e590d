/*
 * Maps each sync operation to its handler. Every handler except the deploy confirmation wraps its
 * JSON answer in a Reply.
 */
#include "agent_main/sync/sync_service.h"

#include "agent_main/sync/device_library.h"
#include "agent_main/sync/sync_deploy.h"
#include "agent_main/sync/sync_pull.h"
#include "agent_main/sync/sync_settings.h"
#include "agent_main/sync/sync_state.h"

namespace gv::agent {

void install_sync_service(Operations& ops) {
  ops.register_operation(Op::revod_devices, [](const Json&) { return Reply(revod_devices()); });
  // copy() is taken under the record's lock, so a worker's multi-member set() is seen whole or not
  // at all.
  ops.register_operation(Op::revod_status, [](const Json&) { return Reply(deploy_status().copy()); });
  ops.register_operation(Op::revod_pull_status, [](const Json&) { return Reply(pull_status().copy()); });
  ops.register_operation(Op::revod_deploy, [](const Json& body) { return Reply(revod_deploy(body)); });
  // deploy_confirm builds its Reply itself.
  ops.register_operation(Op::revod_deploy_confirm, [](const Json& body) { return deploy_confirm(body); });
  ops.register_operation(Op::revod_pull, [](const Json& body) { return Reply(revod_pull(body)); });
  ops.register_operation(Op::revod_settings_get, [](const Json& body) { return Reply(revod_settings_get(body)); });
  ops.register_operation(Op::revod_settings_set, [](const Json& body) { return Reply(revod_settings_set(body)); });
  ops.register_operation(Op::revod_wifi_connect, [](const Json& body) { return Reply(revod_wifi_connect(body)); });
  ops.register_operation(Op::revod_wifi_forget, [](const Json& body) { return Reply(revod_wifi_forget(body)); });
  ops.register_operation(Op::revod_library, [](const Json& body) { return Reply(revod_library(body)); });
}

}  // namespace gv::agent
