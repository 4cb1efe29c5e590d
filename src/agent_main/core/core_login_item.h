#pragma once
// Login items that bring the agent back after the user logs in: the Linux
// autostart entry and the macOS LaunchAgent. Both are written only when
// missing and never overwritten or removed; every failure is swallowed.

#include <filesystem>
#include <string>
#include <string_view>

#include "agent_main/core/core_startup.h"

namespace gv::agent {

inline constexpr std::string_view kAutostartFileName = "gigvane-agent.desktop";

// True when this is the installed program rather than a development run (see
// the comment in the .cc for the rule).
[[nodiscard]] bool is_packaged(const StartupEnv& env);

// "autostart" inside XDG_CONFIG_HOME, or inside ~/.config when that is empty.
[[nodiscard]] std::filesystem::path linux_autostart_dir(std::string_view xdg_config_home,
                                                        std::string_view home);

// The desktop entry's eight lines for the given executable.
[[nodiscard]] std::string linux_autostart_entry(const std::filesystem::path& executable);
// The property list's eight lines for the given label and executable.
[[nodiscard]] std::string macos_launch_agent_plist(std::string_view label,
                                                   const std::filesystem::path& executable);

// Creates `dir` when missing and writes the file there unless it exists.
void ensure_linux_autostart(const std::filesystem::path& dir,
                            const std::filesystem::path& executable) noexcept;
// `launch_agents_dir` is ~/Library/LaunchAgents; the file is `label`.plist.
void ensure_macos_login_item(const std::filesystem::path& launch_agents_dir,
                             std::string_view label,
                             const std::filesystem::path& executable) noexcept;

// Start-up's first step: the login item of this platform, for the packaged program only.
void ensure_login_items(const StartupEnv& env, const StartupConfig& cfg) noexcept;

}  // namespace gv::agent
