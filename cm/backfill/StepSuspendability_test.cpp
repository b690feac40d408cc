// Which running steps may be suspended: judged from the operating-system codes of their
// machines when they start or are re-learned, and again for the steps of a machine that comes
// back onto the server path (at the next holder of "Update Queues").
#include "cm/core/StepSuspendability.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cm/core/testing/CmTestCluster.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

class StepSuspendability : public cm_test::CmClusterTest {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n"
           "hostC: type = machine\n  class = No_Class(4)\n"
           "hostD: type = machine\n  class = No_Class(4)\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
    // Codes: hostB suspends (1), hostC and hostD do not (0 and 2).
    const std::pair<const char*, int> codes[] = {{"hostB", 1}, {"hostC", 0}, {"hostD", 2}};
    for (const auto& [name, code] : codes) {
      reportIdleStartd(name, 4);
      machine(name)->set_disk(1 << 20);
      machine(name)->set_mach_operating_system(code);
    }
    // What the reports above noted is worked off, so each case starts with no notes.
    c_->lockQueues("test");
    judge_returned_machines(*c_);
    c_->unlockQueues("test");
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  // A running step reported by its schedd on the named machines (one node each), as after a
  // negotiator restart.
  cmStep* reported(int number, const std::vector<const char*>& on) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_RUNNING);
    s->stepVars().wallClockLimit.setHard(600);
    s->stepVars().wallClockLimit.setSoft(600);
    for (const char* name : on) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = n->initiatorCount = 1;
      n->addMachine(name);
      s->nodes.append(n);
    }
    job->addStep(s);
    job->get_ref("test");
    std::vector<cmJob*> jobs{job};
    const string id = job->id() + ".0";
    c_->lockQueues("test");
    c_->process_received_steps(jobs);
    c_->unlockQueues("test");
    cmStep* found = c_->findStep(id);
    if (found != nullptr) found->rel_ref("test");
    return found;
  }
  // The machine leaves the server path (drained) and comes back onto it.
  void drainAndReturn(const char* name) {
    cmMachine* m = machine(name);
    m->lockMachine("test");
    m->set_startd_state("Drain");
    m->update_serverpath();
    EXPECT_FALSE(m->hasFlag(cmMachine::ON_SERVERPATH));
    m->set_startd_state("Idle");
    m->update_serverpath();
    EXPECT_TRUE(m->hasFlag(cmMachine::ON_SERVERPATH));
    m->unlockMachine("test");
  }
  std::string line(const char* who, cmStep* s, const char* mach) {
    return std::string("BF PR: ") + who + s->id().c_str() + " marked non-suspendable; mach " + mach + " not Norvo\n";
  }
  ManualClock clock_{1767000000};
};

// Every machine of another code is named, not only the first.
TEST_F(StepSuspendability, AReLearnedStepIsSuspendableOnlyWhenAllItsMachinesSuspend) {
  struct Case {
    std::vector<const char*> on;
    bool suspendable;
    std::vector<const char*> named;  // the machines logged as not suspending
  };
  const Case cases[] = {
      {{"hostB"}, true, {}},
      {{"hostB", "hostC"}, false, {"hostC"}},
      {{"hostC", "hostD"}, false, {"hostC", "hostD"}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.on.size() == 1 ? "one machine" : std::string(k.on[0]) + "+" + k.on[1]);
    cmStep* s = reported(number++, k.on);
    ASSERT_NE(s, nullptr) << log();
    ASSERT_EQ(s->run_mach.size(), k.on.size()) << log();
    EXPECT_EQ(s->suspendable(), k.suspendable);
    for (const char* m : {"hostB", "hostC", "hostD"}) {
      const bool named = std::find_if(k.named.begin(), k.named.end(),
                                      [m](const char* n) { return std::string(n) == m; }) != k.named.end();
      EXPECT_EQ(count(line("", s, m)), named ? 1 : 0) << m << "\n" << log();
    }
  }
}

// A step the cycle starts is judged at its start: on hostB it may be suspended, on hostC not.
TEST_F(StepSuspendability, AStartedStepIsJudgedAtItsStart) {
  for (const char* down : {"hostC", "hostD"}) {
    cmMachine* m = machine(down);
    m->lockMachine("test");
    m->set_startd_state("Drain");
    m->update_serverpath();
    m->unlockMachine("test");
  }
  cmStep* onB = step(1, STATE_IDLE, {}, [](cmJob*, cmStep* s) {
    auto* n = new Node();
    n->minInstances = n->maxInstances = n->initiatorCount = 1;
    n->requirements = "Machine == \"hostB\"";
    s->nodes.append(n);
    s->stepVars().wallClockLimit.setHard(600);
    s->stepVars().wallClockLimit.setSoft(600);
  });
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(onB->state(), STATE_PENDING) << log();
  EXPECT_TRUE(onB->suspendable());

  cmMachine* b = machine("hostB");
  b->lockMachine("test");
  b->set_mach_operating_system(0);
  b->unlockMachine("test");
  cmStep* second = step(2, STATE_IDLE, {}, [](cmJob*, cmStep* s) {
    auto* n = new Node();
    n->minInstances = n->maxInstances = n->initiatorCount = 1;
    s->nodes.append(n);
    s->stepVars().wallClockLimit.setHard(600);
    s->stepVars().wallClockLimit.setSoft(600);
  });
  clock_.advance(1);
  c_->scheduler()->do_dispatching();
  ASSERT_EQ(second->state(), STATE_PENDING) << log();
  EXPECT_FALSE(second->suspendable());
  EXPECT_EQ(count(line("", second, "hostB")), 1) << log();
  EXPECT_TRUE(onB->suspendable()) << "judged at its start; hostB has not come back since";
}

// A step the cycle starts over a machine that suspends (hostB) and one that does not (hostC)
// starts with its flag clear, and only hostC is named; the same step over hostB alone may be
// suspended.
TEST_F(StepSuspendability, AStepStartedOverASuspendingAndAnotherMachineCannotBeSuspended) {
  machine("hostD")->lockMachine("test");
  machine("hostD")->set_startd_state("Drain");
  machine("hostD")->update_serverpath();
  machine("hostD")->unlockMachine("test");
  const struct {
    std::vector<const char*> hosts;
    bool suspendable;
  } cases[] = {{{"hostB", "hostC"}, false}, {{"hostB"}, true}};
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.hosts.size());
    cmStep* s = step(number++, STATE_IDLE, {}, [&k](cmJob*, cmStep* st) {
      for (size_t i = 0; i < k.hosts.size(); i++) {
        auto* n = new Node();
        n->minInstances = n->maxInstances = n->initiatorCount = 1;
        st->nodes.append(n);
        st->host_list.push_back(k.hosts[i]);
      }
      if (k.hosts.size() > 1) st->type = Step::PARALLEL;
      st->stepVars().wallClockLimit.setHard(600);
      st->stepVars().wallClockLimit.setSoft(600);
    });
    clock_.advance(1);
    c_->scheduler()->do_dispatching();
    ASSERT_EQ(s->state(), STATE_PENDING) << log();
    ASSERT_EQ(s->run_mach.size(), k.hosts.size()) << log();
    EXPECT_EQ(s->suspendable(), k.suspendable);
    EXPECT_EQ(count(line("", s, "hostC")), k.suspendable ? 0 : 1) << log();
    EXPECT_EQ(count(line("", s, "hostB")), 0) << log();
  }
}

// A machine's return is only noted under its lock; the next cycle judges its steps again, in
// both directions, and forgets the note.
TEST_F(StepSuspendability, AMachineBackOnTheServerPathHasItsStepsJudgedAgainByTheNextCycle) {
  cmStep* onB = reported(1, {"hostB"});
  cmStep* onC = reported(2, {"hostC"});
  ASSERT_NE(onB, nullptr);
  ASSERT_NE(onC, nullptr);
  ASSERT_TRUE(onB->suspendable());
  ASSERT_FALSE(onC->suspendable());
  for (const auto& [name, code] : {std::pair<const char*, int>{"hostB", 0}, {"hostC", 1}}) {
    cmMachine* m = machine(name);
    m->lockMachine("test");
    m->set_mach_operating_system(code);
    m->unlockMachine("test");
    drainAndReturn(name);
  }
  EXPECT_EQ(machines_returned(), (std::vector<string>{"hostB", "hostC"}));
  EXPECT_TRUE(onB->suspendable()) << "nothing is judged under the machine lock";
  EXPECT_FALSE(onC->suspendable());

  clock_.advance(1);
  c_->scheduler()->do_dispatching();
  EXPECT_FALSE(onB->suspendable());
  EXPECT_TRUE(onC->suspendable());
  EXPECT_EQ(count(line("update_step_suspendability() ", onB, "hostB")), 1) << log();
  EXPECT_EQ(count(line("update_step_suspendability() ", onC, "hostC")), 0) << log();
  EXPECT_TRUE(machines_returned().empty());
}

}  // namespace
