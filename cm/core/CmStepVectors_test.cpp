// The negotiator's step holds its rarely filled vectors as one pointer each: a queued step
// makes none of them, and one filled reads back.
#include <gtest/gtest.h>

#include "cm/core/CmStep.h"

namespace {

TEST(CmStepVectors, AQueuedStepMakesNoneOfItsRarelyFilledVectors) {
  auto* s = new cmStep;
  s->get_ref("test");
  EXPECT_FALSE(s->steps_tree_machines.holdsVector());
  EXPECT_FALSE(s->node_order.holdsVector());
  EXPECT_FALSE(s->gang_preempted.holdsVector());
  EXPECT_FALSE(s->preempted_holdings.holdsVector());
  EXPECT_FALSE(s->vectorMap().max_machine_tasks.holdsVector());
  EXPECT_FALSE(s->vectorMap().node_qualified.holdsVector());
  EXPECT_FALSE(s->rejected_machs.holdsVector());
  EXPECT_FALSE(s->published_query_bookings.holdsVector());
  EXPECT_FALSE(s->cpu_bookings.holdsVector());
  EXPECT_FALSE(s->run_mach.holdsVector());
  EXPECT_FALSE(s->host_list.holdsVector());
  EXPECT_FALSE(s->vectorMap().per_node.holdsVector());
  EXPECT_FALSE(s->windows.holdsVector());
  s->rejected_machs.push_back(cmStep::Rejection{"hostB", 5});
  ASSERT_EQ(s->rejected_machs.size(), 1u);
  EXPECT_STREQ(s->rejected_machs[0].machine.c_str(), "hostB");
  EXPECT_EQ(s->rejected_machs[0].when, 5);
  s->rel_ref("test");
}

}  // namespace
