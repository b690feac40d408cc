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

// One insertion: the free counts already in the list, the count added and the order expected
// afterwards.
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
  // The starting list is built with order_insert too, so each row gives its counts in the order
  // the list will hold them.
  for (int f : k.before) {
    auto* e = new Machine_Tasks;
    e->free_tasks = f;
    e->order_insert(&head);
  }
  auto* added = new Machine_Tasks;
  added->free_tasks = k.added;
  // Only this element carries an allocation. The others keep a null one, so delete_list runs over
  // both kinds, and it frees the added element as well.
  added->allocation = new Machine_Allocation;
  added->order_insert(&head);
  EXPECT_EQ(freeTasks(head), k.after);
  int position = 0;
  // The counts alone cannot tell equal elements apart: adding 4 to {8, 4, 4} reads the same
  // wherever it lands among the 4s. Finding the element by its address shows that it came last, at
  // position 3.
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
  // The two sides start with different max_tasks, 7 and 4, so a copy of that field would show in
  // the last check.
  to.max_tasks = 4;
  to = from;
  EXPECT_EQ(to.tasks, 3);
  EXPECT_EQ(to.pref_level, -2);
  EXPECT_EQ(to.rset_instances, 2);
  EXPECT_EQ(to.max_tasks, 4);
}

std::vector<int> times(const Slot* head) {
  std::vector<int> out;
  for (const Slot* at = head; at != nullptr; at = at->next) out.push_back(at->time);
  return out;
}

// Builds a list through order_insert, so the result is ascending whatever the order of the input.
// The caller frees it with delete_list.
Slot* slotList(const std::vector<int>& times) {
  Slot* head = nullptr;
  for (int t : times) {
    auto* s = new Slot;
    s->time = t;
    s->order_insert(&head);
  }
  return head;
}

// By time, equal times in insertion order: a new 5 goes after both 5s, a 3 becomes the head.
TEST(Slot, OrderInsertKeepsEqualTimesInInsertionOrder) {
  Slot* head = slotList({5, 5, 9});
  auto* five = new Slot;
  five->time = 5;
  // Slots from slotList keep prefer at 0, so this 1 marks the new slot among the three with time
  // 5.
  five->prefer = 1;
  five->order_insert(&head);
  EXPECT_EQ(times(head), (std::vector<int>{5, 5, 5, 9}));
  // The third slot is the marked one, so it went behind both earlier 5s.
  EXPECT_EQ(head->next->next->prefer, 1);
  auto* three = new Slot;
  three->time = 3;
  three->order_insert(&head);
  EXPECT_EQ(head, three);
  head->delete_list();
}

// The kept slots are the first count + 1 of the list, or the whole list if it is shorter, and
// freed is the number of the rest.
struct BoundCase {
  const char* name;
  std::vector<int> list;
  int count;
  int freed;
  std::vector<int> kept;
};

class SlotWithinBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SlotWithinBound, KeepsCountPlusOne) {
  const BoundCase& k = GetParam();
  Slot* head = slotList(k.list);
  // The row {1} with a count of 3 runs off the end of the list, and {1, 2} with a count of 1 stops
  // on its last slot. Both answer 0 and leave the list whole.
  EXPECT_EQ(Slot::within_bound(&head, k.count), k.freed);
  EXPECT_EQ(times(head), k.kept);
  head->delete_list();
}

INSTANTIATE_TEST_SUITE_P(Table, SlotWithinBound,
                         ::testing::Values(BoundCase{"count_0_keeps_the_head", {1, 2, 3}, 0, 2, {1}},
                                           BoundCase{"exactly_count_plus_one", {1, 2}, 1, 0, {1, 2}},
                                           BoundCase{"shorter", {1}, 3, 0, {1}},
                                           BoundCase{"frees_the_tail", {1, 2, 3, 4, 5}, 2, 2, {1, 2, 3}}),
                         [](const ::testing::TestParamInfo<BoundCase>& i) { return std::string(i.param.name); });

TEST(Slot, FindDeleteUnlinksTheFirstOfTheMachine) {
  Slot* head = slotList({1, 2, 3});
  auto* m = reinterpret_cast<cmMachine*>(&head);  // an address only; never read
  head->next->machine = m;
  // Two slots carry the same machine, so the 3 left in the list shows that one call removes only
  // the first match.
  head->next->next->machine = m;
  Slot::find_delete(&head, m);
  EXPECT_EQ(times(head), (std::vector<int>{1, 3}));
  Slot::find_delete(&head, nullptr);  // the head's machine is null: the head goes
  EXPECT_EQ(times(head), (std::vector<int>{3}));
  head->delete_list();
}

}  // namespace
