// Start-up's clean-up runs only in the agent that holds the per-user
// instance lock.
#include "agent_main/core/core_leftovers.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace gv::agent {
namespace {

TEST(InstanceLockTest, OnlyOneHolderAndTheFolderIsMade) {
  TempDir box("gv-lock");
  const auto dir = box / "gigvane";
  EXPECT_TRUE(take_instance_lock(dir));
  EXPECT_TRUE(std::filesystem::exists(dir / ".agent.lock"));
  // A second open of the lock, as another agent would make it, is refused.
  EXPECT_FALSE(take_instance_lock(dir));
  // A folder that cannot be made gives no lock.
  write_file(box / "file", "x");
  EXPECT_FALSE(take_instance_lock(box / "file" / "below"));
}

}  // namespace
}  // namespace gv::agent
