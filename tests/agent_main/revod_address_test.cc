// The R.Evod named by address (GIGVANE_REVOD_ADDRESS) in place of discovery.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent_main/core/revod_address.h"

namespace gv::agent {
namespace {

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
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(RevodAddress, RefusesWhatIsNoAddress) {
  for (const char* text : {"", "   ", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:80a",
                           "127.0.0.1:-1", ":8080", "[::1", "[]:80", "[::1]x", "[::1]:", "http://127.0.0.1:80",
                           "127.0.0.1:80/x", "user@127.0.0.1", "two words:80", "127.0.0.1:99999999999"}) {
    EXPECT_FALSE(parse_revod_address(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace gv::agent
