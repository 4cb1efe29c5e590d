#pragma once
// The host's file steps on the per-user payload folder: where it is, the
// carried payload, promotion of a staged payload, seeding and rollback.
// All of them run on the main thread before the payload is loaded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "bootstrap/host_payload.h"

namespace gv::host {

// Writes a diagnostic line to the error stream (standard output when there is
// no error stream), adding the line feed when missing. Never fails.
void say(std::string_view msg) noexcept;

// The payload folder for the values of the platform's environment:
// XDG_DATA_HOME (or "~/.local/share") on Linux and other Unix systems,
// "~/Library/Application Support" on macOS, LOCALAPPDATA (or
// "~/AppData/Local") on Windows, each followed by APP_NAME.
[[nodiscard]] std::filesystem::path support_dir_for(std::string_view data_home,
                                                    const std::filesystem::path& home);
// The same for this process's environment; creates the folder with its
// parents. Throws std::filesystem::filesystem_error when that fails.
[[nodiscard]] std::filesystem::path support_dir();

// The payload the host carries: app<ext> in the host's resource folder (the
// executable's folder; "../Resources" inside a macOS bundle). Empty when
// there is no such file.
[[nodiscard]] std::optional<std::filesystem::path> carried_payload();

// The amp panel page installed with the host: web/amp/index.html in its
// resource folder. Empty when there is none (a development run).
[[nodiscard]] std::optional<std::filesystem::path> packaged_amp_panel();

// Moves `from` over `to`; failures through `ec`.
using MoveFn = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                  std::error_code& ec)>;
void move_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::error_code& ec) noexcept;

struct PromoteOptions {
  // A restarting agent may still hold the active file for a moment (on
  // platforms that lock open files), hence the retries.
  int tries = 40;
  std::chrono::milliseconds pause{300};
  MoveFn move = move_replacing;
};

enum class PromoteResult { kNothingStaged, kDiscarded, kPromoted, kDeferred };

// Promotes app_next to app, keeping the former app as app_prev. Discards a
// staged payload that is not a ZIP archive or lacks the entry member. After
// every failed try the active payload is restored when it went missing.
PromoteResult promote_staged(const PayloadFiles& files, const PromoteOptions& opts = {});

// Copies the carried payload over app when app is missing or the carried one
// has the greater version key. The copy goes to a temporary file first and is
// renamed into place, so an interrupted seed never leaves a torn app.
// Returns true when it copied; throws when the copy fails.
bool seed_if_needed(const PayloadFiles& files, const std::optional<std::filesystem::path>& carried);

// Puts app_prev (moved) or else the carried payload (copied) over app.
// Returns false when neither exists. Throws when the copy or move fails.
bool rollback(const PayloadFiles& files, const std::optional<std::filesystem::path>& carried);

}  // namespace gv::host
