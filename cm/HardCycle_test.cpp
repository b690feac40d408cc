// The backfill cycle in process: what starts now, which step becomes the top dog and when,
// which later steps start beside it (they end before its start, or fit beside it then), the
// explanation each waiting step gets, the machine-independent limits, the time limit and the
// immediate steps. Time is a ManualClock.
#include "cm/CmTestCluster.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cm/ClusterAvailabilitySpace.h"
#include "cm/CmAdapterWindows.h"
#include "cm/CmReservation.h"
#include "cm/HardAllocation.h"
#include "cm/HardPreempt.h"
#include "cm/HardSorters.h"
#include "cm/PreemptResourcesTracker.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

class HardCycle : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n" + moreConfig(); }
  virtual std::string moreConfig() const { return ""; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n"
           "hostC: type = machine\n  class = No_Class(1)\n"
           "bob: type = user\n  max_steps_running = 0\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
    TEST_setNotRunSink([this](const string& step, const string& message) {
      notRun_.push_back({step.c_str(), message.c_str()});
    });
  }
  void TearDown() override {
    TEST_setNotRunSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name, int starters = 1) {
    reportIdleStartd(name, starters);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    return m;
  }
  struct Plan {
    int number = 1;
    const char* owner = "alice";
    int64_t limit = 60;  // hard wall-clock limit; -1 none
    int machines = 1;
    int flags = 0;
    const char* cls = nullptr;
    int tasks = 1;             // tasks of each instance of the first node
    int usage = Step::SHARED;  // the step's node usage
    // Node requirements beyond the first: instances (min = max) and REQUIREMENTS each.
    std::vector<std::pair<int, const char*>> more_nodes;
  };
  cmStep* idle(const Plan& k) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(k.number);
    job->queueDate = now_ - 100 + k.number;
    auto* cred = new Credential();
    cred->userName = k.owner;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(k.limit);
    s->stepVars().wallClockLimit.setSoft(k.limit);
    s->flags |= k.flags;
    s->nodeUsage = k.usage;
    if (k.cls != nullptr) s->stepVars().jobClass = k.cls;
    auto* n = new Node();
    n->minInstances = k.machines;
    n->maxInstances = k.machines;
    n->initiatorCount = k.tasks;
    s->nodes.append(n);
    for (const auto& [instances, requirements] : k.more_nodes) {
      auto* more = new Node();
      more->minInstances = more->maxInstances = instances;
      more->initiatorCount = 1;
      more->requirements = requirements;
      s->nodes.append(more);
    }
    if (k.machines > 1 || !k.more_nodes.empty()) s->type = Step::PARALLEL;
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // An idle step of one node of one task per machine.
  cmStep* idleOf(int number, int64_t limit, int machines = 1, const char* owner = "alice", const char* cls = nullptr) {
    Plan k;
    k.number = number;
    k.limit = limit;
    k.machines = machines;
    k.owner = owner;
    k.cls = cls;
    return idle(k);
  }
  // A step of job number running on machine m until now + runsFor (its dispatch booked as
  // the cycle would).
  cmStep* running(int number, cmMachine* m, int runsFor, const char* cls = nullptr, const char* owner = "alice") {
    Plan k;
    k.number = number;
    k.limit = runsFor;
    k.cls = cls;
    k.owner = owner;
    cmStep* s = idle(k);
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->unlockQueues("test");
    EXPECT_EQ(s->expected_end_time, static_cast<int>(qv_time()) + runsFor);
    return s;
  }
  void cycle() { c_->scheduler()->do_dispatching(); }
  // Gives an idle step another queue priority, keeping the idle queue's order sound.
  void setSysprio(cmStep* s, int prio) {
    c_->lockQueues("test");
    // Out of both ordered queues under the old key, in under the new one.
    EXPECT_EQ(c_->idle_steps.dequeue(s), 1);
    EXPECT_EQ(c_->globalwaitpath.dequeue(s), 1);
    s->qSysprio = prio;
    EXPECT_EQ(c_->idle_steps.enqueue(s, nullptr), 1);
    EXPECT_EQ(c_->globalwaitpath.enqueue(s, nullptr), 1);
    c_->unlockQueues("test");
  }
  Hard* hard() { return dynamic_cast<Hard*>(c_->scheduler()); }
  static int occurrences(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) n++;
    return n;
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->jobKey == -1; }
  // A step of three machines, where the cluster runs its class on two, after one cycle: it
  // waits as the top dog, and no start is found for it.
  cmStep* neverFits(int number) {
    Plan k;
    k.number = number;
    k.machines = 3;
    cmStep* s = idle(k);
    cycle();
    EXPECT_TRUE(waiting(s));
    EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
    return s;
  }
  // The log lines of the last cycle (from its "Enter Hard::do_dispatching" on).
  std::string lastCycle() const {
    std::string text = log();
    size_t at = text.rfind("Enter Hard::do_dispatching");
    return at == std::string::npos ? std::string() : text.substr(at);
  }
  static bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
  // The reckoning's line for a top dog of that id considered at now and starting by future.
  static std::string topDogAt(const std::string& id, int64_t now, int64_t future) {
    return "BF PR: TopDog = " + id + ", now = " + std::to_string(now) + ", future = " + std::to_string(future) + "\n";
  }
  static std::string topDogAt(const string& id, int64_t now, int64_t future) {
    return topDogAt(std::string(id.c_str()), now, future);
  }

  struct NotRun {
    std::string step, message;
  };
  std::vector<NotRun> notRun_;
  ManualClock clock_{1767000000};
};

TEST_F(HardCycle, AStepWithALimitStartsAndTheCycleIsTimed) {
  onPath("hostB");
  Plan k;
  cmStep* s = idle(k);
  ASSERT_NE(hard(), nullptr);
  cycle();
  EXPECT_TRUE(started(s)) << log();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, "BF PR: do_dispatching();\n")) << text;
  EXPECT_TRUE(has(text, "Calling do_dispatching for globalwaitpath.\n")) << text;
  EXPECT_TRUE(has(text, "Step " + std::string(s->id().c_str()) + " can start\n")) << text;
  EXPECT_TRUE(has(text, "Do_hard_dispatching_time = ")) << text;
  EXPECT_FALSE(has(text, "not built")) << text;
  EXPECT_EQ(s->expected_end_time, static_cast<int>(qv_time()) + 60);
  // Without a top dog the cycle used one space; between cycles the tests read space 0.
  EXPECT_EQ(ResourceAmountTime::get().numberVirtualSpaces, 1);
  EXPECT_EQ(ResourceAmountTime::get().currentVirtualSpace, 0);
  EXPECT_EQ(ResourceAmountTime::get().lastInterferingVirtualSpace, 0);
  EXPECT_EQ(ResourceAmountTime::get().systemTimeAtVirtualSpace[1], INT_MAX);
}

// The global wait queue follows the filing: an idle step bound to no reservation is in it, a
// held one or one asking for a reservation is not, and one that starts leaves it.
TEST_F(HardCycle, TheGlobalWaitQueueHoldsTheIdleStepsThatAskForNoReservation) {
  onPath("hostB");
  Plan k;
  k.number = 1;
  cmStep* s = idle(k);
  k.number = 2;
  cmStep* asking = idle(k);
  // Filed again as idle, with the hold flags given (a held step is filed held).
  auto refile = [this](cmStep* st, int holdFlags, const char* rid) {
    c_->lockQueues("test");
    c_->dequeue_step(st);
    st->flags = (st->flags & ~(Step::USER_HOLD | Step::SYSTEM_HOLD)) | holdFlags;
    st->setState(STATE_IDLE);
    st->requestedReservationId = rid;
    c_->add_step_queue(st);
    c_->unlockQueues("test");
  };
  struct Row {
    const char* name;
    int holdFlags;
    const char* rid;
    bool inGlobalWait;
  };
  const Row rows[] = {
      {"idle", 0, "", true},
      {"held", Step::USER_HOLD, "", false},
      {"released", 0, "", true},
      {"asking_for_a_reservation", 0, "hostA.7.r", false},
      {"asking_for_none_again", 0, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    refile(s, r.holdFlags, r.rid);
    EXPECT_EQ(holds(c_->globalwaitpath, s), r.inGlobalWait) << log();
    EXPECT_EQ(s->state() == STATE_HOLD, r.holdFlags != 0);
  }
  refile(asking, Step::USER_HOLD, "");
  EXPECT_EQ(c_->globalwaitpath.count(), 1);
  cycle();
  EXPECT_TRUE(started(s)) << log();
  EXPECT_FALSE(holds(c_->globalwaitpath, s));
  EXPECT_EQ(c_->globalwaitpath.count(), 0);
}

// A step bound to a reservation is scheduled only inside it, never from the global wait: it is
// kept out of the global wait queue, so with two free machines its unbound twin starts and it
// waits (the reservation's own pass is the only way in). Unbound, it is filed in the global
// wait queue and the next cycle starts it.
TEST_F(HardCycle, AStepBoundToAReservationIsPassedOverInTheGlobalWait) {
  onPath("hostB");
  onPath("hostC");
  std::vector<std::string> told;
  TEST_setJobBindSink([&told](const string& step, const string& rid) {
    told.push_back(std::string(step.c_str()) + "=" + rid.c_str());
  });
  TEST_setReservationOrderSink([](int, Reservation*) {});
  auto* r = new cmReservation();
  r->get_ref("test");
  r->setId("hostA", 1);
  r->setOwner("alice");
  r->setGroup("staff");
  r->setReservationStartTime(qv_time() + 3600);
  r->setReservationSetupTime(qv_time() + 3500);
  r->setReservationDuration(600);
  r->initializeCM(nullptr, nullptr);
  c_->lockQueues("test");
  enqueue_reservation(r, false);
  c_->unlockQueues("test");
  Plan k;
  k.number = 1;
  cmStep* bound = idle(k);
  k.number = 2;
  cmStep* plain = idle(k);
  c_->lockQueues("test");
  c_->dequeue_step(bound);
  bound->requestedReservationId = "hostA.1.r";
  c_->add_step_queue(bound);
  c_->unlockQueues("test");
  ASSERT_STREQ(bound->reservationId.c_str(), "hostA.1.r") << log();
  ASSERT_TRUE(holds(r->reswaitpath, bound));
  EXPECT_TRUE(holds(c_->idle_steps, bound));
  EXPECT_FALSE(holds(c_->globalwaitpath, bound));
  EXPECT_TRUE(holds(c_->globalwaitpath, plain));
  EXPECT_TRUE(has(log(), "Step hostA.1.0 is bound to reservation hostA.1.r, kept out of the global wait.\n")) << log();
  cycle();
  EXPECT_TRUE(waiting(bound)) << log();
  EXPECT_TRUE(started(plain)) << log();
  EXPECT_FALSE(holds(c_->globalwaitpath, plain));
  EXPECT_FALSE(has(lastCycle(), "BF PR: do_dispatching considering hostA.1.0\n")) << lastCycle();
  EXPECT_EQ(told, (std::vector<std::string>{"hostA.1.0=hostA.1.r"}));
  // Unbound (as the bind command files it again), it waits in the global wait queue and runs.
  c_->lockQueues("test");
  c_->dequeue_step(bound);
  unbind_step(bound);
  c_->add_step_queue(bound);
  c_->unlockQueues("test");
  EXPECT_TRUE(holds(c_->globalwaitpath, bound)) << log();
  cycle();
  EXPECT_TRUE(started(bound)) << log();
  EXPECT_FALSE(holds(c_->globalwaitpath, bound));
  TEST_setJobBindSink(nullptr);
  TEST_setReservationOrderSink(nullptr);
  r->rel_ref("test");
}

TEST_F(HardCycle, AStepWithoutALimitWaitsAndALaterStepStillStarts) {
  onPath("hostB");
  Plan none;
  none.number = 1;
  none.limit = -1;
  cmStep* a = idle(none);
  Plan k;
  k.number = 2;
  cmStep* b = idle(k);
  cycle();
  EXPECT_TRUE(waiting(a)) << log();
  EXPECT_TRUE(started(b)) << log();
  // Said by the placement now and again by the search for a future start.
  EXPECT_GE(count("Job step " + std::string(a->id().c_str()) + " is not scheduled because limit is not specified\n"),
            1);
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(a->id().c_str()) + ", now = " + std::to_string(qv_time()) +
                  ", NO SOLUTION :-(\n"),
            1)
      << log();
  EXPECT_TRUE(has(a->negotiatorMessage.c_str(), "Not enough resources to start now.\n"))
      << a->negotiatorMessage.c_str();
}

// One starter on hostB and on hostC; R runs on hostC for 60 s. B needs both machines: it cannot
// start now and becomes the top dog at R's end. D would still run on hostB when B starts there
// and waits; C ends before that and starts on hostB.
TEST_F(HardCycle, TheTopDogIsProtectedAndShortStepsBackfill) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmStep* r = running(1, hc, 60);
  clock_.advance(5000);  // 5 s later
  const int now = static_cast<int>(qv_time());
  Plan pb;
  pb.number = 2;
  pb.limit = 30;
  pb.machines = 2;
  cmStep* b = idle(pb);
  Plan pd;
  pd.number = 3;
  pd.limit = 300;
  cmStep* d = idle(pd);
  Plan pc;
  pc.number = 4;
  pc.limit = 20;
  cmStep* c = idle(pc);
  cycle();
  const std::string text = lastCycle();
  const std::string bid = b->id().c_str();
  EXPECT_TRUE(has(text, topDogAt(bid, now, r->expected_end_time))) << text;
  EXPECT_TRUE(waiting(b)) << text;
  EXPECT_TRUE(started(c)) << text;
  ASSERT_EQ(c->run_mach_count, 1);
  EXPECT_EQ(c->run_mach[0], hb);
  EXPECT_TRUE(waiting(d)) << text;
  const std::string bm = b->negotiatorMessage.c_str();
  EXPECT_EQ(bm.rfind("Not enough resources to start now.\n", 0), 0u) << bm;
  EXPECT_TRUE(has(bm, "This step is top-dog. \nConsidered at: ")) << bm;
  EXPECT_TRUE(has(bm, "Will start by: ")) << bm;
  const std::string dm = d->negotiatorMessage.c_str();
  const std::string tail = "Not enough resources for this step as backfill.\n";
  ASSERT_GE(dm.size(), tail.size()) << dm << text;
  EXPECT_EQ(dm.substr(dm.size() - tail.size()), tail) << dm;
  EXPECT_TRUE(has(text, "BF PR: Step " + std::string(d->id().c_str()) + " interferes with top dog.\n")) << text;
  // The top dog's space stays until the next cycle; the tests between cycles read space 0.
  EXPECT_EQ(ResourceAmountTime::get().numberVirtualSpaces, 2);
  EXPECT_EQ(ResourceAmountTime::get().systemTimeAtVirtualSpace[1], r->expected_end_time);
  EXPECT_EQ(ResourceAmountTime::get().lastInterferingVirtualSpace, 0);
  // After C took hostB no machine is free: a later step is skipped before any placement work.
  Plan pe;
  pe.number = 5;
  cmStep* e = idle(pe);
  cycle();
  EXPECT_TRUE(has(lastCycle(), "There are no machines with available initiators, skipping step " +
                                   std::string(e->id().c_str()) + ".\n"))
      << lastCycle();
}

// A cycle takes time: a step looked at a second after the cycle began is dispatched then, and
// ends a second later than it would have from the cycle's start. Judged from when it would
// start, a step whose limit exactly fills the time to the top dog's start no longer ends by
// then, so it does not take the top dog's machine; at the top dog's start the top dog starts.
TEST_F(HardCycle, AStepLookedAtLaterInTheCycleIsJudgedFromWhenItWouldStart) {
  onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmStep* r = running(1, hc, 60);
  cmStep* top = idleOf(2, 30, 2);
  cmStep* late = idleOf(3, 60);
  hard()->TEST_afterStep = [this] { clock_.advance(1000); };
  cycle();
  hard()->TEST_afterStep = nullptr;
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, topDogAt(top->id(), r->expected_end_time - 60, r->expected_end_time))) << text;
  EXPECT_TRUE(waiting(top)) << text;
  EXPECT_TRUE(waiting(late)) << "started now it would end at " << qv_time() + 60 << ", after the top dog's start "
                             << r->expected_end_time << "\n"
                             << text;
  EXPECT_TRUE(has(text, "BF PR: Step " + std::string(late->id().c_str()) + " interferes with top dog.\n")) << text;
  // Once the running step has ended, the top dog's start comes and it starts.
  while (qv_time() < r->expected_end_time) clock_.advance(1000);
  complete(r);
  cycle();
  EXPECT_TRUE(started(top)) << lastCycle();
}

// A machine with no step on it answers at once: the top dog's start is now when it only waits
// for machines that are free now but short of its count.
TEST_F(HardCycle, NoMachineForTheTopDogGivesNoSolution) {
  onPath("hostB");
  cmStep* b = neverFits(1);
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(b->id().c_str()) + ", now = "), 1) << log();
  EXPECT_TRUE(has(b->negotiatorMessage.c_str(), "Not enough resources for this step as top-dog.\n"))
      << b->negotiatorMessage.c_str();
}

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

// The schedd-limit bit set by an earlier refusal is cleared when the step is decided again, and
// a user at a running limit of 0 sets exactly the user bit.
TEST_F(HardCycle, ADecisionClearsTheLimitBitsAndSetsOne) {
  onPath("hostB");
  Plan k;
  k.owner = "bob";
  cmStep* s = idle(k);
  s->flags |= static_cast<int>(0x80000000u) | 0x00000400;
  cycle();
  EXPECT_TRUE(waiting(s));
  EXPECT_EQ(static_cast<unsigned>(s->flags) & (0x80000000u | 0x1C002F00u), 0x08000000u) << std::hex << s->flags;
  // Said by the placement now and again by the search for a future start, which finds none.
  EXPECT_GE(count("\tUser bob running 0 real steps, 0 virtual steps with maximum of 0;"), 1) << log();
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = "), 1) << log();
  EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
  // The explanation gives the limit once: the reckoning that found no start added nothing.
  EXPECT_EQ(std::string(s->negotiatorMessage.c_str()),
            "Not enough resources to start now.\nUser, group or schedd limits exceeded for step " +
                std::string(s->id().c_str()) + "\nNot enough resources for this step as top-dog.\n");
}

// A step that once was held back by its schedd's limit and now waits for machines shows no
// schedd limit any more.
TEST_F(HardCycle, AStaleScheddLimitBitIsClearedWhenTheStepIsDecidedAgain) {
  Plan k;
  cmStep* s = idle(k);  // no machine is on the server path
  s->flags |= static_cast<int>(0x80000000u);
  cycle();
  EXPECT_TRUE(waiting(s)) << log();
  EXPECT_EQ(static_cast<unsigned>(s->flags) & 0x80000000u, 0u) << std::hex << s->flags;
}

// An immediate step that found no machine gets the 2544-870 text and JOB_NOT_RUN, and goes to
// Not Run; one that started gets neither.
TEST_F(HardCycle, ImmediateStepsThatFoundNoMachineAreTurnedBack) {
  onPath("hostB");
  Plan a;
  a.number = 1;
  a.flags = Step::IMMEDIATE;
  cmStep* first = idle(a);
  Plan b;
  b.number = 2;
  b.flags = Step::IMMEDIATE;
  cmStep* second = idle(b);
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list = {first, second};
  }
  cycle();
  EXPECT_TRUE(started(first)) << log();
  EXPECT_EQ(second->state(), STATE_NOTRUN) << log();
  ASSERT_EQ(notRun_.size(), 1u);
  EXPECT_EQ(notRun_[0].step, std::string(second->id().c_str()));
  // The explanation the decision gave is kept (it became the top dog), not replaced.
  EXPECT_EQ(notRun_[0].message.rfind("Not enough resources to start now.\n", 0), 0u) << notRun_[0].message;
  EXPECT_FALSE(has(notRun_[0].message, "2544-870")) << notRun_[0].message;
  EXPECT_EQ(count("Sent JobNotRunCommand to schedd on hostA for immediate step " + notRun_[0].step +
                  " that was not scheduled in this cycle\n"),
            1)
      << log();
  ExclusiveHold hold(c_->immediate_lock);
  EXPECT_TRUE(c_->immediate_steps_list.empty());
}

// A step whose schedd is flagged down that reaches the limit check is logged and held back;
// the negotiator goes on.
TEST_F(HardCycle, AStepOfADownScheddIsSkippedByTheLimitCheck) {
  onPath("hostB");
  Plan k;
  cmStep* s = idle(k);
  s->flags |= kStepScheddDown;
  EXPECT_EQ(c_->scheduler()->check_global_quotas(s), -1);
  EXPECT_EQ(count("Schedd for step " + std::string(s->id().c_str()) + " is not available; step skipped\n"), 1) << log();
  s->flags &= ~kStepScheddDown;
  EXPECT_EQ(c_->scheduler()->check_global_quotas(s), 0);
}

// The task limits of a step's owners, in their order: the first that the step's fewest tasks
// would break stops it with its one reason bit and its line.
TEST_F(HardCycle, TaskLimitsStopAStepAtTheFirstOwnerTheyWouldBreak) {
  onPath("hostB");
  struct Case {
    const char* name;
    int machines;                  // the step's fewest tasks (one per machine)
    int user, group, cls, uclass;  // max_total_tasks; -1 none
    int userNow, groupNow, classNow, uclassNow;
    int rc;
    int bit;
    const char* line;
  };
  const Case cases[] = {
      {"no limits", 3, -1, -1, -1, -1, 50, 50, 50, 50, 0, 0, nullptr},
      {"8 with 6 in use holds 2 more", 2, 8, -1, -1, -1, 6, 0, 0, 0, 0, 0, nullptr},
      {"but not 3", 3, 8, -1, -1, -1, 6, 0, 0, 0, -1, 0x100,
       "check_max_limit: user alice requesting minimum 3. max_total_tasks=8, current=6.\n"},
      {"a limit of 0 stops one task", 1, 0, -1, -1, -1, 0, 0, 0, 0, -1, 0x100,
       "check_max_limit: user alice requesting minimum 1. max_total_tasks=0, current=0.\n"},
      {"the group", 2, -1, 4, -1, -1, 0, 3, 0, 0, -1, 0x200, "check_max_limit: group "},
      {"the user in the class", 2, -1, -1, -1, 2, 0, 0, 0, 1, -1, 0x800,
       "check_max_limit: class-user No_Class-alice requesting minimum 2. max_total_tasks=2, current=1.\n"},
      {"the class", 2, -1, -1, 5, -1, 0, 0, 4, 0, -1, 0x400,
       "check_max_limit: class No_Class requesting minimum 2. max_total_tasks=5, current=4.\n"},
      {"user and group both: the user's alone", 2, 1, 1, -1, -1, 0, 0, 0, 0, -1, 0x100, "check_max_limit: user "},
  };
  Scheduler* sched = c_->scheduler();
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Plan p;
    p.number = number++;
    p.machines = k.machines;
    cmStep* s = idle(p);
    ASSERT_NE(s->user_rec, nullptr);
    ASSERT_NE(s->group_rec, nullptr);
    ASSERT_NE(s->class_rec, nullptr);
    ASSERT_NE(s->user_class_rec, nullptr);
    s->user_rec->max_total_tasks = k.user;
    s->group_rec->max_total_tasks = k.group;
    s->class_rec->max_total_tasks = k.cls;
    s->user_class_rec->max_total_tasks = k.uclass;
    s->user_rec->cur_total_tasks = k.userNow;
    s->group_rec->cur_total_tasks = k.groupNow;
    s->class_rec->cur_total_tasks = k.classNow;
    s->user_class_rec->cur_total_tasks = k.uclassNow;
    s->flags |= 0x00000F00;  // bits left from before: replaced by the one that holds
    const size_t mark = log().size();
    EXPECT_EQ(sched->check_max_limit(s), k.rc);
    const std::string text = log().substr(mark);
    if (k.rc == 0) {
      EXPECT_FALSE(has(text, "requesting minimum")) << text;
      // The backfill scheduler clears the bits before each decision itself.
      EXPECT_EQ(s->flags & 0xF00, 0xF00);
    } else {
      EXPECT_EQ(s->flags & 0xF00, k.bit) << std::hex << s->flags;
      EXPECT_TRUE(has(text, k.line)) << text;
      EXPECT_EQ(occurrences(text, "requesting minimum"), 1) << text;
    }
    for (AccountRec* r : {static_cast<AccountRec*>(s->user_rec), static_cast<AccountRec*>(s->group_rec),
                          static_cast<AccountRec*>(s->class_rec)}) {
      r->max_total_tasks = -1;
      r->cur_total_tasks = 0;
    }
    s->user_class_rec->max_total_tasks = -1;
    s->user_class_rec->cur_total_tasks = 0;
  }
}

// The step-wide limits of a placement: each failure is filed in the step's schedule report with
// its code and text and named among the reasons; the next decision starts a clean report.
TEST_F(HardCycle, LimitFailuresCarryTheirCodesIntoTheReportAndTheReasons) {
  cmMachine* b = onPath("hostB");
  struct Case {
    const char* name;
    const char* owner;
    int blocking;
    int freeStarter;  // 1: hostB has its starter free
    int userTasks;    // alice's max_total_tasks
    int code;
    const char* text;
  };
  // "@" stands for the step's id.
  const Case cases[] = {
      {"no free machine", "alice", StepVars::UNSPECIFIED, 0, -1, 709,
       "Not enough machines to start step @, available = 0, needed = 1\n"},
      {"a blocking step counts only initiators", "alice", 2, 0, -1, 709,
       "Not enough class initiators to start step @, initiators available = 0, initiators needed = 1\n"},
      {"user limit of running steps", "bob", StepVars::UNSPECIFIED, 1, -1, 711,
       "User, group or schedd limits exceeded for step @\n"},
      {"task limit", "alice", StepVars::UNSPECIFIED, 1, 0, 712,
       "User, group class max_task limits exceeded for step @ \n"},
  };
  Hard* h = hard();
  ASSERT_NE(h, nullptr);
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Plan p;
    p.number = number++;
    p.owner = k.owner;
    cmStep* s = idle(p);
    s->stepVars().blocking = k.blocking;
    s->user_rec->max_total_tasks = k.userTasks;
    cmStep* holder = k.freeStarter ? nullptr : running(number++, b, 300);
    const uint64_t rotations = h->fabricCounter();
    Hard::Placement placement;
    EXPECT_FALSE(h->schedule_step(s, 0, placement)) << log();
    EXPECT_EQ(h->fabricCounter(), rotations) << "a limit stops the step before any fabric is tried";
    ASSERT_NE(s->scheduleResult(), nullptr);
    EXPECT_EQ(s->scheduleResult()->code, k.code);
    ASSERT_EQ(s->scheduleResult()->messages.size(), 1u);
    std::string want = k.text;
    want.replace(want.find('@'), 1, s->id().c_str());
    EXPECT_EQ(std::string(s->scheduleResult()->messages[0].c_str()) + "\n", want);
    EXPECT_EQ(std::string(s->scheduleResult()->getReport().c_str()), want);
    ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_EQ(std::string(SchedulingReasons::reasons[0].c_str()), want);
    // In the cycle the explanation names it; once the limit is gone the step starts and its
    // report is a new one.
    cycle();
    EXPECT_TRUE(waiting(s)) << log();
    EXPECT_TRUE(has(s->negotiatorMessage.c_str(), "Not enough resources to start now.\n" + want))
        << s->negotiatorMessage.c_str();
    EXPECT_EQ(s->scheduleResult()->code, k.code);
    s->user_rec->max_total_tasks = -1;
    if (holder != nullptr) complete(holder);
    if (std::string(k.owner) == "bob") s->user_rec->max_steps_running = -1;
    const uint64_t before = h->fabricCounter();
    cycle();
    ASSERT_TRUE(started(s)) << lastCycle();
    EXPECT_EQ(s->scheduleResult()->code, 0);
    EXPECT_TRUE(s->scheduleResult()->messages.empty());
    EXPECT_EQ(h->fabricCounter(), before + 1) << "the placement tried its one fabric once";
    complete(s);
    if (std::string(k.owner) == "bob") s->user_rec->max_steps_running = 0;
  }
}

TEST(HardFabricOrder, EachCallStartsOneFabricFurther) {
  struct Case {
    const char* name;
    uint64_t counter, fabrics;
    bool required;
    std::vector<uint64_t> order;
  };
  const Case cases[] = {
      {"three fabrics from c mod 3", 4, 3, true, {1, 2, 0}},
      {"the next call one further", 5, 3, true, {2, 0, 1}},
      {"the counter's top wraps in 64 bits", UINT64_MAX, 3, true, {0, 0, 1}},
      {"a required fabric with none listed", 7, 0, true, {}},
      {"no fabric needed: one attempt on the first", 7, 3, false, {0}},
      {"no fabric needed and none listed", 7, 0, false, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Hard::fabric_order(k.counter, k.fabrics, k.required), k.order);
  }
}

// Both machines busy: X, first, is decided though no machine is free (there is no top dog yet)
// and becomes the top dog; Y after it is skipped before any placement work only while its class
// may not preempt.
struct NoFreeInitiatorCase {
  const char* name;
  const char* config;
  bool ySkipped;
};

class HardCycleNoFreeInitiator : public HardCycle, public ::testing::WithParamInterface<NoFreeInitiatorCase> {
 protected:
  std::string moreConfig() const override { return GetParam().config; }
  std::string adminFile() const override { return HardCycle::adminFile() + "low: type = class\n"; }
};

TEST_P(HardCycleNoFreeInitiator, OnlyAStepAfterTheTopDogWhoseClassCannotPreemptIsSkipped) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  running(1, hb, 60);
  running(2, hc, 60);
  clock_.advance(1000);
  Plan px;
  px.number = 3;
  cmStep* x = idle(px);
  Plan py;
  py.number = 4;
  cmStep* y = idle(py);
  cycle();
  const std::string text = lastCycle();
  const std::string skip = "There are no machines with available initiators, skipping step ";
  EXPECT_FALSE(has(text, skip + std::string(x->id().c_str()) + ".\n")) << text;
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(x->id().c_str()) + ", now = "), 1) << text;
  EXPECT_EQ(has(text, skip + std::string(y->id().c_str()) + ".\n"), GetParam().ySkipped) << text;
  EXPECT_TRUE(waiting(x));
  EXPECT_TRUE(waiting(y));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HardCycleNoFreeInitiator,
    ::testing::Values(NoFreeInitiatorCase{"NoPreemptClass", "", true},
                      NoFreeInitiatorCase{"APreemptClass", "PREEMPT_CLASS[No_Class] = ALL { low }\n", false}),
    [](const ::testing::TestParamInfo<NoFreeInitiatorCase>& i) { return std::string(i.param.name); });

// A step the cycle starts books one step and its tasks on each of its machines, their run
// class and its owners; once it completes every count is back where it was.
TEST_F(HardCycle, AStartedStepsCountsAreGivenBackWhenItCompletes) {
  const std::vector<cmMachine*> machines = {onPath("hostB"), onPath("hostC")};
  for (int width : {1, 2}) {
    SCOPED_TRACE(width);
    Plan k;
    k.number = width;
    k.machines = width;
    cmStep* s = idle(k);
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
    Plan k;
    k.machines = machines;
    k.tasks = tasks;
    cmStep* s = idle(k);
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
    Plan k;
    k.number = ++number;
    k.machines = row.machines;
    k.tasks = row.tasks;
    k.usage = row.usage;
    cmStep* s = idle(k);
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
    Plan k;
    k.number = usage == Step::SHARED ? 1 : 2;
    k.tasks = 2;
    k.usage = usage;
    cmStep* s = idle(k);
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

// A user limited to one running step, one limited to two tasks, and a machine of another class
// beside the two the top dog waits for.
class HardCycleOwnerAtTopDog : public HardCycle {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n"
           "hostC: type = machine\n  class = No_Class(1)\n"
           "hostD: type = machine\n  class = other(1)\n"
           "other: type = class\n"
           "carol: type = user\n  max_steps_running = 1\n"
           "dave: type = user\n  max_total_tasks = 2\n"
           "erin: type = user\n  max_steps_running = 0\n";
  }
};

// The owners' limits are judged on the virtual counts over the spaces a step reaches: a step
// of the top dog's user that would still run at the top dog's start is held back there, where
// the top dog takes the user's one step (or both its tasks), though the user runs nothing now;
// one that ends first starts.
TEST_F(HardCycleOwnerAtTopDog, AStepThatWouldRunPastTheTopDogsStartCountsItsUsersShareThere) {
  struct Row {
    const char* owner;
    const char* line;  // why the step that runs on is held back
  } rows[] = {
      {"carol", "\tUser carol running 0 real steps, 1 virtual steps with maximum of 1; step skipped\n"},
      {"dave", "check_max_limit: user dave requesting minimum 1. max_total_tasks=2, current=2.\n"},
  };
  onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.owner);
    cmStep* r = running(++number, hc, 60);
    clock_.advance(5000);
    cmStep* b = idleOf(++number, 30, 2, row.owner);
    cmStep* late = idleOf(++number, 300, 1, row.owner, "other");
    cmStep* soon = idleOf(++number, 20, 1, row.owner, "other");
    cycle();
    const std::string text = lastCycle();
    ASSERT_TRUE(waiting(b)) << text;
    EXPECT_TRUE(waiting(late)) << text;
    EXPECT_TRUE(has(text, row.line)) << text;
    EXPECT_TRUE(started(soon)) << text;
    ASSERT_EQ(soon->run_mach_count, 1);
    EXPECT_EQ(soon->run_mach[0], hd);
    for (cmStep* s : {r, b, late, soon}) complete(s);
  }
}

struct OwnerEndRow {
  const char* name;
  const char* owner;    // of the waiting step, and of the running ones where their ends lift the limit
  bool hostList;        // the waiting step names its machine
  bool lifts;           // the first running step's end brings the owner under the limit
  bool twoRunning;      // the owner also runs a step that ends later, on hostD
  int machines = 1;     // of the waiting step, one task each
  int future = 60;      // the top dog's start, from now
  bool schedd = false;  // the limit is the schedd's, of one scheduled step
};

class HardCycleOwnerEnd : public HardCycleOwnerAtTopDog, public ::testing::WithParamInterface<OwnerEndRow> {};

// The owners' limits are judged at each moment the top dog's reckoning tries, where the steps
// ended by then count no more: a step its user's running steps hold back now (hostC is free)
// waits as the top dog for the end that brings the user under the limit, whichever method
// places it (a step of two tasks waits for both of its user's running steps); a limit that
// no end lifts gives no start.
TEST_P(HardCycleOwnerEnd, AStepHeldBackByItsOwnersRunningStepsWaitsForTheirEnd) {
  const OwnerEndRow& row = GetParam();
  cmMachine* hb = onPath("hostB");
  onPath("hostC");
  cmMachine* hd = onPath("hostD");
  if (row.schedd) machine("hostA")->schedd_max_running = 1;
  const int now = static_cast<int>(qv_time());
  running(1, hb, 60, nullptr, row.lifts ? row.owner : "alice");
  if (row.twoRunning) running(2, hd, 120, "other", row.owner);
  cmStep* b = idleOf(3, 30, row.machines, row.owner);
  if (row.hostList) b->host_list = {"hostC"};
  cycle();
  const std::string text = lastCycle();
  const std::string id = b->id().c_str();
  ASSERT_TRUE(waiting(b)) << text;
  if (row.machines == 1) {
    EXPECT_TRUE(has(text, "User, group or schedd limits exceeded for step " + id) ||
                has(text, "User, group class max_task limits exceeded for step " + id))
        << text;
  }
  if (row.lifts) {
    EXPECT_TRUE(has(text, topDogAt(id, now, now + row.future))) << text;
    EXPECT_TRUE(has(b->negotiatorMessage.c_str(), "This step is top-dog. \n")) << b->negotiatorMessage.c_str();
  } else {
    EXPECT_TRUE(has(text, "BF PR: TopDog = " + id + ", now = " + std::to_string(now) + ", NO SOLUTION :-(\n")) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Owners, HardCycleOwnerEnd,
                         ::testing::Values(OwnerEndRow{"steps_by_nodes", "carol", false, true, false},
                                           OwnerEndRow{"steps_by_host_list", "carol", true, true, false},
                                           OwnerEndRow{"tasks_by_nodes", "dave", false, true, true},
                                           OwnerEndRow{"tasks_by_host_list", "dave", true, true, true},
                                           OwnerEndRow{"two_tasks_wait_for_both", "dave", false, true, true, 2, 120},
                                           OwnerEndRow{"schedd_by_nodes", "alice", false, true, false, 1, 60, true},
                                           OwnerEndRow{"no_end_lifts_it", "erin", false, false, false}),
                         [](const ::testing::TestParamInfo<OwnerEndRow>& info) {
                           return std::string(info.param.name);
                         });

// What the top dog's reckoning finds at later moments is not the step's reason now: a step
// short of machines now, whose user's tasks are over the limit at the first end, keeps no task
// limit bit and its report the shortage of machines; an immediate step naming an unknown machine is told so once, by the placement
// now, not again at each moment tried.
TEST_F(HardCycleOwnerAtTopDog, TheReckoningLeavesTheStepsReasonsAsThePlacementNowFoundThem) {
  cmMachine* hb = onPath("hostB");
  onPath("hostC");
  cmMachine* hd = onPath("hostD");
  const int now = static_cast<int>(qv_time());
  running(1, hb, 60, nullptr, "dave");
  running(2, hd, 120, "other", "dave");
  cmStep* b = idleOf(3, 30, 2, "dave");
  cycle();
  std::string text = lastCycle();
  ASSERT_TRUE(has(text, topDogAt(b->id(), now, now + 120))) << text;
  EXPECT_TRUE(has(text, "check_max_limit: user dave requesting minimum 2. max_total_tasks=2, current=1.\n")) << text;
  EXPECT_EQ(b->flags & Scheduler::kMaxLimitBits, 0);
  ASSERT_NE(b->scheduleResult(), nullptr);
  EXPECT_EQ(b->scheduleResult()->code, StepScheduleResult::NOT_ENOUGH_MACHINES);
  EXPECT_FALSE(has(b->scheduleResult()->getReport().c_str(), "max_task limits"))
      << b->scheduleResult()->getReport().c_str();
  complete(b);

  Plan k;
  k.number = 4;
  k.flags = Step::IMMEDIATE;
  cmStep* named = idle(k);
  named->host_list = {"nosuch"};
  cycle();
  text = lastCycle();
  ASSERT_TRUE(has(text, "BF PR: TopDog = " + std::string(named->id().c_str()) + ", now = ")) << text;
  EXPECT_EQ(occurrences(named->negotiatorMessage.c_str(), "2544-860 Machine nosuch in hostlist is not in the cluster"),
            1)
      << named->negotiatorMessage.c_str();
}

// A step whose placement names a machine that no longer runs its class is not started, and
// what it took on the machines before that one goes back in every space, whether or not the
// step would have ended by the top dog's start.
TEST_F(HardCycleOwnerAtTopDog, AStepSkippedForAMachineThatLostItsClassLeavesEverySpaceAsItWas) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hd = onPath("hostD");
  cmMachine* schedd = machine("hostA");
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  rt.systemTimeAtVirtualSpace[1] = qv_time() + 100;
  auto spaces = [](const UseCount& n) { return std::vector<int>{n, n.valueAt(0), n.valueAt(1)}; };
  const std::vector<int> none = {0, 0, 0};
  int number = 0;
  for (int64_t limit : {20, 300}) {
    SCOPED_TRACE(limit);
    cmStep* s = idleOf(++number, limit, 2);
    c_->lockQueues("test");
    hard()->TEST_startPlaced(s, {hb, hd});
    c_->unlockQueues("test");
    EXPECT_EQ(s->state(), STATE_IDLE);
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_EQ(spaces(hb->steps_running), none);
    EXPECT_EQ(spaces(hb->tasks_running), none);
    EXPECT_EQ(spaces(hb->runClass("No_Class")->used), none);
    EXPECT_EQ(spaces(s->user_rec->cur_total_tasks), none);
    EXPECT_EQ(spaces(s->user_rec->steps_running), none);
    EXPECT_EQ(spaces(s->user_class_rec->steps_running), none);
    EXPECT_EQ(spaces(schedd->scheduled_steps), none);
    EXPECT_TRUE(has(log(), "Server run class record not found for step " + std::string(s->id().c_str()) +
                               " on machine hostD; step skipped\n"))
        << log();
  }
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
    Plan k;
    k.machines = 3;
    k.tasks = 2;
    cmStep* s = idle(k);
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
  Plan k;
  k.more_nodes = {{1, ""}};
  cmStep* s = idle(k);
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

// A step that names no node requirement is placed and started as one task on one machine.
TEST_F(HardCycle, AStepWithoutANodeRequirementStartsOnOneMachine) {
  cmMachine* hb = onPath("hostB");
  cmStep* s = idleOf(1, 60);
  s->nodes.clear();
  cycle();
  ASSERT_TRUE(started(s)) << lastCycle();
  EXPECT_EQ(s->run_mach_count, 1);
  EXPECT_EQ(int(hb->tasks_running), 1);
}

// A start that finds every job key in use sends nothing, and the machine it was given leaves the
// step's machine list with the rest: its next start, on another machine, names only that one.
TEST_F(HardCycle, AStartWithoutAJobKeyLeavesNoMachineForTheNextStartOrder) {
  cmMachine* hb = onPath("hostB");
  onPath("hostC");
  int last = -1;
  for (int k = c_->createJobKey(); k >= 0; k = c_->createJobKey()) last = k;
  ASSERT_GT(last, 1);
  cmStep* s = idleOf(1, 60);
  cycle();
  EXPECT_TRUE(waiting(s)) << lastCycle();
  EXPECT_EQ(s->run_mach_count, 0);
  EXPECT_EQ(s->machineStatusList.count(), 0) << "no start order was sent";
  // Two keys free again; another step takes hostB, and the next cycle starts the first on hostC.
  for (int k : {last, last - 1}) {
    cmStep key;
    key.jobKey = k;
    c_->getJobKey(&key);
  }
  cmStep* t = running(2, hb, 60);
  ASSERT_TRUE(started(t));
  cycle();
  ASSERT_TRUE(started(s)) << lastCycle();
  ASSERT_EQ(s->machineStatusList.count(), 1);
  EXPECT_EQ(std::string(s->getFirstMachine().c_str()), "hostC");
}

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

class HardCycleLimits : public HardCycle {
 protected:
  std::string moreConfig() const override { return "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 0\n"; }
};

// A step whose queue priority is below the threshold is skipped; one at it is considered.
TEST_F(HardCycleLimits, TheThresholdSkipsOnlyStepsBelowIt) {
  onPath("hostB", 2);
  Plan a;
  a.number = 1;
  cmStep* below = idle(a);
  Plan b;
  b.number = 2;
  cmStep* at = idle(b);
  setSysprio(below, -1);
  setSysprio(at, 0);
  below->flags |= Step::IMMEDIATE;
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list = {below};
  }
  cycle();
  EXPECT_TRUE(started(at)) << log();
  EXPECT_EQ(count("The q_sysprio (-1) is below the threshold (0), skipping step " + std::string(below->id().c_str())),
            1);
  // An immediate step that was not examined gets the 2544-870 explanation with JOB_NOT_RUN.
  ASSERT_EQ(notRun_.size(), 1u);
  EXPECT_TRUE(has(notRun_[0].message,
                  "2544-870 Step " + notRun_[0].step + " was not considered to be run in this scheduling cycle"))
      << notRun_[0].message;
  EXPECT_EQ(below->state(), STATE_NOTRUN);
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

class HardCycleTimeLimit : public HardCycle {
 protected:
  std::string moreConfig() const override { return "NEGOTIATOR_CYCLE_TIME_LIMIT = 1\n"; }
};

// With a limit of 1 s and 2 s passing while the first step is decided, the pass ends after one
// step; the cleanup still runs, so an immediate step that was not examined gets JOB_NOT_RUN.
TEST_F(HardCycleTimeLimit, ThePassEndsAtTheLimitAndImmediateStepsAreStillTurnedBack) {
  onPath("hostB", 4);
  Plan a;
  a.number = 1;
  cmStep* first = idle(a);
  Plan b;
  b.number = 2;
  b.flags = Step::IMMEDIATE;
  cmStep* second = idle(b);
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list = {second};
  }
  hard()->TEST_afterStep = [this] { clock_.advance(2000); };
  cycle();
  hard()->TEST_afterStep = nullptr;
  EXPECT_EQ(count("NEGOTIATOR_CYCLE_TIME_LIMIT is set to 1 seconds\n"), 1) << log();
  EXPECT_EQ(
      count("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle after looking at 1 steps\n"), 1)
      << log();
  EXPECT_TRUE(started(first));
  EXPECT_EQ(second->state(), STATE_NOTRUN);
  ASSERT_EQ(notRun_.size(), 1u);
  EXPECT_NE(notRun_[0].message.find("2544-870"), std::string::npos) << notRun_[0].message;
  EXPECT_TRUE(has(lastCycle(), "Do_hard_dispatching_time = ")) << lastCycle();
}

// A limit reached before the global wait pass skips it with the queue named.
TEST_F(HardCycleTimeLimit, APassThatWouldStartLateIsSkipped) {
  onPath("hostB");
  Plan a;
  cmStep* s = idle(a);
  EXPECT_FALSE(hard()->do_dispatching_time_is_up(0, "global wait"));
  EXPECT_FALSE(hard()->do_dispatching_time_is_up(static_cast<long>(qv_time()), "global wait"));
  EXPECT_TRUE(hard()->do_dispatching_time_is_up(static_cast<long>(qv_time()) - 1, "global wait"));
  EXPECT_EQ(count("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examing steps in "
                  "the global wait queue.\n"),
            1)
      << log();
  EXPECT_TRUE(waiting(s));
}

// A step of two nodes is not placed (its machines would all go to its first node) and does
// not become the top dog; the step after it still starts.
// Steps of several node requirements: each machine serves one instance of the first
// requirement that still wants one and whose REQUIREMENTS it meets; the step starts when every
// requirement has its minimum, each machine filed under its own node with that node's tasks.
struct NodesCase {
  const char* name;
  int first_min, first_max;                        // the first node requirement
  std::vector<std::pair<int, const char*>> more;   // the others: instances, REQUIREMENTS
  std::vector<std::vector<const char*>> expected;  // per node the machines; empty: it waits
};

class HardCycleNodes : public HardCycle, public ::testing::WithParamInterface<NodesCase> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n"
           "hostC: type = machine\n  class = No_Class(1)\n"
           "hostD: type = machine\n  class = No_Class(1)\n";
  }
  static std::vector<std::string> usages(Node* n) {
    std::vector<std::string> out;
    for (NodeMachineUsage* u : n->machines) out.push_back(u->machine.c_str());
    return out;
  }
};

TEST_P(HardCycleNodes, EachNodeGetsItsInstancesOrTheStepWaits) {
  const NodesCase& k = GetParam();
  for (const char* h : {"hostB", "hostC", "hostD"}) onPath(h);
  Plan p;
  p.machines = k.first_min;
  p.more_nodes = k.more;
  cmStep* s = idle(p);
  s->nodes.at(0)->maxInstances = k.first_max;
  cycle();
  if (k.expected.empty()) {
    EXPECT_TRUE(waiting(s)) << log();
    EXPECT_EQ(s->run_mach_count, 0);
    for (Node* n : s->nodes) EXPECT_TRUE(usages(n).empty());
    for (const char* h : {"hostB", "hostC", "hostD"}) EXPECT_EQ(machine(h)->steps_running, 0) << h;
    return;
  }
  ASSERT_TRUE(started(s)) << log();
  ASSERT_EQ(s->nodes.count(), static_cast<int>(k.expected.size()));
  int machines = 0;
  for (size_t i = 0; i < k.expected.size(); i++) {
    std::vector<std::string> want(k.expected[i].begin(), k.expected[i].end());
    EXPECT_EQ(usages(s->nodes.at(static_cast<int>(i))), want) << "node " << i << "\n" << log();
    machines += static_cast<int>(want.size());
  }
  EXPECT_EQ(s->run_mach_count, machines);
  EXPECT_EQ(s->task_count, machines);
  // Given back, each machine and each node is as before.
  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  for (Node* n : s->nodes) EXPECT_TRUE(usages(n).empty());
  for (const char* h : {"hostB", "hostC", "hostD"}) {
    EXPECT_EQ(machine(h)->steps_running, 0) << h;
    EXPECT_EQ(machine(h)->tasks_running, 0) << h;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HardCycleNodes,
    ::testing::Values(
        NodesCase{"two_single_nodes", 1, 1, {{1, ""}}, {{"hostB"}, {"hostC"}}},
        NodesCase{"three_nodes", 1, 1, {{1, ""}, {1, ""}}, {{"hostB"}, {"hostC"}, {"hostD"}}},
        // Minimums first: the first node's extra instance takes what is left after the second
        // node has its machine.
        NodesCase{"an_extra_instance_comes_last", 1, 2, {{1, ""}}, {{"hostB", "hostD"}, {"hostC"}}},
        NodesCase{"a_maximum_left_unreached", 1, 4, {{1, ""}}, {{"hostB", "hostD"}, {"hostC"}}},
        // The second node takes only hostD: hostC serves nobody.
        NodesCase{"second_node_by_its_requirements", 1, 1, {{1, "Machine == \"hostD\""}}, {{"hostB"}, {"hostD"}}},
        NodesCase{"too_many_instances", 2, 2, {{2, ""}}, {}},
        NodesCase{"no_machine_for_the_second", 1, 1, {{1, "Machine == \"hostZ\""}}, {}}),
    [](const ::testing::TestParamInfo<NodesCase>& i) { return std::string(i.param.name); });

// A step of three node requirements as the top dog: it starts when its third machine frees
// (the latest of the three earliest), and holds all three at that time, so a short step
// backfills on the free machine and a long one does not.
TEST_F(HardCycleNodes, AStepOfSeveralNodesBecomesTheTopDogOverItsMachines) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  cmStep* r1 = running(1, hb, 60);
  running(2, hc, 30);
  clock_.advance(5000);
  const int now = static_cast<int>(qv_time());
  Plan pt;
  pt.number = 3;
  pt.limit = 30;
  pt.more_nodes = {{1, ""}, {1, ""}};
  cmStep* top = idle(pt);
  Plan pl;
  pl.number = 4;
  pl.limit = 300;
  cmStep* longer = idle(pl);
  Plan ps;
  ps.number = 5;
  ps.limit = 20;
  cmStep* shorter = idle(ps);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, topDogAt(top->id(), now, r1->expected_end_time))) << text;
  EXPECT_TRUE(waiting(top)) << text;
  std::map<const cmMachine*, int> held{{hb, 1}, {hc, 1}, {hd, 1}};
  EXPECT_EQ(hard()->topDogBooking(), held);
  EXPECT_TRUE(waiting(longer)) << text;
  EXPECT_TRUE(has(longer->negotiatorMessage.c_str(), "Not enough resources for this step as backfill.\n"));
  ASSERT_TRUE(started(shorter)) << text;
  ASSERT_EQ(shorter->run_mach_count, 1);
  EXPECT_EQ(shorter->run_mach[0], hd);
}

// A node requirement no machine of the cluster can ever serve gives the top dog no solution,
// and later steps go on as if there were none.
TEST_F(HardCycleNodes, ANodeNoMachineServesGivesNoTopDog) {
  onPath("hostB");
  Plan p;
  p.more_nodes = {{1, "Machine == \"hostZ\""}};
  cmStep* s = idle(p);
  Plan q;
  q.number = 2;
  q.limit = 600;
  cmStep* next = idle(q);
  cycle();
  EXPECT_TRUE(waiting(s));
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = "), 1) << log();
  EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
  EXPECT_TRUE(started(next)) << log();
}

// A machine's change reaches the backfill scheduler with one time stamp for both.
TEST_F(HardCycle, InformChangesGivesTheSchedulerAndTheMachineOneStamp) {
  cmMachine* b = onPath("hostB");
  clock_.advance(7000);
  c_->scheduler()->inform_changes(b);
  EXPECT_EQ(b->change_time, qv_time());
  EXPECT_EQ(c_->scheduler()->changeTime(), b->change_time);
  EXPECT_EQ(count("inform_changes: machine hostB has changes which cause bit map to be refreshed, time is " +
                  std::to_string(qv_time()) + "\n"),
            1)
      << log();
  HoldandDefer other;
  other.inform_changes(b);
  EXPECT_EQ(other.changeTime(), 1) << "the hold-and-defer scheduler keeps nothing";
}

// Reservations in the cycle: the active ones' bound steps are placed on their machines, other
// work stays off machines a reservation holds (or would hold before it ends), and the cycle
// cancels an idle REMOVE_ON_IDLE reservation and opens a SHARED one that has nothing left to
// schedule. The timed queues do not fall due: the clock stands still.
class HardCycleReservations : public HardCycle {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_RESERVATION"; }
  std::string moreConfig() const override { return "RESERVATION_REMOVAL_DELAY = 30\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n";
  }
  void SetUp() override {
    HardCycle::SetUp();
    TEST_setJobBindSink([this](const string& step, const string& rid) {
      told_.push_back(std::string(step.c_str()) + "=" + rid.c_str());
    });
    TEST_setReservationOrderSink([this](int number, Reservation* r) {
      orders_.push_back(std::to_string(number) + " " + r->id().c_str() + " " + std::to_string(r->updateCount()));
    });
  }
  void TearDown() override {
    for (cmReservation* r : made_) {
      c_->reservationSetupQueue.dequeue(r);
      c_->reservationStartQueue.dequeue(r);
      c_->reservationEndQueue.dequeue(r);
      c_->reservationRemoveQueue.dequeue(r);
      c_->active_reservation_path.dequeue(r);
      r->rel_ref("test");
    }
    made_.clear();
    TEST_setJobBindSink(nullptr);
    TEST_setReservationOrderSink(nullptr);
    HardCycle::TearDown();
  }
  // Reservation hostA.<n>.r of alice in `state` holding the machines: its setup begins and it
  // starts the given seconds from now and lasts `duration` seconds.
  cmReservation* reserve(int n, int state, int64_t setup, int64_t start, int64_t duration, int mode,
                         const std::vector<cmMachine*>& machines) {
    auto* r = new cmReservation();
    r->get_ref("test");
    r->setId("hostA", n);
    r->setOwner("alice");
    r->setGroup("staff");
    r->setReservationSetupTime(qv_time() + setup);
    r->setReservationStartTime(qv_time() + start);
    r->setReservationDuration(duration);
    r->setMode(mode);
    r->initializeCM(nullptr, nullptr);
    for (cmMachine* m : machines) r->addMachine(m);
    if (state != Reservation::WAITING) r->setReservationStatus(state);
    c_->lockQueues("test");
    enqueue_reservation(r, false);
    c_->unlockQueues("test");
    made_.push_back(r);
    return r;
  }
  // An idle step of alice bound to reservation rid.
  cmStep* bound(Plan k, const char* rid) {
    cmStep* s = idle(k);
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->requestedReservationId = rid;
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    EXPECT_STREQ(s->reservationId.c_str(), rid) << log();
    return s;
  }
  static std::string sid(cmStep* s) { return s->id().c_str(); }
  bool activePathHolds(cmReservation* r) {
    bool there = false;
    c_->active_reservation_path.scan(
        [](cmReservation* e, void* want, void* found) {
          if (e == want) *static_cast<bool*>(found) = true;
        },
        r, &there);
    return there;
  }
  template <class Q>
  static bool queued(Q& q, cmReservation* r) {
    bool there = false;
    q.scan([&](cmReservation* e) { there = there || e == r; });
    return there;
  }

  std::vector<std::string> told_;
  std::vector<std::string> orders_;
  std::vector<cmReservation*> made_;
};

// A bound step runs on its ACTIVE reservation's machine, the unbound step beside it on the
// other machine, and a second bound step waits while only a machine outside its reservation
// is free.
TEST_F(HardCycleReservations, BoundStepsRunOnTheirReservationsMachinesOnly) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC", 2);
  cmReservation* r = reserve(1, Reservation::ACTIVE, -70, -10, 600, Reservation::DEFAULT, {hb});
  Plan k;
  k.number = 1;
  cmStep* plain = idle(k);
  k.number = 2;
  cmStep* first = bound(k, "hostA.1.r");
  k.number = 3;
  cmStep* second = bound(k, "hostA.1.r");
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, "RES: Calling do_dispatching for reservation hostA.1.r with 2 steps\n")) << text;
  ASSERT_TRUE(started(first)) << text;
  EXPECT_EQ(first->run_mach[0], hb);
  EXPECT_TRUE(holds(r->resrunningstepspath, first));
  ASSERT_TRUE(started(plain)) << text;
  EXPECT_EQ(plain->run_mach[0], hc);
  EXPECT_TRUE(waiting(second)) << text;
  EXPECT_TRUE(has(text, "RES: Machine hostC is not in reservation hostA.1.r.\n")) << text;
  EXPECT_TRUE(holds(r->reswaitpath, second));
  EXPECT_EQ(r->state(), Reservation::ACTIVE);
}

// A bound host-list step may name only its reservation's machines: another one is refused,
// and only an immediate step is told so (2544-879); its reservation's machine takes it.
TEST_F(HardCycleReservations, ABoundHostListStepNamingAMachineOutsideItsReservationIsRefused) {
  cmMachine* hb = onPath("hostB");
  onPath("hostC", 2);
  reserve(1, Reservation::ACTIVE, -70, -10, 600, Reservation::DEFAULT, {hb});
  const struct {
    const char* host;
    bool immediate;
    bool placed;
  } cases[] = {{"hostC", true, false}, {"hostC", false, false}, {"hostB", true, true}};
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.host) + (k.immediate ? " immediate" : ""));
    Plan p;
    p.number = number++;
    p.flags = k.immediate ? Step::IMMEDIATE : 0;
    cmStep* s = bound(p, "hostA.1.r");
    s->host_list = {k.host};
    s->negotiatorMessage = string();
    Hard::Placement out;
    c_->lockQueues("test");
    const int rc = hard()->schedule_by_hostlist(s, out, 0);
    c_->unlockQueues("test");
    EXPECT_EQ(rc == 0, k.placed) << log();
    EXPECT_EQ(out, k.placed ? std::vector<cmMachine*>{hb} : std::vector<cmMachine*>{});
    const std::string told = "2544-879 Machine hostC in hostlist is not in reservation hostA.1.r when step " + sid(s) +
                             " is being considered.\n";
    EXPECT_EQ(has(s->negotiatorMessage.c_str(), told), !k.placed && k.immediate) << s->negotiatorMessage.c_str();
    if (!k.immediate) {
      EXPECT_EQ(std::string(s->negotiatorMessage.c_str()), "");
    }
  }
  EXPECT_EQ(count("RES: Machine hostC is not in reservation hostA.1.r.\n"), 2) << log();
}

// Whether an unbound step of 60 s may take a machine a reservation holds, by the
// reservation's state and window; when it may not, it becomes the top dog at the
// reservation's end (what keeps it off is gone then).
struct KeptOffRow {
  const char* name;
  int state;
  int64_t setup, start, duration;
  int mode;
  bool runsThere;
  friend void PrintTo(const KeptOffRow& row, std::ostream* os) { *os << row.name; }
};

class HardCycleKeptOff : public HardCycleReservations, public ::testing::WithParamInterface<KeptOffRow> {
 protected:
  // One cycle of an unbound step of 60 s beside the row's reservation of hostB; the step names
  // hostB in a host list when hostList is set (the cycle's log then names that method).
  void keptOff(bool hostList) {
    const KeptOffRow& row = GetParam();
    cmMachine* hb = onPath("hostB");
    cmReservation* r = reserve(1, row.state, row.setup, row.start, row.duration, row.mode, {hb});
    const int now = static_cast<int>(qv_time());
    Plan k;
    cmStep* s = idle(k);
    if (hostList) s->host_list = {"hostB"};
    cycle();
    const std::string text = lastCycle();
    if (row.runsThere) {
      ASSERT_TRUE(started(s)) << text;
      EXPECT_EQ(s->run_mach[0], hb);
      return;
    }
    EXPECT_TRUE(waiting(s)) << text;
    EXPECT_TRUE(has(text, std::string("RES(") + (hostList ? "schedule_by_hostlist" : "schedule_by_nodes") + "): Step " +
                              sid(s) + " cannot run on machine hostB because it would overlap with a reservation.\n"))
        << text;
    EXPECT_TRUE(has(text, topDogAt(sid(s), now, r->endTime()))) << text;
  }
};

TEST_P(HardCycleKeptOff, OtherWorkTakesAReservedMachineOnlyWhereTheReservationAllows) { keptOff(false); }

// A step naming the machine is kept off it the same and waits for the same end.
TEST_P(HardCycleKeptOff, AHostListStepWaitsForTheSameEnd) { keptOff(true); }

INSTANTIATE_TEST_SUITE_P(
    States, HardCycleKeptOff,
    ::testing::Values(KeptOffRow{"Active", Reservation::ACTIVE, -70, -10, 600, Reservation::DEFAULT, false},
                      KeptOffRow{"Setup", Reservation::SETUP, -2, 3, 600, Reservation::DEFAULT, false},
                      KeptOffRow{"ActiveShared", Reservation::ACTIVE_SHARED, -70, -10, 600, Reservation::SHARED, true},
                      // A SHARED one still ACTIVE is opened by the cycle first (it has no steps).
                      KeptOffRow{"SharedOpenedFirst", Reservation::ACTIVE, -70, -10, 600, Reservation::SHARED, true},
                      KeptOffRow{"WaitingLater", Reservation::WAITING, 3500, 3600, 600, Reservation::DEFAULT, true},
                      // The step's 60 s would run into the setup that begins in 30 s.
                      KeptOffRow{"WaitingSoon", Reservation::WAITING, 30, 90, 600, Reservation::DEFAULT, false},
                      // Touching windows do not meet: the step ends as the setup begins.
                      KeptOffRow{"WaitingJustAfter", Reservation::WAITING, 60, 120, 600, Reservation::DEFAULT, true}),
    [](const ::testing::TestParamInfo<KeptOffRow>& info) { return std::string(info.param.name); });

// An idle REMOVE_ON_IDLE reservation is cancelled in the cycle that finds it idle: off the
// end queue and the active path, CANCEL with one more update, on the remove queue, its
// machine given back, so an unbound step starts there in the same cycle. A bound step that
// can neither start nor become the top dog (it would outlast the reservation) does not keep
// it: the step is unbound and runs as ordinary work.
TEST_F(HardCycleReservations, AnIdleRemoveOnIdleReservationIsCancelledInTheSameCycle) {
  cmMachine* hb = onPath("hostB", 2);
  cmReservation* r = reserve(1, Reservation::ACTIVE, -70, -10, 300, Reservation::REMOVE_ON_IDLE, {hb});
  const int updates = r->updateCount();
  Plan k;
  k.number = 1;
  k.limit = 1200;
  cmStep* tooLong = bound(k, "hostA.1.r");
  k.number = 2;
  k.limit = 60;
  cmStep* plain = idle(k);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, "RES: Reservation hostA.1.r with REMOVE_ON_IDLE mode set is now idle and will be removed.\n"))
      << text;
  EXPECT_TRUE(has(text,
                  "RES: REMOVE_ON_IDLE: Reservation hostA.1.r has been removed from the reservationendqueue and "
                  "active_reservation_path.\n"))
      << text;
  EXPECT_TRUE(has(text, "RES: REMOVE_ON_IDLE: the state of Reservation hostA.1.r has been changed to CANCEL.\n"))
      << text;
  EXPECT_EQ(r->state(), Reservation::CANCEL);
  EXPECT_EQ(r->updateCount(), updates + 1);
  EXPECT_FALSE(activePathHolds(r));
  EXPECT_FALSE(queued(c_->reservationEndQueue, r));
  EXPECT_TRUE(queued(c_->reservationRemoveQueue, r));
  EXPECT_EQ(hb->reservation_path.count(), 0);
  EXPECT_STREQ(tooLong->reservationId.c_str(), "");
  EXPECT_EQ(told_, (std::vector<std::string>{sid(tooLong) + "=hostA.1.r", sid(tooLong) + "="}));
  EXPECT_TRUE(started(tooLong)) << text;
  EXPECT_TRUE(started(plain)) << text;
}

// The cycle time limit reached in each phase, 2 s passing while the step that reaches it is
// decided: a system-preempted step (phase 1), then a step bound to an ACTIVE SHARED
// reservation (phase 2; once it started, the reservation is opened and gives machines back).
// Reached in phase 1, the reservations' pass, the second look at the preempted steps and the
// global wait are all skipped; reached in phase 2, the reservation is still opened, then the
// second look at the preempted steps and the global wait are skipped. Either way the plain idle
// step is never decided and the immediate step still gets JOB_NOT_RUN.
struct PhaseLimitRow {
  const char* name;
  int limitAtStep;  // the examined step after which the clock jumps
  bool reservationPass, secondPreemptedPass, boundStarts;
};

class HardCyclePhaseLimit : public HardCycleReservations, public ::testing::WithParamInterface<PhaseLimitRow> {
 protected:
  std::string moreConfig() const override {
    return HardCycleReservations::moreConfig() + "NEGOTIATOR_CYCLE_TIME_LIMIT = 1\n";
  }
};

TEST_P(HardCyclePhaseLimit, EachLaterPhaseIsSkippedWithItsQueueNamed) {
  const PhaseLimitRow& row = GetParam();
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmReservation* r = reserve(1, Reservation::ACTIVE, -70, -10, 600, Reservation::SHARED, {hb});
  cmStep* pre = running(9, hc, 100);
  c_->lockQueues("test");
  c_->dequeue_step(pre);
  pre->preemptingStepId = "hostA.8.0";
  pre->setState(STATE_PREEMPTED);
  c_->add_step_queue(pre);
  c_->unlockQueues("test");
  ASSERT_EQ(c_->systempreemptedpath.count(), 1);
  Plan k;
  k.number = 1;
  cmStep* inside = bound(k, "hostA.1.r");
  k.number = 2;
  cmStep* plain = idle(k);
  k.number = 3;
  k.flags = Step::IMMEDIATE;
  cmStep* immediate = idle(k);
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list = {immediate};
  }
  int examined = 0;
  hard()->TEST_afterStep = [&] {
    if (++examined == row.limitAtStep) clock_.advance(2000);
  };
  cycle();
  hard()->TEST_afterStep = nullptr;
  const std::string text = lastCycle();
  const std::string skipped =
      "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examing steps in the ";
  EXPECT_EQ(examined, row.limitAtStep) << text;
  EXPECT_EQ(has(text, skipped + "reservation steps queue.\n"), !row.reservationPass) << text;
  EXPECT_EQ(started(inside), row.boundStarts) << text;
  EXPECT_EQ(r->state(), row.reservationPass ? Reservation::ACTIVE_SHARED : Reservation::ACTIVE) << text;
  // The second look at the preempted steps is tried only after a reservation gave machines back.
  EXPECT_EQ(has(text, skipped + "preempted steps (2) queue.\n"), row.secondPreemptedPass) << text;
  EXPECT_FALSE(has(text, "reconsidering preempted steps")) << text;
  EXPECT_EQ(count(skipped + "global wait queue.\n"), 1) << text;
  EXPECT_FALSE(has(text, "BF PR: do_dispatching considering " + sid(plain) + "\n")) << text;
  EXPECT_TRUE(waiting(plain)) << text;
  EXPECT_EQ(immediate->state(), STATE_NOTRUN) << text;
  ASSERT_EQ(notRun_.size(), 1u);
  EXPECT_EQ(notRun_[0].step, sid(immediate));
  EXPECT_TRUE(has(notRun_[0].message, "2544-870")) << notRun_[0].message;
  EXPECT_TRUE(has(text, "Do_hard_dispatching_time = ")) << text;
}

INSTANTIATE_TEST_SUITE_P(Phases, HardCyclePhaseLimit,
                         ::testing::Values(PhaseLimitRow{"InThePreemptedSteps", 1, false, false, false},
                                           PhaseLimitRow{"InTheReservations", 2, true, true, true}),
                         [](const ::testing::TestParamInfo<PhaseLimitRow>& i) { return std::string(i.param.name); });

// A REMOVE_ON_IDLE reservation with a bound step running, or with a waiting one that became
// the top dog, is not idle.
TEST_F(HardCycleReservations, ARemoveOnIdleReservationWithWorkStaysActive) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmReservation* busy = reserve(1, Reservation::ACTIVE, -70, -10, 600, Reservation::REMOVE_ON_IDLE, {hb});
  cmReservation* waits = reserve(2, Reservation::ACTIVE, -70, -10, 600, Reservation::REMOVE_ON_IDLE, {hc});
  running(9, hc, 100);  // unbound, there before the reservation: hostC is free in 100 s
  Plan k;
  k.number = 1;
  cmStep* runs = bound(k, "hostA.1.r");
  k.number = 2;
  cmStep* later = bound(k, "hostA.2.r");
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(started(runs)) << text;
  EXPECT_TRUE(waiting(later)) << text;
  EXPECT_TRUE(has(text, "BF PR: TopDog = " + sid(later) + ", now = ")) << text;
  EXPECT_FALSE(has(text, "is now idle and will be removed")) << text;
  EXPECT_EQ(busy->state(), Reservation::ACTIVE);
  EXPECT_EQ(waits->state(), Reservation::ACTIVE);
  EXPECT_TRUE(activePathHolds(busy));
  EXPECT_TRUE(activePathHolds(waits));
}

// A SHARED reservation in ACTIVE whose bound steps all started becomes ACTIVE_SHARED with one
// more update and its schedd gets it (124); its free room then takes unbound work in the same
// cycle.
TEST_F(HardCycleReservations, ASharedReservationWithNothingLeftIsOpenedToOtherWork) {
  cmMachine* hb = onPath("hostB", 2);
  cmReservation* r = reserve(1, Reservation::ACTIVE, -70, -10, 600, Reservation::SHARED, {hb});
  const int updates = r->updateCount();
  orders_.clear();
  Plan k;
  k.number = 1;
  cmStep* mine = bound(k, "hostA.1.r");
  k.number = 2;
  cmStep* plain = idle(k);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(started(mine)) << text;
  EXPECT_TRUE(has(text,
                  "RES: Reservation hostA.1.r with SHARED mode set has no more schedulable steps and will be "
                  "shared.\n"))
      << text;
  EXPECT_EQ(r->state(), Reservation::ACTIVE_SHARED);
  EXPECT_EQ(r->updateCount(), updates + 1);
  EXPECT_EQ(orders_, (std::vector<std::string>{"124 hostA.1.r " + std::to_string(updates + 1)}));
  EXPECT_TRUE(activePathHolds(r));
  ASSERT_TRUE(started(plain)) << text;
  EXPECT_EQ(plain->run_mach[0], hb);
  // Opened once: the next cycle changes nothing.
  cycle();
  EXPECT_EQ(r->updateCount(), updates + 1);
  EXPECT_EQ(orders_.size(), 1u);
}

// The top dog a reservation's pass chose does not carry into the global wait, which chooses
// its own.
TEST_F(HardCycleReservations, AReservationsTopDogIsNotCarriedIntoTheGlobalWait) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  reserve(1, Reservation::ACTIVE, -70, -10, 600, Reservation::DEFAULT, {hb});
  running(8, hb, 100);   // there before the reservation
  running(9, hc, 3000);  // hostC is long busy
  Plan k;
  k.number = 1;
  cmStep* mine = bound(k, "hostA.1.r");
  k.number = 2;
  cmStep* plain = idle(k);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(mine)) << text;
  EXPECT_TRUE(waiting(plain)) << text;
  const size_t reservationDog = text.find("BF PR: TopDog = " + sid(mine) + ", now = ");
  const size_t considered = text.find("BF PR: do_dispatching considering " + sid(plain) + "\n");
  ASSERT_NE(reservationDog, std::string::npos) << text;
  ASSERT_NE(considered, std::string::npos) << text;
  EXPECT_LT(reservationDog, considered);
  // The plain step's decision begins without a top dog.
  const size_t none = text.find("BF PR: There is no top_dog yet.\n", considered);
  ASSERT_NE(none, std::string::npos) << text;
  EXPECT_LT(none, text.find("BF PR: top_dog is step ", considered)) << text;
  EXPECT_TRUE(has(text, "BF PR: TopDog = " + sid(plain) + ", now = ")) << text;
}

// A top dog bound to a reservation starts no later than its reservation lets it end: the
// reservation's own end is no start for it, and the reckoning finds the one before it (hostC
// frees at +60) rather than taking that end's refusal for a tail of moments that all fail.
TEST_F(HardCycleReservations, ABoundTopDogStartsWhereItsReservationStillHoldsIt) {
  cmMachine* hb = onPath("hostB", 1);
  cmMachine* hc = onPath("hostC", 1);
  cmReservation* r = reserve(1, Reservation::ACTIVE, -70, -10, 600, Reservation::DEFAULT, {hb, hc});
  cmStep* busy = running(8, hc, 60);  // there before the reservation
  Plan k;
  k.number = 1;
  k.limit = 30;
  k.machines = 2;
  cmStep* top = bound(k, "hostA.1.r");
  const int now = static_cast<int>(qv_time());
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(top)) << text;
  EXPECT_TRUE(has(text, topDogAt(sid(top), now, busy->expected_end_time))) << text;
  EXPECT_FALSE(has(text, "BF PR: TopDog = " + sid(top) + ", now = " + std::to_string(now) + ", NO SOLUTION")) << text;
  EXPECT_LT(busy->expected_end_time + 30, r->endTime());
}

// The moments before a reservation's setup from which the top dog would run into it are no
// start for it: the reckoning stops short of them, or a moment that fits (hostC's end at
// +60) is passed over for one that does not (hostB's other step's end at +100, 50 s before a
// setup at +130 on hostB).
TEST_F(HardCycleReservations, TheTopDogStartsBeforeAStartThatRunsIntoASetup) {
  cmMachine* hb = onPath("hostB", 2);
  cmMachine* hc = onPath("hostC", 1);
  reserve(1, Reservation::WAITING, 130, 130, 100, Reservation::DEFAULT, {hb});
  cmStep* first = running(8, hc, 60);
  running(9, hb, 100);
  Plan k;
  k.number = 1;
  k.limit = 50;
  k.machines = 2;
  cmStep* top = idle(k);
  const int now = static_cast<int>(qv_time());
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(top)) << text;
  EXPECT_TRUE(has(text, topDogAt(sid(top), now, first->expected_end_time))) << text;
}

// A step looked at once the cycle has taken time starts then: whether it would run into a
// reservation's setup is judged from then too (60 s from the cycle's start would end just as
// the setup begins; from a second later it runs into it).
TEST_F(HardCycleReservations, AStepLookedAtLaterInTheCycleKeepsOffASetupFromWhenItWouldStart) {
  cmMachine* hb = onPath("hostB", 1);
  reserve(1, Reservation::WAITING, 60, 60, 100, Reservation::DEFAULT, {hb});
  cmStep* wide = neverFits(1);  // looked at first, a second passes
  ASSERT_TRUE(waiting(wide));
  Plan k;
  k.number = 2;
  k.limit = 60;
  cmStep* late = idle(k);
  hard()->TEST_afterStep = [this] { clock_.advance(1000); };
  cycle();
  hard()->TEST_afterStep = nullptr;
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(late)) << "started now it would run to " << qv_time() + 60 << "\n" << text;
  EXPECT_TRUE(has(text, "RES(schedule_by_nodes): Step " + sid(late) +
                            " cannot run on machine hostB because it would overlap with a reservation.\n"))
      << text;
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
    EXPECT_EQ(steps[i]->preempt_dependency, row.marked[i]) << "position " << i + 1 << "\n" << text;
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

// The top dog a pass over the system-preempted steps chose stays the top dog of every later
// pass: a preempted step that cannot resume yet (its preemptor holds its machine) becomes the
// top dog at the preemptor's end, and a reservation's bound step and a plain idle step that
// cannot start (each needs two machines, one is free) are each refused as backfill instead of
// choosing their own. Without that step
// the reservation's pass and the global wait each choose their own top dog.
struct CarryRow {
  const char* name;
  bool preempted;  // a system-preempted step waits on hostB
};

class HardCycleTopDogCarry : public HardCycleReservations, public ::testing::WithParamInterface<CarryRow> {};

TEST_P(HardCycleTopDogCarry, APreemptedStepsTopDogCarriesIntoEveryLaterPass) {
  const CarryRow& row = GetParam();
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC", 2);
  running(7, hc, 3000);  // there before the reservation: one of hostC's two starters is long busy
  reserve(1, Reservation::ACTIVE, -70, -10, 6000, Reservation::DEFAULT, {hb, hc});
  cmStep* pre = nullptr;
  const int preemptorEnds = static_cast<int>(qv_time()) + 200;
  if (row.preempted) {
    pre = running(9, hb, 100);
    c_->lockQueues("test");
    c_->dequeue_step(pre);
    pre->preemptingStepId = "hostA.8.0";
    pre->setState(STATE_PREEMPTED);
    c_->add_step_queue(pre);
    c_->unlockQueues("test");
    ASSERT_EQ(c_->systempreemptedpath.count(), 1);
  }
  running(8, hb, 200);  // the preemptor (or, without one, what keeps hostB busy)
  // Each needs both machines: hostC's free starter is not enough now.
  Plan k;
  k.machines = 2;
  k.number = 1;
  cmStep* mine = bound(k, "hostA.1.r");
  k.number = 2;
  cmStep* plain = idle(k);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(mine)) << text;
  EXPECT_TRUE(waiting(plain)) << text;
  const std::string backfill = "Not enough resources for this step as backfill.\n";
  const std::string topDog = "This step is top-dog. \nConsidered at: ";
  if (row.preempted) {
    EXPECT_EQ(pre->state(), STATE_PREEMPTED) << text;
    EXPECT_TRUE(has(text, topDogAt(sid(pre), static_cast<int>(qv_time()), preemptorEnds))) << text;
    EXPECT_TRUE(has(pre->negotiatorMessage.c_str(), topDog)) << pre->negotiatorMessage.c_str();
    EXPECT_EQ(count("BF PR: TopDog = "), 1) << text;
    // Each later decision begins with the preempted step as the top dog.
    for (cmStep* s : {mine, plain}) {
      const size_t considered = text.find("BF PR: do_dispatching considering " + sid(s) + "\n");
      ASSERT_NE(considered, std::string::npos) << text;
      EXPECT_EQ(text.find("BF PR: top_dog is step " + sid(pre) + ".\n", considered),
                text.find("BF PR: ", considered + 1))
          << text;
      const std::string message = s->negotiatorMessage.c_str();
      EXPECT_TRUE(message.size() >= backfill.size() &&
                  message.compare(message.size() - backfill.size(), backfill.size(), backfill) == 0)
          << message;
    }
  } else {
    EXPECT_TRUE(has(text, "BF PR: TopDog = " + sid(mine) + ", now = ")) << text;
    EXPECT_TRUE(has(text, "BF PR: TopDog = " + sid(plain) + ", now = ")) << text;
    EXPECT_TRUE(has(mine->negotiatorMessage.c_str(), topDog)) << mine->negotiatorMessage.c_str();
    EXPECT_TRUE(has(plain->negotiatorMessage.c_str(), topDog)) << plain->negotiatorMessage.c_str();
  }
}

INSTANTIATE_TEST_SUITE_P(Carry, HardCycleTopDogCarry,
                         ::testing::Values(CarryRow{"FromThePreemptedSteps", true},
                                           CarryRow{"WithoutAPreemptedTopDog", false}),
                         [](const ::testing::TestParamInfo<CarryRow>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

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

namespace {

// The policy check of a host-list placement: each reserved top dog of the step's user, group,
// class or schedd counts as one more running step of it, and only an immediate step gets the
// catalogued explanation (the schedd limit's comes with 2544-868).
struct PolicyCase {
  const char* name;
  const char* holder;  // user, group, class, schedd
  const char* line;
  std::vector<const char*> messages;
};

class HardCyclePolicy : public HardCycle, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(HardCyclePolicy, AReservedTopDogOfTheHolderCountsAsOneMoreRunningStep) {
  const PolicyCase& k = GetParam();
  Plan p;
  p.flags = Step::IMMEDIATE;
  cmStep* s = idle(p);
  ASSERT_NE(s->user_rec, nullptr);
  ASSERT_NE(s->group_rec, nullptr);
  ASSERT_NE(s->class_rec, nullptr);
  ASSERT_NE(s->schedd_machine, nullptr);
  Backfill reserved;
  const std::string h = k.holder;
  // The holder runs 3 of at most 4: the quotas pass, one reserved top dog of it reaches 4.
  if (h == "user") {
    s->user_rec->max_steps_running = 4;
    s->user_rec->steps_running = 3;
    reserved.user = s->user_rec;
  } else if (h == "group") {
    s->group_rec->max_steps_running = 4;
    s->group_rec->steps_running = 3;
    reserved.group = s->group_rec;
  } else if (h == "class") {
    s->class_rec->max_steps_running = 4;
    s->class_rec->steps_running = 3;
    reserved.class_rec = s->class_rec;
  } else {
    s->schedd_machine->schedd_max_running = 4;
    s->schedd_machine->scheduled_steps = 3;
    reserved.schedd = s->schedd_machine;
  }
  Scheduler* sched = c_->scheduler();
  const int bits = s->flags;
  EXPECT_EQ(sched->check_global_quotas(s), 0) << log();
  EXPECT_EQ(sched->check_policy(s, {}), 0);
  Backfill other;  // a top dog of nobody of the step's
  EXPECT_EQ(sched->check_policy(s, {&other}), 0);
  EXPECT_EQ(s->negotiatorMessage, string());
  EXPECT_EQ(sched->check_policy(s, {&other, &reserved}), -1);
  EXPECT_EQ(count(k.line), 1) << log();
  const std::string m = s->negotiatorMessage.c_str();
  size_t at = 0;
  for (const char* piece : k.messages) {
    at = m.find(piece, at);
    EXPECT_NE(at, std::string::npos) << piece << "\n" << m;
  }
  EXPECT_EQ(static_cast<size_t>(std::count(m.begin(), m.end(), '\n')), k.messages.size()) << m;
  EXPECT_EQ(s->flags, bits) << "the reason bits stay";
  // Not immediate: the same refusal, no explanation.
  s->flags &= ~Step::IMMEDIATE;
  s->negotiatorMessage = string();
  EXPECT_EQ(sched->check_policy(s, {&reserved}), -1);
  EXPECT_EQ(s->negotiatorMessage, string());
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HardCyclePolicy,
    ::testing::Values(
        PolicyCase{"user",
                   "user",
                   "\tUser alice running 3 real steps, 3 virtual steps with maximum of 4 when top job is being "
                   "considered\n",
                   {"2544-856 User alice running 3 steps with maximum of 4 when Step "}},
        PolicyCase{"group",
                   "group",
                   " running 3 real steps, 3 virtual steps with maximum of 4 when top job is being",
                   {"2544-857 Group "}},
        PolicyCase{"class",
                   "class",
                   "is busy: steps_running(real, virt)=(3, 3) max=4 when top job is being considered\n",
                   {"2544-858 Class "}},
        PolicyCase{"schedd",
                   "schedd",
                   "\tSchedd on machine hostA running 3 real steps, 3 virtual steps with maximum when top job is being "
                   "considered\n",
                   {"2544-859 Schedd machine hostA is running 3 steps with maximum of 4", "2544-868 Step "}}),
    [](const ::testing::TestParamInfo<PolicyCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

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
  for (cmMachine* m : {hb, hc}) m->backfill_starters = m->backfill_class_inits = 20;
  c_->scheduler()->adjust_resource_count({&sameClass, &otherClass, &elsewhere}, {&onB, &onC}, s, node);
  EXPECT_EQ(hb->backfill_starters, 20 - 6 - 6);
  EXPECT_EQ(hb->backfill_class_inits, 20 - 6);
  EXPECT_EQ(hc->backfill_starters, 20 - 3);
  EXPECT_EQ(hc->backfill_class_inits, 20);
  EXPECT_EQ(count("Adjust resource for machine hostB, index " + std::to_string(hb->machine_index) + ", j 1, n 0\n"), 1)
      << log();
  EXPECT_EQ(count("Adjust resource for machine hostC, index " + std::to_string(hc->machine_index) + ", j 1, n 1\n"), 1)
      << log();
}

}  // namespace

namespace {

// Future slots of a waiting top dog: as the steps on a machine end, the initiators and the
// class's initiators they free give one slot per block of tasks that then fits.
class HardCycleFutureSlots : public HardCycle {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(11) other(4)\n"
           "hostC: type = machine\n  class = No_Class(2)\n"
           "other: type = class\n";
  }
  // A step of job number with tasks tasks on m, running for runsFor seconds.
  cmStep* runningTasks(int number, cmMachine* m, int tasks, int runsFor, const char* cls = nullptr) {
    Plan k;
    k.number = number;
    k.limit = runsFor;
    k.cls = cls;
    cmStep* s = idle(k);
    s->nodes.at(0)->initiatorCount = tasks;
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->unlockQueues("test");
    return s;
  }
  struct Got {
    std::string machine;
    int time;
    bool operator==(const Got& o) const { return machine == o.machine && time == o.time; }
  };
  std::vector<Got> slots(cmStep* top, int block, int* count) {
    Slot* head = nullptr;
    *count = c_->scheduler()->get_future_machine_slots(&head, top, top->nodes.at(0), block);
    std::vector<Got> out;
    for (Slot* s = head; s != nullptr; s = s->next) out.push_back({s->machine->name().c_str(), s->time});
    if (head != nullptr) head->delete_list();
    return out;
  }
};

TEST_F(HardCycleFutureSlots, EachEndingStepFreesBlocksWhereTheyFit) {
  cmMachine* hb = onPath("hostB", 6);
  onPath("hostC", 2);  // nothing runs there: no slot, though it is idle now
  const int now = static_cast<int>(qv_time());
  // hostB: 2 starters free of 6, 10 No_Class initiators free of 11.
  runningTasks(1, hb, 4, 50);
  Plan pt;
  pt.number = 9;
  cmStep* top = idle(pt);
  int found = 0;
  // Block 4: at the end (now + 50) 6 starters and 14 class initiators: one block, 2 left.
  std::vector<Got> got = slots(top, 4, &found);
  EXPECT_EQ(found, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == (Got{"hostB", now + 50}));
  EXPECT_EQ(HardCycle::count("get_future_machine_slots: Step " + std::string(top->id().c_str()) +
                             " - found 1 future slots (in blocks of 4 tasks)\n"),
            1)
      << log();
  // Block 1: the 2 free now count at the first end too: 6 slots at now + 50.
  got = slots(top, 1, &found);
  EXPECT_EQ(found, 6);
  // What the top dog holds there at its delay time is not offered.
  hb->top_dog_inits_at_delay_time = 3;
  got = slots(top, 1, &found);
  EXPECT_EQ(found, 3);
  hb->top_dog_inits_at_delay_time = 0;
}

// The consumable resources count too: as each step ends, what it held of the machine's memory
// and of the floating licences is free again, and a slot needs its block's share of both.
// hostB: 6 starters; step 1 (2 tasks, ends at +30) holds 512 of memory and 4 licences, step 2
// (2 tasks, ends at +60) 512 and 2: the memory is full now, 4 licences are left.
struct FutureResourceCase {
  const char* name;
  int memory, licences;                    // per task of the top dog
  std::vector<std::pair<int, int>> slots;  // (seconds from now, slots then)
};

class HardCycleFutureResources : public HardCycleFutureSlots, public ::testing::WithParamInterface<FutureResourceCase> {
 protected:
  std::string moreConfig() const override { return "FLOATING_RESOURCES = licA(10)\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(11)\n  resources = ConsumableMemory(1024)\n"
           "hostC: type = machine\n  class = No_Class(2)\n";
  }
  static void asking(cmStep* s, int memory, int licences) {
    auto* t = new Task();
    if (memory > 0) t->addResourceReq("ConsumableMemory", memory);
    if (licences > 0) t->addResourceReq("licA", licences);
    s->nodes.at(0)->tasks.append(t);
  }
  cmStep* holding(int number, cmMachine* m, int runsFor, int memory, int licences) {
    Plan k;
    k.number = number;
    k.limit = runsFor;
    cmStep* s = idle(k);
    s->nodes.at(0)->initiatorCount = 2;
    asking(s, memory, licences);
    std::vector<cmMachine*> touched;  // the consumables are booked with it
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, s, &touched);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->unlockQueues("test");
    return s;
  }
};

TEST_P(HardCycleFutureResources, ASlotNeedsItsBlocksShareOfTheResourcesThatEndingStepsFree) {
  const FutureResourceCase& k = GetParam();
  cmMachine* hb = onPath("hostB", 6);
  onPath("hostC", 2);
  const int now = static_cast<int>(qv_time());
  holding(1, hb, 30, 256, 2);
  holding(2, hb, 60, 256, 1);
  ASSERT_EQ(hb->getResource("ConsumableMemory", 0)->usedNow(0), 1024u) << log();
  Plan pt;
  pt.number = 9;
  cmStep* top = idle(pt);
  asking(top, k.memory, k.licences);
  int found = 0;
  const std::vector<Got> got = slots(top, 1, &found);
  std::vector<Got> expected;
  for (const auto& [after, n] : k.slots)
    for (int i = 0; i < n; i++) expected.push_back({"hostB", now + after});
  EXPECT_EQ(found, static_cast<int>(expected.size())) << log();
  ASSERT_EQ(got.size(), expected.size()) << log();
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_TRUE(got[i] == expected[i]) << i << ": " << got[i].machine << " " << got[i].time - now;
  // The machine's future view and what it holds are as they were.
  EXPECT_EQ(hb->getResource("ConsumableMemory", 0)->usedNow(0), 1024u);
  EXPECT_EQ(hb->getResource("ConsumableMemory", 0)->usedVirtual(0), 1024u);
}

INSTANTIATE_TEST_SUITE_P(HardFutureSlots, HardCycleFutureResources,
                         ::testing::Values(FutureResourceCase{"starters_only", 0, 0, {{30, 4}, {60, 2}}},
                                           FutureResourceCase{"memory_a_quarter_each", 256, 0, {{30, 2}, {60, 2}}},
                                           FutureResourceCase{"memory_half_each", 512, 0, {{30, 1}, {60, 1}}},
                                           FutureResourceCase{"licences_two_each", 0, 2, {{30, 4}, {60, 1}}},
                                           FutureResourceCase{"memory_and_licences", 256, 3, {{30, 2}, {60, 1}}},
                                           FutureResourceCase{"more_memory_than_the_machine_has", 2048, 0, {}}),
                         [](const ::testing::TestParamInfo<FutureResourceCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(HardCycleFutureSlots, AnotherClassFreesStartersOnlyAndEqualEndsKeepTheirOrder) {
  cmMachine* hb = onPath("hostB", 6);
  cmMachine* hc = onPath("hostC", 2);
  const int now = static_cast<int>(qv_time());
  // hostB: a step of the other class with 2 tasks ends first, then one of No_Class with 2;
  // the first frees starters only.
  runningTasks(1, hb, 2, 30, "other");
  runningTasks(2, hb, 2, 60);
  // hostC: two steps of one task each end at the same time.
  runningTasks(3, hc, 1, 40);
  runningTasks(4, hc, 1, 40);
  Plan pt;
  pt.number = 9;
  cmStep* top = idle(pt);
  int found = 0;
  // hostB: 2 starters and 10 class initiators free now; at +30: 4 starters (block 3: one slot,
  // 1 left); at +60: 3 starters: one more. hostC: 0 free of 2 starters, 0 of 2 initiators;
  // at +40 (first step): 1 and 1, then 2 and 2 at the same time: no block of 3.
  std::vector<Got> got = slots(top, 3, &found);
  EXPECT_EQ(found, 2);
  EXPECT_TRUE(got == (std::vector<Got>{{"hostB", now + 30}, {"hostB", now + 60}})) << got.size();
  // Block 1: hostC gives two at +40, one per ending step, between hostB's.
  got = slots(top, 1, &found);
  ASSERT_GE(got.size(), 3u);
  std::vector<int> times;
  for (const Got& g : got) times.push_back(g.time);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(std::count(times.begin(), times.end(), now + 40), 2);
  EXPECT_EQ(found, static_cast<int>(got.size()));
}

// The adapters count too: a block fits only where the machine's adapters serve it once the
// windows of the steps ended so far are free again. hostB: 6 starters and a switch adapter;
// step 1 (2 tasks, ends at +30) asks no adapter, step 2 (1 task, ends at +60) holds a window.
// The top dog asks one user-space window per task, blocks of one.
struct FutureAdapterCase {
  const char* name;
  int windows;                             // of the adapter
  bool asks;                               // the top dog asks for a window
  int held;                                // top_dog_inits_at_delay_time on hostB
  std::vector<std::pair<int, int>> slots;  // (seconds from now, slots then)
  friend void PrintTo(const FutureAdapterCase& k, std::ostream* os) { *os << k.name; }
};

class HardCycleFutureAdapters : public HardCycleFutureSlots, public ::testing::WithParamInterface<FutureAdapterCase> {
 protected:
  static void asking(cmStep* s) {
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    s->adapterReqs.append(r);
  }
};

TEST_P(HardCycleFutureAdapters, ASlotNeedsAWindowThatEndingStepsFree) {
  const FutureAdapterCase& k = GetParam();
  cmMachine* hb = onPath("hostB", 6);
  auto* sn0 = new QvSwitchAdapter("sn0", "switch");
  std::vector<int> ids;
  for (int i = 0; i < k.windows; i++) ids.push_back(i);
  sn0->windowIds().setWindows(ids);
  hb->addAdapter(sn0);  // the machine's list holds the only reference
  const int now = static_cast<int>(qv_time());
  runningTasks(1, hb, 2, 30);
  Plan pw;
  pw.number = 2;
  pw.limit = 60;
  cmStep* holder = idle(pw);
  asking(holder);
  std::vector<cmMachine*> touched;  // the window is booked with it
  c_->lockQueues("test");
  hb->lockMachine("test");
  c_->assign_step(hb, holder, &touched);
  hb->unlockMachine("test");
  c_->start_step(holder);
  c_->unlockQueues("test");
  ASSERT_EQ(adapter_windows_on(holder, hb), 1) << log();
  const int freeNow = sn0->freeWindows(QvAdapter::NOW, 0);
  ASSERT_EQ(freeNow, k.windows - 1);
  Plan pt;
  pt.number = 9;
  cmStep* top = idle(pt);
  if (k.asks) asking(top);
  hb->top_dog_inits_at_delay_time = k.held;
  int found = 0;
  const std::vector<Got> got = slots(top, 1, &found);
  hb->top_dog_inits_at_delay_time = 0;
  std::vector<Got> expected;
  for (const auto& [after, n] : k.slots)
    for (int i = 0; i < n; i++) expected.push_back({"hostB", now + after});
  EXPECT_EQ(found, static_cast<int>(expected.size())) << log();
  ASSERT_EQ(got.size(), expected.size()) << log();
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_TRUE(got[i] == expected[i]) << i << ": " << got[i].machine << " " << got[i].time - now;
  // The look-ahead is dropped again: the holder's window is still taken.
  EXPECT_EQ(sn0->freeWindows(QvAdapter::NOW, 0), freeNow);
  EXPECT_EQ(sn0->freeWindows(QvAdapter::FUTURE, 0), freeNow);
  EXPECT_EQ(adapter_windows_on(holder, hb), 1);
}

// Starters alone: 3 free now, 5 at +30, 6 at +60 (less what the top dog holds there).
INSTANTIATE_TEST_SUITE_P(
    HardFutureSlots, HardCycleFutureAdapters,
    ::testing::Values(FutureAdapterCase{"no_adapter_asked", 1, false, 0, {{30, 5}, {60, 1}}},
                      FutureAdapterCase{"the_only_window_comes_free_at_the_holders_end", 1, true, 0, {{60, 1}}},
                      FutureAdapterCase{"one_window_free_then_the_holders", 2, true, 0, {{30, 1}, {60, 1}}},
                      FutureAdapterCase{"the_top_dog_holds_the_free_window", 2, true, 1, {{60, 1}}},
                      FutureAdapterCase{
                          "windows_to_spare_leave_the_starters_to_decide", 8, true, 0, {{30, 5}, {60, 1}}}),
    [](const ::testing::TestParamInfo<FutureAdapterCase>& i) { return std::string(i.param.name); });

}  // namespace

// The top dog's start over the space of what ends: the running steps and reservations by end
// time, tried at each such moment with a whole placement. Now is the test's start; every
// offset below is seconds from it.
struct TopDogRow {
  const char* name;
  int limit;                 // the waiting step's wall-clock limit
  int nodes;                 // its node requirements, one machine each
  int onB, onC;              // a step running there for that long; 0: free
  const char* reserved;      // machines of a WAITING reservation: "", "B", "C" or "BC"
  int setup, start, length;  // the reservation's window
  int future;                // the top dog's start; -1: no solution
  const char* counted;       // the space's sizes as logged
  friend void PrintTo(const TopDogRow& row, std::ostream* os) { *os << row.name; }
};

class HardCycleTopDog : public HardCycleReservations, public ::testing::WithParamInterface<TopDogRow> {};

TEST_P(HardCycleTopDog, TheStartIsTheFirstEndAtWhichTheWholeStepFits) {
  const TopDogRow& row = GetParam();
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  const int now = static_cast<int>(qv_time());
  if (row.onB > 0) running(1, hb, row.onB);
  if (row.onC > 0) running(2, hc, row.onC);
  std::vector<cmMachine*> held;
  if (has(row.reserved, "B")) held.push_back(hb);
  if (has(row.reserved, "C")) held.push_back(hc);
  if (!held.empty()) reserve(1, Reservation::WAITING, row.setup, row.start, row.length, Reservation::DEFAULT, held);
  Plan k;
  k.number = 3;
  k.limit = row.limit;
  for (int i = 1; i < row.nodes; i++) k.more_nodes.push_back({1, ""});
  cmStep* s = idle(k);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(s)) << text;
  // The reckoning's placements are of a later time: none says the step can start.
  EXPECT_FALSE(has(text, "Step " + sid(s) + " can start\n")) << text;
  EXPECT_TRUE(has(text, row.counted)) << text;
  const std::string head = "BF PR: TopDog = " + sid(s) + ", now = " + std::to_string(now) + ", ";
  if (row.future < 0) {
    EXPECT_TRUE(has(text, head + "NO SOLUTION :-(\n")) << text;
    EXPECT_TRUE(hard()->topDogBooking().empty());
    return;
  }
  EXPECT_TRUE(has(text, head + "future = " + std::to_string(now + row.future) + "\n")) << text;
  EXPECT_EQ(ResourceAmountTime::get().systemTimeAtVirtualSpace[1], now + row.future);
  EXPECT_EQ(ResourceAmountTime::get().numberVirtualSpaces, 2);
  EXPECT_EQ(static_cast<int>(hard()->topDogBooking().size()), row.nodes);
}

INSTANTIATE_TEST_SUITE_P(Spaces, HardCycleTopDog,
                         ::testing::Values(
                             // Both steps end in the same second: one moment, which frees both machines.
                             TopDogRow{"equal_ends_are_one_moment", 30, 2, 80, 80, "", 0, 0, 0, 80,
                                       "BF PR: total running steps = 2; total unique end times = 1\n"},
                             // hostB is free now and hostC at 80, but from 80 the step would run into hostB's
                             // reservation: it fits only once the reservation is over.
                             TopDogRow{"the_first_machine_is_reserved_by_the_time_the_second_frees", 50, 2, 0, 80, "B",
                                       100, 110, 600, 710,
                                       "BF PR: total running steps = 2; total unique end times = 2\n"},
                             // From 120 the step would run into the setup at 110 on both machines, but from 80
                             // it ends before: the stretch up to the setup is searched first.
                             TopDogRow{"a_setup_after_the_steps_end_cuts_the_stretch", 20, 1, 120, 80, "BC", 110, 160,
                                       100, 80, "BF PR: total running steps = 3; total unique end times = 3\n"},
                             // Nothing ends and nothing is reserved: no moment to try.
                             TopDogRow{"no_container_no_solution", 30, 3, 0, 0, "", 0, 0, 0, -1,
                                       "BF PR: total running steps = 0; total unique end times = 0\n"}),
                         [](const ::testing::TestParamInfo<TopDogRow>& info) { return std::string(info.param.name); });

// Moving the space's index counts the containers up to it as ended in space 1, and moving it
// back takes exactly those out again; the iterator's lower bound and nextInterference work on
// the entries' end times.
TEST_F(HardCycleReservations, TheTopDogSpaceCountsEntriesUpToItsIndex) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  const int now = static_cast<int>(qv_time());
  cmStep* a = running(1, hb, 40);
  cmStep* b = running(2, hc, 40);
  cmStep* l = running(3, hc, 90);
  reserve(1, Reservation::WAITING, 100, 110, 50, Reservation::DEFAULT, {hb});
  Plan k;
  k.number = 4;
  cmStep* s = idle(k);
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  rt.currentVirtualSpace = 1;
  VirtualReleases releases;
  {
    ClusterAvailabilityTDSpace space(s, hard(), &releases);
    space.initialize();
    ASSERT_EQ(space.count, 3);
    EXPECT_EQ(space.total_containers, 4);
    EXPECT_EQ(space.containers[0]->type(), ResourceUpdatingContainer::LIST);
    EXPECT_EQ(space.containers[1]->name(), l->id());
    EXPECT_EQ(space.containers[2]->type(), ResourceUpdatingContainer::CM_RESERVATION);
    EXPECT_EQ(space.containers[2]->getExpectedEndTime(), now + 160);
    EXPECT_EQ(releases.known.size(), 3u);

    space.setCurrentIndex(ClusterAvailabilitySpaceIter(0, &space));
    EXPECT_EQ(releases.released, (std::set<const cmStep*>{a, b}));
    EXPECT_EQ(rt.systemTimeAtVirtualSpace[1], now + 40);
    EXPECT_FALSE(releases.stillRuns(a, 0));
    EXPECT_TRUE(releases.stillRuns(l, INT_MAX - 1));
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(2, &space));
    EXPECT_EQ(releases.released.size(), 3u);
    EXPECT_EQ(rt.systemTimeAtVirtualSpace[1], now + 160);
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(1, &space));
    EXPECT_EQ(releases.released.size(), 3u);  // the reservation's entry counts nothing
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(0, &space));
    EXPECT_EQ(releases.released, (std::set<const cmStep*>{a, b}));
    space.reset();
    EXPECT_TRUE(releases.released.empty());
    EXPECT_EQ(space.current_index, -1);

    // The first entry not ending before t.
    EXPECT_EQ(space.nextInterference(space.begin(), now + 40).index, 0);
    EXPECT_EQ(space.nextInterference(space.begin(), now + 41).index, 1);
    EXPECT_EQ(space.nextInterference(ClusterAvailabilitySpaceIter(1, &space), now + 100).index, 2);
    EXPECT_EQ(space.nextInterference(space.begin(), now + 161).index, 3);
    EXPECT_EQ(space.end() - space.begin(), 3);
  }
  // A step the space held no container for is judged by its end time.
  EXPECT_TRUE(releases.stillRuns(s, now));
  rt.currentVirtualSpace = 0;
  rt.numberVirtualSpaces = 1;
}

// After a top dog, space 1 counts as ended what ends by its start (and nothing later), and
// the top dog's share of its machines stays booked there until the next cycle.
TEST_F(HardCycleNodes, AfterTheTopDogSpaceOneCountsWhatEndedByItsStart) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  cmStep* r1 = running(1, hb, 60);
  cmStep* r2 = running(2, hc, 30);
  running(3, hd, 500);
  Plan pt;
  pt.number = 4;
  pt.limit = 30;
  pt.more_nodes = {{1, ""}};
  cmStep* top = idle(pt);
  cycle();
  ASSERT_TRUE(waiting(top)) << lastCycle();
  EXPECT_EQ(ResourceAmountTime::get().systemTimeAtVirtualSpace[1], r1->expected_end_time);
  std::map<const cmMachine*, int> held{{hb, 1}, {hc, 1}};
  EXPECT_EQ(hard()->topDogBooking(), held);
  const VirtualReleases& space1 = hard()->topDogReleases();
  EXPECT_EQ(space1.released, (std::set<const cmStep*>{r1, r2}));
  EXPECT_EQ(space1.known.size(), 3u);
  // Counted as ended at the top dog's start; now both still run.
  const time_t start = ResourceAmountTime::get().systemTimeAtVirtualSpace[1];
  EXPECT_FALSE(hard()->stillRunsAt(r1, start));
  EXPECT_FALSE(hard()->stillRunsAt(r2, start));
  EXPECT_TRUE(hard()->stillRunsAt(r1, qv_time()));
  EXPECT_TRUE(hard()->stillRunsAt(r2, qv_time()));
  EXPECT_EQ(ResourceAmountTime::get().numberVirtualSpaces, 2);
}

// Each node requirement of a step is judged by what its own tasks need: consumable resources
// (hostB holds 1024 of memory, hostC 256) and adapter windows (per machine, 0: no adapter).
struct NodeNeedsRow {
  const char* name;
  int64_t memory0, memory1;  // per task of each node; 0: none asked
  int tasks0, tasks1;
  int windowsB, windowsC;           // with any, the step asks one user-space window per task
  std::vector<const char*> placed;  // the machine of each node; empty: the step waits
  friend void PrintTo(const NodeNeedsRow& row, std::ostream* os) { *os << row.name; }
};

class HardCycleNodeNeeds : public HardCycle, public ::testing::WithParamInterface<NodeNeedsRow> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n  resources = ConsumableMemory(1024)\n"
           "hostC: type = machine\n  class = No_Class(4)\n  resources = ConsumableMemory(256)\n";
  }
  static void window(cmMachine* m, int windows) {
    if (windows == 0) return;
    auto* a = new QvSwitchAdapter("sn0", "switch");
    std::vector<int> ids;
    for (int i = 0; i < windows; i++) ids.push_back(i);
    a->windowIds().setWindows(ids);
    m->addAdapter(a);  // the machine's list holds the only reference
  }
  static uint64_t usedMemory(cmMachine* m) { return m->getResource("ConsumableMemory", 0)->usedNow(0); }
};

TEST_P(HardCycleNodeNeeds, EachNodeIsJudgedByItsOwnTasks) {
  const NodeNeedsRow& row = GetParam();
  cmMachine* hb = onPath("hostB", 4);
  cmMachine* hc = onPath("hostC", 4);
  ASSERT_NE(hb->getResource("ConsumableMemory", 0), nullptr);
  window(hb, row.windowsB);
  window(hc, row.windowsC);
  Plan k;
  k.more_nodes = {{1, ""}};
  cmStep* s = idle(k);
  const int64_t memory[] = {row.memory0, row.memory1};
  const int tasks[] = {row.tasks0, row.tasks1};
  for (int i = 0; i < 2; i++) {
    Node* n = s->nodes.at(i);
    n->initiatorCount = tasks[i];
    auto* t = new Task();
    if (memory[i] > 0) t->addResourceReq("ConsumableMemory", memory[i]);
    n->tasks.append(t);
  }
  if (row.windowsB + row.windowsC > 0) {
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    s->adapterReqs.append(r);
  }
  cycle();
  if (row.placed.empty()) {
    EXPECT_TRUE(waiting(s)) << lastCycle();
    EXPECT_EQ(usedMemory(hb) + usedMemory(hc), 0u);
    return;
  }
  ASSERT_TRUE(started(s)) << lastCycle();
  std::map<std::string, uint64_t> used;
  for (int i = 0; i < 2; i++) {
    Node* n = s->nodes.at(i);
    ASSERT_EQ(n->machines.count(), 1) << "node " << i;
    EXPECT_STREQ(n->machines.at(0)->machine.c_str(), row.placed[i]) << "node " << i << "\n" << lastCycle();
    used[row.placed[i]] += static_cast<uint64_t>(memory[i] * tasks[i]);
  }
  // Each machine holds its own node's share, the windows as many as its node's tasks.
  EXPECT_EQ(usedMemory(hb), used["hostB"]);
  EXPECT_EQ(usedMemory(hc), used["hostC"]);
  if (row.windowsB + row.windowsC > 0) {
    EXPECT_EQ(count("Step " + std::string(s->id().c_str()) +
                    " has adapter req't; adding adapter, Not Shared 0, US 1, protocol MPI, tasks " +
                    std::to_string(row.tasks1)),
              1)
        << lastCycle();
  }
}

INSTANTIATE_TEST_SUITE_P(Needs, HardCycleNodeNeeds,
                         ::testing::Values(
                             // The second node's small share fits hostC, whose memory the first node's would not.
                             NodeNeedsRow{"memory_by_each_node", 512, 100, 1, 1, 0, 0, {"hostB", "hostC"}},
                             NodeNeedsRow{"memory_the_second_node_cannot_get", 100, 512, 1, 1, 0, 0, {}},
                             // hostC's single window serves the second node's one task, not the first node's four.
                             NodeNeedsRow{"windows_by_each_node", 0, 0, 4, 1, 4, 1, {"hostB", "hostC"}},
                             NodeNeedsRow{"windows_the_second_node_cannot_get", 0, 0, 1, 4, 4, 1, {}}),
                         [](const ::testing::TestParamInfo<NodeNeedsRow>& info) {
                           return std::string(info.param.name);
                         });

// The step's machine map: per node requirement the machines its REQUIREMENTS, run class and
// task limits allow, judged again only where a machine changed or a rebuild is asked for.
TEST_F(HardCycleNodes, TheMachineMapNamesEachNodesMachinesAndIsRebuiltOnlyForChanges) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  Plan p;
  p.more_nodes = {{1, "Machine == \"hostD\""}};
  cmStep* s = idle(p);
  s->nodes.at(0)->requirements = "Machine != \"hostD\"";
  Scheduler* sched = c_->scheduler();
  clock_.advance(2000);
  sched->create_vector_map(s);
  ASSERT_EQ(s->step_vector.size(), 2u);
  EXPECT_EQ(s->step_vector[0].length() % 32, 0);
  EXPECT_GT(s->step_vector[0].length(), c_->MachineNumber());
  for (cmMachine* m : {hb, hc}) {
    EXPECT_EQ(s->step_vector[0].test(m->machine_index), 1) << m->name().c_str();
    EXPECT_EQ(s->step_vector[1].test(m->machine_index), 0) << m->name().c_str();
    EXPECT_EQ(s->max_machine_tasks[m->machine_index], 1);
  }
  EXPECT_EQ(s->step_vector[0].test(hd->machine_index), 0);
  EXPECT_EQ(s->step_vector[1].test(hd->machine_index), 1);
  EXPECT_EQ(s->step_vector[0].test(machine("hostA")->machine_index), 0) << "no run class for the step";
  EXPECT_EQ(s->vector_map_time, qv_time());
  EXPECT_FALSE(sched->vector_map_stale(s));

  // Nothing changed: the map stays as it is, even where a machine would now be judged
  // otherwise.
  const std::string sidText = s->id().c_str();
  s->nodes.at(0)->requirements = "Machine == \"hostC\"";
  const int before = count("AR: Step " + sidText + " vector[0]: ");
  sched->create_vector_map(s);
  EXPECT_EQ(count("AR: Step " + sidText + " vector[0]: "), before) << "returned at once";
  EXPECT_EQ(s->step_vector[0].test(hb->machine_index), 1);
  // A changed machine is judged again, the others keep their bits.
  clock_.advance(2000);
  sched->inform_changes(hb);
  EXPECT_TRUE(sched->vector_map_stale(s));
  sched->create_vector_map(s);
  EXPECT_EQ(s->step_vector[0].test(hb->machine_index), 0);
  EXPECT_EQ(s->step_vector[0].test(hc->machine_index), 1);
  // A REQUIREMENTS that is not one expression cannot be determined: that machine gets no bit
  // and the map time 0 makes the next build judge every machine.
  s->nodes.at(0)->requirements = "Machine == \"hostC\" junk";
  s->recreate_step_vector = 1;
  sched->create_vector_map(s);
  EXPECT_EQ(s->recreate_step_vector, 0);
  EXPECT_EQ(s->vector_map_time, 0);
  EXPECT_EQ(s->step_vector[0].ones(), 0);
  EXPECT_TRUE(sched->vector_map_stale(s));
}

// A REQUIREMENTS text tens of thousands of characters long is evaluated whole: its last term,
// far past any fixed-size buffer, decides which machines the node may use, and the map is
// determined (its time is the build's).
TEST_F(HardCycleNodes, ALongRequirementsTextIsEvaluatedWhole) {
  const std::vector<cmMachine*> machines = {onPath("hostB"), onPath("hostC"), onPath("hostD")};
  struct Case {
    const char* name;
    std::string filler, op, last;
    std::set<std::string> allowed;
  };
  const Case cases[] = {
      {"an alternative at the end admits its machine",
       "(Machine == \"hostX\")",
       " || ",
       "(Machine == \"hostC\")",
       {"hostC"}},
      {"a condition at the end leaves its machine out",
       "(Machine != \"hostX\")",
       " && ",
       "(Machine != \"hostB\")",
       {"hostC", "hostD"}},
  };
  Scheduler* sched = c_->scheduler();
  clock_.advance(2000);  // the maps are built after the machines' last change
  int number = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string text = k.filler;
    while (text.size() + k.op.size() + k.last.size() < 30000) text += k.op + k.filler;
    text += k.op + k.last;
    ASSERT_GE(text.size(), 30000u);
    Plan p;
    p.number = ++number;
    cmStep* s = idle(p);
    s->nodes.at(0)->requirements = text.c_str();
    s->recreate_step_vector = 1;
    sched->create_vector_map(s);
    ASSERT_EQ(s->step_vector.size(), 1u);
    for (cmMachine* m : machines) {
      const std::string name = m->name().c_str();
      EXPECT_EQ(s->step_vector[0].test(m->machine_index), k.allowed.count(name) > 0 ? 1 : 0) << name;
    }
    EXPECT_EQ(s->vector_map_time, qv_time()) << "the text is one expression";
    EXPECT_FALSE(sched->vector_map_stale(s));
  }
}

// Limits in the map: a negative MAX_STARTERS limits nothing (the class's initiators do), a
// node whose tasks exceed a machine's limit leaves it out, and an owner who may run no step
// gets no machine at all.
TEST_F(HardCycle, TheMachineMapHoldsTheTaskLimitsOfMachinesAndOwners) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  Plan p;
  cmStep* s = idle(p);
  hb->max_starters = -1;
  hc->max_starters = 1;
  s->nodes.at(0)->initiatorCount = 1;
  c_->scheduler()->create_vector_map(s);
  EXPECT_EQ(s->max_machine_tasks[hb->machine_index], 1) << "No_Class(1) on hostB";
  EXPECT_EQ(s->step_vector[0].test(hb->machine_index), 1);
  s->nodes.at(0)->initiatorCount = 2;
  s->recreate_step_vector = 1;
  c_->scheduler()->create_vector_map(s);
  EXPECT_EQ(s->step_vector[0].ones(), 0) << "two tasks a machine exceed every machine's limit";

  Plan q;
  q.number = 2;
  q.owner = "bob";  // max_steps_running = 0
  cmStep* b = idle(q);
  c_->scheduler()->create_vector_map(b);
  EXPECT_EQ(b->max_cluster_tasks, 0);
  EXPECT_EQ(b->step_vector[0].ones(), 0);
  EXPECT_TRUE(has(log(), "AR: Create_vector_map: step " + std::string(b->id().c_str()) +
                             ": cm_step->max_cluster_tasks<min_tasks, vector_map will not be created.\n"));
}

namespace {

// The machine map's bit width by the number of machine indexes in use: 32 bits while they
// fit, 32 more each time they reach the width, so every machine has its bit.
struct BitmapRow {
  const char* name;
  int machines;  // execution machines besides the schedd's
  int width;
};

class HardCycleBitmap : public HardCycle, public ::testing::WithParamInterface<BitmapRow> {
 protected:
  std::string adminFile() const override {
    std::string text = "hostA: type = machine\n";
    for (int i = 0; i < GetParam().machines; i++)
      text += "node" + std::to_string(i) + ": type = machine\n  class = No_Class(1)\n";
    return text;
  }
};

TEST_P(HardCycleBitmap, TheMapGrowsBy32BitsWhenTheMachineIndexesReachItsWidth) {
  const BitmapRow& row = GetParam();
  const std::string lastName = "node" + std::to_string(row.machines - 1);
  cmMachine* last = onPath(lastName.c_str());
  ASSERT_NE(last, nullptr);
  const int indexes = c_->MachineNumber();
  ASSERT_EQ(indexes, row.machines + 1) << "one index per machine";
  ASSERT_LT(last->machine_index, indexes);
  Scheduler* sched = c_->scheduler();
  EXPECT_EQ(sched->bitmapWidth(), 32) << "the width the scheduler starts with";
  Plan p;
  cmStep* s = idle(p);
  sched->create_vector_map(s);
  ASSERT_EQ(s->step_vector.size(), 1u);
  EXPECT_EQ(sched->bitmapWidth(), row.width) << indexes << " indexes";
  EXPECT_EQ(s->step_vector[0].length(), row.width);
  EXPECT_GE(static_cast<int>(s->max_machine_tasks.size()), row.width);
  // The machine with the highest index is judged and may take the step.
  EXPECT_EQ(s->step_vector[0].test(last->machine_index), 1) << lastName;
  EXPECT_EQ(s->max_machine_tasks[last->machine_index], 1);
}

// With the schedd's machine: 31 indexes fit 32 bits; 33 need 64; 64 need 96.
INSTANTIATE_TEST_SUITE_P(Widths, HardCycleBitmap,
                         ::testing::Values(BitmapRow{"indexes_31", 30, 32}, BitmapRow{"indexes_33", 32, 64},
                                           BitmapRow{"indexes_64", 63, 96}),
                         [](const ::testing::TestParamInfo<BitmapRow>& info) { return std::string(info.param.name); });

// The machine's consumable resources are use counters over the spaces too. hostB: 3
// starters and 1024 of memory; R runs 2 tasks there until +60 holding 256 each. The top dog T
// asks both free-now starters plus one more, 2 tasks of 512 each: it waits for R's end, when
// R's memory is free in space 1 and T takes all of it. A later step D (one task) starts on
// hostB now only where it leaves T that memory: it ends first, or it asks for none.
struct TopDogMemoryRow {
  const char* name;
  int memory;  // of D's task; 0: none asked
  int limit;   // D's hard wall-clock limit
  bool starts;
  bool hostList = false;  // T names hostB in a host list (its own selection, probed at each end)
};

class HardCycleTopDogMemory : public HardCycle, public ::testing::WithParamInterface<TopDogMemoryRow> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(3)\n  resources = ConsumableMemory(1024)\n";
  }
  // An idle step of tasks tasks on one machine, each asking memory.
  cmStep* asking(int number, int limit, int tasks, int memory) {
    Plan k;
    k.number = number;
    k.limit = limit;
    k.tasks = tasks;
    cmStep* s = idle(k);
    auto* t = new Task();
    if (memory > 0) t->addResourceReq("ConsumableMemory", memory);
    s->nodes.at(0)->tasks.append(t);
    return s;
  }
};

TEST_P(HardCycleTopDogMemory, AStepThatRunsPastTheTopDogsStartLeavesItTheMemoryItNeedsThen) {
  const TopDogMemoryRow& row = GetParam();
  cmMachine* hb = onPath("hostB", 3);
  cmStep* r = asking(1, 60, 2, 256);
  std::vector<cmMachine*> touched;  // the memory is booked with it
  c_->lockQueues("test");
  hb->lockMachine("test");
  c_->assign_step(hb, r, &touched);
  hb->unlockMachine("test");
  c_->start_step(r);
  c_->unlockQueues("test");
  QvResource* memory = hb->getResource("ConsumableMemory", 0);
  ASSERT_EQ(memory->usedNow(0), 512u);
  cmStep* top = asking(2, 30, 2, 512);
  if (row.hostList) top->host_list = {"hostB"};
  cmStep* d = asking(3, row.limit, 1, row.memory);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(top)) << text;
  // Judged by what is in use now, R's memory was never free for T: no start was found.
  EXPECT_TRUE(has(text, topDogAt(top->id(), static_cast<int>(qv_time()), r->expected_end_time))) << text;
  EXPECT_EQ(started(d), row.starts) << text;
  // Space 1 holds T's share and, of D, only what it holds past T's start; R's is free there.
  const uint64_t dHeld = row.starts ? static_cast<uint64_t>(row.memory) : 0;
  EXPECT_EQ(memory->usedNow(0), 512u + dHeld);
  const uint64_t atStart = 1024u + (row.limit > 60 ? dHeld : 0);
  EXPECT_EQ(memory->usedAt(0).valueAt(1), atStart);
  // The next cycle starts from what is in use and reckons the same again: nothing released
  // or taken twice.
  cycle();
  EXPECT_EQ(memory->usedNow(0), 512u + dHeld);
  EXPECT_EQ(memory->usedAt(0).valueAt(1), atStart) << lastCycle();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardCycleTopDogMemory,
    ::testing::Values(TopDogMemoryRow{"long_taking_the_top_dogs_memory", 256, 300, false},
                      TopDogMemoryRow{"short_ending_before_the_top_dog", 256, 20, true},
                      TopDogMemoryRow{"long_asking_no_memory", 0, 300, true},
                      TopDogMemoryRow{"host_list_long_taking_the_top_dogs_memory", 256, 300, false, true},
                      TopDogMemoryRow{"host_list_short_ending_before_the_top_dog", 256, 20, true, true}),
    [](const ::testing::TestParamInfo<TopDogMemoryRow>& i) { return std::string(i.param.name); });

// The tracker's share of a step's consumable resources, method by method: what it holds of
// each on its machine, the preemptable ones only when it is suspended; for a placement it does
// not hold, its tasks there times what a task asks. Released and claimed back in the spaces, it
// leaves no change behind.
TEST_F(HardCycleTopDogMemory, TheTrackerSharesTheConsumablesAStepHoldsByItsMethod) {
  cmMachine* hb = onPath("hostB", 3);
  QvResource* memory = hb->getResource("ConsumableMemory", 0);
  auto* licences = new QvResource("licB", 10);
  licences->setKind(QvResource::PREEMPTABLE);
  hb->resources().add(licences);
  cmStep* s = asking(1, 60, 2, 100);
  s->nodes.at(0)->tasks.at(0)->addResourceReq("licB", 3);
  cycle();
  ASSERT_TRUE(started(s)) << lastCycle();
  ASSERT_EQ(memory->usedNow(0), 200u);
  ASSERT_EQ(licences->usedNow(0), 6u) << lastCycle();
  struct Row {
    int method;
    uint64_t memory, licences;
  } rows[] = {{BF_SUSPEND, 0, 6}, {BF_TERMINATE, 200, 6}, {BF_ASSIGN_STEP, 200, 6}, {BF_ASSIGN_SUSPENDED_STEP, 0, 6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(PreemptResourcesTracker::toString(row.method));
    PreemptResourcesTracker::initializeRequirementsOnResources(s, row.method);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, row.method);
    EXPECT_EQ(memory->usedAt(0).requirement(), row.memory);
    EXPECT_EQ(licences->usedAt(0).requirement(), row.licences);
  }
  // A placement of 3 tasks: 300 of memory, 9 licences.
  const PreemptResourcesTracker::MachineTasks placement{{hb, 3, s->nodes.at(0)}};
  PreemptResourcesTracker::initializeRequirementsOnResources(s, placement);
  PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, placement, BF_TERMINATE);
  EXPECT_EQ(memory->usedAt(0).requirement(), 300u);
  EXPECT_EQ(licences->usedAt(0).requirement(), 9u);
  // Released in space 1 alone, and claimed back.
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
  {
    VirtualSpaceScope atStart(1, 1);
    PreemptResourcesTracker::increaseVirtualResourcesBy(s, BF_TERMINATE);
    EXPECT_EQ(memory->usedAt(0).valueAt(0), 200u);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), 0u);
    EXPECT_EQ(licences->usedAt(0).valueAt(1), 0u);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(s, BF_TERMINATE);
  }
  for (QvResource* res : {memory, licences}) {
    SCOPED_TRACE(res->name().c_str());
    EXPECT_EQ(res->usedAt(0).valueAt(1), res->usedNow(0));
    EXPECT_EQ(res->usedAt(0).change(1), 0u);
  }
  // A real claim leaves them to the assignment, which booked them.
  PreemptResourcesTracker::decreaseRealResourcesBy(s, BF_ASSIGN_STEP);
  EXPECT_EQ(memory->usedNow(0), 200u);
}

// The adapter windows too: at each moment the reckoning tries, what the steps ended by then
// held of the machine's adapters is free in that space, and what still runs holds its windows.
// hostB: 4 starters, an adapter of 2 windows; L (2 tasks, one window each) runs until +300, R
// (2 tasks, none) until +60. T asks 2 tasks of one window each: starters are free from +60,
// the windows only from +300. A top dog placed by its own selection (a host list) is judged
// the same at each moment its reckoning tries, and by the windows free now to start now.
struct TopDogWindowsRow {
  const char* name;
  bool hostList;  // T names hostB in a host list
};

class HardCycleTopDogWindows : public HardCycle, public ::testing::WithParamInterface<TopDogWindowsRow> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n";
  }
};

TEST_P(HardCycleTopDogWindows, ATopDogWaitsForTheAdapterWindowsThatRunningStepsHold) {
  cmMachine* hb = onPath("hostB", 4);
  auto* sn0 = new QvSwitchAdapter("sn0", "switch");
  sn0->windowIds().setWindows({0, 1});
  hb->addAdapter(sn0);  // the machine's list holds the only reference
  auto stepOf = [&](int number, int limit, bool windows) {
    Plan k;
    k.number = number;
    k.limit = limit;
    k.tasks = 2;
    cmStep* s = idle(k);
    s->nodes.at(0)->tasks.append(new Task());
    if (windows) {
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      s->adapterReqs.append(r);
    }
    return s;
  };
  for (auto [number, limit, windows] : {std::tuple{1, 300, true}, std::tuple{2, 60, false}}) {
    cmStep* s = stepOf(number, limit, windows);
    std::vector<cmMachine*> touched;  // the windows are booked with it
    c_->lockQueues("test");
    hb->lockMachine("test");
    c_->assign_step(hb, s, &touched);
    hb->unlockMachine("test");
    c_->start_step(s);
    c_->unlockQueues("test");
  }
  ASSERT_EQ(sn0->freeWindows(QvAdapter::NOW, 0), 0) << log();
  cmStep* top = stepOf(3, 30, true);
  if (GetParam().hostList) top->host_list = {"hostB"};
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(top)) << text;
  EXPECT_TRUE(has(text, topDogAt(top->id(), static_cast<int>(qv_time()), static_cast<int>(qv_time()) + 300))) << text;
  // Nothing of the reckoning stays on the adapter now.
  EXPECT_EQ(sn0->freeWindows(QvAdapter::NOW, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, HardCycleTopDogWindows,
                         ::testing::Values(TopDogWindowsRow{"by_nodes", false}, TopDogWindowsRow{"host_list", true}),
                         [](const ::testing::TestParamInfo<TopDogWindowsRow>& i) { return std::string(i.param.name); });

// What the top dog takes at its start beyond its machines' counts: the windows its assignment
// would book there and its share of the cluster's floating resources. licA(4); hostB: 4
// starters, 1024 of memory and an adapter of 4 windows; L holds 768 of the memory until +60. T
// asks 2 tasks of 512 and, per task, 2 windows (or 2 licences), so it waits for L's memory and
// then takes all of them. A later step D (one task, no memory) starts now only where it leaves
// T what it takes: it ends first, or it asks for none.
enum TopDogShare { WINDOWS, LICENCES };

struct TopDogShareRow {
  const char* name;
  TopDogShare share;
  bool asks;  // D asks one of the share
  int limit;  // D's hard wall-clock limit
  bool starts;
  bool hostList = false;   // T names hostB in a host list
  bool dHostList = false;  // so does D
};

class HardCycleTopDogShares : public HardCycle, public ::testing::WithParamInterface<TopDogShareRow> {
 protected:
  std::string moreConfig() const override { return "FLOATING_RESOURCES = licA(4)\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n  resources = ConsumableMemory(1024)\n";
  }
  // An idle step of tasks tasks on one machine, each asking memory and n of the row's share.
  cmStep* asking(int number, int limit, int tasks, int memory, int n) {
    Plan k;
    k.number = number;
    k.limit = limit;
    k.tasks = tasks;
    cmStep* s = idle(k);
    auto* t = new Task();
    if (memory > 0) t->addResourceReq("ConsumableMemory", memory);
    if (n > 0 && GetParam().share == LICENCES) t->addResourceReq("licA", n);
    s->nodes.at(0)->tasks.append(t);
    if (n > 0 && GetParam().share == WINDOWS) {
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      r->instances = n;
      s->adapterReqs.append(r);
    }
    return s;
  }
};

TEST_P(HardCycleTopDogShares, AStepThatRunsPastTheTopDogsStartLeavesItWhatItTakesThen) {
  const TopDogShareRow& row = GetParam();
  cmMachine* hb = onPath("hostB", 4);
  auto* sn0 = new QvSwitchAdapter("sn0", "switch");
  sn0->windowIds().setWindows({0, 1, 2, 3});
  hb->addAdapter(sn0);  // the machine's list holds the only reference
  cmStep* l = asking(1, 60, 1, 768, 0);
  std::vector<cmMachine*> touched;  // the memory is booked with it
  c_->lockQueues("test");
  hb->lockMachine("test");
  c_->assign_step(hb, l, &touched);
  hb->unlockMachine("test");
  c_->start_step(l);
  c_->unlockQueues("test");
  cmStep* top = asking(2, 30, 2, 512, 2);
  if (row.hostList) top->host_list = {"hostB"};
  cmStep* d = asking(3, row.limit, 1, 0, row.asks ? 1 : 0);
  if (row.dHostList) d->host_list = {"hostB"};
  // The windows now, and at T's start: T's four, and D's only past it.
  const int dWindows = row.share == WINDOWS && row.starts && row.asks ? 1 : 0;
  const int atStart = row.share == WINDOWS ? 4 + (row.limit > 60 ? dWindows : 0) : 0;
  for (int pass = 0; pass < 2; pass++) {  // the next cycle reckons the same from what is booked
    cycle();
    const std::string text = lastCycle();
    EXPECT_TRUE(waiting(top)) << text;
    EXPECT_TRUE(has(text, topDogAt(top->id(), static_cast<int>(qv_time()), l->expected_end_time))) << text;
    EXPECT_EQ(started(d), row.starts) << text;
    EXPECT_EQ(sn0->counterView(0).windows[0], dWindows);
    EXPECT_EQ(sn0->counterView(0).windows[2], atStart) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardCycleTopDogShares,
    ::testing::Values(
        TopDogShareRow{"windows_long_taking_the_top_dogs", WINDOWS, true, 300, false},
        TopDogShareRow{"windows_short_ending_before_the_top_dog", WINDOWS, true, 20, true},
        TopDogShareRow{"windows_long_asking_none", WINDOWS, false, 300, true},
        TopDogShareRow{"windows_host_list_long_taking_the_top_dogs", WINDOWS, true, 300, false, true},
        TopDogShareRow{"windows_host_list_short_ending_before_the_top_dog", WINDOWS, true, 20, true, true},
        TopDogShareRow{"windows_host_list_step_long_taking_the_top_dogs", WINDOWS, true, 300, false, false, true},
        TopDogShareRow{"windows_host_list_step_short_ending_before_the_top_dog", WINDOWS, true, 20, true, false, true},
        TopDogShareRow{"licences_long_taking_the_top_dogs", LICENCES, true, 300, false},
        TopDogShareRow{"licences_short_ending_before_the_top_dog", LICENCES, true, 20, true},
        TopDogShareRow{"licences_long_asking_none", LICENCES, false, 300, true},
        TopDogShareRow{"licences_host_list_long_taking_the_top_dogs", LICENCES, true, 300, false, true},
        TopDogShareRow{"licences_host_list_short_ending_before_the_top_dog", LICENCES, true, 20, true, true},
        TopDogShareRow{"licences_host_list_step_long_taking_the_top_dogs", LICENCES, true, 300, false, false, true},
        TopDogShareRow{"licences_host_list_step_short_ending_before_the_top_dog", LICENCES, true, 20, true, false,
                       true}),
    [](const ::testing::TestParamInfo<TopDogShareRow>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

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
    Plan k;
    k.number = number;
    k.limit = limit;
    k.cls = cls;
    k.tasks = tasks;
    return idle(k);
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
