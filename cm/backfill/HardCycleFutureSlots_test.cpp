// Future slots of a waiting top dog: as the steps on a machine end, the starters, class
// initiators, consumable resources and adapter windows they free give slots for its blocks.
#include "cm/backfill/testing/HardCycleFixture.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/Allocation.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Task.h"

namespace {

using namespace hard_cycle_test;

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
    cmStep* s = idle({.number = number, .limit = runsFor, .cls = cls});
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
  hb->topDog().inits_at_delay_time = 3;
  got = slots(top, 1, &found);
  EXPECT_EQ(found, 3);
  hb->topDog().inits_at_delay_time = 0;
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
    cmStep* s = idle({.number = number, .limit = runsFor});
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

// Only machines of the step's machine map for its first node requirement give slots: the map
// handed in, else the step's own once built, else every machine. hostB and hostC each run a
// step of one task ending at +40; blocks of one.
TEST_F(HardCycleFutureSlots, OnlyMachinesOfTheStepsMapGiveSlots) {
  cmMachine* hb = onPath("hostB", 1);
  cmMachine* hc = onPath("hostC", 1);
  runningTasks(1, hb, 1, 40);
  runningTasks(2, hc, 1, 40);
  const struct {
    const char* name;
    std::vector<cmMachine*> own;  // the step's own map (none: not built)
    bool given;                   // a map handed in, of the machines in passed
    std::vector<cmMachine*> passed;
    std::vector<std::string> slotted;  // the machines that gave a slot, by name
    bool hostBRecovering;              // only the gang scheduler leaves such a machine out
  } cases[] = {
      {"no map", {}, false, {}, {"hostB", "hostC"}, false},
      {"own map of hostC", {hc}, false, {}, {"hostC"}, false},
      {"own map of hostB", {hb}, false, {}, {"hostB"}, false},
      {"map handed in wins over the own one", {hc}, true, {hb}, {"hostB"}, false},
      {"empty map handed in", {}, true, {}, {}, false},
      {"a recovering machine still gives slots", {}, false, {}, {"hostB", "hostC"}, true},
  };
  Plan pt;
  pt.number = 9;
  cmStep* top = idle(pt);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto mapOf = [](const std::vector<cmMachine*>& ms) {
      BitVector v(64);
      for (cmMachine* m : ms) v.set(m->machine_index);
      return v;
    };
    top->vectorMap().per_node.clear();
    if (!k.own.empty()) top->vectorMap().per_node.push_back(mapOf(k.own));
    const BitVector passed = mapOf(k.passed);
    hb->recovery_initiators = k.hostBRecovering ? 1 : 0;
    Slot* head = nullptr;
    const int found =
        c_->scheduler()->get_future_machine_slots(&head, top, top->nodes.at(0), 1, k.given ? &passed : nullptr);
    hb->recovery_initiators = 0;
    std::vector<std::string> names;
    for (Slot* s = head; s != nullptr; s = s->next) names.push_back(s->machine->name().c_str());
    if (head != nullptr) head->delete_list();
    EXPECT_EQ(found, static_cast<int>(names.size()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, k.slotted) << log();
  }
  top->vectorMap().per_node.clear();
}

// The adapters count too: a block fits only where the machine's adapters serve it once the
// windows of the steps ended so far are free again. hostB: 6 starters and a switch adapter;
// step 1 (2 tasks, ends at +30) asks no adapter, step 2 (1 task, ends at +60) holds a window.
// The top dog asks one user-space window per task, blocks of one.
struct FutureAdapterCase {
  const char* name;
  int windows;                             // of the adapter
  bool asks;                               // the top dog asks for a window
  int held;                                // topDog().inits_at_delay_time on hostB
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
  hb->topDog().inits_at_delay_time = k.held;
  int found = 0;
  const std::vector<Got> got = slots(top, 1, &found);
  hb->topDog().inits_at_delay_time = 0;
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
