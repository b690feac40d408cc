// Steps parked until the steps they preempt are gone, as the top dog's reckoning sees them: each
// is an entry of the availability space ending at now plus its limit, and until then it holds the
// machines of its placement, so a top dog is not promised a machine a parked step will take.
#include "cm/backfill/Hard.h"
#include "cm/core/testing/CmTestCluster.h"

#include <climits>
#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/CmStepOrders.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/Scheduler.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

class HardStartingSteps : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\nPREEMPT_CLASS[high] = ALL:su { low }\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(1) high(1) other(1)\n"
           "hostC: type = machine\n  class = low(1) high(1) other(1)\n"
           "hostD: type = machine\n  class = low(1) high(1) other(1)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
    TEST_setPreemptOrderSink([](Machine*, PreemptJobCommand* o) { o->rel_ref("test"); });
    hostB_ = onPath("hostB");
    hostC_ = onPath("hostC");
    hostD_ = onPath("hostD");
  }
  void TearDown() override {
    if (JobStartPreemptCollection::me != nullptr) JobStartPreemptCollection::me->clear();
    TEST_setPreemptOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name) {
    reportIdleStartd(name, 1);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    m->set_mach_operating_system(1);
    return m;
  }
  cmStep* idle(int number, const char* cls, int machines, int64_t limit) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(limit);
    s->stepVars().jobClass = cls;
    auto* n = new Node();
    n->minInstances = n->maxInstances = machines;
    n->initiatorCount = 1;
    s->nodes.append(n);
    if (machines > 1) s->type = Step::PARALLEL;
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // A step of class cls running on m, booked as the cycle books it, expected to end in `ends` s.
  cmStep* running(int number, cmMachine* m, const char* cls, int ends) {
    cmStep* s = idle(number, cls, 1, 600);
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->dequeue_step(s);
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    s->expected_end_time = static_cast<int>(qv_time()) + ends;
    return s;
  }
  Hard* hard() { return dynamic_cast<Hard*>(c_->scheduler()); }
  std::string id(cmStep* s) const { return s->id().c_str(); }

  // Two low steps on hostB and hostC that would end in lowEnds s, a step of another class on
  // hostD that ends in 50 s, and a high step of two machines (limit 100) parked to preempt the
  // low ones.
  void parkTheHighStep(int lowEnds = 30) {
    low_[0] = running(1, hostB_, "low", lowEnds);
    low_[1] = running(2, hostC_, "low", lowEnds);
    running(3, hostD_, "other", 50);
    parked_ = idle(4, "high", 2, 100);
    cycle();
    ASSERT_NE(JobStartPreemptCollection::me, nullptr) << log();
    ASSERT_TRUE(JobStartPreemptCollection::me->isStarting(parked_)) << log();
  }

  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
  cmMachine* hostC_ = nullptr;
  cmMachine* hostD_ = nullptr;
  cmStep* parked_ = nullptr;
  cmStep* low_[2] = {nullptr, nullptr};
};

TEST_F(HardStartingSteps, AParkedStepIsAnEntryOfTheSpaceEndingAtNowPlusItsLimit) {
  parkTheHighStep();
  const int now = static_cast<int>(qv_time());
  EXPECT_EQ(JobStartPreemptCollection::me->startingOn(hostB_), (std::vector<const cmStep*>{parked_}));
  EXPECT_EQ(JobStartPreemptCollection::me->startingOn(hostC_), (std::vector<const cmStep*>{parked_}));
  EXPECT_TRUE(JobStartPreemptCollection::me->startingOn(hostD_).empty());
  ResourceAmountTime::get().systemTimeAtVirtualSpace[0] = now;

  struct Case {
    const char* name;
    int state;
    bool listed;
  };
  for (const Case& k : {Case{"parked", STATE_IDLE, true}, Case{"being removed", STATE_REMOVE_PENDING, false}}) {
    SCOPED_TRACE(k.name);
    parked_->setState(k.state);
    VirtualReleases releases;
    ClusterAvailabilityTDSpace space(parked_, hard(), &releases);
    const size_t mark = log().size();
    space.initialize();
    parked_->setState(STATE_IDLE);
    int at = -1;
    for (int i = 0; i < space.count; i++)
      if (space.containers[i]->type() == ResourceUpdatingContainer::STARTING_CM_STEP) at = i;
    ASSERT_EQ(at >= 0, k.listed) << log().substr(mark);
    if (!k.listed) continue;
    EXPECT_EQ(space.containers[at]->name(), parked_->id());
    EXPECT_EQ(space.containers[at]->getExpectedEndTime(), now + 100);
    EXPECT_TRUE(
        has(log().substr(mark), "BF PR: end time of " + id(parked_) + " (s) is at " + std::to_string(now + 100)))
        << log().substr(mark);
    // Counting it ends it in the reckoning; going back over it holds its machines again.
    EXPECT_TRUE(releases.stillRuns(parked_, INT_MAX - 1));
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(at, &space));
    EXPECT_FALSE(releases.stillRuns(parked_, 0));
    space.reset();
    EXPECT_TRUE(releases.stillRuns(parked_, INT_MAX - 1));
  }
}

TEST_F(HardStartingSteps, AParkedStepEndsTogetherWithWhatItTakesOver) {
  parkTheHighStep();
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.systemTimeAtVirtualSpace[0] = qv_time();
  rt.numberVirtualSpaces = 2;
  rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 1;
  auto space1 = [](cmMachine* m) {
    return std::vector<int>{m->steps_running.valueAt(1), m->tasks_running.valueAt(1),
                            m->runClass("low")->used.valueAt(1), m->runClass("high")->used.valueAt(1)};
  };
  // Held now: the low step (its starter, task and initiator) and the parked step's initiator.
  const std::vector<int> held{1, 1, 1, 1};
  // The low steps being preempted (as the order left them, or being removed, a state that
  // otherwise has an entry of its own) hold their machines until the parked step that takes
  // them over has run there.
  for (int state : {STATE_PREEMPT_PENDING, STATE_REMOVE_PENDING}) {
    SCOPED_TRACE(step_state::name(state));
    ASSERT_EQ(low_[0]->state(), STATE_PREEMPT_PENDING);
    for (cmStep* s : low_) s->setState(state);
    c_->lockQueues("test");
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 1);
    VirtualReleases releases;
    ClusterAvailabilityTDSpace space(parked_, hard(), &releases);
    const size_t mark = log().size();
    space.initialize();
    int at = -1;
    for (int i = 0; i < space.count; i++)
      if (space.containers[i]->type() == ResourceUpdatingContainer::STARTING_CM_STEP) at = i;
    EXPECT_GE(at, 0) << log();
    if (at < 0) {
      c_->unlockQueues("test");
      return;
    }
    for (cmStep* s : low_) EXPECT_EQ(releases.known.count(s), 0u) << s->id().c_str();
    if (state == STATE_REMOVE_PENDING) {
      EXPECT_TRUE(has(log().substr(mark),
                      "BF PR: step " + id(low_[0]) + " ends with the parked step that takes over its machines"))
          << log().substr(mark);
    }
    EXPECT_EQ(space1(hostB_), held);
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(at, &space));
    for (cmMachine* m : {hostB_, hostC_}) {
      SCOPED_TRACE(m->name().c_str());
      EXPECT_EQ(space1(m), (std::vector<int>{0, 0, 0, 0}));
      // Only space 1 changes: the low step still holds the machine now.
      EXPECT_EQ(int(m->steps_running), 1);
      EXPECT_EQ(m->steps_running.valueAt(0), 1);
    }
    // Back over it, both hold again; once.
    space.reset();
    space.setCurrentIndex(ClusterAvailabilitySpaceIter(at, &space));
    space.reset();
    for (cmMachine* m : {hostB_, hostC_}) {
      SCOPED_TRACE(m->name().c_str());
      EXPECT_EQ(space1(m), held);
    }
    EXPECT_TRUE(releases.handed_over.empty());
    c_->unlockQueues("test");
    for (cmStep* s : low_) s->setState(STATE_PREEMPT_PENDING);
  }
}

// The low steps' expected end: before the parked step would end, or after it (being preempted,
// they are gone once the parked step that takes their machines has run its 100 s there).
class HardStartingStepsLowEnds : public HardStartingSteps, public ::testing::WithParamInterface<int> {};

TEST_P(HardStartingStepsLowEnds, ATopDogIsNotPromisedTheMachinesAParkedStepWillTake) {
  parkTheHighStep(GetParam());
  // Two machines of class low: hostD frees in 50 s, hostB and hostC once the parked step has
  // run its 100 s there.
  cmStep* w = idle(5, "low", 2, 60);
  const int now = static_cast<int>(qv_time());
  cycle();
  EXPECT_EQ(w->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(
      log(), "BF PR: TopDog = " + id(w) + ", now = " + std::to_string(now) + ", future = " + std::to_string(now + 100)))
      << log();
  EXPECT_TRUE(JobStartPreemptCollection::me->isStarting(parked_));
  EXPECT_EQ(hard()->topDogBooking().size(), 2u);
  // Space 1 holds the top dog alone at its start: the parked step and the steps it takes over
  // from have ended by then, and so has the step of another class.
  for (cmMachine* m : {hostB_, hostC_, hostD_}) {
    SCOPED_TRACE(m->name().c_str());
    const int topDog = hard()->topDogBooking().count(m) != 0 ? 1 : 0;
    EXPECT_EQ(m->steps_running.valueAt(1), topDog);
    EXPECT_EQ(m->runClass("low")->used.valueAt(1), topDog);
    EXPECT_EQ(m->runClass("high")->used.valueAt(1), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, HardStartingStepsLowEnds, ::testing::Values(30, 500),
                         [](const ::testing::TestParamInfo<int>& i) { return "In" + std::to_string(i.param) + "s"; });

TEST_F(HardStartingSteps, ATopDogPlacedByItsHostListLeavesTheParkedStepWhatItTakesOver) {
  parkTheHighStep();
  // hostD frees in 50 s; the low steps would have ended by then, but the parked step takes
  // their starters over and still holds them at that time.
  cmStep* w = idle(5, "low", 1, 60);
  w->host_list.push_back("hostD");
  const int now = static_cast<int>(qv_time());
  cycle();
  EXPECT_EQ(w->state(), STATE_IDLE) << log();
  ASSERT_TRUE(has(
      log(), "BF PR: TopDog = " + id(w) + ", now = " + std::to_string(now) + ", future = " + std::to_string(now + 50)))
      << log();
  for (cmMachine* m : {hostB_, hostC_}) {
    SCOPED_TRACE(m->name().c_str());
    EXPECT_EQ(m->steps_running.valueAt(1), 1);
    EXPECT_EQ(m->runClass("low")->used.valueAt(1), 1);
  }
  EXPECT_EQ(hostD_->steps_running.valueAt(1), 1);  // the top dog's
}

TEST_F(HardStartingSteps, ASearchCountingAParkedStepAsPreemptedLeavesItEndedAtTheTopDogsStartOnce) {
  parkTheHighStep();
  idle(5, "low", 2, 60);
  cycle();
  ASSERT_EQ(hard()->topDogBooking().size(), 2u) << log();
  // The reckoning counted the parked step as ended by the top dog's start: its initiator of
  // class high is held now and free then.
  RunClassRec* high = hostB_->runClass("high");
  ASSERT_EQ(int(high->used), 1);
  ASSERT_EQ(high->used.valueAt(1), 0);
  // A search counts it as preempted, judging now only or the top dog's start as well: it is
  // gone now, and ended then as it was (not twice); the search's end puts it back.
  for (int last : {0, 1}) {
    SCOPED_TRACE(last);
    VirtualSpaceScope search(0, last);
    PreemptCandidate cand(parked_, PREEMPT_ALL, 0);
    cand.increaseVirtualResources();
    EXPECT_EQ(high->used.valueAt(0), 0);
    EXPECT_EQ(high->used.valueAt(1), 0);
    cand.decreaseVirtualResources();
    EXPECT_EQ(int(high->used), 1);
    EXPECT_EQ(high->used.valueAt(1), 0);
  }
}

// How the top dog is placed: by nodes (three machines, the reckoning's entries) or by its host
// list (hostB, at each running step's end).
class HardStartingStepsPlaced : public HardStartingSteps, public ::testing::WithParamInterface<bool> {};

TEST_P(HardStartingStepsPlaced, AStepParkedAfterTheReckoningHoldsWhatItTakesOverAtTheTopDogsStart) {
  const bool byHostList = GetParam();
  cmStep* low = running(1, hostB_, "low", 30);
  // The top dog starts once the low step has ended, which frees hostB there.
  cmStep* w = idle(5, "low", byHostList ? 1 : 3, 60);
  if (byHostList) w->host_list.push_back("hostB");
  cycle();
  ASSERT_TRUE(has(log(), "BF PR: TopDog = " + id(w) + ", now = " + std::to_string(static_cast<int>(qv_time())) +
                             ", future = " + std::to_string(static_cast<int>(qv_time()) + 30)))
      << log();
  ASSERT_EQ(hard()->topDogBooking().count(hostB_), 1u) << log();
  ASSERT_EQ(hostB_->steps_running.valueAt(1), 1);  // the top dog's
  // A high step parked later in the cycle takes the low step's starter over, and holds it
  // past the top dog's start: there the low step's holdings count as held again.
  cmStep* high = idle(4, "high", 1, 100);
  {
    PreemptCandidate cand(low, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    JobStartPreemptCollection::me->addStartingCMStep(high, {&cand}, {hostB_});
  }
  ASSERT_TRUE(JobStartPreemptCollection::me->isStarting(high)) << log();
  const std::vector<int> atStart{2, 2, 1};
  auto space1 = [this] {
    return std::vector<int>{hostB_->steps_running.valueAt(1), hostB_->runClass("low")->used.valueAt(1),
                            hostB_->runClass("high")->used.valueAt(1)};
  };
  EXPECT_EQ(space1(), atStart);
  EXPECT_EQ(int(hostB_->steps_running), 1);  // now: the low step, the parked step's share within it
  // Once: a second handing over of the same step changes nothing.
  hard()->handOverAtTopDogStart(low);
  EXPECT_EQ(space1(), atStart);
}

TEST_F(HardStartingSteps, ASearchCountingAStepEndedByTimeAsPreemptedTakesItOffSpaceOneOnce) {
  cmStep* low = running(1, hostB_, "low", 30);
  cmStep* w = idle(5, "low", 1, 60);
  w->host_list.push_back("hostB");
  cycle();
  // The top dog placed by its host list starts once the low step has ended: hostB holds the
  // top dog alone there.
  ASSERT_EQ(hard()->topDogBooking().count(hostB_), 1u) << log();
  ASSERT_EQ(hostB_->steps_running.valueAt(1), 1);
  VirtualSpaceScope search(0, 1);
  PreemptCandidate cand(low, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
  cand.increaseVirtualResources();
  EXPECT_EQ(hostB_->steps_running.valueAt(0), 0);
  EXPECT_EQ(hostB_->steps_running.valueAt(1), 1);
  cand.decreaseVirtualResources();
  EXPECT_EQ(int(hostB_->steps_running), 1);
  EXPECT_EQ(hostB_->steps_running.valueAt(1), 1);
}

INSTANTIATE_TEST_SUITE_P(TopDog, HardStartingStepsPlaced, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "ByHostList" : "ByNodes");
                         });

}  // namespace
