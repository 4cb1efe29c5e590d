/*
 * Builds the one process-wide Updater from the agent's settings and the payload library's
 * location, and exposes its operations as free functions. It also packs them into start-up hooks
 * and registers the /ping update source and the POST "/revod/update" operation. Every entry point
 * goes through process_updater(), so the first use creates the Updater.
 */
#include "agent_main/update/update_service.h"

#include <dlfcn.h>


#include "agent_main/api/api_routes.h"
#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/core/core_settings.h"
#include "platform/files.h"
#include "agent_main/core/core_tray.h"
#include "agent_main/update/selfcheck.h"

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

// The folder holding the agent's own code (the extracted payload), for a
// development run without the host.
fs::path own_code_dir() {
  Dl_info info{};
  // dladdr on a function in this library reports the file of the loaded object that holds it. Its
  // folder is the extracted payload, and the current directory is the fallback.
  if (::dladdr(reinterpret_cast<void*>(&process_updater), &info) && info.dli_fname) {
    std::error_code ec;
    const fs::path lib = fs::absolute(info.dli_fname, ec);
    if (!ec) return lib.parent_path();
  }
  return fs::current_path();
}

// Keeps the self-check's exported probe in the payload library: the linker
// only takes objects of the static component that something refers to.
[[maybe_unused]] auto* const kProbeAnchor = &gigvane_selfcheck_probe;

}  // namespace

Updater& process_updater() {
  // A function-local static is initialized once, even with concurrent first callers. The Updater
  // is never deleted, so detached update threads can keep using it.
  static Updater* updater = [] {
    const Settings& s = settings();
    UpdaterConfig cfg;
    cfg.agent_version = std::string(AGENT_VERSION);
    cfg.update_url = s.update_url();
    // The callbacks hold a reference to the Settings that settings() returned and read it each
    // time they run.
    cfg.main_site_url = [&s](std::string_view path) { return main_site_url(s, path); };
    cfg.trusted = [&s](std::string_view url) { return trusted_base(s, url); };
    cfg.paths = payload_paths(s.payload_file, s.payload_dir, own_code_dir());
    cfg.restart = [](const std::string& autoupdated) {
      return restart_process(RestartTray{.present = tray_icon_present, .stop = tray_hide_icon}, autoupdated);
    };
    cfg.get_autoupdated = [&s] { return s.autoupdated; };
    return new Updater(std::move(cfg));
  }();
  return *updater;
}

void check_update() noexcept { process_updater().check_update(); }
void do_update() noexcept { process_updater().do_update(); }
void update_loop() noexcept { process_updater().update_loop(); }
Json revod_update() { return process_updater().revod_update(); }

UpdateHooks update_hooks() {
  UpdateHooks hooks;
  hooks.recorded_version = []() -> std::optional<std::string> {
    const UpdateRecord rec = process_updater().record();
    // An empty record yields nullopt, so callers can tell "no update" apart from a version string.
    if (rec.empty()) return std::nullopt;
    return rec.version;
  };
  hooks.check_update = [] { check_update(); };
  hooks.do_update = [] { do_update(); };
  hooks.update_loop = [] { update_loop(); };
  return hooks;
}

void install_update_service() {
  set_update_source([] {
    const UpdateRecord rec = process_updater().record();
    UpdateInfo info;
    // Only non-empty fields are copied into UpdateInfo, so /ping leaves a field unset while the
    // record is empty.
    if (!rec.url.empty()) info.url = rec.url;
    if (!rec.version.empty()) info.version = rec.version;
    return info;
  });
  // The request's JSON body is ignored; each POST runs a fresh check before deciding whether to
  // start an update.
  operations().register_operation(Op::revod_update, [](const Json&) { return Reply(revod_update()); });
}

}  // namespace gv::agent
