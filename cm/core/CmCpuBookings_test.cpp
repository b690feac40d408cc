// CPUs of steps with a resource-set request through the hold-and-defer cycle, in-process, on a
// machine of four CPUs in two modules ({0,1} and {2,3}) that counts ConsumableCpus(8), so only
// the CPUs themselves can run short: two steps asking module affinity for two CPUs each get a
// module each, a third is refused while they hold them and placed once one gives them back;
// a step re-learned as running takes its CPUs again (once); a machine report bringing new
// managers keeps what is booked; and the machine judgements as a table.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmAffinity.h"
#include "cm/core/CmCpuBookings.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"

namespace {

BitArray range(int from, int to) {
  BitArray b;
  for (int i = from; i <= to; ++i) b.set(i);
  return b;
}

class CmCpuBookings : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\n"
           "  resources = ConsumableCpus(8)\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 4);
    b_ = machine("hostB");
    b_->set_disk(1 << 20);
    b_->set_rset_support(0);
    attachManagers();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // The managers as the startd's report brings them: four CPUs in two modules.
  void attachManagers() {
    auto* cpus = new cmCpuManager();
    cpus->setAvailableCpus(4);
    ASSERT_EQ(b_->insert(QVM_CPU_MANAGER, cpus), 0);
    auto* mcms = new cmMcmManager();
    for (int i = 0; i < 2; ++i) {
      QvMcm* m = cmMcm::allocMcm();
      m->setMcmId(i);
      m->setCpus(range(2 * i, 2 * i + 1));
      mcms->addMcm(m);
    }
    ASSERT_EQ(b_->insert(QVM_MCM_MANAGER, mcms), 0);
  }
  // A step of one task asking cpus ConsumableCpus with the given rset and module options;
  // a running one is on hostB.
  cmStep* asking(int number, int cpus, int state = STATE_IDLE, const char* rset = "rset_mcm_affinity",
                 const char* options = "mcm_mem_req") {
    clock_.advance(1);
    std::vector<cmMachine*> on;
    if (state != STATE_IDLE) on.push_back(b_);
    return step(number, state, on, [&](cmJob*, cmStep* s) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = n->initiatorCount = 1;
      if (state != STATE_IDLE) n->addMachine("hostB");
      auto* t = new Task();
      if (cpus > 0) t->addResourceReq("ConsumableCpus", cpus);
      n->tasks.append(t);
      s->nodes.append(n);
      s->stepVars().rset = rset;
      s->stepVars().setRare().mcmOptions = options;
    });
  }
  void cycle() {
    clock_.advance(1);
    c_->do_negotiations();
  }
  void finish(cmStep* s) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    c_->release_machines(s);
    s->setState(STATE_COMPLETED);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
  void relearn(cmStep* s) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->run_mach.clear();
    s->run_mach_count = 0;
    s->increment_count();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
  BitArray used() const { return static_cast<CpuManager*>(b_->cpuManager())->usedCpusBArray().real(); }
  int moduleTasks(int id) const {
    return static_cast<McmManager*>(b_->mcmManager())->getMCM(id)->tasksRunning().real();
  }
  // The CPUs the step holds on hostB.
  BitArray heldBy(const cmStep* s) const {
    BitArray all;
    for (const cmStep::CpuBooking& b : s->cpu_bookings)
      if (b.machine == b_) all |= b.usage->cpuBArray();
    return all;
  }

  // The CPUs the step's machine usage of hostB names for its task instances (what JobStart
  // carries to the starter), each instance's as a set.
  std::vector<BitArray> published(const cmStep* s) const {
    std::vector<BitArray> out;
    const NodeMachineUsage* u = s->nodes.count() > 0 ? s->nodes.at(0)->machineUsage("hostB") : nullptr;
    if (u == nullptr) return out;
    for (const std::vector<int>& one : u->instanceCpus()) {
      BitArray b;
      for (int c : one) b.set(c);
      out.push_back(b);
    }
    return out;
  }

  ManualClock clock_;
  cmMachine* b_ = nullptr;
};

TEST_F(CmCpuBookings, AffinityStepsTakeAModuleEachAndTheThirdWaitsUntilOneIsGivenBack) {
  cmStep* first = asking(1, 2);
  cmStep* second = asking(2, 2);
  cmStep* third = asking(3, 2);
  // One cycle: a pass pair for each step hostB takes, the first two a module each.
  cycle();
  ASSERT_EQ(first->state(), STATE_PENDING) << log();
  EXPECT_EQ(cpus_booked_on(first, b_), 1);
  const BitArray firstCpus = heldBy(first);
  EXPECT_TRUE(firstCpus == range(0, 1) || firstCpus == range(2, 3)) << string(firstCpus).c_str();
  EXPECT_EQ(published(first), std::vector<BitArray>{firstCpus}) << "the machine usage names the booked CPUs";
  ASSERT_EQ(second->state(), STATE_PENDING) << log();
  const BitArray secondCpus = heldBy(second);
  EXPECT_EQ(secondCpus.ones(), 2);
  EXPECT_EQ((secondCpus & firstCpus).ones(), 0) << "the other module's CPUs";
  EXPECT_EQ(used(), range(0, 3));
  EXPECT_EQ(moduleTasks(0), 1);
  EXPECT_EQ(moduleTasks(1), 1);
  EXPECT_EQ(published(second), std::vector<BitArray>{secondCpus});
  EXPECT_EQ(published(first), std::vector<BitArray>{firstCpus}) << "another step's booking leaves it";
  EXPECT_EQ(third->state(), STATE_IDLE) << "no module has two CPUs left";

  reportIdleStartd("hostB", 4);
  cycle();
  EXPECT_EQ(third->state(), STATE_IDLE) << "no module has two CPUs left";
  EXPECT_GE(count("machine hostB cannot give 1 task(s) of 2 CPU(s) the module affinity they ask"), 1) << log();
  EXPECT_EQ(cpus_booked_on(third, b_), 0);
  EXPECT_TRUE(published(third).empty());

  finish(first);
  EXPECT_EQ(cpus_booked_on(first, b_), 0);
  EXPECT_TRUE(published(first).empty()) << "no CPUs named that the step does not hold";
  EXPECT_EQ(used(), secondCpus) << "the first step's CPUs are free again";
  EXPECT_EQ(moduleTasks(0) + moduleTasks(1), 1);
  // The class deferred the refused step; it is looked at again once the deferral runs out.
  reportIdleStartd("hostB", 4);
  clock_.advance(91 * 1000);
  cycle();
  ASSERT_EQ(third->state(), STATE_PENDING) << log();
  EXPECT_EQ(heldBy(third), firstCpus);
  finish(second);
  finish(third);
  EXPECT_EQ(used().ones(), 0);
  EXPECT_EQ(moduleTasks(0) + moduleTasks(1), 0);
}

TEST_F(CmCpuBookings, ARelearnedRunningStepTakesItsCpusAgainOnce) {
  cmStep* running = asking(1, 2, STATE_RUNNING);
  EXPECT_EQ(used().ones(), 0) << "filed without its booking, as a negotiator that just started has it";
  relearn(running);
  EXPECT_EQ(cpus_booked_on(running, b_), 1) << log();
  EXPECT_EQ(used().ones(), 2);
  relearn(running);
  EXPECT_EQ(cpus_booked_on(running, b_), 1) << "a second report replaces the booking";
  EXPECT_EQ(used().ones(), 2);
  EXPECT_EQ(published(running), std::vector<BitArray>{used()}) << "the replaced booking is named once";
  EXPECT_EQ(moduleTasks(0) + moduleTasks(1), 1);

  // Giving the machines back frees them; the release helper then has nothing left.
  c_->lockQueues("test");
  c_->release_machines(running);
  EXPECT_EQ(release_cpus(running, nullptr), 0);
  c_->unlockQueues("test");
  EXPECT_EQ(used().ones(), 0);
  EXPECT_EQ(moduleTasks(0) + moduleTasks(1), 0);
}

TEST_F(CmCpuBookings, AMachineReportWithNewManagersKeepsWhatIsBooked) {
  cmStep* first = asking(1, 2);
  cycle();
  ASSERT_EQ(first->state(), STATE_PENDING) << log();
  const BitArray held = heldBy(first);
  attachManagers();  // the startd's next report
  EXPECT_EQ(used(), held);
  EXPECT_EQ(moduleTasks(0) + moduleTasks(1), 1);
  cmStep* second = asking(2, 2);
  reportIdleStartd("hostB", 4);
  cycle();
  ASSERT_EQ(second->state(), STATE_PENDING) << log();
  EXPECT_EQ((heldBy(second) & held).ones(), 0) << "not the CPUs the first step holds";
  finish(first);
  finish(second);
  EXPECT_EQ(used().ones(), 0) << "given back to the managers of now";
  EXPECT_EQ(moduleTasks(0) + moduleTasks(1), 0);
}

TEST_F(CmCpuBookings, MachineJudgements) {
  struct Case {
    const char* what;
    int machineSupport;  // 0 MCM affinity, 1 consumable CPUs, 3 none
    bool managers;
    int cpusUsed;  // of CPUs 0.., booked for real before the judgement
    const char* rset;
    const char* options;
    int cpus;
    bool fits;
    const char* why;  // part of the reason when it does not fit
  } cases[] = {
      {"no request", 3, true, 4, "", "", 2, true, ""},
      {"affinity on a machine without support", 3, true, 0, "rset_mcm_affinity", "mcm_mem_req", 1, false,
       "rset request type RSET_MCM_AFFINITY does not match machine hostB's rset support type RSET_NONE"},
      {"consumable CPUs on an affinity machine", 0, true, 0, "rset_consumable_cpus", "", 1, false,
       "RSET_CONSUMABLE_CPUS does not match"},
      {"affinity without consumable CPUs asked", 0, true, 4, "rset_mcm_affinity", "mcm_mem_req", 0, true, ""},
      {"consumable CPUs that fit", 1, true, 1, "rset_consumable_cpus", "", 3, true, ""},
      {"consumable CPUs that do not fit", 1, true, 2, "rset_consumable_cpus", "", 3, false,
       "cannot give 1 task(s) of 3 CPU(s) their own CPUs"},
      {"no managers reported", 1, false, 0, "rset_consumable_cpus", "", 3, true, ""},
      {"required module affinity with every CPU booked", 0, true, 4, "rset_mcm_affinity", "mcm_mem_req", 1, false,
       "cannot give 1 task(s) of 1 CPU(s) the module affinity they ask"},
      {"preferred module affinity with every CPU booked", 0, true, 4, "rset_mcm_affinity", "mcm_mem_pref", 1, true, ""},
      {"preferred affinity on a machine without support", 3, true, 0, "rset_mcm_affinity", "mcm_mem_pref", 1, true, ""},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b_->set_rset_support(c.machineSupport);
    b_->setCpuManager(nullptr);  // fresh managers: nothing carried on
    b_->setMcmManager(nullptr);
    if (c.managers) {
      attachManagers();
      CpuUsage taken(range(0, c.cpusUsed - 1));
      if (c.cpusUsed > 0) static_cast<CpuManager*>(b_->cpuManager())->decreaseRealResources(taken);
    }
    cmStep* s = asking(number++, c.cpus, STATE_IDLE, c.rset, c.options);
    string why;
    EXPECT_EQ(cpus_fit(b_, s, nullptr, why), c.fits) << why.c_str();
    EXPECT_NE(std::string(why.c_str()).find(c.why), std::string::npos) << why.c_str();
    if (c.managers) {
      EXPECT_EQ(used().ones(), c.cpusUsed) << "a judgement books nothing";
    }
  }
}

}  // namespace
