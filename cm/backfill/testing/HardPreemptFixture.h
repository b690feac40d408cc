// The fixture of the preemption tests under the backfill scheduler: an in-process negotiator
// (cm_test::CmClusterTest) whose class high preempts class low, the preempt and terminate orders
// caught by their sinks, time on a ManualClock, and helpers that file idle and running steps,
// park a step behind the steps it waits for and read its wait list. Tests only.
#ifndef QV_CM_HARDPREEMPTFIXTURE_H
#define QV_CM_HARDPREEMPTFIXTURE_H

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/core/CmJobTerminate.h"
#include "cm/core/CmQueryJobs.h"
#include "cm/core/CmScheddReports.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/Scheduler.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace hard_preempt_test {

// Each test follows one path: SetUp puts the clock, the cluster and the two order sinks in place,
// onPath and the step helpers fill machines and queues, cycle or parkBehind makes a step wait, and
// the checks read preempts_, terminates_, the counts or a wait list. The virtual hooks
// preemptSupport, rule and moreConfig feed extraConfig, so a derived fixture changes one part of
// the configuration and keeps the rest. Sinks, clock and wait collection are reached through
// static functions or pointers, so TearDown has to undo what SetUp installed.
class HardPreempt : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    // With the hooks as they stand here the last setting reads PREEMPT_CLASS[high] = ALL:su { low
    // }. What moreConfig answers follows on lines of its own.
    return "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = " + preemptSupport() + "\nPREEMPT_CLASS[high] = " + rule() +
           "\n" + moreConfig();
  }
  virtual std::string preemptSupport() const { return "FULL"; }
  virtual std::string rule() const { return "ALL:su { low }"; }
  virtual std::string moreConfig() const { return ""; }
  std::string adminFile() const override {
    // hostB takes two low steps and one high, hostC one of each. No machine here lists class
    // other.
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(2) high(1)\n"
           "hostC: type = machine\n  class = low(1) high(1)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
  void SetUp() override {
    // Installed before the base SetUp, so time read while the cluster comes up is already the
    // manual clock's.
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
    // Keeps the victim's id and then the preemptor's in brackets. The text is copied out before
    // rel_ref, since the order may be gone after it.
    TEST_setPreemptOrderSink([this](Machine*, PreemptJobCommand* o) {
      preempts_.push_back(std::string(o->stepId().c_str()) + " [" + o->preemptorId().c_str() + "]");
      o->rel_ref("test");
    });
    TEST_setTerminateOrderSink([this](Machine*, JobTerminateCommand* o) {
      terminates_.push_back(std::string(o->stepId().c_str()) + " " + std::to_string(o->kind()));
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    // Emptied before the base TearDown, while the steps and machines its entries name are still
    // there.
    if (JobStartPreemptCollection::me != nullptr) JobStartPreemptCollection::me->clear();
    // Both sinks capture this, so they must not stay installed once the fixture is gone.
    TEST_setPreemptOrderSink(nullptr);
    TEST_setTerminateOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    // clock_ is a member of the fixture, so the installed pointer is withdrawn before it dangles.
    // It comes last so that the base TearDown still runs on manual time.
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name, int starters) {
    reportIdleStartd(name, starters);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    m->set_mach_operating_system(1);
    return m;
  }
  // The new job takes over the credential and the step, and the step its node. The callback more
  // runs before the step is added and initialized, so the filing already sees what it changes.
  cmStep* idle(int number, const char* cls, int machines = 1, int64_t limit = 60, const char* user = "alice",
               const std::function<void(cmStep*, Node*)>& more = nullptr) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    // Lower job numbers are older: job 1 is queued at now_ - 99 and job 3 at now_ - 97.
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = user;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(limit);
    s->stepVars().jobClass = cls;
    auto* n = new Node();
    // Equal bounds make the step ask for exactly this many machines, with one initiator on each.
    n->minInstances = machines;
    n->maxInstances = machines;
    n->initiatorCount = 1;
    s->nodes.append(n);
    if (machines > 1) s->type = Step::PARALLEL;
    if (more) more(s, n);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    // Initializing and queueing happen under one hold, so no other holder of the queues sees the
    // step between the two.
    cm::QueuesHold hold(*c_, "test");
    s->initialize();
    c_->add_step_queue(s);
    hold.release();
    return s;
  }
  // A step of class cls running on m (booked as the cycle books it), then reported Running.
  cmStep* running(int number, cmMachine* m, const char* cls, const char* user = "alice", int usage = Step::SHARED) {
    cmStep* s = idle(number, cls, 1, 600, user, [usage](cmStep* step, Node*) { step->nodeUsage = usage; });
    // The queues are held before the machine is locked, and the machine lock covers the assignment
    // alone.
    cm::QueuesHold hold(*c_, "test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    // The step leaves its queue before the state changes and is added after, so it is filed by the
    // new state.
    c_->dequeue_step(s);
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    hold.release();
    return s;
  }
  void cycle() { c_->scheduler()->do_dispatching(); }
  // Files s again in another state.
  void refileAs(cmStep* s, int state) {
    cm::QueuesHold hold(*c_, "test");
    c_->dequeue_step(s);
    s->setState(state);
    c_->add_step_queue(s);
  }
  // Low steps 1 on hostB and 2 on hostC (one starter each), and high step 3 asking for both
  // machines, after a cycle (which parks it waiting for both).
  struct TwoForOne {
    cmMachine* b;
    cmStep* l1;
    cmStep* l2;
    cmStep* h;
  };
  // Each machine has one starter and a low step occupies it, so step 3 can get its two machines
  // just by preempting both.
  TwoForOne parkForTwo() {
    cmMachine* b = onPath("hostB", 1);
    cmMachine* cc = onPath("hostC", 1);
    cmStep* l1 = running(1, b, "low");
    cmStep* l2 = running(2, cc, "low");
    cmStep* h = idle(3, "high", 2);
    cycle();
    return {b, l1, l2, h};
  }
  // Null when the configured scheduler is of another type.
  Hard* hard() { return dynamic_cast<Hard*>(c_->scheduler()); }
  JobStartPreemptCollection* coll() { return JobStartPreemptCollection::me; }
  // Parks step on machines, waiting for victim as a preemption search's SUSPEND candidate.
  void parkBehind(cmStep* step, cmStep* victim, const std::vector<cmMachine*>& machines) {
    // cand lives on the stack, so the address handed on below is good until this function returns
    // and no longer.
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    // A test may park a step before anything else has made the collection.
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(step, {&cand}, machines);
  }
  // The schedd reports id preempted (98); its answer.
  int reportPreempted(cmStep* s) {
    // 99 means that no answer could be read. It is set again below in case a failed decode changed
    // the value.
    int answer = 99;
    inbound<JobPreemptedInboundTransaction>(
        0, machine("hostA"),
        [&](NetRecordStream& out) {
          string id = s->id();
          EXPECT_TRUE(out.route(id));
        },
        [&](NetRecordStream& in) {
          if (!in.route(answer)) answer = 99;
        });
    return answer;
  }
  // The machine counts a search must leave as they were.
  struct Counts {
    int steps, tasks, low, high;
    // The default lets a test write the four counts alone and expect no exclusive use.
    int exclusive = 0;
    bool operator==(const Counts& o) const {
      return steps == o.steps && tasks == o.tasks && low == o.low && high == o.high && exclusive == o.exclusive;
    }
  };
  Counts counts(cmMachine* m) {
    // -1 tells a machine without the class from one whose class has no step, which gives 0.
    return {m->steps_running, m->tasks_running, m->runClass("low") ? int(m->runClass("low")->used) : -1,
            m->runClass("high") ? int(m->runClass("high")->used) : -1, m->exclusive_use};
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  // The preempt wait list the job query answers for s.
  std::vector<std::string> queriedWaitList(cmStep* s) {
    std::vector<std::string> out;
    // Tells an empty wait list from an answer that does not contain the step at all.
    bool answered = false;
    inbound<QueryJobs>(
        geteuid(), machine("hostA"),
        [&](NetRecordStream& st) {
          auto* p = new QueryParms;
          p->get_ref("test");
          p->setUserName("root");
          p->lists[QueryParms::STEPS].push_back(s->id());
          // Job number, host and step number are asked for beside the wait list because the reader
          // below picks the step by its id.
          p->dataFilter = {QV_SPEC_JOB_NUMBER, QV_SPEC_JOB_SCHEDD_HOST, QV_SPEC_JOB_STEP_LIST, QV_SPEC_STEP_NUMBER,
                           QV_SPEC_STEP_PREEMPT_WAIT_LIST};
          RouteWordScope scope(st, routeWord(kOriginCommand, kOriginNegotiator, tx::QueryJobs));
          Element* e = p;
          EXPECT_TRUE(st.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& st) {
          // The answer is a run of elements closed by an integer. The ids are copied to out before
          // their element is discarded.
          for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(st, e) || e == nullptr) {
              ADD_FAILURE() << "the answer ended before its ending integer\n" << log();
              return;
            }
            if (e->type() == QV_INTEGER) {
              e->deallocate();
              return;
            }
            if (auto* j = dynamic_cast<Job*>(e))
              for (int i = 0; i < j->stepList().size(); i++) {
                Step* step = j->stepList().step(i);
                if (step->id() != s->id()) continue;
                answered = true;
                for (const string& id : step->preemptWaitList) out.push_back(id.c_str());
              }
            discardElement(e);
          }
        },
        routeWord(kOriginCommand, kOriginNegotiator, tx::QueryJobs));
    EXPECT_TRUE(answered) << log();
    return out;
  }
  std::vector<std::string> waitList(cmStep* s) {
    std::vector<std::string> out;
    // Without a collection no step waits, so the list is empty.
    if (coll() != nullptr)
      for (const string& id : coll()->buildPreemptWaitList(s)) out.push_back(id.c_str());
    return out;
  }

  ManualClock clock_{1767000000};
  std::vector<std::string> preempts_, terminates_;
};

}  // namespace hard_preempt_test

#endif
