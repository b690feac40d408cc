// What a step the backfill cycle places and starts books in the use counters and gives back when
// it completes: the tracker's share by method, the spaces a top dog's reckoning leaves in the
// counters, the model's assignment of a placement and the counts of reserved top dogs' machines.
#include "cm/backfill/testing/HardCycleFixture.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/Allocation.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "lib/ResourceAmount.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Task.h"

namespace {

using namespace hard_cycle_test;

// A reckoning that finds no start takes back what its probes counted as ended, in the space they
// counted it in: every space of the counters reads the real amount again, and the machine
// counts no step as virtually preempted.
TEST_F(HardCycle, AReckoningWithoutAStartLeavesEverySpaceAsItWas) {
  cmMachine* hb = onPath("hostB");
  onPath("hostC");
  cmStep* r = running(1, hb, 60);
  neverFits(2);
  const std::string rid = r->id().c_str();
  ASSERT_TRUE(has(log(), "BF PR: VR +V1(" + rid + " by TERMINATE)")) << log();
  EXPECT_TRUE(has(log(), "BF PR: VR -V1(" + rid + " by TERMINATE)")) << log();
  for (const UseCount* n : {&hb->steps_running, &hb->tasks_running, &hb->runClass("No_Class")->used,
                            &r->user_rec->steps_running, &r->user_rec->cur_total_tasks})
    EXPECT_EQ((std::vector<int>{n->valueAt(0), n->valueAt(1)}), (std::vector<int>{*n, *n}));
  EXPECT_EQ(hb->virtuallyPreemptedStepCount, 0);
}

// A step the cycle starts books one step and its tasks on each of its machines, their run
// class and its owners; once it completes every count is back where it was.
TEST_F(HardCycle, AStartedStepsCountsAreGivenBackWhenItCompletes) {
  const std::vector<cmMachine*> machines = {onPath("hostB"), onPath("hostC")};
  for (int width : {1, 2}) {
    SCOPED_TRACE(width);
    cmStep* s = idle({.number = width, .machines = width});
    ASSERT_NE(s->user_rec, nullptr);
    ASSERT_NE(s->class_rec, nullptr);
    ASSERT_NE(s->user_class_rec, nullptr);
    auto counts = [&] {
      std::vector<int> out;
      for (cmMachine* m : machines)
        out.insert(out.end(), {m->steps_running, m->tasks_running, m->runClass("No_Class")->used});
      for (const AccountRec* r : std::initializer_list<const AccountRec*>{s->user_rec, s->class_rec})
        out.insert(out.end(), {r->steps_running, r->cur_total_tasks});
      out.insert(out.end(), {s->user_class_rec->steps_running, s->user_class_rec->cur_total_tasks});
      return out;
    };
    const std::vector<int> before = counts();
    cycle();
    ASSERT_TRUE(started(s)) << lastCycle();
    ASSERT_EQ(s->run_mach_count, width);
    std::vector<int> booked = before;
    for (int i = 0; i < 2; i++) {
      if (std::find(s->run_mach.begin(), s->run_mach.end(), machines[i]) == s->run_mach.end()) continue;
      for (int j = 0; j < 3; j++) booked[3 * i + j]++;
    }
    for (int j = 6; j < 12; j += 2) {
      booked[j] += 1;
      booked[j + 1] += width;
    }
    EXPECT_EQ(counts(), booked);
    complete(s);
    EXPECT_EQ(counts(), before);
  }
}

// Machines of two starters and two initiators: a step's share of a machine is each of its
// tasks there.
class HardCycleWide : public HardCycle {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n";
  }
  // A step on `machines` machines with `tasks` tasks on each, started by one cycle on hostB and
  // hostC (null, with the failure, when it did not start there).
  cmStep* startedWide(int machines, int tasks) {
    onPath("hostB", 2);
    onPath("hostC", 2);
    cmStep* s = idle({.machines = machines, .tasks = tasks});
    cycle();
    EXPECT_TRUE(started(s)) << lastCycle();
    EXPECT_EQ(s->run_mach_count, machines);
    return started(s) && s->run_mach_count == machines ? s : nullptr;
  }
};

// What a step placed and started books, counter by counter: on each of its machines one step,
// its tasks there, an initiator of its class per task and, for a step that takes its machines alone,
// the machine's exclusive use; on its schedd machine one scheduled step; on
// its user, group, class and user-by-class records one running step and all its tasks. When it
// completes every counter is back where it was, and the machines it did not use never moved.
TEST_F(HardCycleWide, EachCounterAStartedStepBooksIsGivenBackWhenItCompletes) {
  cmMachine* schedd = machine("hostA");
  const std::vector<cmMachine*> machines = {onPath("hostB", 2), onPath("hostC", 2)};
  struct Row {
    int machines, tasks;
    int usage;
  } rows[] = {{1, 1, Step::SHARED},     {1, 2, Step::SHARED},     {2, 1, Step::SHARED},          {2, 2, Step::SHARED},
              {1, 2, Step::NOT_SHARED}, {2, 1, Step::NOT_SHARED}, {2, 2, Step::SLICE_NOT_SHARED}};
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.machines << " machine(s), " << row.tasks << " task(s) each, node usage "
                                    << row.usage);
    cmStep* s = idle({.number = ++number, .machines = row.machines, .tasks = row.tasks, .usage = row.usage});
    ASSERT_NE(s->user_rec, nullptr);
    ASSERT_NE(s->group_rec, nullptr);
    ASSERT_NE(s->class_rec, nullptr);
    ASSERT_NE(s->user_class_rec, nullptr);
    // Per machine: steps, tasks, class initiators, exclusive use; then the schedd's scheduled
    // steps; then steps and tasks of the user, group, class and user-by-class records.
    auto counts = [&] {
      std::vector<int> out;
      for (cmMachine* m : machines)
        out.insert(out.end(), {m->steps_running, m->tasks_running, m->runClass("No_Class")->used, m->exclusive_use});
      out.push_back(schedd->scheduled_steps);
      for (const AccountRec* r : std::initializer_list<const AccountRec*>{s->user_rec, s->group_rec, s->class_rec})
        out.insert(out.end(), {r->steps_running, r->cur_total_tasks});
      out.insert(out.end(), {s->user_class_rec->steps_running, s->user_class_rec->cur_total_tasks});
      return out;
    };
    const std::vector<int> before = counts();
    cycle();
    ASSERT_TRUE(started(s)) << lastCycle();
    ASSERT_EQ(s->run_mach_count, row.machines);
    std::vector<int> booked = before;
    for (int i = 0; i < 2; i++) {
      if (std::find(s->run_mach.begin(), s->run_mach.end(), machines[i]) == s->run_mach.end()) continue;
      booked[4 * i] += 1;
      booked[4 * i + 1] += row.tasks;
      booked[4 * i + 2] += row.tasks;
      booked[4 * i + 3] += row.usage == Step::SHARED ? 0 : 1;
    }
    booked[8] += 1;
    for (int j = 9; j < 17; j += 2) {
      booked[j] += 1;
      booked[j + 1] += row.machines * row.tasks;
    }
    EXPECT_EQ(counts(), booked);
    EXPECT_EQ(s->task_count, row.machines * row.tasks);
    complete(s);
    EXPECT_EQ(counts(), before);
  }
}

// The tracker's share of one step, method by method: what each counter's requirement holds
// after the step's holdings are added, on a machine of two tasks and on its owners.
TEST_F(HardCycleWide, TheTrackerAddsAStepsHoldingsByItsMethod) {
  onPath("hostB", 2);
  onPath("hostC", 2);
  cmMachine* schedd = machine("hostA");
  for (int usage : {Step::SHARED, Step::NOT_SHARED}) {
    cmStep* s = idle({.number = usage == Step::SHARED ? 1 : 2, .tasks = 2, .usage = usage});
    cycle();
    ASSERT_TRUE(started(s)) << lastCycle();
    ASSERT_EQ(s->run_mach_count, 1);
    cmMachine* hb = s->run_mach[0];
    struct Row {
      int method;
      int ownerSteps;  // user, group, class and schedd
    } rows[] = {{BF_SUSPEND, 1}, {BF_TERMINATE, 1}, {BF_ASSIGN_STEP, 0}, {BF_ASSIGN_SUSPENDED_STEP, 0}};
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << PreemptResourcesTracker::toString(row.method) << ", node usage " << usage);
      PreemptResourcesTracker::initializeRequirementsOnResources(s, row.method);
      PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, row.method);
      // Added twice, exclusive use still asks for one.
      if (usage == Step::NOT_SHARED) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, row.method);
      const int times = usage == Step::NOT_SHARED ? 2 : 1;
      EXPECT_EQ(hb->steps_running.requirement(), times);
      EXPECT_EQ(hb->tasks_running.requirement(), 2 * times);
      EXPECT_EQ(hb->exclusive_use.requirement(), usage == Step::NOT_SHARED ? 1 : 0);
      EXPECT_EQ(hb->runClass("No_Class")->used.requirement(), 2 * times);
      EXPECT_EQ(s->user_rec->steps_running.requirement(), row.ownerSteps * times);
      EXPECT_EQ(s->group_rec->steps_running.requirement(), row.ownerSteps * times);
      EXPECT_EQ(s->class_rec->steps_running.requirement(), row.ownerSteps * times);
      EXPECT_EQ(schedd->scheduled_steps.requirement(), row.ownerSteps * times);
      EXPECT_EQ(s->user_class_rec->steps_running.requirement(), times);
      EXPECT_EQ(s->user_rec->cur_total_tasks.requirement(), 2 * times);
      EXPECT_EQ(s->user_class_rec->cur_total_tasks.requirement(), 2 * times);
    }
    EXPECT_STREQ(PreemptResourcesTracker::toString(4), "UNDEFINED");
    EXPECT_STREQ(PreemptResourcesTracker::toString(-1), "UNDEFINED");
    complete(s);
  }
}

// A step set aside now and taken back, with two spaces: set aside in space 0 only (its end
// comes before the second), it frees its machine there and not in space 1, counts once in the
// machine's virtually preempted steps, and taking it back leaves every change at 0; with the
// last interfering space 1 both spaces change.
TEST_F(HardCycleWide, AVirtualReleaseAndItsClaimLeaveNoChangeBehind) {
  cmStep* s = startedWide(1, 2);
  ASSERT_NE(s, nullptr);
  cmMachine* hb = s->run_mach[0];
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  rt.currentVirtualSpace = 0;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
  auto spaces = [](const UseCount& n) { return std::vector<int>{n, n.valueAt(0), n.valueAt(1)}; };
  for (int last : {0, 1}) {
    SCOPED_TRACE(last);
    rt.lastInterferingVirtualSpace = last;
    PreemptResourcesTracker::increaseVirtualResourcesBy(s, BF_TERMINATE);
    EXPECT_EQ(spaces(hb->steps_running), (std::vector<int>{1, 0, last == 0 ? 1 : 0}));
    EXPECT_EQ(spaces(hb->tasks_running), (std::vector<int>{2, 0, last == 0 ? 2 : 0}));
    EXPECT_EQ(spaces(s->user_rec->steps_running), (std::vector<int>{1, 0, last == 0 ? 1 : 0}));
    EXPECT_EQ(hb->virtuallyPreemptedStepCount, 1);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(s, BF_TERMINATE);
    EXPECT_EQ(hb->virtuallyPreemptedStepCount, 0);
    for (const UseCount* n :
         {&hb->steps_running, &hb->tasks_running, &hb->exclusive_use, &hb->runClass("No_Class")->used,
          &s->user_rec->steps_running, &s->user_rec->cur_total_tasks, &s->class_rec->steps_running,
          &s->user_class_rec->cur_total_tasks, &machine("hostA")->scheduled_steps})
      EXPECT_EQ(spaces(*n), (std::vector<int>{*n, *n, *n}));
  }
  // A claim for real that ends before space 1: now and in space 0, not in space 1.
  rt.lastInterferingVirtualSpace = 0;
  PreemptResourcesTracker::decreaseRealResourcesBy(s, BF_ASSIGN_STEP);
  EXPECT_EQ(spaces(hb->steps_running), (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(spaces(s->user_rec->steps_running), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(spaces(s->user_class_rec->steps_running), (std::vector<int>{2, 2, 1}));
  // Space 1 made equal to space 0 again keeps the real amounts.
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 1);
  EXPECT_EQ(spaces(hb->steps_running), (std::vector<int>{2, 2, 2}));
}

// The lock sequence around a composite: the step's write lock, then the "cm_machine" lock of
// each of its machines once (a machine it lists twice too), the change, the machines released
// in the order they were taken, the step last.
class HardCycleLocking : public HardCycleWide {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_LOCKING"; }
};

TEST_F(HardCycleLocking, AStepsLocksAreTakenAroundItsChangeStepFirstEachMachineOnce) {
  cmStep* s = startedWide(2, 1);
  ASSERT_NE(s, nullptr);
  cmMachine* first = s->run_mach[0];
  const int before = first->steps_running;
  // The first machine listed again.
  s->run_mach.push_back(first);
  s->run_mach_count = 3;
  const std::string sid = s->id().c_str();
  struct Form {
    void (*op)(cmStep*, int);
    int method;
    std::string change;  // the composite's trace
  } forms[] = {
      {&PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy, BF_TERMINATE,
       "BF PR: VR +V0(" + sid + " by TERMINATE)"},
      {&PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy, BF_TERMINATE,
       "BF PR: VR -V0(" + sid + " by TERMINATE)"},
      {&PreemptResourcesTracker::decreaseRealResourcesWithLockingBy, BF_ASSIGN_STEP,
       "BF PR: VR -R(" + sid + " by ASSIGN_STEP)"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.change);
    const std::string marker = "---- " + f.change + " ----\n";
    dprintfx(D_ALWAYS, "%s", marker.c_str());
    f.op(s, f.method);
    const std::string text = log();
    std::vector<std::string> seq;
    std::istringstream lines(text.substr(text.rfind(marker) + marker.size()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("lock Step " + sid + " for write") != std::string::npos) seq.push_back("step");
      if (line.find("Attempting to lock cm_machine for write") != std::string::npos) seq.push_back("machine");
      if (line.find(f.change) != std::string::npos) seq.push_back("change");
      if (line.find("Releasing lock on cm_machine") != std::string::npos) seq.push_back("-machine");
      if (line.find("Releasing lock on Step " + sid) != std::string::npos) seq.push_back("-step");
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"step", "machine", "machine", "change", "-machine", "-machine", "-step"}))
        << text;
  }
  // Claimed for real once on the machine it lists twice; the virtual pair left nothing behind.
  EXPECT_EQ(int(first->steps_running), before + 1);
  EXPECT_EQ(first->virtuallyPreemptedStepCount, 0);
  s->run_mach.pop_back();
  s->run_mach_count = 2;
}

// After a top dog is reckoned, its start's space (space 1) is in the use counters: what has
// ended by then is free there, the top dog's share is taken, and a step that backfills and
// ends first books now but not there. The next cycle starts from the real amounts.
TEST_F(HardCycle, TheTopDogsStartIsKeptInTheUseCounters) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* schedd = machine("hostA");
  cmStep* r = running(1, hc, 60);
  clock_.advance(5000);
  cmStep* b = idleOf(2, 30, 2);
  cmStep* c = idleOf(3, 20);
  cycle();
  ASSERT_TRUE(waiting(b)) << lastCycle();
  ASSERT_TRUE(started(c)) << lastCycle();
  ASSERT_EQ(ResourceAmountTime::get().systemTimeAtVirtualSpace[1], r->expected_end_time);
  auto spaces = [](const UseCount& n) { return std::vector<int>{n, n.valueAt(0), n.valueAt(1)}; };
  // hostC: R now, B at its start; hostB: C now, B at the start.
  EXPECT_EQ(spaces(hc->steps_running), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(spaces(hb->steps_running), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(spaces(hb->runClass("No_Class")->used), (std::vector<int>{1, 1, 1}));
  // The owners: R and C now, B alone at its start (one step of two tasks).
  EXPECT_EQ(spaces(r->user_rec->steps_running), (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(spaces(r->user_rec->cur_total_tasks), (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(spaces(schedd->scheduled_steps), (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(spaces(b->user_class_rec->steps_running), (std::vector<int>{2, 2, 1}));
  // Once C has completed, the next cycle reckons again from the real amounts.
  complete(c);
  cycle();
  EXPECT_TRUE(waiting(b)) << lastCycle();
  EXPECT_EQ(spaces(hb->steps_running), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(spaces(r->user_rec->steps_running), (std::vector<int>{1, 1, 1}));
}

// A machine of six starters with memory and a switch adapter of four windows, for the
// assignment a placement makes in the model before the start is sent.
class HardVirtualAssignment : public HardCycle {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(6)\n  resources = ConsumableMemory(1024)\n"
           "hostC: type = machine\n  class = No_Class(6)\n"
           "hostD: type = machine\n  class = other(1)\n"
           "other: type = class\n";
  }
  // A step of one node of three instances of two tasks, each task asking 100 of memory and a
  // user-space switch window.
  cmStep* threeByTwo() {
    cmStep* s = idle({.machines = 3, .tasks = 2});
    auto* t = new Task();
    t->addResourceReq("ConsumableMemory", 100);
    s->nodes.at(0)->tasks.append(t);
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    s->adapterReqs.append(r);
    return s;
  }
  static uint64_t usedMemory(cmMachine* m) { return m->getResource("ConsumableMemory", 0)->usedNow(0); }
};

// A share of three instances of a node of two tasks becomes the node's usage of the machine
// for three instances, with the six CPU usages the share held, six tasks' memory and windows,
// and no count booked; taking the assignment back leaves the machine and the step as they
// were.
TEST_F(HardVirtualAssignment, AShareBecomesTheNodesUsageAndAllOfItComesBack) {
  cmMachine* hb = onPath("hostB", 6);
  QvSwitchAdapter* sn0 = cm_test::addSwitchWindows(hb, 8);
  const int freeWindows = sn0->freeWindows(QvAdapter::NOW, 0);
  cmStep* s = threeByTwo();
  Node* node = s->nodes.at(0);
  Accumulator acc(6);
  auto* share = new Machine_Allocation;
  share->machine = hb;
  share->tasks = 3;
  std::vector<CpuUsage*> cpus;
  for (int i = 0; i < 6; i++) {
    BitArray b;
    b.set(i);
    cpus.push_back(new CpuUsage(b));
  }
  share->addUsages(cpus, {}, 3, 0);
  acc.run_list[0].insert_last(share);

  c_->lockQueues("test");
  const bool assigned = hard()->virtual_assign_step(s, &acc, false);
  c_->unlockQueues("test");
  ASSERT_TRUE(assigned);
  const NodeMachineUsage* usage = node->machineUsage("hostB");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->count, 3);
  EXPECT_EQ(usage->cpuUsages.count(), 6);
  EXPECT_TRUE(share->cpu_usages.empty());
  EXPECT_EQ(s->run_mach_count, 1);
  EXPECT_EQ(s->task_count, 6);
  EXPECT_EQ(usedMemory(hb), 600u) << log();
  EXPECT_EQ(adapter_windows_on(s, hb), 1) << log();
  EXPECT_LT(sn0->freeWindows(QvAdapter::NOW, 0), freeWindows);
  EXPECT_EQ(int(hb->steps_running), 0);
  EXPECT_EQ(int(hb->tasks_running), 0);
  EXPECT_EQ(int(hb->runClass("No_Class")->used), 0);
  EXPECT_EQ(int(s->user_rec->cur_total_tasks), 0);
  EXPECT_TRUE(has(log(), "BF PR: virtual_assign_step(" + std::string(s->id().c_str()) + ")\n")) << log();

  c_->lockQueues("test");
  hard()->virtual_unassign_step(s);
  c_->unlockQueues("test");
  EXPECT_EQ(node->machineUsage("hostB"), nullptr);
  EXPECT_EQ(s->machineStatusList.count(), 0);
  EXPECT_EQ(s->run_mach_count, 0);
  EXPECT_EQ(s->first_machine, nullptr);
  EXPECT_EQ(s->task_count, 0);
  EXPECT_EQ(usedMemory(hb), 0u);
  EXPECT_EQ(adapter_windows_on(s, hb), 0);
  EXPECT_EQ(sn0->freeWindows(QvAdapter::NOW, 0), freeWindows);
  EXPECT_EQ(hb->getResource("ConsumableMemory", 0)->usedVirtual(0), 0u);
  EXPECT_EQ(int(hb->steps_running), 0);
}

// The machines of a placement are assigned node requirement by node requirement, each in the
// order its search chose them, however the search met them on the server path; a machine that
// no longer runs the step's class leaves the step assigned nowhere.
TEST_F(HardVirtualAssignment, ThePlacementIsAssignedNodeByNodeOrNotAtAll) {
  cmMachine* hb = onPath("hostB", 6);
  cmMachine* hc = onPath("hostC", 6);
  cmStep* s = idle({.more_nodes = {{1, ""}}});
  cmMachine* hd = onPath("hostD");
  // Node 1 on the first machine, node 0 on the second.
  auto fill = [&](Accumulator& acc, cmMachine* second) {
    for (auto [node, m] : {std::pair{1, hb}, std::pair{0, second}}) {
      auto* share = new Machine_Allocation;
      share->machine = m;
      acc.run_list[node].insert_last(share);
    }
  };
  {
    Accumulator acc(2);
    fill(acc, hc);
    c_->lockQueues("test");
    EXPECT_TRUE(hard()->virtual_assign_step(s, &acc, false));
    EXPECT_EQ(s->run_mach_count, 2);
    EXPECT_EQ(s->first_machine, hc);
    EXPECT_NE(s->nodes.at(0)->machineUsage("hostC"), nullptr);
    EXPECT_NE(s->nodes.at(1)->machineUsage("hostB"), nullptr);
    hard()->virtual_unassign_step(s);
    c_->unlockQueues("test");
  }
  // hostD runs only another class.
  Accumulator acc(2);
  fill(acc, hd);
  c_->lockQueues("test");
  EXPECT_FALSE(hard()->virtual_assign_step(s, &acc, false));
  c_->unlockQueues("test");
  EXPECT_EQ(s->run_mach_count, 0);
  EXPECT_EQ(s->nodes.at(1)->machineUsage("hostB"), nullptr);
  EXPECT_TRUE(has(log(), "Server run class record not found for step " + std::string(s->id().c_str()) +
                             " on machine hostD; step skipped\n"))
      << log();
}

// A placement beside reserved top dogs: each record whose top dog holds a share's machine
// takes the node's tasks times the share's instances once off the machine's backfill
// starters, and off its class initiators only when the record is of the step's class.
TEST_F(HardCycle, APlacementTakesItsTasksOffTheCountsOfEachRecordHoldingItsMachine) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmStep* s = idle(Plan{});
  Node* node = s->nodes.at(0);
  node->initiatorCount = 3;
  ASSERT_GE(hb->machine_index, 0);
  ASSERT_GE(hc->machine_index, 0);
  Backfill sameClass, otherClass, elsewhere;
  sameClass.class_rec = s->class_rec;
  sameClass.vector_map.emplace_back(64);
  sameClass.vector_map[0].set(hb->machine_index);
  // Holding hostB in two node requirements counts once.
  otherClass.vector_map.emplace_back(64);
  otherClass.vector_map.emplace_back(64);
  otherClass.vector_map[0].set(hb->machine_index);
  otherClass.vector_map[1].set(hb->machine_index);
  otherClass.vector_map[1].set(hc->machine_index);
  elsewhere.class_rec = s->class_rec;
  elsewhere.vector_map.emplace_back(64);  // holds neither machine
  Machine_Allocation onB, onC;
  onB.machine = hb;
  onB.tasks = 2;
  onC.machine = hc;
  for (cmMachine* m : {hb, hc}) m->topDog().backfill_starters = m->topDog().backfill_class_inits = 20;
  c_->scheduler()->adjust_resource_count({&sameClass, &otherClass, &elsewhere}, {&onB, &onC}, s, node);
  EXPECT_EQ(hb->topDog().backfill_starters, 20 - 6 - 6);
  EXPECT_EQ(hb->topDog().backfill_class_inits, 20 - 6);
  EXPECT_EQ(hc->topDog().backfill_starters, 20 - 3);
  EXPECT_EQ(hc->topDog().backfill_class_inits, 20);
  EXPECT_EQ(count("Adjust resource for machine hostB, index " + std::to_string(hb->machine_index) + ", j 1, n 0\n"), 1)
      << log();
  EXPECT_EQ(count("Adjust resource for machine hostC, index " + std::to_string(hc->machine_index) + ", j 1, n 1\n"), 1)
      << log();
}

}  // namespace
