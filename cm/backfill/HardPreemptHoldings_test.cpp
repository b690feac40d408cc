// Preemption by class rule under the backfill scheduler, on a machine with CPUs, consumable
// resources and a switch adapter: the CPUs, resources and adapter windows a parked step books
// beside the step it waits for, and what a suspended step gives back and its resume takes again.
#include "cm/backfill/testing/HardPreemptFixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmAffinity.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/StepResources.h"
#include "cm/backfill/TrackerDumps.h"
#include "lib/ResourceAmount.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"

namespace {

using hard_preempt_test::HardPreempt;

// Besides the counts, a parked step books on its placement's machines the CPUs of its task
// instances, its consumable resources and its adapter windows, less what the step it waits for
// holds there: the CPUs of that step's task instances, its amount of each resource, its
// windows (any window of it there covers the parked step's). Counting the parked step as
// preempted in a search gives all of it back and puts it on again; a cycle books it afresh
// without booking twice; leaving the wait gives it back; and its start holds it once.
struct HoldingsCase {
  const char* name;
  int victimMemory;            // ConsumableMemory the running step holds on hostB (0: none asked)
  bool victimCpus;             // it asks module affinity for two CPUs
  bool victimWindow;           // it holds a window of hostB's switch adapter
  int cpus, windows;           // booked for the parked step
  uint64_t memory, cpuAmount;  // ConsumableMemory and ConsumableCpus booked for it
  bool victimParallel;         // a parallel step without adapter requirements: a shared IP use of sn0
};

// hostB with CPUs, consumable resources and a switch adapter.
class HardPreemptEquipped : public HardPreempt {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(3) high(1)\n"
           "  resources = ConsumableCpus(8) ConsumableMemory(1000)\n"
           "low: type = class\nhigh: type = class\n";
  }
  // hostB: four CPUs in two modules, a switch adapter of two windows.
  cmMachine* equipped(int starters = 2) {
    cmMachine* b = onPath("hostB", starters);
    b->set_rset_support(0);
    auto* cpus = new cmCpuManager();
    cpus->setAvailableCpus(4);
    EXPECT_EQ(b->insert(QVM_CPU_MANAGER, cpus), 0);
    auto* mcms = new cmMcmManager();
    for (int i = 0; i < 2; ++i) {
      QvMcm* m = cmMcm::allocMcm();
      m->setMcmId(i);
      BitArray set;
      set.set(2 * i);
      set.set(2 * i + 1);
      m->setCpus(set);
      mcms->addMcm(m);
    }
    EXPECT_EQ(b->insert(QVM_MCM_MANAGER, mcms), 0);
    sn0_ = new QvSwitchAdapter("sn0", "switch");
    sn0_->windowIds().setWindows({0, 1});
    b->addAdapter(sn0_);  // the machine's list holds the only reference
    return b;
  }
  static std::function<void(cmStep*, Node*)> asking(int memory, bool cpus, bool window) {
    return [=](cmStep* s, Node* n) {
      auto* t = new Task();
      if (memory > 0) t->addResourceReq("ConsumableMemory", memory);
      if (cpus) {
        t->addResourceReq("ConsumableCpus", 2);
        s->stepVars().rset = "rset_mcm_affinity";
        s->stepVars().setRare().mcmOptions = "mcm_mem_req";
      }
      n->tasks.append(t);
      if (window) {
        auto* r = new AdapterReq();
        r->network = "switch";
        r->usage = AdapterReq::US;
        s->adapterReqs.append(r);
      }
    };
  }
  // A low step running on m, booked as a cycle's placement books it (resources, CPUs, windows).
  cmStep* placed(int number, cmMachine* m, const std::function<void(cmStep*, Node*)>& more) {
    cmStep* s = idle(number, "low", 1, 600, "alice", more);
    c_->lockQueues("test");
    m->lockMachine("test");
    std::vector<cmMachine*> touched;
    c_->assign_step(m, s, &touched);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->dequeue_step(s);
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  struct Held {
    int cpus, windows;
    uint64_t memory, cpuAmount;
    bool operator==(const Held& o) const {
      return cpus == o.cpus && windows == o.windows && memory == o.memory && cpuAmount == o.cpuAmount;
    }
  };
  // What is taken on b: CPUs of the CPU manager, windows of sn0, the two resources.
  Held taken(cmMachine* b) {
    Held h{0, 0, 0, 0};
    const BitArray used = static_cast<CpuManager*>(b->cpuManager())->usedCpusBArray().real();
    for (int i = 0; i < used.length(); i++) h.cpus += used.test(i) != 0;
    h.windows = 2 - sn0_->freeWindows(QvAdapter::NOW, 0);
    h.memory = b->resources().find("ConsumableMemory")->usedNow(0);
    h.cpuAmount = b->resources().find("ConsumableCpus")->usedNow(0);
    return h;
  }
  QvSwitchAdapter* sn0_ = nullptr;
};

class HardPreemptHoldings : public HardPreemptEquipped, public ::testing::WithParamInterface<HoldingsCase> {};

TEST_P(HardPreemptHoldings, AParkedStepBooksTheCpusResourcesAndWindowsItsPreemptionDoesNotFree) {
  const HoldingsCase& k = GetParam();
  cmMachine* b = equipped();
  // The switch adapter is also the machine's IP interface.
  if (k.victimParallel) sn0_->setInterface("hostB", "10.0.0.2");
  const auto victimShape = asking(k.victimMemory, k.victimCpus, k.victimWindow);
  cmStep* victim = placed(1, b, [&](cmStep* s, Node* n) {
    victimShape(s, n);
    if (k.victimParallel) s->type = Step::PARALLEL;
  });
  ASSERT_EQ(cpus_booked_on(victim, b), k.victimCpus ? 1 : 0) << log();
  ASSERT_EQ(adapter_windows_on(victim, b), k.victimWindow || k.victimParallel ? 1 : 0) << log();
  cmStep* parked = idle(2, "high", 1, 60, "alice", asking(300, true, true));
  const Held before = taken(b);
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  const JobStartPreemptCollection::Booked bk = coll()->bookedOn(parked, b);
  EXPECT_EQ(bk.cpus, k.cpus) << log();
  EXPECT_EQ(bk.windows, k.windows) << log();
  EXPECT_EQ(bk.resources, k.memory + k.cpuAmount) << log();
  const Held booked{before.cpus + 2 * k.cpus, before.windows + k.windows, before.memory + k.memory,
                    before.cpuAmount + k.cpuAmount};
  EXPECT_TRUE(taken(b) == booked) << log();
  EXPECT_EQ(cpus_booked_on(parked, b), k.cpus);
  EXPECT_EQ(adapter_windows_on(parked, b), k.windows);
  // The machine's adapter use adds up from the steps holding it and the booking.
  c_->lockQueues("test");
  EXPECT_FALSE(PreemptResourcesTracker::printAnalysis(*c_)) << log();
  c_->unlockQueues("test");
  {
    // Counted as ended at a later space's moment, its booked memory and windows are free
    // there, and taken again with it.
    QvResource* memory = b->resources().find("ConsumableMemory");
    ResourceAmountTime::get().numberVirtualSpaces = 2;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
    VirtualSpaceScope later(1, 1);
    coll()->virtualBooking(parked, true);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), before.memory);
    EXPECT_EQ(memory->usedAt(0).valueAt(0), booked.memory);
    EXPECT_EQ(sn0_->freeWindows(QvAdapter::FUTURE, 0), 2 - before.windows);
    coll()->virtualBooking(parked, false);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), booked.memory);
    EXPECT_EQ(sn0_->freeWindows(QvAdapter::FUTURE, 0), 2 - booked.windows);
  }
  {
    // A search judging now only that counts it as preempted gives its memory back now and
    // keeps it at the top dog's start, once; its end puts it back as it was.
    QvResource* memory = b->resources().find("ConsumableMemory");
    VirtualSpaceScope nowOnly(0, 0);
    PreemptCandidate cand(parked, PREEMPT_ALL, 0);
    cand.increaseVirtualResources();
    EXPECT_EQ(memory->usedAt(0).valueAt(0), before.memory);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), booked.memory);
    cand.decreaseVirtualResources();
    EXPECT_EQ(memory->usedAt(0).valueAt(0), booked.memory);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), booked.memory);
  }
  ResourceAmountTime::get().numberVirtualSpaces = 1;
  {
    // Counted as preempted in a search, it gives everything back; the search's end puts it on.
    PreemptCandidate cand(parked, PREEMPT_ALL, 0);
    cand.increaseVirtualResources();
    EXPECT_TRUE(taken(b) == before) << log();
    cand.decreaseVirtualResources();
    EXPECT_TRUE(taken(b) == booked) << log();
  }
  coll()->startStartableCMSteps();
  EXPECT_TRUE(coll()->bookedOn(parked, b) == bk);
  EXPECT_TRUE(taken(b) == booked) << "booked afresh, not twice\n" << log();
  coll()->clear();
  EXPECT_TRUE(taken(b) == before) << log();
  EXPECT_EQ(cpus_booked_on(parked, b), 0);
  EXPECT_EQ(adapter_windows_on(parked, b), 0);
  EXPECT_EQ(b->resources().find("ConsumableMemory")->stepUsage(parked->id(), 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    HardBooking, HardPreemptHoldings,
    ::testing::Values(HoldingsCase{"a_victim_holding_none_of_them", 0, false, false, 1, 1, 300, 2, false},
                      HoldingsCase{"a_victim_holding_all_of_them", 300, true, true, 0, 0, 0, 0, false},
                      HoldingsCase{"a_victim_holding_less_memory", 100, false, false, 1, 1, 200, 2, false},
                      HoldingsCase{"a_victim_holding_more_memory", 500, false, true, 1, 0, 0, 2, false},
                      HoldingsCase{"a_victim_holding_the_cpus_only", 0, true, false, 0, 1, 300, 0, false},
                      HoldingsCase{"a_victim_holding_a_shared_ip_use_only", 0, false, false, 1, 1, 300, 2, true}),
    [](const ::testing::TestParamInfo<HoldingsCase>& i) { return std::string(i.param.name); });

// What a parked step books is not another step's: a low step asking more ConsumableMemory than
// is left beside the parked step's 300 stays idle through a cycle (one asking what is left is
// placed), and once the preemption is reported the parked step starts holding its memory, CPUs
// and window once, not its booking besides.
struct HeldForParkedCase {
  const char* name;
  int otherMemory;
  bool otherPlaced;
};

class HardPreemptHeldForParked : public HardPreemptEquipped, public ::testing::WithParamInterface<HeldForParkedCase> {};

TEST_P(HardPreemptHeldForParked, AnotherStepCannotTakeWhatAParkedStepBooked) {
  const HeldForParkedCase& k = GetParam();
  cmMachine* b = equipped(4);
  cmStep* victim = placed(1, b, asking(0, false, false));
  cmStep* parked = idle(2, "high", 1, 60, "alice", asking(300, true, true));
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  cmStep* other = idle(3, "low", 1, 60, "bob", asking(k.otherMemory, false, false));
  cycle();
  EXPECT_EQ(other->run_mach_count > 0, k.otherPlaced) << log();
  EXPECT_TRUE(coll()->isStarting(parked)) << log();
  ASSERT_EQ(reportPreempted(victim), 1) << log();
  ASSERT_TRUE(started(parked)) << log();
  QvResource* memory = b->resources().find("ConsumableMemory");
  EXPECT_EQ(memory->stepUsage(parked->id(), 0), 300u) << log();
  EXPECT_EQ(memory->usedNow(0), 300u + (k.otherPlaced ? static_cast<uint64_t>(k.otherMemory) : 0u)) << log();
  EXPECT_EQ(cpus_booked_on(parked, b), 1) << log();
  EXPECT_EQ(adapter_windows_on(parked, b), 1) << log();
  EXPECT_TRUE(coll()->bookedOn(parked, b) == JobStartPreemptCollection::Booked{});
}

INSTANTIATE_TEST_SUITE_P(HardBooking, HardPreemptHeldForParked,
                         ::testing::Values(HeldForParkedCase{"what_is_left_is_taken", 700, true},
                                           HeldForParkedCase{"more_than_is_left_waits", 800, false}),
                         [](const ::testing::TestParamInfo<HeldForParkedCase>& i) {
                           return std::string(i.param.name);
                         });

// A parked step holds its placement's CPUs at every later time it still holds the machine
// (until now plus its limit), also those it takes over from the step it waits for, which gives
// them up with it: a step placed by its host list or its task geometry, waiting for hostB's
// CPUs (two modules of two CPUs, one taken by the victim ending at now + 600, one by a step
// ending at now + 1200), reckons its top dog's start at the parked step's end when one is
// parked (as a step placed by nodes does), else at the victim's end.
struct ParkedCpusLaterCase {
  const char* name;
  bool geometry;    // placed by a task geometry, else by a host list
  bool parked;      // a high step is parked waiting for the victim
  bool victimCpus;  // the victim holds a module (else the parked step books one of its own)
  int startsAfter;  // the top dog's start, seconds from now
};

class HardPreemptParkedCpusLater : public HardPreemptEquipped,
                                   public ::testing::WithParamInterface<ParkedCpusLaterCase> {};

TEST_P(HardPreemptParkedCpusLater, AParkedStepsCpusAreNotFreeAtLaterTimes) {
  const ParkedCpusLaterCase& k = GetParam();
  cmMachine* b = equipped(4);
  cmStep* victim = placed(1, b, asking(0, k.victimCpus, false));
  cmStep* other = placed(2, b, [](cmStep* s, Node* n) {
    s->stepVars().wallClockLimit.setHard(1200);
    s->stepVars().wallClockLimit.setSoft(1200);
    asking(0, true, false)(s, n);
  });
  ASSERT_EQ(cpus_booked_on(other, b), 1) << log();
  ASSERT_EQ(victim->expected_end_time, static_cast<int>(now_) + 600);
  ASSERT_EQ(other->expected_end_time, static_cast<int>(now_) + 1200);
  if (k.parked) {
    cmStep* parked = idle(3, "high", 1, 60, "alice", asking(0, true, false));
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
    ASSERT_TRUE(coll()->isStarting(parked)) << log();
    ASSERT_EQ(coll()->bookedOn(parked, b).cpus, k.victimCpus ? 0 : 1) << log();
  }
  cmStep* waiting = idle(4, "low", 1, 60, "bob", [&k](cmStep* s, Node* n) {
    asking(0, true, false)(s, n);
    if (k.geometry)
      s->taskGeometry = "{(0)}";
    else
      s->host_list.push_back("hostB");
  });
  cycle();
  EXPECT_EQ(waiting->state(), STATE_IDLE) << log();
  const std::string line = "BF PR: TopDog = " + std::string(waiting->id().c_str()) + ", now = " + std::to_string(now_) +
                           ", future = " + std::to_string(now_ + k.startsAfter) + "\n";
  EXPECT_NE(log().find(line), std::string::npos) << line << log();
}

INSTANTIATE_TEST_SUITE_P(
    HardBooking, HardPreemptParkedCpusLater,
    ::testing::Values(ParkedCpusLaterCase{"host_list_victims_cpus_taken_over", false, true, true, 60},
                      ParkedCpusLaterCase{"host_list_own_cpus_booked", false, true, false, 60},
                      ParkedCpusLaterCase{"host_list_nothing_parked", false, false, true, 600},
                      ParkedCpusLaterCase{"geometry_victims_cpus_taken_over", true, true, true, 60},
                      ParkedCpusLaterCase{"geometry_own_cpus_booked", true, true, false, 60},
                      ParkedCpusLaterCase{"geometry_nothing_parked", true, false, true, 600}),
    [](const ::testing::TestParamInfo<ParkedCpusLaterCase>& i) { return std::string(i.param.name); });

// hostB of four CPUs in two modules, a step without CPUs running there and a parked step (job
// 3) waiting for it that booked two CPUs of its own (0-1, module 0); two virtual spaces, space
// 1 as space 0.
class HardPreemptParkedOwnCpus : public HardPreemptEquipped {
 protected:
  void park() {
    b_ = equipped(4);
    cmStep* victim = placed(1, b_, asking(0, false, false));
    parked_ = idle(3, "high", 1, 60, "alice", asking(0, true, false));
    cand_ = std::make_unique<PreemptCandidate>(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked_, {cand_.get()}, {b_});
    ASSERT_EQ(coll()->bookedOn(parked_, b_).cpus, 1) << log();
    ASSERT_EQ(used(-1), "0-1");
    ResourceAmountTime::get().numberVirtualSpaces = 2;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 1);
  }
  // The CPUs in use on hostB in a space (-1: for real).
  BitArray usedSet(int space) const {
    const auto& set = static_cast<CpuManager*>(b_->cpuManager())->usedCpusBArray();
    return space < 0 ? set.real() : set.spaceValue(space);
  }
  std::string used(int space) const { return string(usedSet(space)).c_str(); }
  const QvMcm* module() const { return static_cast<McmManager*>(b_->mcmManager())->getMCM(0); }
  cmMachine* b_ = nullptr;
  cmStep* parked_ = nullptr;
  std::unique_ptr<PreemptCandidate> cand_;
};

// A parked step counted as ended in a space (its entry in the top dog's reckoning) gives up
// there the CPUs and the module it booked for its own tasks, and takes them back with the rest.
TEST_F(HardPreemptParkedOwnCpus, CountedAsEndedItGivesUpItsCpusAndModuleThere) {
  ASSERT_NO_FATAL_FAILURE(park());
  {
    VirtualSpaceScope atStart(1, 1);
    coll()->virtualBooking(parked_, true);
    EXPECT_EQ(used(0), "0-1");
    EXPECT_EQ(used(1), "");
    EXPECT_EQ(module()->tasksRunning().valueAt(0), 1);
    EXPECT_EQ(module()->tasksRunning().valueAt(1), 0);
    coll()->virtualBooking(parked_, false);
  }
  EXPECT_EQ(used(1), "0-1");
  EXPECT_EQ(module()->tasksRunning().valueAt(1), 1);
}

// A search that counts a parked step as preempted gives its booking back for real and books it
// again: once it is taken back, the step holds its CPUs at the top dog's start as it does now.
TEST_F(HardPreemptParkedOwnCpus, ASearchOverItLeavesItItsCpusAtTheTopDogsStart) {
  ASSERT_NO_FATAL_FAILURE(park());
  ResourceAmountTime::get().systemTimeAtVirtualSpace[1] = now_ + 1000;
  {
    // A search for a step that ends before the top dog's start: the parked step still holds
    // its machines then.
    PreemptCandidate starting(parked_, PREEMPT_ALL, static_cast<int>(now_) + 60);
    VirtualSpaceScope window(0, 0);
    c_->lockQueues("test");
    starting.increaseVirtualResources();
    starting.decreaseVirtualResources();
    c_->unlockQueues("test");
  }
  EXPECT_EQ(coll()->bookedOn(parked_, b_).cpus, 1) << log();
  EXPECT_EQ(usedSet(-1).ones(), 2) << used(-1);  // booked afresh
  EXPECT_EQ(used(0), used(-1));
  EXPECT_EQ(used(1), used(-1));
}

// What a suspended step gives back and keeps: its CPUs and counts always, the consumable
// resources the configuration marks preemptable, and its adapter windows unless
// PREEMPTION_SUPPORT is NO_ADAPTER. Its resume (the cycle resumes it on its own machine) takes
// back what it gave, its window the same one its tasks hold.
struct SuspendCase {
  const char* name;
  const char* support;
  bool preemptableMemory;  // ConsumableMemory is marked preemptable on hostB
  int windowsSuspended;    // sn0 windows taken while it is suspended
  uint64_t memorySuspended;
};

class HardPreemptSuspendHoldings : public HardPreemptEquipped, public ::testing::WithParamInterface<SuspendCase> {
 protected:
  std::string preemptSupport() const override { return GetParam().support; }
  void SetUp() override {
    HardPreemptEquipped::SetUp();
    TEST_setResumeOrderSink([this](Machine*, ResumeJobOutboundTransaction* o) {
      resumes_++;
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    TEST_setResumeOrderSink(nullptr);
    HardPreemptEquipped::TearDown();
  }
  // The step suspended as a preemption search's SUSPEND orders it, and reported so.
  void suspend(cmStep* s) {
    c_->lockQueues("test");
    s->preemptingStepId = "hostA.9.0";
    s->preempt_nohold();
    c_->unlockQueues("test");
    ASSERT_EQ(reportPreempted(s), 1) << log();
    ASSERT_EQ(s->state(), STATE_PREEMPTED) << log();
  }
  bool analysisClean() {
    c_->lockQueues("test");
    const bool mismatch = PreemptResourcesTracker::printAnalysis(*c_);
    c_->unlockQueues("test");
    return !mismatch;
  }
  int resumes_ = 0;
};

TEST_P(HardPreemptSuspendHoldings, WhatASuspendedStepGivesBackItsResumeTakesAgain) {
  const SuspendCase& k = GetParam();
  cmMachine* b = equipped();
  QvResource* memory = b->resources().find("ConsumableMemory");
  ASSERT_NE(memory, nullptr);
  if (k.preemptableMemory) memory->setKind(QvResource::PREEMPTABLE);
  // A step holding window 0 while the victim is placed, so the victim's is window 1.
  cmStep* filler = placed(2, b, asking(0, false, true));
  cmStep* victim = placed(1, b, asking(300, false, true));
  ASSERT_EQ(sn0_->windowIds().takenList(), (std::vector<int>{0, 1})) << log();
  ASSERT_EQ(adapter_windows_on(victim, b), 1) << log();
  const Status* st = victim->machineStatus("hostB");
  ASSERT_NE(st, nullptr);
  const std::vector<string> records = st->windowUsages();
  ASSERT_FALSE(records.empty()) << "its window is recorded for its switch table";
  c_->lockQueues("test");
  c_->release_machines(filler);
  c_->unlockQueues("test");
  ASSERT_EQ(sn0_->windowIds().takenList(), (std::vector<int>{1})) << log();
  ASSERT_EQ(memory->usedNow(0), 300u);

  suspend(victim);
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), k.windowsSuspended) << log();
  EXPECT_EQ(adapter_windows_on(victim, b), k.windowsSuspended);
  EXPECT_EQ(memory->usedNow(0), k.memorySuspended) << log();
  EXPECT_EQ(memory->stepUsage(victim->id(), 0), k.memorySuspended);
  EXPECT_TRUE(analysisClean()) << "a given-back window is not counted as held\n" << log();

  cycle();
  ASSERT_EQ(victim->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(resumes_, 1);
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), 1) << log();
  EXPECT_EQ(adapter_windows_on(victim, b), 1) << log();
  EXPECT_EQ(sn0_->windowIds().takenList(), (std::vector<int>{1})) << "the window its tasks hold";
  EXPECT_EQ(st->windowUsages(), records);
  EXPECT_EQ(memory->usedNow(0), 300u) << log();
  EXPECT_EQ(memory->stepUsage(victim->id(), 0), 300u);
  EXPECT_TRUE(victim->preempted_holdings.empty());
  EXPECT_TRUE(analysisClean()) << log();
  // Its end gives everything back once.
  c_->lockQueues("test");
  c_->release_machines(victim);
  c_->unlockQueues("test");
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), 0) << log();
  EXPECT_EQ(memory->usedNow(0), 0u);
}

// A step a restarted negotiator re-learns as preempted is booked as its preemption left it:
// what the suspension gives back is not held, and its resume takes it.
TEST_P(HardPreemptSuspendHoldings, ARelearnedSuspendedStepHoldsWhatItsSuspensionKeeps) {
  const SuspendCase& k = GetParam();
  cmMachine* b = equipped();
  QvResource* memory = b->resources().find("ConsumableMemory");
  ASSERT_NE(memory, nullptr);
  if (k.preemptableMemory) memory->setKind(QvResource::PREEMPTABLE);
  cmStep* s = step(1, STATE_PREEMPTED, {}, [](cmJob*, cmStep* st) {
    st->stepVars().jobClass = "low";
    st->stepVars().wallClockLimit.setHard(600);
    st->stepVars().wallClockLimit.setSoft(600);
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->initiatorCount = 1;
    n->addMachine("hostB");
    st->nodes.append(n);
    asking(300, false, true)(st, n);
    st->preemptingStepId = "Qorvane";
  });
  ASSERT_EQ(s->run_mach_count, 1) << log();
  ASSERT_EQ(s->preemptMarks().resources_released, 1) << log();
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), k.windowsSuspended) << log();
  EXPECT_EQ(adapter_windows_on(s, b), k.windowsSuspended) << log();
  EXPECT_EQ(memory->usedNow(0), k.memorySuspended) << log();
  EXPECT_TRUE(analysisClean()) << log();

  cycle();
  ASSERT_EQ(s->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(adapter_windows_on(s, b), 1) << log();
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), 1) << log();
  EXPECT_EQ(memory->usedNow(0), 300u) << log();
  EXPECT_EQ(memory->stepUsage(s->id(), 0), 300u);
  EXPECT_TRUE(analysisClean()) << log();
}

INSTANTIATE_TEST_SUITE_P(HardSuspend, HardPreemptSuspendHoldings,
                         ::testing::Values(SuspendCase{"full_preemptable_memory", "FULL", true, 0, 0},
                                           SuspendCase{"full_memory_not_preemptable", "FULL", false, 0, 300},
                                           SuspendCase{"no_adapter_preemptable_memory", "NO_ADAPTER", true, 1, 0},
                                           SuspendCase{"no_adapter_memory_not_preemptable", "NO_ADAPTER", false, 1,
                                                       300}),
                         [](const ::testing::TestParamInfo<SuspendCase>& i) { return std::string(i.param.name); });

// A parked step waiting for a suspension that frees the memory and the one window it needs
// starts holding them in full once the suspension is reported. Under NO_ADAPTER the suspended
// step keeps its window: the parked step does not fit and waits, though the memory is free.
struct ParkedSuspendCase {
  const char* name;
  const char* support;
  bool starts;
};

class HardPreemptParkedSuspend : public HardPreemptEquipped, public ::testing::WithParamInterface<ParkedSuspendCase> {
 protected:
  std::string preemptSupport() const override { return GetParam().support; }
};

TEST_P(HardPreemptParkedSuspend, AParkedStepBooksWhatTheSuspensionGaveBack) {
  const ParkedSuspendCase& k = GetParam();
  cmMachine* b = equipped(4);
  sn0_->windowIds().setWindows({0});  // one window: the victim's
  QvResource* memory = b->resources().find("ConsumableMemory");
  ASSERT_NE(memory, nullptr);
  memory->setKind(QvResource::PREEMPTABLE);
  cmStep* victim = placed(1, b, asking(800, false, true));
  ASSERT_EQ(adapter_windows_on(victim, b), 1) << log();
  cmStep* parked = idle(2, "high", 1, 60, "alice", asking(300, false, true));
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  c_->lockQueues("test");
  victim->preemptingStepId = parked->id();
  victim->preempt_nohold();
  c_->unlockQueues("test");
  ASSERT_EQ(reportPreempted(victim), 1) << log();
  ASSERT_EQ(victim->state(), STATE_PREEMPTED) << log();
  EXPECT_EQ(memory->stepUsage(victim->id(), 0), 0u) << log();
  ASSERT_EQ(started(parked), k.starts) << log();
  const std::string sid = parked->id().c_str();
  EXPECT_EQ(adapter_windows_on(victim, b), k.starts ? 0 : 1) << log();
  if (k.starts) {
    EXPECT_EQ(memory->stepUsage(parked->id(), 0), 300u) << log();
    EXPECT_EQ(memory->usedNow(0), 300u) << log();
    EXPECT_EQ(adapter_windows_on(parked, b), 1) << log();
    EXPECT_EQ(count("Consumable resources of step " + sid + " no longer fit"), 0) << log();
    EXPECT_EQ(count(" of step " + sid + " is not booked on machine hostB"), 0) << log();
  } else {
    EXPECT_GE(count("BF PR: step " + sid + " does not fit after its preemptions"), 1) << log();
    EXPECT_EQ(adapter_windows_on(parked, b), 0) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(HardSuspend, HardPreemptParkedSuspend,
                         ::testing::Values(ParkedSuspendCase{"full", "FULL", true},
                                           ParkedSuspendCase{"no_adapter", "NO_ADAPTER", false}),
                         [](const ::testing::TestParamInfo<ParkedSuspendCase>& i) {
                           return std::string(i.param.name);
                         });

// A candidate counted as preempted gives up what its method frees of what it holds on its
// machines: vacated (TERMINATE) every consumable resource, its adapter windows and its CPUs;
// suspended (SUSPEND) its CPUs, the resources marked preemptable and (the cluster not keeping
// them) its windows. Taken back, every amount is as before and no space keeps a change.
struct ReleaseCase {
  const char* name;
  int method;               // BF_TERMINATE or BF_SUSPEND
  bool preemptableMemory;   // ConsumableMemory marked preemptable
  int memory;               // ConsumableMemory the candidate holds (0: none)
  bool cpus;                // it holds two CPUs by module affinity
  bool window;              // it holds a window of sn0
  uint64_t memoryReleased;  // ConsumableMemory in use while it counts as preempted
  int cpusReleased;         // CPUs in use then
  int windowsReleased;      // windows of sn0 in use then
};

const ReleaseCase kReleaseCases[] = {
    {"VacateFreesMemory", BF_TERMINATE, false, 400, false, false, 0, 0, 0},
    {"SuspendKeepsMemoryNotPreemptable", BF_SUSPEND, false, 400, false, false, 400, 0, 0},
    {"SuspendFreesPreemptableMemory", BF_SUSPEND, true, 400, false, false, 0, 0, 0},
    {"VacateFreesAWindow", BF_TERMINATE, false, 0, false, true, 0, 0, 0},
    {"SuspendFreesAWindow", BF_SUSPEND, false, 0, false, true, 0, 0, 0},
    {"VacateFreesCpus", BF_TERMINATE, false, 0, true, false, 0, 0, 0},
    {"SuspendFreesCpus", BF_SUSPEND, false, 0, true, false, 0, 0, 0},
    {"VacateFreesAllThree", BF_TERMINATE, false, 400, true, true, 0, 0, 0},
    {"SuspendKeepsOnlyTheMemory", BF_SUSPEND, false, 400, true, true, 400, 0, 0},
};

class HardPreemptRelease : public HardPreemptEquipped, public ::testing::WithParamInterface<ReleaseCase> {
 protected:
  // Every change of the machine's counts, resources and owner records in spaces 0 and 1.
  static std::vector<long long> changes(cmMachine* b, cmStep* s) {
    std::vector<long long> out;
    auto add = [&out](const auto& amount) {
      for (int k = 0; k < 2; k++) out.push_back(static_cast<long long>(amount.change(k)));
    };
    add(b->steps_running);
    add(b->tasks_running);
    add(b->exclusive_use);
    for (RunClassRec& rc : b->run_classes) add(rc.used);
    QvResourceList& list = b->resources();
    for (int i = 0; i < list.size(); i++) add(list.at(i)->usedAt(0));
    add(s->user_rec->steps_running);
    add(s->class_rec->steps_running);
    return out;
  }
};

TEST_P(HardPreemptRelease, ACandidateFreesWhatItsMethodReleasesAndTakesItBack) {
  const ReleaseCase& k = GetParam();
  cmMachine* b = equipped();
  QvResource* memory = b->resources().find("ConsumableMemory");
  ASSERT_NE(memory, nullptr);
  if (k.preemptableMemory) memory->setKind(QvResource::PREEMPTABLE);
  cmStep* victim = placed(1, b, asking(k.memory, k.cpus, k.window));
  const Held before = taken(b);
  ASSERT_EQ(before.memory, static_cast<uint64_t>(k.memory)) << log();
  ASSERT_EQ(before.cpus, k.cpus ? 2 : 0) << log();
  ASSERT_EQ(before.windows, k.window ? 1 : 0) << log();
  const std::vector<long long> unchanged = changes(b, victim);
  const int steps = b->steps_running;
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, k.method == BF_SUSPEND ? PREEMPT_SUSPEND : PREEMPT_VACATE, k.method);
    cand.increaseVirtualResources();
    const Held freed = taken(b);
    EXPECT_EQ(freed.memory, k.memoryReleased) << log();
    EXPECT_EQ(freed.cpus, k.cpusReleased) << log();
    EXPECT_EQ(freed.windows, k.windowsReleased) << log();
    EXPECT_EQ(b->steps_running, steps - 1);
    // Counted once: a second release changes nothing.
    cand.increaseVirtualResources();
    EXPECT_EQ(taken(b), freed);
    cand.decreaseVirtualResources();
    EXPECT_EQ(taken(b), before) << log();
    EXPECT_EQ(b->steps_running, steps);
    // What the placement judges is what the victim holds again: its own record is untouched.
    EXPECT_EQ(memory->stepUsage(victim->id(), 0), static_cast<uint64_t>(k.memory));
  }
  EXPECT_EQ(changes(b, victim), unchanged) << "a virtual space kept a change";
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

TEST_P(HardPreemptRelease, KeptAtTheTopDogsStartTheHoldingsStayInUseThere) {
  const ReleaseCase& k = GetParam();
  cmMachine* b = equipped();
  QvResource* memory = b->resources().find("ConsumableMemory");
  if (k.preemptableMemory) memory->setKind(QvResource::PREEMPTABLE);
  cmStep* victim = placed(1, b, asking(k.memory, k.cpus, k.window));
  ResourceAmountTime& rt = ResourceAmountTime::get();
  const int savedNumber = rt.numberVirtualSpaces;
  rt.numberVirtualSpaces = 2;
  const std::vector<long long> unchanged = changes(b, victim);
  {
    // Now (space 0, the last interfering space 0): freed now, still held at the top dog's start.
    VirtualSpaceScope now(0, 0);
    PreemptCandidate cand(victim, PREEMPT_ALL, k.method == BF_SUSPEND ? PREEMPT_SUSPEND : PREEMPT_VACATE, k.method);
    cand.increaseVirtualResources();
    EXPECT_EQ(memory->usedNow(0), k.memoryReleased);
    {
      VirtualSpaceScope atStart(1, 1);
      EXPECT_EQ(memory->usedVirtual(0), static_cast<uint64_t>(k.memory)) << "held at the top dog's start";
      EXPECT_EQ(b->steps_running.virt(), 1);
    }
    cand.decreaseVirtualResources();
  }
  EXPECT_EQ(changes(b, victim), unchanged) << "a virtual space kept a change";
  rt.numberVirtualSpaces = savedNumber;
}

INSTANTIATE_TEST_SUITE_P(Rows, HardPreemptRelease, ::testing::ValuesIn(kReleaseCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& i) { return std::string(i.param.name); });

// The live fault: a low step holds 400 of 1000 MB, two more low steps of 300 hold the rest but
// 0, and a high step asking 300 may vacate low steps. Its search finds that vacating a low step
// lets it start; with the resources not released it found no solution.
class HardPreemptReleaseCycle : public HardPreemptEquipped {
 protected:
  std::string rule() const override { return "ALL:vc { low }"; }
};

TEST_F(HardPreemptReleaseCycle, AVacateForMemoryParksTheHighStepAndLeavesNoVirtualChange) {
  cmMachine* b = equipped(4);
  placed(1, b, asking(400, false, false));
  placed(2, b, asking(300, false, false));
  placed(3, b, asking(300, false, false));
  QvResource* memory = b->resources().find("ConsumableMemory");
  ASSERT_EQ(memory->usedNow(0), 1000u) << log();
  cmStep* h = idle(4, "high", 1, 60, "alice", asking(300, false, false));
  cycle();
  EXPECT_EQ(count("BF PR: PREEMPT. If P_s is preempted, still no solution."), 0) << log();
  EXPECT_GE(count("BF PR: PREEMPT. Preemption helps!!!!"), 1) << log();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
  // After the cycle that probed preemption, no space of the machine's counters or resources
  // differs from the real amounts.
  EXPECT_EQ(b->steps_running.change(0), 0);
  EXPECT_EQ(b->tasks_running.change(0), 0);
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(memory->usedAt(0).change(k), 0) << "space " << k;
    EXPECT_EQ(b->resources().find("ConsumableCpus")->usedAt(0).change(k), 0) << "space " << k;
  }
}

// The extra of a starting step: what it needs on its placement beyond what the steps it waits
// for free. Claimed in space 0 and given back, every space is as before.
struct ExtraCase {
  const char* name;
  bool dependency;         // the starting step waits for the low step
  bool dependencyOnHostB;  // the low step runs on hostB (else on hostC, no resource asked)
  int method;              // the low step's preemption method
  bool preemptableMemory;
  int machineSteps;  // hostB's steps_running in space 0, less the real amount
  int machineTasks;  // its tasks_running
  uint64_t memory;   // its ConsumableMemory in use
  int userSteps;     // alice's steps_running
  int userTasks;     // alice's cur_total_tasks
};

const ExtraCase kExtraCases[] = {
    {"NoDependencyIsAllItsHoldings", false, true, BF_TERMINATE, false, 1, 1, 300, 1, 1},
    {"AVacatedStepOnItsMachineFreesAllItNeeds", true, true, BF_TERMINATE, false, 0, 0, 0, 0, 0},
    {"ASuspendedStepKeepsMemoryNotPreemptable", true, true, BF_SUSPEND, false, 0, 0, 300, 0, 0},
    {"ASuspendedStepFreesPreemptableMemory", true, true, BF_SUSPEND, true, 0, 0, 0, 0, 0},
    {"TheSameUserElsewhereFreesOnlyTheUsersCounts", true, false, BF_TERMINATE, false, 1, 1, 300, 0, 0},
};

class HardPreemptExtra : public HardPreemptEquipped, public ::testing::WithParamInterface<ExtraCase> {
 protected:
  std::string adminFile() const override {
    return HardPreemptEquipped::adminFile() + "hostC: type = machine\n  class = low(2) high(1)\n";
  }
};

TEST_P(HardPreemptExtra, TheExtraIsWhatTheStepNeedsBeyondWhatItsDependenciesFree) {
  const ExtraCase& k = GetParam();
  cmMachine* b = equipped(4);
  cmMachine* a = onPath("hostC", 2);
  QvResource* memory = b->resources().find("ConsumableMemory");
  if (k.preemptableMemory) memory->setKind(QvResource::PREEMPTABLE);
  cmStep* low = placed(1, k.dependencyOnHostB ? b : a, asking(k.dependencyOnHostB ? 400 : 0, false, false));
  cmStep* s = idle(2, "high", 1, 60, "alice", asking(300, false, false));
  ASSERT_GT(s->nodes.count(), 0);
  const PreemptResourcesTracker::MachineTasks placement{{b, 1, s->nodes.at(0)}};
  PreemptResourcesTracker::Dependencies deps;
  if (k.dependency) deps.push_back({low, k.method});
  UserRec* u = s->user_rec;
  ASSERT_NE(u, nullptr);
  const int steps = b->steps_running, tasks = b->tasks_running, userSteps = u->steps_running,
            userTasks = u->cur_total_tasks;
  const uint64_t used = memory->usedNow(0);
  {
    VirtualSpaceScope now(0, 0);
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(s, placement, BF_TERMINATE, deps, nullptr);
    EXPECT_EQ(b->steps_running.valueAt(0) - steps, k.machineSteps);
    EXPECT_EQ(b->tasks_running.valueAt(0) - tasks, k.machineTasks);
    EXPECT_EQ(memory->usedVirtual(0) - used, k.memory);
    EXPECT_EQ(u->steps_running.valueAt(0) - userSteps, k.userSteps);
    EXPECT_EQ(u->cur_total_tasks.valueAt(0) - userTasks, k.userTasks);
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(s, placement, BF_TERMINATE, deps, nullptr);
  }
  for (int space = 0; space < 2; space++) {
    EXPECT_EQ(b->steps_running.change(space), 0);
    EXPECT_EQ(b->tasks_running.change(space), 0);
    EXPECT_EQ(memory->usedAt(0).change(space), 0);
    EXPECT_EQ(u->steps_running.change(space), 0);
    EXPECT_EQ(u->cur_total_tasks.change(space), 0);
  }
  EXPECT_EQ(count("BF PR: VR -eV0(" + std::string(s->id().c_str()) + " by TERMINATE)"), 1) << log();
  EXPECT_EQ(count("BF PR: VR +eV0(" + std::string(s->id().c_str()) + " by TERMINATE)"), 1) << log();
}

INSTANTIATE_TEST_SUITE_P(Rows, HardPreemptExtra, ::testing::ValuesIn(kExtraCases),
                         [](const ::testing::TestParamInfo<ExtraCase>& i) { return std::string(i.param.name); });

// The walk over a node's once-per-machine requirements: a resource changes when the method
// must change every one or the resource is preemptable; a resource the cluster does not
// schedule by, or that the machine lacks, changes nothing and the walk goes on.
struct StepResourcesCase {
  const char* name;
  int method;
  bool preemptable;      // ConsumableMemory marked preemptable
  const char* resource;  // the requirement's resource
  uint64_t requirement;  // ConsumableMemory's requirement after the increase
  const char* traced;    // a line the walk logs
};

const StepResourcesCase kStepResourcesCases[] = {
    {"SuspendLeavesAResourceNotPreemptable", BF_SUSPEND, false, "ConsumableMemory", 0,
     "must_change=No, ConsumableMemory is NOT preemptable, increaseRequirementsOnResources will NOT be called"},
    {"SuspendChangesAPreemptableResource", BF_SUSPEND, true, "ConsumableMemory", 100,
     "must_change=No, ConsumableMemory is preemptable, increaseRequirementsOnResources(100) will be called"},
    {"TerminateChangesEveryResource", BF_TERMINATE, false, "ConsumableMemory", 100,
     "must_change=Yes, ConsumableMemory is NOT preemptable, increaseRequirementsOnResources(100) will be called"},
    {"AssignSuspendedLeavesAResourceNotPreemptable", BF_ASSIGN_SUSPENDED_STEP, false, "ConsumableMemory", 0,
     "will NOT be called"},
    {"AssignChangesEveryResource", BF_ASSIGN_STEP, false, "ConsumableMemory", 100, "(100) will be called"},
    {"AResourceTheMachineLacksChangesNothing", BF_TERMINATE, false, "Licences", 0,
     "Licences resource does not exist on hostB"},
};

class HardPreemptStepResources : public HardPreemptEquipped, public ::testing::WithParamInterface<StepResourcesCase> {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_RESOURCE"; }
};

TEST_P(HardPreemptStepResources, AResourceChangesOnlyWhereTheMethodLetsIt) {
  const StepResourcesCase& k = GetParam();
  cmMachine* b = equipped();
  QvResource* memory = b->resources().find("ConsumableMemory");
  if (k.preemptable) memory->setKind(QvResource::PREEMPTABLE);
  const string me("test");
  QvResourceReq req(k.resource, 100);
  // A requirement the machine lacks before one it has: the walk goes on to the second.
  QvResourceReq cpus("ConsumableCpus", 2);
  std::vector<QvResourceReq*> list{&req, &cpus};
  b->lockMachine("test");
  memory->usedAt(0).setRequirement(0);
  b->resources().find("ConsumableCpus")->usedAt(0).setRequirement(0);
  StepResources(me, b, StepResources::mustChange(k.method), StepResources::INCREASE).traverse(list);
  EXPECT_EQ(memory->usedAt(0).requirement(), k.requirement);
  EXPECT_EQ(b->resources().find("ConsumableCpus")->usedAt(0).requirement(),
            StepResources::mustChange(k.method) ? 2u : 0u);
  StepResources(me, b, StepResources::mustChange(k.method), StepResources::DECREASE).traverse(list);
  EXPECT_EQ(memory->usedAt(0).requirement(), 0u) << "increase then decrease leaves it where it started";
  EXPECT_EQ(b->resources().find("ConsumableCpus")->usedAt(0).requirement(), 0u);
  b->unlockMachine("test");
  EXPECT_GE(count("CONS test: Checking existence of " + std::string(k.resource) + " resource on hostB"), 2) << log();
  EXPECT_GE(count(k.traced), 1) << log();
  EXPECT_EQ(count("CONS test: Process resources on machine hostB"), 1) << log();
}

INSTANTIATE_TEST_SUITE_P(Rows, HardPreemptStepResources, ::testing::ValuesIn(kStepResourcesCases),
                         [](const ::testing::TestParamInfo<StepResourcesCase>& i) {
                           return std::string(i.param.name);
                         });

class HardPreemptStepResourcesScheduleBy : public HardPreemptEquipped {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_RESOURCE"; }
  std::string moreConfig() const override { return "SCHEDULE_BY_RESOURCES = ConsumableCpus\n"; }
};

TEST_F(HardPreemptStepResourcesScheduleBy, AResourceNotScheduledByIsNotLookedUp) {
  cmMachine* b = equipped();
  QvResource* memory = b->resources().find("ConsumableMemory");
  const string me("test");
  QvResourceReq req("ConsumableMemory", 100);
  b->lockMachine("test");
  memory->usedAt(0).setRequirement(0);
  StepResources(me, b, true, StepResources::INCREASE)(&req);
  b->unlockMachine("test");
  EXPECT_EQ(memory->usedAt(0).requirement(), 0u);
  EXPECT_EQ(count("CONS test: Checking existence of ConsumableMemory resource on hostB"), 1) << log();
  EXPECT_EQ(count("CONS test: Not scheduling by ConsumableMemory"), 1) << log();
  EXPECT_EQ(count("CONS test: ConsumableMemory resource does not exist"), 0) << log();
  EXPECT_EQ(count("will be called"), 0) << log();
}

// PREEMPTABLE_RESOURCES marks the resources it names preemptable at each cycle's start.
class HardPreemptPreemptableKeyword : public HardPreemptEquipped {
 protected:
  std::string moreConfig() const override { return "PREEMPTABLE_RESOURCES = ConsumableMemory\n"; }
};

TEST_F(HardPreemptPreemptableKeyword, TheNamedResourcesArePreemptableAfterACycle) {
  cmMachine* b = equipped();
  b->resources().find("ConsumableCpus")->setKind(QvResource::PREEMPTABLE);
  cycle();
  EXPECT_TRUE(b->resources().find("ConsumableMemory")->isPreemptable());
  EXPECT_FALSE(b->resources().find("ConsumableCpus")->isPreemptable()) << "not named, no longer preemptable";
}

TEST_F(HardPreemptEquipped, WithoutTheKeywordAResourcesKindStays) {
  cmMachine* b = equipped();
  b->resources().find("ConsumableCpus")->setKind(QvResource::PREEMPTABLE);
  cycle();
  EXPECT_TRUE(b->resources().find("ConsumableCpus")->isPreemptable());
  EXPECT_FALSE(b->resources().find("ConsumableMemory")->isPreemptable());
}

}  // namespace
