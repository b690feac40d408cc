// Parallel steps in the hold-and-defer cycle: collecting machines between their minimum and
// maximum, starting when a cycle selects nothing, and giving the machines back when the
// parallel hold interval passes below the minimum or a machine they hold goes down.
#include "cm/core/testing/CmTestCluster.h"

#include <chrono>
#include <cstdio>
#include <vector>
#include <thread>

#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/thread/Thread.h"

namespace {

// The queue's timer thread needs thread control to run its action, so it is let go while
// waiting.
bool eventually(const std::function<bool()>& pred) {
  ThreadControlReleaser release;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class CmParallel : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n";
  }
  // The startd of name reports, which puts its machine on the server path.
  void report(const char* name) { reportIdleStartd(name, 2); }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    report("hostB");
    report("hostC");
  }
  // An idle step of one node that asks for min to max machines.
  cmStep* parallel(int min, int max) {
    cmStep* s = step(1, STATE_IDLE);
    c_->lockQueues("test");
    c_->dequeue_step(s);
    auto* n = new Node();
    n->minInstances = min;
    n->maxInstances = max;
    n->initiatorCount = 1;
    s->nodes.append(n);
    s->type = Step::PARALLEL;
    s->run_mach.assign(static_cast<size_t>(max), nullptr);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  bool inMinimum(cmStep* s) { return holds(c_->minimumpath, s); }
  bool inAssigned(cmStep* s) {
    bool found = false;
    c_->assignedQueue.scan([&](cmStep* e) { found = found || e == s; });
    return found;
  }
};

TEST_F(CmParallel, BetweenItsMinimumAndMaximumAStepStartsWhenACycleSelectsNothing) {
  cmStep* s = parallel(2, 4);
  cmMachine* b = machine("hostB");
  cmMachine* c = machine("hostC");
  c_->do_negotiations();
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_EQ(s->run_mach_count, 2);
  EXPECT_TRUE(inMinimum(s));
  EXPECT_FALSE(inAssigned(s)) << "it left the assigned queue at its second machine";
  EXPECT_EQ(count("Machine hostB assigned to step hostA.1.0 as processor 1."), 1);
  EXPECT_EQ(count("Machine hostC assigned to step hostA.1.0 as processor 2."), 1);
  for (cmMachine* m : {b, c}) {
    SCOPED_TRACE(m->name().c_str());
    EXPECT_EQ(m->loadavg_adjust_count, 1) << "both loads are raised";
    EXPECT_EQ(m->steps_running, 1);
  }

  // Nothing more to give: the cycle that selects nothing starts the step.
  c_->do_negotiations();
  EXPECT_EQ(s->state(), STATE_PENDING) << log();
  EXPECT_GE(s->jobKey, 1);
  EXPECT_FALSE(inMinimum(s));
  EXPECT_EQ(b->steps_running, 1) << "the machines stay booked for the started step";
}

TEST_F(CmParallel, BelowItsMinimumAStepGivesItsMachinesBackAfterTheHoldInterval) {
  cmStep* s = parallel(3, 3);
  c_->do_negotiations();
  ASSERT_EQ(s->run_mach_count, 2) << log();
  ASSERT_TRUE(inAssigned(s));
  EXPECT_EQ(machine("hostB")->steps_running, 1);

  c_->assignedQueue.setDelay(0);
  c_->assignedQueue.wakeup();
  ASSERT_TRUE(eventually([&] { return c_->assignedQueue.count() == 0; }));
  EXPECT_TRUE(eventually([&] { return count("Released processors held by step hostA.1.0") == 1; })) << log();
  EXPECT_TRUE(eventually([&] { return count("AssignedQueue::process requests NEGOTIATOR CYCLE") == 1; }));
  c_->lockQueues("test");
  EXPECT_EQ(s->run_mach_count, 0);
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_EQ(s->jobKey, -1) << "no JobStart";
  EXPECT_TRUE(holds(c_->idle_steps, s)) << "back in its class queue";
  for (const char* name : {"hostB", "hostC"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(machine(name)->steps_running, 0);
    EXPECT_EQ(machine(name)->runClass("No_Class")->used, 0);
  }
  c_->unlockQueues("test");
}

// The machines go back under their locks, which a query sending a machine holds: while one is
// held its counts stay as they were, and they drop once it is let go.
TEST_F(CmParallel, MachinesAreGivenBackUnderTheirLocks) {
  cmStep* s = parallel(3, 3);
  c_->do_negotiations();
  ASSERT_TRUE(inAssigned(s)) << log();
  cmMachine* b = machine("hostB");
  b->lockMachine("test");
  c_->assignedQueue.setDelay(0);
  c_->assignedQueue.wakeup();
  const bool waited = eventually([&] { return b->machineLock().value() < 0; });
  EXPECT_TRUE(waited) << "the release waits for the machine's lock";
  EXPECT_EQ(b->steps_running, 1);
  EXPECT_EQ(b->runClass("No_Class")->used, 1);
  b->unlockMachine("test");
  ASSERT_TRUE(eventually([&] { return count("Released processors held by step hostA.1.0") == 1; })) << log();
  c_->lockQueues("test");
  EXPECT_EQ(b->steps_running, 0);
  EXPECT_EQ(b->runClass("No_Class")->used, 0);
  c_->unlockQueues("test");
}

TEST_F(CmParallel, AMachineGoingDownReleasesTheStepsWaitingWithIt) {
  cmStep* s = parallel(2, 4);
  c_->do_negotiations();
  ASSERT_TRUE(inMinimum(s));
  cmMachine* c = machine("hostC");
  c_->lockQueues("test");
  c->lockMachine("test");
  cm_machine_down(c);
  c->unlockMachine("test");
  c_->unlockQueues("test");
  EXPECT_FALSE(inMinimum(s));
  EXPECT_EQ(s->run_mach_count, 0);
  EXPECT_EQ(machine("hostB")->steps_running, 0) << "the other machine it held is free again";
  EXPECT_EQ(count("Released processors held by step hostA.1.0"), 1) << log();
  EXPECT_TRUE(holds(c_->idle_steps, s));
}

}  // namespace

// Every cycle logs its length and adds it to the running total the log line also shows.
TEST_F(CmParallel, EachCycleLogsItsTimeAndAddsItToTheCumulativeTotal) {
  parallel(2, 4);
  c_->do_negotiations();
  c_->do_negotiations();
  const std::string text = log();
  const std::string key = "Do_negotiations time = ";
  std::vector<double> seconds, totals;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    double t = -1, total = -1;
    ASSERT_EQ(sscanf(text.c_str() + at, "Do_negotiations time = %lf seconds, cumulative = %lf", &t, &total), 2)
        << text.substr(at, 80);
    seconds.push_back(t);
    totals.push_back(total);
  }
  ASSERT_EQ(seconds.size(), 2u) << text;
  EXPECT_NEAR(totals[0], seconds[0], 2e-6);
  EXPECT_NEAR(totals[1], seconds[0] + seconds[1], 3e-6);
  EXPECT_NEAR(c_->cumulative_dispatch_time, totals[1], 1e-6);
}
