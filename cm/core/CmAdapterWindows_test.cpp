// Adapter windows through the hold-and-defer cycle, in-process: a placed step books its
// adapter requirement on the machine's adapter, a second step asking the same single window
// waits while the first holds it, giving the machines back frees it for the next cycle, and a
// step re-learned as running books its windows again. Time is a ManualClock.
#include "cm/core/testing/CmTestCluster.h"

#include <climits>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"

namespace {

class CmAdapterWindows : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\nhostC: type = machine\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 4);
    b_ = machine("hostB");
    b_->set_disk(1 << 20);
    sn0_ = new QvSwitchAdapter("sn0", "switch");
    sn0_->windowIds().setWindows({0});
    b_->addAdapter(sn0_);  // the machine's list holds the only reference
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // An idle step asking one user-space window of the switch network, or a running one on hostB.
  cmStep* asking(int number, int state = STATE_IDLE) {
    clock_.advance(1);
    std::vector<cmMachine*> on;
    if (state != STATE_IDLE) on.push_back(b_);
    return step(number, state, on, [&](cmJob*, cmStep* s) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = n->initiatorCount = 1;
      if (state != STATE_IDLE) n->addMachine("hostB");
      s->nodes.append(n);
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      s->adapterReqs.append(r);
    });
  }
  void cycle() {
    clock_.advance(1);
    c_->do_negotiations();
  }
  int freeWindows() const { return sn0_->freeWindows(QvAdapter::NOW, 0); }

  ManualClock clock_;
  cmMachine* b_ = nullptr;
  QvSwitchAdapter* sn0_ = nullptr;
};

TEST_F(CmAdapterWindows, TheSecondStepWaitsWhileTheFirstHoldsTheOnlyWindow) {
  ASSERT_EQ(freeWindows(), 1);
  cmStep* first = asking(1);
  cmStep* second = asking(2);
  cycle();
  ASSERT_EQ(first->state(), STATE_PENDING) << log();
  EXPECT_EQ(adapter_windows_on(first, b_), 1);
  EXPECT_EQ(freeWindows(), 0);
  // The booking travels with the machine's status, for the schedd's switch tables.
  ASSERT_NE(first->machineStatus("hostB"), nullptr);
  std::vector<QvWindowUsage> held = windowUsagesOf(*first->machineStatus("hostB"));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].adapter, "sn0");
  EXPECT_EQ(held[0].windows, std::vector<int>{0});
  EXPECT_EQ(second->state(), STATE_IDLE) << "no window is left for it";
  EXPECT_EQ(count("Step hostA.1.0 has adapter req't; adding adapter, Not Shared 0, US 1, protocol MPI, tasks 1"), 1);
  cycle();
  EXPECT_EQ(second->state(), STATE_IDLE);

  // The first step ends: its machines and its window go back, and the second may start.
  c_->lockQueues("test");
  c_->dequeue_step(first);
  c_->release_machines(first);
  first->setState(STATE_COMPLETED);
  c_->add_step_queue(first);
  c_->unlockQueues("test");
  EXPECT_EQ(adapter_windows_on(first, b_), 0);
  EXPECT_EQ(freeWindows(), 1);
  if (Status* st = first->machineStatus("hostB")) {
    EXPECT_TRUE(st->windowUsages().empty());
  }
  // The freed window has the machine looked at afresh in the next cycle: the second step does
  // not wait for the startd's next change or the rescan interval.
  cycle();
  EXPECT_EQ(second->state(), STATE_PENDING) << log();
  EXPECT_EQ(freeWindows(), 0);
}

// The adapter test of the machine checks answers how many tasks the adapters serve: a step
// that already holds its window on the machine is not asked again (no limit), while another
// step asking the same single window gets nothing.
class CmAdapterService : public CmAdapterWindows {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
};

TEST_F(CmAdapterService, AStepHoldingItsWindowsIsServedWithoutLimit) {
  Scheduler* sched = c_->scheduler();
  ASSERT_NE(sched, nullptr);
  cmStep* holder = asking(1);
  cmStep* other = asking(2);
  cmStep* plain = step(3, STATE_IDLE, {}, [](cmJob*, cmStep* s) {
    auto* n = new Node();
    n->minInstances = n->maxInstances = n->initiatorCount = 1;
    s->nodes.append(n);
  });
  Node* node = other->nodes.at(0);
  struct Case {
    const char* what;
    bool booked;  // the holder's window is booked on hostB first
    int which;    // 1 the holder, 2 the other step, 3 the step without requirements
    int served;
  };
  const Case cases[] = {
      {"a free window serves the one task", false, 2, 1},
      {"no requirement needs no adapter", false, 3, INT_MAX},
      {"the holder is not asked again", true, 1, INT_MAX},
      {"another step finds the only window taken", true, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.booked && adapter_windows_on(holder, b_) == 0) {
      c_->lockQueues("test");
      const int booked = book_adapter_windows(holder, b_);
      c_->unlockQueues("test");
      ASSERT_EQ(booked, 1) << log();
    }
    cmStep* s = k.which == 1 ? holder : k.which == 2 ? other : plain;
    b_->lockMachine("test");
    EXPECT_EQ(sched->check_adapter_usage(s, b_, k.which == 3 ? plain->nodes.at(0) : node, QvAdapter::NOW, 0), k.served);
    b_->unlockMachine("test");
  }
  // Given back, the window serves the other step again.
  c_->lockQueues("test");
  EXPECT_EQ(release_adapter_windows(holder, b_), 1);
  c_->unlockQueues("test");
  b_->lockMachine("test");
  EXPECT_EQ(sched->check_adapter_usage(other, b_, node, QvAdapter::NOW, 0), 1);
  EXPECT_GT(sched->check_adapter_usage(holder, b_, holder->nodes.at(0), QvAdapter::NOW, 0), 0);
  EXPECT_LT(sched->check_adapter_usage(holder, b_, holder->nodes.at(0), QvAdapter::NOW, 0), INT_MAX);
  b_->unlockMachine("test");
}

TEST_F(CmAdapterWindows, AStepRelearnedAsRunningBooksItsWindowAgain) {
  cmStep* s = asking(1, STATE_RUNNING);
  // Filed as the schedd reports it: its machines come from its nodes.
  c_->lockQueues("test");
  c_->dequeue_step(s);
  s->run_mach.clear();
  s->run_mach_count = 0;
  s->increment_count();
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_EQ(adapter_windows_on(s, b_), 1);
  EXPECT_EQ(freeWindows(), 0);
  cmStep* other = asking(2);
  cycle();
  EXPECT_EQ(other->state(), STATE_IDLE) << "the re-learned step holds the window";
  // The release helper a preemption calls gives it back once.
  c_->lockQueues("test");
  EXPECT_EQ(release_adapter_windows(s, nullptr), 1);
  EXPECT_EQ(release_adapter_windows(s, nullptr), 0);
  c_->unlockQueues("test");
  EXPECT_EQ(freeWindows(), 1);
}

// What the schedd reports back to a negotiator that restarted: the step's status on hostB
// records window 2 of sn0 (as a placement or an external start that named it wrote it). The
// step takes that window again, not the first free one; a second report does not book twice;
// a recorded window someone else holds is logged and left out.
class CmRecordedWindows : public CmAdapterWindows {
 protected:
  void SetUp() override {
    CmAdapterWindows::SetUp();
    sn0_->windowIds().setWindows({0, 1, 2});
  }
  cmStep* recorded(int number, int window) {
    cmStep* s = asking(number, STATE_RUNNING);
    if (s->machineStatus("hostB") == nullptr) s->addMachineStatus("hostB");
    QvWindowUsage w;
    w.adapter = "sn0";
    w.protocol = "MPI";
    w.tasks = 1;
    w.windows = {window};
    addWindowUsage(*s->machineStatus("hostB"), w);
    return s;
  }
  void relearn(cmStep* s) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->run_mach.clear();
    s->run_mach_count = 0;
    s->increment_count();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
};

TEST_F(CmRecordedWindows, ARelearnedStepTakesTheWindowsItsStatusRecords) {
  cmStep* s = recorded(1, 2);
  relearn(s);
  ASSERT_EQ(s->windows.size(), 1u) << log();
  EXPECT_EQ(s->windows[0].usage->windowIds, std::vector<int>{2});
  EXPECT_EQ(freeWindows(), 2);
  relearn(s);
  EXPECT_EQ(s->windows.size(), 1u) << "a second report replaces the booking";
  EXPECT_EQ(freeWindows(), 2);
  ASSERT_EQ(windowUsagesOf(*s->machineStatus("hostB")).size(), 1u) << "the record stays as reported";
  EXPECT_EQ(windowUsagesOf(*s->machineStatus("hostB"))[0].windows, std::vector<int>{2});

  // Another step recorded on the same window finds it taken.
  cmStep* other = recorded(2, 2);
  relearn(other);
  EXPECT_TRUE(other->windows.empty());
  EXPECT_EQ(count("Window 2 of adapter sn0 recorded for step hostA.2.0 on machine hostB is not booked again."), 1)
      << log();

  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  EXPECT_TRUE(s->windows.empty());
  EXPECT_EQ(freeWindows(), 3);
}

TEST_F(CmRecordedWindows, AStepWithoutARecordIsBookedByRequirementOnce) {
  cmStep* s = asking(1, STATE_RUNNING);
  if (s->machineStatus("hostB") == nullptr) s->addMachineStatus("hostB");
  relearn(s);
  relearn(s);
  ASSERT_EQ(s->windows.size(), 1u) << log();
  EXPECT_EQ(freeWindows(), 2) << "one window, not one per report";
}

// A share whose resource-set test already placed adapter usages is not asked about the
// adapters again; with none it is, and a taken window refuses it.
TEST_F(CmAdapterService, ASharesAdapterUsagesStandForTheAdapterTest) {
  Scheduler* sched = c_->scheduler();
  ASSERT_NE(sched, nullptr);
  cmStep* holder = asking(1);
  cmStep* other = asking(2);
  c_->lockQueues("test");
  const int booked = book_adapter_windows(holder, b_);
  c_->unlockQueues("test");
  ASSERT_EQ(booked, 1) << log();
  struct Case {
    const char* what;
    bool placedUsage;
    int result;
  };
  const Case cases[] = {{"usages from the resource-set test", true, 0},
                        {"no usages: the adapters are asked", false, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Machine_Allocation share;
    share.machine = b_;
    auto* placed = new QvAdapterUsage();
    placed->adapterName = "sn0";
    placed->get_ref("test");
    if (k.placedUsage) share.addUsages({}, {placed}, 1, 0);
    const size_t mark = log().size();
    b_->lockMachine("test");
    EXPECT_EQ(sched->check_affinity_resources(other, other->nodes.at(0), &share), k.result);
    b_->unlockMachine("test");
    const std::string text = log().substr(mark);
    const std::string refused =
        "Machine hostB does not have free adapter to run the job step " + std::string(other->id().c_str());
    EXPECT_EQ(text.find(refused) != std::string::npos, k.result != 0) << text;
    EXPECT_EQ(text.find("checking adapters on machine hostB") != std::string::npos, !k.placedUsage) << text;
    placed->rel_ref("test");
  }
  c_->lockQueues("test");
  EXPECT_EQ(release_adapter_windows(holder, b_), 1);
  c_->unlockQueues("test");
}

// Handing a share's adapter usage on to the step's machine usage is traced with the new
// usage; one for an adapter the machine no longer has makes neither usage nor trace.
TEST_F(CmAdapterService, AHandedOnAdapterUsageIsTracedWithTheNewUsage) {
  cmStep* s = asking(1);
  Node* node = s->nodes.at(0);
  NodeMachineUsage* usage = node->addMachine("hostB");
  Machine_Allocation share;
  share.machine = b_;
  std::vector<QvAdapterUsage*> stored;
  for (const char* name : {"sn0", "sn9"}) {
    auto* u = new QvAdapterUsage();
    u->adapterName = name;
    u->windows = 1;
    stored.push_back(u);
  }
  share.addUsages({}, stored, 2, 0);
  b_->lockMachine("test");
  share.assignUsages(usage, 2);
  b_->unlockMachine("test");
  ASSERT_EQ(usage->adapterUsages.count(), 1);
  EXPECT_EQ(usage->adapters.at(0), sn0_);
  string text;
  const std::string line = std::string("AFNT :#Machine_Alocation# added AU to machine usage of machine hostB AU=") +
                           dynamic_cast<QvAdapterUsage*>(usage->adapterUsages.at(0))->to_string(text).c_str() + " \n";
  EXPECT_EQ(count(line), 1) << log();
  EXPECT_EQ(count("AFNT :#Machine_Alocation# added AU"), 1) << log();
  EXPECT_TRUE(share.adapter_usages.empty());
}

}  // namespace
