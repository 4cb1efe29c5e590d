#pragma once
// POST "/revod/stems": the cloud library's stems, for a page that lets the
// user pick a track's new audio for a live apply. Runs on the request thread;
// one GET to the cloud (20 s idle timeout). Never throws: failures are
// {"error": text} in words for the user.

#include "agent_main/core/core_settings.h"
#include "common/json.h"

namespace gv::agent {

// Body: `base` (trailing "/" removed) and `ticket`, as for a live apply.
// Answer: {"ok": true, "stems": [{"name": text, "bytes": size}, ...]} as the
// cloud lists them, or {"error": text}:
//   "missing base/ticket for stem download"
//   "untrusted server"
//   "The cloud library's stems could not be listed — %s" (the failure, with
//   the URL's query, and so the ticket, left out)
[[nodiscard]] Json revod_stems(const Settings& settings, const Json& body);

}  // namespace gv::agent
