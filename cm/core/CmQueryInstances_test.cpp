// The task instances a job query answer shows for a step holding adapter windows or CPUs,
// in-process: one instance per task on each booked machine with its share of the windows and
// its CPUs, carried by query answers only, rebuilt when the bookings change and gone once they
// are given back; the node's machine usage shows the machine's adapters and CPUs.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmAffinity.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmQueryInstances.h"
#include "qvapi/base/Clock.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr unsigned kQueryAnswer = routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs);
constexpr unsigned kDispatch = 0x22000000u;

// The CPU set as text for comparison. The cast yields null for a null pointer as well as for
// another type, so both read "none".
string cpuText(Context* c) {
  auto* u = dynamic_cast<CpuUsage*>(c);
  return u != nullptr ? string(*u) : string("none");
}

// A cluster with one idle machine, hostB, that has a switch adapter. Tests let running() book
// windows (and CPUs) for a step, call publish() to derive its instances, and then look at the
// step's tasks or at what a round trip delivers.
class CmQueryInstances : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\n";
  }
  void SetUp() override {
    // The manual clock goes in before the cluster starts and comes out only after the cluster is
    // torn down, so the cluster never sees the real time.
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 4);
    b_ = machine("hostB");
    sn0_ = new QvSwitchAdapter("sn0", "switch");
    // Three window ids for a step that books two, so the booking is not cut short by the adapter.
    sn0_->windowIds().setWindows({4, 5, 6});
    b_->addAdapter(sn0_);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // A running step of two tasks on hostB (a master task and a task of two instances) asking
  // one user-space window per task of the switch network, re-learned so it books them. With
  // cpus above 0 its tasks also ask that many consumable CPUs each, with their own CPUs.
  cmStep* running(int cpus = 0) {
    clock_.advance(1);
    cmStep* s = step(1, STATE_RUNNING, {b_}, [&](cmJob*, cmStep* st) {
      st->type = Step::PARALLEL;
      auto* n = new Node();
      n->minInstances = n->maxInstances = 1;
      n->initiatorCount = 2;
      n->addMachine("hostB");
      auto* master = new Task();
      master->kind = Task::MASTER;
      n->tasks.append(master);
      auto* t = new Task();
      t->numInstances = 2;
      n->tasks.append(t);
      if (cpus > 0) {
        master->addResourceReq("ConsumableCpus", cpus);
        t->addResourceReq("ConsumableCpus", cpus);
        // The CPU requirements come with a resource-set request; a step without cpus leaves it
        // empty and books windows only.
        st->stepVars().rset = "rset_consumable_cpus";
      }
      st->nodes.append(n);
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      st->adapterReqs.append(r);
    });
    // One hold of the queues' lock covers the whole exchange. The run list is emptied while the
    // step is off the queue, so that adding it again learns its machines, and books them, from the
    // start.
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->run_mach.clear();
    s->run_mach_count = 0;
    s->increment_count();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // publish_query_instances reads the bookings and expects its caller to hold the queues' lock.
  int publish(cmStep* s) {
    c_->lockQueues("test");
    const int n = publish_query_instances(s);
    c_->unlockQueues("test");
    return n;
  }
  // The master task is appended first, so the worker task is at index 1.
  Task* worker(cmStep* s) { return s->nodes.at(0)->tasks.at(1); }

  ManualClock clock_;
  cmMachine* b_ = nullptr;
  QvSwitchAdapter* sn0_ = nullptr;
};

TEST_F(CmQueryInstances, EachTaskOnABookedMachineShowsItsShareOfTheWindows) {
  cmStep* s = running();
  ASSERT_EQ(adapter_windows_on(s, b_), 1) << log();
  // There is one booking for the adapter requirement on hostB, and it holds two window ids, one
  // for each instance of the worker task.
  ASSERT_EQ(s->windows.at(0).usage->windowIds.size(), 2u) << log();
  ASSERT_EQ(publish(s), 2);
  Task* t = worker(s);
  EXPECT_EQ(s->nodes.at(0)->tasks.at(0)->queryInstances.count(), 0) << "the master task shows none";
  // The derived instances live in a list of their own, which keeps them out of what the step
  // stores and dispatches.
  EXPECT_EQ(t->instances.count(), 0) << "the step's own instances stay as they were";
  ASSERT_EQ(t->queryInstances.count(), 2);
  const std::vector<int> booked = s->windows.at(0).usage->windowIds;
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    TaskInstance* ti = t->queryInstances.at(k);
    EXPECT_EQ(ti->taskId, k);
    EXPECT_EQ(ti->machine, "hostB");
    EXPECT_EQ(ti->state(), TaskInstance::RUNNING);
    ASSERT_EQ(ti->adapters.count(), 1);
    auto* a = dynamic_cast<QvAdapter*>(ti->adapters.at(0));
    auto* u = dynamic_cast<QvAdapterUsage*>(ti->adapterUsages.at(0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_NE(a, sn0_) << "a copy, not the machine's adapter";
    EXPECT_EQ(a->adapterName(), "sn0");
    EXPECT_TRUE(a->isA(QV_ADAPTER_SWITCH));
    EXPECT_EQ(u->ipMode, 0);
    // The booked ids are dealt out in order: instance 0 shows the first and instance 1 the second,
    // each as a usage of a single task.
    EXPECT_EQ(u->windowIds, std::vector<int>{booked[static_cast<size_t>(k)]});
    EXPECT_EQ(u->tasks, 1);
  }
  // Asked again with the same bookings, the same instances stand.
  TaskInstance* first = t->queryInstances.at(0);
  // The bookings are compared by their usage pointers with those last published. They are the
  // same, so nothing is rebuilt: the instance keeps its address and none is retired.
  EXPECT_EQ(publish(s), 2);
  EXPECT_EQ(t->queryInstances.at(0), first);
  EXPECT_EQ(s->retired_query_instances.count(), 0);
}

TEST_F(CmQueryInstances, OnlyQueryAnswersCarryThemAndTheReceiverTakesThemAsInstances) {
  cmStep* s = running();
  ASSERT_EQ(publish(s), 2);
  Task* t = worker(s);
  // Encoded under the query answer's route word and decoded into a new task, whose reference the
  // test must release.
  Task* answered = model_test::roundTrip(*t, kQueryAnswer);
  ASSERT_NE(answered, nullptr);
  // The receiver finds them in its ordinary instance list, so it needs to know nothing of the
  // query-only one.
  ASSERT_EQ(answered->instances.count(), 2);
  EXPECT_EQ(answered->queryInstances.count(), 0);
  ASSERT_EQ(answered->instances.at(1)->adapters.count(), 1);
  auto* u = dynamic_cast<QvAdapterUsage*>(answered->instances.at(1)->adapterUsages.at(0));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->adapterName, "sn0");
  answered->rel_ref("roundTrip");
  // The same task under another route word arrives without instances in either list.
  Task* dispatched = model_test::roundTrip(*t, kDispatch);
  ASSERT_NE(dispatched, nullptr);
  EXPECT_EQ(dispatched->instances.count(), 0);
  EXPECT_EQ(dispatched->queryInstances.count(), 0);
  dispatched->rel_ref("roundTrip");
}

TEST_F(CmQueryInstances, GivenBackWindowsLeaveNoInstancesAndTheOldOnesStayAlive) {
  cmStep* s = running();
  ASSERT_EQ(publish(s), 2);
  c_->lockQueues("test");
  // Counts bookings, not windows: the one booking given back held two.
  EXPECT_EQ(release_adapter_windows(s, nullptr), 1);
  c_->unlockQueues("test");
  // The list of bookings is now empty where the last published one was not, so the instances are
  // rebuilt to none and the two old ones move to the retired list.
  EXPECT_EQ(publish(s), 0);
  EXPECT_EQ(worker(s)->queryInstances.count(), 0);
  EXPECT_EQ(s->retired_query_instances.count(), 2);
}

TEST_F(CmQueryInstances, AStepWithoutWindowsShowsNone) {
  cmStep* s = running();
  c_->lockQueues("test");
  // Unlike the test before, the windows go before anything was published. No bookings now equals
  // no bookings then, so nothing is built and nothing is retired.
  release_adapter_windows(s, nullptr);
  c_->unlockQueues("test");
  EXPECT_EQ(publish(s), 0);
  EXPECT_EQ(worker(s)->queryInstances.count(), 0);
  EXPECT_EQ(s->retired_query_instances.count(), 0);
  // A null step is answered 0 before any lock or booking is touched.
  EXPECT_EQ(publish_query_instances(nullptr), 0);
}

// hostB with four CPUs of its own, counted as ConsumableCpus(8) so only the CPUs run short.
class CmQueryInstancesCpus : public CmQueryInstances {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\n"
           "  resources = ConsumableCpus(8)\n";
  }
  void SetUp() override {
    // The base set-up must come first, as it creates hostB and sets b_.
    CmQueryInstances::SetUp();
    b_->set_rset_support(1);
    auto* cpus = new cmCpuManager();
    cpus->setAvailableCpus(4);
    ASSERT_EQ(b_->insert(QVM_CPU_MANAGER, cpus), 0);
  }
};

TEST_F(CmQueryInstancesCpus, EachInstanceShowsItsCpusAndTheMachineUsageShowsThemAll) {
  cmStep* s = running(2);
  // One booking per worker instance, 2 CPUs each, which together take all 4 CPUs of the machine.
  ASSERT_EQ(s->cpu_bookings.size(), 2u) << log();
  ASSERT_EQ(publish(s), 2);
  Task* t = worker(s);
  ASSERT_EQ(t->queryInstances.count(), 2);
  std::vector<std::string> held;
  // Kept as text, since the instances show copies that can be compared by content only.
  for (const cmStep::CpuBooking& b : s->cpu_bookings) held.push_back(string(*b.usage).c_str());
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    TaskInstance* ti = t->queryInstances.at(k);
    EXPECT_EQ(cpuText(ti->cpuUsage.get()).c_str(), held[static_cast<size_t>(k)]);
    EXPECT_NE(ti->cpuUsage.get(), s->cpu_bookings[static_cast<size_t>(k)].usage) << "a copy, not the booking";
    EXPECT_EQ(ti->adapters.count(), 1) << "the windows are shown as well";
  }
  NodeMachineUsage* u = s->nodes.at(0)->machineUsage("hostB");
  ASSERT_NE(u, nullptr);
  // The node's machine usage gathers the whole machine: both CPU sets, in booking order, beside
  // the one adapter and its usage.
  ASSERT_EQ(u->cpuUsages.count(), 2);
  EXPECT_EQ(cpuText(u->cpuUsages.at(0)).c_str(), held[0]);
  EXPECT_EQ(cpuText(u->cpuUsages.at(1)).c_str(), held[1]);
  EXPECT_EQ(u->adapters.count(), 1);
  ASSERT_EQ(u->adapterUsages.count(), 1);

  // The answer brings both to the asker.
  Step* answered = model_test::roundTrip(*static_cast<Step*>(s), kQueryAnswer);
  ASSERT_NE(answered, nullptr);
  Task* at = answered->nodes.at(0)->tasks.at(1);
  ASSERT_EQ(at->instances.count(), 2);
  EXPECT_EQ(cpuText(at->instances.at(1)->cpuUsage.get()).c_str(), held[1]);
  NodeMachineUsage* au = answered->nodes.at(0)->machineUsage("hostB");
  ASSERT_NE(au, nullptr);
  EXPECT_EQ(au->cpuUsages.count(), 2);
  answered->rel_ref("roundTrip");
}

TEST_F(CmQueryInstancesCpus, CpusAPreemptionGaveBackAreNoLongerShown) {
  cmStep* s = running(1);
  ASSERT_EQ(publish(s), 2);
  ASSERT_NE(worker(s)->queryInstances.at(0)->cpuUsage.get(), nullptr);
  c_->lockQueues("test");
  // Both instances' bookings are marked as given back. They stay in the step's list but are passed
  // over when the next answer is built.
  EXPECT_EQ(preempt_cpus(s, b_), 2);
  c_->unlockQueues("test");
  // Three usages (one of windows, two of CPUs) have become one, so the instances are rebuilt. The
  // window booking alone is enough to show both of them, now without CPUs.
  ASSERT_EQ(publish(s), 2) << "the windows still show the instances";
  EXPECT_EQ(worker(s)->queryInstances.at(0)->cpuUsage.get(), nullptr);
  EXPECT_EQ(s->nodes.at(0)->machineUsage("hostB")->cpuUsages.count(), 0);
  // What the first answer showed stays alive with the step.
  EXPECT_EQ(s->retired_query_instances.count(), 2);
  EXPECT_GE(s->retired_query_parts.count(), 2);
}

}  // namespace
