// Booking what a step holds: a step a schedd reports as running that this negotiator did not
// place (as after its restart) is booked from the report, and what a step holds goes back when
// it leaves its machines.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmTimedQueues.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

// An unpreemptable step learned again after a restart holds its machines again while it holds
// them, and lets them go when it gives them back; a preempted, idle or ordinary step holds none.
struct RelearnedHold {
  const char* what;
  int state;
  int factor;
  bool held;
};
const RelearnedHold kRelearnedHolds[] = {
    {"running, factor 99", STATE_RUNNING, Step::UNPREEMPTABLE_FACTOR, true},
    {"starting, factor 99", STATE_STARTING, Step::UNPREEMPTABLE_FACTOR, true},
    {"pending, factor 99", STATE_PENDING, Step::UNPREEMPTABLE_FACTOR, true},
    {"resume pending, factor 99", STATE_RESUME_PENDING, Step::UNPREEMPTABLE_FACTOR, true},
    {"preempted, factor 99", STATE_PREEMPTED, Step::UNPREEMPTABLE_FACTOR, false},
    {"idle, factor 99", STATE_IDLE, Step::UNPREEMPTABLE_FACTOR, false},
    {"running, factor 1", STATE_RUNNING, 1, false},
};

class CmStepCounts : public cm_test::CmClusterTest {
 protected:
  void checkRelearnedHold(const RelearnedHold& k, cmStep* s) {
    SCOPED_TRACE(k.what);
    ASSERT_NE(s, nullptr) << log();
    for (const char* name : {"hostB", "hostC"}) {
      SCOPED_TRACE(name);
      cmMachine* m = machine(name);
      EXPECT_EQ(m->unpreemptable_step.load(), k.held ? 1 : 0);
      if (k.held) {
        EXPECT_FALSE(m->isAvailable());
      }
    }
    c_->lockQueues("test");
    c_->release_machines(s);
    c_->unlockQueues("test");
    for (const char* name : {"hostB", "hostC"}) EXPECT_EQ(machine(name)->unpreemptable_step.load(), 0) << name;
  }
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\n"
           "hostC: type = machine\n  class = No_Class(4)\n";
  }
  // A job of one step, as a schedd reports it: state, job key, dispatched `ago` seconds
  // before now, one node of `tasks` tasks per machine on each of machines.
  cmJob* reported(int number, int state, int key, int ago, int tasks, const std::vector<const char*>& machines,
                  int usage = Step::SHARED) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(state);
    s->jobKey = key;
    s->dispatchTime = now_ - ago;
    s->nodeUsage = usage;
    auto* n = new Node();
    n->initiatorCount = tasks;
    for (const char* m : machines) n->addMachine(m);
    s->nodes.append(n);
    job->addStep(s);
    job->get_ref("test");  // process_received_steps releases it
    return job;
  }
  cmStep* receive(cmJob* job) {
    std::vector<cmJob*> jobs{job};
    const string id = job->id() + ".0";
    c_->lockQueues("test");
    c_->process_received_steps(jobs);
    c_->unlockQueues("test");
    cmStep* s = c_->findStep(id);
    if (s != nullptr) s->rel_ref("test");
    return s;
  }
};

TEST_F(CmStepCounts, AReportedRunningStepIsBookedOnItsMachinesAndOwners) {
  cmStep* s = receive(reported(1, STATE_RUNNING, 17, 10, 4, {"hostB", "hostC"}));
  ASSERT_NE(s, nullptr);
  cmMachine* b = machine("hostB");
  cmMachine* c = machine("hostC");
  ASSERT_EQ(s->run_mach_count, 2);
  EXPECT_EQ(s->run_mach[0], b);
  EXPECT_EQ(s->run_mach[1], c);
  EXPECT_EQ(s->first_machine, b);
  EXPECT_EQ(s->task_count, 8);
  for (cmMachine* m : {b, c}) {
    SCOPED_TRACE(m->name().c_str());
    EXPECT_EQ(m->tasks_running, 4);
    EXPECT_EQ(m->steps_running, 1);
    EXPECT_EQ(m->runClass("No_Class")->used, 1);
  }
  EXPECT_EQ(s->class_rec->cur_total_tasks, 8);
  EXPECT_EQ(s->user_rec->cur_total_tasks, 8);
  EXPECT_EQ(s->group_rec->cur_total_tasks, 8);
  EXPECT_EQ(count("BF PR: increment_count(hostA.1.0)\n"), 1) << log();
  EXPECT_EQ(count("BF PR: increment_count(hostA.1.0) machine="), 2);
  EXPECT_EQ(count("Job key 17 was previously assigned to step hostA.1.0."), 1);
  EXPECT_NE(c_->createJobKey(), 17) << "the reported key stays taken";

  // Leaving the machines gives every count back.
  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  for (cmMachine* m : {b, c}) {
    EXPECT_EQ(m->tasks_running, 0);
    EXPECT_EQ(m->steps_running, 0);
    EXPECT_EQ(m->runClass("No_Class")->used, 0);
  }
  EXPECT_EQ(s->class_rec->cur_total_tasks, 0);
  EXPECT_EQ(s->user_rec->cur_total_tasks, 0);
  EXPECT_EQ(s->group_rec->cur_total_tasks, 0);
}

// A step reported while its vacate is on its way still runs on its machines: it is booked
// there, and leaving them gives back its own counts, not those of a step running beside it.
TEST_F(CmStepCounts, AStepBeingVacatedIsBookedWhereItStillRuns) {
  cmStep* beside = receive(reported(1, STATE_RUNNING, 17, 10, 1, {"hostB"}));
  ASSERT_NE(beside, nullptr) << log();
  cmStep* s = receive(reported(2, STATE_VACATE_PENDING, 18, 10, 2, {"hostB", "hostC"}));
  ASSERT_NE(s, nullptr) << log();
  cmMachine* b = machine("hostB");
  cmMachine* c = machine("hostC");
  EXPECT_EQ(b->tasks_running, 3);
  EXPECT_EQ(b->steps_running, 2);
  EXPECT_EQ(c->tasks_running, 2);
  EXPECT_EQ(c->steps_running, 1);
  EXPECT_EQ(s->user_rec->cur_total_tasks, 5);
  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  EXPECT_EQ(b->tasks_running, 1);
  EXPECT_EQ(b->steps_running, 1);
  EXPECT_EQ(b->runClass("No_Class")->used, 1);
  EXPECT_EQ(c->tasks_running, 0);
  EXPECT_EQ(c->steps_running, 0);
  EXPECT_EQ(s->user_rec->cur_total_tasks, 1);
  EXPECT_EQ(s->class_rec->cur_total_tasks, 1);
}

// The same on the manual clock.
class CmStepCountsClocked : public CmStepCounts {
 protected:
  void SetUp() override {
    Clock::install(&clock_);
    CmStepCounts::SetUp();
  }
  void TearDown() override {
    CmStepCounts::TearDown();
    Clock::install(nullptr);
  }
  ManualClock clock_{1767000000};
};

// The end times of a re-learned step: its dispatch time plus each limit, plus the time it has
// spent preempted (it could not run then), the sum kept within an int.
TEST_F(CmStepCountsClocked, EndTimesAreRebuiltFromTheDispatchTimeAndTheTimeSpentPreempted) {
  // A soft limit already behind falls due at once: its order stays off the network.
  TEST_setStepLimitSink([](const string&, const string&, int) {});
  constexpr int64_t kNoEnd = -1;
  struct Case {
    const char* what;
    int state;
    int64_t hard, soft;
    int ago;
    int64_t preempted;  // the time spent preempted the schedd reports
    int64_t hardAfter;  // the hard end, seconds after the dispatch (kNoEnd: the largest int)
    int64_t softAfter;  // the soft end likewise (unchecked without a soft limit)
    int softPassed;
  } cases[] = {
      {"limits ahead", STATE_RUNNING, 3600, 1800, 10, 0, 3600, 1800, 0},
      {"soft limit behind", STATE_RUNNING, 3600, 5, 10, 0, 3600, 5, 1},
      {"a limit too large for an int", STATE_RUNNING, int64_t{1} << 40, -1, 10, 0, kNoEnd, 0, 0},
      {"time spent preempted moves both ends", STATE_RUNNING, 3600, 1800, 10, 600, 4200, 2400, 0},
      {"the soft limit is ahead once the time preempted counts", STATE_RUNNING, 3600, 5, 10, 100, 3700, 105, 0},
      {"a preempted step's ends move too", STATE_PREEMPTED, 3600, 1800, 700, 600, 4200, 2400, 0},
      {"time preempted past the largest int", STATE_RUNNING, 3600, 1800, 10, int64_t{1} << 40, kNoEnd, kNoEnd, 0},
      {"a negative time preempted adds nothing", STATE_RUNNING, 3600, 1800, 10, -50, 3600, 1800, 0},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmJob* job = reported(number++, k.state, -1, k.ago, 1, {"hostB"});
    Step* raw = job->stepList().step(0);
    raw->stepVars().wallClockLimit.setHard(k.hard);
    raw->stepVars().wallClockLimit.setSoft(k.soft);
    raw->preemptAccumTime = k.preempted;
    cmStep* s = receive(job);
    ASSERT_NE(s, nullptr);
    const int64_t dispatched = now_ - k.ago;
    auto endOf = [dispatched](int64_t after) {
      return after == kNoEnd ? INT_MAX : static_cast<int>(dispatched + after);
    };
    EXPECT_EQ(s->dispatch_time, static_cast<int>(dispatched));
    EXPECT_EQ(s->expected_end_time, endOf(k.hardAfter)) << log();
    EXPECT_EQ(s->planned_end_time, s->expected_end_time);
    if (k.soft != -1) {
      EXPECT_EQ(s->soft_limit_end_time, endOf(k.softAfter));
    }
    // The soft-limit queue's thread may be marking the step too: read under the step's lock.
    Step::readLock(s, "EndTimesAreRebuiltFromTheDispatchTime");
    const int softPassed = s->soft_limit_passed;
    Step::unlock(s, "EndTimesAreRebuiltFromTheDispatchTime");
    EXPECT_EQ(softPassed, k.softPassed);
  }
  c_.reset();  // the queues stop before the sink goes
  TEST_setStepLimitSink(nullptr);
}

TEST_F(CmStepCounts, ANoLimitStepKeepsItsEndTimesAndAnIdleOneIsNotBooked) {
  cmJob* job = reported(1, STATE_RUNNING, -1, 10, 1, {"hostB"});
  cmStep* s = receive(job);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->expected_end_time, 0);
  EXPECT_EQ(s->soft_limit_end_time, 0);
  EXPECT_EQ(machine("hostB")->steps_running, 1);

  cmStep* idle = receive(reported(2, STATE_IDLE, -1, 0, 1, {"hostC"}));
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->run_mach_count, 0);
  EXPECT_EQ(machine("hostC")->steps_running, 0);
  EXPECT_EQ(count("BF PR: increment_count(hostA.2.0)"), 0);
}

TEST_F(CmStepCounts, MachinesTheCycleGivesBookTheTasksOnTheOwnersToo) {
  cmStep* s = receive(reported(1, STATE_IDLE, -1, 0, 4, {}));
  ASSERT_NE(s, nullptr);
  std::vector<cmMachine*> touched;
  c_->lockQueues("test");
  c_->assign_step(machine("hostB"), s, &touched);
  c_->assign_step(machine("hostC"), s, &touched);
  c_->unlockQueues("test");
  EXPECT_EQ(s->class_rec->cur_total_tasks, 8);
  EXPECT_EQ(s->user_rec->cur_total_tasks, 8);
  EXPECT_EQ(machine("hostC")->tasks_running, 4);
  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  EXPECT_EQ(s->group_rec->cur_total_tasks, 0);
  EXPECT_EQ(machine("hostB")->tasks_running, 0);
}

// A step reported Preempted gave its machines' counts back when it was preempted: it is booked
// on its owners only, and its resume takes the machine counts once. A step reported Resume
// Pending holds its machines again and is booked like a running one.
TEST_F(CmStepCounts, APreemptedStepIsBookedAsGivenBackAndAResumingOneHoldsItsMachines) {
  cmStep* preempted = receive(reported(1, STATE_PREEMPTED, 17, 10, 4, {"hostB"}));
  ASSERT_NE(preempted, nullptr);
  cmMachine* b = machine("hostB");
  EXPECT_EQ(b->steps_running, 0);
  EXPECT_EQ(b->tasks_running, 0);
  EXPECT_EQ(b->runClass("No_Class")->used, 0);
  EXPECT_EQ(preempted->user_rec->cur_total_tasks, 4) << "the owners keep the preempted step's tasks";
  EXPECT_EQ(preempted->preemptMarks().resources_released, 1);
  c_->lockQueues("test");
  preempted->resume_used_resources();
  preempted->resume_used_resources();
  c_->unlockQueues("test");
  EXPECT_EQ(b->steps_running, 1) << "the resume books the machine once";
  EXPECT_EQ(b->tasks_running, 4);
  EXPECT_EQ(b->runClass("No_Class")->used, 1);
  c_->lockQueues("test");
  c_->release_machines(preempted);
  c_->unlockQueues("test");
  EXPECT_EQ(b->steps_running, 0);
  EXPECT_EQ(b->tasks_running, 0);
  EXPECT_EQ(preempted->user_rec->cur_total_tasks, 0);

  cmStep* resuming = receive(reported(2, STATE_RESUME_PENDING, 18, 10, 2, {"hostC"}));
  ASSERT_NE(resuming, nullptr);
  EXPECT_EQ(machine("hostC")->steps_running, 1);
  EXPECT_EQ(machine("hostC")->tasks_running, 2);
  EXPECT_EQ(resuming->preemptMarks().resources_released, 0);
}

// A step reported in a state that holds machines, but on none, cannot be followed: it is
// discarded with a banner, not filed as running nowhere.
TEST_F(CmStepCounts, AStepThatHoldsMachinesButHasNoneIsDiscarded) {
  const int states[] = {STATE_PENDING,   STATE_STARTING,        STATE_RUNNING,       STATE_VACATE_PENDING,
                        STATE_PREEMPTED, STATE_PREEMPT_PENDING, STATE_RESUME_PENDING};
  int number = 1;
  for (int state : states) {
    SCOPED_TRACE(state);
    const int n = number++;
    cmJob* job = reported(n, state, -1, 10, 1, {});
    const std::string id = std::string(job->id().c_str()) + ".0";
    EXPECT_EQ(receive(job), nullptr) << "the step is gone";
    EXPECT_EQ(count(">>>> No machines assigned to pending or running step " + id + "; step discarded\n"), 1) << log();
  }
  EXPECT_EQ(count(">>>>\n"), 4 * 7) << "four bare banner lines each";
  c_->lockQueues("test");
  EXPECT_EQ(c_->active_steps.count(), 0) << "nothing is filed as holding machines";
  c_->unlockQueues("test");
  EXPECT_EQ(machine("hostB")->steps_running, 0);

  // The same report on a machine is booked and kept.
  cmStep* kept = receive(reported(number, STATE_RUNNING, -1, 10, 1, {"hostB"}));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->state(), STATE_RUNNING);
  EXPECT_EQ(count("No machines assigned to pending or running step " + std::string(kept->id().c_str())), 0);
}

TEST_F(CmStepCounts, ARelearnedUnpreemptableStepHoldsItsMachinesAgain) {
  int number = 1;
  for (const RelearnedHold& k : kRelearnedHolds) {
    cmJob* job = reported(number++, k.state, -1, 10, 1, {"hostB", "hostC"});
    job->stepList().step(0)->executionFactor = k.factor;
    checkRelearnedHold(k, receive(job));
  }
}

}  // namespace

// Under the backfill scheduler a reported running step is booked with the same real counts the
// backfill cycle reads (so its machines do not look free), and a machine that no longer runs
// the step's class takes it without the run-class count instead of stopping the negotiator.
class CmStepCountsBackfill : public CmStepCounts {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\n"
           "hostC: type = machine\n  class = other(2)\n"
           "other: type = class\n";
  }
};

// A running step its schedd reports preempted again (its preemption report lost on the way, say)
// gives its machines back as the report would have: the cycle sees them free while it waits.
TEST_F(CmStepCountsBackfill, AStepItsScheddReportsPreemptedGivesItsMachinesBack) {
  cmStep* s = receive(reported(1, STATE_RUNNING, 17, 10, 2, {"hostB"}));
  ASSERT_NE(s, nullptr) << log();
  cmMachine* b = machine("hostB");
  EXPECT_EQ(b->tasks_running, 2);
  EXPECT_EQ(b->steps_running, 1);
  const time_t before = qv_time();
  EXPECT_EQ(receive(reported(1, STATE_PREEMPTED, 17, 10, 2, {"hostB"})), s);
  EXPECT_EQ(s->state(), STATE_PREEMPTED) << log();
  EXPECT_EQ(b->tasks_running, 0) << log();
  EXPECT_EQ(b->steps_running, 0);
  EXPECT_EQ(b->runClass("No_Class")->used, 0);
  EXPECT_EQ(s->preemptMarks().resources_released, 1);
  EXPECT_GE(s->preempt_time, before) << "its time preempted counts from now";
  EXPECT_EQ(s->user_rec->cur_total_tasks, 2) << "a preempted step keeps its owners' tasks";
}

TEST_F(CmStepCountsBackfill, AReportedRunningStepIsBookedAndAMissingRunClassIsLogged) {
  cmStep* s = receive(reported(1, STATE_RUNNING, 17, 10, 2, {"hostB", "hostC"}));
  ASSERT_NE(s, nullptr) << log();
  cmMachine* b = machine("hostB");
  cmMachine* c = machine("hostC");
  ASSERT_EQ(s->run_mach_count, 2);
  for (cmMachine* m : {b, c}) {
    SCOPED_TRACE(m->name().c_str());
    EXPECT_EQ(m->tasks_running, 2);
    EXPECT_EQ(m->steps_running, 1);
  }
  // One initiator of the class per task, as the startd gives each task a starter of it: its
  // report of two starters in use on hostB is accounted for.
  EXPECT_EQ(b->runClass("No_Class")->used, 2);
  EXPECT_EQ(c->runClass("other")->used, 0);
  const int accounted = count("All initiators accounted for; machine hostB");
  b->lockMachine("test");
  b->set_starters(4, 2);
  b->check_initiators();
  b->unlockMachine("test");
  EXPECT_EQ(count("All initiators accounted for; machine hostB"), accounted + 1) << log();
  EXPECT_EQ(s->class_rec->cur_total_tasks, 4);
  EXPECT_EQ(count("booking step hostA.1.0 for the backfill scheduler is not built"), 0) << log();
  EXPECT_EQ(count("Server run class record not found for step hostA.1.0 on machine hostC; booked without it\n"), 1)
      << log();
  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  for (cmMachine* m : {b, c}) {
    EXPECT_EQ(m->tasks_running, 0);
    EXPECT_EQ(m->steps_running, 0);
  }
  EXPECT_EQ(b->runClass("No_Class")->used, 0);
  EXPECT_EQ(s->class_rec->cur_total_tasks, 0);
}

// A step the negotiator learns of as holding machines (after its restart, say) is booked under
// the backfill scheduler as a step it started itself: on each machine one step, its tasks there
// and an initiator of its class per task, and the machine's exclusive use for a step that takes its
// machines alone; one scheduled step on its schedd; one running step and all its tasks on its
// user, group, class and user-by-class records (the filing counts its running steps; the
// scheduler's tracker books the rest), one reported Vacate Pending too: it runs there until its
// vacate is reported. When it completes exactly that is given back, and a step running beside
// it on hostB keeps its own counts.
class CmStepCountsBackfillRelearned : public CmStepCounts {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
};

TEST_F(CmStepCountsBackfillRelearned, WhatARelearnedStepBooksItsEndGivesBack) {
  cmMachine* schedd = machine("hostA");
  const std::vector<cmMachine*> machines = {machine("hostB"), machine("hostC")};
  struct Row {
    const char* what;
    int state;
    int tasks;
    std::vector<const char*> on;
    int usage = Step::SHARED;
  } rows[] = {
      {"running on one machine", STATE_RUNNING, 1, {"hostB"}},
      {"running on two machines, two tasks each", STATE_RUNNING, 2, {"hostB", "hostC"}},
      {"starting on the second machine, three tasks", STATE_STARTING, 3, {"hostC"}},
      {"vacate pending on two machines", STATE_VACATE_PENDING, 2, {"hostB", "hostC"}},
      {"running alone on two machines", STATE_RUNNING, 1, {"hostB", "hostC"}, Step::NOT_SHARED},
      {"running alone on one machine, slice not shared", STATE_RUNNING, 2, {"hostC"}, Step::SLICE_NOT_SHARED},
      {"vacate pending, not shared", STATE_VACATE_PENDING, 1, {"hostB"}, Step::NOT_SHARED},
  };
  // A step of one task runs on hostB throughout: a step that gave back more than it booked
  // would take it from this one's counts.
  cmStep* beside = receive(reported(100, STATE_RUNNING, 99, 10, 1, {"hostB"}));
  ASSERT_NE(beside, nullptr) << log();
  int number = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Per machine: steps, tasks, class initiators, exclusive use; the schedd's scheduled steps;
    // then steps and tasks of the user, group, class and user-by-class records (none before the
    // step).
    // The owners are alice's records, which the step beside shares.
    auto counts = [&](cmStep* s) {
      std::vector<int> out;
      for (cmMachine* m : machines)
        out.insert(out.end(), {m->steps_running, m->tasks_running, m->runClass("No_Class")->used, m->exclusive_use});
      out.push_back(schedd->scheduled_steps);
      for (const AccountRec* a : std::initializer_list<const AccountRec*>{s->user_rec, s->group_rec, s->class_rec})
        out.insert(out.end(), {a->steps_running, a->cur_total_tasks});
      out.insert(out.end(), {s->user_class_rec->steps_running, s->user_class_rec->cur_total_tasks});
      return out;
    };
    const std::vector<int> before = counts(beside);
    ++number;
    cmStep* s = receive(reported(number, r.state, 10 + number, 10, r.tasks, r.on, r.usage));
    ASSERT_NE(s, nullptr) << log();
    ASSERT_NE(s->user_rec, nullptr);
    ASSERT_NE(s->group_rec, nullptr);
    ASSERT_NE(s->class_rec, nullptr);
    ASSERT_NE(s->user_class_rec, nullptr);
    ASSERT_EQ(s->run_mach_count, static_cast<int>(r.on.size()));
    std::vector<int> booked = before;
    for (size_t i = 0; i < machines.size(); i++) {
      if (std::find(s->run_mach.begin(), s->run_mach.end(), machines[i]) == s->run_mach.end()) continue;
      booked[4 * i] += 1;
      booked[4 * i + 1] += r.tasks;
      booked[4 * i + 2] += r.tasks;
      booked[4 * i + 3] += r.usage == Step::SHARED ? 0 : 1;
    }
    booked[8] += 1;
    const int total = r.tasks * static_cast<int>(r.on.size());
    for (int j = 9; j < 17; j += 2) {
      booked[j] += 1;
      booked[j + 1] += total;
    }
    EXPECT_EQ(counts(s), booked) << log();
    // The machines and owners are booked by the scheduler's tracker, as a terminated step's
    // holdings are claimed back.
    const std::string claim = "BF PR: VR -R(hostA." + std::to_string(number) + ".0 by TERMINATE)";
    EXPECT_EQ(count(claim), 1) << log();
    complete(s);
    EXPECT_EQ(counts(s), before);
  }
  complete(beside);
  EXPECT_EQ(machine("hostB")->steps_running, 0);
  EXPECT_EQ(machine("hostB")->tasks_running, 0);
  EXPECT_EQ(beside->user_rec->cur_total_tasks, 0);
}

// Under the gang scheduler the re-learned step waits for its recovery, and its machines are held
// from the start.
class CmStepCountsGang : public CmStepCounts {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\n"; }
};

TEST_F(CmStepCountsGang, ARelearnedUnpreemptableStepHoldsItsMachinesAgain) {
  int number = 1;
  for (const RelearnedHold& k : kRelearnedHolds) {
    if (k.state == STATE_IDLE) continue;  // an idle step names no machines to a gang recovery
    cmJob* job = reported(number++, k.state, -1, 10, 1, {"hostB", "hostC"});
    job->stepList().step(0)->executionFactor = k.factor;
    checkRelearnedHold(k, receive(job));
  }
}

namespace {

// Where the step queues file a step under the backfill scheduler, by its state, and which of
// the four running counts (its schedd's scheduled steps, its user's, group's and class's
// running steps) it holds there. Taking it out of its queues gives every count back.
class CmStepQueuesBackfill : public CmStepCountsBackfill {
 protected:
  struct Where {
    const char* queue;  // the step queues' name of it
    bool globalWait, pendingTree, runningTree, userPreempted, systemPreempted;
    std::vector<int> running;  // the four running counts
  };
  const char* queueOf(cmStep* s) {
    c_->stepQueues().lock("test");
    const char* q = c_->stepQueues().queueOf(s);
    c_->stepQueues().unlock("test");
    return q;
  }
  Where where(cmStep* s, cmMachine* m) {
    return {queueOf(s),
            c_->globalwaitpath.position(s) >= 0,
            m->pending_tree.position(s) >= 0,
            m->running_tree.position(s) >= 0,
            userPreempted(s),
            c_->systempreemptedpath.position(s) >= 0,
            runningCounts(s)};
  }
  bool userPreempted(cmStep* s) {
    KeyIsRecord scope;  // the queue is keyed by step id
    return c_->userpreemptedpath.position(s) >= 0;
  }
  std::vector<int> runningCounts(cmStep* s) {
    return {machine("hostA")->scheduled_steps, s->user_rec->steps_running, s->group_rec->steps_running,
            s->class_rec->steps_running};
  }
};

TEST_F(CmStepQueuesBackfill, EachStateIsFiledInItsQueuesWithItsRunningCounts) {
  cmMachine* b = machine("hostB");
  const std::vector<int> one = {1, 1, 1, 1}, none = {0, 0, 0, 0};
  struct Row {
    int state;
    bool onMachine;
    const char* preemptedBy;
    Where want;
  } rows[] = {
      {STATE_IDLE, false, "", {"idle", true, false, false, false, false, none}},
      // A new step reported Pending is filed as Starting (and one Remove Pending as Removed:
      // the next test files a known step as Remove Pending).
      {STATE_PENDING, true, "", {"active", false, true, false, false, false, one}},
      {STATE_STARTING, true, "", {"active", false, true, false, false, false, one}},
      {STATE_RUNNING, true, "", {"active", false, false, true, false, false, one}},
      {STATE_VACATE_PENDING, true, "", {"active", false, false, true, false, false, one}},
      {STATE_RESUME_PENDING, true, "", {"active", false, true, false, false, false, one}},
      {STATE_PREEMPTED, true, "", {"active", false, false, false, true, false, one}},
      {STATE_PREEMPT_PENDING, true, "hostA.99.0", {"active", false, false, false, false, true, one}},
      {STATE_COMPLETED, false, "", {"completed", false, false, false, false, false, none}},
      {STATE_REMOVED, false, "", {"completed", false, false, false, false, false, none}},
      {STATE_CANCELED, false, "", {"completed", false, false, false, false, false, none}},
      {STATE_NOTRUN, false, "", {"completed", false, false, false, false, false, none}},
  };
  int number = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << step_state::name(r.state) << (r.onMachine ? " on a machine" : ""));
    const std::vector<cmMachine*> on = r.onMachine ? std::vector<cmMachine*>{b} : std::vector<cmMachine*>{};
    cmStep* s = step(++number, r.state, on, [&](cmJob*, cmStep* st) {
      st->stepVars().wallClockLimit.setHard(60);
      st->preemptingStepId = r.preemptedBy;
    });
    ASSERT_NE(s->user_rec, nullptr);
    ASSERT_NE(s->group_rec, nullptr);
    ASSERT_NE(s->class_rec, nullptr);
    const Where got = where(s, b);
    EXPECT_STREQ(got.queue, r.want.queue);
    EXPECT_EQ(got.globalWait, r.want.globalWait);
    EXPECT_EQ(got.pendingTree, r.want.pendingTree);
    EXPECT_EQ(got.runningTree, r.want.runningTree);
    EXPECT_EQ(got.userPreempted, r.want.userPreempted);
    EXPECT_EQ(got.systemPreempted, r.want.systemPreempted);
    EXPECT_EQ(got.running, r.want.running);
    c_->lockQueues("test");
    c_->dequeue_step(s);
    c_->unlockQueues("test");
    const Where out = where(s, b);
    // A finished step stays in the completed list until it is purged.
    EXPECT_STREQ(out.queue, std::string(r.want.queue) == "completed" ? "completed" : "none");
    EXPECT_FALSE(out.globalWait || out.pendingTree || out.runningTree || out.userPreempted || out.systemPreempted);
    EXPECT_EQ(out.running, none);
  }
}

// A running step that is being removed keeps its running counts until it is removed; a step
// whose preemption gave its resources back counts no more once it is being removed.
TEST_F(CmStepQueuesBackfill, ARemovePendingStepCountsAsRunningUntilItEnds) {
  cmMachine* b = machine("hostB");
  const std::vector<int> one = {1, 1, 1, 1}, none = {0, 0, 0, 0};
  struct Row {
    const char* what;
    int from;
    int released;
    std::vector<int> removing;
  } rows[] = {
      {"running", STATE_RUNNING, 0, one},
      {"resources given back", STATE_RUNNING, 1, none},
      {"preempted", STATE_PREEMPTED, 0, none},
  };
  int number = 10;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* s = step(++number, r.from, {b}, [](cmJob*, cmStep* st) { st->stepVars().wallClockLimit.setHard(60); });
    EXPECT_EQ(runningCounts(s), one);
    auto refile = [&](int state) {
      c_->lockQueues("test");
      c_->dequeue_step(s);
      s->preemptMarks().resources_released = r.released;
      s->setState(state);
      c_->add_step_queue(s);
      c_->unlockQueues("test");
    };
    refile(STATE_REMOVE_PENDING);
    EXPECT_EQ(runningCounts(s), r.removing);
    refile(STATE_REMOVED);
    EXPECT_EQ(runningCounts(s), none);
    c_->lockQueues("test");
    c_->dequeue_step(s);
    c_->unlockQueues("test");
    EXPECT_EQ(runningCounts(s), none);
  }
}

}  // namespace
