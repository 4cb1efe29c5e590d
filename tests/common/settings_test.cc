// The settings table: defaults and the values derived from them, every
// variable landing in its field, malformed values, and README's settings
// table against the table.

#include "common/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace gv {
namespace {

// Wraps a fixed map as an EnvReader. The lambda owns the moved map, so the reader stays valid
// after env_of returns. A name missing from the map reads as unset (nullopt), which differs from a
// name set to an empty string.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// With nothing set, the loaded settings must equal a default-constructed Settings. Every URL and
// host below is derived from those defaults.
TEST(SettingsTest, DefaultsAndDerivedUrls) {
  const Settings s = load_settings(env_of({}));
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(s.port, 48652);
  EXPECT_EQ(s.tls_port, 48653);
  EXPECT_EQ(s.host_version, "");
  EXPECT_FALSE(s.notray);
  EXPECT_FALSE(s.rolled_back);
  EXPECT_EQ(s.update_url(), "https://gigvane.app/download/agent/payload.json");
  EXPECT_EQ(s.localcert_url(), "https://gigvane.app/download/agent/localcert");
  EXPECT_EQ(s.amp_models_url(), "https://gigvane.app/download/amp/models.json");
  EXPECT_EQ(s.web_editor(), "https://editor.gigvane.app");
  EXPECT_EQ(s.loopback_hosts(),
            (std::array<std::string, 3>{"127.0.0.1:48652", "localhost:48652", "local.gigvane.app:48653"}));
  EXPECT_EQ(s.loopback_origins(), (std::array<std::string, 3>{"http://127.0.0.1:48652", "http://localhost:48652",
                                                              "https://local.gigvane.app:48653"}));
}

// Each case starts from defaults, so a field a case does not set must keep its default value.
TEST(SettingsTest, EnvironmentOverrides) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Settings expect;
  };
  Settings origins;
  origins.allowed_origins = {"https://a.test", "https://b.test", "https://c.test"};
  Settings ports;
  ports.port = 5000;
  ports.tls_port = 5001;
  Settings names;
  names.tls_host = "here.example.test";
  names.launch_agent_label = "test.example.agent";
  names.host_version = "1.1.3";
  names.payload_dir = "/p";
  names.payload_file = "/p/app.gvp";
  names.home = "/h";
  // GIGVANE_CRASH_AT is given with blanks around it, and the expectation holds it trimmed.
  names.crash_at = "deploy.downloaded#2";
  names.models_dir = "/m";
  names.revod_address = "10.0.0.7:8080";
  names.amp_html = "/w/amp.html";
  // The leading space is kept because path values are taken exactly as written.
  names.console_html = " /w/console.html";
  names.autoupdated = "0.8.0";
  Settings switches;
  switches.notray = true;
  switches.rolled_back = true;
  // Allowed origins are accepted only as exactly three non-empty comma-separated entries, each
  // trimmed; two, four or an empty entry leave the defaults. Ports are trimmed, and non-digits or
  // 70000 keep the default. An empty value counts as unset. A switch turns on for any text that is
  // not blank after trimming.
  const std::vector<Case> cases = {
      {"three origins", {{"GIGVANE_ALLOWED_ORIGINS", "https://a.test, https://b.test ,https://c.test"}}, origins},
      {"two origins keep the defaults", {{"GIGVANE_ALLOWED_ORIGINS", "https://a.test,https://b.test"}}, Settings{}},
      {"four origins keep the defaults", {{"GIGVANE_ALLOWED_ORIGINS", "a,b,c,d"}}, Settings{}},
      {"an empty origin keeps the defaults", {{"GIGVANE_ALLOWED_ORIGINS", "a,,c"}}, Settings{}},
      {"ports", {{"GIGVANE_PORT", "5000"}, {"GIGVANE_TLS_PORT", " 5001 "}}, ports},
      {"bad ports keep the defaults", {{"GIGVANE_PORT", "50x"}, {"GIGVANE_TLS_PORT", "70000"}}, Settings{}},
      {"empty values keep the defaults", {{"GIGVANE_TLS_HOST", ""}, {"GIGVANE_PORT", ""}}, Settings{}},
      {"names and folders; paths as written",
       {{"GIGVANE_TLS_HOST", "here.example.test"},
        {"GIGVANE_LAUNCH_AGENT_LABEL", "test.example.agent"},
        {"GIGVANE_HOST_VERSION", "1.1.3"},
        {"GIGVANE_PAYLOAD_DIR", "/p"},
        {"GIGVANE_PAYLOAD_FILE", "/p/app.gvp"},
        {"HOME", "/h"},
        {"GIGVANE_CRASH_AT", " deploy.downloaded#2 "},
        {"GIGVANE_MODELS_DIR", "/m"},
        {"GIGVANE_REVOD_ADDRESS", "10.0.0.7:8080"},
        {"GIGVANE_AMP_HTML", "/w/amp.html"},
        {"GIGVANE_CONSOLE_HTML", " /w/console.html"},
        {"GIGVANE_AUTOUPDATED", "0.8.0"}},
       names},
      {"switches on with any text", {{"GIGVANE_NOTRAY", "1"}, {"GIGVANE_ROLLED_BACK", "yes"}}, switches},
      {"switches set to blanks stay off", {{"GIGVANE_NOTRAY", ""}, {"GIGVANE_ROLLED_BACK", " \t"}}, Settings{}},
  };
  for (const Case& c : cases) {
    // Tags any failure with the case name, since all cases share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_settings(env_of(c.env)), c.expect);
  }
}

// The names of README's settings table (its rows' first cells).
std::set<std::string> readme_settings() {
  // A missing README leaves the text empty, so no section is found and the empty result trips the
  // ASSERT in the caller.
  std::ifstream in(GV_TESTDATA_DIR "/../../README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  // Matching the leading newline anchors the heading at a line start, and "## Settings" cannot
  // match a "### " heading.
  const size_t start = readme.find("\n## Settings\n");
  if (start == std::string::npos) return {};
  // Searching from start+1 skips the section's own leading newline. Deeper headings such as "### "
  // do not end the section.
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::set<std::string> listed;
  // Only rows whose first cell is a backquoted upper-case name match, for example "|
  // `GIGVANE_PORT` |"; the header and separator rows do not.
  const std::regex row(R"(\n\| `([A-Z_]+)` \|)");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it) {
    listed.insert((*it)[1]);
  }
  return listed;
}

// README's settings table and the table here name the same GIGVANE_*
// variables, both ways.
TEST(SettingsTest, ReadmeListsExactlyTheTablesVariables) {
  std::set<std::string> fields;
  for (const SettingField& f : setting_fields()) {
    // Only GIGVANE_ names are compared, so fields read from variables such as HOME do not have to
    // appear in README.
    if (f.env.starts_with("GIGVANE_")) fields.insert(std::string(f.env));
  }
  std::set<std::string> listed;
  for (const std::string& name : readme_settings()) {
    if (name.starts_with("GIGVANE_")) listed.insert(name);
  }
  // Checked first, so a missing table gives one clear message rather than a set difference listing
  // every field.
  ASSERT_FALSE(listed.empty()) << "README.md has no settings table under \"## Settings\"";
  EXPECT_EQ(listed, fields);
}

}  // namespace
}  // namespace gv
