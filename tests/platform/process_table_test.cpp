#include "platform/audio/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vokari::platform::audio {
namespace {

TEST(ProcessTable, ReadsThisProcessAndItsParent) {
  const ProcessTable table = read_process_table();
  const auto self = table.find(current_process_id());
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->second.parent, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->second.name, "platform_audio_test");
}

TEST(ProcessTable, TreeMembershipFollowsParents) {
  const ProcessTable table = {{1, {0, "init"}},   {10, {1, "shell"}}, {11, {10, "player"}}, {12, {11, "player"}},
                              {20, {1, "other"}}, {30, {30, "loop"}}, {40, {41, "a"}},      {41, {40, "b"}}};
  struct Case {
    uint32_t pid, root;
    bool inside;
  } cases[] = {
      {12, 10, true},   // grandchild
      {10, 10, true},   // the root itself
      {20, 10, false},  // a sibling tree
      {10, 12, false},  // an ancestor is not inside its descendant's tree
      {99, 10, false},  // unknown process
      {99, 99, true},   // unknown, but the root itself
      {30, 10, false},  // its own parent
      {40, 10, false},  // a parent cycle ends
  };
  for (const auto& c : cases) EXPECT_EQ(in_process_tree(table, c.pid, c.root), c.inside) << c.pid << " in " << c.root;
}

}  // namespace
}  // namespace vokari::platform::audio
