// The list of contained records: one reference per item, order kept through growth and
// removal, and an empty list that holds no block.
#include <gtest/gtest.h>

#include <vector>

#include "qvapi/model/Limits.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

namespace {

// A limit whose first release appends another record to a list (as a record released by a
// list's clear may file a successor in the same list).
class AppendingLimit : public QvLimit {
 public:
  RefList<QvLimit>* list = nullptr;
  QvLimit* next = nullptr;
  int rel_ref(const char* label) override {
    if (list != nullptr) {
      RefList<QvLimit>* l = list;
      list = nullptr;
      l->append(next);
    }
    return QvLimit::rel_ref(label);
  }
};

std::vector<QvLimit*> items(const RefList<QvLimit>& l) {
  std::vector<QvLimit*> out;
  for (QvLimit* q : l) out.push_back(q);
  return out;
}

TEST(RefList, AnEmptyListReadsEmptyAndHoldsNoBlock) {
  RefList<QvLimit> l;
  EXPECT_EQ(l.count(), 0);
  EXPECT_EQ(l.at(0), nullptr);
  EXPECT_EQ(l.at(-1), nullptr);
  EXPECT_EQ(l.begin(), l.end());
  EXPECT_TRUE(items(l).empty());
  l.clear();
  EXPECT_EQ(l.count(), 0);
  // Two words: the table pointer and the block pointer, in every record that has lists.
  EXPECT_EQ(sizeof(RefList<QvLimit>), 2 * sizeof(void*));
  EXPECT_EQ(sizeof(RefList<Node>), sizeof(RefList<Task>));
  QvLimit q;
  EXPECT_EQ(l.remove(&q), -1);
  l.append(nullptr);
  EXPECT_EQ(l.count(), 0);
}

TEST(RefList, ItemsKeepTheirOrderAndOneReferenceEachThroughGrowthRemovalAndClear) {
  std::vector<QvLimit*> made;
  for (int i = 0; i < 11; i++) {
    auto* q = new QvLimit(i);
    q->get_ref("test");
    made.push_back(q);
  }
  {
    RefList<QvLimit> l;
    for (QvLimit* q : made) l.append(q);  // grows past 1, 2, 4 and 8
    ASSERT_EQ(l.count(), 11);
    EXPECT_EQ(items(l), made);
    for (int i = 0; i < 11; i++) {
      EXPECT_EQ(l.at(i), made[static_cast<size_t>(i)]);
      EXPECT_EQ(made[static_cast<size_t>(i)]->display_ref(), 2);
    }
    EXPECT_EQ(l.at(11), nullptr);

    // First, middle and last go; the rest stay in order and the removed ones lose the
    // list's reference only.
    EXPECT_EQ(l.remove(made[0]), 0);
    EXPECT_EQ(l.remove(made[5]), 0);
    EXPECT_EQ(l.remove(made[10]), 0);
    EXPECT_EQ(l.remove(made[5]), -1);
    std::vector<QvLimit*> left;
    for (int i = 1; i < 10; i++)
      if (i != 5) left.push_back(made[static_cast<size_t>(i)]);
    EXPECT_EQ(items(l), left);
    EXPECT_EQ(made[0]->display_ref(), 1);
    EXPECT_EQ(made[5]->display_ref(), 1);
    EXPECT_EQ(made[1]->display_ref(), 2);

    l.append(made[0]);
    left.push_back(made[0]);
    EXPECT_EQ(items(l), left);

    l.clear();
    EXPECT_EQ(l.count(), 0);
    EXPECT_EQ(l.begin(), l.end());
    for (QvLimit* q : made) EXPECT_EQ(q->display_ref(), 1);

    l.append(made[3]);  // a cleared list takes items again; its destructor releases them
    EXPECT_EQ(items(l), std::vector<QvLimit*>{made[3]});
  }
  EXPECT_EQ(made[3]->display_ref(), 1);
  for (QvLimit* q : made) q->rel_ref("test");
}

TEST(RefList, AReleaseDuringClearFilesIntoTheEmptiedList) {
  auto* next = new QvLimit(QvLimit::CPU);
  next->get_ref("test");
  auto* first = new AppendingLimit;
  RefList<QvLimit> l;
  l.append(first);
  first->list = &l;
  first->next = next;
  l.clear();  // releases first (its last reference), which appends next
  ASSERT_EQ(l.count(), 1);
  EXPECT_EQ(l.at(0), next);
  EXPECT_EQ(next->display_ref(), 2);
  l.clear();
  EXPECT_EQ(next->display_ref(), 1);
  next->rel_ref("test");
}

TEST(RefList, RecordsWithListsReadBackTheirContainedRecords) {
  Step step;
  auto* node = new Node;
  auto* task = new Task;
  node->tasks.append(task);
  step.nodes.append(node);
  EXPECT_EQ(step.nodes.count(), 1);
  EXPECT_EQ(step.nodes.at(0), node);
  EXPECT_EQ(node->tasks.at(0), task);
  EXPECT_EQ(step.adapterReqs.count(), 0);
  EXPECT_EQ(step.machineStatusList.begin(), step.machineStatusList.end());
  EXPECT_EQ(node->display_ref(), 1);
  EXPECT_EQ(task->display_ref(), 1);
}

}  // namespace
