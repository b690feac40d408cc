// The containers of the top dog's reckoning: which virtual spaces a step's container changes
// by its end time, the parked step's container as the wrapper of its starting entry, and the
// parked step's booking moved as its extra by the preemption resource tracker.
#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/testing/HardPreemptFixture.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "lib/ResourceAmount.h"
#include "qvapi/model/StepState.h"

namespace {

using hard_preempt_test::HardPreempt;

// A counter's values in spaces 0 and 1.
std::vector<int> spaces(const UseCount& c) { return {c.valueAt(0), c.valueAt(1)}; }

// Where a container's change lands: from the current space to the last interfering one, or
// the current space only when the container ends by the last interfering space's time.
struct ReachCase {
  const char* name;
  bool starting;  // the parked step's container, else the running step's
  int current, last;
  int lastSpaceTime;  // the last interfering space's time, seconds after the container's end
  bool enabled;
  std::vector<int> change;  // the change of the counter in spaces 0 and 1 while counted
};

class ContainerReach : public HardPreempt, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(ContainerReach, AContainerChangesTheSpacesItsEndReaches) {
  const ReachCase& k = GetParam();
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll()->isStarting(h)) << log();
  ASSERT_EQ(coll()->bookedOn(h, b).classUse, 1) << log();
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
  const time_t end = now_ + 300;
  rt.systemTimeAtVirtualSpace[k.last] = end + k.lastSpaceTime;
  // The running step's container moves its steps on hostB, the parked one's its initiator of
  // class high there (the low step it waits for holds none of that class).
  UseCount& counter = k.starting ? b->runClass("high")->used : b->steps_running;
  const std::vector<int> before = spaces(counter);
  VirtualReleases releases;
  {
    VirtualSpaceScope scope(k.current, k.last);
    ResourceUpdatingContainer* c =
        k.starting
            ? static_cast<ResourceUpdatingContainer*>(new ResourceUpdatingStartingCMStepContainer(h, end, &releases))
            : new ResourceUpdatingCMStepContainer(l1, end, &releases);
    c->enabled = k.enabled;
    c->increaseVirtualResources();
    EXPECT_EQ(rt.lastInterferingVirtualSpace, k.last) << "the last interfering space is restored";
    const std::vector<int> counted = spaces(counter);
    EXPECT_EQ((std::vector<int>{counted[0] - before[0], counted[1] - before[1]}), k.change) << log();
    c->decreaseVirtualResources();
    EXPECT_EQ(spaces(counter), before) << "taking it back claims exactly what it gave";
    EXPECT_EQ(rt.lastInterferingVirtualSpace, k.last);
    delete c;
  }
}

INSTANTIATE_TEST_SUITE_P(
    HardReckoning, ContainerReach,
    ::testing::Values(ReachCase{"running_ends_before_the_later_space", false, 0, 1, 10, true, {-1, 0}},
                      ReachCase{"running_ends_at_the_later_space", false, 0, 1, 0, true, {-1, 0}},
                      ReachCase{"running_ends_after_the_later_space", false, 0, 1, -10, true, {-1, -1}},
                      ReachCase{"running_current_is_the_last_space", false, 1, 1, 10, true, {0, -1}},
                      ReachCase{"running_not_enabled", false, 0, 1, -10, false, {0, 0}},
                      ReachCase{"parked_ends_before_the_later_space", true, 0, 1, 10, true, {-1, 0}},
                      ReachCase{"parked_ends_after_the_later_space", true, 0, 1, -10, true, {-1, -1}},
                      ReachCase{"parked_current_is_the_last_space", true, 1, 1, 10, true, {0, -1}},
                      ReachCase{"parked_not_enabled", true, 1, 1, 10, false, {0, 0}}),
    [](const ::testing::TestParamInfo<ReachCase>& i) { return std::string(i.param.name); });

// The parked step's container wraps its starting entry: the entry's step and method, whether
// it is built from the entry or from the step; a step with no entry wraps none and moves no
// booking; and its booking moves through the tracker's extra operations, traced as such.
TEST_F(HardPreempt, AParkedStepsContainerWrapsItsStartingEntryAndMovesItsExtra) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll()->isStarting(h)) << log();
  StartingCMStepContainer* entry = coll()->dependencies().findStarting(h);
  ASSERT_NE(entry, nullptr);
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
  VirtualSpaceScope atStart(1, 1);
  VirtualReleases releases;
  ResourceUpdatingStartingCMStepContainer fromEntry(entry, now_ + 60, &releases);
  EXPECT_EQ(fromEntry.entry(), entry);
  EXPECT_EQ(fromEntry.method(), BF_TERMINATE) << "an idle step is started, not resumed";
  EXPECT_EQ(fromEntry.name(), h->id());
  EXPECT_EQ(fromEntry.type(), ResourceUpdatingContainer::STARTING_CM_STEP);
  {
    VirtualReleases other;
    ResourceUpdatingStartingCMStepContainer fromStep(h, now_ + 60, &other);
    EXPECT_EQ(fromStep.entry(), entry);
    EXPECT_EQ(fromStep.method(), entry->method);
  }
  UseCount& high = b->runClass("high")->used;
  const int real = high;
  fromEntry.increaseVirtualResources();
  EXPECT_EQ(spaces(high), (std::vector<int>{real, real - 1}));
  const std::string released = "BF PR: VR +eV1(" + std::string(h->id().c_str()) + " by TERMINATE)";
  EXPECT_NE(log().find(released), std::string::npos) << log();
  fromEntry.decreaseVirtualResources();
  EXPECT_EQ(spaces(high), (std::vector<int>{real, real}));
  const std::string claimed = "BF PR: VR -eV1(" + std::string(h->id().c_str()) + " by TERMINATE)";
  EXPECT_NE(log().find(claimed), std::string::npos) << log();
  // An idle step that is not parked books nothing: its container moves nothing.
  cmStep* loose = idle(9, "high");
  VirtualReleases third;
  ResourceUpdatingStartingCMStepContainer none(loose, now_ + 60, &third);
  EXPECT_EQ(none.entry(), nullptr);
  none.increaseVirtualResources();
  EXPECT_EQ(spaces(high), (std::vector<int>{real, real}));
  EXPECT_EQ(log().find("BF PR: VR +eV1(" + std::string(loose->id().c_str())), std::string::npos);
  none.decreaseVirtualResources();
}

// The booking moved as the parked step's extra is the booking itself: on each machine of its
// placement the counts it booked (what it needs beyond what the steps it waits for hold there)
// leave space 1 and stay in space 0, on its user the running step it booked, and no task of its
// (it counts on no owner before it runs). Taken back, every space is as before.
struct ExtraCase {
  const char* name;
  const char* victimClass;
  const char* victimUser;
  int tasksPerMachine;
  bool placedOnC;
  int parkedUsage = Step::SHARED;
};

class BookedExtra : public HardPreempt, public ::testing::WithParamInterface<ExtraCase> {};

TEST_P(BookedExtra, TheBookingMovesAsTheParkedStepsExtra) {
  const ExtraCase& k = GetParam();
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 2);
  cmStep* victim = running(1, b, k.victimClass, k.victimUser);
  cmStep* parked = idle(2, "high", 1, 60, "alice", [&k](cmStep* s, Node*) { s->nodeUsage = k.parkedUsage; });
  parked->nodes.at(0)->initiatorCount = k.tasksPerMachine;
  std::vector<cmMachine*> placement{b};
  if (k.placedOnC) placement.push_back(cc);
  parkBehind(parked, victim, placement);
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  JobStartPreemptCollection::BookedExtra extra;
  ASSERT_TRUE(coll()->bookedExtra(parked, extra));
  ASSERT_EQ(extra.machines.size(), placement.size());
  ASSERT_EQ(extra.waitsFor.size(), 1u);
  EXPECT_EQ(extra.waitsFor[0].first, victim);
  EXPECT_EQ(extra.waitsFor[0].second, BF_SUSPEND) << "the rule suspends it";
  EXPECT_EQ(extra.method, BF_TERMINATE);
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
  struct Seen {
    std::vector<int> steps, tasks, high, exclusive;
  };
  auto seen = [](cmMachine* m) {
    return Seen{spaces(m->steps_running), spaces(m->tasks_running), spaces(m->runClass("high")->used),
                spaces(m->exclusive_use)};
  };
  auto less = [](const std::vector<int>& v, int q) { return std::vector<int>{v[0], v[1] - q}; };
  UserRec* user = parked->user_rec;
  ASSERT_NE(user, nullptr);
  const std::vector<int> userSteps = spaces(user->steps_running), userTasks = spaces(user->cur_total_tasks);
  // What the booking put on its user: one running step unless the victim (its own) holds it.
  const int bookedUserSteps = std::string(k.victimUser) == "alice" ? 0 : 1;
  std::vector<Seen> before;
  for (cmMachine* m : placement) before.push_back(seen(m));
  {
    VirtualSpaceScope later(1, 1);
    coll()->virtualBooking(parked, true);
    for (size_t i = 0; i < placement.size(); i++) {
      const JobStartPreemptCollection::Booked bk = coll()->bookedOn(parked, placement[i]);
      const Seen now = seen(placement[i]);
      EXPECT_EQ(now.steps, less(before[i].steps, bk.steps)) << placement[i]->name().c_str();
      EXPECT_EQ(now.tasks, less(before[i].tasks, bk.tasks)) << placement[i]->name().c_str();
      EXPECT_EQ(now.high, less(before[i].high, bk.classUse)) << placement[i]->name().c_str();
      EXPECT_EQ(now.exclusive, less(before[i].exclusive, bk.exclusive)) << placement[i]->name().c_str();
    }
    EXPECT_EQ(spaces(user->steps_running), less(userSteps, bookedUserSteps));
    EXPECT_EQ(spaces(user->cur_total_tasks), userTasks) << "its tasks are on no owner yet";
    coll()->virtualBooking(parked, false);
  }
  for (size_t i = 0; i < placement.size(); i++) {
    const Seen now = seen(placement[i]);
    EXPECT_EQ(now.steps, before[i].steps);
    EXPECT_EQ(now.tasks, before[i].tasks);
    EXPECT_EQ(now.high, before[i].high);
    EXPECT_EQ(now.exclusive, before[i].exclusive);
  }
  EXPECT_EQ(spaces(user->steps_running), userSteps);
}

INSTANTIATE_TEST_SUITE_P(HardReckoning, BookedExtra,
                         ::testing::Values(ExtraCase{"another_class_on_its_machine", "low", "alice", 1, false},
                                           ExtraCase{"its_own_class_on_its_machine", "high", "alice", 1, false},
                                           ExtraCase{"more_tasks_than_the_victim_frees", "low", "alice", 2, false},
                                           ExtraCase{"a_machine_nothing_frees", "low", "alice", 1, true},
                                           ExtraCase{"a_victim_of_another_user", "low", "bob", 1, false},
                                           ExtraCase{"a_step_taking_its_machines_alone", "low", "alice", 1, true,
                                                     Step::NOT_SHARED}),
                         [](const ::testing::TestParamInfo<ExtraCase>& i) { return std::string(i.param.name); });

}  // namespace
