// The timed queues on their own timer threads, in-process: a rejection that passes a machine
// over until the reject defer interval ends, a deferred step released at its start date, and
// the wall-clock limits of running steps. Each case waits on the queue's effect, never on a
// fixed time.
#include "cm/core/testing/CmTestCluster.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "cm/core/CmScheddReports.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/thread/Thread.h"

namespace {

// The test thread may hold thread control (the inbound transactions take it); the queues'
// timer threads need it to run their actions, so it is let go while waiting.
bool eventually(const std::function<bool()>& pred) {
  ThreadControlReleaser release;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct Limit {
  std::string machine;
  std::string step;
  int kind;
};

class CmTimedQueues : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    TEST_setStepLimitSink([this](const string& machine, const string& step, int kind) {
      std::lock_guard<std::mutex> g(mu_);
      limits_.push_back(Limit{machine.c_str(), step.c_str(), kind});
    });
  }
  void TearDown() override {
    TEST_setStepLimitSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  std::vector<Limit> limits() {
    std::lock_guard<std::mutex> g(mu_);
    return limits_;
  }
  // JobRejected (11) from hostA for step id, naming machine.
  void reject(const std::string& id, const char* machineName) {
    inbound<JobRejectedCommand>(geteuid(), machine("hostA"), [&](NetRecordStream& out) {
      string sid = id.c_str();
      int dispatch = 0;
      string name = machineName;
      ASSERT_TRUE(out.route(sid) && out.route(dispatch) && out.route(name));
    });
  }
  // Puts a filed step on hostB in state (out of its queues, the change, back in).
  void onHostB(cmStep* s, int state, const std::function<void(cmStep*)>& prepare = nullptr) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    if (prepare) prepare(s);
    s->run_mach = {machine("hostB")};
    s->run_mach_count = 1;
    s->first_machine = machine("hostB");
    s->setState(state);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }

  std::mutex mu_;
  std::vector<Limit> limits_;
};

TEST_F(CmTimedQueues, ARejectionPassesTheMachineOverUntilTheDeferIntervalEnds) {
  upMachine("hostA", 0);
  cmStep* s = step(1, STATE_RUNNING, {machine("hostB")});
  reject("hostA.1.0", "hostB");
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_NE(s->rejectedAt("hostB"), 0);
  EXPECT_EQ(c_->rejectQueue.count(), 1);

  // A second rejection by the same machine before the first expires keeps the first mark.
  onHostB(s, STATE_RUNNING);
  reject("hostA.1.0", "hostB");
  EXPECT_EQ(count("Job hostA.1.0 for machine hostB already in reject queue."), 1);
  EXPECT_EQ(c_->rejectQueue.count(), 1);
  EXPECT_EQ(s->rejected_machs.size(), 1u);
  EXPECT_EQ(s->state(), STATE_IDLE);

  // "CM Reject Defer Interval" is 120 s; with no delay left the mark falls due at once.
  c_->rejectQueue.setDelay(0);
  c_->rejectQueue.wakeup();
  ASSERT_TRUE(eventually([&] { return c_->rejectQueue.count() == 0; }));
  EXPECT_TRUE(eventually([&] { return count("RejectQueue::process requests NEGOTIATOR CYCLE") == 1; })) << log();
  EXPECT_EQ(s->rejectedAt("hostB"), 0) << "hostB may take the step again";
  EXPECT_EQ(count("Removing rejected_step_mach from rejectqueue for Step hostA.1.0 rejected by machine hostB"), 1);
}

TEST_F(CmTimedQueues, ARejectionOfAStepThatRunsAgainExpiresWithoutACycle) {
  upMachine("hostA", 0);
  cmStep* s = step(1, STATE_RUNNING, {machine("hostB")});
  reject("hostA.1.0", "hostC");
  onHostB(s, STATE_RUNNING);
  c_->rejectQueue.setDelay(0);
  c_->rejectQueue.wakeup();
  ASSERT_TRUE(eventually([&] { return c_->rejectQueue.count() == 0; }));
  EXPECT_TRUE(eventually([&] { return s->rejectedAt("hostC") == 0; }));
  EXPECT_EQ(count("RejectQueue::process requests NEGOTIATOR CYCLE"), 0);
  EXPECT_EQ(s->state(), STATE_RUNNING);
}

TEST_F(CmTimedQueues, ADeferredStepIsQueuedAtItsStartDate) {
  cmStep* s = step(1, STATE_IDLE);
  c_->lockQueues("test");
  c_->dequeue_step(s);
  s->stepVars().startdate = qv_time() + 1;
  c_->add_step_queue(s);
  // The queue's thread may release the step as soon as the lock is let go.
  const int filed = s->state();
  const bool filedIdle = holds(c_->idle_steps, s);
  c_->unlockQueues("test");
  ASSERT_EQ(filed, STATE_DEFERRED);
  ASSERT_FALSE(filedIdle);
  ASSERT_TRUE(eventually([&] { return count("Released step hostA.1.0") == 1; })) << log();
  EXPECT_TRUE(eventually([&] { return count("DeferredQueue:process requests NEGOTIATOR CYCLE") == 1; }));
  // The queue's thread moved the step under the queues' lock; read it the same way.
  c_->lockQueues("test");
  const int state = s->state();
  const bool idle = holds(c_->idle_steps, s);
  c_->unlockQueues("test");
  EXPECT_EQ(state, STATE_IDLE);
  EXPECT_TRUE(idle);
  EXPECT_EQ(c_->deferredQueue.count(), 0);
}

TEST_F(CmTimedQueues, WallClockLimitsOrderTheStartdOfTheFirstMachine) {
  struct Case {
    int64_t hard, soft;
    int kind;
    const char* line;
  } cases[] = {
      {1, -1, 2, "Step hostA.1.0 exceeded the hard wallclock limit"},
      {-1, 1, 3, "Step hostA.2.0 has reached soft wallclock limit"},
  };
  int n = 0;
  for (const Case& k : cases) {
    n++;
    SCOPED_TRACE(k.line);
    cmStep* s = step(n, STATE_IDLE);
    const int now = static_cast<int>(qv_time());
    onHostB(s, STATE_RUNNING, [&](cmStep* x) {
      x->stepVars().wallClockLimit.setHard(k.hard);
      x->stepVars().wallClockLimit.setSoft(k.soft);
      if (k.hard > 0) x->expected_end_time = now + static_cast<int>(k.hard);
      if (k.soft > 0) x->soft_limit_end_time = now + static_cast<int>(k.soft);
    });
    ASSERT_TRUE(eventually([&] { return static_cast<int>(limits().size()) == n; })) << log();
    const Limit got = limits().back();
    EXPECT_EQ(got.machine, "hostB");
    EXPECT_EQ(got.step, "hostA." + std::to_string(n) + ".0");
    EXPECT_EQ(got.kind, k.kind);
    EXPECT_EQ(count(k.line), 1);
    EXPECT_EQ(s->soft_limit_passed, k.kind == 3 ? 1 : 0);
  }
  EXPECT_EQ(c_->wallClockHardQueue.count() + c_->wallClockSoftQueue.count(), 0);
}

// A step whose soft limit passed on an earlier run starts afresh: the mark is cleared, and its
// end times count from the new dispatch, clamped where now + limit does not fit.
TEST_F(CmTimedQueues, StartingAStepClearsTheSoftLimitMarkAndSetsItsEndTimes) {
  struct Case {
    int64_t hard, soft;
  } cases[] = {{60, 30}, {static_cast<int64_t>(1) << 40, -1}};
  int n = 0;
  for (const Case& k : cases) {
    n++;
    SCOPED_TRACE(n);
    cmStep* s = step(n, STATE_IDLE);
    c_->lockQueues("test");
    s->stepVars().wallClockLimit.setHard(k.hard);
    s->stepVars().wallClockLimit.setSoft(k.soft);
    s->soft_limit_passed = 1;
    s->run_mach = {machine("hostB")};
    s->run_mach_count = 1;
    s->first_machine = machine("hostB");
    const int before = static_cast<int>(qv_time());
    c_->start_step(s);
    const int after = static_cast<int>(qv_time());
    // Read under the queues lock: the start order's sending thread, finding no schedd, puts
    // the step back to Idle under it.
    EXPECT_EQ(s->state(), STATE_PENDING) << log();
    EXPECT_EQ(s->soft_limit_passed, 0);
    EXPECT_GE(s->jobKey, 1);
    EXPECT_LE(s->jobKey, 65519);
    if (k.hard < 1000) {
      EXPECT_GE(s->expected_end_time, before + k.hard);
      EXPECT_LE(s->expected_end_time, after + k.hard);
      EXPECT_GE(s->soft_limit_end_time, before + k.soft);
      EXPECT_LE(s->soft_limit_end_time, after + k.soft);
    } else {
      EXPECT_EQ(s->expected_end_time, 2147483647);
    }
    c_->unlockQueues("test");
  }
}

TEST_F(CmTimedQueues, AStepThatLeavesItsMachinesLeavesTheWallClockQueues) {
  cmStep* s = step(1, STATE_IDLE);
  const int now = static_cast<int>(qv_time());
  onHostB(s, STATE_RUNNING, [&](cmStep* x) {
    x->stepVars().wallClockLimit.setHard(3600);
    x->stepVars().wallClockLimit.setSoft(1800);
    x->expected_end_time = now + 3600;
    x->soft_limit_end_time = now + 1800;
  });
  EXPECT_EQ(c_->wallClockHardQueue.count(), 1);
  EXPECT_EQ(c_->wallClockSoftQueue.count(), 1);
  c_->lockQueues("test");
  c_->dequeue_step(s);
  c_->release_machines(s);
  s->setState(STATE_COMPLETED);
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_EQ(c_->wallClockHardQueue.count(), 0);
  EXPECT_EQ(c_->wallClockSoftQueue.count(), 0);

  // Unlimited, or without an end time yet, enters no queue.
  cmStep* t = step(2, STATE_IDLE);
  onHostB(t, STATE_RUNNING, [&](cmStep* x) { x->stepVars().wallClockLimit.setHard(QvLimit::UNLIMITED); });
  cmStep* u = step(3, STATE_IDLE);
  onHostB(u, STATE_RUNNING, [&](cmStep* x) { x->stepVars().wallClockLimit.setHard(60); });
  EXPECT_EQ(c_->wallClockHardQueue.count(), 0);
  EXPECT_TRUE(limits().empty());
}

// The queue thread finds a step at its limit but must wait for the queues' lock; meanwhile the
// step is filed again by a later end time (a resume, a longer limit) or taken out (a checkpoint,
// a preemption). No limit order may follow, and the new filing stays.
TEST_F(CmTimedQueues, ALimitThatMovedWhileTheQueueWaitedSendsNoOrder) {
  struct Case {
    bool hard, refile;
    const char* due;
    const char* outcome;
  } cases[] = {
      {true, true, "exceeded the hard wallclock limit", "WallClockHardQueue::process: Step"},
      {true, false, "exceeded the hard wallclock limit", "WallClockHardQueue::process: Step"},
      {false, true, "has reached soft wallclock limit", "WallClockSoftQueue::process: Step"},
      {false, false, "has reached soft wallclock limit", "WallClockSoftQueue::process: Step"},
  };
  int n = 0;
  for (const Case& k : cases) {
    n++;
    const std::string id = "hostA." + std::to_string(n) + ".0";
    SCOPED_TRACE(id + (k.hard ? " hard" : " soft") + (k.refile ? " refiled" : " taken out"));
    WallClockHardQueue& hardQ = c_->wallClockHardQueue;
    WallClockSoftQueue& softQ = c_->wallClockSoftQueue;
    cmStep* s = step(n, STATE_IDLE);
    const int now = static_cast<int>(qv_time());
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->stepVars().wallClockLimit.setHard(k.hard ? 3600 : -1);
    s->stepVars().wallClockLimit.setSoft(k.hard ? -1 : 3600);
    (k.hard ? s->expected_end_time : s->soft_limit_end_time) = now - 1;
    s->run_mach = {machine("hostB")};
    s->run_mach_count = 1;
    s->first_machine = machine("hostB");
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    // Due at once: the queue thread logs it, then waits for the lock held here.
    const bool seen = eventually([&] { return count("Step " + id + " " + k.due) == 1; });
    if (seen) {
      if (k.refile) {
        c_->dequeue_step(s);
        (k.hard ? s->expected_end_time : s->soft_limit_end_time) = now + 3600;
        c_->add_step_queue(s);
      } else if (k.hard) {
        hardQ.dequeue(s);
      } else {
        softQ.dequeue(s);
      }
    }
    c_->unlockQueues("test");
    ASSERT_TRUE(seen) << log();
    ASSERT_TRUE(eventually([&] { return count(std::string(k.outcome) + " " + id) >= 1; })) << log();
    (k.hard ? static_cast<IntervalTimer&>(hardQ) : softQ).wait_till_inactive();
    EXPECT_EQ(count(std::string(k.outcome) + " " + id + " is no longer due in the queue; no limit is sent"), 1)
        << log();
    EXPECT_EQ(count(std::string(k.outcome) + " " + id + " removed from the queue"), 0);
    EXPECT_TRUE(limits().empty());
    EXPECT_EQ(count("left its element queued"), 0);
    bool queued = false;
    auto look = [&](cmStep* e) { queued = queued || e == s; };
    if (k.hard)
      hardQ.scan(look);
    else
      softQ.scan(look);
    EXPECT_EQ(queued, k.refile);
    EXPECT_EQ(s->soft_limit_passed, 0);
    // Out of the queues again for the next case.
    c_->lockQueues("test");
    hardQ.dequeue(s);
    softQ.dequeue(s);
    c_->unlockQueues("test");
  }
}

}  // namespace
