// The sorters of preemption candidates over steps of the backfill cluster: weights against a
// requirement, the tie-break, and the task sorters' order over mixed users.
#include "cm/HardCycleFixture.h"

#include <ctime>
#include <string>
#include <vector>

#include "cm/HardSorters.h"
#include "qvapi/model/Node.h"

namespace {

using namespace hard_cycle_test;

// The preemption candidates' sorters over steps of the cluster: weights against a
// requirement, the tie-break, and the task sorters' order over mixed users.
class HardSorters : public HardCycle {
 protected:
  cmStep* candidate(int number, const char* owner, int count = 0, time_t at = 0, int instances = 1) {
    Plan k;
    k.number = number;
    k.owner = owner;
    cmStep* s = idle(k);
    s->preempt_count = count;
    s->preempt_time = at;
    s->nodes.at(0)->maxInstances = instances;
    return s;
  }
  std::vector<StepPosition*> positionsOf(const std::vector<cmStep*>& steps) {
    positions_.clear();
    for (size_t i = 0; i < steps.size(); i++) positions_.push_back({steps[i], static_cast<int>(i), false});
    std::vector<StepPosition*> out;
    for (StepPosition& p : positions_) out.push_back(&p);
    return out;
  }
  static std::vector<int> order(const StepSorter& s) {
    std::vector<int> out;
    for (auto it = s.begin(); it != s.end(); ++it) out.push_back((*it)->index);
    return out;
  }
  std::vector<StepPosition> positions_;
};

struct WeightsCase {
  const char* name;
  int req;
  std::vector<int> weights;
  std::vector<int> order;  // candidate indexes
};

class HardSortersWeights : public HardSorters, public ::testing::WithParamInterface<WeightsCase> {};

TEST_P(HardSortersWeights, CoveringWeightsSmallestFirstThenTheRestLargestFirst) {
  const WeightsCase& k = GetParam();
  std::vector<cmStep*> steps;
  for (size_t i = 0; i < k.weights.size(); i++) steps.push_back(candidate(static_cast<int>(i) + 1, "alice"));
  Global_initiators_Sorter s(steps.empty() ? nullptr : steps[0], positionsOf(steps), k.req);
  s.compute_step_inits(false);
  for (size_t i = 0; i < k.weights.size(); i++) s.setWeight(static_cast<int>(i), k.weights[i]);
  s.sort();
  EXPECT_EQ(order(s), k.order);
  EXPECT_EQ(s.size(), k.weights.size());
}

INSTANTIATE_TEST_SUITE_P(Table, HardSortersWeights,
                         ::testing::Values(WeightsCase{"req3", 3, {5, 3, 2, 1}, {1, 0, 2, 3}},
                                           WeightsCase{"none_covers", 10, {1, 4, 2}, {1, 2, 0}},
                                           WeightsCase{"all_cover", 1, {7, 2, 4}, {1, 2, 0}},
                                           WeightsCase{"empty", 3, {}, {}}),
                         [](const ::testing::TestParamInfo<WeightsCase>& i) { return std::string(i.param.name); });

// Equal weights: fewest preemptions first, then the earliest last preemption, then the
// smallest step id.
TEST_F(HardSorters, EqualWeightsGoInTieBreakOrder) {
  std::vector<cmStep*> steps{candidate(1, "alice", 2, 100), candidate(2, "alice", 1, 900),
                             candidate(3, "alice", 1, 500), candidate(4, "alice", 1, 500)};
  Global_initiators_Sorter s(steps[0], positionsOf(steps), 1);
  s.compute_step_inits(true);
  s.sort();
  EXPECT_EQ(order(s), (std::vector<int>{2, 3, 1, 0}));
  EXPECT_EQ(s.getWeightString(&positions_[0]), string("1"));
  EXPECT_EQ(s.sorterName(), string("Global_initiators_Sorter req_inits=1"));
}

// The initiators a step weighs: per node requirement its maximum of instances times its tasks.
TEST_F(HardSorters, AStepWeighsItsMaximumInstancesTimesItsTasks) {
  cmStep* s = candidate(1, "alice", 0, 0, 3);
  s->nodes.at(0)->initiatorCount = 2;
  auto* more = new Node();
  more->minInstances = 2;
  s->nodes.append(more);
  EXPECT_EQ(StepSorterImpl::initiatorsOf(s), 3 * 2 + 2 * 1);
}

// Mixed users: the scheduled step's user's candidates first in the initiators order, then the
// others in tie-break order, whatever their weights; the order is a strict weak ordering, so
// analyze finds no broken triple.
TEST_F(HardSorters, TheTaskSorterPutsTheUsersCandidatesFirstAndStaysAStrictWeakOrder) {
  cmStep* scheduled = candidate(9, "alice");
  std::vector<cmStep*> steps{candidate(1, "carol", 0, 0, 4), candidate(2, "alice", 0, 0, 1),
                             candidate(3, "carol", 0, 0, 1), candidate(4, "alice", 0, 0, 3),
                             candidate(5, "alice", 0, 0, 2)};
  UserRec_tasksRunning_Sorter s(scheduled, positionsOf(steps), 2);
  s.compute_step_inits(true);
  s.sort();
  EXPECT_EQ(order(s), (std::vector<int>{4, 3, 1, 0, 2}));
  EXPECT_EQ(s.sorterName(), string("UserRec_tasksRunning_Sorter req_inits=2"));
  s.analyze();
  EXPECT_EQ(count("BF PR: analyze; SWO broken!"), 0) << log();
  EXPECT_EQ(count("BF PR: analyze; " + std::string(steps[0]->id().c_str()) + " step_weight[0] = 4 preempts = 0"), 1)
      << log();
  // No candidate of another user goes before one of the scheduled step's user.
  for (StepPosition* a : {&positions_[0], &positions_[2]})
    for (StepPosition* b : {&positions_[1], &positions_[3], &positions_[4]}) EXPECT_FALSE(s(a, b));
  // The group sorter: every candidate here is of the step's (empty) group, so the initiators
  // order alone decides.
  GroupRec_tasksRunning_Sorter g(scheduled, positionsOf(steps), 2);
  g.compute_step_inits(true);
  g.sort();
  EXPECT_EQ(order(g), (std::vector<int>{4, 3, 0, 1, 2}));
}

}  // namespace
