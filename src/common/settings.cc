/*
 * Builds Settings from environment variables by running each row of a fixed table of names and
 * parser functions over what an EnvReader returns. load_settings starts from the struct's defaults
 * and lets each set, non-blank variable override its field. Ports and origin lists are validated
 * and stay at their defaults when malformed. settings() loads once from the real environment and
 * keeps the result for the life of the process.
 */
#include "common/settings.h"

#include <charconv>
#include <cstdlib>

#include "common/text.h"

namespace gv {

namespace {

// Settings' values lose their spaces and tabs at both ends.
std::string_view trimmed(std::string_view s) { return trim(s, " \t"); }

// The whole trimmed text must parse as one number in 1..65535: "8080x", "0", "+80" or "70000"
// leave target unchanged.
void apply_port(int& target, std::string_view value) {
  value = trimmed(value);
  int port = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec == std::errc() && end == value.data() + value.size() && port >= 1 && port <= 65535) {
    target = port;
  }
}

// Takes exactly three non-blank comma-separated entries: "a, b ,c" gives {"a","b","c"}. An empty
// piece, a fourth entry or fewer than three leaves the defaults whole. Nothing is partly applied,
// because origins is copied in only at the end.
void apply_origins(Settings& s, std::string_view value) {
  std::array<std::string, 3> origins;
  size_t n = 0;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view piece = trimmed(value.substr(0, comma));
    if (n == origins.size() || piece.empty()) return;
    origins[n++] = std::string(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (n == origins.size()) s.allowed_origins = std::move(origins);
}

}  // namespace

std::string Settings::update_url() const { return main_site() + "/download/agent/payload.json"; }
std::string Settings::localcert_url() const { return main_site() + "/download/agent/localcert"; }
std::string Settings::amp_models_url() const { return main_site() + "/download/amp/models.json"; }

std::array<std::string, 3> Settings::loopback_hosts() const {
  return {std::string(HOST) + ":" + std::to_string(port), "localhost:" + std::to_string(port),
          tls_host + ":" + std::to_string(tls_port)};
}

std::array<std::string, 3> Settings::loopback_origins() const {
  return {"http://" + std::string(HOST) + ":" + std::to_string(port),
          "http://localhost:" + std::to_string(port),
          "https://" + tls_host + ":" + std::to_string(tls_port)};
}

// A function-local static, so the table is built once and thread-safely on first call. The switch
// rows (GIGVANE_NOTRAY, GIGVANE_ROLLED_BACK) ignore their text.
const std::vector<SettingField>& setting_fields() {
  static const std::vector<SettingField> fields = {
      {"GIGVANE_ALLOWED_ORIGINS", apply_origins},
      {"GIGVANE_TLS_HOST", [](Settings& s, std::string_view v) { s.tls_host = trimmed(v); }},
      {"GIGVANE_PORT", [](Settings& s, std::string_view v) { apply_port(s.port, v); }},
      {"GIGVANE_TLS_PORT", [](Settings& s, std::string_view v) { apply_port(s.tls_port, v); }},
      {"GIGVANE_LAUNCH_AGENT_LABEL", [](Settings& s, std::string_view v) { s.launch_agent_label = trimmed(v); }},
      {"GIGVANE_HOST_VERSION", [](Settings& s, std::string_view v) { s.host_version = v; }},
      {"GIGVANE_PAYLOAD_DIR", [](Settings& s, std::string_view v) { s.payload_dir = v; }},
      {"GIGVANE_PAYLOAD_FILE", [](Settings& s, std::string_view v) { s.payload_file = v; }},
      {"GIGVANE_MODELS_DIR", [](Settings& s, std::string_view v) { s.models_dir = v; }},
      {"GIGVANE_REVOD_ADDRESS", [](Settings& s, std::string_view v) { s.revod_address = v; }},
      {"GIGVANE_AMP_HTML", [](Settings& s, std::string_view v) { s.amp_html = v; }},
      {"GIGVANE_CONSOLE_HTML", [](Settings& s, std::string_view v) { s.console_html = v; }},
      {"GIGVANE_NOTRAY", [](Settings& s, std::string_view) { s.notray = true; }},
      {"GIGVANE_AUTOUPDATED", [](Settings& s, std::string_view v) { s.autoupdated = v; }},
      {"GIGVANE_ROLLED_BACK", [](Settings& s, std::string_view) { s.rolled_back = true; }},
      {"GIGVANE_CRASH_AT", [](Settings& s, std::string_view v) { s.crash_at = trimmed(v); }},
      {"HOME", [](Settings& s, std::string_view v) { s.home = v; }},
  };
  return fields;
}

Settings load_settings(const EnvReader& env) {
  Settings s;
  for (const SettingField& field : setting_fields()) {
    const std::optional<std::string> value = env(field.env);
    // A value of only spaces and tabs counts as unset. Otherwise the untrimmed text is passed on,
    // so path and version fields keep any surrounding spaces.
    if (value && !trimmed(*value).empty()) field.apply(s, *value);
  }
  return s;
}

EnvReader process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, hence the copy into a std::string.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

const Settings& settings() {
  // Initialised once, thread-safely by the language, and never deleted, so it stays valid for code
  // that runs while the process exits.
  static const Settings* s = new Settings(load_settings(process_environment()));
  return *s;
}

}  // namespace gv
