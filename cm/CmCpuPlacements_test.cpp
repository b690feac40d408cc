// CPUs of steps with a resource-set request in the backfill and gang placements, in-process:
// - the backfill scheduler's packing gives a machine no more tasks than its CPUs can take, and
//   the start books the CPUs of every task of each machine's share;
// - the gang scheduler's placement leaves out a machine whose resource-set support does not
//   match the step and one whose modules are held, and places the step once they are free.
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "cm/core/CmAffinity.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/model/MachineUsage.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"

namespace {

BitArray range(int from, int to) {
  BitArray b;
  for (int i = from; i <= to; ++i) b.set(i);
  return b;
}

// The cluster both fixtures share: hostB and hostC with consumable CPUs counted.
class CpuPlacementTest : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8)\n  resources = ConsumableCpus(8)\n"
           "hostC: type = machine\n  class = No_Class(8)\n  resources = ConsumableCpus(8)\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  // The machine up with starters, its support type and its CPUs: `cpus` CPUs, in modules of
  // two when support is module affinity (0).
  cmMachine* onPath(const char* name, int starters, int support, int cpus) {
    reportIdleStartd(name, starters);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    m->set_rset_support(support);
    auto* cm = new cmCpuManager();
    cm->setAvailableCpus(cpus);
    EXPECT_EQ(m->insert(QVM_CPU_MANAGER, cm), 0);
    if (support == 0) {
      auto* mcms = new cmMcmManager();
      for (int i = 0; 2 * i < cpus; ++i) {
        QvMcm* mod = cmMcm::allocMcm();
        mod->setMcmId(i);
        mod->setCpus(range(2 * i, 2 * i + 1));
        mcms->addMcm(mod);
      }
      EXPECT_EQ(m->insert(QVM_MCM_MANAGER, mcms), 0);
    }
    return m;
  }
  // An idle step of job number: one node of one task asking two CPUs under rset; shape
  // changes it before it is filed.
  cmStep* idle(int number, const char* rset, const char* options, const std::function<void(cmStep*)>& shape = nullptr) {
    clock_.advance(1);
    return step(number, STATE_IDLE, {}, [&](cmJob* job, cmStep* s) {
      job->queueDate = now_ - 100 + number;
      s->stepVars().wallClockLimit.setHard(60);
      s->stepVars().wallClockLimit.setSoft(60);
      auto* n = new Node();
      n->minInstances = n->maxInstances = n->initiatorCount = 1;
      auto* t = new Task();
      t->addResourceReq("ConsumableCpus", 2);
      n->tasks.append(t);
      s->nodes.append(n);
      s->stepVars().rset = rset;
      s->stepVars().setRare().mcmOptions = options;
      if (shape) shape(s);
    });
  }
  static BitArray used(cmMachine* m) { return static_cast<CpuManager*>(m->cpuManager())->usedCpusBArray().real(); }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  std::map<std::string, int> booked(cmStep* s) {
    std::map<std::string, int> out;
    for (const char* name : {"hostB", "hostC"})
      if (int n = cpus_booked_on(s, machine(name))) out[name] = n;
    return out;
  }

  ManualClock clock_{1767000000};
};

class CpuPlacementBackfill : public CpuPlacementTest {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
};

// Eight starters each, but four CPUs: three tasks of two CPUs go two to hostB and one to
// hostC, and each machine books the CPUs of the tasks it took.
TEST_F(CpuPlacementBackfill, PackingGivesAMachineNoMoreTasksThanItsCpusTake) {
  cmMachine* b = onPath("hostB", 8, 1, 4);
  cmMachine* c = onPath("hostC", 8, 1, 4);
  cmStep* s = idle(1, "rset_consumable_cpus", "", [](cmStep* st) {
    st->type = Step::PARALLEL;
    st->stepVars().blocking = StepVars::UNLIMITED;
    st->stepVars().blockingTasks = 3;
  });
  c_->lockQueues("test");
  c_->check_new_steps({s->id()});
  c_->unlockQueues("test");
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(booked(s), (std::map<std::string, int>{{"hostB", 2}, {"hostC", 1}})) << log();
  EXPECT_EQ(used(b).ones(), 4);
  EXPECT_EQ(used(c).ones(), 2);
  EXPECT_EQ(count("are not booked"), 0) << log();
  complete(s);
  EXPECT_EQ(used(b).ones() + used(c).ones(), 0);
}

// The resource-set test of a share keeps the CPU sets it found only when placing now; handed
// on to the step's machine usage, they are that usage's alone and nothing is booked.
TEST_F(CpuPlacementBackfill, TheResourceSetTestKeepsItsCpusOnTheShareOnlyWhenPlacingNow) {
  cmMachine* b = onPath("hostB", 8, 1, 4);
  cmStep* s = idle(1, "rset_consumable_cpus", "", [](cmStep* st) { st->nodes.at(0)->initiatorCount = 2; });
  Node* node = s->nodes.at(0);
  Scheduler* sched = c_->scheduler();
  Machine_Allocation share;
  share.machine = b;
  b->lockMachine("test");
  EXPECT_EQ(sched->check_rset_usage(s, node, &share, QvAdapter::IDEAL), 2);
  EXPECT_TRUE(share.cpu_usages.empty());
  EXPECT_EQ(share.rset_instances, 0);
  EXPECT_EQ(sched->check_rset_usage(s, node, &share, QvAdapter::NOW), 2);
  b->unlockMachine("test");
  ASSERT_EQ(share.cpu_usages.size(), 2u);
  EXPECT_EQ(share.rset_instances, 2);
  BitArray both;
  for (CpuUsage* u : share.cpu_usages) {
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->display_ref(), 1) << "the share's reference only";
    EXPECT_EQ(u->cpuBArray().ones(), 2);
    both |= u->cpuBArray();
  }
  EXPECT_EQ(both.ones(), 4) << "two instances on different CPUs";
  EXPECT_EQ(count("AFNT:#Scheduler# check_rset_usages PASSES rc_rset_ins 2 \n"), 2) << log();
  std::vector<CpuUsage*> found = share.cpu_usages;
  NodeMachineUsage* usage = node->addMachine("hostB");
  share.assignUsages(usage, 2);
  EXPECT_TRUE(share.cpu_usages.empty());
  ASSERT_EQ(usage->cpuUsages.count(), 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(usage->cpuUsages.at(i), found[static_cast<size_t>(i)]);
    EXPECT_EQ(found[static_cast<size_t>(i)]->display_ref(), 1) << "the machine usage's reference only";
  }
  EXPECT_EQ(used(b).ones(), 0);
}

// A machine of the step's support type that reports no CPU manager gives its CPUs out by
// count alone: affinity sets no limit there and the share names no CPUs.
TEST_F(CpuPlacementBackfill, AMachineWithoutACpuManagerSetsTheShareNoLimit) {
  reportIdleStartd("hostC", 8);
  cmMachine* m = machine("hostC");
  m->set_rset_support(1);
  ASSERT_EQ(m->cpuManager(), nullptr);
  cmStep* s = idle(1, "rset_consumable_cpus", "");
  Machine_Allocation share;
  share.machine = m;
  m->lockMachine("test");
  EXPECT_EQ(c_->scheduler()->check_rset_usage(s, s->nodes.at(0), &share, QvAdapter::NOW), INT_MAX);
  EXPECT_EQ(c_->scheduler()->check_affinity_resources(s, s->nodes.at(0), &share), 0);
  m->unlockMachine("test");
  EXPECT_TRUE(share.cpu_usages.empty());
}

// The share's resource-set test: a machine whose support does not match refuses the step,
// unless it asks its affinity only as a preference.
TEST_F(CpuPlacementBackfill, TheShareTestRefusesAnUnmatchedSupportUnlessAffinityIsPreferred) {
  cmMachine* b = onPath("hostB", 8, 3, 4);
  struct Case {
    const char* options;
    int result;
  };
  const Case cases[] = {{"mcm_mem_req", -1}, {"mcm_mem_pref", 0}};
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options);
    cmStep* s = idle(number++, "rset_mcm_affinity", k.options);
    Machine_Allocation share;
    share.machine = b;
    const size_t mark = log().size();
    b->lockMachine("test");
    EXPECT_EQ(c_->scheduler()->check_affinity_resources(s, s->nodes.at(0), &share), k.result);
    b->unlockMachine("test");
    const std::string text = log().substr(mark);
    const std::string refused = "AFNT : RSET check fails on machine hostB for step " + std::string(s->id().c_str());
    EXPECT_EQ(text.find(refused) != std::string::npos, k.result != 0) << text;
    EXPECT_TRUE(share.cpu_usages.empty());
  }
}

class CpuPlacementGang : public CpuPlacementTest {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\n"; }
};

// hostB comes first on the path but supports no resource sets; hostC has one module of two
// CPUs. The first affinity step goes to hostC, the second waits while the first holds the
// module and is placed there once it is free.
TEST_F(CpuPlacementGang, APlacementLeavesOutMachinesWhoseCpusDoNotServeTheStep) {
  onPath("hostB", 1, 3, 2);
  cmMachine* c = onPath("hostC", 1, 0, 2);
  cmStep* first = idle(1, "rset_mcm_affinity", "mcm_mem_req");
  cmStep* second = idle(2, "rset_mcm_affinity", "mcm_mem_req");
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(first)) << log();
  ASSERT_EQ(first->run_mach_count, 1);
  EXPECT_EQ(first->run_mach[0], c);
  EXPECT_EQ(booked(first), (std::map<std::string, int>{{"hostC", 1}}));
  EXPECT_GE(count("Gang::schedule_by_nodes: the step's rset request type RSET_MCM_AFFINITY does not match machine "
                  "hostB's rset support type RSET_NONE"),
            1)
      << log();
  EXPECT_EQ(second->state(), STATE_IDLE) << log();
  EXPECT_EQ(second->run_mach_count, 0);
  EXPECT_GE(count("Gang::schedule_by_nodes: machine hostC cannot give 1 task(s) of 2 CPU(s) the module affinity they "
                  "ask"),
            1)
      << log();

  complete(first);
  EXPECT_EQ(used(c).ones(), 0);
  clock_.advance(1000);
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(second)) << log();
  EXPECT_EQ(second->run_mach[0], c);
  EXPECT_EQ(used(c), range(0, 1));
}

// A waiting step's future slots count the CPUs the ending steps free: hostB has eight starters
// but four CPUs, all held by a step of two tasks of two CPUs; when it ends, two tasks of two
// CPUs fit there, not the seven starters free then.
TEST_F(CpuPlacementGang, FutureSlotsCountTheCpusTheEndingStepsFree) {
  cmMachine* b = onPath("hostB", 8, 1, 4);
  cmStep* r = idle(1, "rset_consumable_cpus", "", [](cmStep* st) {
    st->type = Step::PARALLEL;
    st->stepVars().blocking = StepVars::UNLIMITED;
    st->stepVars().blockingTasks = 2;
  });
  c_->lockQueues("test");
  c_->check_new_steps({r->id()});
  c_->unlockQueues("test");
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(r)) << log();
  ASSERT_EQ(used(b).ones(), 4);
  cmStep* top = idle(2, "rset_consumable_cpus", "");
  for (int block : {1, 2, 3}) {
    SCOPED_TRACE(block);
    Slot* head = nullptr;
    const int found = c_->scheduler()->get_future_machine_slots(&head, top, top->nodes.at(0), block);
    int listed = 0;
    for (Slot* s = head; s != nullptr; s = s->next) {
      EXPECT_EQ(s->machine, b);
      EXPECT_EQ(s->time, r->dispatch_time + 60);
      listed++;
    }
    if (head != nullptr) head->delete_list();
    // Two tasks' CPUs free: two blocks of one, one of two, none of three.
    EXPECT_EQ(found, 2 / block) << log();
    EXPECT_EQ(listed, found);
  }
  EXPECT_EQ(used(b).ones(), 4);
  complete(r);
}

// The same packing under the gang scheduler: eight starters each but four CPUs, so three
// tasks of two CPUs are two on hostB and one on hostC, each machine booking what it took.
TEST_F(CpuPlacementGang, PackingGivesAMachineNoMoreTasksThanItsCpusTake) {
  cmMachine* b = onPath("hostB", 8, 1, 4);
  cmMachine* c = onPath("hostC", 8, 1, 4);
  cmStep* s = idle(1, "rset_consumable_cpus", "", [](cmStep* st) {
    st->type = Step::PARALLEL;
    st->stepVars().blocking = StepVars::UNLIMITED;
    st->stepVars().blockingTasks = 3;
  });
  c_->lockQueues("test");
  c_->check_new_steps({s->id()});
  c_->unlockQueues("test");
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(s->tasksOn(b), 2) << log();
  EXPECT_EQ(s->tasksOn(c), 1) << log();
  EXPECT_EQ(booked(s), (std::map<std::string, int>{{"hostB", 2}, {"hostC", 1}})) << log();
  EXPECT_EQ(used(b).ones(), 4);
  EXPECT_EQ(used(c).ones(), 2);
  EXPECT_EQ(count("are not booked"), 0) << log();
  complete(s);
  EXPECT_EQ(used(b).ones() + used(c).ones(), 0);
}

// hostB supports no resource sets. A blocking step asking module affinity as a requirement gets
// no slot there; asked only as a preference, the failed check sets no limit and the step gets
// the slots the other checks allow (its four CPUs).
TEST_F(CpuPlacementGang, AnAffinityAskedAsAPreferenceDoesNotLimitTheFreeSlots) {
  struct Case {
    const char* name;
    const char* options;
    bool placed;
  };
  const Case cases[] = {
      {"preference", "mcm_mem_pref", true},
      {"requirement", "mcm_mem_req", false},
  };
  cmMachine* b = onPath("hostB", 8, 3, 4);
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = idle(number++, "rset_mcm_affinity", k.options, [](cmStep* st) {
      st->type = Step::PARALLEL;
      st->stepVars().blocking = StepVars::UNLIMITED;
      st->stepVars().blockingTasks = 2;
    });
    const size_t mark = log().size();
    c_->scheduler()->do_dispatching();
    const std::string text = log().substr(mark);
    EXPECT_EQ(started(s), k.placed) << text;
    const std::string sid = s->id().c_str();
    EXPECT_EQ(text.find("AFNT : RSET check fails on hostB for " + sid +
                        ", still returining success since affinity is requested as preference") != std::string::npos,
              k.placed)
        << text;
    if (k.placed) {
      EXPECT_NE(text.find("Gang::schedule_by_blocking: Machine hostB [" + std::to_string(b->machine_index) +
                          "] has 4 free task slots"),
                std::string::npos)
          << text;
      EXPECT_EQ(s->tasksOn(b), 2);
      complete(s);
    }
  }
}

// A step with a host list is judged by the CPUs of the machine it names: the second affinity
// step naming hostC waits while the first holds its one module, and one naming hostB, which
// supports no resource sets, is not placed there.
TEST_F(CpuPlacementGang, AHostListStepIsJudgedByTheCpusOfTheMachineItNames) {
  onPath("hostB", 2, 3, 2);
  cmMachine* c = onPath("hostC", 2, 0, 2);
  auto naming = [](const char* host) { return [host](cmStep* s) { s->host_list.push_back(host); }; };
  cmStep* first = idle(1, "rset_mcm_affinity", "mcm_mem_req", naming("hostC"));
  cmStep* second = idle(2, "rset_mcm_affinity", "mcm_mem_req", naming("hostC"));
  cmStep* wrong = idle(3, "rset_mcm_affinity", "mcm_mem_req", naming("hostB"));
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(first)) << log();
  EXPECT_EQ(booked(first), (std::map<std::string, int>{{"hostC", 1}}));
  EXPECT_EQ(second->state(), STATE_IDLE) << log();
  EXPECT_EQ(second->run_mach_count, 0);
  EXPECT_GE(count("Gang::schedule_by_hostlist: machine hostC cannot give 1 task(s) of 2 CPU(s) the module affinity "
                  "they ask"),
            1)
      << log();
  EXPECT_EQ(wrong->state(), STATE_IDLE) << log();
  EXPECT_EQ(wrong->run_mach_count, 0);
  EXPECT_GE(count("Gang::schedule_by_hostlist: the step's rset request type RSET_MCM_AFFINITY does not match machine "
                  "hostB's rset support type RSET_NONE"),
            1)
      << log();

  complete(first);
  clock_.advance(1000);
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(second)) << log();
  EXPECT_EQ(second->run_mach[0], c);
  EXPECT_EQ(used(c), range(0, 1));
  EXPECT_EQ(wrong->state(), STATE_IDLE) << log();
}

}  // namespace
