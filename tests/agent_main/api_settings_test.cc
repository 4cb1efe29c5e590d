// Settings from the environment, the constants derived from them, and the
// cloud endpoints built on them.

#include <gtest/gtest.h>

#include <map>

#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/core/core_settings.h"

namespace gv::agent {
namespace {

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(SettingsTest, DefaultsAndDerivedUrls) {
  const Settings s = load_settings(env_of({}));
  EXPECT_EQ(s, Settings{});
  EXPECT_EQ(s.port, 48652);
  EXPECT_EQ(s.tls_port, 48653);
  EXPECT_EQ(s.host_version, "");
  EXPECT_EQ(s.update_url(), "https://gigvane.app/download/agent/payload.json");
  EXPECT_EQ(s.localcert_url(), "https://gigvane.app/download/agent/localcert");
  EXPECT_EQ(s.amp_models_url(), "https://gigvane.app/download/amp/models.json");
  EXPECT_EQ(s.web_editor(), "https://editor.gigvane.app");
  EXPECT_EQ(s.loopback_hosts(),
            (std::array<std::string, 3>{"127.0.0.1:48652", "localhost:48652", "local.gigvane.app:48653"}));
  EXPECT_EQ(s.loopback_origins(), (std::array<std::string, 3>{"http://127.0.0.1:48652", "http://localhost:48652",
                                                              "https://local.gigvane.app:48653"}));
}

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
  names.home = "/h";
  names.crash_at = "deploy.downloaded#2";
  const std::vector<Case> cases = {
      {"three origins", {{"GIGVANE_ALLOWED_ORIGINS", "https://a.test, https://b.test ,https://c.test"}}, origins},
      {"two origins keep the defaults", {{"GIGVANE_ALLOWED_ORIGINS", "https://a.test,https://b.test"}}, Settings{}},
      {"four origins keep the defaults", {{"GIGVANE_ALLOWED_ORIGINS", "a,b,c,d"}}, Settings{}},
      {"an empty origin keeps the defaults", {{"GIGVANE_ALLOWED_ORIGINS", "a,,c"}}, Settings{}},
      {"ports", {{"GIGVANE_PORT", "5000"}, {"GIGVANE_TLS_PORT", " 5001 "}}, ports},
      {"bad ports keep the defaults", {{"GIGVANE_PORT", "50x"}, {"GIGVANE_TLS_PORT", "70000"}}, Settings{}},
      {"empty values keep the defaults", {{"GIGVANE_TLS_HOST", ""}, {"GIGVANE_PORT", ""}}, Settings{}},
      {"names and folders",
       {{"GIGVANE_TLS_HOST", "here.example.test"},
        {"GIGVANE_LAUNCH_AGENT_LABEL", "test.example.agent"},
        {"GIGVANE_HOST_VERSION", "1.1.3"},
        {"GIGVANE_PAYLOAD_DIR", "/p"},
        {"HOME", "/h"},
        {"GIGVANE_CRASH_AT", " deploy.downloaded#2 "}},
       names},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_settings(env_of(c.env)), c.expect);
  }
}

TEST(SettingsTest, Capabilities) {
  EXPECT_EQ(capabilities(false),
            (std::vector<std::string>{"ping", "reaper", "deploy", "pull", "settings", "apply", "update"}));
  EXPECT_EQ(capabilities(true),
            (std::vector<std::string>{"ping", "reaper", "deploy", "pull", "settings", "apply", "update", "amp"}));
}

TEST(CloudEndpointsTest, TrustedBase) {
  const Settings s;
  struct Case {
    std::string url;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"https://editor.gigvane.app", true},
      {"https://EDITOR.GigVane.app/some/path", true},
      {"http://gigvane.app:8443", true},  // scheme and port are not considered
      {"https://direct.gigvane.app?x=1", true},
      {"https://user:pw@gigvane.app/x", true},
      {"https://gigvane.app@evil.example/", false},
      {"https://evil.example/https://gigvane.app", false},
      {"https://gigvane.app.evil.example", false},
      {"https://evilgigvane.app", false},
      {"https://gigvane.app./", false},
      {"gigvane.app/x", false},
      {"//gigvane.app/x", true},
      {"https://[::1]/", false},
      {"https://[gigvane.app", false},
      {"https://gigvane.app\n.evil.example", false},
      {"", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(trusted_base(s, c.url), c.trusted);
  }
  Settings custom;
  custom.allowed_origins = {"https://localhost:4443", "https://b.test", "https://c.test"};
  EXPECT_TRUE(trusted_base(custom, "https://localhost:9999"));
  EXPECT_FALSE(trusted_base(custom, "https://gigvane.app"));
}

TEST(CloudEndpointsTest, Urls) {
  const std::string base = "https://editor.gigvane.app";
  const std::string ticket = "t k/é+&=";  // space, slash kept, UTF-8, reserved characters
  const std::string t = "t%20k/%C3%A9%2B%26%3D";
  struct Case {
    std::string built;
    std::string expect;
  };
  const Settings s;
  const std::vector<Case> cases = {
      {reaper_zip_url(base, ticket), base + "/_gigvane/agent/reaper.zip?ticket=" + t},
      {reaper_import_url(base, ticket, 42), base + "/_gigvane/agent/reaper.import?ticket=" + t + "&pid=42"},
      {library_backup_url(base, ticket), base + "/_gigvane/agent/revod/library.backup?ticket=" + t},
      {stem_url(base, "Drums #1 (take 2).wav", ticket),
       base + "/_gigvane/agent/revod/stem/Drums%20%231%20%28take%202%29.wav?ticket=" + t},
      {ingest_url(base, "abc-_.~"), base + "/_gigvane/agent/revod/ingest?ticket=abc-_.~"},
      {main_site_url(s, "/download/agent/p.zip"), "https://gigvane.app/download/agent/p.zip"},
      {main_site_url(s, "https://gigvane.app/x"), "https://gigvane.app/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expect);
}

}  // namespace
}  // namespace gv::agent
