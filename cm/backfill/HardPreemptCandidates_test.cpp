// Preemption by class rule under the backfill scheduler, the candidates: by which state and rule
// a running or parked step becomes a candidate of a search, the order the sorters and their merge
// give the candidates, and the floating licences a victim counts as freed.
#include "cm/backfill/testing/HardPreemptFixture.h"

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cm/backfill/HardSorters.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"

namespace {

using hard_preempt_test::HardPreempt;

// The accounting methods' names, as the traces print them; a value no caller passes is
// UNDEFINED.
TEST(BackfillPreemptMethod, EachMethodHasItsNameAndAnyOtherValueIsUndefined) {
  struct Row {
    int method;
    const char* name;
  } rows[] = {{BF_SUSPEND, "SUSPEND"},
              {BF_TERMINATE, "TERMINATE"},
              {BF_ASSIGN_STEP, "ASSIGN_STEP"},
              {BF_ASSIGN_SUSPENDED_STEP, "ASSIGN_SUSPENDED_STEP"},
              {4, "UNDEFINED"},
              {-1, "UNDEFINED"},
              {INT_MAX, "UNDEFINED"}};
  for (const Row& r : rows) EXPECT_STREQ(backfillPreemptMethodName(r.method), r.name) << r.method;
}

// The state rules by which a running step becomes a candidate.
TEST(PreemptCandidateRule, ByStateListsAndSuspendability) {
  struct Case {
    int state;
    bool toBePreempted, preemptPending, released;
    int ruleMethod;
    bool suspendable;
    int expected;
  };
  const Case cases[] = {
      {STATE_PENDING, false, false, false, PREEMPT_SUSPEND, true, BF_SUSPEND},
      {STATE_RUNNING, false, false, false, PREEMPT_SUSPEND, true, BF_SUSPEND},
      {STATE_RUNNING, false, false, false, PREEMPT_VACATE, true, BF_TERMINATE},
      {STATE_RUNNING, false, false, false, PREEMPT_SUSPEND, false, -1},
      {STATE_STARTING, true, false, false, PREEMPT_SUSPEND, true, -1},
      {STATE_STARTING, false, false, false, PREEMPT_SUSPEND, true, BF_SUSPEND},
      {STATE_RESUME_PENDING, true, false, false, PREEMPT_SUSPEND, true, -1},
      {STATE_COMPLETE_PENDING, false, true, false, PREEMPT_VACATE, true, -1},
      {STATE_VACATE_PENDING, false, false, true, PREEMPT_VACATE, true, -1},
      {STATE_REMOVE_PENDING, false, false, false, PREEMPT_SUSPEND, true, BF_TERMINATE},
      {STATE_IDLE, false, false, false, PREEMPT_SUSPEND, true, -1},
      {STATE_PREEMPTED, false, false, false, PREEMPT_VACATE, true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(step_state::name(k.state)) + " method " + std::to_string(k.ruleMethod));
    EXPECT_EQ(preemptCandidateMethod("s", k.state, k.toBePreempted, k.preemptPending, k.released, k.ruleMethod,
                                     k.suspendable),
              k.expected);
  }
}

TEST(JobSortHeuristicOrder, WeightsUnderANeedAndTies) {
  // Values meeting the need first, smallest first; then the others, largest first.
  const std::vector<int64_t> weights{2, 5, 4, 7, 1};
  std::vector<PreemptCandidate*> none(weights.size(), nullptr);
  EXPECT_EQ(JobSortHeuristic::orderByWeight(4, weights, none, false), (std::vector<int>{2, 1, 3, 0, 4}));
  struct Tie {
    int countA, countB;
    time_t timeA, timeB;
    const char* first;
  };
  cmStep a, b;
  a.setNumber(1);
  b.setNumber(2);
  const Tie ties[] = {
      {0, 1, 50, 10, "a"}, {2, 1, 10, 50, "b"}, {1, 1, 10, 50, "a"}, {1, 1, 60, 50, "b"}, {1, 1, 50, 50, "a"}};
  for (const Tie& t : ties) {
    a.preempt_count = t.countA;
    b.preempt_count = t.countB;
    a.preempt_time = t.timeA;
    b.preempt_time = t.timeB;
    EXPECT_EQ(JobSortHeuristic::greater_than_heuristic_2(&a, &b), std::string(t.first) == "a");
    EXPECT_EQ(JobSortHeuristic::greater_than_heuristic_2(&b, &a), std::string(t.first) == "b");
  }
}

TEST_F(HardPreempt, TheSortersAndTheMergeAreTheSameWithinASecond) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  running(2, b, "low");
  running(3, cc, "low");
  cmStep* h = idle(4, "high", 2);
  c_->lockQueues("test");
  // No fatal check while the queues are locked: every path must reach the unlock.
  if (PreemptSpace space(h); space.retrieveResourceContainers() != 3) {
    ADD_FAILURE() << "three candidates expected\n" << log();
  } else {
    std::vector<PreemptCandidate*> one{space.candidates[0]};
    JobSortHeuristic single(h, one);
    EXPECT_TRUE(single.sorterNames().empty()) << "one candidate is left alone";
    JobSortHeuristic first(h, space.candidates);
    EXPECT_EQ(first.sorterNames(), (std::vector<string>{"ALL_ENOUGH_Sorter", "NumberNodes_Sorter"}));
    EXPECT_EQ(count("BF PR: JSH - no global constraints found"), 1) << log();
    // Equal weights everywhere: the merge gives the steps' own order.
    first.sort();
    std::vector<std::string> order;
    for (PreemptCandidate* p : space.candidates) order.push_back(p->name().c_str());
    EXPECT_EQ(order, (std::vector<std::string>{"hostA.1.0", "hostA.2.0", "hostA.3.0"}));
  }
  c_->unlockQueues("test");
}

// The constraints the waiting step runs into each add their sorter: its owners' task limits
// (the owner's candidates first, none for an excess of exactly 0) and a floating resource it
// asks more of than the cluster has (candidates by what they hold of it).
class HardPreemptSorters : public HardPreempt {
 protected:
  std::string moreConfig() const override { return "FLOATING_RESOURCES = licA(10)\n"; }
  static void asks(cmStep* s, int64_t lic) {
    auto* t = new Task();
    t->addResourceReq("licA", lic);
    s->nodes.at(0)->tasks.append(t);
  }
};

TEST_F(HardPreemptSorters, EachConstraintAddsItsSorter) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  // The candidates in their space order: alice's, bob's, alice's.
  cmStep* a1 = running(1, b, "low");
  cmStep* b2 = running(2, b, "low", "bob");
  running(3, cc, "low");
  asks(b2, 3);
  cmStep* h = idle(4, "high", 2);
  ASSERT_NE(h->user_rec, nullptr);
  ASSERT_NE(h->group_rec, nullptr);
  ASSERT_NE(a1->user_rec, b2->user_rec);
  ASSERT_EQ(a1->group_rec, b2->group_rec);
  struct Case {
    const char* name;
    int userMax, groupMax;  // -1: no limit
    int64_t lic;            // per task of the waiting step (0: none asked)
    std::vector<string> sorters;
    std::vector<std::vector<int>> orders;  // of the constraint sorters, by position
    const char* line;
  };
  // alice holds 2 tasks and asks 2; alice and bob share the default group (3 tasks).
  const Case cases[] = {
      {"no_constraint", -1, -1, 0, {"ALL_ENOUGH_Sorter", "NumberNodes_Sorter"}, {}, "no global constraints found"},
      {"user_excess_of_exactly_0", 4, -1, 0, {"ALL_ENOUGH_Sorter", "NumberNodes_Sorter"}, {}, nullptr},
      {"user_excess_of_1",
       3,
       -1,
       0,
       {"UserRec_tasksRunning_Sorter", "ALL_ENOUGH_Sorter", "NumberNodes_Sorter"},
       {{0, 2, 1}},
       "too many user_rec->cur_total_tasks (need 1 more)"},
      {"group_excess_of_2",
       -1,
       3,
       0,
       {"GroupRec_tasksRunning_Sorter", "ALL_ENOUGH_Sorter", "NumberNodes_Sorter"},
       {{0, 1, 2}},
       "too many group_rec->cur_total_tasks (need 2 more)"},
      // bob's step holds 3 of the 10 there are, which leaves 7: 2 x 6 is short by 5, bob's
      // step comes first.
      {"floating_shortfall",
       -1,
       -1,
       6,
       {"QvResource_floating_Sorter", "ALL_ENOUGH_Sorter", "NumberNodes_Sorter"},
       {{1, 0, 2}},
       "too many QvResource(licA) used (need 12, but 7 is available)"},
      // 2 x 4 is within the total but not within what bob's step leaves.
      {"floating_within_the_total_short_of_what_is_left",
       -1,
       -1,
       4,
       {"QvResource_floating_Sorter", "ALL_ENOUGH_Sorter", "NumberNodes_Sorter"},
       {{1, 0, 2}},
       "too many QvResource(licA) used (need 8, but 7 is available)"},
      {"floating_within_what_is_left", -1, -1, 3, {"ALL_ENOUGH_Sorter", "NumberNodes_Sorter"}, {}, nullptr},
  };
  c_->lockQueues("test");
  // No fatal check while the queues are locked: every path must reach the unlock.
  if (PreemptSpace space(h); space.retrieveResourceContainers() != 3) {
    ADD_FAILURE() << "three candidates expected\n" << log();
  } else {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      h->user_rec->max_total_tasks = k.userMax;
      h->group_rec->max_total_tasks = k.groupMax;
      h->nodes.at(0)->tasks.clear();
      if (k.lic > 0) asks(h, k.lic);
      const int before = k.line != nullptr ? count(std::string("BF PR: JSH - ") + k.line) : 0;
      JobSortHeuristic heuristic(h, space.candidates);
      EXPECT_EQ(heuristic.sorterNames(), k.sorters);
      for (size_t i = 0; i < k.orders.size() && i < heuristic.sorterOrders().size(); i++)
        EXPECT_EQ(heuristic.sorterOrders()[i], k.orders[i]);
      if (k.line != nullptr) {
        EXPECT_EQ(count(std::string("BF PR: JSH - ") + k.line), before + 1) << log();
      }
    }
  }
  h->user_rec->max_total_tasks = -1;
  h->group_rec->max_total_tasks = -1;
  c_->unlockQueues("test");
}

// The merge picks a sorter at random for each place, from a generator seeded with the clock's
// seconds: with a floating shortfall the licence sorter puts bob's step first and the other two
// keep the steps' order, so which sorter is picked first decides the order. Two sorts within
// one second give the same order; the seconds after it give another order at least once. No
// candidate or one is left as it is, by no sorter.
TEST_F(HardPreemptSorters, TheMergeIsTheSameWithinASecondAndChangesWithTheSecond) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  cmStep* b2 = running(2, b, "low", "bob");
  running(3, cc, "low");
  asks(b2, 3);
  cmStep* h = idle(4, "high", 2);
  asks(h, 6);
  auto names = [](const std::vector<PreemptCandidate*>& v) {
    std::vector<std::string> out;
    for (PreemptCandidate* p : v) out.push_back(p->name().c_str());
    return out;
  };
  c_->lockQueues("test");
  // No fatal check while the queues are locked: every path must reach the unlock.
  if (PreemptSpace space(h); space.retrieveResourceContainers() != 3) {
    ADD_FAILURE() << "three candidates expected\n" << log();
  } else {
    const std::vector<PreemptCandidate*> spaceOrder = space.candidates;
    auto sorted = [&] {
      std::vector<PreemptCandidate*> v = spaceOrder;
      JobSortHeuristic heuristic(h, v);
      EXPECT_EQ(heuristic.sorterNames().size(), 3u);
      heuristic.sort();
      return names(v);
    };
    std::set<std::vector<std::string>> seen;
    for (int second = 0; second < 6; second++) {
      SCOPED_TRACE("second " + std::to_string(second));
      const std::vector<std::string> first = sorted();
      clock_.advance(400);
      EXPECT_EQ(sorted(), first) << "within the same second";
      clock_.advance(500);
      EXPECT_EQ(sorted(), first) << "within the same second";
      clock_.advance(100);
      EXPECT_TRUE(first == (std::vector<std::string>{"hostA.2.0", "hostA.1.0", "hostA.3.0"}) ||
                  first == (std::vector<std::string>{"hostA.1.0", "hostA.2.0", "hostA.3.0"}))
          << ::testing::PrintToString(first);
      seen.insert(first);
    }
    EXPECT_EQ(seen.size(), 2u) << "the seed changes with the second";
    std::vector<PreemptCandidate*> none;
    JobSortHeuristic empty(h, none);
    EXPECT_TRUE(empty.sorterNames().empty());
    empty.sort();
    EXPECT_TRUE(none.empty());
    std::vector<PreemptCandidate*> one{spaceOrder[1]};
    JobSortHeuristic single(h, one);
    EXPECT_TRUE(single.sorterNames().empty());
    single.sort();
    EXPECT_EQ(names(one), std::vector<std::string>{"hostA.2.0"});
  }
  c_->unlockQueues("test");
}

// A running step's floating licences: held while it runs, so a step short of them on a free
// machine waits; a victim the search counts as preempted frees them, so preempting it helps.
struct FloatingVictimCase {
  const char* name;
  const char* holderClass;
  int64_t held;    // licA the running step holds (of 10); the waiting step asks 5
  bool preempted;  // the holder is preempted for the waiting step
  bool startsNow;  // the waiting step starts at once on the free machine
};

class HardPreemptFloating : public HardPreemptSorters, public ::testing::WithParamInterface<FloatingVictimCase> {};

TEST_P(HardPreemptFloating, AVictimsFloatingLicencesCountAsFreed) {
  const FloatingVictimCase& k = GetParam();
  cmMachine* b = onPath("hostB", 1);
  onPath("hostC", 1);
  cmStep* holder = idle(1, k.holderClass, 1, 600);
  asks(holder, k.held);
  c_->lockQueues("test");
  b->lockMachine("test");
  c_->assign_step(b, holder, nullptr);
  b->unlockMachine("test");
  c_->start_step(holder);
  c_->dequeue_step(holder);
  holder->setState(STATE_RUNNING);
  c_->add_step_queue(holder);
  c_->unlockQueues("test");
  cmStep* h = idle(2, "high");
  asks(h, 5);
  cycle();
  const std::vector<std::string> expected =
      k.preempted ? std::vector<std::string>{"hostA.1.0 [hostA.2.0]"} : std::vector<std::string>{};
  EXPECT_EQ(preempts_, expected) << log();
  EXPECT_EQ(started(h), k.startsNow) << log();
  EXPECT_EQ(holder->state(), k.preempted ? STATE_PREEMPT_PENDING : STATE_RUNNING) << log();
  EXPECT_EQ(holder->preemptMarks().floating_released, 0);
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HardPreemptFloating, HardPreemptFloating,
    ::testing::Values(FloatingVictimCase{"enough_left_starts_beside_it", "low", 3, false, true},
                      FloatingVictimCase{"short_preempts_the_holder", "low", 8, true, false},
                      FloatingVictimCase{"short_and_the_holder_not_preemptable", "high", 8, false, false}),
    [](const ::testing::TestParamInfo<FloatingVictimCase>& i) { return std::string(i.param.name); });

// The owners' sorter: the owner's candidates first, by weight under the need (ties by the
// steps), then the others by the steps alone.
TEST_F(HardPreempt, TheOwnersCandidatesComeFirst) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  running(2, b, "low");
  running(3, cc, "low");
  cmStep* h = idle(4, "high", 2);
  struct Case {
    int64_t need;
    std::vector<int64_t> weights;
    std::vector<bool> own;
    std::vector<int> order;
  };
  const Case cases[] = {
      {3, {2, 9, 4}, {true, false, true}, {2, 0, 1}},   {1, {5, 1, 1}, {false, true, false}, {1, 0, 2}},
      {2, {3, 3, 1}, {true, true, true}, {0, 1, 2}},    {2, {1, 3, 3}, {true, true, true}, {1, 2, 0}},
      {2, {1, 3, 3}, {false, false, false}, {0, 1, 2}},
  };
  c_->lockQueues("test");
  if (PreemptSpace space(h); space.retrieveResourceContainers() != 3) {
    ADD_FAILURE() << "three candidates expected\n" << log();
  } else {
    for (const Case& k : cases)
      EXPECT_EQ(JobSortHeuristic::ownersFirst(k.need, k.weights, k.own, space.candidates), k.order);
  }
  c_->unlockQueues("test");
}

// Running steps as candidates of a search, one row each: a step of a class the rule names is a
// candidate by the rule's method (SUSPEND while it may be suspended, TERMINATE once it is
// ending); the others are skipped with the retrieval's trace line (none for a class no rule
// names, none for a step listed to be preempted once its resume is reported, and none for a
// completing or rejected step, which no longer counts as holding its machine).
TEST_F(HardPreempt, ARunningStepIsACandidateByItsHoldingsFlagsAndState) {
  cmMachine* b = onPath("hostB", 8);
  // A parked step waiting for r, whose preemption vacates it.
  int parkedNumber = 90;
  auto vacatedFor = [this, b, &parkedNumber](cmStep* r) {
    r->setSuspendable(true);
    cmStep* parked = idle(parkedNumber++, "high");
    PreemptCandidate cand(r, PREEMPT_ALL, PREEMPT_VACATE, BF_TERMINATE);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    c_->lockQueues("test");
    coll()->addStartingCMStep(parked, {&cand}, {b});
    c_->unlockQueues("test");
  };
  struct Case {
    const char* name;
    const char* cls;
    std::function<void(cmStep*)> change;
    const char* line;  // the retrieval's trace for it, after "BF PR: " (%s: the step's id)
    int method;        // -1: not a candidate
  };
  const Case cases[] = {
      {"running", "low", [](cmStep* r) { r->setSuspendable(true); }, "  - %s(r,Running) in A rule, using SUSPEND",
       BF_SUSPEND},
      {"no multiprogramming level", "low", [](cmStep* r) { r->mpl_id = -1; },
       "retrieveResourceContainers() skip Running step %s mplID=-1 resourcesPreempted=F", -1},
      {"resources already preempted", "low", [](cmStep* r) { r->preemptMarks().resources_released = 1; },
       "retrieveResourceContainers() skip Running step %s mplID=0 resourcesPreempted=T", -1},
      {"not preemptable", "low", [](cmStep* r) { r->preemptable = 0; },
       "retrieveResourceContainers() skip non-preemptable step %s", -1},
      {"bound to a reservation", "low", [](cmStep* r) { r->reservationId = "hostA.r.1"; },
       "retrieveResourceContainers() skip step %s which is bound to a reservation.", -1},
      {"not suspendable under a SUSPEND rule", "low", [](cmStep* r) { r->setSuspendable(false); },
       "retrieveResourceContainers() skip non-suspendable step %s", -1},
      {"being vacated", "low",
       [](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_VACATE_PENDING);
       },
       "  - %s(r,Vacate Pending) in A rule, using TERMINATE", BF_TERMINATE},
      {"being vacated for a parked step", "low", vacatedFor,
       "retrieveResourceContainers() skip on preempt list step %s", -1},
      {"completing once ordered preempted for a parked step", "low",
       [vacatedFor](cmStep* r) {
         vacatedFor(r);
         r->setState(STATE_COMPLETE_PENDING);
       },
       nullptr, -1},
      {"rejected once ordered preempted for a parked step", "low",
       [vacatedFor](cmStep* r) {
         vacatedFor(r);
         r->setState(STATE_REJECT_PENDING);
       },
       nullptr, -1},
      {"being removed once ordered preempted for a parked step", "low",
       [vacatedFor](cmStep* r) {
         vacatedFor(r);
         r->setState(STATE_REMOVE_PENDING);
       },
       "retrieveResourceContainers() skip on preempt list step %s", -1},
      {"pending", "low",
       [](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_PENDING);
       },
       "  - %s(r,Pending) in A rule, using SUSPEND", BF_SUSPEND},
      {"starting", "low",
       [](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_STARTING);
       },
       "  - %s(r,Starting) in A rule, using SUSPEND", BF_SUSPEND},
      {"resuming and listed to be preempted once resumed", "low",
       [this](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_RESUME_PENDING);
         if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
         coll()->preemptStep(r, nullptr, PREEMPT_SUSPEND, BF_SUSPEND);
         EXPECT_TRUE(coll()->findToBePreemptedStep(r));
       },
       nullptr, -1},
      {"already suspended", "low",
       [](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_PREEMPTED);
       },
       "retrieveResourceContainers() skip Preempted step %s", -1},
      {"of a class no rule names", "high", [](cmStep* r) { r->setSuspendable(true); }, nullptr, -1},
  };
  int number = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* r = running(number++, b, k.cls);
    ASSERT_EQ(r->mpl_id, 0);
    const int state = r->state();
    k.change(r);
    cmStep* searching = idle(number++, "high");
    const size_t mark = log().size();
    PreemptCandidate* found = nullptr;
    std::string trace;
    {
      PreemptSpace space(searching);
      space.retrieveResourceContainers();
      trace = log().substr(mark);
      for (PreemptCandidate* p : space.candidates)
        if (p->step == r) {
          found = p;
          EXPECT_EQ(p->method, k.method);
        }
      EXPECT_EQ(found != nullptr, k.method >= 0) << trace;
    }
    const std::string rid = r->id().c_str();
    if (k.line != nullptr) {
      std::string line = std::string("BF PR: ") + k.line + "\n";
      line.replace(line.find("%s"), 2, rid);
      EXPECT_NE(trace.find(line), std::string::npos) << line << trace;
    } else {
      EXPECT_EQ(trace.find(rid + "(r,"), std::string::npos) << trace;
      EXPECT_EQ(trace.find("step " + rid), std::string::npos) << trace;
    }
    // Out of the way of the next row.
    if (coll() != nullptr) coll()->clear();
    r->setState(state);
    c_->lockQueues("test");
    c_->release_machines(r);
    c_->unlockQueues("test");
  }
}

// Parked steps as candidates of a search: one of a class the searching step may preempt is a
// starting candidate ending at now plus its limit; the others are skipped as the trace says.
// Counting it gives its booking back, taking it back books it again.
TEST_F(HardPreempt, AParkedStepIsACandidateByItsStateAndRule) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* holder = running(1, b, "high");
  const int now = static_cast<int>(qv_time());
  ResourceAmountTime::get().systemTimeAtVirtualSpace[0] = now;
  struct Case {
    const char* name;
    const char* cls;
    int state;
    int preemptable;
    const char* reservation;
    int64_t limit;
    const char* line;  // the retrieval's trace for it
    int end;           // expected end when listed, else 0
  };
  const Case cases[] = {
      {"idle", "low", STATE_IDLE, 1, "", 300, "(s) is in A rule for current step", now + 300},
      {"a limit past the end of time", "low", STATE_IDLE, 1, "", int64_t{1} << 40, "(s) is in A rule", INT_MAX},
      {"being removed", "low", STATE_REMOVE_PENDING, 1, "", 300, "skip remove-pending step", 0},
      {"not preemptable", "low", STATE_IDLE, 0, "", 300, "skip non-preemptable step", 0},
      {"bound to a reservation", "low", STATE_IDLE, 1, "hostA.r.1", 300, "which is bound to a reservation", 0},
      {"of a class the rule leaves out", "high", STATE_IDLE, 1, "", 300, nullptr, 0},
  };
  int number = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* parked = idle(number++, k.cls, 1, k.limit);
    {
      PreemptCandidate cand(holder, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
      if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
      coll()->addStartingCMStep(parked, {&cand}, {b});
    }
    ASSERT_TRUE(coll()->isStarting(parked));
    const JobStartPreemptCollection::Booked booked = coll()->bookedOn(parked, b);
    parked->setState(k.state);
    parked->preemptable = k.preemptable;
    parked->reservationId = k.reservation;
    cmStep* searching = idle(number++, "high");
    const size_t mark = log().size();
    {
      PreemptSpace space(searching);
      space.retrieveResourceContainers();
      const std::string trace = log().substr(mark);
      PreemptCandidate* found = nullptr;
      for (PreemptCandidate* p : space.candidates)
        if (p->step == parked) found = p;
      ASSERT_EQ(found != nullptr, k.end != 0) << trace;
      const std::string pid = parked->id().c_str();
      if (k.line != nullptr) {
        EXPECT_NE(trace.find(k.line), std::string::npos) << trace;
        EXPECT_NE(trace.find(pid), std::string::npos) << trace;
      } else {
        EXPECT_EQ(trace.find(pid), std::string::npos) << trace;
      }
      if (found != nullptr) {
        EXPECT_TRUE(found->starting);
        EXPECT_EQ(found->expectedEnd, k.end);
        const Counts before = counts(b);
        space.setIndex(static_cast<int>(space.candidates.size()) - 1);
        EXPECT_EQ(coll()->bookedOn(parked, b), (JobStartPreemptCollection::Booked{}));
        EXPECT_EQ(counts(b).low, before.low - booked.classUse);
        space.setIndex(-1);
        EXPECT_EQ(coll()->bookedOn(parked, b), booked);
        EXPECT_TRUE(counts(b) == before);
      }
    }
    EXPECT_EQ(PreemptCandidate::outstanding(), 0);
    parked->setState(STATE_IDLE);
    parked->preemptable = 1;
    parked->reservationId = "";
    coll()->clear();
  }
}

// A parked step whose booking is all that keeps the searching step off a machine is dropped
// from the collection, not preempted: no order names it, it stays idle, and the searching step
// starts on the machine at once.
TEST_F(HardPreempt, AParkedCandidateTheSearchNeedsIsCancelledNotPreempted) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* l2 = running(1, cc, "low");
  cmStep* parked = idle(2, "low", 2);
  {
    PreemptCandidate cand(l2, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    JobStartPreemptCollection::me->scheduler = hard();
    coll()->addStartingCMStep(parked, {&cand}, {b, cc});
  }
  ASSERT_TRUE(coll()->isStarting(parked));
  ASSERT_EQ(coll()->bookedOn(parked, b), (JobStartPreemptCollection::Booked{1, 1, 1}));
  ASSERT_EQ(b->freeStarters(), 0);
  const size_t preempts = preempts_.size(), terminates = terminates_.size();
  cmStep* h = idle(3, "high");
  cycle();
  const std::string pid = parked->id().c_str();
  EXPECT_EQ(count("BF PR:   - " + pid + "(s) is in A rule for current step"), 1) << log();
  EXPECT_EQ(count("BF PR: PREEMPT_STARTING_CMSTEP(" + pid + ")"), 1) << log();
  EXPECT_FALSE(coll()->isStarting(parked));
  EXPECT_EQ(parked->state(), STATE_IDLE);
  EXPECT_EQ(preempts_.size(), preempts) << "nothing is ordered for a parked step\n" << log();
  EXPECT_EQ(terminates_.size(), terminates) << log();
  EXPECT_TRUE(started(h)) << log();
  ASSERT_EQ(h->run_mach_count, 1);
  EXPECT_EQ(h->run_mach[0], b);
  EXPECT_EQ(b->runClass("low")->used, 0) << "the parked step's booking went with it";
  EXPECT_EQ(b->runClass("high")->used, 1);
  EXPECT_EQ(b->steps_running, 1);
  EXPECT_EQ(l2->state(), STATE_PREEMPT_PENDING) << "its own preemption goes on";
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// The machine-count sorter counts a parked candidate by the machines of its placement: a
// parked step placed on two machines covers a two-machine step alone and comes before a
// running step holding one.
TEST_F(HardPreempt, TheMachineCountSorterCountsAParkedCandidatesPlacement) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 2);
  cmStep* one = running(1, b, "low");
  cmStep* parked = idle(2, "low", 2);
  {
    PreemptCandidate cand(one, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b, cc});
  }
  ASSERT_EQ(coll()->placementSize(parked), 2);
  cmStep* h = idle(3, "high", 2);
  std::vector<PreemptCandidate*> cands{new PreemptCandidate(one, PREEMPT_ALL, PREEMPT_SUSPEND, BF_TERMINATE),
                                       new PreemptCandidate(parked, PREEMPT_ALL, 0)};
  JobSortHeuristic heuristic(h, cands);
  ASSERT_FALSE(heuristic.sorterNames().empty());
  EXPECT_EQ(heuristic.sorterNames().back(), "NumberNodes_Sorter");
  EXPECT_EQ(heuristic.sorterOrders().back(), (std::vector<int>{1, 0}));
  for (PreemptCandidate* p : cands) delete p;
}

// The machine-count sorter measures the candidates against the most machines the waiting step
// may use: a candidate that frees that many alone comes first, then the smaller ones largest
// first. A running candidate holds one machine, a parked one is placed on two.
TEST_F(HardPreempt, TheMachineCountSorterMeasuresAgainstTheStepsMaximumMachines) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 2);
  cmStep* one = running(1, b, "low");
  cmStep* parked = idle(2, "low", 2);
  parkBehind(parked, one, {b, cc});
  ASSERT_EQ(coll()->placementSize(parked), 2);
  cmStep* h = idle(3, "high", 2);
  struct Case {
    const char* name;
    int min, max;            // the waiting step's machines
    std::vector<int> order;  // 0: the running candidate, 1: the parked one
  };
  const Case cases[] = {
      // Measured against the minimum, both would cover one machine and the smaller go first.
      {"one_to_two_the_candidate_freeing_two_first", 1, 2, {1, 0}},
      {"exactly_two", 2, 2, {1, 0}},
      {"exactly_one_both_cover_it_the_smaller_first", 1, 1, {0, 1}},
      {"one_to_three_neither_covers_it_the_larger_first", 1, 3, {1, 0}},
  };
  std::vector<PreemptCandidate*> cands{new PreemptCandidate(one, PREEMPT_ALL, PREEMPT_SUSPEND, BF_TERMINATE),
                                       new PreemptCandidate(parked, PREEMPT_ALL, 0)};
  Node* n = h->nodes.at(0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    n->minInstances = k.min;
    n->maxInstances = k.max;
    JobSortHeuristic heuristic(h, cands);
    ASSERT_FALSE(heuristic.sorterNames().empty());
    EXPECT_EQ(heuristic.sorterNames().back(), "NumberNodes_Sorter");
    EXPECT_EQ(heuristic.sorterOrders().back(), k.order);
  }
  n->minInstances = n->maxInstances = 2;
  for (PreemptCandidate* p : cands) delete p;
}

// The ALL-before-ENOUGH sorter: a candidate the waiting step's class preempts by an ALL rule
// weighs 1; one it preempts by an ENOUGH rule, one of its own class and one of a class its
// rules do not name weigh 0 and follow in tie-break order.
class HardPreemptAllEnough : public HardPreempt {
 protected:
  std::string rule() const override { return "ALL:su { low } ENOUGH:su { other }"; }
  std::string adminFile() const override { return HardPreempt::adminFile() + "mid: type = class\n"; }
};

TEST_F(HardPreemptAllEnough, OnlyACandidateOfAnAllRuleWeighsOne) {
  // Only the classes count: the candidates need not run.
  const std::vector<cmStep*> steps{idle(1, "other"), idle(2, "high"), idle(3, "low"), idle(4, "mid")};
  cmStep* h = idle(5, "high");
  std::vector<StepPosition> at(steps.size());
  std::vector<StepPosition*> positions;
  for (size_t i = 0; i < steps.size(); i++) {
    at[i] = {steps[i], static_cast<int>(i), false};
    positions.push_back(&at[i]);
  }
  ALL_ENOUGH_Sorter s(h, positions);
  s.sort();
  std::vector<int> order;
  for (StepPosition* p : s) order.push_back(p->index);
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1, 3}));
  std::vector<std::string> weights;
  for (StepPosition& p : at) weights.push_back(s.getWeightString(&p).c_str());
  EXPECT_EQ(weights, (std::vector<std::string>{"0", "0", "1", "0"}));
  EXPECT_EQ(s.sorterName(), string("ALL_ENOUGH_Sorter req=1"));
  // The heuristic's own ALL_ENOUGH order (the one before the machine count) is the same.
  std::vector<PreemptCandidate*> cands;
  for (cmStep* st : steps) cands.push_back(new PreemptCandidate(st, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND));
  {
    JobSortHeuristic heuristic(h, cands);
    const std::vector<string>& names = heuristic.sorterNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "ALL_ENOUGH_Sorter");
    EXPECT_EQ(heuristic.sorterOrders()[names.size() - 2], order);
  }
  for (PreemptCandidate* p : cands) delete p;
}

}  // namespace
