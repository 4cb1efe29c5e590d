#pragma once
// The deploy: a library archive from the cloud onto a R.Evod by a full
// restore, run by a worker thread that publishes its progress in the deploy
// status record (GET "/revod/status").

#include "agent_main/api/api_routes.h"
#include "common/json.h"

namespace gv::agent {

// POST "/revod/deploy": body `base`, `ticket`, `host`, `scope`. Answers
// {"ok": true, "started": true}, or {"error": ...} for a missing base or
// ticket, an untrusted base, or a sync already running. A `scope` that is not
// a whole number throws (the route then ends without an answer).
[[nodiscard]] Json revod_deploy(const Json& body);

// POST "/revod/deploy/confirm": body {"ok": answer}. 409 {"error": "no deploy
// is waiting for confirmation"} unless the worker waits for the answer.
[[nodiscard]] Reply deploy_confirm(const Json& body);

}  // namespace gv::agent
