/*
 * Checks the shared text helpers against literal inputs and outputs: ASCII-only lower-casing,
 * trimming of a chosen character set, percent-encoding, base64 wire ids and version-key
 * comparison.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace gv {
namespace {

TEST(Text, LowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(lower(""), "");
  // The bracketed characters sit right next to the letter ranges ('@' and '[' around A–Z, '`' and
  // '{' around a–z), so an off-by-one in the range check would change them.
  EXPECT_EQ(lower("Content-Type: TEXT/Html; Q=0.9 [AZ@`az{]"), "content-type: text/html; q=0.9 [az@`az{]");
  // UTF-8 bytes pass unchanged ("\xc3\x89" is an upper-case E acute).
  EXPECT_EQ(lower("CAF\xc3\x89.WAV"), "caf\xc3\x89.wav");
  // The length of a view is honoured past an embedded NUL byte.
  EXPECT_EQ(lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Text, TrimRemovesTheGivenCharactersAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view chars;
    std::string_view want;
  };
  const Case cases[] = {
      {"", kBlanks, ""},
      {" \t\r\n\f\v", kBlanks, ""},
      {"  a b \r\n", kBlanks, "a b"},
      {"\vx\f", kBlanks, "x"},
      {"word", kBlanks, "word"},
      {" \tvalue\t ", " \t", "value"},
      {"\r\nvalue\r\n", " \t", "\r\nvalue\r\n"},
      {"  name  ", " ", "name"},
      {"\tname ", " ", "\tname"},
      {"//a/b//", "/", "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.in, c.chars), c.want) << '"' << c.in << '"';
  }
  EXPECT_EQ(trim("  x "), "x");
}

TEST(Text, PercentEncodingKeepsOnlyTheSafeSet) {
  EXPECT_EQ(percent_encode("Az09_.-~/"), "Az09_.-~/");
  EXPECT_EQ(percent_encode("a b+c&d=e?"), "a%20b%2Bc%26d%3De%3F");
  EXPECT_EQ(percent_encode("Song \xc3\xa9.wav"), "Song%20%C3%A9.wav");
}

TEST(Text, WireIds) {
  // The id's decimal text is base64-encoded: 0 gives "0", which encodes as "MA==", and 12 gives
  // "12", which encodes as "MTI=".
  EXPECT_EQ(b64id(0), "MA==");
  EXPECT_EQ(b64id(12), "MTI=");
  EXPECT_EQ(b64id(123), "MTIz");
  EXPECT_EQ(base64_decode(b64id(98765)), "98765");
  // Input whose length is not a multiple of four, or that holds a character outside the alphabet,
  // throws.
  EXPECT_THROW(base64_decode("abc"), std::invalid_argument);
  EXPECT_THROW(base64_decode("a*c="), std::invalid_argument);
}

TEST(Text, VersionKeys) {
  EXPECT_EQ(vtuple("0.7.19"), (VersionKey{0, 7, 19}));
  // "0-beta" is not a plain number, so it is left out of the key.
  EXPECT_EQ(vtuple("0.8.0-beta"), (VersionKey{0, 8}));
  EXPECT_EQ(vtuple(""), VersionKey{});
  // Parts compare as numbers (10 > 9), and an extra part makes a version newer. "garbage" gives an
  // empty key, which is older than 0.0.1.
  EXPECT_TRUE(version_newer("1.10", "1.9"));
  EXPECT_TRUE(version_newer("1.0.1", "1.0"));
  EXPECT_FALSE(version_newer("1.0", "1.0"));
  EXPECT_FALSE(version_newer("", "0.0.1"));
  EXPECT_TRUE(version_newer("0.0.1", "garbage"));
}

}  // namespace
}  // namespace gv
