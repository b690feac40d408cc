// A step's consumable totals: amounts times instances over every node and task; its adapter
// memory over its task instances' usages, and the walk over those adapters.
#include "qvapi/api/StepAccounting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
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

// A switch adapter that counts rCxt blocks instead of window memory.
class BlockAdapter : public QvSwitchAdapter {
 public:
  using QvSwitchAdapter::QvSwitchAdapter;
  int isA(int kind) const override { return kind == QV_ADAPTER_WINDOW_MEMORY32 || QvSwitchAdapter::isA(kind); }
};

QvAdapterUsage* usageOf(const char* name, uint64_t memory, int64_t blocks) {
  auto* u = new QvAdapterUsage();
  u->adapterName = name;
  u->memory = memory;
  u->rcxtBlocks = blocks;
  return u;
}

// Two nodes; the first has a task of two instances, the second one instance.
Step* stepWithInstances(std::vector<TaskInstance*>& out) {
  Step* s = new Step();
  s->get_ref("test");
  for (int nodes = 0; nodes < 2; nodes++) {
    Node* n = new Node();
    Task* t = new Task();
    for (int k = 0; k < (nodes == 0 ? 2 : 1); k++) {
      auto* ti = new TaskInstance();
      ti->taskId = static_cast<int>(out.size());
      t->instances.append(ti);
      out.push_back(ti);
    }
    n->tasks.append(t);
    s->nodes.append(n);
  }
  return s;
}

struct Names : StepAdapterFunctor {
  explicit Names(int stopAfter) : StepAdapterFunctor("test"), stopAfter(stopAfter) {}
  int operator()(Context* adapter, Context* usage) override {
    auto* a = dynamic_cast<QvAdapter*>(adapter);
    seen.push_back(std::string(a->adapterName().c_str()) + (usage == nullptr ? "-" : "+"));
    return static_cast<int>(seen.size()) == stopAfter ? 0 : 1;
  }
  int stopAfter;
  std::vector<std::string> seen;
};

TEST(StepAccountingTest, TheAdapterWalkGoesInInstanceOrderAndStopsWhenAsked) {
  model_register_allocators();
  std::vector<TaskInstance*> ti;
  Step* s = stepWithInstances(ti);
  ti[0]->addAdapter(new QvSwitchAdapter("sn0", "sw"), usageOf("sn0", 1, 0));
  ti[0]->addAdapter(new QvAdapter("en0", "ethernet"), usageOf("en0", 0, 0));
  ti[2]->addAdapter(new QvSwitchAdapter("sn1", "sw"), usageOf("sn1", 1, 0));
  // An adapter whose instance has no usage for it is still walked, without one.
  ti[2]->adapters.append(new QvAdapter("en1", "ethernet"));
  Names all(0);
  EXPECT_EQ(s->traverseAdapters(all), 1);
  EXPECT_EQ(all.seen, (std::vector<std::string>{"sn0+", "en0+", "sn1+", "en1-"}));
  Names two(2);
  EXPECT_EQ(s->traverseAdapters(two), 0);
  EXPECT_EQ(two.seen, (std::vector<std::string>{"sn0+", "en0+"}));
  Step empty;
  Names none(0);
  EXPECT_EQ(empty.traverseAdapters(none), 1);
  EXPECT_TRUE(none.seen.empty());
  s->rel_ref("test");
}

TEST(StepAccountingTest, AdapterMemorySumsBytesOrTheBlocksOfBlockCountingAdapters) {
  model_register_allocators();
  struct Case {
    const char* what;
    bool blocks;
    int64_t expected;
  } cases[] = {
      {"memory adapters add their bytes", false, (3ll << 20) + (5ll << 20)},
      {"block-counting adapters add their rCxt blocks", true, 7 + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TaskInstance*> ti;
    Step* s = stepWithInstances(ti);
    auto adapter = [&](const char* name) -> QvAdapter* {
      return c.blocks ? new BlockAdapter(name, "sw") : new QvSwitchAdapter(name, "sw");
    };
    ti[0]->addAdapter(adapter("sn0"), usageOf("sn0", 3ull << 20, 7));
    ti[2]->addAdapter(adapter("sn1"), usageOf("sn1", 5ull << 20, 9));
    EXPECT_EQ(accountingTotalAdapterMemoryUsed(s), c.expected);
    s->rel_ref("test");
  }
  Step bare;
  EXPECT_EQ(accountingTotalAdapterMemoryUsed(&bare), 0);
  EXPECT_EQ(accountingTotalAdapterMemoryUsed(nullptr), 0);
}

}  // namespace
