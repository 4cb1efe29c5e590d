#pragma once
// The operations behind the loopback API's routes.
//
// The route table (api_handler.cc) owns paths, gates, how each route reads
// its input, how it wraps the result and what an escaping failure becomes.
// The components that implement the operations register them here, by
// operation, when the agent loads (before the listeners start). A route whose
// operation is not registered answers exactly like a path without a route.
//
// Operations run on the request's own thread and may block. Registration and
// lookup are thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"

namespace gv::agent {

// Input each operation receives (`input` of Operation):
//   body     the request's JSON body ({} when empty)
//   null     no input
//   member   the named member of the body, with the default given
enum class Op {
  // GET routes (input null)
  revod_devices,      // "/revod/devices": the device list, answered as {"devices": result}
  revod_status,       // "/revod/status": a copy of the deploy status record
  revod_pull_status,  // "/revod/pull-status": a copy of the pull status record
  amp_catalog,        // "/amp/catalog"
  amp_models_status,  // "/amp/models"
  amp_devices,        // "/amp/devices"
  amp_state,          // "/amp/state"
  amp_meter,          // "/amp/meter"
  amp_tuner,          // "/amp/tuner"
  amp_track_state,    // "/amp/track"
  amp_specs,          // "/amp/fx": the effect specifications, answered as {"fx": result}
  amp_presets_load,   // "/amp/presets": the stored presets, answered as {"presets": result}
  // POST routes
  reaper_open,            // body
  reaper_import,          // body
  revod_deploy,           // body
  revod_deploy_confirm,   // body; answers {"ok": true} or status 409 through Reply
  revod_pull,             // body
  revod_apply,            // body
  revod_update,           // null (no body is read)
  revod_settings_get,     // body
  revod_settings_set,     // body
  revod_wifi_connect,     // body
  revod_wifi_forget,      // body
  revod_library,          // body: the device's songs and tracks
  revod_stems,            // body: the cloud library's stems
  amp_start,              // "/amp/start": body
  amp_toggle_block,       // "/amp/set" with `block` and `on`: {"block": .., "on": ..}
  amp_set_param,          // "/amp/set" with `block`, no `on`: {"block", "key", "value"}, null when missing
  amp_set,                // "/amp/set" without `block`: body
  amp_set_chain,          // "/amp/chain": member `chain`, [] when missing
  amp_stop,               // "/amp/stop": null
  amp_track,              // "/amp/track": body
  amp_set_broadcast,      // "/amp/broadcast": member `device`, null when missing
  amp_presets_save,       // "/amp/presets": member `presets`, [] when missing; returns the
                          // saved list, answered as {"presets": result}
  amp_models_download,    // "/amp/models/download": null
  amp_clear_stems,        // "/amp/stems/clear": null
  amp_set_mix,            // "/amp/stems/mix": member `gains`, {} when missing
  amp_restart,            // "/amp/restart": null; the agent restarts after answering
};

// An operation's answer: the result record and its status.
struct Reply {
  Reply(Json b, int s = 200) : body(std::move(b)), status(s) {}  // NOLINT: implicit by design
  Json body;
  int status;
};

using Operation = std::function<Reply(const Json& input)>;

// A raw audio upload ("/amp/track/load", "/amp/stems/load") as the route read it.
struct AudioUpload {
  std::string pcm;  // interleaved samples, exactly as received
  long long sr = 48000;
  long long ch = 2;
  std::string fmt = "f32";  // lower-cased
  std::string name;
  std::string tid;  // stems only; never empty there
  double off = 0;   // stems only: lead in milliseconds
};
enum class AudioOp { amp_load_track, amp_load_stem };
using AudioOperation = std::function<Json(const AudioUpload&)>;

// The amp panel page ("/amp"): its HTML text, or nullopt when no page is found.
using PageOperation = std::function<std::optional<std::string>()>;

class Operations {
 public:
  Operations() = default;
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Registering again replaces the earlier operation.
  void register_operation(Op op, Operation fn);
  void register_audio_operation(AudioOp op, AudioOperation fn);
  void register_amp_page(PageOperation fn);
  // The demo console page ("/console"), registered only in the demo.
  void register_console_page(PageOperation fn);

  // Empty functions when not registered.
  [[nodiscard]] Operation find(Op op) const;
  [[nodiscard]] AudioOperation find(AudioOp op) const;
  [[nodiscard]] PageOperation amp_page() const;
  [[nodiscard]] PageOperation console_page() const;

 private:
  mutable std::mutex mu_;
  std::map<Op, Operation> ops_;
  std::map<AudioOp, AudioOperation> audio_ops_;
  PageOperation amp_page_;
  PageOperation console_page_;
};

// The process-wide registry the agent's listeners use. Never destroyed.
Operations& operations();
// Shared handle on the same registry, for configurations that keep it alive.
std::shared_ptr<const Operations> shared_operations();

// The update record as /ping reports it: `url` set when an update is
// available, `version` the latest version seen.
struct UpdateInfo {
  std::optional<std::string> url;
  std::optional<std::string> version;
};
using UpdateSource = std::function<UpdateInfo()>;

// Installs the process-wide source of the update record (the update module
// does this when the agent loads). Until then /ping reports no update.
void set_update_source(UpdateSource fn);
[[nodiscard]] UpdateInfo current_update_info();

}  // namespace gv::agent
