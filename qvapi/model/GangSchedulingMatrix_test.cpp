/*
 * Checks compression, expansion, routing and damage detection of the gang matrix, then the
 * deadlines and the root send of HierarchicalCommunique. The matrix tests mostly share a two-node
 * sample, and each matrix is held by a reference named "test" that the test gives back at its end.
 * The last two tests install a clock or a sender that is shared beyond the test, and they take it
 * out again before they return.
 */
#include "qvapi/model/GangSchedulingMatrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/model/HierarchicalCommunique.h"
#include "qvapi/model/ModelTestUtil.h"

namespace {

// n1: cpu0 [a - -], cpu1 [b]; n2: cpu0 [- - c]. Level 1 is idle everywhere.
GangSchedulingMatrix* sample() {
  auto* m = new GangSchedulingMatrix(4, 1700000000);
  auto* n1 = new NodeSchedule(string("n1"));
  n1->addCpu({string("a"), string(""), string("")});
  // This single-slice CPU is the short one that the expansion test stretches.
  n1->addCpu({string("b")});
  auto* n2 = new NodeSchedule(string("n2"));
  n2->addCpu({string(""), string(""), string("c")});
  m->addNode(n1);
  m->addNode(n2);
  // The reference belongs to the caller, so each test that uses the sample ends with the matching
  // rel_ref.
  m->get_ref("test");
  return m;
}

TEST(GangMatrix, CompressDropsLevelsIdleEverywhere) {
  GangSchedulingMatrix* m = sample();
  EXPECT_EQ(m->compress(), 1);
  EXPECT_EQ(m->getTimeSliceCount(string("n1"), 0), 2);
  EXPECT_EQ(m->getTimeSliceCount(string("n1"), 1), 1);
  // n2's CPU is idle at level 0 too but keeps that slice, because n1 runs a and b there.
  EXPECT_EQ(m->getTimeSliceCount(string("n2"), 0), 2);
  GangSchedulingMatrix::TimeSlice* ts = nullptr;
  // The step c was in slice 2 and moves down to slice 1 once level 1 is gone.
  ASSERT_EQ(m->getTimeSlice(string("n2"), 1, 0, ts), 0);
  // getTimeSlice() hands over a new object, so the pointer gets an owner before the checks that
  // follow.
  std::unique_ptr<TimeSlice> own(ts);
  EXPECT_EQ(ts->sub_type(), QV_TimeSlice);
  EXPECT_STREQ(ts->stepId.c_str(), "c");
  EXPECT_EQ(m->compress(), 0);  // nothing idle is left
  m->rel_ref("test");
}

// Each CPU keeps its own steps, in order, when levels go: a CPU after a longer one is not read
// at the shortened one's offsets.
TEST(GangMatrix, CompressKeepsEveryCpusStepsInPlace) {
  // Each case is a single node before and after one compress(). In the second case the third CPU
  // is idle throughout yet keeps one slice, since x and y hold level 2. In the third only level 0
  // is idle on both CPUs, so [- p -] becomes [p -].
  struct Case {
    const char* what;
    std::vector<std::vector<const char*>> cpus;  // one node's CPUs, "" idle
    std::vector<std::vector<const char*>> after;
  } cases[] = {
      {"idle levels above a short CPU after a long one", {{"a", "", ""}, {"b"}}, {{"a"}, {"b"}}},
      {"two idle levels on every CPU", {{"", "", "x"}, {"", "", "y"}, {"", "", ""}}, {{"x"}, {"y"}, {""}}},
      {"a step at the top of the second CPU", {{"", "p", ""}, {"", "", "q"}}, {{"p", ""}, {"", "q"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* m = new GangSchedulingMatrix(4, 1700000000);
    m->get_ref("test");
    auto* n = new NodeSchedule(string("n1"));
    for (const auto& cpu : c.cpus) {
      std::vector<string> slices;
      for (const char* s : cpu) slices.push_back(string(s));
      n->addCpu(slices);
    }
    m->addNode(n);
    EXPECT_EQ(m->compress(), 1);
    // These are assertions because the loops below index the expected table with the same numbers.
    ASSERT_EQ(n->cpuCount(), static_cast<int>(c.after.size()));
    for (int cpu = 0; cpu < n->cpuCount(); cpu++) {
      SCOPED_TRACE(cpu);
      ASSERT_EQ(n->sliceCount(cpu), static_cast<int>(c.after[cpu].size()));
      for (int s = 0; s < n->sliceCount(cpu); s++) EXPECT_STREQ(n->slice(cpu, s)->c_str(), c.after[cpu][s]) << s;
    }
    // Confirms that the counts and the flat step list shrank by the same amount.
    EXPECT_EQ(n->verify_content(), 1);
    m->rel_ref("test");
  }
}

TEST(GangMatrix, ExpandedCopyRepeatsShortCpus) {
  GangSchedulingMatrix* m = sample();
  // n1's second CPU has one slice against a longest of 3, so its factor is 3.
  EXPECT_EQ(m->maxExpansionFactor(), 3);
  auto* e = new GangSchedulingMatrix(*m, 1);
  e->get_ref("test");
  EXPECT_EQ(e->getTimeSliceCount(string("n1"), 1), 3);
  EXPECT_EQ(e->maxExpansionFactor(), 1);
  GangSchedulingMatrix::TimeSlice* ts = nullptr;
  // Slice 2 of the stretched CPU repeats its only slice, as 2 % 1 is 0.
  ASSERT_EQ(e->getTimeSlice(string("n1"), 2, 1, ts), 0);
  EXPECT_STREQ(ts->stepId.c_str(), "b");
  delete ts;
  // Expansion keeps idle slices: level 1 is idle everywhere, yet it is still there in the copy.
  ASSERT_EQ(e->getTimeSlice(string("n1"), 1, 0, ts), 0);
  EXPECT_NE(ts->sub_type(), QV_TimeSlice);  // idle slice
  delete ts;
  // Slices count from 0, so 3 is one past the end. A failed call creates nothing to delete.
  EXPECT_EQ(e->getTimeSlice(string("n1"), 3, 0, ts), -1);
  EXPECT_EQ(e->getTimeSlice(string("zz"), 0, 0, ts), -1);
  e->rel_ref("test");
  m->rel_ref("test");
}

TEST(GangMatrix, NodesRoundTripAndCanBeRemoved) {
  GangSchedulingMatrix* m = sample();
  // Marked before the trip so that the check on the copy shows the flag is routed with the
  // schedule.
  m->markFirstSent(string("n2"));
  GangSchedulingMatrix* back = model_test::roundTrip(*m, 0x22000000u);
  ASSERT_NE(back, nullptr);
  std::vector<string> nodes;
  back->getNodeList(nodes);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(back->id(), 1700000000);
  EXPECT_EQ(back->getNodeSchedule(string("n2"))->firstSent, 1);
  EXPECT_EQ(back->cpuCount(string("n1")), 2);
  EXPECT_EQ(back->removeNode(string("n1")), 0);
  // The second removal finds no such node, which shows that the first one took effect.
  EXPECT_EQ(back->removeNode(string("n1")), -1);
  EXPECT_EQ(back->cpuCount(string("n1")), -1);
  back->rel_ref("test");
  m->rel_ref("test");
}

TEST(GangMatrix, DamagedScheduleIsRefused) {
  NodeSchedule s(string("n1"));
  s.addCpu({string("a"), string("b")});
  EXPECT_EQ(s.verify_content(), 1);
  s.sliceCounts[0] = 5;  // claims more slices than it carries
  EXPECT_EQ(s.verify_content(), -1);
}

TEST(HierarchicalCommunique, ScheduleNeverLiesInThePast) {
  // With the time fixed at 1000, the expected deadlines are absolute: 0.8 seconds gives 1001 and
  // 2.4 gives 1003. For {2.0, 1.0} the bound becomes 3 times 2.0, hence 1006.
  ManualClock clock(1000);
  Clock::install(&clock);
  struct Case {
    double d;
    double giveUp;
    int64_t deliverBy;
    int64_t giveUpBy;
  };
  const Case cases[] = {
      {0.8, 2.4, 1001, 1003},                             // as computed, rounded up
      {4.0, 12.0, 1004, 1012}, {-1.0, -3.0, 1001, 1003},  // no estimate: one second, give up after three
      {NAN, NAN, 1001, 1003},  {2.0, 1.0, 1002, 1006},    // a give-up bound before delivery becomes 3 times it
  };
  for (const Case& c : cases) {
    HierarchicalCommunique h;
    h.setDeliveryTime(c.d, c.giveUp);
    EXPECT_EQ(h.deliverBy(), c.deliverBy) << c.d;
    EXPECT_EQ(h.giveUpBy(), c.giveUpBy) << c.d;
    EXPECT_GT(h.commitTime(), 1000) << c.d;
  }
  // The installed pointer leads to a local clock, so it must be taken out before the function
  // ends.
  Clock::install(nullptr);
}

TEST(HierarchicalCommunique, RootSendUsesTheInstalledTransport) {
  HierarchicalCommunique h;
  h.setDestinations({string("n1"), string("n2")});
  // Expects that no sender is installed yet, so this must run before setSender().
  EXPECT_EQ(h.rootSend(), -1);
  int seen = 0;
  HierarchicalCommunique::setSender([&seen](HierarchicalCommunique& c) {
    seen = static_cast<int>(c.destinations().size());
    return 0;
  });
  EXPECT_EQ(h.rootSend(), 0);
  EXPECT_EQ(seen, 2);
  // The sender holds a reference to the local variable seen and must not outlast it.
  HierarchicalCommunique::setSender(nullptr);
}

}  // namespace
