// The crash harness's switch: which arrival at which point it stops; an
// empty setting stops nowhere.
#include "agent_main/core/core_crash_point.h"

#include <gtest/gtest.h>

namespace gv::agent {
namespace {

// Each row gives the setting, the point reached and its arrival count; a bare name stops only on
// arrival 1, so "deploy.downloaded" at hit 2 runs on.
TEST(CrashPointTest, MatchesTheNamedPointAndArrival) {
  struct Case {
    const char* crash_at;
    const char* point;
    long hit;
    bool stops;
  };
  // A "#n" suffix picks arrival n: "#3" stops at hit 3 but not at hit 2, while "#0", "#x" and a
  // bare "#" stop nowhere; names must match whole, so "deploy.download" and "deploy.downloaded"
  // never match each other.
  const Case cases[] = {
      {"", "deploy.downloaded", 1, false},
      {"deploy.downloaded", "deploy.downloaded", 1, true},
      {"deploy.downloaded", "deploy.downloaded", 2, false},
      {"deploy.downloaded", "deploy.download", 1, false},
      {"deploy.download", "deploy.downloaded", 1, false},
      {"deploy.downloaded#3", "deploy.downloaded", 2, false},
      {"deploy.downloaded#3", "deploy.downloaded", 3, true},
      {"deploy.downloaded#1", "deploy.downloaded", 1, true},
      {"deploy.downloaded#0", "deploy.downloaded", 1, false},
      {"deploy.downloaded#x", "deploy.downloaded", 1, false},
      {"deploy.downloaded#", "deploy.downloaded", 1, false},
      {"models.unpacked", "deploy.downloaded", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.crash_at) + " at " + c.point + " #" + std::to_string(c.hit));
    EXPECT_EQ(crash_point_matches(c.crash_at, c.point, c.hit), c.stops);
  }
}

}  // namespace
}  // namespace gv::agent
