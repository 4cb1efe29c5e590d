#pragma once
// The deploy: a library archive from the cloud onto a R.Evod by a full
// restore, run by a worker thread that publishes its progress in the deploy
// status record (GET "/revod/status").

#include <chrono>
#include <optional>
#include <string>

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

// The firmware confirmation's worker side, on the deploy status record and
// the confirmation gate. open_confirmation clears the gate and publishes the
// wait (phase "confirm", needs_confirm true, confirm_ok false, the two
// versions, "unknown" for an empty one); await_confirmation waits up to
// `limit`, ends the wait (needs_confirm false) and returns the answer, or
// nothing when none came in time.
//
// The route's check of needs_confirm with its writing of confirm_ok and
// setting of the gate, and the worker's ending of the wait with its reading
// of the gate, are each one step under the record's lock: an answer is
// either taken by this wait (and the route says {"ok": true}) or refused
// with 409 because the wait had ended; never accepted and then ignored.
void open_confirmation(const std::string& lib_version, const std::string& dev_version);
[[nodiscard]] std::optional<bool> await_confirmation(std::chrono::duration<double> limit);

}  // namespace gv::agent
