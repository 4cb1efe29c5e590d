#pragma once
// The Reaper round-trip: a cloud song's Reaper project opened on this
// machine (POST "/reaper/open"), and the stems Reaper rendered sent back to
// the cloud (POST "/reaper/import").
//
// Each song has a folder of its own, named by the song's safe name, under
// the "reaper" folder of the user's "gigvane" folder. The agent creates it on
// demand and never empties it: later downloads overwrite files of the same
// name and leave everything else, earlier renders included.
//
// Both operations run on the request's thread, take no lock and answer when
// done. Their refusals are error records; any other failure (network, HTTP
// status, a damaged archive, an unreadable file) is thrown with a readable
// message, which the route answers with status 500. Two requests for the
// same song at the same time share its folder. The one-time ticket is never
// logged or shown.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent_main/api/api_routes.h"
#include "agent_main/core/core_settings.h"
#include "common/json.h"

namespace gv::agent {

struct ReaperConfig {
  Settings settings;               // the trusted cloud hosts
  std::filesystem::path root;      // the folder holding one folder per song
  // Opens a project file with the desktop's default handler (launch() by
  // default); returns the failure's text, or nothing when it opened.
  std::function<std::optional<std::string>(const std::filesystem::path&)> launch;
};

// The process's settings, <home>/gigvane/reaper and launch().
[[nodiscard]] ReaperConfig default_reaper_config();

// Body: base, ticket, name. Answers {"error": "missing base/ticket"},
// {"error": "untrusted server"}, {"error": "no .rpp found in project"} or
// {"ok": true, "folder": the song folder's absolute path}. A project that
// cannot be opened (no launcher, or no program for it) throws
// "Couldn't open “%s” in Reaper: %s." with the name and launch()'s text, after
// a notification saying the same.
Json reaper_open(const ReaperConfig& cfg, const Json& body);

// Body: base, upload_base (default base), ticket, pid, name. Answers
// {"error": "missing base/ticket/pid"}, {"error": "untrusted server"}, the
// no-project and no-renders errors, or the cloud's JSON answer unchanged.
Json reaper_import(const ReaperConfig& cfg, const Json& body);

// Opens the file with the desktop's default handler: "open" on macOS, the
// shell's default action on Windows, "xdg-open" elsewhere (found on PATH).
// Waits up to 3 s for the launcher's verdict: a launcher that cannot be
// started, or that ends with a failure status in that time (no program for
// the file), is a failure; one still running then is taken to have opened it
// (and is reaped in the background). Returns the failure's text, for example
// "xdg-open was not found", or nothing when the file was handed over.
[[nodiscard]] std::optional<std::string> launch(const std::filesystem::path& file) noexcept;

// Unpacks the downloaded project `archive` (a file in `folder`) into the
// song folder with cleaned names (members landing on or below the archive's
// own name are left out), deletes it and answers the first project
// file (".rpp" in any letter case) of walk_files(); nothing when there is
// none. A damaged archive throws and stays.
[[nodiscard]] std::optional<std::filesystem::path> unpack_project(const std::filesystem::path& archive,
                                                                  const std::filesystem::path& folder);

// Calls `fn` for every regular file below `folder`, top-down: a folder's own
// files (in the order the file system lists them) before those of its
// subfolders, each subfolder in listing order. Links are not followed and
// not reported.
void walk_files(const std::filesystem::path& folder, const std::function<void(const std::filesystem::path&)>& fn);

// Registers the two operations. Call once when the agent loads, before the
// listeners start (the default configuration), or with a test's own.
void install_reaper_service(Operations& ops, ReaperConfig cfg);
void install_reaper_service();

}  // namespace gv::agent
