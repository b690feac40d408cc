// The task instances and machine usage views a query answer shows of a step: the CPU sets of
// an instance and of a node's machine usage travel (queries only for the usage's lists), the
// wire form of records without them stays as it was, and the build places instances on the
// nodes' tasks with their windows and CPUs.
#include "qvapi/machine/StepQueryInstances.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/base/RouteWord.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/TaskInstance.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

// The two route words a query answer travels under, one per sender. What a record puts on the wire
// depends on the word in force, so the wire tests run under both and hold the results against
// kDispatch.
constexpr unsigned kQueryAnswer = routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs);
constexpr unsigned kScheddAnswer = routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs);
constexpr unsigned kDispatch = 0x22000000u;

// Builds a CPU set from loose numbers; order and repeats make no difference, since each number
// only sets its bit.
BitArray cpus(std::initializer_list<int> ids) {
  BitArray b;
  for (int i : ids) b.set(i);
  return b;
}

// A null pointer and a context of another type both give the marker text, because dynamic_cast
// answers null for each. A failed expectation then prints something readable instead of crashing
// on a missing CPU set.
string textOf(Context* c) {
  auto* u = dynamic_cast<CpuUsage*>(c);
  return u != nullptr ? string(*u) : string("(not a CPU usage)");
}

// Encodes c alone under the given route word and copies the bytes out before the stream goes away.
// Two results can be compared directly to show that a record's wire form did not change.
template <class T>
std::string bytesOf(T& c, unsigned word) {
  MemoryStream out;
  RouteWordScope scope(out, word);
  Element* e = &c;
  EXPECT_TRUE(out.route(e));
  return std::string(out.bytes(), out.bytes() + out.size());
}

// Encodes the number through the same kind of stream, so the search needs no knowledge of how an
// int looks on the wire. A hit says only that the byte pattern occurs somewhere in the record, at
// whatever offset.
bool holds(const std::string& bytes, int number) {
  MemoryStream probe;
  int n = number;
  probe.route(n);
  return bytes.find(std::string(probe.bytes(), probe.bytes() + probe.size())) != std::string::npos;
}

class QueryRecordsWire : public ::testing::Test {
 protected:
  // Runs before each test, so both registrations are repeated within one process. The round trips
  // below rebuild adapters and CPU usages from bytes and rely on it.
  void SetUp() override {
    QvAdapter::registerRouting();
    CpuUsage::registerRouting();
  }
};

TEST_F(QueryRecordsWire, AnInstancesCpusComeBackInQueriesAndDispatch) {
  // Dispatch is in this list on purpose: an instance's own CPU set travels there too, unlike the
  // lists of a machine usage tested further down.
  for (unsigned word : {kQueryAnswer, kScheddAnswer, kDispatch}) {
    SCOPED_TRACE(word);
    TaskInstance ti;
    ti.taskId = 3;
    ti.machine = "ex1";
    ti.cpuUsage.set(new CpuUsage(cpus({0, 1, 2, 5})));
    TaskInstance* back = model_test::roundTrip(ti, word);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(textOf(back->cpuUsage.get()), "0-2,5");
    // Gives up the reference the round trip took under this label; every decoded record in these
    // tests ends this way.
    back->rel_ref("roundTrip");
  }
}

TEST_F(QueryRecordsWire, RecordsWithoutCpusOrAdaptersKeepTheirBytes) {
  TaskInstance bare;
  bare.taskId = 3;
  bare.machine = "ex1";
  // The baseline. The same object is encoded again after a CPU set was put in and taken out, and
  // must give exactly these bytes, so an absent set adds nothing, not even an empty field.
  const std::string before = bytesOf(bare, kQueryAnswer);
  EXPECT_FALSE(holds(before, QV_SPEC_TI_CPU_USAGE));
  bare.cpuUsage.set(new CpuUsage(cpus({4})));
  EXPECT_TRUE(holds(bytesOf(bare, kQueryAnswer), QV_SPEC_TI_CPU_USAGE));
  bare.cpuUsage.set(nullptr);
  EXPECT_EQ(bytesOf(bare, kQueryAnswer), before);

  NodeMachineUsage u("ex1");
  u.count = 2;
  const std::string plain = bytesOf(u, kQueryAnswer);
  // The count of 2 is set, yet none of the three list fields may appear while their lists are
  // empty.
  for (int spec : {QV_SPEC_NMU_ADAPTERS, QV_SPEC_NMU_ADAPTER_USAGES, QV_SPEC_NMU_CPU_USAGES})
    EXPECT_FALSE(holds(plain, spec)) << spec;
}

TEST_F(QueryRecordsWire, AMachineUsagesViewTravelsInQueryAnswersOnly) {
  NodeMachineUsage u("ex1");
  u.count = 2;
  u.adapters.append(new QvSwitchAdapter("sn0", "switch"));
  auto* au = new QvAdapterUsage();
  au->adapterName = "sn0";
  au->windowIds = {4, 5};
  u.adapterUsages.append(au);
  u.cpuUsages.append(new CpuUsage(cpus({0, 1})));
  u.cpuUsages.append(new CpuUsage(cpus({2, 3})));
  // Both answer routes must bring back the lists complete and in order: windows 4 and 5 in one
  // usage, CPU sets 0-1 and then 2-3.
  for (unsigned word : {kQueryAnswer, kScheddAnswer}) {
    SCOPED_TRACE(word);
    NodeMachineUsage* back = model_test::roundTrip(u, word);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count, 2);
    ASSERT_EQ(back->adapters.count(), 1);
    ASSERT_EQ(back->adapterUsages.count(), 1);
    auto* a = dynamic_cast<QvAdapter*>(back->adapters.at(0));
    ASSERT_NE(a, nullptr);
    // Shows that the adapter came back as a switch adapter and not merely as some adapter.
    EXPECT_TRUE(a->isA(QV_ADAPTER_SWITCH));
    auto* bu = dynamic_cast<QvAdapterUsage*>(back->adapterUsages.at(0));
    ASSERT_NE(bu, nullptr);
    EXPECT_EQ(bu->windowIds, (std::vector<int>{4, 5}));
    ASSERT_EQ(back->cpuUsages.count(), 2);
    EXPECT_EQ(textOf(back->cpuUsages.at(0)), "0-1");
    EXPECT_EQ(textOf(back->cpuUsages.at(1)), "2-3");
    back->rel_ref("roundTrip");
  }
  // The same filled usage under the dispatch word: the count still arrives, while all three lists
  // come back empty.
  NodeMachineUsage* dispatched = model_test::roundTrip(u, kDispatch);
  ASSERT_NE(dispatched, nullptr);
  EXPECT_EQ(dispatched->count, 2);
  EXPECT_EQ(dispatched->adapters.count(), 0);
  EXPECT_EQ(dispatched->adapterUsages.count(), 0);
  EXPECT_EQ(dispatched->cpuUsages.count(), 0);
  dispatched->rel_ref("roundTrip");
}

// A CPU list is taken whole or not at all. Each case starts from a set holding only CPU 7, so "7"
// afterwards proves that a refused list changed nothing: {1, -2} fails and does not leave CPU 1
// behind. An empty list is valid and clears the set. kMaxCpus itself is refused, which makes
// kMaxCpus - 1 the highest number accepted.
TEST_F(QueryRecordsWire, ACpuListThatIsNotCpuNumbersIsRefused) {
  struct Case {
    const char* what;
    std::vector<int> ids;
    int rc;
    const char* after;
  } cases[] = {
      {"CPU numbers", {1, 3, 4}, 0, "1,3-4"},
      {"a negative number", {1, -2}, -1, "7"},
      {"a number past the last CPU", {CpuManager::kMaxCpus}, -1, "7"},
      {"no CPUs", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CpuUsage u(cpus({7}));
    Element* e = Element::allocate_array(QV_INTEGER, c.ids);
    EXPECT_EQ(u.do_insert(CpuUsage::kCpusSpec, e), c.rc);
    // Released before the set is read, so the usage must hold the numbers itself and not lean on
    // the element.
    e->deallocate();
    EXPECT_EQ(string(u), c.after);
  }
  CpuUsage u(cpus({7}));
  // The text looks like the printed form of a CPU set, but the field takes an integer array, so
  // the element's type alone gets it refused.
  Element* text = Element::allocate_string("0-3");
  EXPECT_EQ(u.do_insert(CpuUsage::kCpusSpec, text), -1);
  text->deallocate();
  EXPECT_EQ(string(u), "7");
}

// A parallel step: one node of two tasks per machine (a master task and two tasks of two
// instances each) on ex1 and ex2, in that order in its machine list.
class BuildQueryInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    step_.type = Step::PARALLEL;
    step_.addMachineStatus("ex1");
    step_.addMachineStatus("ex2");
    node_ = new Node();
    // Two instances per machine on two machines make four, which is exactly what the two ordinary
    // tasks ask for at two instances each.
    node_->initiatorCount = 2;
    node_->addMachine("ex1");
    node_->addMachine("ex2");
    auto* master = new Task();
    master->kind = Task::MASTER;
    node_->tasks.append(master);
    for (int i = 0; i < 2; i++) {
      auto* t = new Task();
      t->numInstances = 2;
      node_->tasks.append(t);
    }
    step_.nodes.append(node_);
  }
  // Index 0 is the master task; 1 and 2 are the tasks that receive instances.
  Task* task(int i) { return node_->tasks.at(i); }

  // Each machine: one switch usage serving its two tasks (windows 2m and 2m+1) and a CPU set
  // per task.
  std::vector<QueryMachineShare> shares() {
    std::vector<QueryMachineShare> out;
    for (int m = 0; m < 2; m++) {
      auto* u = new QvAdapterUsage();
      // The fixture keeps its own reference to each usage until TearDown, so the raw pointers in
      // the shares stay valid through every build of a test.
      u->get_ref("test");
      u->adapterName = "sn0";
      u->protocol = "MPI";
      u->tasks = 2;
      // Windows 0 and 1 for ex1, 10 and 11 for ex2. The gap makes a window given to the wrong
      // machine show up at once.
      u->windowIds = {10 * m, 10 * m + 1};
      u->windows = 2;
      // 4 MiB for two tasks, so the view of a single instance must show 2 MiB.
      u->memory = 4ull << 20;
      usages_.push_back(u);
      QueryMachineShare s;
      s.machine = m == 0 ? "ex1" : "ex2";
      s.adapters.push_back({"sn0", "switch", true, u});
      // ex1 gets CPUs 0-1 and 2-3, ex2 gets 4-5 and 6-7; the position in the list picks the
      // instance on that machine.
      s.cpus = {cpus({4 * m, 4 * m + 1}), cpus({4 * m + 2, 4 * m + 3})};
      out.push_back(s);
    }
    return out;
  }
  void TearDown() override {
    for (QvAdapterUsage* u : usages_) u->rel_ref("test");
  }

  Step step_;
  Node* node_ = nullptr;
  std::vector<QvAdapterUsage*> usages_;
};

TEST_F(BuildQueryInstances, EachTaskGetsItsInstancesWithTheirWindowsAndCpus) {
  ASSERT_EQ(build_query_instances(step_, shares(), TaskInstance::RUNNING), 4);
  EXPECT_EQ(count_query_instances(step_), 4);
  EXPECT_EQ(task(0)->queryInstances.count(), 0) << "the master task shows none";
  // Ids run on from machine to machine: 0 and 1 on ex1, 2 and 3 on ex2. Tasks are filled in turn,
  // so the first ordinary task ends up wholly on ex1 and the second on ex2.
  struct Want {
    int task;
    int at;
    int id;
    const char* machine;
    int window;
    const char* cpus;
  } wants[] = {
      {1, 0, 0, "ex1", 0, "0-1"},
      {1, 1, 1, "ex1", 1, "2-3"},
      {2, 0, 2, "ex2", 10, "4-5"},
      {2, 1, 3, "ex2", 11, "6-7"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    TaskInstance* ti = task(w.task)->queryInstances.at(w.at);
    ASSERT_NE(ti, nullptr);
    EXPECT_EQ(ti->taskId, w.id);
    EXPECT_EQ(ti->machine, w.machine);
    EXPECT_EQ(ti->state(), TaskInstance::RUNNING);
    ASSERT_EQ(ti->adapters.count(), 1);
    auto* a = dynamic_cast<QvAdapter*>(ti->adapters.at(0));
    auto* u = dynamic_cast<QvAdapterUsage*>(ti->adapterUsages.at(0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(a->isA(QV_ADAPTER_SWITCH));
    // The instance sees only its part of the shared usage: one of the two windows, half the memory
    // and a task count of 1.
    EXPECT_EQ(u->windowIds, std::vector<int>{w.window});
    EXPECT_EQ(u->memory, 2ull << 20);
    EXPECT_EQ(u->tasks, 1);
    EXPECT_EQ(textOf(ti->cpuUsage.get()), w.cpus);
  }
  // Each machine usage shows the whole usage and the CPUs of the node's instances there.
  for (int m = 0; m < 2; m++) {
    SCOPED_TRACE(m);
    NodeMachineUsage* u = node_->machines.at(m);
    ASSERT_EQ(u->adapters.count(), 1);
    auto* whole = dynamic_cast<QvAdapterUsage*>(u->adapterUsages.at(0));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->windowIds, (std::vector<int>{10 * m, 10 * m + 1}));
    ASSERT_EQ(u->cpuUsages.count(), 2);
    EXPECT_EQ(textOf(u->cpuUsages.at(0)), m == 0 ? "0-1" : "4-5");
    EXPECT_EQ(textOf(u->cpuUsages.at(1)), m == 0 ? "2-3" : "6-7");
  }
  // Nothing of it is stored or dispatched.
  Step* dispatched = model_test::roundTrip(step_, kDispatch);
  ASSERT_NE(dispatched, nullptr);
  EXPECT_EQ(count_query_instances(*dispatched), 0);
  // The ordinary instance list must be empty as well, which shows that the build did not put its
  // instances there.
  EXPECT_EQ(dispatched->nodes.at(0)->tasks.at(1)->instances.count(), 0);
  EXPECT_EQ(dispatched->nodes.at(0)->machines.at(0)->cpuUsages.count(), 0);
  dispatched->rel_ref("roundTrip");
}

TEST_F(BuildQueryInstances, ARebuildRetiresWhatItReplacesAndNoSharesLeaveNothing) {
  ASSERT_EQ(build_query_instances(step_, shares(), TaskInstance::RUNNING), 4);
  TaskInstance* first = task(1)->queryInstances.at(0);
  // These lists receive what the rebuild takes off the step, so a caller can still reach the old
  // objects after they were replaced.
  RefList<TaskInstance> instances;
  RefList<Context> parts;
  ASSERT_EQ(build_query_instances(step_, {}, TaskInstance::RUNNING, &instances, &parts), 0);
  EXPECT_EQ(count_query_instances(step_), 0);
  EXPECT_EQ(instances.count(), 4);
  // The very object from the first build is handed over, not a copy, and the order is kept.
  EXPECT_EQ(instances.at(0), first);
  // Two machines, each one adapter, one usage and two CPU sets.
  EXPECT_EQ(parts.count(), 8);
  for (NodeMachineUsage* u : node_->machines) {
    EXPECT_EQ(u->adapters.count(), 0);
    EXPECT_EQ(u->cpuUsages.count(), 0);
  }
}

TEST_F(BuildQueryInstances, MachinesNoNodeNamesGoToTheFirstNode) {
  node_->machines.clear();
  std::vector<QueryMachineShare> s = shares();
  s[1].cpus.push_back(cpus({9}));  // ex2 holds three CPU sets: three instances there
  // Two instances on ex1 and three on ex2. Neither machine is in the node's list any more, yet all
  // five are placed.
  ASSERT_EQ(build_query_instances(step_, s, TaskInstance::INITIAL), 5);
  ASSERT_EQ(task(1)->queryInstances.count(), 2);
  ASSERT_EQ(task(2)->queryInstances.count(), 3) << "the last task takes the rest";
  TaskInstance* third = task(2)->queryInstances.at(2);
  EXPECT_EQ(third->machine, "ex2");
  // Ids stay consecutive when a machine runs more instances than the tasks ask for: ex1 takes 0
  // and 1, ex2 takes 2 to 4.
  EXPECT_EQ(third->taskId, 4);
  EXPECT_EQ(third->state(), TaskInstance::INITIAL);
  EXPECT_EQ(textOf(third->cpuUsage.get()), "9");
  // The usage served two tasks: the third gets no window of it.
  auto* u = dynamic_cast<QvAdapterUsage*>(third->adapterUsages.at(0));
  // The adapter's usage is still shown for this instance; only its window list is empty.
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(u->windowIds.empty());
}

TEST_F(BuildQueryInstances, AnInstanceWithoutACpuSetShowsNone) {
  std::vector<QueryMachineShare> s = shares();
  for (QueryMachineShare& m : s) m.cpus.clear();
  // Still two instances per machine, so the count does not depend on CPU sets being present.
  ASSERT_EQ(build_query_instances(step_, s, TaskInstance::RUNNING), 4);
  // A missing set stays a null pointer and does not become an empty CpuUsage; the wire check below
  // relies on that, as the field is then left out.
  EXPECT_EQ(task(1)->queryInstances.at(0)->cpuUsage.get(), nullptr);
  EXPECT_EQ(node_->machines.at(0)->cpuUsages.count(), 0);
  EXPECT_FALSE(holds(bytesOf(*task(1)->queryInstances.at(0), kQueryAnswer), QV_SPEC_TI_CPU_USAGE));
}

}  // namespace
