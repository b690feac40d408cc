// The backfill cycle in process, shared by the HardCycle*_test.cpp files: HardCycle runs the
// negotiator of cm_test::CmClusterTest under SCHEDULER_TYPE = BACKFILL on a ManualClock, files
// idle steps from a Plan and running ones as the cycle would book them, runs a cycle and reads its
// log; HardCycleReservations adds reservations and records the job binds and the orders to
// schedds they send. Tests only: a fixture is owned by the thread that runs its case.
#ifndef QV_CM_HARDCYCLEFIXTURE_H
#define QV_CM_HARDCYCLEFIXTURE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/CmReservation.h"
#include "cm/core/testing/CmTestCluster.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace hard_cycle_test {

using qv_test::has;
using qv_test::occurrences;

class HardCycle : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n" + moreConfig(); }
  virtual std::string moreConfig() const { return ""; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n"
           "hostC: type = machine\n  class = No_Class(1)\n"
           "bob: type = user\n  max_steps_running = 0\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
    TEST_setNotRunSink([this](const string& step, const string& message) {
      notRun_.push_back({step.c_str(), message.c_str()});
    });
  }
  void TearDown() override {
    TEST_setNotRunSink(nullptr);
    // The process's starting-step collection outlives the case's negotiator: its entries go
    // with the case.
    if (JobStartPreemptCollection::me != nullptr) JobStartPreemptCollection::me->clear();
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
  // The step idle files, one row a step: idle({.number = 2, .limit = 600}) names only what differs
  // from these defaults (designated fields in this order).
  struct Plan {
    int number = 1;
    const char* owner = "alice";
    int64_t limit = 60;  // hard wall-clock limit; -1 none
    int machines = 1;
    int flags = 0;
    const char* cls = nullptr;
    int tasks = 1;             // tasks of each instance of the first node
    int usage = Step::SHARED;  // the step's node usage
    // Node requirements beyond the first: instances (min = max) and REQUIREMENTS each.
    std::vector<std::pair<int, const char*>> more_nodes = {};
  };
  // A job of alice's schedd hostA whose one step is filed idle as k plans it.
  cmStep* idle(const Plan& k) {
    return step(k.number, STATE_IDLE, {}, [&](cmJob* job, cmStep* s) {
      job->queueDate = now_ - 100 + k.number;
      job->credential()->userName = k.owner;
      shape(k, s);
    });
  }
  // The step's limit, flags, class and nodes as k plans them.
  static void shape(const Plan& k, cmStep* s) {
    s->stepVars().wallClockLimit.setHard(k.limit);
    s->stepVars().wallClockLimit.setSoft(k.limit);
    s->flags |= k.flags;
    s->nodeUsage = k.usage;
    if (k.cls != nullptr) s->stepVars().jobClass = k.cls;
    auto* n = new Node();
    n->minInstances = k.machines;
    n->maxInstances = k.machines;
    n->initiatorCount = k.tasks;
    s->nodes.append(n);
    for (const auto& [instances, requirements] : k.more_nodes) {
      auto* more = new Node();
      more->minInstances = more->maxInstances = instances;
      more->initiatorCount = 1;
      more->requirements = requirements;
      s->nodes.append(more);
    }
    if (k.machines > 1 || !k.more_nodes.empty()) s->type = Step::PARALLEL;
  }
  // An idle step of one node of one task per machine.
  cmStep* idleOf(int number, int64_t limit, int machines = 1, const char* owner = "alice", const char* cls = nullptr) {
    return idle({.number = number, .owner = owner, .limit = limit, .machines = machines, .cls = cls});
  }
  // A step of job number running on machine m until now + runsFor (its dispatch booked as
  // the cycle would).
  cmStep* running(int number, cmMachine* m, int runsFor, const char* cls = nullptr, const char* owner = "alice") {
    cmStep* s = idle({.number = number, .owner = owner, .limit = runsFor, .cls = cls});
    cm::QueuesHold hold(*c_, "test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    hold.release();
    EXPECT_EQ(s->expected_end_time, static_cast<int>(qv_time()) + runsFor);
    return s;
  }
  void cycle() { c_->scheduler()->do_dispatching(); }
  // Gives an idle step another queue priority, keeping the idle queue's order sound.
  void setSysprio(cmStep* s, int prio) {
    cm::QueuesHold hold(*c_, "test");
    // Out of both ordered queues under the old key, in under the new one.
    EXPECT_EQ(c_->idle_steps.dequeue(s), 1);
    EXPECT_EQ(c_->globalwaitpath.dequeue(s), 1);
    s->qSysprio = prio;
    EXPECT_EQ(c_->idle_steps.enqueue(s, nullptr), 1);
    EXPECT_EQ(c_->globalwaitpath.enqueue(s, nullptr), 1);
  }
  Hard* hard() { return dynamic_cast<Hard*>(c_->scheduler()); }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->jobKey == -1; }
  // A step of three machines, where the cluster runs its class on two, after one cycle: it
  // waits as the top dog, and no start is found for it.
  cmStep* neverFits(int number) {
    cmStep* s = idle({.number = number, .machines = 3});
    cycle();
    EXPECT_TRUE(waiting(s));
    EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
    return s;
  }
  // The log lines of the last cycle (from its "Enter Hard::do_dispatching" on).
  std::string lastCycle() const {
    std::string text = log();
    size_t at = text.rfind("Enter Hard::do_dispatching");
    return at == std::string::npos ? std::string() : text.substr(at);
  }
  // The reckoning's line for a top dog of that id considered at now and starting by future.
  static std::string topDogAt(const std::string& id, int64_t now, int64_t future) {
    return "BF PR: TopDog = " + id + ", now = " + std::to_string(now) + ", future = " + std::to_string(future) + "\n";
  }
  static std::string topDogAt(const string& id, int64_t now, int64_t future) {
    return topDogAt(std::string(id.c_str()), now, future);
  }

  struct NotRun {
    std::string step, message;
  };
  std::vector<NotRun> notRun_;
  ManualClock clock_{1767000000};
};

// Reservations in the cycle: the active ones' bound steps are placed on their machines, other
// work stays off machines a reservation holds (or would hold before it ends), and the cycle
// cancels an idle REMOVE_ON_IDLE reservation and opens a SHARED one that has nothing left to
// schedule. The timed queues do not fall due: the clock stands still.
class HardCycleReservations : public HardCycle {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_RESERVATION"; }
  std::string moreConfig() const override { return "RESERVATION_REMOVAL_DELAY = 30\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n";
  }
  void SetUp() override {
    HardCycle::SetUp();
    TEST_setJobBindSink([this](const string& step, const string& rid) {
      told_.push_back(std::string(step.c_str()) + "=" + rid.c_str());
    });
    TEST_setReservationOrderSink([this](int number, Reservation* r) {
      orders_.push_back(std::to_string(number) + " " + r->id().c_str() + " " + std::to_string(r->updateCount()));
    });
  }
  void TearDown() override {
    for (cmReservation* r : made_) {
      c_->reservationSetupQueue.dequeue(r);
      c_->reservationStartQueue.dequeue(r);
      c_->reservationEndQueue.dequeue(r);
      c_->reservationRemoveQueue.dequeue(r);
      c_->active_reservation_path.dequeue(r);
      r->rel_ref("test");
    }
    made_.clear();
    TEST_setJobBindSink(nullptr);
    TEST_setReservationOrderSink(nullptr);
    HardCycle::TearDown();
  }
  // Reservation hostA.<n>.r of alice in `state` holding the machines: its setup begins and it
  // starts the given seconds from now and lasts `duration` seconds.
  cmReservation* reserve(int n, int state, int64_t setup, int64_t start, int64_t duration, int mode,
                         const std::vector<cmMachine*>& machines) {
    auto* r = new cmReservation();
    r->get_ref("test");
    r->setId("hostA", n);
    r->setOwner("alice");
    r->setGroup("staff");
    r->setReservationSetupTime(qv_time() + setup);
    r->setReservationStartTime(qv_time() + start);
    r->setReservationDuration(duration);
    r->setMode(mode);
    r->initializeCM(nullptr, nullptr);
    for (cmMachine* m : machines) r->addMachine(m);
    if (state != Reservation::WAITING) r->setReservationStatus(state);
    cm::QueuesHold hold(*c_, "test");
    enqueue_reservation(r, false);
    hold.release();
    made_.push_back(r);
    return r;
  }
  // An idle step of alice bound to reservation rid.
  cmStep* bound(Plan k, const char* rid) {
    cmStep* s = idle(k);
    cm::QueuesHold hold(*c_, "test");
    c_->dequeue_step(s);
    s->requestedReservationId = rid;
    c_->add_step_queue(s);
    hold.release();
    EXPECT_STREQ(s->reservationId.c_str(), rid) << log();
    return s;
  }
  static std::string sid(cmStep* s) { return s->id().c_str(); }
  bool activePathHolds(cmReservation* r) {
    bool there = false;
    c_->active_reservation_path.scan(
        [](cmReservation* e, void* want, void* found) {
          if (e == want) *static_cast<bool*>(found) = true;
        },
        r, &there);
    return there;
  }
  template <class Q>
  static bool queued(Q& q, cmReservation* r) {
    bool there = false;
    q.scan([&](cmReservation* e) { there = there || e == r; });
    return there;
  }

  std::vector<std::string> told_;
  std::vector<std::string> orders_;
  std::vector<cmReservation*> made_;
};

}  // namespace hard_cycle_test

#endif
