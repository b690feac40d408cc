// The schedd's copy of a modify-job order: the consumable memory comes in megabytes, as the
// user gave it, and the schedd's stored step holds bytes, as its job command file's resources do.
#include "schedd/ScheddModify.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstdint>
#include <vector>

#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/QvModifyParms.h"

namespace {

// The ConsumableMemory amount of each task of step, -1 for a task without one.
std::vector<int64_t> memoryOf(Step& step) {
  std::vector<int64_t> out;
  for (Node* n : step.nodes)
    for (Task* t : n->tasks) {
      int64_t amount = -1;
      for (QvResourceReq* r : t->resourceReqs)
        if (strcasecmp(r->name.c_str(), "ConsumableMemory") == 0) amount = r->amount;
      out.push_back(amount);
    }
  return out;
}

TEST(ScheddModify, ConsumableMemoryMegabytesBecomeTheStepsBytes) {
  constexpr int64_t kMost = QvModifyParms::MAX_MEMORY_MB;
  struct Case {
    const char* name;
    int type;
    int64_t megabytes;
    std::vector<int64_t> bytes;  // per task: worker (which had 1 byte), master
  } cases[] = {
      {"10 megabytes on a serial step: both tasks", Step::SERIAL, 10, {10LL << 20, 10LL << 20}},
      {"a parallel step's master task gets none", Step::PARALLEL, 512, {512LL << 20, -1}},
      {"the most megabytes that fit in bytes", Step::SERIAL, kMost, {kMost << 20, kMost << 20}},
      {"more is held at the most, never wrapped", Step::SERIAL, kMost + 1, {kMost << 20, kMost << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Step step;
    step.type = c.type;
    auto* node = new Node;
    auto* worker = new Task;
    worker->addResourceReq("CONSUMABLEMEMORY", 1);
    auto* master = new Task;
    master->kind = Task::MASTER;
    node->tasks.append(worker);
    node->tasks.append(master);
    step.nodes.append(node);
    QvModifyParms p;
    p.int64Value = c.megabytes;
    int flags = 0;
    JobModifyInboundTransaction::applyKind(&step, 2, p, flags);
    EXPECT_EQ(memoryOf(step), c.bytes);
    EXPECT_EQ(flags, 0);
  }
}

}  // namespace
