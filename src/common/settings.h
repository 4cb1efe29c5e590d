#pragma once
// The settings: every GIGVANE_* variable the host, the agent and the amp
// engine read (and HOME), in one table, with built-in defaults for what the
// deployment does not override. README's settings table names the same
// variables (a test compares them).
//
// settings() is read from the environment once per binary (the host, the
// payload and the amp engine library each have their own, their symbols
// being hidden) on first use and never changes afterwards. The host, which
// sets some of these variables for the payload it loads, reads the
// environment it was started with through load_settings(process_environment())
// before it sets any. Tests build a Settings directly or load one from a
// table of their own.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gv {

// The loopback listeners' defaults.
inline constexpr int PORT = 48652;
inline constexpr std::string_view HOST = "127.0.0.1";
inline constexpr int TLS_PORT = 48653;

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
  std::string host_version;   // HOST_VERSION: exported by the host; empty when unset
  std::string payload_dir;    // the per-user payload folder, set by the host; empty in a development run
  std::string payload_file;   // the active payload, set by the host; empty in a development run
  std::string home;           // the user's home folder
  std::string models_dir;     // the amp models folder; empty: the development folder
  std::string revod_address;  // the R.Evod named in place of discovery, as written (host or host:port)
  std::string amp_html;       // the amp panel's page file; empty: the packaged or development page
  std::string console_html;   // the demo console's page file; empty: no console page
  bool notray = false;        // headless by request
  std::string autoupdated;    // the version the update that restarted this process applied
  bool rolled_back = false;   // the host already rolled a failing payload back once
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

// The real environment, read at each call.
[[nodiscard]] EnvReader process_environment();

// One row per environment variable: its name and how its text lands in Settings.
struct SettingField {
  std::string_view env;
  void (*apply)(Settings& s, std::string_view value);
};
[[nodiscard]] const std::vector<SettingField>& setting_fields();

// Defaults overridden by every variable of setting_fields() that is set and
// holds more than spaces and tabs (a switch such as GIGVANE_NOTRAY is on
// when so).
// Names, ports and the crash point lose those at both ends; paths and
// versions are taken as written. A malformed value (a port that is no number
// in 1..65535, an origin list that is not three comma-separated entries)
// keeps the default.
[[nodiscard]] Settings load_settings(const EnvReader& env);

// The process-wide settings, read from the real environment on first use.
// Never destroyed. Thread-safe.
const Settings& settings();

}  // namespace gv
