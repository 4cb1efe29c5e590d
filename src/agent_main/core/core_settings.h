#pragma once
// The agent's identity constants and its settings.
//
// Constants are fixed at compile time. Settings are read once from the
// environment (`settings()`), with built-in defaults for everything the
// deployment does not override; tests build a `Settings` directly.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.h"

namespace gv::agent {

inline constexpr std::string_view AGENT_VERSION = GV_AGENT_VERSION;
inline constexpr int PORT = 48652;
inline constexpr std::string_view HOST = "127.0.0.1";
inline constexpr int TLS_PORT = 48653;

// "ping" ... "update" in this order; "amp" is appended when the amp engine is present.
inline constexpr std::array<std::string_view, 7> BASE_CAPABILITIES = {
    "ping", "reaper", "deploy", "pull", "settings", "apply", "update"};

// CAPABILITIES for an agent with or without the amp engine.
[[nodiscard]] std::vector<std::string> capabilities(bool amp_present);

// Whether the amp engine came up when the agent loaded. Set once by the
// loader, before the listeners start; false until then. Thread-safe.
void set_amp_engine_present(bool present) noexcept;
[[nodiscard]] bool amp_engine_present() noexcept;

struct Settings {
  // The service's three HTTPS origins (no port, no path): the main site, the
  // web editor and the direct-access site, in this order.
  std::array<std::string, 3> allowed_origins = {"https://gigvane.app", "https://editor.gigvane.app",
                                                "https://direct.gigvane.app"};
  // Public name under the service's domain that resolves to 127.0.0.1 and for
  // which the cloud hands out the local HTTPS certificate.
  std::string tls_host = "local.gigvane.app";
  int port = PORT;          // 0 binds an ephemeral port (tests)
  int tls_port = TLS_PORT;  // 0 binds an ephemeral port (tests)
  std::string launch_agent_label = "app.gigvane.agent";
  std::string host_version;  // HOST_VERSION: exported by the host; empty when unset
  std::string payload_dir;   // the per-user payload folder; empty in a development run
  std::string home;          // the user's home folder
  // Test-only: the crash point at which the process kills itself
  // (core_crash_point.h); empty, the default, makes every point inert.
  std::string crash_at;

  [[nodiscard]] const std::string& main_site() const { return allowed_origins[0]; }
  [[nodiscard]] const std::string& web_editor() const { return allowed_origins[1]; }
  [[nodiscard]] const std::string& direct_site() const { return allowed_origins[2]; }
  [[nodiscard]] std::string update_url() const;      // UPDATE_URL
  [[nodiscard]] std::string localcert_url() const;   // LOCALCERT_URL
  [[nodiscard]] std::string amp_models_url() const;  // AMP_MODELS_URL

  // Request gate sets: accepted Host values and the agent's own origins.
  [[nodiscard]] std::array<std::string, 3> loopback_hosts() const;    // LOOPBACK_HOSTS
  [[nodiscard]] std::array<std::string, 3> loopback_origins() const;  // LOOPBACK_ORIGINS

  bool operator==(const Settings&) const = default;
};

// Reads a variable; nullopt when unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// One row per environment variable: its name and how its text lands in Settings.
struct SettingField {
  std::string_view env;
  void (*apply)(Settings& s, std::string_view value);
};
[[nodiscard]] const std::vector<SettingField>& setting_fields();

// Defaults overridden by every variable of setting_fields() that is set and
// not empty. A malformed value (a port that is no number in 1..65535, an
// origin list that is not three comma-separated entries) keeps the default.
[[nodiscard]] Settings load_settings(const EnvReader& env);

// The process-wide settings, read from the real environment on first use.
// Never destroyed.
const Settings& settings();

}  // namespace gv::agent
