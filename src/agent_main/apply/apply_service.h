#pragma once
// POST "/revod/apply": a diff plan applied live to a R.Evod, with the stems
// whose audio changed downloaded from the cloud first.
//
// The operation runs on the request's thread and answers when done. It is
// refused while a deploy or pull runs, claims no status record, and keeps
// its device work apart from other device workflows through the device
// access (access/device_access.h). Stems are downloaded into a fresh temporary folder
// whose name begins "gigvane-apply-", each entry to a file of its own, and
// the folder is removed on every path. The device is re-locked after the
// applier ran, whether it succeeded or failed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent_main/api/api_routes.h"
#include "agent_main/access/device_access.h"
#include "agent_main/core/core_settings.h"
#include "common/json.h"
#include "device/revod_device.h"

namespace gv::agent {

struct ApplyEnv {
  Settings settings;  // the trusted cloud hosts
  // Streams `url` into the file `dest` (the deploy's downloader, with its
  // time limits, progress and short-read check); throws on failure.
  std::function<void(const std::string& url, const std::filesystem::path& dest)> download;
  // The device access (the device lock and the apply's claim) and the sync
  // rule (called with the lock held).
  DeviceAccess* access = nullptr;
  std::function<bool()> sync_running;
  // The device for a request's host and scope (discovery when the host is
  // empty), reachable; nothing when none is found or it does not answer.
  std::function<std::optional<device::REvodDevice>(const std::string& host, int scope)> find_device;
};

// The process's settings, downloader, device access, sync rule and device
// selection.
[[nodiscard]] ApplyEnv default_apply_env();

// Body: plan, base, ticket, stems ({"pid:tid": cloud file name}), host,
// scope. Refusals, with status 200:
//   {"error": "missing plan"}
//   {"ok": false, "live_safe": false, "fallback": "deploy", "reason": ...}
//   {"error": "invalid plan — %s"} / {"error": "invalid stems — %s"}
//   {"error": "missing base/ticket for stem download"}
//   {"error": "untrusted server"}
//   {"error": "A R.Evod sync is already running"}
//   {"error": "No R.Evod found on your network."}
//   {"error": "Couldn't put the R.Evod in transfer mode — put it on the home screen (not playing) and retry."}
// Success, with status 200: the applier's result.
// Failures, with status 500 (never an exchange without an answer, which the
// editor could not tell from a dead agent):
//   {"error": text} when nothing was changed: a stem that does not download
//   (which one, and why), an unreadable device database ("apply: could not
//   read the device database"), a `scope` that is not a whole number;
//   the applier's partial report {"ok": false, "error": text, "failed", "remap",
//   "applied"} when a change failed part-way.
// Never throws.
[[nodiscard]] Reply revod_apply(const ApplyEnv& env, const Json& body);

// Registers the operation of POST "/revod/apply". Call once when the agent
// loads, before the listeners start (the default environment), or with a
// test's own.
void install_apply_service(Operations& ops, ApplyEnv env);
void install_apply_service();

}  // namespace gv::agent
