#include "agent_main/apply/apply_service.h"

#include <map>

#include "agent_main/apply/apply_stems.h"
#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/reaper/reaper_safe_name.h"
#include "agent_main/access/device_select.h"
#include "agent_main/sync/sync_download.h"
#include "agent_main/sync/sync_state.h"
#include "apply_plan/live_apply.h"
#include "platform/files.h"

namespace gv::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotLiveSafe = "structural change (song/track add or remove) — use full deploy";
constexpr const char* kNoDevice = "No R.Evod found on your network.";
constexpr const char* kNoTransferMode =
    "Couldn't put the R.Evod in transfer mode — put it on the home screen (not playing) and retry.";
constexpr const char* kSyncRunning = "A R.Evod sync is already running";

// The file each stem entry downloads to: its own ordinal before the safe
// name, so two names whose safe names coincide (or differ only in letter
// case) never share a file, and the track of one never gets the other's audio.
fs::path stem_file(const fs::path& dir, size_t ordinal, const std::string& cloud_name) {
  return dir / (std::to_string(ordinal) + "-" + safe_name(cloud_name));
}

// Re-locks the device on every path, ignoring its failures.
struct Relock {
  device::REvodDevice& dev;
  ~Relock() { relock_quietly(dev); }
};

// The operation, with its refusals as answers of status 200. Failures are
// thrown; the ones that may follow a change on the device are answered here.
Reply apply_request(const ApplyEnv& env, const Json& body) {
  const auto plan_it = body.is_object() ? body.find("plan") : body.end();
  if (!body.is_object() || plan_it == body.end() || !plan_it->is_object()) return error_record("missing plan");
  const Json& plan = *plan_it;
  if (!apply::plan_is_live_safe(plan)) {
    return Json{{"ok", false}, {"live_safe", false}, {"fallback", "deploy"}, {"reason", kNotLiveSafe}};
  }
  if (auto problem = apply::plan_problem(plan)) return error_record("invalid plan — " + *problem);

  std::string base = text_member(body, "base");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string ticket = text_member(body, "ticket");
  const auto stems_it = body.find("stems");
  const Json stems = stems_it == body.end() || stems_it->is_null() ? Json::object() : *stems_it;
  if (!stems.is_object()) return error_record("invalid stems — not an object");
  for (const auto& entry : stems.items()) {
    if (!entry.value().is_string()) return error_record("invalid stems — the name for " + entry.key() + " is not a text");
  }
  const std::string host = host_of(body);
  const int scope = scope_of(body);

  if (!stems.empty() && (base.empty() || ticket.empty())) return error_record("missing base/ticket for stem download");
  if (!base.empty() && !trusted_base(env.settings, base)) return error_record("untrusted server");
  const ApplyRun run(*env.access);
  if (!env.access->exclusive([&] { return !env.sync_running(); })) return error_record(kSyncRunning);

  const TempDir tmp("gigvane-apply");
  std::map<std::string, fs::path> stem_paths;
  size_t ordinal = 0;
  for (const auto& entry : stems.items()) {
    const std::string name = entry.value().get<std::string>();
    const fs::path dest = stem_file(tmp.path(), ++ordinal, name);
    try {
      env.download(stem_url(base, name, ticket), dest);
    } catch (const std::exception& e) {
      throw std::runtime_error("Couldn't download the new audio “" + name + "” for track " + entry.key() + ": " +
                               e.what() + ". Nothing was changed on the R.Evod.");
    }
    stem_paths[entry.key()] = dest;
  }

  // A deploy or pull that started during the downloads refuses the apply
  // now, by the same rule; otherwise the apply holds its claim on the device
  // until the device is locked again.
  if (!env.access->claim_apply(env.sync_running)) return error_record(kSyncRunning);
  const ApplyClaim claim(*env.access);

  std::optional<device::REvodDevice> dev = env.find_device(host, scope);
  if (!dev) return error_record(kNoDevice);
  if (!dev->connect(6)) return error_record(kNoTransferMode);
  const Relock relock{*dev};

  const apply::StemLookup lookup = [&](long long pid, long long tid) -> std::optional<fs::path> {
    const auto it = stem_paths.find(std::to_string(pid) + ":" + std::to_string(tid));
    if (it == stem_paths.end()) return std::nullopt;
    return it->second;
  };
  try {
    return apply::apply_live_plan(*dev, plan, lookup);
  } catch (const apply::PartialApplyError& e) {
    // Some changes may already be on the device: the editor must learn which
    // (and the new ids) with the failure, and must not take it for a success.
    return Reply(e.partial(), 500);
  }
}

}  // namespace

Reply revod_apply(const ApplyEnv& env, const Json& body) {
  // Every failure is answered: a dropped exchange would read as a dead agent.
  try {
    return apply_request(env, body);
  } catch (const std::exception& e) {
    return Reply(error_record(e.what()), 500);
  } catch (...) {
    return Reply(error_record("The live apply failed for an unknown reason — nothing was changed on the R.Evod."), 500);
  }
}

ApplyEnv default_apply_env() {
  ApplyEnv env;
  env.settings = sync_config().settings;
  env.download = [](const std::string& url, const fs::path& dest) { download(url, dest); };
  env.access = &device_access();
  env.sync_running = [] { return sync_running(); };
  env.find_device = [](const std::string& host, int scope) -> std::optional<device::REvodDevice> {
    std::optional<device::REvodDevice> dev = select_device(host, scope, 4.0);
    if (!dev || !dev->reachable()) return std::nullopt;
    return dev;
  };
  return env;
}

void install_apply_service(Operations& ops, ApplyEnv env) {
  auto shared = std::make_shared<const ApplyEnv>(std::move(env));
  ops.register_operation(Op::revod_apply, [shared](const Json& body) { return revod_apply(*shared, body); });
  ops.register_operation(Op::revod_stems,
                         [shared](const Json& body) { return Reply(revod_stems(shared->settings, body)); });
}

void install_apply_service() {
  // Built per request: the sync configuration (trusted hosts, device port)
  // may be replaced after the agent loaded.
  operations().register_operation(Op::revod_apply,
                                  [](const Json& body) { return revod_apply(default_apply_env(), body); });
  operations().register_operation(Op::revod_stems,
                                  [](const Json& body) { return Reply(revod_stems(sync_config().settings, body)); });
}

}  // namespace gv::agent
