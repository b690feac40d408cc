// Reservations in the backfill cycle: bound steps placed on their reservation's machines, other
// work kept off reserved machines, REMOVE_ON_IDLE and SHARED reservations, the time limit in each
// phase, and the top dog a pass over the preempted steps carries into the later passes.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardCycleFixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace hard_cycle_test;

// A bound step runs on its ACTIVE reservation's machine, the unbound step beside it on the
// other machine, and a second bound step waits while only a machine outside its reservation
// is free.
TEST_F(HardCycleReservations, BoundStepsRunOnTheirReservationsMachinesOnly) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC", 2);
  cmReservation* r = reserve(1, Reservation::ACTIVE, -70, -10, 600, Reservation::DEFAULT, {hb});
  cmStep* plain = idle({.number = 1});
  cmStep* first = bound({.number = 2}, "hostA.1.r");
  cmStep* second = bound({.number = 3}, "hostA.1.r");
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
    cmStep* s = idle({});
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
  cmStep* tooLong = bound({.number = 1, .limit = 1200}, "hostA.1.r");
  cmStep* plain = idle({.number = 2, .limit = 60});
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
  cmStep* inside = bound({.number = 1}, "hostA.1.r");
  cmStep* plain = idle({.number = 2});
  cmStep* immediate = idle({.number = 3, .flags = Step::IMMEDIATE});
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
  cmStep* runs = bound({.number = 1}, "hostA.1.r");
  cmStep* later = bound({.number = 2}, "hostA.2.r");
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
  cmStep* mine = bound({.number = 1}, "hostA.1.r");
  cmStep* plain = idle({.number = 2});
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
  cmStep* mine = bound({.number = 1}, "hostA.1.r");
  cmStep* plain = idle({.number = 2});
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
  cmStep* top = bound({.number = 1, .limit = 30, .machines = 2}, "hostA.1.r");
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
  cmStep* top = idle({.number = 1, .limit = 50, .machines = 2});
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
  cmStep* late = idle({.number = 2, .limit = 60});
  hard()->TEST_afterStep = [this] { clock_.advance(1000); };
  cycle();
  hard()->TEST_afterStep = nullptr;
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(late)) << "started now it would run to " << qv_time() + 60 << "\n" << text;
  EXPECT_TRUE(has(text, "RES(schedule_by_nodes): Step " + sid(late) +
                            " cannot run on machine hostB because it would overlap with a reservation.\n"))
      << text;
}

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
  cmStep* mine = bound({.number = 1, .machines = 2}, "hostA.1.r");
  cmStep* plain = idle({.number = 2, .machines = 2});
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
