// The checkpoint time queues and timers of a step, in process on a manual clock: the
// periodic interval's doubling, the time limits of a running checkpoint (filed, suspended,
// resumed, stopped, fired), the order of entries due at the same time, and how the
// checkpoint reports move them and stop the step's wall clock while it checkpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/Limits.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/platform/Tarvik.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"
#include "qvapi/transaction/lib/StepLimit.h"
#include "startd/StartdCkpt.h"
#include "startd/StartdCkptTimers.h"
#include "startd/StartdStep.h"

namespace {

bool waitFor(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling interval of a condition wait
  }
  return cond();
}

struct Fired {
  std::string step;
  int kind;  // 4 hard, 5 soft, 1 a periodic order
  int64_t value;
};

class CkptTimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock_);
    baseThreads_ = Thread::runningCount();
    auto* set = new ConfigSet();
    ASSERT_EQ(set->load(files_.write("Qorva_config", "MIN_CKPT_INTERVAL = 600\nMAX_CKPT_INTERVAL = 3600\n").c_str()),
              0);
    ConfigSet::install(set);
    queues_ = new CkptQueues;
    TEST_setCkptQueues(queues_);
    savedLimit_ = CkptQueues::limitAction;
    savedOrder_ = CkptQueues::sendOrder;
    savedSend_ = StartdCkptUpdateData::send;
    CkptQueues::limitAction = [this](StartdStep* s, int kind, int64_t value, const QvLimit&) {
      MutexLock g(mu_);
      fired_.push_back({s->stepId().c_str(), kind, value});
    };
    CkptQueues::sendOrder = [this](StartdStep* s, StartdCkptParms* order) {
      MutexLock g(mu_);
      fired_.push_back({order->stepId.c_str(), 1, s->ckptInProgress});
    };
    StartdCkptUpdateData::send = [](StartdStep*, CkptUpdateData* r, StartdCkptUpdateData::Direction) {
      sentWallClock() = r->wallClock;
    };
    StartdStep::TEST_setStepLimitSink([this](const string& id, int kind) {
      MutexLock g(mu_);
      fired_.push_back({id.c_str(), kind, 0});
    });
    Tarvik::TEST_setProcessingNeeded(true);
  }
  void TearDown() override {
    Tarvik::TEST_setProcessingNeeded(false);
    for (StartdStep* s : steps_) {
      s->dropCkptTimers();
      s->rel_ref("test");
    }
    delete queues_;
    TEST_setCkptQueues(nullptr);
    CkptQueues::limitAction = savedLimit_;
    CkptQueues::sendOrder = savedOrder_;
    StartdCkptUpdateData::send = savedSend_;
    StartdStep::TEST_setStepLimitSink(nullptr);
    EXPECT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_; }));
    TimerMgr::instance().stop();
    Clock::install(nullptr);
    ConfigSet::TEST_uninstall();
  }
  static int& sentWallClock() {
    static int v = -1;
    return v;
  }
  StartdStep* step(const char* id, int checkpoint = StepVars::CHECKPOINT_INTERVAL) {
    StartdStep* s = new StartdStep();
    s->get_ref("test");
    s->TEST_setStepId(id);
    s->stepVars().checkpoint = checkpoint;
    steps_.push_back(s);
    return s;
  }
  void limits(StartdStep* s, int64_t hard, int64_t soft) {
    s->ckptLimit.setHard(hard);
    s->ckptLimit.setSoft(soft);
  }
  std::vector<Fired> fired() {
    MutexLock g(mu_);
    return fired_;
  }
  int now() const { return static_cast<int>(qv_time()); }
  // Moves the clock on once the queue's thread waits on it, and waits until n were fired.
  void advanceUntil(int64_t ms, size_t n) {
    clock_.advance(ms);
    ASSERT_TRUE(waitFor([&] { return fired().size() >= n; })) << "fired " << fired().size() << " of " << n;
  }

  ManualClock clock_;
  ConfigTestFiles files_;
  CkptQueues* queues_ = nullptr;
  int baseThreads_ = 0;
  std::vector<StartdStep*> steps_;
  std::function<void(StartdStep*, int, int64_t, const QvLimit&)> savedLimit_;
  std::function<void(StartdStep*, StartdCkptParms*)> savedOrder_;
  void (*savedSend_)(StartdStep*, CkptUpdateData*, StartdCkptUpdateData::Direction) = nullptr;
  Mutex mu_;
  std::vector<Fired> fired_ GUARDED_BY(mu_);
};

// The first interval is the minimum, each later one twice the last, and one above the
// maximum is the maximum. Only a step checkpointed at intervals by the product is filed.
TEST_F(CkptTimersTest, ThePeriodicIntervalDoublesUpToTheMaximum) {
  StartdStep* s = step("node1.1.0");
  std::vector<int> seen;
  for (int i = 0; i < 5; i++) {
    s->startCkptInterval();
    EXPECT_EQ(s->ckptIntervalDue, now() + s->ckptInterval);
    EXPECT_EQ(queues_->interval.count(), 1);
    s->stopCkptInterval();
    EXPECT_EQ(queues_->interval.count(), 0);
    seen.push_back(s->ckptInterval);
  }
  EXPECT_EQ(seen, (std::vector<int>{600, 1200, 2400, 3600, 3600}));

  const struct {
    const char* what;
    int checkpoint;
    bool product;
    int primary;
  } notFiled[] = {
      {"checkpointed on request only", StepVars::CHECKPOINT_YES, true, 1},
      {"no product processing", StepVars::CHECKPOINT_INTERVAL, false, 1},
      {"not the primary node", StepVars::CHECKPOINT_INTERVAL, true, 0},
  };
  for (const auto& c : notFiled) {
    SCOPED_TRACE(c.what);
    Tarvik::TEST_setProcessingNeeded(c.product);
    StartdStep* t = step("node1.2.0", c.checkpoint);
    t->type = Step::PARALLEL;
    t->TEST_setPrimaryNode(c.primary);
    t->startCkptInterval();
    EXPECT_EQ(queues_->interval.count(), 0);
    EXPECT_EQ(t->ckptInterval, 0);
  }
}

// Entries due at the same time are processed in step-id order; an interval that falls due
// while a checkpoint is in progress is dropped, not postponed. A due one orders a checkpoint
// and marks it in progress.
TEST_F(CkptTimersTest, SameDueTimeInStepIdOrderAndAnIntervalDuringACheckpointIsDropped) {
  StartdStep* b = step("node1.9.0");
  StartdStep* a = step("node1.10.0");  // "node1.10.0" < "node1.9.0" as bytes
  StartdStep* busy = step("node1.11.0");
  busy->ckptInProgress = 1;
  for (StartdStep* s : {b, a, busy}) s->startCkptInterval();
  ASSERT_EQ(queues_->interval.count(), 3);
  advanceUntil(600 * 1000, 2);
  ASSERT_TRUE(waitFor([&] { return queues_->interval.count() == 0; }));
  const std::vector<Fired> f = fired();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].step, "node1.10.0");
  EXPECT_EQ(f[1].step, "node1.9.0");
  EXPECT_EQ(f[0].value, 1) << "the order is sent with the checkpoint marked in progress";
  EXPECT_EQ(busy->ckptInProgress, 1);
  // Nothing refiled the busy step: later time brings no order for it.
  clock_.advance(7200 * 1000);
  queues_->interval.wait_till_inactive();
  EXPECT_EQ(fired().size(), 2u);
}

// The limits of a running checkpoint: the hard one is filed at now + hard, the soft one only
// when below it; each fires once with its kind and value.
TEST_F(CkptTimersTest, TheTimeLimitsOfACheckpointFireOnceEach) {
  const struct {
    const char* what;
    int64_t hard, soft;
    int hardDue, softDue;  // offsets from now, -1 not filed
  } cases[] = {
      {"both", 100, 40, 100, 40},
      {"soft equal to hard", 100, 100, 100, -1},
      {"soft above hard", 100, 200, 100, -1},
      {"soft only", -1, 40, -1, 40},
      {"none", -1, -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartdStep* s = step("node1.3.0", StepVars::CHECKPOINT_YES);
    limits(s, c.hard, c.soft);
    s->startCkptTimers();
    EXPECT_EQ(s->hardCkptDue, c.hardDue < 0 ? 0 : now() + c.hardDue);
    EXPECT_EQ(s->softCkptDue, c.softDue < 0 ? 0 : now() + c.softDue);
    EXPECT_EQ(queues_->hard.count(), c.hardDue < 0 ? 0 : 1);
    EXPECT_EQ(queues_->soft.count(), c.softDue < 0 ? 0 : 1);
    s->stopCkptTimers();
    EXPECT_EQ(queues_->hard.count() + queues_->soft.count(), 0);
  }
  EXPECT_TRUE(fired().empty());
  {
    SCOPED_TRACE("a checkpoint that came with no order: the step's own limits");
    StartdStep* own = step("node1.8.0", StepVars::CHECKPOINT_YES);
    own->stepVars().ckptTimeLimit.setHard(70);
    own->startCkptTimers();
    EXPECT_EQ(own->hardCkptDue, now() + 70);
    own->stopCkptTimers();
  }

  StartdStep* s = step("node1.4.0", StepVars::CHECKPOINT_YES);
  limits(s, 100, 40);
  s->startCkptTimers();
  advanceUntil(40 * 1000, 1);
  EXPECT_EQ(fired()[0].kind, 5);
  EXPECT_EQ(fired()[0].value, 40);
  advanceUntil(60 * 1000, 2);
  EXPECT_EQ(fired()[1].kind, 4);
  EXPECT_EQ(fired()[1].value, 100);
  clock_.advance(1000 * 1000);
  queues_->hard.wait_till_inactive();
  EXPECT_EQ(fired().size(), 2u);
}

// Suspend keeps what is left, resume files it again from now; resume after stop starts the
// timers afresh from the full limits, and stop gives ckptLimit back the step's own limits.
TEST_F(CkptTimersTest, SuspendKeepsWhatIsLeftAndResumeAfterStopStartsAfresh) {
  StartdStep* s = step("node1.5.0", StepVars::CHECKPOINT_YES);
  s->stepVars().ckptTimeLimit.setHard(300);
  s->stepVars().ckptTimeLimit.setSoft(200);
  limits(s, 100, 60);
  s->startCkptTimers();
  clock_.advance(25 * 1000);
  s->suspendCkptTimers();
  EXPECT_EQ(s->hardCkptLeft, 75);
  EXPECT_EQ(s->softCkptLeft, 35);
  EXPECT_EQ(queues_->hard.count() + queues_->soft.count(), 0);
  clock_.advance(500 * 1000);  // suspended: nothing fires
  s->resumeCkptTimers();
  EXPECT_EQ(s->hardCkptDue, now() + 75);
  EXPECT_EQ(s->softCkptDue, now() + 35);
  EXPECT_EQ(queues_->hard.count() + queues_->soft.count(), 2);
  s->stopCkptTimers();
  EXPECT_EQ(queues_->hard.count() + queues_->soft.count(), 0);
  EXPECT_EQ(s->ckptLimit.hard(), 300);
  EXPECT_EQ(s->ckptLimit.soft(), 200);
  s->resumeCkptTimers();
  EXPECT_EQ(s->hardCkptDue, now() + 300);
  EXPECT_EQ(s->softCkptDue, now() + 200);
  EXPECT_TRUE(fired().empty());
}

// The starter's reports drive the timers: a start files the limits, takes the step off the
// interval and stops its wall clock (the seconds used go to the schedd); the end stops the
// limits, files the next interval and lets the wall clock run on, so checkpoint time is not
// charged to it. A failed start files the interval again; an end to be decided again
// (1035181) changes no timer.
TEST_F(CkptTimersTest, CheckpointReportsMoveTheTimersAndPauseTheWallClock) {
  StartdStep* s = step("node1.6.0");
  s->stepVars().ckptTimeLimit.setHard(50);
  s->stepVars().ckptTimeLimit.setSoft(-1);
  s->ckptLimit.setHard(50);
  s->stepVars().wallClockLimit.setHard(10);
  s->setupWallClock();
  s->startCkptInterval();
  clock_.advance(2 * 1000);
  ASSERT_EQ(queues_->interval.count(), 1);

  auto report = [&](int event, int rc) {
    auto* u = new StartdCkptUpdateData;
    u->get_ref("test");
    u->stepId = s->stepId();
    u->event = event;
    u->rc = rc;
    u->processData(s);
    u->rel_ref("test");
  };
  report(CkptUpdateData::STARTED, 0);
  EXPECT_EQ(queues_->interval.count(), 0);
  EXPECT_EQ(queues_->hard.count(), 1);
  EXPECT_EQ(s->hardCkptDue, now() + 50);
  EXPECT_EQ(sentWallClock(), 2) << "the wall-clock seconds used before the checkpoint";
  const int64_t left = s->TEST_wallClockRemainingMs(StepLimitOutboundTransaction::HARD);
  EXPECT_EQ(left, 8000);
  clock_.advance(30 * 1000);  // the checkpoint takes longer than the wall-clock limit
  EXPECT_EQ(s->TEST_wallClockRemainingMs(StepLimitOutboundTransaction::HARD), left);

  report(CkptUpdateData::ENDED, 1035181);
  EXPECT_EQ(queues_->hard.count(), 1) << "an end to be decided again changes no timer";
  EXPECT_EQ(s->ckptInProgress, 1);

  report(CkptUpdateData::ENDED, 0);
  EXPECT_EQ(queues_->hard.count(), 0);
  EXPECT_EQ(queues_->interval.count(), 1);
  EXPECT_EQ(s->ckptInterval, 1200);
  clock_.advance(7 * 1000);
  EXPECT_TRUE(fired().empty()) << "no wall-clock limit 39 s after the start, 9 s of them running";
  advanceUntil(1000, 1);
  EXPECT_EQ(fired()[0].kind, StepLimitOutboundTransaction::HARD);

  s->stopCkptInterval();
  s->ckptInProgress = 1;
  report(CkptUpdateData::START_FAILED, -1);
  EXPECT_EQ(s->ckptInProgress, 0);
  EXPECT_EQ(queues_->interval.count(), 1);
  EXPECT_EQ(s->ckptInterval, 2400);
}

// A step that leaves the table leaves every queue.
TEST_F(CkptTimersTest, DroppingAStepTakesItOutOfEveryQueue) {
  StartdStep* s = step("node1.7.0");
  limits(s, 100, 50);
  s->startCkptInterval();
  s->startCkptTimers();
  ASSERT_EQ(queues_->interval.count() + queues_->hard.count() + queues_->soft.count(), 3);
  s->dropCkptTimers();
  EXPECT_EQ(queues_->interval.count() + queues_->hard.count() + queues_->soft.count(), 0);
}

TEST(CkptDueTime, SumsThatOverflowAreHeldAtTheLargestInt) {
  EXPECT_EQ(ckptDueTime(1000, 5), 1005);
  EXPECT_EQ(ckptDueTime(2147483000, 5000), 2147483647);
  EXPECT_EQ(ckptDueTime(1000, INT64_MAX), 2147483647);
}

}  // namespace
