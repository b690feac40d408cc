// CPUs of steps with a resource-set request under the external scheduler and through a
// preemption, in-process, on a machine of four CPUs in two modules ({0,1} and {2,3}) that
// counts ConsumableCpus(8), so only the CPUs themselves can run short:
// - an external start (84) books the step's module on the machine it names, as many task
//   instances as the machine was named for, and a start whose CPUs another step holds is
//   refused with nothing left counted or booked;
// - a preemption gives the CPUs back once, a resume books them again (refused while another
//   step holds them, the step staying preempted), and a step re-learned as preempted holds
//   none until it resumes, however often it is reported.
#include <string>
#include <vector>

#include "cm/core/CmAffinity.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmStartCmd.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/StartParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr uid_t kAdminUid = 1;  // "daemon", in the fixture's administrator list
constexpr unsigned kStartWord = routeWord(kOriginCommand, kOriginNegotiator, tx::Start);

BitArray range(int from, int to) {
  BitArray b;
  for (int i = from; i <= to; ++i) b.set(i);
  return b;
}

class CmCpuStarts : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = API\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\n"
           "  resources = ConsumableCpus(8)\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    if (HasFatalFailure()) return;
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 4);
    b_ = machine("hostB");
    b_->set_disk(1 << 20);
    b_->set_rset_support(0);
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
    TEST_setPreemptOrderSink([this](Machine*, PreemptJobCommand* o) {
      preempts_++;
      o->rel_ref("test");
    });
    TEST_setResumeOrderSink([this](Machine*, ResumeJobOutboundTransaction* o) {
      resumes_++;
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    TEST_setPreemptOrderSink(nullptr);
    TEST_setResumeOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // A step of one node instance of `tasks` tasks, each asking module affinity for two CPUs;
  // one re-learned as preempted after a restart ran on hostB (filed without its machines, so
  // the queues learn them from its node).
  cmStep* asking(int number, int tasks = 1, int state = STATE_IDLE) {
    return step(number, state, {}, [&](cmJob*, cmStep* s) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = 1;
      n->initiatorCount = tasks;
      if (state != STATE_IDLE) n->addMachine("hostB");
      auto* t = new Task();
      t->addResourceReq("ConsumableCpus", 2);
      n->tasks.append(t);
      s->nodes.append(n);
      s->stepVars().rset = "rset_mcm_affinity";
      s->stepVars().setRare().mcmOptions = "mcm_mem_req";
      if (state == STATE_PREEMPTED) s->preemptingStepId = "Qorvane";
    });
  }
  // The external scheduler's start of s on machines; the answer, or -999 without one.
  int start(cmStep* s, const std::vector<string>& machines) {
    auto* p = new StartParms();
    p->get_ref("test");
    p->stepId = s->id();
    p->machineList = machines;
    int rc = -999;
    inbound<StartCommand>(
        kAdminUid, machine("hostA"),
        [&](NetRecordStream& out) {
          RouteWordScope scope(out, kStartWord);
          Element* e = p;
          ASSERT_TRUE(out.route(e));
        },
        [&](NetRecordStream& in) {
          if (!in.route(rc)) rc = -999;
        },
        kStartWord);
    p->rel_ref("test");
    return rc;
  }
  // The schedd's report that s runs.
  void running(cmStep* s) { move(s, STATE_RUNNING); }
  void move(cmStep* s, int state) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->setState(state);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
  void finish(cmStep* s) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    c_->release_machines(s);
    s->setState(STATE_COMPLETED);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
  void preempt(cmStep* s) {
    c_->lockQueues("test");
    s->preemptingStepId = "Qorvane";
    s->preempt_nohold();
    s->setState(STATE_PREEMPTED);  // the schedd's report: the same queues
    c_->unlockQueues("test");
  }
  BitArray used() const { return static_cast<CpuManager*>(b_->cpuManager())->usedCpusBArray().real(); }
  int moduleTasks() const {
    auto* m = static_cast<McmManager*>(b_->mcmManager());
    return m->getMCM(0)->tasksRunning().real() + m->getMCM(1)->tasksRunning().real();
  }
  BitArray heldBy(const cmStep* s) const {
    BitArray all;
    for (const cmStep::CpuBooking& b : s->cpu_bookings)
      if (b.machine == b_ && !b.given_back) all |= b.usage->cpuBArray();
    return all;
  }

  cmMachine* b_ = nullptr;
  int preempts_ = 0;
  int resumes_ = 0;
};

TEST_F(CmCpuStarts, AnExternalStartBooksTheModuleOfEachStepAndRefusesOneThatFindsNoneFree) {
  cmStep* first = asking(1);
  cmStep* second = asking(2);
  cmStep* third = asking(3);
  ASSERT_EQ(start(first, {"hostB"}), 0) << log();
  ASSERT_EQ(first->state(), STATE_PENDING);
  EXPECT_EQ(cpus_booked_on(first, b_), 1);
  const BitArray firstCpus = heldBy(first);
  EXPECT_TRUE(firstCpus == range(0, 1) || firstCpus == range(2, 3)) << string(firstCpus).c_str();
  EXPECT_EQ(moduleTasks(), 1);

  ASSERT_EQ(start(second, {"hostB"}), 0) << log();
  EXPECT_EQ((heldBy(second) & firstCpus).ones(), 0) << "the other module";
  EXPECT_EQ(used(), range(0, 3));

  // No module is left: the third start is refused and leaves nothing counted.
  const int steps = b_->steps_running, tasks = b_->tasks_running;
  EXPECT_EQ(start(third, {"hostB"}), -12) << log();
  EXPECT_GE(
      count("CPUs of step " + std::string(third->id().c_str()) + " cannot be assigned: machine hostB cannot give"), 1)
      << log();
  EXPECT_EQ(third->state(), STATE_IDLE);
  EXPECT_EQ(third->run_mach_count, 0);
  EXPECT_EQ(third->nodes.at(0)->machineUsage("hostB"), nullptr);
  EXPECT_EQ(third->cpu_bookings.size(), 0u);
  EXPECT_EQ(b_->steps_running, steps);
  EXPECT_EQ(b_->tasks_running, tasks);
  EXPECT_EQ(used(), range(0, 3)) << "the others keep theirs";

  // Once the first has ended its module is the third's.
  running(first);
  finish(first);
  EXPECT_EQ(used(), heldBy(second));
  ASSERT_EQ(start(third, {"hostB"}), 0) << log();
  EXPECT_EQ(heldBy(third), firstCpus);
  running(second);
  running(third);
  finish(second);
  finish(third);
  EXPECT_EQ(used().ones(), 0);
  EXPECT_EQ(moduleTasks(), 0);
}

TEST_F(CmCpuStarts, AMachineNamedForTwoTasksBooksTheCpusOfBoth) {
  cmStep* wide = asking(1, 2);
  ASSERT_EQ(start(wide, {"hostB", "hostB"}), 0) << log();
  EXPECT_EQ(cpus_booked_on(wide, b_), 2);
  EXPECT_EQ(used(), range(0, 3));
  EXPECT_EQ(moduleTasks(), 2);
  running(wide);
  finish(wide);
  EXPECT_EQ(used().ones(), 0);
  // Named for three, the machine has no third module: refused, nothing kept.
  cmStep* wider = asking(2, 3);
  EXPECT_EQ(start(wider, {"hostB", "hostB", "hostB"}), -12) << log();
  EXPECT_EQ(used().ones(), 0);
  EXPECT_EQ(moduleTasks(), 0);
  EXPECT_EQ(wider->cpu_bookings.size(), 0u);
  EXPECT_EQ(wider->run_mach_count, 0);
  EXPECT_EQ(b_->tasks_running, 0);
}

TEST_F(CmCpuStarts, APreemptionGivesTheCpusBackOnceAndTheResumeTakesThemAgain) {
  cmStep* s = asking(1);
  ASSERT_EQ(start(s, {"hostB"}), 0) << log();
  running(s);
  ASSERT_EQ(used().ones(), 2);
  preempt(s);
  ASSERT_EQ(preempts_, 1);
  EXPECT_EQ(used().ones(), 0) << log();
  EXPECT_EQ(moduleTasks(), 0);
  EXPECT_EQ(cpus_booked_on(s, b_), 0);
  // A second release (the schedd's preempted report) gives nothing more.
  c_->lockQueues("test");
  s->preempt_used_resources();
  EXPECT_EQ(preempt_cpus(s, nullptr), 0);
  c_->unlockQueues("test");
  EXPECT_EQ(moduleTasks(), 0);

  // Another step takes both modules meanwhile: the resume is refused and s stays preempted.
  cmStep* other = asking(2, 2);
  ASSERT_EQ(start(other, {"hostB", "hostB"}), 0) << log();
  EXPECT_EQ(start(s, {"hostB"}), -12) << log();
  EXPECT_GE(count("Cannot resume step " + std::string(s->id().c_str())), 1) << log();
  EXPECT_EQ(s->state(), STATE_PREEMPTED);
  EXPECT_TRUE(holds(c_->systempreemptedpath, s));
  EXPECT_EQ(resumes_, 0);
  EXPECT_EQ(moduleTasks(), 2);

  // Once it has ended, s resumes on its CPUs again.
  running(other);
  finish(other);
  ASSERT_EQ(start(s, {"hostB"}), 0) << log();
  EXPECT_EQ(s->state(), STATE_RESUME_PENDING);
  EXPECT_EQ(resumes_, 1);
  EXPECT_EQ(cpus_booked_on(s, b_), 1);
  EXPECT_EQ(used().ones(), 2);
  EXPECT_EQ(moduleTasks(), 1);
  running(s);
  finish(s);
  EXPECT_EQ(used().ones(), 0);
  EXPECT_EQ(moduleTasks(), 0) << "given back exactly once";
}

TEST_F(CmCpuStarts, AStepRelearnedAsPreemptedHoldsNoCpusUntilItResumes) {
  cmStep* s = asking(1, 1, STATE_PREEMPTED);
  ASSERT_EQ(s->run_mach_count, 1) << log();
  EXPECT_EQ(used().ones(), 0) << "as a step preempted before the restart had them";
  EXPECT_EQ(cpus_booked_on(s, b_), 0);
  ASSERT_TRUE(holds(c_->systempreemptedpath, s));
  // A report of the same step again changes nothing.
  c_->lockQueues("test");
  c_->dequeue_step(s);
  s->run_mach.clear();
  s->run_mach_count = 0;
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_EQ(used().ones(), 0);
  // The resume (as the backfill scheduler resumes a step on its own machines) books them.
  c_->lockQueues("test");
  s->resume();
  c_->unlockQueues("test");
  EXPECT_EQ(s->state(), STATE_RESUME_PENDING);
  EXPECT_EQ(resumes_, 1);
  EXPECT_EQ(cpus_booked_on(s, b_), 1);
  EXPECT_EQ(used().ones(), 2);
  EXPECT_EQ(moduleTasks(), 1);
  running(s);
  finish(s);
  EXPECT_EQ(used().ones(), 0);
  EXPECT_EQ(moduleTasks(), 0);
}

}  // namespace
