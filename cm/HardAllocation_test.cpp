// The placement search's working records: the free-task list's order and the share's copy.
#include "cm/HardAllocation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> freeTasks(const Machine_Tasks* head) {
  std::vector<int> out;
  for (const Machine_Tasks* at = head; at != nullptr; at = at->next) out.push_back(at->free_tasks);
  return out;
}

struct InsertCase {
  const char* name;
  std::vector<int> before;
  int added;
  std::vector<int> after;
  int position;  // where the new element lands
};

class MachineTasksInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(MachineTasksInsert, MostFreeFirstAndEqualCountsInInsertionOrder) {
  const InsertCase& k = GetParam();
  Machine_Tasks* head = nullptr;
  for (int f : k.before) {
    auto* e = new Machine_Tasks;
    e->free_tasks = f;
    e->order_insert(&head);
  }
  auto* added = new Machine_Tasks;
  added->free_tasks = k.added;
  added->allocation = new Machine_Allocation;
  added->order_insert(&head);
  EXPECT_EQ(freeTasks(head), k.after);
  int position = 0;
  for (Machine_Tasks* at = head; at != nullptr && at != added; at = at->next) position++;
  EXPECT_EQ(position, k.position);
  head->delete_list();
}

INSTANTIATE_TEST_SUITE_P(Table, MachineTasksInsert,
                         ::testing::Values(InsertCase{"equal_goes_after_its_equals", {8, 4, 4}, 4, {8, 4, 4, 4}, 3},
                                           InsertCase{"most_becomes_the_head", {8, 4, 4}, 9, {9, 8, 4, 4}, 0},
                                           InsertCase{"least_goes_last", {8, 4}, 1, {8, 4, 1}, 2},
                                           InsertCase{"into_an_empty_list", {}, 5, {5}, 0},
                                           InsertCase{"equal_to_the_head", {6, 2}, 6, {6, 6, 2}, 1}),
                         [](const ::testing::TestParamInfo<InsertCase>& i) { return std::string(i.param.name); });

TEST(MachineAllocation, AssignmentKeepsTheTargetsMaxTasks) {
  Machine_Allocation from, to;
  from.tasks = 3;
  from.pref_level = -2;
  from.rset_instances = 2;
  from.max_tasks = 7;
  to.max_tasks = 4;
  to = from;
  EXPECT_EQ(to.tasks, 3);
  EXPECT_EQ(to.pref_level, -2);
  EXPECT_EQ(to.rset_instances, 2);
  EXPECT_EQ(to.max_tasks, 4);
}

}  // namespace
