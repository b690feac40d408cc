// The backfill cycle's passes: what starts now, the global wait queue, which step becomes the top
// dog and which shorter steps backfill beside it, immediate steps turned back, and the cycle time
// limit. Time is a ManualClock.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardCycleFixture.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/ResourceAmount.h"

namespace {

using namespace hard_cycle_test;

TEST_F(HardCycle, AStepWithALimitStartsAndTheCycleIsTimed) {
  onPath("hostB");
  cmStep* s = idle({});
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
  cmStep* s = idle({.number = 1});
  cmStep* asking = idle({.number = 2});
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
  cmStep* bound = idle({.number = 1});
  cmStep* plain = idle({.number = 2});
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
  cmStep* a = idle({.number = 1, .limit = -1});
  cmStep* b = idle({.number = 2});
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

}  // namespace
