#include "internal/localbridge/translate.h"

#include <gtest/gtest.h>

namespace tarvex::localbridge {
namespace {

TEST(TranslationTest, NamesAreTrimmedAndCaseFolded) {
  EXPECT_TRUE(Mentioned("hey @codex", {"  Codex  ", "agent-1"}));
  EXPECT_TRUE(Mentioned("@кОДЕКС, глянь", {"Кодекс"}));
  EXPECT_TRUE(Mentioned("@ΣΟΦΙΑ", {"σοφια"}));
  EXPECT_FALSE(Mentioned("@ hello", {"", " "}));
  EXPECT_TRUE(Mentioned("@agent-1", {"", "agent-1"}));
  // ASCII text against names that lower-case to ASCII only through the
  // Unicode tables (KELVIN SIGN), and the other way round.
  EXPECT_TRUE(Mentioned("@kate", {"\u212Aate"}));
  EXPECT_TRUE(Mentioned("@\u212Aate", {"KATE"}));
  EXPECT_FALSE(Mentioned("@KAT", {"kate"}));
}

v1::Task Task(const std::string& id, std::uint64_t version) {
  v1::Task t;
  t.set_task_id(id);
  t.set_version(version);
  return t;
}

TEST(TaskVersionsTest, ASnapshotReplacesWhatWasRemembered) {
  const Self self{"room-1", "Codex", "agent-1"};
  TaskVersions versions;
  ASSERT_TRUE(versions.TakeNew(Task("task-1", 4)));
  ASSERT_TRUE(versions.TakeNew(Task("task-2", 9)));
  // The room started anew: task-1 is back at version 1, task-2 is gone.
  v1::RoomSnapshot snap;
  *snap.add_tasks() = Task("task-1", 1);
  PendingWork(self, snap, versions);
  EXPECT_TRUE(versions.TakeNew(Task("task-1", 2)));
  EXPECT_TRUE(versions.TakeNew(Task("task-2", 1)));
  EXPECT_FALSE(versions.TakeNew(Task("task-2", 1)));
}

TEST(TaskVersionsTest, StaysWithinItsBudget) {
  TaskVersions versions;
  const std::string long_id(1 << 20, 'x');
  std::size_t n = 0;
  for (; versions.TakeForgotten() == 0; ++n) {
    ASSERT_TRUE(versions.TakeNew(Task(long_id + std::to_string(n), 1)));
    ASSERT_LT(n, 100u);
  }
  // Three ids of a MiB fit in the budget; the fourth starts it afresh.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(versions.TakeForgotten(), 0u);
  EXPECT_FALSE(versions.TakeNew(Task(long_id + "3", 1)));  // remembered after the reset
  EXPECT_TRUE(versions.TakeNew(Task(long_id + "0", 1)));   // forgotten: new again
}

}  // namespace
}  // namespace tarvex::localbridge
