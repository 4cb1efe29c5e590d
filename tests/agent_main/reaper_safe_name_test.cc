// Safe names of songs and stem files.

#include <gtest/gtest.h>

#include "agent_main/reaper/reaper_safe_name.h"

namespace gv::agent {
namespace {

TEST(SafeName, KeepsLettersDigitsSpacesDashesUnderscores) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AC/DC: Live!", "ACDC Live"},
      {"../../x", "x"},
      {"..", "song"},
      {"!!!...///", "song"},
      {"", "song"},
      {"   ", "song"},
      {"  Intro - take_2  ", "Intro - take_2"},
      {"C:\\Users\\me\\evil", "CUsersmeevil"},
      {"Ünder the Bridge", "Ünder the Bridge"},
      {"Песня №5", "Песня 5"},
      {"曲 三 ½ Ⅻ", "曲 三 ½ Ⅻ"},
      {"bass.wav", "basswav"},
      {"tab\there\nnl", "tabherenl"},
      {std::string("a\xff\xfe" "b"), "ab"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_name(in), want) << in;
}

TEST(SafeName, StaysWithinANameLimit) {
  const std::string a200(200, 'a');
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xc3\xbc";
  struct Case {
    const char* what;
    std::string name;
    std::string kept_start;  // the cut name the result starts with
  };
  const std::vector<Case> cases = {
      {"500 letters", std::string(500, 'a'), std::string(187, 'a')},
      {"two-byte letters are never cut in half", umlauts, umlauts.substr(0, 186)},
      {"a space at the cut is trimmed", std::string(186, 'a') + " " + std::string(50, 'b'), std::string(186, 'a')},
      {"201 bytes", std::string(199, 'a') + " b", std::string(187, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = safe_name(c.name);
    EXPECT_LE(got.size(), 200u);
    EXPECT_EQ(got.substr(0, c.kept_start.size() + 1), c.kept_start + "-");
    EXPECT_EQ(got.size(), c.kept_start.size() + 13);
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef", c.kept_start.size() + 1), std::string::npos) << got;
  }
  // Up to 200 bytes a name is kept as it is.
  EXPECT_EQ(safe_name(a200), a200);
  EXPECT_EQ(safe_name(std::string(199, 'a') + "!"), std::string(199, 'a'));
}

// Two long titles that share their first 200 bytes get folders of their own,
// and a title always gets the same folder.
TEST(SafeName, LongNamesStayDistinctAndStable) {
  const std::string common(200, 'x');
  const std::string one = safe_name(common + " Part One");
  const std::string two = safe_name(common + " Part Two");
  EXPECT_NE(one, two);
  EXPECT_EQ(one, safe_name(common + " Part One"));
  // What is dropped from a name plays no part: the same safe text, the same folder.
  EXPECT_EQ(one, safe_name(common + " Part: One!"));
  EXPECT_LE(one.size(), 200u);
  EXPECT_LE(two.size(), 200u);
}

}  // namespace
}  // namespace gv::agent
