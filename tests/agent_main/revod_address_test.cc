// The R.Evod named by address (GIGVANE_REVOD_ADDRESS) in place of discovery.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent_main/core/revod_address.h"

namespace gv::agent {
namespace {

// Each text must parse, and host and port must match exactly. A bare host or a bracketed IPv6 host
// without a port gets 8080, whitespace around the text is dropped, and an unbracketed "::1" is
// read whole as the host, not split into host and port.
TEST(RevodAddress, ReadsHostAndPortForms) {
  const std::vector<std::pair<std::string, RevodAddress>> cases = {
      {"127.0.0.1:40123", {"127.0.0.1", 40123}},
      {"  127.0.0.1:8080 \n", {"127.0.0.1", 8080}},
      {"revod.local", {"revod.local", 8080}},
      {"192.168.1.57", {"192.168.1.57", 8080}},
      {"[::1]:9000", {"::1", 9000}},
      {"[fe80::1]", {"fe80::1", 8080}},
      {"::1", {"::1", 8080}},
      {"localhost:65535", {"localhost", 65535}},
  };
  for (const auto& [text, want] : cases) {
    const std::optional<RevodAddress> got = parse_revod_address(text);
    // ASSERT_TRUE returns from the whole test on a failed parse, so `*got` is never read from an
    // empty optional.
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

// Refused forms include port 0, ports above 65535 (one of them too large even for a 32-bit
// integer), a colon with no port, an empty or unclosed bracket, text after a bracket, a scheme, a
// path, a user part and a space.
TEST(RevodAddress, RefusesWhatIsNoAddress) {
  for (const char* text : {"", "   ", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80a",
                           "127.0.0.1:-1", ":8080", "[::1", "[]:80", "[::1]x", "[::1]:", "http://127.0.0.1:80",
                           "127.0.0.1:80/x", "user@127.0.0.1", "two words:80", "127.0.0.1:99999999999"}) {
    EXPECT_FALSE(parse_revod_address(text).has_value()) << text;
  }
}

// The address the settings name, through the settings table as the process
// reads it: unset, blank or malformed, nothing (discovery goes on).
TEST(RevodAddress, TheSettingsNameTheDevice) {
  struct Case {
    const char* value;  // GIGVANE_REVOD_ADDRESS; null: unset
    std::optional<RevodAddress> want;
  };
  const Case cases[] = {{nullptr, std::nullopt},
                        {"  ", std::nullopt},
                        {"10.0.0.7:8081", RevodAddress{"10.0.0.7", 8081}},
                        {"revod.local", RevodAddress{"revod.local", 8080}},
                        {"10.0.0.7:http", std::nullopt}};
  for (const Case& c : cases) {
    // The lambda stands in for the process environment. It answers only GIGVANE_REVOD_ADDRESS, and
    // only when the case gives a value, so every other setting reads as unset.
    const Settings s = load_settings([&c](std::string_view name) -> std::optional<std::string> {
      if (name == "GIGVANE_REVOD_ADDRESS" && c.value) return c.value;
      return std::nullopt;
    });
    // A port that is no number, such as "http", yields no address, just as a blank or unset value
    // does.
    EXPECT_EQ(named_revod_address(s), c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace gv::agent
