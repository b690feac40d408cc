// The global wait pass with partition reuse: only with Gridframe enabled and active, reuse on
// and the cycle's loads done do the idle steps claim reusable partitions and the reusable
// partitions count free while the pass runs (and taken again after it); the pass runs without
// the Gridframe locks held; otherwise only the pass runs and nothing changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/backfill/testing/HardGridframeFixture.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/model/StepState.h"

namespace {

using element_test::LogCapture;
using gf_place_test::Ask;
using gf_place_test::HardGridframeTest;
using gf_place_test::kAllGf;

// Q1 and Q2 of our own, booted and idle (reusable); P1 made outside Qorvane (not reusable).
const char* const kMachine =
    "torus 2 2 1\n"
    "partition Q1 state 2 bps R000 description qv\n"
    "partition Q2 state 2 bps R100 description qv\n"
    "partition P1 state 2 bps R010\n";

int byJob(void* a, void* b) {
  const std::string x = static_cast<cmStep*>(a)->id().c_str();
  const std::string y = static_cast<cmStep*>(b)->id().c_str();
  return x < y ? -1 : x > y ? 1 : 0;
}

class HardCycleGridframe : public HardGridframeTest {
 protected:
  void TearDown() override {
    idle_.clear();
    HardGridframeTest::TearDown();
  }
  // The cycle's rebuild over the description with reuse on, as the cycle's start leaves it.
  void rebuild() {
    describe(kMachine);
    Hard::GridframeResources& gf = hard_.gridframe();
    gf.machine = &m_;
    gf.partitions = &pm_;
    gf.machineLock = &machineLock_;
    gf.enabled = true;
    gf.active = true;
    gf.reuse = true;
    hard_.gridframeCycle().manager = &mgr_;
    ASSERT_EQ(hard_.initializeGridframeResources(&steps_), 0);
    ASSERT_TRUE(hard_.gridframeCycle().loaded);
  }
  cmStep* gfStep(const Ask& ask) {
    cmStep* s = step(ask);
    s->type = Step::GRIDFRAME;
    s->setState(STATE_IDLE);
    steps_.push_back(s);
    idle_.enqueue(s, nullptr);
    return s;
  }
  // What the pass sees of the three BPs' use (current space through the last interfering one).
  struct Seen {
    std::vector<int> use;
    bool machineFree = false;
    bool partsFree = false;
  };
  std::function<void()> recorder(Seen& seen) {
    return [this, &seen]() {
      for (const char* b : {"R000", "R100", "R010"}) seen.use.push_back(bp(b)->exclusive.virt());
      // Neither Gridframe lock is held while the pass places steps.
      if (machineLock_.tryP()) {
        seen.machineFree = true;
        machineLock_.v();
      }
      if (pm_.lock.tryP()) {
        seen.partsFree = true;
        pm_.lock.v();
      }
    };
  }
  std::vector<int> use() {
    return {bp("R000")->exclusive.virt(), bp("R100")->exclusive.virt(), bp("R010")->exclusive.virt()};
  }

  Semaphore machineLock_;
  std::vector<cmStep*> steps_;
  BTreeManager<cmStep, cmStep> idle_{&byJob};
};

TEST_F(HardCycleGridframe, WithReuseTheReusablePartitionsCountFreeForThePassOnly) {
  rebuild();
  gfStep(Ask{.size = 512});
  const std::vector<int> before = use();
  ASSERT_EQ(before, (std::vector<int>{1, 1, 1}));  // all three booted: in use for real
  LogCapture log(kAllGf);
  Seen seen;
  hard_.dispatchWithReusablePartitions(idle_, recorder(seen));
  // The reusable ones (not P1) are free while the pass runs, and taken again after it.
  EXPECT_EQ(seen.use, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(use(), before);
  EXPECT_TRUE(seen.machineFree);
  EXPECT_TRUE(seen.partsFree);
  // The step claimed one of them first: its weight is above the unclaimed one's.
  const int w1 = pm_.findPartition("Q1")->reuseWeight, w2 = pm_.findPartition("Q2")->reuseWeight;
  EXPECT_EQ(std::max(w1, w2), 3);
  EXPECT_EQ(std::min(w1, w2), 2);
  EXPECT_EQ(log.count("GF: Reusable partition count = 2\n"), 1);
  for (const char* line :
       {"GF: +V(Q1) (reusable)\n", "GF: +V(Q2) (reusable)\n", "GF: -V(Q1) (reusable)\n", "GF: -V(Q2) (reusable)\n"})
    EXPECT_EQ(log.count(line), 1) << line;
  EXPECT_EQ(log.count("V(P1)"), 0);
}

TEST_F(HardCycleGridframe, WhatThePassDoesToTheSpacesDoesNotLeaveAPartitionFree) {
  rebuild();
  gfStep(Ask{.size = 512});
  ResourceAmountTime& t = ResourceAmountTime::get();
  t.currentVirtualSpace = 0;
  t.lastInterferingVirtualSpace = 0;
  auto perSpace = [this]() {
    std::vector<std::vector<int>> out;
    for (int space : {0, 1}) {
      VirtualSpaceScope at(space, space);
      out.push_back(use());
    }
    return out;
  };
  const std::vector<std::vector<int>> before = perSpace();
  Seen seen;
  auto record = recorder(seen);
  // The pass's last step tested against the top dog's space as well.
  hard_.dispatchWithReusablePartitions(idle_, [&]() {
    record();
    t.lastInterferingVirtualSpace = 1;
  });
  EXPECT_EQ(seen.use, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(t.lastInterferingVirtualSpace, 1);  // the pass's setting stays
  EXPECT_EQ(perSpace(), before);
}

TEST_F(HardCycleGridframe, WithoutAnyOfTheConditionsOnlyThePassRuns) {
  struct Row {
    const char* what;
    void (*unset)(Hard&);
  };
  const Row rows[] = {
      {"Gridframe disabled", [](Hard& h) { h.gridframe().enabled = false; }},
      {"Gridframe not active", [](Hard& h) { h.gridframe().active = false; }},
      {"partition reuse off", [](Hard& h) { h.gridframe().reuse = false; }},
      {"the cycle's loads failed", [](Hard& h) { h.gridframeCycle().loaded = false; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rebuild();
    gfStep(Ask{.size = 512});
    row.unset(hard_);
    EXPECT_FALSE(hard_.gridframeReuseInCycle());
    LogCapture log(kAllGf);
    Seen seen;
    hard_.dispatchWithReusablePartitions(idle_, recorder(seen));
    EXPECT_EQ(seen.use, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(use(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(log.count("GF: "), 0);
    EXPECT_EQ(pm_.findPartition("Q1")->reuseWeight, 0);
    idle_.clear();
  }
}

TEST_F(HardCycleGridframe, ATopDogMarksTheReusablePartitionsItInterferesWith) {
  struct Row {
    const char* what;
    bool gridframe;
    bool reuse;
    std::vector<bool> marked;  // Q1, Q2 after the mark (Q2 was marked by an earlier top dog)
  };
  const Row rows[] = {
      {"a Gridframe top dog with reuse", true, true, {true, false}},
      {"reuse off", true, false, {false, true}},
      {"a top dog that is not a Gridframe step", false, true, {false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rebuild();
    hard_.gridframe().reuse = row.reuse;
    cmStep* s = row.gridframe ? gfStep(Ask{.size = 512}) : step(Ask{.size = 512});
    // Its placement found it would disturb Q1.
    s->gridframeMarks().interfering_partitions = {"Q1"};
    pm_.findPartition("Q2")->topDogInterference = true;
    hard_.markGridframeTopDogInterference(s);
    EXPECT_EQ(pm_.findPartition("Q1")->topDogInterference, row.marked[0]);
    EXPECT_EQ(pm_.findPartition("Q2")->topDogInterference, row.marked[1]);
    idle_.clear();
  }
}

TEST_F(HardCycleGridframe, ATopDogTakesItsInterferingPartitionsFromThePartitionItsPlacementFound) {
  struct Row {
    const char* what;
    int q1Weight;              // Q1's reuse weight, spread over its BP R000
    std::vector<bool> marked;  // Q1, Q2 after the mark
    const char* list;          // the top dog's interfering partitions then
  };
  const Row rows[] = {
      {"the placed partition lies on a BP of a reusable partition", 3, {true, false}, "Q1"},
      {"the placed partition carries no reuse weight: the list stays", 0, {false, true}, "Q2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    rebuild();
    cmStep* s = gfStep(Ask{.size = 512});
    // Left on the step by an earlier placement of it.
    s->gridframeMarks().interfering_partitions = {"Q2"};
    cmGfPartition* q1 = pm_.findPartition("Q1");
    q1->reuseWeight = row.q1Weight;
    q1->update_reuse_weights();
    // The top dog's placement at its start: a new partition on R000.
    auto* placed = new cmGfPartition(&m_);
    placed->get_ref("test");
    placed->bps.push_back(bp("R000"));
    placed->compute_reuse_weight_vector();
    hard_.markGridframeTopDogInterference(s, placed);
    EXPECT_EQ(pm_.findPartition("Q1")->topDogInterference, row.marked[0]);
    EXPECT_EQ(pm_.findPartition("Q2")->topDogInterference, row.marked[1]);
    EXPECT_EQ(joined(s->gridframeMarks().interfering_partitions), row.list);
    placed->bps.clear();
    placed->rel_ref("test");
    idle_.clear();
  }
}

}  // namespace
