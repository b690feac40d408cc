// A step's consumable totals: amounts times instances over every node and task.
#include "qvapi/api/StepAccounting.h"

#include <gtest/gtest.h>

#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"

namespace {

Task* taskWith(int instances, const char* name, int64_t amount) {
  Task* t = new Task();
  t->numInstances = instances;
  t->addResourceReq(name, amount);
  return t;
}

TEST(StepAccountingTest, TotalsMultiplyAmountsByInstancesOverNodes) {
  model_register_allocators();
  Step* s = new Step();
  s->get_ref("test");
  Node* a = new Node();
  a->tasks.append(taskWith(2, "ConsumableCpus", 3));
  a->tasks.append(taskWith(1, "ConsumableMemory", 1024));
  Node* b = new Node();
  b->tasks.append(taskWith(4, "consumablecpus", 1));
  s->nodes.append(a);
  s->nodes.append(b);
  EXPECT_EQ(10, accountingTotalConsumableUsed(s, "ConsumableCpus"));
  EXPECT_EQ(1024, accountingTotalConsumableUsed(s, "ConsumableMemory"));
  EXPECT_EQ(0, accountingTotalConsumableUsed(s, "ConsumableVirtualMemory"));
  EXPECT_EQ(0, accountingTotalConsumableUsed(nullptr, "ConsumableCpus"));
  EXPECT_EQ(0, accountingTotalConsumableUsed(s, nullptr));
  s->rel_ref("test");
}

}  // namespace
