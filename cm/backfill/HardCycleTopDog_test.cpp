// The top dog's start over the space of what ends (running steps and reservations), and what a
// later step must leave it there: starters, consumable memory, adapter windows and floating
// resources.
#include "cm/backfill/testing/HardCycleFixture.h"

#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "lib/ResourceAmount.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Task.h"

namespace {

using namespace hard_cycle_test;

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
  cmStep* s = idle({.number = 4});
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
    cmStep* s = idle({.number = number, .limit = limit, .tasks = tasks});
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
    cmStep* s = idle({.number = number, .limit = limit, .tasks = 2});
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
    cmStep* s = idle({.number = number, .limit = limit, .tasks = tasks});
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
