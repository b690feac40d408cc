// Preemption by class rule under the backfill scheduler, what a parked step books while it waits:
// the initiators, starters, tasks and exclusive use its preemptions do not free, as the class
// rules and other steps see them, and the machine it holds until its end for a later top dog.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardPreemptFixture.h"

#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/TrackerDumps.h"
#include "lib/ResourceAmount.h"
#include "qvapi/model/StepState.h"

namespace {

using hard_preempt_test::HardPreempt;

// A parked step counted as ended at the top dog's start gives its booking back there (an
// initiator of its class on each machine, which the steps it waits for do not hold), and
// counting it again takes the booking back: nothing changes now, and nothing stays changed.
TEST_F(HardPreempt, AParkedStepsContainerGivesItsBookingBackInTheTopDogsSpace) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll()->isStarting(h)) << log();
  const JobStartPreemptCollection::Booked booked = coll()->bookedOn(h, b);
  ASSERT_EQ(booked.classUse, 1);
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 1;
  UseCount& high = b->runClass("high")->used;
  const int real = high;
  VirtualReleases releases;
  {
    ResourceUpdatingStartingCMStepContainer parked(h, now_ + 60, &releases);
    parked.increaseVirtualResources();
    parked.increaseVirtualResources();  // once only
    EXPECT_EQ(std::vector<int>({high, high.valueAt(0), high.valueAt(1)}), std::vector<int>({real, real, real - 1}));
    parked.decreaseVirtualResources();
    EXPECT_EQ(std::vector<int>({high, high.valueAt(0), high.valueAt(1)}), std::vector<int>({real, real, real}));
  }
  rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 0;
}

// While it waits, a parked step books on each machine of its placement what the steps it waits
// for do not hold there already: an initiator of its class per task less those the ones of its
// class hold there, a starter slot and its tasks unless one of them holds them, the machine's exclusive use when it
// takes its machines alone and none of them holds it so; on its user's running steps the same.
// Leaving the collection gives every booking back.
struct BookingCase {
  const char* name;
  const char* victimClass;
  const char* victimUser;
  int tasksPerMachine;
  bool placedOnC;  // the placement takes hostC besides hostB
  JobStartPreemptCollection::Booked onB, onC;
  int userSteps;           // booked on the parked step's user
  bool victimOnC = false;  // the victim runs on hostC instead of hostB
  int victimUsage = Step::SHARED, parkedUsage = Step::SHARED;
};

class HardPreemptBooking : public HardPreempt, public ::testing::WithParamInterface<BookingCase> {};

TEST_P(HardPreemptBooking, AParkedStepBooksWhatItsPreemptionsDoNotFree) {
  const BookingCase& k = GetParam();
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 2);
  cmStep* victim = running(1, k.victimOnC ? cc : b, k.victimClass, k.victimUser, k.victimUsage);
  cmStep* parked = idle(2, "high", 1, 60, "alice", [&k](cmStep* s, Node*) { s->nodeUsage = k.parkedUsage; });
  parked->nodes.at(0)->initiatorCount = k.tasksPerMachine;
  const Counts bBefore = counts(b), cBefore = counts(cc);
  const int userBefore = parked->user_rec->steps_running;
  std::vector<cmMachine*> placement{b};
  if (k.placedOnC) placement.push_back(cc);
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, placement);
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  ASSERT_EQ(victim->state(), STATE_PREEMPT_PENDING) << log();
  using Booked = JobStartPreemptCollection::Booked;
  EXPECT_EQ(coll()->bookedOn(parked, b), k.onB);
  EXPECT_EQ(coll()->bookedOn(parked, cc), k.onC);
  auto plus = [](Counts c, const Booked& bk, bool high) {
    c.steps += bk.steps;
    c.tasks += bk.tasks;
    c.exclusive += bk.exclusive;
    if (high) c.high += bk.classUse;
    return c;
  };
  EXPECT_TRUE(counts(b) == plus(bBefore, k.onB, true));
  EXPECT_TRUE(counts(cc) == plus(cBefore, k.onC, true));
  EXPECT_EQ(parked->user_rec->steps_running, userBefore + k.userSteps);
  // The machines' counts add up from the steps holding them and the bookings.
  c_->lockQueues("test");
  EXPECT_FALSE(PreemptResourcesTracker::printAnalysis(*c_)) << log();
  c_->unlockQueues("test");
  // A cycle books it afresh from the same holdings: nothing is booked twice.
  coll()->startStartableCMSteps();
  EXPECT_EQ(coll()->bookedOn(parked, b), k.onB);
  EXPECT_TRUE(counts(b) == plus(bBefore, k.onB, true));
  EXPECT_EQ(parked->user_rec->steps_running, userBefore + k.userSteps);
  coll()->clear();
  EXPECT_FALSE(coll()->isStarting(parked));
  EXPECT_TRUE(counts(b) == bBefore);
  EXPECT_TRUE(counts(cc) == cBefore);
  EXPECT_EQ(parked->user_rec->steps_running, userBefore);
}

INSTANTIATE_TEST_SUITE_P(
    HardBooking, HardPreemptBooking,
    ::testing::Values(
        BookingCase{"another_class_on_its_machine", "low", "alice", 1, false, {1, 0, 0}, {0, 0, 0}, 0},
        BookingCase{"its_own_class_on_its_machine", "high", "alice", 1, false, {0, 0, 0}, {0, 0, 0}, 0},
        BookingCase{"more_tasks_than_the_victim_frees", "low", "alice", 2, false, {2, 0, 1}, {0, 0, 0}, 0},
        BookingCase{"a_machine_nothing_frees", "low", "alice", 1, true, {1, 0, 0}, {1, 1, 1}, 0},
        BookingCase{"a_victim_of_another_user", "low", "bob", 1, false, {1, 0, 0}, {0, 0, 0}, 1},
        BookingCase{"its_users_victim_on_another_machine", "low", "alice", 1, false, {1, 1, 1}, {0, 0, 0}, 0, true},
        BookingCase{"a_step_taking_its_machines_alone",
                    "low",
                    "alice",
                    1,
                    true,
                    {1, 0, 0, 0, 0, 0, 1},
                    {1, 1, 1, 0, 0, 0, 1},
                    0,
                    false,
                    Step::SHARED,
                    Step::NOT_SHARED},
        BookingCase{"alone_where_its_victim_is_alone",
                    "low",
                    "alice",
                    1,
                    false,
                    {1, 0, 0},
                    {0, 0, 0},
                    0,
                    false,
                    Step::NOT_SHARED,
                    Step::NOT_SHARED}),
    [](const ::testing::TestParamInfo<BookingCase>& i) { return std::string(i.param.name); });

// A parked step holds its machine from now on: a START_CLASS rule counts its tasks there as
// it counts those of the steps that run (other may start only while no high task runs).
class HardPreemptStartClass : public HardPreempt {
 protected:
  std::string moreConfig() const override { return "START_CLASS[other] = (high < 1)\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(2) high(1) other(2)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
};

TEST_F(HardPreemptStartClass, AParkedStepCountsForTheRulesOfItsMachine) {
  cmMachine* b = onPath("hostB", 2);
  cmStep* victim = running(1, b, "low");
  cmStep* parked = idle(2, "high");
  cmStep* o = idle(3, "other");
  Hard* h = dynamic_cast<Hard*>(c_->scheduler());
  ASSERT_NE(h, nullptr);
  c_->lockQueues("test");
  EXPECT_EQ(h->checkStartClass(o, b, false), 0) << log();
  c_->unlockQueues("test");
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  c_->lockQueues("test");
  EXPECT_EQ(h->checkStartClass(o, b, false), -1);
  c_->unlockQueues("test");
  EXPECT_EQ(count("Step " + std::string(o->id().c_str()) +
                  " cannot run on machine hostB because of the START_CLASS[other] constraint of 1 for class high. "
                  "Class high tasks running = 1, req = 0.\n"),
            1)
      << log();
  coll()->clear();
  c_->lockQueues("test");
  EXPECT_EQ(h->checkStartClass(o, b, false), 0) << log();
  c_->unlockQueues("test");
}

// A second step cannot take the machine a parked step waits on: once the first of its two
// preemptions is reported, the freed machine is the parked step's, and a step that may preempt
// nothing stays idle; when the second is reported the parked step starts there, and its booking
// is not counted beside its real start.
TEST_F(HardPreempt, AMachineFreedForAParkedStepIsNotTakenByAnother) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  using Booked = JobStartPreemptCollection::Booked;
  EXPECT_EQ(coll()->bookedOn(h, b), (Booked{1, 0, 0})) << "the low step still holds the starter";
  ASSERT_EQ(reportPreempted(l1), 1);
  ASSERT_EQ(l1->state(), STATE_PREEMPTED);
  ASSERT_TRUE(coll()->isStarting(h));
  EXPECT_EQ(coll()->bookedOn(h, b), (Booked{1, 1, 1})) << log();
  EXPECT_EQ(b->freeStarters(), 0);
  cmStep* other = idle(4, "low");
  cycle();
  EXPECT_EQ(l1->state(), STATE_PREEMPTED) << "it does not resume on the parked step's machine\n" << log();
  EXPECT_EQ(other->state(), STATE_IDLE) << log();
  EXPECT_EQ(other->run_mach_count, 0);
  EXPECT_TRUE(coll()->isStarting(h));
  ASSERT_EQ(reportPreempted(l2), 1);
  EXPECT_TRUE(started(h)) << log();
  EXPECT_EQ(coll()->bookedOn(h, b), (Booked{}));
  EXPECT_EQ(b->runClass("high")->used, 1);
  EXPECT_EQ(b->steps_running, 1);
  EXPECT_EQ(b->tasks_running, 1);
  EXPECT_EQ(other->state(), STATE_IDLE);
}

// A parked step holds its machine from now to now plus its limit, and the step it waits for
// gives its machine up with it: a later step that needs the machine becomes the top dog at the
// parked step's end, placed by nodes or by its own selection alike.
class HardPreemptParkedEnd : public HardPreempt, public ::testing::WithParamInterface<bool> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(2) high(1) other(1)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
};

TEST_P(HardPreemptParkedEnd, ALaterStepStartsWhenTheParkedStepEnds) {
  const bool hostList = GetParam();
  cmMachine* b = onPath("hostB", 1);
  cmStep* victim = running(1, b, "low");  // until now + 600
  cmStep* parked = idle(2, "high");       // 60 s
  parkBehind(parked, victim, {b});
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  cmStep* t = idle(3, "other", 1, 60, "alice", [hostList](cmStep* s, Node*) {
    if (hostList) s->host_list = {"hostB"};
  });
  cycle();
  EXPECT_FALSE(started(t)) << log();
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(t->id().c_str()) + ", now = " + std::to_string(now_) +
                  ", future = " + std::to_string(now_ + 60) + "\n"),
            1)
      << log();
}

INSTANTIATE_TEST_SUITE_P(Placed, HardPreemptParkedEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "host_list" : "by_nodes"; });

// A top dog placed in blocks counts, at each later time its reckoning tries, the starters of
// the steps still running then and of the parked steps still holding the machine then, once
// each: hostB (four starters) runs a low step that a parked high step of two tasks waits for,
// both gone at the parked step's end (+60); hostC has two starters. Six tasks in blocks of two
// fit only then, with two blocks on hostB.
class HardPreemptParkedBlocks : public HardPreempt {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(4) high(4) other(4)\n"
           "hostC: type = machine\n  class = low(2) high(2) other(2)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
};

TEST_F(HardPreemptParkedBlocks, ABlockingTopDogStartsWhenTheParkedStepEnds) {
  cmMachine* b = onPath("hostB", 4);
  onPath("hostC", 2);
  cmStep* victim = running(1, b, "low");
  cmStep* parked = idle(2, "high", 1, 60, "alice", [](cmStep*, Node* n) { n->initiatorCount = 2; });
  parkBehind(parked, victim, {b});
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  cmStep* t = idle(3, "other", 1, 60, "alice", [](cmStep* s, Node*) {
    s->stepVars().blocking = 2;
    s->stepVars().blockingFactor = 2;
    s->stepVars().blockingTasks = 6;
  });
  cycle();
  EXPECT_FALSE(started(t)) << log();
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(t->id().c_str()) + ", now = " + std::to_string(now_) +
                  ", future = " + std::to_string(now_ + 60) + "\n"),
            1)
      << log();
  EXPECT_EQ(hard()->topDogBooking().at(b), 4);
}

// A task geometry's row of four tasks waits for the same end: hostB has two starters free
// now, hostC two in all. Without the parked step it waits for the victim's own end.
class HardPreemptParkedGeometry : public HardPreemptParkedBlocks, public ::testing::WithParamInterface<bool> {};

TEST_P(HardPreemptParkedGeometry, ARowOfFourTasksWaitsForFourFreeStarters) {
  const bool parking = GetParam();
  cmMachine* b = onPath("hostB", 4);
  onPath("hostC", 2);
  cmStep* victim = running(1, b, "low");  // until now + 600
  if (parking) {
    cmStep* parked = idle(2, "high", 1, 60, "alice", [](cmStep*, Node* n) { n->initiatorCount = 2; });
    parkBehind(parked, victim, {b});
  }
  cmStep* t = idle(3, "other", 1, 60, "alice", [](cmStep* s, Node*) { s->taskGeometry = "{(0,1,2,3) (4,5)}"; });
  cycle();
  EXPECT_FALSE(started(t)) << log();
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(t->id().c_str()) + ", now = " + std::to_string(now_) +
                  ", future = " + std::to_string(now_ + (parking ? 60 : 600)) + "\n"),
            1)
      << log();
}

INSTANTIATE_TEST_SUITE_P(Parked, HardPreemptParkedGeometry, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "parked" : "running_only"; });

}  // namespace
