// The backfill scheduler's test of whether a step fits on the machines it already has, in
// process: each check by its trace line, the limits that skip a check, what a preempted step
// itself still holds, and the resume of a preempted step that the test decides.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmScheddReports.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/Scheduler.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"

namespace {

const std::string kTrace = "BF PR: test_schedule_with_requirements() - ";

class HardSufficiency : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\nPREEMPT_CLASS[high] = ALL:su { low }\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(4) high(4)\n  resources = ConsumableMemory(1000)\n"
           "hostC: type = machine\n  class = low(4) high(8)\n"
           "hostD: type = machine\n  class = low(4)\n"
           "low: type = class\nhigh: type = class\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
    TEST_setPreemptOrderSink([](Machine*, PreemptJobCommand* o) { o->rel_ref("test"); });
    TEST_setResumeOrderSink([this](Machine*, ResumeJobOutboundTransaction* o) {
      resumes_.push_back(o->stepId().c_str());
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    for (cmReservation* r : reservations_) {
      c_->reservationSetupQueue.dequeue(r);
      c_->reservationStartQueue.dequeue(r);
      c_->reservationEndQueue.dequeue(r);
      c_->reservationRemoveQueue.dequeue(r);
      c_->active_reservation_path.dequeue(r);
      r->rel_ref("test");
    }
    reservations_.clear();
    TEST_setReservationOrderSink(nullptr);
    if (JobStartPreemptCollection::me != nullptr) JobStartPreemptCollection::me->clear();
    TEST_setPreemptOrderSink(nullptr);
    TEST_setResumeOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name, int starters) {
    reportIdleStartd(name, starters);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    m->set_mach_operating_system(1);
    return m;
  }
  // An idle step of class cls: machines instances of tasks tasks each, each task asking for
  // licences of the floating licA.
  cmStep* idle(int number, const char* cls, int machines, int tasks, int licences = 0) {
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
    s->stepVars().wallClockLimit.setHard(600);
    s->stepVars().wallClockLimit.setSoft(600);
    s->stepVars().jobClass = cls;
    auto* n = new Node();
    n->minInstances = machines;
    n->maxInstances = machines;
    n->initiatorCount = tasks;
    if (licences > 0) {
      auto* t = new Task();
      t->addResourceReq("licA", licences);
      n->tasks.append(t);
    }
    s->nodes.append(n);
    if (machines > 1) s->type = Step::PARALLEL;
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // The step is given the machines (one instance on each) without being booked on them.
  void give(cmStep* s, const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines) s->nodes.at(0)->addMachine(m->name().c_str());
    s->run_mach = machines;
    s->run_mach_count = static_cast<int>(machines.size());
  }
  void takeAway(cmStep* s) {
    for (cmMachine* m : s->run_mach) s->nodes.at(0)->removeMachine(m->name().c_str());
    s->run_mach.clear();
    s->run_mach_count = 0;
  }
  // A low step running on m, booked as the cycle books it.
  cmStep* runningOn(int number, cmMachine* m, int licences = 0) {
    cmStep* s = idle(number, "low", 1, 1, licences);
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->dequeue_step(s);
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // The same, then preempted by the scheduler and reported so by its schedd.
  cmStep* preemptedOn(int number, cmMachine* m, int licences = 0) {
    cmStep* s = runningOn(number, m, licences);
    c_->lockQueues("test");
    s->preemptingStepId = "hostA.9.0";
    s->preempt_nohold();
    c_->unlockQueues("test");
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
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(s->state(), STATE_PREEMPTED) << log();
    return s;
  }
  // A waiting reservation of m whose setup begins `in` seconds from now, for an hour.
  void reserve(cmMachine* m, int64_t in) {
    TEST_setReservationOrderSink([](int, Reservation*) {});
    auto* r = new cmReservation();
    r->get_ref("test");
    r->setId("hostA", static_cast<int>(reservations_.size()) + 1);
    r->setOwner("bob");
    r->setGroup("staff");
    r->setReservationSetupTime(qv_time() + in);
    r->setReservationStartTime(qv_time() + in + 60);
    r->setReservationDuration(3600);
    r->initializeCM(nullptr, nullptr);
    r->addMachine(m);
    c_->lockQueues("test");
    enqueue_reservation(r, false);
    c_->unlockQueues("test");
    reservations_.push_back(r);
  }
  Hard* hard() { return dynamic_cast<Hard*>(c_->scheduler()); }
  // The test's answer for s, and its trace lines since the last call.
  bool judge(cmStep* s, int method, std::string& trace) {
    const size_t from = log().size();
    const bool fits = hard()->test_schedule_with_requirements(s, method);
    trace.clear();
    const std::string text = log().substr(from);
    for (size_t at = text.find("BF PR: test_schedule_with_requirements("); at != std::string::npos;
         at = text.find("BF PR: test_schedule_with_requirements(", at + 1))
      trace += text.substr(at, text.find('\n', at) - at) + "\n";
    return fits;
  }

  ManualClock clock_{1767000000};
  std::vector<std::string> resumes_;
  std::vector<cmReservation*> reservations_;
};

cmMachine* named(const char* name) {
  Machine* m = Machine::find_machine(name);
  if (m != nullptr) m->rel_ref("test");  // the registry keeps it
  return dynamic_cast<cmMachine*>(m);
}

// One check per row on a step of 2 x 4 tasks (600 seconds) given hostB (4 starters) and hostC
// (8 starters, two low initiators), with hostD (4 starters, four low initiators) up beside
// them, under the workload manager (64 steps per machine): the row changes a count or limit,
// and the test fails with exactly that check's line, or passes.
struct CheckCase {
  const char* name;
  std::function<void(cmStep*, cmMachine* b, cmMachine* c)> change;
  std::string line;      // the one trace line expected; empty: it passes
  int64_t reserve = -1;  // a reservation of hostC whose setup begins that many seconds from now
};

void PrintTo(const CheckCase& k, std::ostream* os) { *os << k.name; }

class HardSufficiencyChecks : public HardSufficiency, public ::testing::WithParamInterface<CheckCase> {
 protected:
  std::string extraConfig() const override { return HardSufficiency::extraConfig() + "WLM_ENABLE = true\n"; }
};

TEST_P(HardSufficiencyChecks, EachCheckFailsWithItsOwnLine) {
  const CheckCase& k = GetParam();
  cmMachine* b = onPath("hostB", 4);
  cmMachine* cc = onPath("hostC", 8);
  onPath("hostD", 4);
  ASSERT_EQ(c_->max_steps_running_per_machine(), 64);
  ResourceAmountTime::get().systemTimeAtVirtualSpace[0] = qv_time();
  if (k.reserve >= 0) reserve(cc, k.reserve);
  cmStep* s = idle(1, "low", 2, 4);
  give(s, {b, cc});
  ASSERT_NE(s->user_rec, nullptr);
  ASSERT_NE(s->group_rec, nullptr);
  ASSERT_NE(s->class_rec, nullptr);
  ASSERT_NE(s->user_class_rec, nullptr);
  ASSERT_NE(s->schedd_machine, nullptr);
  c_->lockQueues("test");
  k.change(s, b, cc);
  std::string trace;
  const bool fits = judge(s, BF_TERMINATE, trace);
  c_->unlockQueues("test");
  if (k.line.empty()) {
    EXPECT_TRUE(fits) << trace << log();
    EXPECT_EQ(trace,
              "BF PR: test_schedule_with_requirements(" + std::string(s->id().c_str()) + ") - There is solution.\n");
  } else {
    EXPECT_FALSE(fits);
    EXPECT_EQ(trace, kTrace + k.line + "\n") << log();
  }
  takeAway(s);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardSufficiencyChecks,
    ::testing::Values(
        CheckCase{"Fits", [](cmStep*, cmMachine*, cmMachine*) {}, ""},
        // Every limit at -1 skips its check, however high the counts are.
        CheckCase{"NoLimitSkips",
                  [](cmStep* s, cmMachine*, cmMachine*) {
                    for (AccountRec* r : {static_cast<AccountRec*>(s->user_rec),
                                          static_cast<AccountRec*>(s->group_rec),
                                          static_cast<AccountRec*>(s->class_rec)}) {
                      r->max_steps_running = -1;
                      r->max_total_tasks = -1;
                      r->steps_running += 50;
                      r->cur_total_tasks += 500;
                    }
                    s->user_class_rec->max_steps_running = -1;
                    s->user_class_rec->max_total_tasks = -1;
                    s->user_class_rec->steps_running += 50;
                    s->user_class_rec->cur_total_tasks += 500;
                    s->schedd_machine->schedd_max_running = -1;
                    s->schedd_machine->scheduled_steps += 50;
                  },
                  ""},
        CheckCase{"ScheddScheduledSteps",
                  [](cmStep* s, cmMachine*, cmMachine*) {
                    s->schedd_machine->scheduled_steps += 2;
                    s->schedd_machine->schedd_max_running = 2;
                  },
                  "cmMachine::steps_scheduled overbooked (step needs 1 req=0 virt=2 max=2)"},
        CheckCase{"UserSteps",
                  [](cmStep* s, cmMachine*, cmMachine*) {
                    s->user_rec->steps_running += 3;
                    s->user_rec->max_steps_running = 3;
                  },
                  "UserRec::steps_running overbooked (step needs 1 req=0 virt=3 max=3)"},
        CheckCase{"UserStepsOneLeft",
                  [](cmStep* s, cmMachine*, cmMachine*) {
                    s->user_rec->steps_running += 3;
                    s->user_rec->max_steps_running = 4;
                  },
                  ""},
        CheckCase{"GroupSteps",
                  [](cmStep* s, cmMachine*, cmMachine*) {
                    s->group_rec->steps_running += 1;
                    s->group_rec->max_steps_running = 1;
                  },
                  "GroupRec::steps_running overbooked (step needs 1 req=0 virt=1 max=1)"},
        CheckCase{"UserClassSteps",
                  [](cmStep* s, cmMachine*, cmMachine*) { s->user_class_rec->max_steps_running = 0; },
                  "AuxClassRec::steps_running (user) overbooked (step needs 1 req=0 virt=0 max=0)"},
        CheckCase{"ClassSteps",
                  [](cmStep* s, cmMachine*, cmMachine*) {
                    s->class_rec->steps_running += 2;
                    s->class_rec->max_steps_running = 2;
                  },
                  "ClassRec::steps_running overbooked (step needs 1 req=0 virt=2 max=2)"},
        // The step needs its most tasks: 2 instances of 4.
        CheckCase{"UserTasks", [](cmStep* s, cmMachine*, cmMachine*) { s->user_rec->max_total_tasks = 7; },
                  "UserRec::cur_total_steps overbooked (step needs 8 req=0 virt=0 max=7)"},
        CheckCase{"UserTasksJustFit", [](cmStep* s, cmMachine*, cmMachine*) { s->user_rec->max_total_tasks = 8; },
                  ""},
        CheckCase{"GroupTasks",
                  [](cmStep* s, cmMachine*, cmMachine*) {
                    s->group_rec->cur_total_tasks += 3;
                    s->group_rec->max_total_tasks = 10;
                  },
                  "GroupRec::cur_total_steps overbooked (step needs 8 req=0 virt=3 max=10)"},
        CheckCase{"UserClassTasks",
                  [](cmStep* s, cmMachine*, cmMachine*) { s->user_class_rec->max_total_tasks = 1; },
                  "AuxClassRec::cur_total_tasks (user) overbooked (step needs 8 req=0 virt=0 max=1)"},
        CheckCase{"ClassTasks",
                  [](cmStep* s, cmMachine*, cmMachine*) {
                    s->class_rec->cur_total_tasks += 1;
                    s->class_rec->max_total_tasks = 8;
                  },
                  "ClassRec::cur_total_steps overbooked (step needs 8 req=0 virt=1 max=8)"},
        // One starter free on the second machine for its 4 tasks.
        CheckCase{"SecondMachineTasks", [](cmStep*, cmMachine*, cmMachine* c) { c->tasks_running = 7; },
                  "machine::tasks_running overbooked (mach=hostC step needs 4 req=0 virt=7 max=8)"},
        // The class's free initiators over the cluster: 4 on each of hostB, hostC and hostD, each
        // machine's at most its free starters.
        CheckCase{"ClassInitiators",
                  [](cmStep*, cmMachine*, cmMachine* c) {
                    named("hostD")->runClass("low")->used = 4;
                    c->runClass("low")->used = 1;
                  },
                  "ClassRec::num_init_avail overbooked (step needs 8 req=0 max=7)"},
        CheckCase{"ClassInitiatorsJustFit",
                  [](cmStep*, cmMachine*, cmMachine*) { named("hostD")->runClass("low")->used = 4; }, ""},
        CheckCase{"ClassInitiatorsCappedByFreeStarters",
                  [](cmStep*, cmMachine*, cmMachine* c) {
                    named("hostD")->preempt_count = 4;
                    c->preempt_count = 5;
                  },
                  "ClassRec::num_init_avail overbooked (step needs 8 req=0 max=7)"},
        CheckCase{"ClassInitiatorsOfAMachineOffThePath",
                  [](cmStep*, cmMachine*, cmMachine* c) {
                    c->runClass("low")->used = 2;
                    cmMachine* d = named("hostD");
                    d->lockMachine("test");
                    d->set_startd_state("Drain");
                    d->update_serverpath();
                    d->unlockMachine("test");
                  },
                  "ClassRec::num_init_avail overbooked (step needs 8 req=0 max=6)"},
        // The workload manager's steps per machine.
        CheckCase{"MachineSteps", [](cmStep*, cmMachine*, cmMachine* c) { c->steps_running = 64; },
                  "machine::steps_running overbooked (mach=hostC step needs 1 req=0 virt=64 max=64)"},
        CheckCase{"MachineStepsOneLeft", [](cmStep*, cmMachine*, cmMachine* c) { c->steps_running = 63; }, ""},
        // A reservation of hostC whose setup begins within the step's 600 seconds, or as they end.
        CheckCase{"ReservationOverlap", [](cmStep*, cmMachine*, cmMachine*) {}, "overlap with reservation.", 300},
        CheckCase{"ReservationAfterTheStepEnds", [](cmStep*, cmMachine*, cmMachine*) {}, "", 600},
        CheckCase{"SecondMachineTasksJustFit", [](cmStep*, cmMachine*, cmMachine* c) { c->tasks_running = 4; }, ""},
        // The run classes' booked initiators count as used starters too.
        CheckCase{"FirstMachineClassUse",
                  [](cmStep*, cmMachine* b, cmMachine*) { b->runClass("high")->used = 1; },
                  "machine::tasks_running overbooked (mach=hostB step needs 4 req=0 virt=1 max=4)"},
        CheckCase{"ExclusiveOnEmptyMachines",
                  [](cmStep* s, cmMachine*, cmMachine*) { s->nodeUsage = Step::NOT_SHARED; }, ""},
        CheckCase{"ExclusiveBesideARunningStep",
                  [](cmStep* s, cmMachine*, cmMachine* c) {
                    s->nodeUsage = Step::NOT_SHARED;
                    c->steps_running = 1;
                  },
                  "machine::exclusive overbooked (mach=hostC step needs exclusive=TRUE req=0 virt=0 "
                  "step_running_req=0 steps_running_virtual=1)"},
        CheckCase{"SharedBesideAnExclusiveStep", [](cmStep*, cmMachine* b, cmMachine*) { b->exclusive_use = 1; },
                  "machine::exclusive overbooked (mach=hostB step needs exclusive=FALSE req=0 virt=1 "
                  "step_running_req=0 steps_running_virtual=0)"},
        // An initiator of the class for each of the 4 tasks it puts there.
        CheckCase{"RunClassCount", [](cmStep*, cmMachine*, cmMachine* c) { c->runClass("low")->used = 1; },
                  "mach->rcr::count overbooked (mach=hostC rcr=low step needs 4 req=0 virt=1 max=4)"},
        // Off the server path the machine fails before its (overbooked) counts are read.
        CheckCase{"OffTheServerPath",
                  [](cmStep*, cmMachine*, cmMachine* c) {
                    c->tasks_running = 8;
                    c->steps_running = 3;
                    c->lockMachine("test");
                    c->set_startd_state("Drain");
                    c->update_serverpath();
                    c->unlockMachine("test");
                  },
                  "machine hostC is not on serverpath"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// A preempted step is still counted by its owners and schedd (and, until its preemption is
// reported, by its machines): the test counts it once, beside everything else.
TEST_F(HardSufficiency, APreemptedStepIsCountedOnceInItsOwnCounts) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* s = preemptedOn(1, b);
  ASSERT_EQ(s->user_rec->steps_running, 1) << "it is still filed as active";
  ASSERT_EQ(s->user_rec->cur_total_tasks, 1);
  c_->lockQueues("test");
  s->user_rec->max_steps_running = 1;
  s->user_rec->max_total_tasks = 1;
  s->schedd_machine->schedd_max_running = s->schedd_machine->scheduled_steps;
  std::string trace;
  EXPECT_TRUE(judge(s, BF_SUSPEND, trace)) << trace << log();
  // Another running step of the user's takes the one place.
  s->user_rec->steps_running++;
  EXPECT_FALSE(judge(s, BF_SUSPEND, trace));
  EXPECT_EQ(trace, kTrace + "UserRec::steps_running overbooked (step needs 1 req=0 virt=1 max=1)\n");
  s->user_rec->steps_running--;
  // Another step on the one starter.
  b->tasks_running = 1;
  EXPECT_FALSE(judge(s, BF_SUSPEND, trace));
  EXPECT_EQ(trace, kTrace + "machine::tasks_running overbooked (mach=hostB step needs 1 req=0 virt=1 max=1)\n");
  b->tasks_running = 0;
  EXPECT_TRUE(judge(s, BF_SUSPEND, trace)) << trace;
  c_->unlockQueues("test");
}

// Before its preemption gives its share back, a preempted step still holds its machine's
// initiator and starter: the class's free initiators count them as the step's own, once.
TEST_F(HardSufficiency, APreemptedStepStillBookedCountsOnceInItsClassInitiators) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* s = preemptedOn(1, b);
  c_->lockQueues("test");
  s->resume_used_resources();  // its share on hostB again, as before the preemption's report
  c_->unlockQueues("test");
  ASSERT_EQ(s->preemptMarks().resources_released, 0);
  ASSERT_EQ(b->runClass("low")->used, 1);
  ASSERT_EQ(b->freeStarters(), 0);
  std::string trace;
  c_->lockQueues("test");
  EXPECT_TRUE(judge(s, BF_SUSPEND, trace)) << trace << log();
  // Another step's initiator takes the one starter.
  b->runClass("high")->used = 1;
  EXPECT_FALSE(judge(s, BF_SUSPEND, trace));
  EXPECT_EQ(trace, kTrace + "ClassRec::num_init_avail overbooked (step needs 1 req=0 max=0)\n");
  b->runClass("high")->used = 0;
  c_->unlockQueues("test");
}

// The start-class limits count the tasks still filed on the machine: a preempted step is one
// of them, but not against itself.
class HardSufficiencyStartClass : public HardSufficiency {
 protected:
  std::string extraConfig() const override { return HardSufficiency::extraConfig() + "START_CLASS[low] = (low < 2)\n"; }
};

TEST_F(HardSufficiencyStartClass, APreemptedStepIsNotCountedAgainstItsOwnStartClassLimit) {
  cmMachine* b = onPath("hostB", 4);
  cmStep* s = preemptedOn(1, b);
  runningOn(2, b);
  std::string trace;
  c_->lockQueues("test");
  EXPECT_TRUE(judge(s, BF_SUSPEND, trace)) << trace << log();
  c_->unlockQueues("test");
  runningOn(3, b);
  const int refusals = count("because of the START_CLASS[low] constraint of 2 for class low");
  c_->lockQueues("test");
  EXPECT_FALSE(judge(s, BF_SUSPEND, trace));
  c_->unlockQueues("test");
  EXPECT_EQ(trace, "") << "the start-class check writes its own line";
  EXPECT_EQ(count("because of the START_CLASS[low] constraint of 2 for class low"), refusals + 1) << log();
}

// A consumable resource the preemption gave back must be free again; under SUSPEND only a
// preemptable one is asked, under the other methods any.
TEST_F(HardSufficiency, SuspendAsksOnlyForPreemptableResources) {
  cmMachine* b = onPath("hostB", 2);
  cmStep* s = preemptedOn(1, b);
  QvResource* mem = b->resources().find("ConsumableMemory");
  ASSERT_NE(mem, nullptr);
  ASSERT_EQ(mem->consume(500, "hostA.7.0"), 0) << "another step holds half";
  c_->lockQueues("test");
  s->preempted_holdings.push_back({b, false, {}, {{"ConsumableMemory", 0, 600}}});
  std::string trace;
  mem->setKind(0);
  EXPECT_TRUE(judge(s, BF_SUSPEND, trace)) << "a short resource that is not preemptable is not asked\n" << trace;
  EXPECT_FALSE(judge(s, BF_TERMINATE, trace));
  EXPECT_EQ(trace, kTrace + "mach->qvres overbooked\n");
  mem->setKind(QvResource::PREEMPTABLE);
  EXPECT_FALSE(judge(s, BF_SUSPEND, trace));
  EXPECT_EQ(trace, kTrace + "mach->qvres overbooked\n");
  s->preempted_holdings.back().resources[0].amount = 500;
  EXPECT_TRUE(judge(s, BF_SUSPEND, trace)) << "exactly what is left\n" << trace;
  s->preempted_holdings.clear();
  c_->unlockQueues("test");
}

// The cluster's floating licA(10): a preempted step still holds its 4, counted once; beside
// another step's share it needs its 4 of what the others leave. Under SUSPEND only a
// preemptable floating resource is asked, and licA is not one.
struct FloatingCase {
  const char* name;
  int others;  // licences the task of a step running on hostC holds (0: none runs)
  int method;
  bool fits;
};

void PrintTo(const FloatingCase& k, std::ostream* os) { *os << k.name; }

class HardSufficiencyFloating : public HardSufficiency, public ::testing::WithParamInterface<FloatingCase> {
 protected:
  std::string extraConfig() const override {
    return HardSufficiency::extraConfig() + "FLOATING_RESOURCES = licA(10)\n";
  }
};

TEST_P(HardSufficiencyFloating, APreemptedStepNeedsItsShareOfWhatTheOthersLeave) {
  const FloatingCase& k = GetParam();
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 2);
  cmStep* s = preemptedOn(1, b, 4);
  if (k.others > 0) runningOn(2, cc, k.others);
  std::string trace;
  c_->lockQueues("test");
  const bool fits = judge(s, k.method, trace);
  c_->unlockQueues("test");
  EXPECT_EQ(fits, k.fits) << trace << log();
  EXPECT_EQ(trace, k.fits ? "BF PR: test_schedule_with_requirements(" + std::string(s->id().c_str()) +
                                ") - There is solution.\n"
                          : kTrace + "qvres overbooked\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, HardSufficiencyFloating,
                         ::testing::Values(FloatingCase{"Alone", 0, BF_TERMINATE, true},
                                           FloatingCase{"ExactlyItsShareLeft", 6, BF_TERMINATE, true},
                                           FloatingCase{"OneShort", 7, BF_TERMINATE, false},
                                           FloatingCase{"OneShortUnderSuspend", 7, BF_SUSPEND, true}),
                         [](const ::testing::TestParamInfo<FloatingCase>& info) {
                           return std::string(info.param.name);
                         });

// A step asking for a switch window: with none free it fails, unless it holds its window on
// the machine already.
TEST_F(HardSufficiency, AStepHoldingItsWindowsSkipsTheAdapterCheck) {
  cmMachine* b = onPath("hostB", 4);
  auto* sn0 = new QvSwitchAdapter("sn0", "switch");
  sn0->windowIds().setWindows({0});
  b->addAdapter(sn0);  // the machine's list holds the only reference
  cmStep* s = idle(1, "low", 1, 1);
  cmStep* other = idle(2, "low", 1, 1);
  for (cmStep* st : {s, other}) {
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    st->adapterReqs.append(r);
  }
  give(s, {b});
  give(other, {b});
  auto judged = [&](std::string& trace) {
    c_->lockQueues("test");
    const bool fits = judge(s, BF_TERMINATE, trace);
    c_->unlockQueues("test");
    return fits;
  };
  auto windows = [&](cmStep* st, bool book) {
    c_->lockQueues("test");
    b->lockMachine("test");
    const int n = book ? book_adapter_windows(st, b) : release_adapter_windows(st, b);
    b->unlockMachine("test");
    c_->unlockQueues("test");
    return n;
  };
  std::string trace;
  EXPECT_TRUE(judged(trace)) << trace << log();
  ASSERT_EQ(windows(other, true), 1) << log();
  EXPECT_FALSE(judged(trace));
  EXPECT_EQ(trace, kTrace + "mach->adapters overbooked\n");
  windows(other, false);
  ASSERT_EQ(windows(s, true), 1) << log();
  ASSERT_EQ(sn0->freeWindows(QvAdapter::NOW, 0), 0);
  EXPECT_TRUE(judged(trace)) << "its own window is held\n" << trace;
  windows(s, false);
  takeAway(s);
  takeAway(other);
}

// Through the cycle: a preempted step stays preempted while the test fails (here its user's
// task limit, which the step's own tasks already fill), and resumes on its machine at the
// first cycle where it passes.
TEST_F(HardSufficiency, APreemptedStepResumesExactlyWhenTheTestPasses) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* s = preemptedOn(1, b);
  c_->lockQueues("test");
  s->user_rec->max_total_tasks = 0;
  c_->unlockQueues("test");
  clock_.advance(1);
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_PREEMPTED) << log();
  EXPECT_TRUE(resumes_.empty());
  EXPECT_EQ(count(kTrace + "UserRec::cur_total_steps overbooked (step needs 1 req=0 virt=0 max=0)"), 1) << log();
  c_->lockQueues("test");
  s->user_rec->max_total_tasks = 1;
  c_->unlockQueues("test");
  clock_.advance(1);
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(resumes_, std::vector<std::string>{s->id().c_str()});
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements(" + std::string(s->id().c_str()) + ") - There is solution."),
            1);
  EXPECT_EQ(s->run_mach, std::vector<cmMachine*>{b});
}

}  // namespace
