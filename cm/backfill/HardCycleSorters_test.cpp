// The sorters of preemption candidates over steps of the backfill cluster: weights against a
// requirement, the tie-break, and the task sorters' order over mixed users.
#include "cm/backfill/testing/HardCycleFixture.h"

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/HardSorters.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Task.h"

namespace {

using namespace hard_cycle_test;

// The preemption candidates' sorters over steps of the cluster: weights against a
// requirement, the tie-break, and the task sorters' order over mixed users.
class HardSorters : public HardCycle {
 protected:
  cmStep* candidate(int number, const char* owner, int count = 0, time_t at = 0, int instances = 1) {
    cmStep* s = idle({.number = number, .owner = owner});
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

// Every sorter the heuristic makes, over no candidate: sort returns at once, the order is empty,
// and each names itself with its requirement.
TEST_F(HardSorters, EverySorterSortsAnEmptyListToNothingAndNamesItsRequirement) {
  cmStep* scheduled = candidate(9, "alice");
  const std::vector<StepPosition*> none;
  struct Row {
    std::function<std::unique_ptr<StepSorter>()> make;
    const char* name;
  };
  const Row rows[] = {
      {[&] { return std::make_unique<UserRec_stepsRunning_Sorter>(scheduled, none); },
       "UserRec_stepsRunning_Sorter req=1"},
      {[&] { return std::make_unique<GroupRec_stepsRunning_Sorter>(scheduled, none); },
       "GroupRec_stepsRunning_Sorter req=1"},
      {[&] { return std::make_unique<Machine_stepsScheduled_Sorter>(scheduled, none); },
       "Machine_stepsScheduled_Sorter req=1"},
      {[&] { return std::make_unique<ALL_ENOUGH_Sorter>(scheduled, none); }, "ALL_ENOUGH_Sorter req=1"},
      {[&] { return std::make_unique<UserRec_tasksRunning_Sorter>(scheduled, none, 4); },
       "UserRec_tasksRunning_Sorter req_inits=4"},
      {[&] { return std::make_unique<GroupRec_tasksRunning_Sorter>(scheduled, none, 4); },
       "GroupRec_tasksRunning_Sorter req_inits=4"},
      {[&] { return std::make_unique<NumberNodes_Sorter>(scheduled, none, 3); }, "NumberNodes_Sorter req_nodes=3"},
      {[&] {
         auto s = std::make_unique<QvResource_floating_Sorter>(scheduled, none, 2, "licA", 5);
         s->compute_step_inits(true);
         s->compute_step_res();
         return s;
       },
       "QvResource_floating_Sorter name=licA req=5"},
      {[&] { return std::make_unique<Global_initiators_Sorter>(scheduled, none, 7); },
       "Global_initiators_Sorter req_inits=7"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<StepSorter> s = r.make();
    s->sort();
    EXPECT_TRUE(s->begin() == s->end());
    EXPECT_EQ(s->size(), 0u);
    EXPECT_EQ(s->sorterName(), string(r.name));
  }
}

// The yes-or-no sorters: the candidates the test holds for (weight 1) first, then the others,
// each group in tie-break order (fewest preemptions, earliest last one, smallest id). Every
// step here has the scheduled step's group and schedd, so those two weigh every candidate 1.
TEST_F(HardSorters, APartitionSorterPutsItsCandidatesFirstEachGroupInTieBreakOrder) {
  cmStep* scheduled = candidate(9, "alice");
  const std::vector<cmStep*> steps{candidate(1, "carol"), candidate(2, "alice", 1, 100), candidate(3, "alice"),
                                   candidate(4, "carol", 1, 50)};
  struct Row {
    const char* name;
    std::function<std::unique_ptr<Global_partition_Sorter>(const std::vector<StepPosition*>&)> make;
    std::vector<int> order;
    std::vector<std::string> weights;  // by candidate index
  };
  const Row rows[] = {
      {"user",
       [&](const std::vector<StepPosition*>& p) { return std::make_unique<UserRec_stepsRunning_Sorter>(scheduled, p); },
       {2, 1, 0, 3},
       {"0", "1", "1", "0"}},
      {"group",
       [&](const std::vector<StepPosition*>& p) {
         return std::make_unique<GroupRec_stepsRunning_Sorter>(scheduled, p);
       },
       {0, 2, 3, 1},
       {"1", "1", "1", "1"}},
      {"schedd",
       [&](const std::vector<StepPosition*>& p) {
         return std::make_unique<Machine_stepsScheduled_Sorter>(scheduled, p);
       },
       {0, 2, 3, 1},
       {"1", "1", "1", "1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<Global_partition_Sorter> s = r.make(positionsOf(steps));
    s->sort();
    EXPECT_EQ(order(*s), r.order);
    std::vector<std::string> weights;
    for (StepPosition& p : positions_) weights.push_back(s->getWeightString(&p).c_str());
    EXPECT_EQ(weights, r.weights);
  }
}

// The task sorter's comparison looks at the first candidate's user alone: a candidate of
// another user is never reported as going before any candidate, itself included; one of the
// user goes before another by weight, whoever that other belongs to. The order sort gives
// keeps every "before" the comparison reports.
TEST_F(HardSorters, TheTaskSorterNeverReportsAnotherUsersCandidateFirstAndItsOrderKeepsEveryReport) {
  cmStep* scheduled = candidate(9, "alice");
  const std::vector<cmStep*> steps{candidate(1, "carol", 0, 0, 4), candidate(2, "alice", 0, 0, 1),
                                   candidate(3, "carol", 0, 0, 1), candidate(4, "alice", 0, 0, 3),
                                   candidate(5, "carol", 0, 0, 2), candidate(6, "alice", 0, 0, 2)};
  struct Row {
    int req;
    std::vector<int> order;
  };
  // alice: 1 (weight 1), 3 (weight 3), 5 (weight 2); carol after them by id.
  const Row rows[] = {{2, {5, 3, 1, 0, 2, 4}}, {1, {1, 5, 3, 0, 2, 4}}, {9, {3, 5, 1, 0, 2, 4}}};
  for (const Row& r : rows) {
    SCOPED_TRACE("req " + std::to_string(r.req));
    UserRec_tasksRunning_Sorter s(scheduled, positionsOf(steps), r.req);
    s.compute_step_inits(true);
    s.sort();
    const std::vector<int> got = order(s);
    EXPECT_EQ(got, r.order);
    std::vector<int> place(got.size());
    for (size_t i = 0; i < got.size(); i++) place[static_cast<size_t>(got[i])] = static_cast<int>(i);
    for (StepPosition& a : positions_)
      for (StepPosition& b : positions_) {
        const bool own = a.step->user_rec == scheduled->user_rec;
        if (!own) {
          EXPECT_FALSE(s(&a, &b)) << a.index << " before " << b.index;
        }
        if (s(&a, &b)) {
          EXPECT_LT(place[static_cast<size_t>(a.index)], place[static_cast<size_t>(b.index)])
              << a.index << " before " << b.index;
        }
      }
    // An own candidate against another user's goes by weight: 1 (weight 1) before 2 (weight 1)
    // by id, 3 (weight 3) before 0 (weight 4) only where 3 covers req and 4 is more.
    EXPECT_TRUE(s(&positions_[1], &positions_[2]));
    EXPECT_EQ(s(&positions_[3], &positions_[0]), r.req <= 3);
  }
}

// The floating-resource sorter weighs each candidate by what its step holds of the resource
// (its amount per task times its initiators) against the amount missing; a step that does not
// ask for the resource holds 0 and goes after every step that holds some.
TEST_F(HardSorters, TheFloatingSorterWeighsWhatEachStepHoldsAndPutsANonHolderLast) {
  auto holding = [&](int number, int64_t perTask, int instances) {
    cmStep* s = candidate(number, "alice", 0, 0, instances);
    if (perTask > 0) {
      auto* t = new Task();
      t->addResourceReq("licA", perTask);
      s->nodes.at(0)->tasks.append(t);
    }
    return s;
  };
  cmStep* scheduled = candidate(9, "alice");
  const std::vector<cmStep*> steps{holding(1, 0, 1), holding(2, 2, 1), holding(3, 5, 1), holding(4, 1, 3)};
  struct Row {
    uint64_t missing;
    std::vector<int> order;
  };
  // Amounts 0, 2, 5, 3.
  const Row rows[] = {{4, {2, 3, 1, 0}}, {3, {3, 2, 1, 0}}, {2, {1, 3, 2, 0}}, {9, {2, 3, 1, 0}}};
  for (const Row& r : rows) {
    SCOPED_TRACE("missing " + std::to_string(r.missing));
    QvResource_floating_Sorter s(scheduled, positionsOf(steps), 1, "licA", r.missing);
    s.compute_step_inits(true);
    s.compute_step_res();
    s.sort();
    EXPECT_EQ(order(s), r.order);
    std::vector<std::string> amounts;
    for (StepPosition& p : positions_) amounts.push_back(s.getWeightString(&p).c_str());
    EXPECT_EQ(amounts, (std::vector<std::string>{"0", "2", "5", "3"}));
  }
}

}  // namespace
