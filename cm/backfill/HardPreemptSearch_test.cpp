// Preemption by class rule under the backfill scheduler, the search: which prefix of the
// candidates it orders preempted and which it leaves running (ALL and ENOUGH rules, the pruning
// test, host lists), when preemption cannot help, and how the search's counting meets the top
// dog's start and the placement. Orders to the schedd are caught by the order sinks.
#include "cm/backfill/testing/HardPreemptFixture.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/TrackerDumps.h"
#include "lib/ResourceAmount.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"

namespace {

using hard_preempt_test::HardPreempt;

// The search: three low steps hold hostB (two) and hostC (one); a high step needs both
// machines. Preempting the first two in the candidates' order (by id here) is not enough, all
// three are; pruning keeps an ENOUGH candidate it still fits beside, never an ALL candidate on
// a machine it shares.
class HardPreemptEnough : public HardPreempt {
  std::string rule() const override { return "ENOUGH:su { low }"; }
};

TEST_F(HardPreempt, AnAllRuleOnSharedMachinesPreemptsTheWholePrefix) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* l1 = running(1, b, "low");
  cmStep* l2 = running(2, b, "low");
  cmStep* l3 = running(3, cc, "low");
  cmStep* h = idle(4, "high", 2);
  cycle();
  EXPECT_EQ(count("BF PR: PREEMPT. Preemption helps!!!!"), 1) << log();
  EXPECT_EQ(preempts_,
            (std::vector<std::string>{"hostA.1.0 [hostA.4.0]", "hostA.2.0 [hostA.4.0]", "hostA.3.0 [hostA.4.0]"}));
  for (cmStep* l : {l1, l2, l3}) EXPECT_EQ(l->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(h->state(), STATE_IDLE);
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.1.0", "hostA.2.0", "hostA.3.0"}));
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// A step that took its machine alone holds the machine's exclusive use while it runs: the
// preemption search counts it off with the step's other holdings, so a step that would share
// the machine preempts it; the exclusive use is held again once the search is done, until the
// preemption is reported, and then given back.
TEST_F(HardPreempt, AStepThatTookItsMachineAloneIsPreemptedForOneThatWouldShareIt) {
  cmMachine* b = onPath("hostB", 2);
  cmStep* l = running(1, b, "low", "alice", Step::NOT_SHARED);
  ASSERT_EQ(b->exclusive_use, 1);
  cmStep* h = idle(2, "high");
  cycle();
  EXPECT_EQ(preempts_, (std::vector<std::string>{"hostA.1.0 [hostA.2.0]"})) << log();
  EXPECT_EQ(l->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.1.0"}));
  EXPECT_EQ(b->exclusive_use, 1);
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
  c_->lockQueues("test");
  l->preempt_used_resources();
  c_->unlockQueues("test");
  EXPECT_EQ(b->exclusive_use, 0);
  EXPECT_EQ(b->steps_running, 0);
}

TEST_F(HardPreemptEnough, AnEnoughCandidateTheStepFitsBesideKeepsRunning) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* l1 = running(1, b, "low");
  running(2, b, "low");
  running(3, cc, "low");
  const Counts bBefore = counts(b), cBefore = counts(cc);
  cmStep* h = idle(4, "high", 2);
  cycle();
  EXPECT_EQ(preempts_, (std::vector<std::string>{"hostA.2.0 [hostA.4.0]", "hostA.3.0 [hostA.4.0]"})) << log();
  EXPECT_EQ(l1->state(), STATE_RUNNING) << "the step fits beside it";
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.2.0", "hostA.3.0"}));
  // Nothing the search counted off is left off: the preempted steps still hold their machines
  // until the schedd reports them preempted. The parked step books only the initiator of its
  // own class on each machine: the steps and tasks there are the preempted steps'.
  using Booked = JobStartPreemptCollection::Booked;
  EXPECT_EQ(coll()->bookedOn(h, b), (Booked{1, 0, 0}));
  EXPECT_EQ(coll()->bookedOn(h, cc), (Booked{1, 0, 0}));
  EXPECT_TRUE(counts(b) == (Counts{bBefore.steps, bBefore.tasks, bBefore.low, bBefore.high + 1}));
  EXPECT_TRUE(counts(cc) == (Counts{cBefore.steps, cBefore.tasks, cBefore.low, cBefore.high + 1}));
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
  // The machines' counts still add up from the steps that hold them.
  c_->lockQueues("test");
  EXPECT_FALSE(PreemptResourcesTracker::printAnalysis(*c_));
  c_->unlockQueues("test");
  EXPECT_EQ(count("BF PR: Analysis for machine hostB:\n"), 1) << log();
  EXPECT_EQ(count("BF PR:   steps_running  (computed, real) = (2, 2)\n"), 1) << log();
  EXPECT_EQ(count("ERROR!!!"), 0) << log();
}

// The pruning test judges a step not running yet on its placement's machines: one that wants
// its machines alone keeps no candidate running on them. Shared: l1 leaves room on hostB;
// l2 beside l1 (or l3 on hostC) leaves the step's class one free initiator for its two tasks
// (free initiators count no more than free starters). Exclusive: each step on hostB fails the
// exclusive check there, l3 leaves the class short as before.
struct PruneCase {
  const char* name;
  bool exclusive;
  std::vector<std::string> preempted;
  int solutions;     // "There is solution." lines
  int exclusiveOnB;  // exclusive-use failures on hostB
  int classShort;    // the class's free initiators short of the step's two tasks
};

class HardPreemptPrune : public HardPreemptEnough, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(HardPreemptPrune, KeptCandidatesAreJudgedOnThePlacementsMachines) {
  const PruneCase& k = GetParam();
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  std::vector<cmStep*> low{running(1, b, "low"), running(2, b, "low"), running(3, cc, "low")};
  cmStep* h = idle(4, "high", 2, 60, "alice", [&k](cmStep* s, Node*) {
    if (k.exclusive) s->nodeUsage = Step::NOT_SHARED;
  });
  cycle();
  std::vector<std::string> expected;
  for (const std::string& id : k.preempted) expected.push_back(id + " [hostA.4.0]");
  EXPECT_EQ(preempts_, expected) << log();
  for (cmStep* l : low) {
    const bool victim = std::find(k.preempted.begin(), k.preempted.end(), l->id().c_str()) != k.preempted.end();
    EXPECT_EQ(l->state(), victim ? STATE_PREEMPT_PENDING : STATE_RUNNING) << l->id().c_str();
  }
  EXPECT_EQ(waitList(h), k.preempted);
  EXPECT_EQ(count("BF PR: req="), 3) << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements(hostA.4.0) - There is solution.\n"), k.solutions) << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements() - machine::exclusive overbooked (mach=hostB step needs "
                  "exclusive=TRUE"),
            k.exclusiveOnB)
      << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs 2 "
                  "req=0 max=1)\n"),
            k.classShort)
      << log();
  // What the test kept, the placement confirmed.
  EXPECT_EQ(count("does not fit beside the"), 0) << log();
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(Prune, HardPreemptPrune,
                         ::testing::Values(PruneCase{"shared", false, {"hostA.2.0", "hostA.3.0"}, 1, 0, 2},
                                           PruneCase{
                                               "exclusive", true, {"hostA.1.0", "hostA.2.0", "hostA.3.0"}, 0, 2, 1}),
                         [](const ::testing::TestParamInfo<PruneCase>& i) { return std::string(i.param.name); });

TEST_F(HardPreempt, AnAllRuleOnSharedMachinesAsksNoPruningTest) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  running(2, b, "low");
  running(3, cc, "low");
  idle(4, "high", 2);
  cycle();
  EXPECT_EQ(preempts_.size(), 3u) << log();
  EXPECT_EQ(count("BF PR: req="), 0) << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements("), 0) << log();
}

// A single candidate that helps is preempted without a pruning test, under ENOUGH too.
TEST_F(HardPreemptEnough, ASingleCandidateIsPreemptedWithoutAPruningTest) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* l = running(1, b, "low");
  cmStep* h = idle(2, "high");
  cycle();
  EXPECT_EQ(count("BF PR: PREEMPT. Preemption helps!!!!"), 1) << log();
  EXPECT_EQ(preempts_, std::vector<std::string>{"hostA.1.0 [hostA.2.0]"});
  EXPECT_EQ(count("BF PR: req="), 0) << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements("), 0) << log();
  EXPECT_EQ(l->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(waitList(h), std::vector<std::string>{"hostA.1.0"});
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// A step with a host list preempts only what runs on the machines it names: hostB and hostC
// each hold one step (one starter each); the candidates' order would try hostB's first.
struct HostListPreemptCase {
  const char* name;
  const char* classes[2];  // of the steps on hostB and hostC
  std::vector<std::string> hosts;
  std::vector<std::string> preempted;
};

class HardPreemptHostList : public HardPreempt, public ::testing::WithParamInterface<HostListPreemptCase> {};

TEST_P(HardPreemptHostList, OnlyTheNamedMachinesStepsArePreempted) {
  const HostListPreemptCase& k = GetParam();
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* onB = running(1, b, k.classes[0]);
  cmStep* onC = running(2, cc, k.classes[1]);
  cmStep* h = idle(3, "high");
  while (h->nodes.count() < static_cast<int>(k.hosts.size())) {
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->initiatorCount = 1;
    h->nodes.append(n);
  }
  for (const std::string& host : k.hosts) h->host_list.push_back(host.c_str());
  if (k.hosts.size() > 1) h->type = Step::PARALLEL;
  cycle();
  std::vector<std::string> expected;
  for (const std::string& id : k.preempted) expected.push_back(id + " [hostA.3.0]");
  EXPECT_EQ(preempts_, expected) << log();
  for (cmStep* s : {onB, onC}) {
    const bool victim = std::find(k.preempted.begin(), k.preempted.end(), s->id().c_str()) != k.preempted.end();
    EXPECT_EQ(s->state(), victim ? STATE_PREEMPT_PENDING : STATE_RUNNING) << s->id().c_str();
  }
  EXPECT_EQ(waitList(h), k.preempted);
  EXPECT_EQ(h->state(), STATE_IDLE);
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HardHostList, HardPreemptHostList,
    ::testing::Values(HostListPreemptCase{"the_second_machine", {"low", "low"}, {"hostC"}, {"hostA.2.0"}},
                      HostListPreemptCase{"the_first_machine", {"low", "low"}, {"hostB"}, {"hostA.1.0"}},
                      HostListPreemptCase{
                          "both_machines", {"low", "low"}, {"hostC", "hostB"}, {"hostA.1.0", "hostA.2.0"}},
                      HostListPreemptCase{"a_step_the_rule_does_not_list", {"low", "high"}, {"hostC"}, {}},
                      HostListPreemptCase{"a_machine_outside_the_cluster", {"low", "low"}, {"nohost"}, {}}),
    [](const ::testing::TestParamInfo<HostListPreemptCase>& i) { return std::string(i.param.name); });

// When preemption cannot help the step stays idle and every count is as it was.
TEST_F(HardPreempt, WhenPreemptionCannotHelpNothingIsOrderedAndNothingIsLeftBooked) {
  struct Case {
    const char* name;
    const char* waitingClass;
    int machines;
    bool bound;
    const char* line;
  };
  const Case cases[] = {
      {"a class without PREEMPT_CLASS", "other", 1, false, "BF PR: PREEMPT. hostA.9.0 has no preempt rules defined."},
      {"a step bound to a reservation", "high", 1, true,
       "BF PR: PREEMPT. hostA.9.0 is bound to reservation; preemption disabled for it."},
      {"needing more machines than there are", "high", 3, false,
       "BF PR: PREEMPT. If P_s is preempted, still no solution."},
  };
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  running(2, cc, "low");
  const Counts bBefore = counts(b), cBefore = counts(cc);
  int number = 9;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* w = idle(number, k.waitingClass, k.machines);
    if (k.bound) w->reservationId = "hostA.1.r";
    ASSERT_NE(hard(), nullptr);
    c_->lockQueues("test");
    Step::writeLock(w, "test");
    cmStep* top = nullptr;
    EXPECT_FALSE(hard()->schedule_step_using_preemption(w, top));
    Step::unlock(w, "test");
    c_->unlockQueues("test");
    std::string line = k.line;
    if (line.find("hostA.9.0") != std::string::npos) line.replace(line.find("hostA.9.0"), 9, w->id().c_str());
    EXPECT_EQ(count(line), 1) << log();
    EXPECT_TRUE(preempts_.empty());
    EXPECT_TRUE(counts(b) == bBefore);
    EXPECT_TRUE(counts(cc) == cBefore);
    EXPECT_EQ(PreemptCandidate::outstanding(), 0);
    c_->lockQueues("test");
    c_->dequeue_step(w);
    w->setState(STATE_REMOVED);
    c_->unlockQueues("test");
    number++;
  }
}

TEST_F(HardPreempt, ThereIsNothingToPreemptWhenNoRunningStepIsOfAPreemptableClass) {
  cmMachine* b = onPath("hostB", 1);
  running(1, b, "high");
  cmStep* h = idle(2, "high");
  cycle();
  EXPECT_EQ(count("BF PR: PREEMPT. There is nothing to be preempted."), 1) << log();
  EXPECT_TRUE(preempts_.empty());
  EXPECT_EQ(h->state(), STATE_IDLE);
}

// A candidate set aside in real terms while the top dog's start is reckoned: at that start it
// stays counted when it would still run then, is off when the search counts it as ended there,
// and is off once (not twice) when the reckoning had counted it as ended already. Put back,
// every space is as it was.
TEST_F(HardPreempt, ACandidateIsCountedAtTheTopDogsStartAsTheSearchSeesItThere) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* low = running(1, b, "low");
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  rt.currentVirtualSpace = 0;
  auto spaces = [](const UseCount& n) { return std::vector<int>{n, n.valueAt(0), n.valueAt(1)}; };
  const std::vector<int> was = spaces(b->steps_running);
  ASSERT_EQ(was, (std::vector<int>{1, 1, 1}));
  struct Row {
    const char* what;
    int last;              // the search's last interfering space
    bool endedAtTopDog;    // the reckoning counted it as ended there
    std::vector<int> set;  // machine steps (real, v0, v1) while set aside
  } rows[] = {
      {"still runs at the top dog's start", 0, false, {0, 0, 1}},
      {"the search counts it ended there", 1, false, {0, 0, 0}},
      {"the reckoning counted it ended there", 1, true, {0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bool known = false, released = false;
    if (row.endedAtTopDog) {
      // As the reckoning's container does: ended in space 1, its holdings free there.
      hard()->releaseAtTopDogStart(low, known, released);
      rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 1;
      PreemptResourcesTracker::increaseVirtualResourcesBy(low, BF_TERMINATE);
      rt.currentVirtualSpace = 0;
    }
    rt.lastInterferingVirtualSpace = row.last;
    {
      PreemptCandidate cand(low, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
      cand.increaseVirtualResources();
      EXPECT_EQ(spaces(b->steps_running), row.set);
      EXPECT_EQ(spaces(low->user_rec->steps_running)[2], row.set[2]);
      cand.decreaseVirtualResources();
    }
    if (row.endedAtTopDog) {
      EXPECT_EQ(spaces(b->steps_running), (std::vector<int>{1, 1, 0}));
      rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 1;
      PreemptResourcesTracker::decreaseVirtualResourcesBy(low, BF_TERMINATE);
      rt.currentVirtualSpace = 0;
      hard()->takeBackAtTopDogStart(low, known, released);
    }
    EXPECT_EQ(spaces(b->steps_running), was);
    EXPECT_EQ(b->virtuallyPreemptedStepCount, 0);
  }
  rt.lastInterferingVirtualSpace = 0;
}

// A top dog of a class the waiting step may preempt does not hold it back: it starts now on
// the machine the top dog was to have, and the top dog's start is reckoned again.
TEST_F(HardPreempt, ATopDogTheStepMayPreemptIsDisplacedAndRecomputed) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  (void)b;
  cmStep* r = idle(1, "high", 1, 100);
  c_->lockQueues("test");
  cc->lockMachine("test");
  c_->assign_step(cc, r, nullptr);
  cc->unlockMachine("test");
  c_->start_step(r);
  c_->unlockQueues("test");
  cmStep* topDog = idle(2, "low", 2);
  cmStep* h = idle(3, "high", 1, 600);
  cycle();
  EXPECT_EQ(topDog->state(), STATE_IDLE);
  EXPECT_EQ(count("BF PR: PREEMPT. TopDog hostA.2.0 preempted by hostA.3.0. Recomputing TopDog start time"), 1)
      << log();
  EXPECT_TRUE(started(h)) << log();
  EXPECT_TRUE(preempts_.empty()) << "nothing running is preempted";
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// A step that would still run at the top dog's start is tested there too, and what its search
// counts as preempted has ended by then: the top dog (not preemptable) takes hostB when the low
// step there ends at +100; the high step, running an hour, cannot have hostB at that time, but
// preempting the low step on hostC, which would run to +600, frees hostC now and at the top
// dog's start. It is preempted, the one on hostB keeps running, and once the search is over
// the top dog's reckoning counts the hostC step running again.
TEST_F(HardPreempt, WhatTheSearchCountsPreemptedHasEndedAtTheTopDogsStart) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  const int now = static_cast<int>(qv_time());
  cmStep* l1 = running(1, b, "low");
  cmStep* l2 = running(2, cc, "low");
  l1->expected_end_time = now + 100;
  l2->expected_end_time = now + 600;
  cmStep* topDog = idle(3, "low", 1, 60);
  topDog->preemptable = 0;
  cmStep* h = idle(4, "high", 1, 3600);
  cycle();
  ASSERT_EQ(
      count("BF PR: TopDog = hostA.3.0, now = " + std::to_string(now) + ", future = " + std::to_string(now + 100)), 1)
      << log();
  EXPECT_EQ(count("BF PR: Step hostA.4.0 interferes with top dog."), 1) << log();
  EXPECT_EQ(count("BF PR: PREEMPT. If P_s is preempted, still no solution."), 0) << log();
  EXPECT_EQ(preempts_, (std::vector<std::string>{"hostA.2.0 [hostA.4.0]"})) << log();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  EXPECT_EQ(l1->state(), STATE_RUNNING);
  EXPECT_EQ(topDog->state(), STATE_IDLE);
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
  EXPECT_TRUE(hard()->stillRunsAt(l2, now + 100)) << "the search's counting is taken back";
  EXPECT_FALSE(hard()->stillRunsAt(l1, now + 100));
}

// Three machines with a starter each; a low step runs on hostC and hostD together.
class HardPreemptSpread : public HardPreempt {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(1) high(1)\n"
           "hostC: type = machine\n  class = low(1) high(1)\n"
           "hostD: type = machine\n  class = low(1) high(1)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
};

// The machines of a step the search counts as preempted are tried first: a high step needing
// two machines, of which only hostB is free, is placed on the two the preemption frees, not on
// hostB and one of them (which would leave the other freed for nothing). Once the search is
// over no machine counts a virtually preempted step.
TEST_F(HardPreemptSpread, TheStepIsPlacedOnTheMachinesItsPreemptionFrees) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  cmMachine* d = onPath("hostD", 1);
  cmStep* r = idle(1, "low", 2, 600);
  c_->lockQueues("test");
  for (cmMachine* m : {cc, d}) {
    m->lockMachine("test");
    c_->assign_step(m, r, nullptr);
    m->unlockMachine("test");
  }
  c_->start_step(r);
  c_->dequeue_step(r);
  r->setState(STATE_RUNNING);
  c_->add_step_queue(r);
  c_->unlockQueues("test");
  cmStep* h = idle(2, "high", 2);
  cycle();
  EXPECT_EQ(preempts_, std::vector<std::string>{"hostA.1.0 [hostA.2.0]"}) << log();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  auto parkedOn = [&](cmMachine* m) {
    const std::vector<const cmStep*> on = coll()->startingOn(m);
    return std::find(on.begin(), on.end(), h) != on.end();
  };
  EXPECT_FALSE(parkedOn(b)) << log();
  EXPECT_TRUE(parkedOn(cc));
  EXPECT_TRUE(parkedOn(d));
  EXPECT_GE(count("is looking at Machine hostC, master 0, workers 2, virt preempt cnt=1"), 1) << log();
  for (cmMachine* m : {b, cc, d}) EXPECT_EQ(m->virtuallyPreemptedStepCount, 0) << m->name().c_str();
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

}  // namespace
