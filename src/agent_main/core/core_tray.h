#pragma once
// The tray icon with its menu and balloon notifications (GTK with an
// AppIndicator, libnotify for balloons).
//
// Threads: run_tray() and the menu actions run on the main thread, which owns
// GTK. tray_icon_present() and tray_hide_icon() may be called from any thread.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent_main/core/core_startup.h"

namespace gv::agent {

// The menu's update item: "⬆ Update to <version>" when the update record
// holds an update, else "✓ Up to date".
[[nodiscard]] std::string update_item_text(const std::optional<std::string>& recorded_version);
// "Agent v<agent>" plus " (host <host>)" when the host version is known.
[[nodiscard]] std::string version_item_text(std::string_view agent_version,
                                            std::string_view host_version);
// The listener's log page, "http://HOST:PORT/log".
[[nodiscard]] std::string log_page_url(const StartupConfig& cfg);

// Opens the URL in the desktop's default browser (xdg-open, started without a
// shell and reaped in the background). Failures are ignored.
void open_url(const std::string& url) noexcept;

// The tray facility cannot be loaded, created or run here (no display, ...).
class TrayUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TrayOptions {
  // How often the menu re-reads the update record.
  unsigned refresh_seconds = 3;
  // Called on the main thread once the icon exists and its loop is running.
  std::function<void()> on_ready;
};

// Builds the menu and the icon, publishes the icon, installs balloon
// notifications as gv::notify's notifier and runs the tray loop on the calling
// thread. "Quit" ends the process with status 0 and never returns here.
// Throws TrayUnavailable (or another std::exception) when the tray cannot be
// brought up; nothing is published then.
void run_tray(const StartupConfig& cfg, const UpdateHooks& update, const TrayOptions& opts = {});

// Whether the icon exists: false until it is complete, true from then on
// (until tray_hide_icon()).
[[nodiscard]] bool tray_icon_present() noexcept;

// Takes the icon off the tray and stops balloons, e.g. before the process is
// replaced. From a thread other than the tray's, waits up to one second for
// the tray's thread to do it.
void tray_hide_icon() noexcept;

// The menu as shown, for diagnostics and tests: each item's text and whether
// it can be picked. Main thread only; empty without an icon.
struct TrayMenuItem {
  std::string text;
  bool enabled = false;
  bool operator==(const TrayMenuItem&) const = default;
};
[[nodiscard]] std::vector<TrayMenuItem> tray_menu_items();
// Re-reads the update record into the menu now. Main thread only.
void tray_refresh_menu();
// Runs the action of the item at `index` as if the user picked it (disabled
// items do nothing). Main thread only.
void tray_activate_item(size_t index);

}  // namespace gv::agent
