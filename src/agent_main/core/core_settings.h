#pragma once
// The agent's identity constants, and the names of the process's settings
// table (common/settings.h) as the agent's code uses them.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings.h"
#include "common/version.h"

namespace gv::agent {

using gv::EnvReader;
using gv::HOST;
using gv::load_settings;
using gv::PORT;
using gv::setting_fields;
using gv::SettingField;
using gv::Settings;
using gv::settings;
using gv::TLS_PORT;

inline constexpr std::string_view AGENT_VERSION = GV_AGENT_VERSION;

// "ping" ... "update" in this order; "amp" is appended when the amp engine is present.
inline constexpr std::array<std::string_view, 7> BASE_CAPABILITIES = {
    "ping", "reaper", "deploy", "pull", "settings", "apply", "update"};

// CAPABILITIES for an agent with or without the amp engine.
[[nodiscard]] std::vector<std::string> capabilities(bool amp_present);

// Whether the amp engine came up when the agent loaded. Set once by the
// loader, before the listeners start; false until then. Thread-safe.
void set_amp_engine_present(bool present) noexcept;
[[nodiscard]] bool amp_engine_present() noexcept;

}  // namespace gv::agent
