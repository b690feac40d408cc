// Run classes and machine use in the backfill cycle: a step that takes its machine alone, each
// class's inventory, START_CLASS rules at the top dog's start, a class initiator per task, the
// preempt-class marks among preempted steps and the class domains each scheduler numbers.
#include "cm/backfill/testing/HardCycleFixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace hard_cycle_test;

// One machine of three starters and three initiators, for steps that take it alone.
class HardCycleAlone : public HardCycle {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(3)\n";
  }
};

// A step that takes its machine alone keeps every later step off it while it runs, though the
// machine has starters to spare: the next step waits as the top dog for its end, and starts
// once it has completed.
TEST_F(HardCycleAlone, AStepThatTookItsMachineAloneKeepsTheNextStepOffUntilItEnds) {
  cmMachine* hb = onPath("hostB", 3);
  Plan pa;
  pa.number = 1;
  pa.usage = Step::NOT_SHARED;
  cmStep* a = idle(pa);
  Plan pb;
  pb.number = 2;
  pb.limit = 30;
  cmStep* b = idle(pb);
  const int now = static_cast<int>(qv_time());
  cycle();
  std::string text = lastCycle();
  ASSERT_TRUE(started(a)) << text;
  EXPECT_EQ(hb->exclusive_use, 1);
  EXPECT_TRUE(waiting(b)) << text;
  EXPECT_TRUE(has(text, "Machine hostB is busy; it is being used exclusively")) << text;
  EXPECT_TRUE(has(text, topDogAt(b->id(), now, a->expected_end_time))) << text;
  complete(a);
  EXPECT_EQ(hb->exclusive_use, 0);
  cycle();
  EXPECT_TRUE(started(b)) << lastCycle();
  EXPECT_EQ(hb->exclusive_use, 0);
}

// A step that takes its machine alone, as the top dog, starts only when everything running
// there has ended (not when a starter is free again); a step that would still run at that
// start is kept off the machine, and one that ends before it backfills.
TEST_F(HardCycleAlone, ATopDogThatTakesItsMachineAloneWaitsForTheMachineToEmpty) {
  cmMachine* hb = onPath("hostB", 3);
  running(1, hb, 30);
  cmStep* longer = running(2, hb, 90);
  Plan pt;
  pt.number = 3;
  pt.limit = 30;
  pt.usage = Step::NOT_SHARED;
  cmStep* top = idle(pt);
  Plan pu;
  pu.number = 4;
  pu.limit = 200;
  cmStep* past = idle(pu);
  Plan pv;
  pv.number = 5;
  pv.limit = 20;
  cmStep* shortOne = idle(pv);
  const int now = static_cast<int>(qv_time());
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(top)) << text;
  EXPECT_TRUE(has(text, topDogAt(top->id(), now, longer->expected_end_time))) << text;
  EXPECT_TRUE(waiting(past)) << text;
  EXPECT_TRUE(
      has(text, "BF PR: machine hostB cannot take step " + std::string(past->id().c_str()) + " at the top dog's start"))
      << text;
  EXPECT_TRUE(started(shortOne)) << text;
  EXPECT_EQ(hb->exclusive_use, 0);
}

// Two classes on hostB (two initiators each) and one on hostC (one initiator).
class HardCycleInventory : public HardCycle {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = small(2) big(2)\n"
           "hostC: type = machine\n  class = small(1)\n"
           "small: type = class\nbig: type = class\n";
  }
};

// The cycle's inventory per class: the machines where the class has a free initiator and a
// free starter, and the class's free initiators there, each machine's capped by its free
// starters. A machine whose starters are all in use counts for no class, and a run class
// booked past its initiators (after a reconfiguration) adds nothing, never a negative amount.
// A machine whose last free starter is taken in space 0 counts in real terms and not there.
TEST_F(HardCycleInventory, EachClassCountsItsFreeInitiatorsCappedByEachMachinesFreeStarters) {
  cmMachine* hb = onPath("hostB", 4);
  cmMachine* hc = onPath("hostC", 1);
  struct Row {
    const char* what;
    int starters, smallUsed, bigUsed;  // on hostB; hostC runs nothing
    int smallMachines, smallFree, bigMachines, bigFree, freeMachines;
    int smallSpace0 = 0;                     // small's initiators taken in space 0 on hostB
    int smallMachines0 = 0, smallFree0 = 0;  // small's changes at space 0
  } rows[] = {
      {"nothing runs", 4, 0, 0, 2, 3, 1, 2, 2},
      {"hostB's starters all in use", 3, 2, 1, 1, 1, 0, 0, 1},
      {"small booked past its initiators", 5, 3, 0, 1, 1, 1, 2, 2},
      {"small capped by hostB's one free starter", 3, 0, 2, 2, 2, 0, 0, 2},
      {"hostB's one free starter taken in space 0", 3, 0, 2, 2, 2, 0, 0, 2, 1, -1, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    hb->max_starters = r.starters;
    hb->runClass("small")->used = r.smallUsed;
    hb->runClass("big")->used = r.bigUsed;
    hb->runClass("small")->used.setChange(0, r.smallSpace0);
    const size_t mark = log().size();
    int freeMachines = -1, domains = 1;
    c_->lockQueues("test");
    hard()->initializeResources(freeMachines, domains);
    ClassRec* small = c_->do_find_class("small");
    ClassRec* big = c_->do_find_class("big");
    c_->unlockQueues("test");
    ASSERT_NE(small, nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(freeMachines, r.freeMachines);
    EXPECT_EQ(small->free_amounts.machines_with_free.real(), r.smallMachines);
    EXPECT_EQ(small->free_amounts.free_initiators.real(), r.smallFree);
    EXPECT_EQ(big->free_amounts.machines_with_free.real(), r.bigMachines);
    EXPECT_EQ(big->free_amounts.free_initiators.real(), r.bigFree);
    EXPECT_EQ(small->free_amounts.machines_with_free.change(0), r.smallMachines0);
    EXPECT_EQ(small->free_amounts.free_initiators.change(0), r.smallFree0);
    EXPECT_EQ(big->free_amounts.machines_with_free.change(0), 0);
    EXPECT_EQ(big->free_amounts.free_initiators.change(0), 0);
    const std::string text = log().substr(mark);
    EXPECT_TRUE(has(text, "\t\t# of machines which have free initiators: " + std::to_string(r.freeMachines) + " \n"))
        << text;
    EXPECT_TRUE(has(text, "Machine hostB with index number " + std::to_string(hb->machine_index) + "\n")) << text;
    EXPECT_TRUE(has(text, "Machine hostC with index number " + std::to_string(hc->machine_index) + "\n")) << text;
    EXPECT_TRUE(has(text, "Resource inventory completed\n")) << text;
  }
  hb->runClass("small")->used = hb->runClass("big")->used = 0;
  hb->runClass("small")->used.setChange(0, 0);
}

// One machine of two starters running classes small(2) and big(2); a big step starts only
// while no small task runs there. A (small) runs for 60 s; B (big) cannot start and becomes
// the top dog at A's end; D (small, 300 s) would still run then and would stop B: it waits; C
// (small, 20 s) ends before and starts.
class HardCycleStartClass : public HardCycle {
 protected:
  std::string moreConfig() const override { return "START_CLASS[big] = (small < 1)\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = small(2) big(2)\n"
           "small: type = class\nbig: type = class\n";
  }
};

TEST_F(HardCycleStartClass, TheTopDogsStartClassRuleKeepsLongStepsOffItsMachine) {
  cmMachine* hb = onPath("hostB", 2);
  cmStep* a = running(1, hb, 60, "small");
  clock_.advance(3000);
  const int now = static_cast<int>(qv_time());
  Plan pb;
  pb.number = 2;
  pb.limit = 30;
  pb.cls = "big";
  cmStep* b = idle(pb);
  Plan pd;
  pd.number = 3;
  pd.limit = 300;
  pd.cls = "small";
  cmStep* d = idle(pd);
  Plan pc;
  pc.number = 4;
  pc.limit = 20;
  pc.cls = "small";
  cmStep* c = idle(pc);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, "Step " + std::string(b->id().c_str()) +
                            " cannot run on machine hostB because of the START_CLASS[big] constraint of 1 for class "
                            "small. Class small tasks running = 1, req = 0.\n"))
      << text;
  EXPECT_TRUE(has(text, topDogAt(b->id(), now, a->expected_end_time))) << text;
  EXPECT_TRUE(waiting(b)) << text;
  EXPECT_TRUE(waiting(d)) << text;
  EXPECT_TRUE(started(c)) << text;
  ASSERT_NE(hard()->topDogLimits(hb), nullptr);
  EXPECT_EQ(hard()->topDogLimits(hb)->at(string("small")), 0);
  const std::string dm = d->negotiatorMessage.c_str();
  const std::string tail = "Not enough resources for this step as backfill.\n";
  ASSERT_GE(dm.size(), tail.size()) << dm;
  EXPECT_EQ(dm.substr(dm.size() - tail.size()), tail) << dm;
  // The next cycle starts from no top-dog limits.
  clock_.advance(1000);
  cycle();
  EXPECT_TRUE(has(lastCycle(), "BF PR: TopDog = " + std::string(b->id().c_str()))) << lastCycle();
}

// The steps that end by the top dog's start still run now: a big step of 20 s considered
// after the top dog is refused beside the running small step by the START_CLASS rule, as the
// top dog was.
TEST_F(HardCycleStartClass, AStepEndingBeforeTheTopDogsStartStillCountsNow) {
  cmMachine* hb = onPath("hostB", 2);
  running(1, hb, 60, "small");
  clock_.advance(3000);
  Plan pb;
  pb.number = 2;
  pb.limit = 30;
  pb.cls = "big";
  cmStep* b = idle(pb);
  Plan px = pb;
  px.number = 3;
  px.limit = 20;
  cmStep* x = idle(px);
  cycle();
  const std::string text = lastCycle();
  ASSERT_TRUE(has(text, "BF PR: TopDog = " + std::string(b->id().c_str()) + ", now = ")) << text;
  EXPECT_TRUE(waiting(x)) << text;
  EXPECT_TRUE(has(text, "Step " + std::string(x->id().c_str()) +
                            " cannot run on machine hostB because of the START_CLASS[big] constraint of 1 for class "
                            "small. Class small tasks running = 1, req = 0.\n"))
      << text;
}

// One machine of three starters; a big step starts only while fewer than 2 tasks run there.
// A (small, 60 s) and E (small, 1000 s) run; B (big) cannot start and becomes the top dog at
// A's end, which leaves the machine a top-dog starter limit of 1 task. D (small, 300 s) finds a
// free starter now but would still run beside E then: it waits; C (small, 20 s) ends before
// and starts.
class HardCycleStarterLimit : public HardCycle {
 protected:
  std::string moreConfig() const override { return "START_CLASS[big] = (allclasses < 2)\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = small(3) big(3)\n"
           "small: type = class\nbig: type = class\n";
  }
};

TEST_F(HardCycleStarterLimit, AStepWithAFreeStarterNowIsRefusedByTheTopDogsStarterLimit) {
  cmMachine* hb = onPath("hostB", 3);
  cmStep* a = running(1, hb, 60, "small");
  running(5, hb, 1000, "small");
  clock_.advance(3000);
  const int now = static_cast<int>(qv_time());
  Plan pb;
  pb.number = 2;
  pb.limit = 30;
  pb.cls = "big";
  cmStep* b = idle(pb);
  Plan pd;
  pd.number = 3;
  pd.limit = 300;
  pd.cls = "small";
  cmStep* d = idle(pd);
  Plan pc;
  pc.number = 4;
  pc.limit = 20;
  pc.cls = "small";
  cmStep* c = idle(pc);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, topDogAt(b->id(), now, a->expected_end_time))) << text;
  ASSERT_NE(hard()->topDogLimits(hb), nullptr);
  EXPECT_EQ(hard()->topDogLimits(hb)->at(string()), 1);
  // Two steps and two tasks run now; at the top dog's start one step still runs, and D's task
  // would make two against the limit of one.
  EXPECT_TRUE(has(text,
                  "Machine hostB is busy: steps_running(r, v)=(2, 1) tasks_running(r, v)=(2, 2) "
                  "max_starters=1\n"))
      << text;
  EXPECT_TRUE(waiting(b)) << text;
  EXPECT_TRUE(waiting(d)) << text;
  EXPECT_TRUE(started(c)) << text;
}

// Each cycle marks the system-preempted steps that a step behind them in the preempted queue
// may preempt again (its class rule names their class, or all classes). Three preempted steps
// of classes a, b and c, in that queue order; "nosuch" has no class stanza and no machine runs
// it: the rule's name for it is logged once for the step that holds the rule and left out,
// while the rule's other names still count.
struct DependencyRow {
  const char* name;
  const char* rules;
  std::vector<bool> marked;  // per queue position
  bool unknownLogged;        // the error line for the step of class c and "nosuch"
};

class HardCyclePreemptDependencies : public HardCycle, public ::testing::WithParamInterface<DependencyRow> {
 protected:
  std::string moreConfig() const override { return GetParam().rules; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = a(1) b(1) c(1)\n"
           "a: type = class\nb: type = class\nc: type = class\n";
  }
};

TEST_P(HardCyclePreemptDependencies, AStepIsMarkedWhenARuleBehindItNamesItsClass) {
  const DependencyRow& row = GetParam();
  cmMachine* hb = onPath("hostB", 3);
  std::vector<cmStep*> steps;
  const char* classes[] = {"a", "b", "c"};
  for (int i = 0; i < 3; i++) {
    clock_.advance(1000);
    cmStep* s = running(11 + i, hb, 600, classes[i]);
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->preemptingStepId = "hostA.8.0";
    s->setState(STATE_PREEMPTED);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    steps.push_back(s);
  }
  std::vector<cmStep*> order;
  c_->systempreemptedpath.scan(
      [](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); }, &order, nullptr);
  ASSERT_EQ(order, steps);
  cycle();
  const std::string text = lastCycle();
  for (size_t i = 0; i < steps.size(); i++)
    EXPECT_EQ(steps[i]->preemptMarks().dependency, row.marked[i]) << "position " << i + 1 << "\n" << text;
  const std::string error = "BF PR: computeStepPreemptDependencies() ERROR " + std::string(steps[2]->id().c_str()) +
                            " *pclass==NULL for nosuch!\n";
  EXPECT_EQ(occurrences(text, error), row.unknownLogged ? 1 : 0) << text;
  EXPECT_EQ(occurrences(text, "computeStepPreemptDependencies() ERROR"), row.unknownLogged ? 1 : 0) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HardCyclePreemptDependencies,
    ::testing::Values(
        DependencyRow{"AnUnknownNameIsLeftOutAndTheOthersCount",
                      "PREEMPT_CLASS[c] = ALL { nosuch a }\n",
                      {true, false, false},
                      true},
        DependencyRow{
            "OnlyAnUnknownNameMarksNothing", "PREEMPT_CLASS[c] = ALL { nosuch }\n", {false, false, false}, true},
        DependencyRow{
            "AllClassesMarksEveryStepBeforeIt", "PREEMPT_CLASS[b] = ALL { allclasses }\n", {true, false, false}, false},
        DependencyRow{
            "ARuleNamingALaterClassMarksNothing", "PREEMPT_CLASS[a] = ALL { c }\n", {false, false, false}, false},
        DependencyRow{
            "TheLastStepsRuleReachesBackOverTheQueue", "PREEMPT_CLASS[c] = ALL { a b }\n", {true, true, false}, false}),
    [](const ::testing::TestParamInfo<DependencyRow>& i) { return std::string(i.param.name); });

// The class domains each scheduler's set-up numbers at start-up, over the same machines: the
// backfill scheduler from 1, the gang scheduler from 0, classes sharing a machine (also through
// a chain of machines) in one domain; hold-and-defer numbers none.
struct DomainsRow {
  const char* name;
  const char* type;
  int lowest;   // the smallest class domain (with a numbering)
  int domains;  // numDomains(); 0 with no numbering
};

class SchedulerDomains : public cm_test::CmClusterTest, public ::testing::WithParamInterface<DomainsRow> {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG"; }
  std::string extraConfig() const override { return std::string("SCHEDULER_TYPE = ") + GetParam().type + "\n"; }
  // hostD runs x and y, hostF y and w; hostE z alone.
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostD: type = machine\n  class = x(1) y(1)\n"
           "hostE: type = machine\n  class = z(1)\n"
           "hostF: type = machine\n  class = y(1) w(1)\n"
           "w: type = class\nx: type = class\ny: type = class\nz: type = class\n";
  }
  int classDomain(const char* name) {
    ClassRec* r = c_->do_find_class(name);
    EXPECT_NE(r, nullptr) << name;
    return r != nullptr ? r->domain : -100;
  }
};

TEST_P(SchedulerDomains, EachSchedulerNumbersTheClassDomainsFromItsOwnStart) {
  const DomainsRow& row = GetParam();
  EXPECT_EQ(c_->scheduler()->numDomains(), row.domains) << log();
  EXPECT_EQ(count("Number of domains is "), row.domains > 0 ? 1 : 0) << log();
  if (row.domains == 0) {
    // Every record there is keeps the domain it was made with.
    for (ClassRec* r : c_->classRecords()) EXPECT_EQ(r->domain, 0) << r->name.c_str();
    return;
  }
  int lowest = Scheduler::kNoDomain;
  for (ClassRec* r : c_->classRecords()) lowest = std::min(lowest, r->domain);
  EXPECT_EQ(lowest, row.lowest) << log();
  EXPECT_EQ(count("Number of domains is " + std::to_string(row.domains) + "\n"), 1) << log();
  EXPECT_EQ(classDomain("x"), classDomain("y"));
  EXPECT_EQ(classDomain("x"), classDomain("w"));
  EXPECT_NE(classDomain("x"), classDomain("z"));
}

// hostA's classes, {x y w} and {z}.
INSTANTIATE_TEST_SUITE_P(Kinds, SchedulerDomains,
                         ::testing::Values(DomainsRow{"Backfill", "BACKFILL", 1, 3}, DomainsRow{"Gang", "GANG", 0, 3},
                                           DomainsRow{"HoldAndDefer", "QV_DEFAULT", 0, 0}),
                         [](const ::testing::TestParamInfo<DomainsRow>& i) { return std::string(i.param.name); });

// A class's initiators and a machine's starters serve one task each: a step of two tasks takes
// two initiators of its class on its machine, now and at the top dog's start.
class HardCycleClassTasks : public HardCycle {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = small(2) big(4)\n"
           "small: type = class\nbig: type = class\n";
  }
  cmStep* idleIn(int number, const char* cls, int tasks, int64_t limit) {
    return idle({.number = number, .limit = limit, .cls = cls, .tasks = tasks});
  }
};

// hostB: 4 starters, small(2). X (small, two tasks) takes both initiators of small: Y (small,
// one task) waits though two starters are free, Z (big) takes one; X's end gives both back.
TEST_F(HardCycleClassTasks, AStepTakesAnInitiatorOfItsClassPerTask) {
  cmMachine* hb = onPath("hostB", 4);
  cmStep* x = idleIn(1, "small", 2, 600);
  cycle();
  ASSERT_TRUE(started(x)) << lastCycle();
  EXPECT_EQ(int(hb->runClass("small")->used), 2);
  EXPECT_EQ(hb->freeInitiators("small"), 0);
  cmStep* y = idleIn(2, "small", 1, 600);
  cmStep* z = idleIn(3, "big", 1, 600);
  clock_.advance(10);
  cycle();
  EXPECT_TRUE(waiting(y)) << lastCycle();
  EXPECT_TRUE(started(z)) << lastCycle();
  complete(x);
  EXPECT_EQ(int(hb->runClass("small")->used), 0);
  EXPECT_EQ(int(hb->tasks_running), 1);
  clock_.advance(10);
  cycle();
  EXPECT_TRUE(started(y)) << lastCycle();
}

// hostB: 3 starters, small(3) big(3). A (small, two tasks) runs until +60; the top dog T
// (three tasks, of small or of big) starts then and takes all three starters, and the three
// initiators of its class. C (small, one task, 300 s) fits now but would still run then: it
// waits; D (20 s) ends before and starts.
struct TopDogTasksRow {
  const char* name;
  const char* topDogClass;
};

class HardCycleClassTasksAtTopDog : public HardCycleClassTasks, public ::testing::WithParamInterface<TopDogTasksRow> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = small(3) big(3)\n"
           "small: type = class\nbig: type = class\n";
  }
};

TEST_P(HardCycleClassTasksAtTopDog, TheTopDogsTasksAreHeldAtItsStart) {
  const TopDogTasksRow& k = GetParam();
  cmMachine* hb = onPath("hostB", 3);
  cmStep* a = idleIn(1, "small", 2, 60);
  cycle();
  ASSERT_TRUE(started(a)) << lastCycle();
  clock_.advance(5);
  const int now = static_cast<int>(qv_time());
  cmStep* t = idleIn(2, k.topDogClass, 3, 30);
  cmStep* c = idleIn(3, "small", 1, 300);
  cmStep* d = idleIn(4, "small", 1, 20);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, topDogAt(t->id(), now, a->expected_end_time))) << text;
  EXPECT_TRUE(waiting(t)) << text;
  EXPECT_TRUE(waiting(c)) << text;
  EXPECT_TRUE(started(d)) << text;
  // At the top dog's start its three tasks hold the machine's starters and its class's
  // initiators.
  EXPECT_EQ(hb->tasks_running.valueAt(1), 3);
  for (const char* cls : {"small", "big"})
    EXPECT_EQ(hb->runClass(cls)->used.valueAt(1), std::string(cls) == k.topDogClass ? 3 : 0) << cls;
}

INSTANTIATE_TEST_SUITE_P(Rows, HardCycleClassTasksAtTopDog,
                         ::testing::Values(TopDogTasksRow{"same_class", "small"}, TopDogTasksRow{"other_class", "big"}),
                         [](const ::testing::TestParamInfo<TopDogTasksRow>& i) { return std::string(i.param.name); });

}  // namespace
