// The accounting dumps: each machine's running counts against the steps that hold it, the
// global step path with each step's machines, tasks and adapter windows, and the inventory of
// every counter.
#include "cm/backfill/TrackerDumps.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cm/core/testing/CmTestCluster.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"

namespace {

class TrackerDumps : public cm_test::CmClusterTest {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n"
           "hostC: type = machine\n  class = No_Class(4)\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 4);
    machine("hostB")->set_disk(1 << 20);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  // An idle step of one node of tasks tasks per machine, for the cycle to start.
  cmStep* idle(int number, int tasks) {
    return step(number, STATE_IDLE, {}, [tasks](cmJob*, cmStep* s) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = 1;
      n->initiatorCount = tasks;
      s->nodes.append(n);
      s->stepVars().wallClockLimit.setHard(600);
      s->stepVars().wallClockLimit.setSoft(600);
    });
  }
  bool analysis() {
    c_->lockQueues("test");
    const bool mismatch = PreemptResourcesTracker::printAnalysis(*c_);
    c_->unlockQueues("test");
    return mismatch;
  }
  void stepPath() {
    c_->lockQueues("test");
    PreemptResourcesTracker::printGlobalStepPath(*c_);
    c_->unlockQueues("test");
  }
  void inventory() {
    c_->lockQueues("test");
    PreemptResourcesTracker::printInventory(*c_);
    c_->unlockQueues("test");
  }
  // The lines of the log from "BF PR: inventory, " or "GF: inventory" on (their headers cut).
  std::vector<std::string> inventoryLines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find("BF PR: inventory, ");
      if (at == std::string::npos) at = line.find("GF: inventory");
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
  // The inventory lines of machine name: its name line and those after it up to the next
  // machine's or the cluster's lines.
  std::vector<std::string> machineBlock(const std::string& name) const {
    const std::vector<std::string> all = inventoryLines();
    std::vector<std::string> out;
    bool in = false;
    for (const std::string& l : all) {
      const bool head = l.find("cmMachine::name") != std::string::npos;
      if (head)
        in = l.find("[" + name + "]") != std::string::npos;
      else if (l.find("QvCluster::") != std::string::npos || l.find("TIME;") != std::string::npos)
        in = false;
      if (in) out.push_back(l);
    }
    return out;
  }
  // The computed value of the counter's first analysis line in text (-1 when none).
  static int computed(const std::string& text, const std::string& counter) {
    const std::string head = "BF PR:   " + counter + "  (computed, real) = (";
    const size_t at = text.find(head);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + head.size()));
  }
  ManualClock clock_{1767000000};
};

TEST_F(TrackerDumps, StepsStartedByTheCycleAddUpToTheMachinesCounts) {
  cmStep* one = idle(1, 1);
  cmStep* two = idle(2, 2);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(one->state(), STATE_PENDING) << log();
  ASSERT_EQ(two->state(), STATE_PENDING) << log();
  EXPECT_FALSE(analysis());
  EXPECT_EQ(count("BF PR: Analysis for machine hostB:\n"), 1) << log();
  EXPECT_EQ(count("BF PR:   steps_running  (computed, real) = (2, 2)\n"), 1) << log();
  EXPECT_EQ(count("BF PR:   tasks_running  (computed, real) = (3, 3)\n"), 1) << log();
  EXPECT_EQ(count("ERROR!!!"), 0) << log();
}

// A count that went astray is named.
TEST_F(TrackerDumps, ACountThatDiffersFromItsStepsIsAnError) {
  cmStep* one = idle(1, 2);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(one->state(), STATE_PENDING) << log();
  cmMachine* b = machine("hostB");
  b->lockMachine("test");
  b->tasks_running++;
  b->unlockMachine("test");
  EXPECT_TRUE(analysis());
  EXPECT_EQ(count("BF PR:   tasks_running  (computed, real) = (2, 3)\n"), 1) << log();
  EXPECT_EQ(count("BF PR: ERROR!!! tasks_running mismatch!\n"), 1) << log();
  EXPECT_EQ(count("BF PR: ERROR!!! steps_running mismatch!\n"), 0) << log();
}

// Which steps count as holding their machines: by state, and not once a preemption gave their
// resources back.
TEST_F(TrackerDumps, OnlyStepsHoldingTheirMachinesCount) {
  struct Case {
    int state;
    bool released;
    bool counts;
  };
  const Case cases[] = {
      {STATE_RUNNING, false, true},         {STATE_PENDING, false, true},        {STATE_VACATE_PENDING, false, true},
      {STATE_PREEMPT_PENDING, false, true}, {STATE_RESUME_PENDING, false, true}, {STATE_PREEMPTED, false, false},
      {STATE_RUNNING, true, false},         {STATE_COMPLETED, false, false},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(step_state::name(k.state)) + (k.released ? " released" : ""));
    const std::string before = log();
    cmStep* s = step(number++, k.state, {}, [&k](cmJob*, cmStep* st) {
      auto* n = new Node();
      n->initiatorCount = 3;
      n->addMachine("hostC");
      st->nodes.append(n);
      st->preemptMarks().resources_released = k.released ? 1 : 0;
    });
    ASSERT_NE(s, nullptr);
    cmMachine* c = machine("hostC");
    ASSERT_NE(c, nullptr);
    analysis();
    const std::string mine = log().substr(before.size());
    const std::string at = "BF PR: Analysis for machine hostC:\n";
    ASSERT_NE(mine.find(at), std::string::npos) << mine;
    const std::string rest = mine.substr(mine.find(at));
    EXPECT_EQ(computed(rest, "steps_running"), k.counts ? 1 : 0) << rest;
    EXPECT_EQ(computed(rest, "tasks_running"), k.counts ? 3 : 0) << rest;
    // Out of the count again for the next case.
    c_->lockQueues("test");
    c_->dequeue_step(s);
    c_->release_machines(s);
    s->setState(STATE_COMPLETED);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
}

// Each step with its tag and state; with D_NEGOTIATE on its machines, tasks and windows, a
// window id -1 left out.
TEST_F(TrackerDumps, TheStepPathListsEachStepsMachinesTasksAndWindows) {
  cmStep* s = idle(1, 2);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(s->state(), STATE_PENDING) << log();
  auto* usage = new QvAdapterUsage();
  usage->windowIds = {3, -1, 5};
  s->windows.push_back({machine("hostB"), nullptr, usage});
  cmStep* waiting = idle(2, 1);
  stepPath();
  s->windows.clear();
  delete usage;
  const std::string sid = s->id().c_str();
  EXPECT_EQ(count("BF PR: global_step_path:\n"), 1) << log();
  EXPECT_EQ(count("BF PR:   - " + sid + "(r) Pending\n"), 1) << log();
  EXPECT_EQ(count("BF PR: VR Machine List for " + sid + "\n"), 1) << log();
  EXPECT_EQ(count("BF PR: VR    hostB has 2 tasks wind={3 5}\n"), 1) << log();
  EXPECT_EQ(count("BF PR:   - " + std::string(waiting->id().c_str()) + "(r) Idle\n"), 1) << log();
  EXPECT_EQ(count("BF PR: VR Machine List for " + std::string(waiting->id().c_str()) + "\n"), 1) << log();
  EXPECT_EQ(count("BF PR: end of global_step_path\n"), 1) << log();
}

// The inventory: the records' counters, then each machine's five counter lines and one line per
// run class (no resources or adapters here), then the virtual-space settings.
TEST_F(TrackerDumps, TheInventoryListsEachRecordAndMachineCounter) {
  cmStep* one = idle(1, 2);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(one->state(), STATE_PENDING) << log();
  // A record no step of the negotiator's counts is listed too.
  c_->lockQueues("test");
  c_->do_get_user("zed");
  c_->unlockQueues("test");
  inventory();
  const std::vector<std::string> lines = inventoryLines();
  ASSERT_FALSE(lines.empty()) << log();
  EXPECT_EQ(lines.front(), "BF PR: inventory, START");
  EXPECT_EQ(lines.back(), "BF PR: inventory, TIME; currentVirtualSpace = 0, lastInterferingVirtualSpace = 0");
  EXPECT_EQ(machineBlock("hostB"), (std::vector<std::string>{
                                       "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [hostB]",
                                       "BF PR: inventory,          ::steps_scheduled (r,v0,v1) =  0,  0,  0",
                                       "BF PR: inventory,          ::steps_running   (r,v0,v1) =  1,  1,  1",
                                       "BF PR: inventory,          ::tasks_running   (r,v0,v1) =  2,  2,  2",
                                       "BF PR: inventory,          ::exclusive_use   (r,v0,v1) =  0,  0,  0",
                                       "BF PR: inventory,          ::RCR->count(r,v0,v1), name =  2,  2,  2 [No_Class]",
                                   }))
      << log();
  // The schedd's machine counts the step it scheduled.
  const std::vector<std::string> a = machineBlock("hostA");
  ASSERT_GE(a.size(), 2u) << log();
  EXPECT_EQ(a[1], "BF PR: inventory,          ::steps_scheduled (r,v0,v1) =  1,  1,  1");
  const std::string user = one->user_rec != nullptr ? one->user_rec->name.c_str() : "";
  auto at = [&lines](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  const long cls = at("BF PR: inventory, ClassRec ::name                      = [No_Class]");
  ASSERT_LT(cls + 4, static_cast<long>(lines.size())) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[cls + 1], "BF PR: inventory,          ::steps_running   (r,v0,v1) =  1,  1,  1");
  EXPECT_EQ(lines[cls + 4], "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) =  2,  2,  2");
  const long u = at("BF PR: inventory, UserRec  ::name                      = [" + user + "]");
  ASSERT_LT(u + 2, static_cast<long>(lines.size())) << log();
  EXPECT_EQ(lines[u + 1], "BF PR: inventory,          ::steps_running   (r,v0,v1) =  1,  1,  1");
  EXPECT_EQ(lines[u + 2], "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) =  2,  2,  2");
  const long zed = at("BF PR: inventory, UserRec  ::name                      = [zed]");
  ASSERT_LT(zed + 2, static_cast<long>(lines.size())) << log();
  EXPECT_GT(zed, u) << "users in name order";
  EXPECT_EQ(lines[zed + 1], "BF PR: inventory,          ::steps_running   (r,v0,v1) =  0,  0,  0");
  EXPECT_EQ(lines[zed + 2], "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) =  0,  0,  0");
  EXPECT_EQ(count("GF: inventory"), 0) << "Gridframe is off";
}

class TrackerDumpsResources : public TrackerDumps {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n  resources = ConsumableMemory(512)\n";
  }
};

// A machine's consumable resource has its line after the run classes.
TEST_F(TrackerDumpsResources, AMachinesResourcesFollowItsRunClasses) {
  inventory();
  const std::vector<std::string> b = machineBlock("hostB");
  ASSERT_EQ(b.size(), 7u) << log();
  EXPECT_EQ(b[5], "BF PR: inventory,          ::RCR->count(r,v0,v1), name =  0,  0,  0 [No_Class]");
  EXPECT_EQ(b[6], "BF PR: inventory,          ::QVR->used (r,v0,v1), name =  0,  0,  0 [ConsumableMemory]");
}

class TrackerDumpsFloating : public TrackerDumps {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licA(5)\n"; }
};

// The cluster's floating resource counts what the started step holds of it.
TEST_F(TrackerDumpsFloating, TheClustersLineCountsWhatTheStepsHold) {
  cmStep* one = idle(1, 2);
  auto* t = new Task();
  t->addResourceReq("licA", 2);
  one->nodes.at(0)->tasks.append(t);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(one->state(), STATE_PENDING) << log();
  inventory();
  EXPECT_EQ(count("BF PR: inventory, QvCluster::QVR->used (r,v0,v1), name =  4,  4,  4 [licA]\n"), 1) << log();
}

class TrackerDumpsGridframe : public TrackerDumps {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nGRIDFRAME_ENABLE = TRUE\n"; }
};

// Gridframe on and active, but the negotiator keeps no Gridframe machine: one error line.
TEST_F(TrackerDumpsGridframe, NoGridframeMachineGivesTheSingleErrorLine) {
  ASSERT_NE(QvConfig::this_cluster, nullptr);
  ASSERT_TRUE(QvConfig::this_cluster->gridframe_enabled());
  QvConfig::this_cluster->set_gridframe_active(true);
  inventory();
  QvConfig::this_cluster->set_gridframe_active(false);
  EXPECT_EQ(count("GF: inventory"), 1) << log();
  EXPECT_EQ(count("GF: inventory ERROR: cm::thecm->gfMachine() is NULL!\n"), 1) << log();
  EXPECT_EQ(count("BF PR: inventory, TIME; "), 1) << log();
}

class TrackerDumpsAdapter : public TrackerDumps {
 protected:
  void SetUp() override {
    TrackerDumps::SetUp();
    sn0_ = new QvSwitchAdapter(adapterName(), "switch");
    sn0_->windowIds().setWindows({4, 7});
    machine("hostB")->addAdapter(sn0_);  // the machine's list holds the only reference
  }
  virtual const char* adapterName() const { return "sn0"; }
  // An idle step asking one user-space window of the switch network.
  cmStep* askingWindow(int number) {
    return step(number, STATE_IDLE, {}, [](cmJob*, cmStep* st) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = n->initiatorCount = 1;
      st->nodes.append(n);
      st->stepVars().wallClockLimit.setHard(600);
      st->stepVars().wallClockLimit.setSoft(600);
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      st->adapterReqs.append(r);
    });
  }
  QvSwitchAdapter* sn0_ = nullptr;
};

// A switch adapter's lines follow the machine's run classes: its use and exclusive counts,
// its free windows, its memory and the window ids taken, before and after a step books one.
TEST_F(TrackerDumpsAdapter, AnAdaptersCountersAndTakenWindowsFollowItsMachine) {
  inventory();
  std::vector<std::string> b = machineBlock("hostB");
  ASSERT_EQ(b.size(), 14u) << log();
  EXPECT_EQ(b[6], "BF PR: inventory,          ::adapter->name,type,isCur? = [sn0,switch," +
                      std::to_string(sn0_->isCurrent()) + "]");
  EXPECT_EQ(b[7], "BF PR: inventory,          ::       ->use_count r,v0,v1=  0,  0,  0");
  EXPECT_EQ(b[9], "BF PR: inventory,          ::       ->avail.windows r,v=  2,  2");
  EXPECT_EQ(b[11], "BF PR: inventory, usedWindowsReal = ");
  EXPECT_EQ(b[12], "BF PR: inventory, usedWindowsVirt = ");
  EXPECT_EQ(b[13], "BF PR: inventory, usedWindowsVirt = ");

  cmStep* s = askingWindow(1);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(s->state(), STATE_PENDING) << log();
  ASSERT_EQ(sn0_->freeWindows(QvAdapter::NOW, 0), 1) << log();
  const std::vector<int> taken = sn0_->windowIds().takenList();
  ASSERT_EQ(taken.size(), 1u);
  inventory();
  b = machineBlock("hostB");
  ASSERT_EQ(b.size(), 28u) << "both dumps' lines of hostB\n" << log();
  // The second dump's adapter lines.
  EXPECT_EQ(b[14 + 7], "BF PR: inventory,          ::       ->use_count r,v0,v1=  1,  1,  1") << log();
  EXPECT_EQ(b[14 + 9], "BF PR: inventory,          ::       ->avail.windows r,v=  1,  1");
  EXPECT_EQ(b[14 + 11], "BF PR: inventory, usedWindowsReal =  " + std::to_string(taken[0]));
  EXPECT_EQ(b[14 + 12], "BF PR: inventory, usedWindowsVirt =  " + std::to_string(taken[0])) << "outside a cycle";
  EXPECT_EQ(b[14 + 13], "BF PR: inventory, usedWindowsVirt =  " + std::to_string(taken[0]));
}

// The window lines in a backfill cycle: the ids the real bookings hold, then those taken in
// virtual spaces 0 and 1 after the tracker frees a running step's window there or claims a
// waiting step's placement; the next cycle's reset gives both spaces the real ids again.
TEST_F(TrackerDumpsAdapter, TheVirtualWindowLinesListEachSpacesIds) {
  cmStep* running = askingWindow(1);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(running->state(), STATE_PENDING) << log();
  ASSERT_EQ(sn0_->windowIds().takenList(), std::vector<int>{4}) << "the lowest id of 4 and 7";
  cmStep* waiting = askingWindow(2);
  const Node* node = waiting->nodes.at(0);
  auto release = [running](cmMachine*) { PreemptResourcesTracker::increaseVirtualResourcesBy(running, BF_TERMINATE); };
  auto place = [waiting, node](int tasks) {
    return [waiting, node, tasks](cmMachine* m) {
      PreemptResourcesTracker::decreaseVirtualResourcesBy(waiting, {{m, tasks, node}});
    };
  };
  struct Case {
    const char* what;
    int last;  // the last interfering space (the current one is 0)
    std::vector<std::function<void(cmMachine*)>> ops;
    std::string v0, v1;  // the two usedWindowsVirt lists
  };
  const Case cases[] = {
      {"nothing changed: both spaces as real", 0, {}, " 4", " 4"},
      {"the running step freed in space 0 only", 0, {release}, "", " 4"},
      {"the running step freed in both spaces", 1, {release}, "", ""},
      {"a placement takes the free id beside the running step's", 1, {place(1)}, " 4 7", " 4 7"},
      {"a placement in space 0 only", 0, {place(1)}, " 4 7", " 4"},
      {"the freed id goes to the placement", 1, {release, place(1)}, " 4", " 4"},
      {"a placement of more windows than are free takes none", 1, {place(3)}, " 4", " 4"},
  };
  ResourceAmountTime& t = ResourceAmountTime::get();
  t.numberVirtualSpaces = 2;
  cmMachine* hb = machine("hostB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.currentVirtualSpace = 0;
    t.lastInterferingVirtualSpace = c.last;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
    for (const auto& op : c.ops) op(hb);
    size_t before = machineBlock("hostB").size();
    inventory();
    std::vector<std::string> b = machineBlock("hostB");
    ASSERT_EQ(b.size(), before + 14) << log();
    EXPECT_EQ(b[before + 11], "BF PR: inventory, usedWindowsReal =  4") << log();
    EXPECT_EQ(b[before + 12], "BF PR: inventory, usedWindowsVirt = " + c.v0);
    EXPECT_EQ(b[before + 13], "BF PR: inventory, usedWindowsVirt = " + c.v1);
    // The next cycle starts from the real ids in both spaces.
    t.lastInterferingVirtualSpace = 0;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
    before = b.size();
    inventory();
    b = machineBlock("hostB");
    ASSERT_EQ(b.size(), before + 14) << log();
    EXPECT_EQ(b[before + 12], "BF PR: inventory, usedWindowsVirt =  4");
    EXPECT_EQ(b[before + 13], "BF PR: inventory, usedWindowsVirt =  4");
  }
  EXPECT_EQ(sn0_->windowIds().takenList(), std::vector<int>{4}) << "the probes booked nothing for real";
}

class TrackerDumpsCss0 : public TrackerDumpsAdapter {
 protected:
  const char* adapterName() const override { return "css0"; }
};

// The analysis compares a css0 adapter's use count with the windows the steps holding the
// machine booked on it.
TEST_F(TrackerDumpsCss0, TheAnalysisComparesTheAdaptersUseCountWithTheStepsBookings) {
  cmStep* s = askingWindow(1);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(s->state(), STATE_PENDING) << log();
  ASSERT_EQ(s->windows.size(), 1u) << log();
  EXPECT_FALSE(analysis()) << log();
  EXPECT_EQ(count("BF PR:   css0 use_count (computed, real) = (1, 1)\n"), 1) << log();
  EXPECT_EQ(count("use_count (computed, real)"), 1) << "only hostB has a css0 adapter\n" << log();
  EXPECT_EQ(count("ERROR!!!"), 0) << log();
  // A booking the step no longer lists leaves the adapter's count unexplained.
  std::vector<cmStep::WindowBooking> kept;
  kept.swap(s->windows);
  const bool mismatch = analysis();
  kept.swap(s->windows);
  EXPECT_TRUE(mismatch) << log();
  EXPECT_EQ(count("BF PR:   css0 use_count (computed, real) = (0, 1)\n"), 1) << log();
  EXPECT_EQ(count("BF PR: ERROR!!! css0_use_count mismatch!\n"), 1) << log();
}

// An adapter of another name is left out of the comparison.
TEST_F(TrackerDumpsAdapter, AnAdapterOfAnotherNameIsLeftOutOfTheAnalysis) {
  cmStep* s = askingWindow(1);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(s->state(), STATE_PENDING) << log();
  ASSERT_EQ(s->windows.size(), 1u) << log();
  std::vector<cmStep::WindowBooking> kept;
  kept.swap(s->windows);
  const bool mismatch = analysis();
  kept.swap(s->windows);
  EXPECT_FALSE(mismatch) << log();
  EXPECT_EQ(count("use_count (computed, real)"), 0) << log();
}

}  // namespace
