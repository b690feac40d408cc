// The backfill scheduler's node selection as the top dog, in process: the named machines, the
// blocks and the rows it waits for, the floating licences its tasks ask together against what
// the running steps leave, and the memory and windows a later step must leave it at its start.
#include "cm/backfill/testing/HardNodeSelectFixture.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Task.h"

using hard_node_select_test::HardNodeSelectTopDog;
using qv_test::has;

// ---- as the top dog -------------------------------------------------------------------------

// The named machines are the ones held: the step waits for hostB (the later end), although
// hostC frees first.
TEST_F(HardNodeSelectTopDog, AHostListStepWaitsForItsNamedMachines) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  onPath("hostD");
  cmStep* r1 = running(1, hb, 60);
  running(2, hc, 30);
  cmStep* s = idle(3, 2, 1, [](cmJob*, cmStep* st) { st->host_list = {"hostB", "hostD"}; });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(has(log(), topDogLine(s, r1->expected_end_time))) << log();
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostB", 1}, {"hostD", 1}}));
}

// The tasks count, not the machines: with one of hostB's two slots taken, the four tasks in
// blocks of two start when hostB is free again, holding both machines' slots.
TEST_F(HardNodeSelectTopDog, ABlockingStepWaitsUntilItsBlocksFit) {
  cmMachine* hb = onPath("hostB", 2);
  onPath("hostC", 2);
  cmStep* r1 = running(1, hb, 60);
  cmStep* s = idle(2, 1, 1, [](cmJob*, cmStep* st) {
    st->stepVars().blocking = 2;
    st->stepVars().blockingFactor = 2;
    st->stepVars().blockingTasks = 4;
  });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(has(log(), topDogLine(s, r1->expected_end_time))) << log();
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostB", 2}, {"hostC", 2}}));
}

// A row served only by a machine that never frees gives no start.
TEST_F(HardNodeSelectTopDog, AGeometryRowNoMachineEverServesGivesNoSolution) {
  cmMachine* hb = onPath("hostB");
  onPath("hostC");
  running(1, hb, 60);
  cmStep* s = idle(2, 2, 1, [](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0) (1)}";
    st->nodes.at(0)->requirements = "Machine == \"hostZ\"";
  });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(has(log(), "BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = ")) << log();
  EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
  EXPECT_TRUE(hard()->topDogBooking().empty());
}

namespace {

// The floating licences a host-list step's nodes ask for together are held against what the
// running steps leave of the cluster's total: now, and as the top dog at each probe time once
// the holders that end by then are gone. The named machines (hostD, hostE) are free; the
// holders run on hostB and hostC.
struct FloatingHeldCase {
  const char* name;
  std::vector<std::pair<int, int>> holders;  // licA held, seconds it still runs
  int askEach;                               // licA per task of each of the two nodes
  int startsAfter;                           // -1 now, else the holder whose end it waits for; -2 never
};

class HardNodeSelectFloatingHeld : public HardNodeSelectTopDog, public ::testing::WithParamInterface<FloatingHeldCase> {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licA(10)\n"; }
  static void asking(cmStep* st, int amount) {
    for (Node* n : st->nodes) {
      auto* t = new Task();
      t->addResourceReq("licA", amount);
      n->tasks.append(t);
    }
  }
};

TEST_P(HardNodeSelectFloatingHeld, TheNodesTogetherMustFitWhatTheRunningStepsLeave) {
  const FloatingHeldCase& k = GetParam();
  cmMachine* on[2] = {onPath("hostB"), onPath("hostC")};
  onPath("hostD");
  onPath("hostE");
  std::vector<cmStep*> holders;
  for (size_t i = 0; i < k.holders.size(); i++) {
    const int amount = k.holders[i].first;
    const int runsFor = k.holders[i].second;
    cmStep* h = idle(static_cast<int>(i) + 1, 1, 1, [amount](cmJob*, cmStep* st) { asking(st, amount); });
    h->stepVars().wallClockLimit.setHard(runsFor);
    h->stepVars().wallClockLimit.setSoft(runsFor);
    c_->lockQueues("test");
    on[i]->lockMachine("test");
    c_->assign_step(on[i], h, nullptr);
    on[i]->unlockMachine("test");
    c_->start_step(h);
    c_->unlockQueues("test");
    holders.push_back(h);
  }
  cmStep* s = idle(9, 2, 1, [&k](cmJob*, cmStep* st) {
    st->host_list = {"hostD", "hostE"};
    asking(st, k.askEach);
  });
  c_->scheduler()->do_dispatching();
  const std::string refused =
      "schedule_by_hostlist: the floating resources of the cluster cannot hold step " + std::string(s->id().c_str());
  if (k.startsAfter == -1) {
    EXPECT_EQ(s->state(), STATE_PENDING) << log();
    EXPECT_EQ(s->run_mach_count, 2) << log();
    EXPECT_FALSE(has(log(), refused)) << log();
    return;
  }
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), refused)) << log();
  if (k.startsAfter == -2) {
    EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
    EXPECT_TRUE(hard()->topDogBooking().empty());
  } else {
    EXPECT_TRUE(has(log(), topDogLine(s, holders[static_cast<size_t>(k.startsAfter)]->expected_end_time))) << log();
    EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostD", 1}, {"hostE", 1}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    HardFloating, HardNodeSelectFloatingHeld,
    ::testing::Values(FloatingHeldCase{"enough_left_now", {{4, 60}}, 3, -1},
                      FloatingHeldCase{"short_now_free_at_the_holders_end", {{5, 60}}, 3, 0},
                      FloatingHeldCase{"short_until_the_later_holder_ends", {{2, 30}, {4, 60}}, 4, 1},
                      FloatingHeldCase{"the_earlier_holders_end_is_enough", {{4, 30}, {2, 60}}, 4, 0},
                      FloatingHeldCase{"above_the_total_never", {}, 6, -2}),
    [](const ::testing::TestParamInfo<FloatingHeldCase>& i) { return std::string(i.param.name); });

// The placements by node count and by blocking: the floating resources all the step's tasks ask
// together must fit what the running steps hold of licA(10) leave, now, and at the top dog's
// start what those still running then leave.
struct FloatingPlacedCase {
  const char* name;
  bool blocking;                             // four tasks in blocks of two, else by node count
  int instances;                             // by node count: the machines of its one node
  std::vector<std::pair<int, int>> holders;  // licA held, seconds it still runs
  int askEach;                               // licA per task
  int startsAfter;                           // -1 now, else the holder whose end it waits for; -2 never
};

class HardPlacementFloatingHeld : public HardNodeSelectTopDog,
                                  public ::testing::WithParamInterface<FloatingPlacedCase> {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licA(10)\n"; }
  static void asking(cmStep* st, int amount) {
    for (Node* n : st->nodes) {
      auto* t = new Task();
      t->addResourceReq("licA", amount);
      n->tasks.append(t);
    }
  }
};

TEST_P(HardPlacementFloatingHeld, TheTasksTogetherMustFitWhatTheRunningStepsLeave) {
  const FloatingPlacedCase& k = GetParam();
  cmMachine* on[2] = {onPath("hostB"), onPath("hostC")};
  onPath("hostD", 2);
  onPath("hostE", 2);
  std::vector<cmStep*> holders;
  for (size_t i = 0; i < k.holders.size(); i++) {
    const int amount = k.holders[i].first;
    const int runsFor = k.holders[i].second;
    cmStep* h = idle(static_cast<int>(i) + 1, 1, 1, [amount](cmJob*, cmStep* st) { asking(st, amount); });
    h->stepVars().wallClockLimit.setHard(runsFor);
    h->stepVars().wallClockLimit.setSoft(runsFor);
    c_->lockQueues("test");
    on[i]->lockMachine("test");
    c_->assign_step(on[i], h, nullptr);
    on[i]->unlockMachine("test");
    c_->start_step(h);
    c_->unlockQueues("test");
    holders.push_back(h);
  }
  cmStep* s = idle(9, 1, k.blocking ? 1 : k.instances, [&k](cmJob*, cmStep* st) {
    if (k.blocking) {
      st->stepVars().blocking = 2;
      st->stepVars().blockingFactor = 2;
      st->stepVars().blockingTasks = 4;
    }
    asking(st, k.askEach);
  });
  c_->scheduler()->do_dispatching();
  const std::string refused =
      std::string(k.blocking ? "schedule_by_blocking" : "schedule_by_nodes") + ": the cluster has ";
  if (k.startsAfter == -1) {
    EXPECT_EQ(s->state(), STATE_PENDING) << log();
    EXPECT_EQ(s->run_mach_count, k.blocking ? 2 : k.instances) << log();
    EXPECT_FALSE(has(log(), refused)) << log();
    return;
  }
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_EQ(s->run_mach_count, 0) << log();
  if (k.startsAfter == -2) {
    EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
    EXPECT_TRUE(hard()->topDogBooking().empty());
  } else {
    EXPECT_TRUE(has(log(), refused)) << log();
    EXPECT_TRUE(has(log(), topDogLine(s, holders[static_cast<size_t>(k.startsAfter)]->expected_end_time))) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    HardFloating, HardPlacementFloatingHeld,
    ::testing::Values(FloatingPlacedCase{"nodes_enough_left_now", false, 2, {{4, 60}}, 3, -1},
                      FloatingPlacedCase{"nodes_one_task_short_now", false, 1, {{8, 60}}, 3, 0},
                      FloatingPlacedCase{"nodes_together_short_now", false, 2, {{5, 60}}, 3, 0},
                      FloatingPlacedCase{"nodes_short_until_the_later_holder_ends", false, 2, {{2, 30}, {5, 60}}, 3, 1},
                      FloatingPlacedCase{"nodes_the_earlier_holders_end_is_enough", false, 2, {{5, 30}, {2, 60}}, 3, 0},
                      FloatingPlacedCase{"nodes_above_the_total_never", false, 2, {}, 6, -2},
                      FloatingPlacedCase{"blocks_enough_left_now", true, 0, {{6, 60}}, 1, -1},
                      FloatingPlacedCase{"blocks_short_now", true, 0, {{7, 60}}, 1, 0},
                      FloatingPlacedCase{"blocks_above_the_total_never", true, 0, {}, 3, -2}),
    [](const ::testing::TestParamInfo<FloatingPlacedCase>& i) { return std::string(i.param.name); });

// A later step placed task by task that would still run at the top dog's start leaves the top
// dog the memory and windows it takes there. hostB: 1000 of memory, 2 windows, 4 starters;
// hostC's one starter is held until +60. The top dog names hostB and hostC, a task each asking
// 800 of memory (or a window). A later step of three tasks of 100 (or two tasks of a window
// each) with a limit of 300 would leave too little of hostB then: it waits, and at +60 the top
// dog starts.
struct TopDogOwnResourcesRow {
  const char* name;
  const char* kind;  // "packing", "blocking" or "geometry"
  bool windows;      // a window per task, else memory
  friend void PrintTo(const TopDogOwnResourcesRow& k, std::ostream* os) { *os << k.name; }
};

class HardNodeSelectTopDogOwnResources : public HardNodeSelectTopDog,
                                         public ::testing::WithParamInterface<TopDogOwnResourcesRow> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8)\n  resources = ConsumableMemory(1000)\n"
           "hostC: type = machine\n  class = No_Class(8)\n  resources = ConsumableMemory(1000)\n";
  }
  static void windowPerTask(cmStep* st) {
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    st->adapterReqs.append(r);
  }
};

TEST_P(HardNodeSelectTopDogOwnResources, ALaterStepLeavesTheTopDogWhatItTakesAtItsStart) {
  const TopDogOwnResourcesRow& k = GetParam();
  const std::string kind = k.kind;
  cmMachine* hb = onPath("hostB", 4);
  cmMachine* hc = onPath("hostC", 1);
  if (k.windows) {
    cm_test::addSwitchWindows(hb, 2);
    cm_test::addSwitchWindows(hc, 4);
  }
  cmStep* r = running(1, hc, 60);
  cmStep* t = idle(2, 2, 1, [&k](cmJob*, cmStep* st) {
    st->host_list = {"hostB", "hostC"};
    if (k.windows) {
      windowPerTask(st);
      return;
    }
    for (Node* n : st->nodes) {
      auto* task = new Task();
      task->addResourceReq("ConsumableMemory", 800);
      n->tasks.append(task);
    }
  });
  const int tasks = k.windows ? 2 : 3;
  cmStep* l = idle(3, 1, 1, [&](cmJob*, cmStep* st) {
    Node* n = st->nodes.at(0);
    n->initiatorCount = 0;
    st->stepVars().wallClockLimit.setHard(300);
    st->stepVars().wallClockLimit.setSoft(300);
    if (kind == "geometry") {
      st->taskGeometry = k.windows ? "{(0,1)}" : "{(0,1,2)}";
    } else {
      st->stepVars().blocking = kind == "packing" ? StepVars::UNLIMITED : tasks;
      st->stepVars().blockingFactor = kind == "packing" ? 0 : tasks;
      st->stepVars().blockingTasks = tasks;
    }
    if (k.windows) {
      windowPerTask(st);
      return;
    }
    auto* master = new Task();
    master->kind = Task::MASTER;
    master->numInstances = 1;
    master->addResourceReq("ConsumableMemory", 100);
    n->tasks.append(master);
    auto* parallel = new Task();
    parallel->kind = Task::PARALLEL;
    parallel->numInstances = tasks;
    parallel->addResourceReq("ConsumableMemory", 100);
    n->tasks.append(parallel);
  });
  c_->lockQueues("test");
  c_->check_new_steps({l->id()});
  c_->unlockQueues("test");
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(has(log(), topDogLine(t, r->expected_end_time))) << log();
  EXPECT_FALSE(started(l)) << "memory " << hb->getResource("ConsumableMemory", 0)->usedNow(0) << ", windows on hostB "
                           << adapter_windows_on(l, hb);
  while (qv_time() < r->expected_end_time) clock_.advance(1000);
  complete(r);
  c_->scheduler()->do_dispatching();
  EXPECT_TRUE(started(t)) << "the top dog's start has come and the running step has ended";
}

INSTANTIATE_TEST_SUITE_P(Rows, HardNodeSelectTopDogOwnResources,
                         ::testing::Values(TopDogOwnResourcesRow{"packing_memory", "packing", false},
                                           TopDogOwnResourcesRow{"blocking_memory", "blocking", false},
                                           TopDogOwnResourcesRow{"geometry_memory", "geometry", false},
                                           TopDogOwnResourcesRow{"packing_windows", "packing", true},
                                           TopDogOwnResourcesRow{"blocking_windows", "blocking", true},
                                           TopDogOwnResourcesRow{"geometry_windows", "geometry", true}),
                         [](const ::testing::TestParamInfo<TopDogOwnResourcesRow>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
