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
  const std::string long_name(500, 'a');
  EXPECT_EQ(safe_name(long_name).size(), 200u);
  // Two-byte letters are never cut in half.
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xc3\xbc";
  EXPECT_EQ(safe_name(umlauts).size(), 200u);
  EXPECT_EQ(safe_name(std::string(199, 'a') + " " + "b"), std::string(199, 'a'));
}

}  // namespace
}  // namespace gv::agent
