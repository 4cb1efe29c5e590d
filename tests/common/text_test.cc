#include "common/text.h"

#include <gtest/gtest.h>

namespace gv {
namespace {

TEST(Text, PercentEncodingKeepsOnlyTheSafeSet) {
  EXPECT_EQ(percent_encode("Az09_.-~/"), "Az09_.-~/");
  EXPECT_EQ(percent_encode("a b+c&d=e?"), "a%20b%2Bc%26d%3De%3F");
  EXPECT_EQ(percent_encode("Song \xc3\xa9.wav"), "Song%20%C3%A9.wav");
}

TEST(Text, WireIds) {
  EXPECT_EQ(b64id(0), "MA==");
  EXPECT_EQ(b64id(12), "MTI=");
  EXPECT_EQ(b64id(123), "MTIz");
  EXPECT_EQ(base64_decode(b64id(98765)), "98765");
  EXPECT_THROW(base64_decode("abc"), std::invalid_argument);
  EXPECT_THROW(base64_decode("a*c="), std::invalid_argument);
}

TEST(Text, VersionKeys) {
  EXPECT_EQ(vtuple("0.7.19"), (VersionKey{0, 7, 19}));
  EXPECT_EQ(vtuple("0.8.0-beta"), (VersionKey{0, 8}));
  EXPECT_EQ(vtuple(""), VersionKey{});
  EXPECT_TRUE(version_newer("1.10", "1.9"));
  EXPECT_TRUE(version_newer("1.0.1", "1.0"));
  EXPECT_FALSE(version_newer("1.0", "1.0"));
  EXPECT_FALSE(version_newer("", "0.0.1"));
  EXPECT_TRUE(version_newer("0.0.1", "garbage"));
}

}  // namespace
}  // namespace gv
