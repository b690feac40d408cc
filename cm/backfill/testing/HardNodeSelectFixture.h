// The fixture of the backfill scheduler's node-selection tests: an in-process negotiator
// (cm_test::CmClusterTest) of eight machines, time on a ManualClock, helpers that file parallel
// steps and run one node selection as the cycle makes it, and the placement's tasks and nodes
// by machine name; HardNodeSelectTopDog adds running steps and the top dog's booking. Tests only.
#ifndef QV_CM_HARDNODESELECTFIXTURE_H
#define QV_CM_HARDNODESELECTFIXTURE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace hard_node_select_test {

using qv_test::has;

class HardNodeSelect : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8)\n"
           "hostC: type = machine\n  class = No_Class(8)\n"
           "hostD: type = machine\n  class = No_Class(8)\n"
           "hostE: type = machine\n  class = No_Class(8)\n"
           "hostI: type = machine\n  class = No_Class(8)\n  machine_mode = interactive\n"
           "hostJ: type = machine\n  class = No_Class(8)\n  machine_mode = batch\n"
           "hostK: type = machine\n  class = No_Class(8)\n";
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
  cmMachine* onPath(const char* name, int starters = 1) {
    reportIdleStartd(name, starters);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    return m;
  }
  // An idle step of job number with nodes node requirements of one instance each (the first
  // with instances instances), filed in the idle queue; shape changes it before it is filed.
  cmStep* idle(int number, int nodes, int instances, const std::function<void(cmJob*, cmStep*)>& shape = nullptr) {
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
    s->stepVars().wallClockLimit.setHard(60);
    s->stepVars().wallClockLimit.setSoft(60);
    for (int i = 0; i < nodes; i++) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = i == 0 ? instances : 1;
      n->initiatorCount = 1;
      s->nodes.append(n);
    }
    s->type = Step::PARALLEL;
    job->addStep(s);
    if (shape) shape(job, s);
    EXPECT_EQ(c_->enterJob(job), 1);
    cm::QueuesHold hold(*c_, "test");
    s->initialize();
    c_->add_step_queue(s);
    hold.release();
    return s;
  }
  Hard* hard() { return dynamic_cast<Hard*>(c_->scheduler()); }
  // One node selection as the cycle makes it (the queues locked): the machines chosen, by
  // name, in order ("" when the method answered -1).
  template <typename Method>
  std::vector<std::string> select(cmStep* s, Method method, int for_reservation = 0) {
    Hard::Placement out;
    cm::QueuesHold hold(*c_, "test");
    const int rc = (hard()->*method)(s, out, for_reservation);
    hold.release();
    std::vector<std::string> names;
    if (rc != 0) {
      EXPECT_TRUE(out.empty());
      return names;
    }
    for (cmMachine* m : out) names.push_back(m->name().c_str());
    return names;
  }
  // The tasks each machine of the last placement takes, by name.
  std::map<std::string, int> tasks() {
    std::map<std::string, int> out;
    for (const auto& [m, n] : hard()->placedTasks()) out[m->name().c_str()] = n;
    return out;
  }
  std::map<std::string, int> nodesOf() {
    std::map<std::string, int> out;
    for (const auto& [m, n] : hard()->placedNodes()) out[m->name().c_str()] = n;
    return out;
  }
  static std::vector<std::string> usages(Node* n) {
    std::vector<std::string> out;
    for (NodeMachineUsage* u : n->machines) out.push_back(u->machine.c_str());
    return out;
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  ManualClock clock_{1767000000};
};

class HardNodeSelectTopDog : public HardNodeSelect {
 protected:
  // A step of job number running on machine m until now + runsFor.
  cmStep* running(int number, cmMachine* m, int runsFor) {
    cmStep* s = idle(number, 1, 1);
    s->stepVars().wallClockLimit.setHard(runsFor);
    s->stepVars().wallClockLimit.setSoft(runsFor);
    cm::QueuesHold hold(*c_, "test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    hold.release();
    EXPECT_EQ(s->expected_end_time, static_cast<int>(qv_time()) + runsFor);
    return s;
  }
  std::string topDogLine(cmStep* s, int future) {
    return "BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = " + std::to_string(qv_time()) +
           ", future = " + std::to_string(future) + "\n";
  }
  std::map<std::string, int> booking() {
    std::map<std::string, int> out;
    for (const auto& [m, n] : hard()->topDogBooking()) out[m->name().c_str()] = n;
    return out;
  }
};

}  // namespace hard_node_select_test

#endif
