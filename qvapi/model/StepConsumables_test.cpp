#include "qvapi/model/StepConsumables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

namespace {

// A modify's new consumable amount reaches every task that runs the step: a request by that
// name (any case, the last one when there are several) takes the amount and forgets its
// per-MPL states; a task without one gets it, the master task of a parallel step excepted.
TEST(StepConsumable, UpdatesOrAddsTheRequestOnEveryTaskThatRuns) {
  struct Req {
    std::string name;
    int64_t amount;
    bool statesKept;  // after: whether the request has per-MPL states (an added one has none)
  };
  struct Case {
    const char* name;
    int stepType, taskKind;
    std::vector<Req> before;  // every one starts with per-MPL states
    std::vector<Req> after;
  } cases[] = {
      {"present: new amount, states forgotten",
       Step::SERIAL,
       Task::PLAIN,
       {{"ConsumableCpus", 2, true}},
       {{"ConsumableCpus", 4, false}}},
      {"name matched without case, its spelling kept",
       Step::SERIAL,
       Task::PLAIN,
       {{"consumablecpus", 2, true}},
       {{"consumablecpus", 4, false}}},
      {"absent: added after the others",
       Step::SERIAL,
       Task::PLAIN,
       {{"ConsumableMemory", 100, true}},
       {{"ConsumableMemory", 100, true}, {"ConsumableCpus", 4, false}}},
      {"several by that name: the last one changes",
       Step::SERIAL,
       Task::PLAIN,
       {{"ConsumableCpus", 1, true}, {"CONSUMABLECPUS", 2, true}},
       {{"ConsumableCpus", 1, true}, {"CONSUMABLECPUS", 4, false}}},
      {"parallel master without it: left alone", Step::PARALLEL, Task::MASTER, {}, {}},
      {"parallel master with it: changed",
       Step::PARALLEL,
       Task::MASTER,
       {{"ConsumableCpus", 2, true}},
       {{"ConsumableCpus", 4, false}}},
      {"parallel task without it: added", Step::PARALLEL, Task::PARALLEL, {}, {{"ConsumableCpus", 4, false}}},
      {"serial step's master task without it: added", Step::SERIAL, Task::MASTER, {}, {{"ConsumableCpus", 4, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* st = new Step;
    st->get_ref("test");
    st->type = c.stepType;
    auto* n = new Node;
    auto* t = new Task;
    t->kind = c.taskKind;
    for (const Req& r : c.before) {
      auto* q = new QvResourceReq(r.name.c_str(), r.amount);
      q->mplStates = {QvResourceReq::IDEAL};
      t->resourceReqs.append(q);
    }
    n->tasks.append(t);
    st->nodes.append(n);
    setStepConsumable(*st, "ConsumableCpus", 4);
    std::vector<Req> got;
    for (QvResourceReq* r : t->resourceReqs) got.push_back({r->name.c_str(), r->amount, !r->mplStates.empty()});
    ASSERT_EQ(got.size(), c.after.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.after[i].name) << i;
      EXPECT_EQ(got[i].amount, c.after[i].amount) << i;
      EXPECT_EQ(got[i].statesKept, c.after[i].statesKept) << i;
    }
    st->rel_ref("test");
  }
}

// Every node and every task of the step is reached, not only the first.
TEST(StepConsumable, ReachesEveryNodeAndTask) {
  auto* st = new Step;
  st->get_ref("test");
  std::vector<Task*> tasks;
  for (int node = 0; node < 2; ++node) {
    auto* n = new Node;
    for (int k = 0; k < 2; ++k) {
      auto* t = new Task;
      t->addResourceReq("ConsumableMemory", 10);
      n->tasks.append(t);
      tasks.push_back(t);
    }
    st->nodes.append(n);
  }
  setStepConsumable(*st, "consumablememory", 20, ConsumableLog::EACH_TASK);
  for (Task* t : tasks) {
    ASSERT_EQ(t->resourceReqs.count(), 1);
    EXPECT_EQ(t->resourceReq("ConsumableMemory")->amount, 20);
  }
  st->rel_ref("test");
}

}  // namespace
