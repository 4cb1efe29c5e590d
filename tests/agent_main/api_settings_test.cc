// The agent's capabilities and the cloud endpoints built on the settings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/core/core_settings.h"

namespace gv::agent {
namespace {

// capabilities lists seven fixed names in order and appends "amp" only when passed true.
TEST(SettingsTest, Capabilities) {
  EXPECT_EQ(capabilities(false),
            (std::vector<std::string>{"ping", "reaper", "deploy", "pull", "settings", "apply", "update"}));
  EXPECT_EQ(capabilities(true),
            (std::vector<std::string>{"ping", "reaper", "deploy", "pull", "settings", "apply", "update", "amp"}));
}

// Only the URL's host is compared, ignoring case. Scheme, port, path, query and userinfo do not
// matter, and a scheme-relative URL is accepted. The host must match exactly, so a host after
// userinfo or in the path, suffixes, a trailing dot, IPv6 literals, an open bracket, embedded
// newlines and text without a scheme are all refused.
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
  // With custom allowed_origins only their hosts are trusted. A listed host on another port
  // passes, and the default host no longer does.
  Settings custom;
  custom.allowed_origins = {"https://localhost:4443", "https://b.test", "https://c.test"};
  EXPECT_TRUE(trusted_base(custom, "https://localhost:9999"));
  EXPECT_FALSE(trusted_base(custom, "https://gigvane.app"));
}

// Each builder appends a fixed path to the base and percent-encodes the ticket. It keeps "/" but
// encodes spaces, "+", "&", "=" and UTF-8 bytes. Stem names are encoded the same way, and
// unreserved characters pass unchanged. main_site_url prefixes the main site to a path and leaves
// a full URL as given.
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
