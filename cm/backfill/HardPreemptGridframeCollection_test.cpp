// The start-preempt collection with a Gridframe step whose partition overlaps partitions still
// booted: it is parked (even with no step to preempt) with its starting mark, and leaves with
// the mark cleared once the partitions are free.
#include <string>
#include <vector>

#include "cm/backfill/testing/HardPreemptFixture.h"
#include "cm/gridframe/cmGfPartition.h"
#include "qvapi/model/StepState.h"

namespace {

using hard_preempt_test::HardPreempt;

TEST_F(HardPreempt, AGridframeStepWaitingForPartitionsIsParkedThenLeavesWithoutItsMark) {
  cmMachine* b = onPath("hostB", 1);
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
  struct Row {
    const char* name;
    std::vector<string> interfering;
    bool parked;
  } rows[] = {
      {"partitions to be freed first", {"Q1"}, true},
      {"nothing to wait for: dispatched at once", {}, false},
  };
  int number = 3;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cmStep* h = idle(number++, "high", 1, 60, "alice", [](cmStep* s, Node*) { s->type = Step::GRIDFRAME; });
    auto* p = new cmGfPartition(nullptr);
    p->get_ref("test");
    p->id = "Q9";
    h->gfPartition(p);
    h->gridframeMarks().interfering_partitions = r.interfering;
    {
      cm::QueuesHold hold(*c_, "test");
      coll()->addStartingCMStep(h, {}, {b});
    }
    EXPECT_EQ(coll()->isStarting(h), r.parked) << log();
    EXPECT_EQ(h->gridframeMarks().starting, r.parked);
    if (r.parked) {
      // Without a Gridframe layer no partition is known to be busy: the step waits no more.
      cm::QueuesHold hold(*c_, "test");
      coll()->startStartableCMSteps();
    }
    EXPECT_FALSE(coll()->isStarting(h)) << log();
    EXPECT_FALSE(h->gridframeMarks().starting);
    EXPECT_FALSE(started(h)) << "a Gridframe step starts only on a partition made ready in the bridge\n" << log();
    h->gfPartition(nullptr);
    p->rel_ref("test");
  }
}

}  // namespace
