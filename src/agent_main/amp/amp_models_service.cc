// The model pack and presets wired to the agent: settings, the folder the
// amp stages read, the worker thread and the loopback API's operations.

#include <system_error>

#include "agent_main/amp/amp_models.h"
#include "agent_main/amp/amp_presets.h"
#include "agent_main/api/api_routes.h"
#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/amp/amp_loader.h"
#include "agent_main/core/core_settings.h"
#include "common/daemon_thread.h"
#include "common/log.h"
#include "platform/files.h"

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

// A non-empty home in the settings replaces the platform's home_dir(), for both the models folder
// and the presets file.
fs::path home_folder() {
  const Settings& s = settings();
  return s.home.empty() ? home_dir() : fs::path(s.home);
}

}  // namespace

AmpModels& process_amp_models() {
  // The lambda runs once, on the first call, under the language's thread-safe static
  // initialization. The object is made with new and never deleted, so worker threads can still use
  // it while the process exits.
  static AmpModels* models = [] {
    const Settings& s = settings();
    AmpModelsConfig cfg;
    cfg.dir = amp_models_dir(s.payload_dir, home_folder());
    cfg.manifest_url = s.amp_models_url();
    // The settings object is captured by reference, so each trust test calls trusted_base with the
    // settings as they stand at that moment.
    cfg.trusted = [&s](std::string_view url) { return trusted_base(s, url); };
    cfg.publish_dir = set_engine_models_dir;
    // Each download the object starts runs on a new daemon thread named "gv-amp-models".
    cfg.start_thread = [](std::function<void()> fn) { gv::start_daemon("gv-amp-models", std::move(fn)); };
    return new AmpModels(std::move(cfg));
  }();
  return *models;
}

AmpPresets& process_amp_presets() {
  // The presets file path is fixed by the home folder as it stands on the first call.
  static AmpPresets* presets = new AmpPresets(amp_presets_file(home_folder()));
  return *presets;
}

// A throw from building either instance also lands in the catch. When the models recovery throws,
// the presets clean-up is skipped.
void remove_amp_leftovers() noexcept {
  try {
    recover_models_folder(process_amp_models().config().dir);
    remove_write_leftovers(process_amp_presets().file());
  } catch (...) {
  }
}

std::optional<std::string> amp_models_activate() {
  // The engine check comes first, so without the engine the models instance is not built here.
  if (!amp_engine_present()) return std::nullopt;
  AmpModels& models = process_amp_models();
  if (!models.activate()) return std::nullopt;
  return models.config().dir.string();
}

void install_amp_models_service() {
  Operations& ops = operations();
  // Operations receive the JSON input but these two ignore it; the reply carries the result with
  // its status.
  ops.register_operation(Op::amp_models_status, [](const Json&) { return Reply(process_amp_models().status()); });
  ops.register_operation(Op::amp_models_download,
                         [](const Json&) { return Reply(process_amp_models().download()); });
  ops.register_operation(Op::amp_presets_load, [](const Json&) { return Reply(process_amp_presets().load()); });
  ops.register_operation(Op::amp_presets_save,
                         [](const Json& items) { return Reply(process_amp_presets().save(items)); });
  // The page is read from disk on every request, so an edited amp.html shows up without a restart.
  // A nullopt from amp_html becomes the handler's 404.
  ops.register_amp_page(
      [] { return amp_html(settings().amp_html, payload_code_dir(), home_folder()); });
}

}  // namespace gv::agent
