// The placement search's working records: the free-task list's order, the share's copy and
// the CPU and adapter usages a share holds and hands on.
#include "cm/core/Allocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/CmMachine.h"
#include "lib/BitArray.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/GfPartition.h"
#include "qvapi/model/MachineUsage.h"

namespace {

// Flattens the list so that it can be compared with a table row in one step; a null head gives an
// empty vector.
std::vector<int> freeTasks(const Machine_Tasks* head) {
  std::vector<int> out;
  for (const Machine_Tasks* at = head; at != nullptr; at = at->next) out.push_back(at->free_tasks);
  return out;
}

struct InsertCase {
  const char* name;
  std::vector<int> before;
  int added;
  std::vector<int> after;
  int position;  // where the new element lands
};

class MachineTasksInsert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(MachineTasksInsert, MostFreeFirstAndEqualCountsInInsertionOrder) {
  const InsertCase& k = GetParam();
  Machine_Tasks* head = nullptr;
  // The starting list is built with order_insert as well, so each row's before is given in the
  // order the list should end up with.
  for (int f : k.before) {
    auto* e = new Machine_Tasks;
    e->free_tasks = f;
    e->order_insert(&head);
  }
  auto* added = new Machine_Tasks;
  added->free_tasks = k.added;
  // The other elements keep a null allocation, so delete_list meets both kinds.
  added->allocation = new Machine_Allocation;
  added->order_insert(&head);
  EXPECT_EQ(freeTasks(head), k.after);
  // Found by address, because the counts cannot show it: 8, 4, 4, 4 reads the same wherever the
  // new 4 went.
  int position = 0;
  for (Machine_Tasks* at = head; at != nullptr && at != added; at = at->next) position++;
  EXPECT_EQ(position, k.position);
  head->delete_list();
}

// The rows cover both ends, the empty list and ties. A 6 put into 6, 2 passes the equal head and
// stops before the 2, so it lands at position 1.
INSTANTIATE_TEST_SUITE_P(Table, MachineTasksInsert,
                         ::testing::Values(InsertCase{"equal_goes_after_its_equals", {8, 4, 4}, 4, {8, 4, 4, 4}, 3},
                                           InsertCase{"most_becomes_the_head", {8, 4, 4}, 9, {9, 8, 4, 4}, 0},
                                           InsertCase{"least_goes_last", {8, 4}, 1, {8, 4, 1}, 2},
                                           InsertCase{"into_an_empty_list", {}, 5, {5}, 0},
                                           InsertCase{"equal_to_the_head", {6, 2}, 6, {6, 6, 2}, 1}),
                         [](const ::testing::TestParamInfo<InsertCase>& i) { return std::string(i.param.name); });

TEST(MachineAllocation, AssignmentKeepsTheTargetsMaxTasks) {
  Machine_Allocation from, to;
  from.tasks = 3;
  from.pref_level = -2;
  from.rset_instances = 2;
  // The two maxima differ so that the check can tell a kept 4 from a copied 7.
  from.max_tasks = 7;
  to.max_tasks = 4;
  to = from;
  EXPECT_EQ(to.tasks, 3);
  EXPECT_EQ(to.pref_level, -2);
  EXPECT_EQ(to.rset_instances, 2);
  EXPECT_EQ(to.max_tasks, 4);
}

// Usages the test holds one reference on, so their counts can be read after the share lets go.
struct Held {
  std::vector<CpuUsage*> cpus;
  std::vector<QvAdapterUsage*> adapters;
  Held(int cpus, const std::vector<const char*>& adapterNames) {
    for (int i = 0; i < cpus; i++) {
      BitArray b;
      b.set(i);
      // The parameter cpus hides the member of that name, hence this->. Each usage has a CPU
      // number of its own, so no two are alike.
      this->cpus.push_back(new CpuUsage(b));
      this->cpus.back()->get_ref(nullptr);
    }
    for (const char* name : adapterNames) {
      auto* u = new QvAdapterUsage();
      u->adapterName = name;
      u->protocol = "MPI";
      u->ipMode = 0;
      u->windows = 2;
      u->memory = 4096;
      // Numbers the usages 0, 1, 2 and so on, which tells apart two that share an adapter name.
      u->instance = static_cast<int>(adapters.size());
      u->interfaceAddress = "10.0.0.1";
      u->get_ref(nullptr);
      adapters.push_back(u);
    }
  }
  ~Held() {
    for (CpuUsage* u : cpus) u->rel_ref(nullptr);
    for (QvAdapterUsage* u : adapters) u->rel_ref(nullptr);
  }
  // A copy would release the same references a second time in its destructor.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // The references beyond the test's own.
  std::vector<int> cpuRefs() const {
    std::vector<int> out;
    // Takes off the test's own reference, so 0 means that nobody else holds the usage.
    for (CpuUsage* u : cpus) out.push_back(u->display_ref() - 1);
    return out;
  }
  std::vector<int> adapterRefs() const {
    std::vector<int> out;
    for (QvAdapterUsage* u : adapters) out.push_back(u->display_ref() - 1);
    return out;
  }
  // Answers bare pointers in the order asked for, without new references; whoever stores them
  // takes its own.
  std::vector<CpuUsage*> someCpus(std::initializer_list<int> at) const {
    std::vector<CpuUsage*> out;
    for (int i : at) out.push_back(cpus[static_cast<size_t>(i)]);
    return out;
  }
  std::vector<QvAdapterUsage*> someAdapters(std::initializer_list<int> at) const {
    std::vector<QvAdapterUsage*> out;
    for (int i : at) out.push_back(adapters[static_cast<size_t>(i)]);
    return out;
  }
};

// New usages go in front; the next hand-out gives the newest, and every reference the share
// took is given back once it and the machine usage are gone.
TEST(MachineAllocationUsages, NewUsagesGoInFrontAndCountTwoHandsOutTheTwoNewest) {
  Held h(4, {});
  {
    Machine_Allocation share;
    share.addUsages(h.someCpus({0, 1}), {}, 2, 0);
    share.addUsages(h.someCpus({2, 3}), {}, 3, -2);
    // The second batch goes in front as a block and keeps its own order, 2 before 3.
    EXPECT_EQ(share.cpu_usages, h.someCpus({2, 3, 0, 1}));
    // The later call's 3 replaces the 2; a sum would give 5.
    EXPECT_EQ(share.rset_instances, 3);
    EXPECT_EQ(share.pref_level, -2);
    EXPECT_EQ(h.cpuRefs(), (std::vector<int>{1, 1, 1, 1}));
    auto* usage = new NodeMachineUsage("hostA");
    usage->get_ref(nullptr);
    share.assignUsages(usage, 2);
    ASSERT_EQ(usage->cpuUsages.count(), 2);
    EXPECT_EQ(usage->cpuUsages.at(0), h.cpus[2]);
    EXPECT_EQ(usage->cpuUsages.at(1), h.cpus[3]);
    EXPECT_EQ(share.cpu_usages, h.someCpus({0, 1}));
    // The handed-out ones are the machine usage's now, the rest still the share's.
    EXPECT_EQ(h.cpuRefs(), (std::vector<int>{1, 1, 1, 1}));
    // A second hand-out replaces the machine usage's CPU usages with the next ones.
    share.assignUsages(usage, 2);
    ASSERT_EQ(usage->cpuUsages.count(), 2);
    EXPECT_EQ(usage->cpuUsages.at(0), h.cpus[0]);
    EXPECT_TRUE(share.cpu_usages.empty());
    // Usages 2 and 3 fell to 0 when the second hand-out cleared the machine usage's list. Usages 0
    // and 1 moved from the share to the machine usage and so still count 1.
    EXPECT_EQ(h.cpuRefs(), (std::vector<int>{1, 1, 0, 0}));
    usage->rel_ref(nullptr);
  }
  EXPECT_EQ(h.cpuRefs(), (std::vector<int>{0, 0, 0, 0}));
}

// Null entries keep their place in a sequence but hold nothing.
TEST(MachineAllocationUsages, NullEntriesTakeNoReferenceAndGiveNoneBack) {
  Held h(1, {});
  auto* usage = new NodeMachineUsage("hostA");
  usage->get_ref(nullptr);
  {
    Machine_Allocation share;
    share.addUsages({nullptr, h.cpus[0]}, {nullptr}, 2, 0);
    EXPECT_EQ(share.cpu_usages.size(), 2u);
    EXPECT_EQ(h.cpuRefs(), std::vector<int>{1});
    // A hand-out counts positions, not usages: the one position taken is the null, so the machine
    // usage gets nothing and CPU usage 0 moves to the front.
    share.assignUsages(usage, 1);
    EXPECT_EQ(usage->cpuUsages.count(), 0);
    EXPECT_EQ(share.cpu_usages, h.someCpus({0}));
    // The null adapter entry is used up in the same way. The share has no machine here, and none
    // is needed because a null entry is skipped before the adapter lookup.
    EXPECT_TRUE(share.adapter_usages.empty());
  }
  EXPECT_EQ(h.cpuRefs(), std::vector<int>{0});
  usage->rel_ref(nullptr);
}

TEST(MachineAllocationUsages, AssignmentKeepsMaxTasksAndBalancesBothSetsOfReferences) {
  Held h(3, {"sn0", "sn1"});
  {
    Machine_Allocation from, to;
    from.tasks = 2;
    from.max_tasks = 9;
    from.addUsages(h.someCpus({0, 1}), h.someAdapters({0}), 2, -3);
    to.max_tasks = 4;
    to.addUsages(h.someCpus({2}), h.someAdapters({1}), 1, 0);
    // Takes a second reference on CPU usages 0 and 1 and on adapter usage 0, and gives back the
    // target's reference on CPU usage 2 and adapter usage 1.
    to = from;
    EXPECT_EQ(to.max_tasks, 4);
    EXPECT_EQ(to.tasks, 2);
    EXPECT_EQ(to.pref_level, -3);
    EXPECT_EQ(to.rset_instances, 2);
    EXPECT_EQ(to.cpu_usages, from.cpu_usages);
    EXPECT_EQ(to.adapter_usages, from.adapter_usages);
    // Each share holds one reference on what it names; the target's old usages are free.
    EXPECT_EQ(h.cpuRefs(), (std::vector<int>{2, 2, 0}));
    EXPECT_EQ(h.adapterRefs(), (std::vector<int>{2, 0}));
    // Assigning what it already holds changes no count; a copy holds its own.
    Machine_Allocation copy(to);
    // The copy has raised the shared counts from 2 to 3. The assignment lifts them to 4 while it
    // takes the new references and returns them to 3 when it releases the old ones.
    to = copy;
    // The copy constructor does carry max_tasks over, and to had kept its 4 through the earlier
    // assignment.
    EXPECT_EQ(copy.max_tasks, 4);
    EXPECT_EQ(h.cpuRefs(), (std::vector<int>{3, 3, 0}));
    EXPECT_EQ(h.adapterRefs(), (std::vector<int>{3, 0}));
  }
  EXPECT_EQ(h.cpuRefs(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(h.adapterRefs(), (std::vector<int>{0, 0}));
}

struct ScrubCase {
  const char* name;
  int tasks;
  int cpus;
  int adapters;
  // The smaller of tasks and the number held, worked out for each sequence by itself.
  size_t keptCpus;
  size_t keptAdapters;
};

class MachineAllocationScrub : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(MachineAllocationScrub, KeepsTheFirstTasksUsagesOfEachAndReleasesTheRest) {
  const ScrubCase& k = GetParam();
  // All adapter usages can bear one name, as the scrub goes by position and looks up no adapter.
  std::vector<const char*> names(static_cast<size_t>(k.adapters), "sn0");
  Held h(k.cpus, names);
  Machine_Allocation share;
  share.tasks = k.tasks;
  // The share is given every usage, so each count stands at 1 before the scrub.
  share.addUsages(h.cpus, h.adapters, k.cpus, 0);
  share.scrubUsages();
  EXPECT_EQ(share.cpu_usages, std::vector<CpuUsage*>(h.cpus.begin(), h.cpus.begin() + k.keptCpus));
  EXPECT_EQ(share.adapter_usages,
            std::vector<QvAdapterUsage*>(h.adapters.begin(), h.adapters.begin() + k.keptAdapters));
  // Read while the share is still alive: a kept usage shows the share's reference, a released one
  // shows none.
  for (size_t i = 0; i < h.cpus.size(); i++) EXPECT_EQ(h.cpuRefs()[i], i < k.keptCpus ? 1 : 0) << "cpu " << i;
  for (size_t i = 0; i < h.adapters.size(); i++)
    EXPECT_EQ(h.adapterRefs()[i], i < k.keptAdapters ? 1 : 0) << "adapter " << i;
}

// With 2 tasks, 4 CPU usages and 3 adapter usages both sequences are cut to 2. With 5 tasks, 2 and
// 1 stay as they are, so a short sequence is not padded.
INSTANTIATE_TEST_SUITE_P(Table, MachineAllocationScrub,
                         ::testing::Values(ScrubCase{"more_than_tasks", 2, 4, 3, 2, 2},
                                           ScrubCase{"exactly_tasks", 3, 3, 3, 3, 3},
                                           ScrubCase{"fewer_than_tasks", 5, 2, 1, 2, 1},
                                           ScrubCase{"one_task", 1, 3, 0, 1, 0}),
                         [](const ::testing::TestParamInfo<ScrubCase>& i) { return std::string(i.param.name); });

// Adapter usages go to the machine's switch adapters of their names, its own or those its
// managers manage, as copies; one whose adapter the machine no longer has makes none and
// still leaves the share.
class MachineAllocationAdapters : public ::testing::Test {
 protected:
  // Builds the cases the lookup must tell apart: sn0 is a switch adapter of the machine itself,
  // en0 is no switch adapter, and sn1 can be reached just through its manager.
  void SetUp() override {
    machine_ = new cmMachine();
    machine_->get_ref("test");
    machine_->setName("hostA");
    sn0_ = new QvSwitchAdapter("sn0", "switch");
    machine_->addAdapter(sn0_);
    machine_->addAdapter(new QvAdapter("en0", "ethernet"));
    auto* manager = new QvAdapterManager("mgr", "switch");
    sn1_ = new QvSwitchAdapter("sn1", "switch");
    manager->manage(sn1_);
    machine_->addAdapter(manager);
    usage_ = new NodeMachineUsage("hostA");
    usage_->get_ref(nullptr);
  }
  void TearDown() override {
    // The machine usage names adapters of the machine, so it goes before the machine does.
    usage_->rel_ref(nullptr);
    machine_->rel_ref("test");
  }
  cmMachine* machine_ = nullptr;
  // Plain pointers for comparison, with no reference of the test's own; they are good while
  // machine_ lives.
  QvSwitchAdapter* sn0_ = nullptr;
  QvSwitchAdapter* sn1_ = nullptr;
  NodeMachineUsage* usage_ = nullptr;
};

TEST_F(MachineAllocationAdapters, EachUsageGoesToItsSwitchAdapterAndAMissingOneIsSkipped) {
  // A hand-out of 4 covers sn1, gone, en0 and the first sn0. Two of these find a switch adapter,
  // and the second sn0 lies beyond the hand-out.
  Held h(0, {"sn1", "gone", "en0", "sn0", "sn0"});
  {
    Machine_Allocation share;
    share.machine = machine_;
    share.addUsages({}, h.adapters, 5, 0);
    share.assignUsages(usage_, 4);
    // sn1 (managed) and sn0 (the machine's own) get a usage; the vanished adapter and the
    // plain adapter of the same name as a usage get none.
    ASSERT_EQ(usage_->adapters.count(), 2);
    ASSERT_EQ(usage_->adapterUsages.count(), 2);
    EXPECT_EQ(usage_->adapters.at(0), sn1_);
    EXPECT_EQ(usage_->adapters.at(1), sn0_);
    for (int i = 0; i < 2; i++) {
      auto* added = dynamic_cast<QvAdapterUsage*>(usage_->adapterUsages.at(i));
      ASSERT_NE(added, nullptr);
      // The copies come from positions 0 and 3, since positions 1 and 2 made no usage.
      const QvAdapterUsage* stored = h.adapters[i == 0 ? 0 : 3];
      EXPECT_NE(added, stored) << "a copy, not the stored usage";
      EXPECT_EQ(added->adapterName, stored->adapterName);
      EXPECT_EQ(added->protocol, "MPI");
      EXPECT_EQ(added->ipMode, 0);
      EXPECT_EQ(added->windows, 2);
      EXPECT_EQ(added->memory, 4096u);
      // The instance proves which sn0 was copied: position 3 carries instance 3, position 4
      // carries 4.
      EXPECT_EQ(added->instance, stored->instance);
      EXPECT_EQ(added->interfaceAddress, "10.0.0.1");
    }
    // All four left the share with their references, found or not; the fifth stays.
    EXPECT_EQ(share.adapter_usages, h.someAdapters({4}));
    EXPECT_EQ(h.adapterRefs(), (std::vector<int>{0, 0, 0, 0, 1}));
  }
  // The share's destructor gave back the fifth usage, which was never handed out.
  EXPECT_EQ(h.adapterRefs(), (std::vector<int>{0, 0, 0, 0, 0}));
}

std::vector<int> times(const Slot* head) {
  std::vector<int> out;
  for (const Slot* at = head; at != nullptr; at = at->next) out.push_back(at->time);
  return out;
}

// Goes through order_insert, so the result is sorted whatever the order of times. The caller frees
// it with delete_list.
Slot* slotList(const std::vector<int>& times) {
  Slot* head = nullptr;
  for (int t : times) {
    auto* s = new Slot;
    s->time = t;
    s->order_insert(&head);
  }
  return head;
}

// By time, equal times in insertion order: a new 5 goes after both 5s, a 3 becomes the head.
TEST(Slot, OrderInsertKeepsEqualTimesInInsertionOrder) {
  Slot* head = slotList({5, 5, 9});
  auto* five = new Slot;
  five->time = 5;
  // A mark: the other slots have prefer 0, so the new 5 can be found among its equals.
  five->prefer = 1;
  five->order_insert(&head);
  EXPECT_EQ(times(head), (std::vector<int>{5, 5, 5, 9}));
  // Third from the head, behind both older 5s and ahead of the 9.
  EXPECT_EQ(head->next->next->prefer, 1);
  auto* three = new Slot;
  three->time = 3;
  three->order_insert(&head);
  EXPECT_EQ(head, three);
  head->delete_list();
}

// count is the bound passed in and kept is what remains, at most count + 1 times.
struct BoundCase {
  const char* name;
  std::vector<int> list;
  int count;
  int freed;
  std::vector<int> kept;
};

class SlotWithinBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SlotWithinBound, KeepsCountPlusOne) {
  const BoundCase& k = GetParam();
  // No row has an empty list, as within_bound needs at least one slot.
  Slot* head = slotList(k.list);
  EXPECT_EQ(Slot::within_bound(&head, k.count), k.freed);
  EXPECT_EQ(times(head), k.kept);
  head->delete_list();
}

// For five slots and count 2 three stay and two are freed. For a single slot and count 3 the walk
// runs off the end, which frees nothing and answers 0.
INSTANTIATE_TEST_SUITE_P(Table, SlotWithinBound,
                         ::testing::Values(BoundCase{"count_0_keeps_the_head", {1, 2, 3}, 0, 2, {1}},
                                           BoundCase{"exactly_count_plus_one", {1, 2}, 1, 0, {1, 2}},
                                           BoundCase{"shorter", {1}, 3, 0, {1}},
                                           BoundCase{"frees_the_tail", {1, 2, 3, 4, 5}, 2, 2, {1, 2, 3}}),
                         [](const ::testing::TestParamInfo<BoundCase>& i) { return std::string(i.param.name); });

TEST(Slot, FindDeleteUnlinksTheFirstOfTheMachine) {
  Slot* head = slotList({1, 2, 3});
  auto* m = reinterpret_cast<cmMachine*>(&head);  // an address only; never read
  head->next->machine = m;
  head->next->next->machine = m;
  Slot::find_delete(&head, m);
  // The slot of time 3 names the same machine and stays, because one call removes one slot.
  EXPECT_EQ(times(head), (std::vector<int>{1, 3}));
  Slot::find_delete(&head, nullptr);  // the head's machine is null: the head goes
  EXPECT_EQ(times(head), (std::vector<int>{3}));
  head->delete_list();
}

// By end time, equal times in insertion order, as the slot list.
TEST(StepTask, OrderInsertKeepsEqualEndTimesInInsertionOrder) {
  Step_Task* head = nullptr;
  // These three keep initiators at 0, so the 7 set below marks the new element.
  for (int t : {5, 5, 9}) {
    auto* e = new Step_Task;
    e->end_time = t;
    e->order_insert(&head);
  }
  auto* five = new Step_Task;
  five->end_time = 5;
  five->initiators = 7;
  five->order_insert(&head);
  auto* three = new Step_Task;
  three->end_time = 3;
  three->order_insert(&head);
  std::vector<int> ends;
  for (Step_Task* at = head; at != nullptr; at = at->next) ends.push_back(at->end_time);
  EXPECT_EQ(ends, (std::vector<int>{3, 5, 5, 5, 9}));
  EXPECT_EQ(head, three);
  // Index 3 of 3, 5, 5, 5, 9: the new 5 stands behind the two older ones.
  EXPECT_EQ(head->next->next->next->initiators, 7);
  head->delete_list();
}

// A whole placement: its shares (with the usages they hold), slot lists and the partition
// reference all go with it, and nothing more.
class AccumulatorRecord : public ::testing::Test {
 protected:
  // The test holds a reference on both machines itself, because shares and accumulators do not own
  // the machines they name.
  void SetUp() override {
    master_ = new cmMachine();
    master_->get_ref("test");
    master_->setName("master");
    master_->setFlag(cmMachine::MASTER_ONLY);
    worker_ = new cmMachine();
    worker_->get_ref("test");
    worker_->setName("worker");
  }
  void TearDown() override {
    master_->rel_ref("test");
    worker_->rel_ref("test");
  }
  // Once the share is filed in an accumulator, the accumulator deletes it and the test must not.
  static Machine_Allocation* share(cmMachine* m, int tasks) {
    auto* a = new Machine_Allocation;
    a->machine = m;
    a->tasks = tasks;
    return a;
  }
  cmMachine* master_ = nullptr;
  cmMachine* worker_ = nullptr;
};

TEST_F(AccumulatorRecord, ASizeThreeAccumulatorGivesBackOnePartitionReferenceAndItsShares) {
  auto* partition = new GfPartition();
  partition->get_ref(nullptr);
  Held h(3, {"sn0"});
  {
    Accumulator acc(3);
    EXPECT_EQ(acc.max_nodes, 3);
    EXPECT_EQ(acc.taskCount(), 0);
    EXPECT_EQ(acc.partition, nullptr);
    // The field is a bare pointer and the destructor gives back one reference, so one is taken for
    // it here. With the test's own that makes 2.
    partition->get_ref(nullptr);
    acc.partition = partition;
    Machine_Allocation* a = share(worker_, 2);
    a->addUsages(h.someCpus({0, 1}), h.someAdapters({0}), 2, 0);
    acc.addShare(0, a);
    Machine_Allocation* b = share(worker_, 1);
    b->addUsages(h.someCpus({2}), {}, 1, -2);
    // Put in directly, since addShare files into run_list alone. The two shares and the slot use
    // entries 0, 2 and 1, so the destructor must visit all three to free everything.
    acc.non_pref_list[2].insert_last(b);
    auto* slot = new Slot;
    slot->time = 4;
    // The entry itself is the list head, null until this first insert.
    slot->order_insert(&acc.slots[1]);
    EXPECT_EQ(h.cpuRefs(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(partition->display_ref(), 2);
  }
  // One reference went with the accumulator; the test's own is left.
  EXPECT_EQ(partition->display_ref(), 1);
  EXPECT_EQ(h.cpuRefs(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(h.adapterRefs(), (std::vector<int>{0}));
  partition->rel_ref(nullptr);
}

TEST_F(AccumulatorRecord, AMasterOnlyMachinesShareGoesFirstAndOthersLast) {
  Accumulator acc(2);
  Machine_Allocation* w1 = share(worker_, 1);
  Machine_Allocation* m = share(master_, 1);
  Machine_Allocation* w2 = share(worker_, 2);
  // The master's share is filed between the two workers' shares, so its first place can come from
  // the flag and not from the order of the calls.
  acc.addShare(1, w1);
  acc.addShare(1, m);
  acc.addShare(1, w2);
  std::vector<Machine_Allocation*> order;
  UiList<Machine_Allocation>::cursor_t at = nullptr;
  while (Machine_Allocation* s = acc.run_list[1].next(at)) order.push_back(s);
  EXPECT_EQ(order, (std::vector<Machine_Allocation*>{m, w1, w2}));
  // The shares were filed under node requirement 1, so entry 0 stays empty.
  EXPECT_EQ(acc.run_list[0].count(), 0);
  acc.incrementTaskCount(3);
  acc.incrementTaskCount(1);
  // Increments add up, 3 + 1 = 4, while setTaskCount below replaces the sum.
  EXPECT_EQ(acc.taskCount(), 4);
  acc.setTaskCount(1);
  EXPECT_EQ(acc.taskCount(), 1);
}

// The scrub after a blocking or packing placement reaches every share of both lists of every
// node requirement.
TEST_F(AccumulatorRecord, TraversalScrubsEveryShareOfBothListsOfEachNode) {
  Held h(6, {});
  Accumulator acc(3);
  std::vector<Machine_Allocation*> all;
  // Entry 1 is left empty, so the traversal also has to get past lists without shares.
  for (int node : {0, 2}) {
    Machine_Allocation* chosen = share(worker_, 1);
    // Node 0 gets CPU usages 0, 1 and, in its other share, 3; node 2 gets 2, 3 and 5. Usage 3 is
    // thus held by two shares, and usage 4 by none.
    chosen->addUsages(h.someCpus({node, node + 1}), {}, 2, 0);
    acc.addShare(node, chosen);
    // Zero tasks: the scrub must leave this share no usage at all.
    Machine_Allocation* other = share(worker_, 0);
    other->addUsages(h.someCpus({node + 3}), {}, 1, -2);
    acc.non_pref_list[node].insert_last(other);
    all.push_back(chosen);
    all.push_back(other);
  }
  // Wraps the member function so that the traversal calls scrubUsages on each share it visits.
  GenericFunctor<Machine_Allocation> scrub(&Machine_Allocation::scrubUsages);
  EXPECT_EQ(acc.traverseMachineAllocations(&scrub), 0);
  std::vector<size_t> kept;
  for (Machine_Allocation* a : all) kept.push_back(a->cpu_usages.size());
  // In filing order, chosen then other for each node: one task keeps one usage and no task keeps
  // none.
  EXPECT_EQ(kept, (std::vector<size_t>{1, 0, 1, 0}));
  // Usages 0 and 2 stay with the chosen shares; the rest were given back.
  EXPECT_EQ(h.cpuRefs(), (std::vector<int>{1, 0, 1, 0, 0, 0}));
}

TEST(BackfillRecord, TheMapIsMadeClearForEachNodeAndMadeAgainOnReallocation) {
  Backfill record("test", 2, 70);
  ASSERT_EQ(record.max_nodes, 2);
  ASSERT_EQ(record.vector_map.size(), 2u);
  for (const BitVector& v : record.vector_map) {
    EXPECT_EQ(v.length(), 70);
    EXPECT_EQ(v.ones(), 0);
  }
  // Sets the highest machine number the first map has room for, so the checks below would show a
  // bit that survived.
  record.vector_map[1] += 69;
  // Both sizes change, more node requirements and fewer machines, so old entries can be kept in
  // neither direction.
  record.reallocate_vector_map_to_run(3, 10);
  ASSERT_EQ(record.max_nodes, 3);
  ASSERT_EQ(record.vector_map.size(), 3u);
  for (const BitVector& v : record.vector_map) {
    EXPECT_EQ(v.length(), 10);
    EXPECT_EQ(v.ones(), 0);
  }
}

}  // namespace
