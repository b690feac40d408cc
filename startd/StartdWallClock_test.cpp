// The wall-clock watches of a step, in process on a manual clock: which limits get a timer
// and a thread, what each timer is armed for, the reports an expiry sends, and how suspends,
// resumes and extensions move the timers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"
#include "qvapi/model/Status.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StatusFileFixture.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/debug.h"

namespace {

constexpr int kHard = 2;
constexpr int kSoft = 3;

bool waitFor(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling interval of a condition wait
  }
  return cond();
}

// A capturing printer the wall-clock threads may write to while the test reads it.
class SharedCapture : public PrinterObj {
 public:
  const char* getName() const override { return "capture"; }
  FILE* get_fp() override { return nullptr; }
  int count(const std::string& text) {
    MutexLock g(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string text() {
    MutexLock g(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l;
    return all;
  }

 protected:
  int write(const char* text, int len) override {
    MutexLock g(mu_);
    lines_.emplace_back(text, static_cast<size_t>(len));
    return len;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class WallClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock_);
    baseThreads_ = Thread::runningCount();
    log_ = new SharedCapture;
    Printer::setDefPrinter(Printer(std::make_shared<QvPrinter>(log_, D_ALWAYS | D_FULLDEBUG)));
    StartdStep::TEST_setStepLimitSink([this](const string& id, int kind) {
      MutexLock g(mu_);
      reports_.emplace_back(std::string(id.c_str()), kind);
    });
  }
  void TearDown() override {
    StartdStep::TEST_setStepLimitSink(nullptr);
    EXPECT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_; }))
        << "the wall-clock threads end with their step";
    TimerMgr::instance().stop();
    Clock::install(nullptr);
    Printer::setDefPrinter(Printer());
  }
  // A step with the limits (seconds, -1 none), its watches set up as at admission.
  StartdStep* step(int64_t hard, int64_t soft, int primary = 1) {
    StartdStep* s = new StartdStep();
    s->get_ref("test");
    s->stepVars().wallClockLimit.setHard(hard);
    s->stepVars().wallClockLimit.setSoft(soft);
    s->type = Step::PARALLEL;  // a serial step's one machine is always its primary node
    s->TEST_setPrimaryNode(primary);
    s->setupWallClock();
    return s;
  }
  int reports(int kind) {
    MutexLock g(mu_);
    int n = 0;
    for (auto& r : reports_) n += r.second == kind ? 1 : 0;
    return n;
  }
  // Moves the clock on and lets the timer manager post what fell due.
  void advance(int64_t ms) { clock_.advance(ms); }

  ManualClock clock_;
  int baseThreads_ = 0;
  SharedCapture* log_ = nullptr;  // owned by the default printer
  Mutex mu_;
  std::vector<std::pair<std::string, int>> reports_ GUARDED_BY(mu_);
};

// One timer and one thread per set limit, armed for the limit in milliseconds; none for a
// step whose primary node is elsewhere. The step's end ends its threads (TearDown).
TEST_F(WallClockTest, OneTimerAndThreadPerSetLimitOnThePrimaryNodeOnly) {
  struct Case {
    const char* name;
    int64_t hard, soft;
    int primary;
    int watches;
    int64_t hardMs, softMs;  // -1: no timer
  } cases[] = {
      {"hard only", 10, -1, 1, 1, 10000, -1},
      {"soft only", -1, 7, 1, 1, -1, 7000},
      {"both", 20, 5, 1, 2, 20000, 5000},
      {"none", -1, -1, 1, 0, -1, -1},
      {"unlimited and 0 watch nothing", QvLimit::UNLIMITED, 0, 1, 0, -1, -1},
      {"not the primary node", 20, 5, 0, 0, -1, -1},
  };
  {
    SCOPED_TRACE("a serial step, without a master task");
    StartdStep* serial = new StartdStep();
    serial->get_ref("test");
    serial->stepVars().wallClockLimit.setHard(10);
    serial->setupWallClock();
    EXPECT_EQ(serial->TEST_wallClockWatches(), 1);
    EXPECT_EQ(serial->TEST_wallClockRemainingMs(kHard), 10000);
    serial->rel_ref("test");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartdStep* s = step(c.hard, c.soft, c.primary);
    EXPECT_EQ(s->TEST_wallClockWatches(), c.watches);
    EXPECT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_ + c.watches; }));
    EXPECT_EQ(s->TEST_wallClockRemainingMs(kHard), c.hardMs);
    EXPECT_EQ(s->TEST_wallClockRemainingMs(kSoft), c.softMs);
    s->setupWallClock();  // a second set-up adds nothing
    EXPECT_EQ(s->TEST_wallClockWatches(), c.watches);
    if (c.primary == 0) {
      EXPECT_EQ(s->ignoreWallClock(), 0);
      EXPECT_EQ(s->monitorWallClock(), 0);
    }
    s->rel_ref("test");
    EXPECT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_; }));
  }
}

// Each limit is reported once when its timer runs out, as its own kind; the thread then waits
// on, and a soft limit is not reported again while time goes on without a new arming.
TEST_F(WallClockTest, AnExpiredLimitIsReportedOnceAsItsKind) {
  StartdStep* s = step(20, 5);
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_ + 2; }));
  advance(4999);
  advance(1);
  ASSERT_TRUE(waitFor([&] { return reports(kSoft) == 1; }));
  EXPECT_EQ(reports(kHard), 0);
  advance(10000);
  advance(5000);
  ASSERT_TRUE(waitFor([&] { return reports(kHard) == 1; }));
  advance(60000);
  ASSERT_TRUE(waitFor([&] { return s->TEST_wallClockRemainingMs(kHard) == 0; }));
  EXPECT_EQ(reports(kSoft), 1) << "the soft limit is sent again only when its timer fires anew";
  EXPECT_EQ(reports(kHard), 1);
  {
    MutexLock g(mu_);
    for (auto& r : reports_) EXPECT_EQ(r.first, s->id().c_str());
  }
  s->rel_ref("test");
}

// A stop suspends the timers and a resume runs them on from where they were: the stopped time
// does not count. The answers are the seconds used and the seconds left of the hard limit.
TEST_F(WallClockTest, StoppedTimeDoesNotCount) {
  StartdStep* s = step(20, 10);
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_ + 2; }));
  EXPECT_EQ(s->monitorWallClock(), 0) << "running timers are not resumed";
  advance(4000);
  EXPECT_EQ(s->ignoreWallClock(), 4);
  EXPECT_EQ(s->ignoreWallClock(), 0) << "already suspended";
  advance(100000);
  EXPECT_EQ(s->monitorWallClock(), 16);
  EXPECT_EQ(s->TEST_wallClockRemainingMs(kSoft), 6000);
  EXPECT_EQ(reports(kSoft) + reports(kHard), 0);
  advance(6000);
  ASSERT_TRUE(waitFor([&] { return reports(kSoft) == 1; }));
  s->rel_ref("test");
}

// An extension prolongs the limit and its running timer; a timer that already ran out keeps
// only the new limit, a limit not asked for stays, and an unset limit stays unset.
TEST_F(WallClockTest, AnExtensionProlongsTheLimitsAskedFor) {
  StartdStep* s = step(6, 3);
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_ + 2; }));
  advance(3000);
  ASSERT_TRUE(waitFor([&] { return reports(kSoft) == 1; }));
  s->adjustWallClock(60, 1, 1);
  EXPECT_EQ(log_->count("_hard_wall_clock_timer prolonged by 60 sec."), 1) << log_->text();
  EXPECT_EQ(log_->count("_soft_wall_clock_timer is already expired."), 1) << log_->text();
  EXPECT_EQ(log_->count("Current Hard Wall Clock Limit: old:  6 sec. new: 66 sec."), 1) << log_->text();
  EXPECT_EQ(s->stepVars().wallClockLimit.hard(), 66);
  EXPECT_EQ(s->stepVars().wallClockLimit.soft(), 63);
  EXPECT_EQ(s->TEST_wallClockRemainingMs(kHard), 63000);
  s->adjustWallClock(60, 0, 1);
  EXPECT_EQ(s->stepVars().wallClockLimit.hard(), 66) << "the hard limit was not asked for";
  advance(3000);
  EXPECT_EQ(reports(kHard), 0) << "the old hard limit passed without a report";
  advance(60000);
  ASSERT_TRUE(waitFor([&] { return reports(kHard) == 1; }));
  s->rel_ref("test");

  StartdStep* unset = step(QvLimit::UNLIMITED, 30);
  unset->adjustWallClock(60, 1, 0);
  EXPECT_EQ(unset->stepVars().wallClockLimit.hard(), QvLimit::UNLIMITED);
  EXPECT_EQ(unset->TEST_wallClockWatches(), 1);
  unset->rel_ref("test");
}

// A stop is kept in the step's status file: a startd that restarts takes the step back as
// the last stop or resume left it, and the rebuilt stopped step's wall clock waits for its
// resume. A file written before any stop has no record of it: the step is not stopped.
TEST_F(WallClockTest, AStopIsKeptOverARestartAndARebuiltStoppedStepsClockWaitsForItsResume) {
  char tmpl[] = "/tmp/qvstopkept_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string execute = dir + "/execute";
  std::filesystem::create_directories(execute);
  Startd startd;
  startd.TEST_setMachineName("localhost");
  startd.TEST_setExecuteDirectory(execute.c_str());
  const std::string file = execute + "/job_status.localhost.1.0";
  ASSERT_EQ(TEST_writeStepStatusFile(file, "localhost", 1000, Status::RUNNING), 0);
  auto rebuild = [&]() {
    auto* s = new StartdStep(0);
    EXPECT_EQ(s->reconstruct(file.c_str(), execute.c_str()), 1);
    return s;
  };
  enum Action { kStop, kResume };
  const struct {
    const char* what;
    Action action;
    int stopped;  // what the next restart finds
  } turns[] = {
      {"stopped by its slice", kStop, 1}, {"stopped again", kStop, 1},     {"resumed", kResume, 0},
      {"resumed again", kResume, 0},      {"stopped once more", kStop, 1},
  };
  int found = 0;  // the first rebuild reads a file with no stop in it
  for (const auto& t : turns) {
    SCOPED_TRACE(t.what);
    StartdStep* s = rebuild();
    EXPECT_EQ(s->stopped(), found);
    EXPECT_EQ(t.action == kStop ? s->stop(0) : s->resume(), 0);
    EXPECT_EQ(s->stopped(), t.stopped);
    s->rel_ref("test");
    found = t.stopped;
  }

  // Taken back stopped: its clock does not run until the step is resumed.
  StartdStep* s = rebuild();
  ASSERT_EQ(s->stopped(), 1);
  s->stepVars().wallClockLimit.setHard(20);
  s->stepVars().wallClockLimit.setSoft(10);
  s->setupWallClock();
  ASSERT_EQ(s->TEST_wallClockWatches(), 2);
  ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_ + 2; }));
  advance(30000);
  EXPECT_EQ(s->TEST_wallClockRemainingMs(kSoft), 10000) << "stopped time does not count";
  EXPECT_EQ(s->TEST_wallClockRemainingMs(kHard), 20000);
  EXPECT_EQ(reports(kSoft) + reports(kHard), 0);
  EXPECT_EQ(s->resume(), 0);
  EXPECT_EQ(s->stopped(), 0);
  advance(4000);
  EXPECT_EQ(s->TEST_wallClockRemainingMs(kSoft), 6000);
  s->rel_ref("test");
  std::filesystem::remove_all(dir);
}

// A step's stop and resume as the gang engine calls them, with the hard limit's time left
// after each: an ordinary stop pauses the clock and the resume runs it on; a stop of a step
// already stopped keeps it paused; a step being killed or vacated is marked stopped but its
// clock runs on (its resume changes nothing there); a terminated step's resume answers 3 and
// leaves it stopped and its clock paused.
TEST_F(WallClockTest, StopAndResumeAnswerAndLeaveTheWallClockAsTheStepStandsAllows) {
  struct Case {
    const char* what;
    int state;          // the startd's state word
    int statusCode;     // the step's status at the stop
    int stoppedBefore;  // 1: stopped (one second before this stop)
    int stopRc, stoppedAfterStop;
    int64_t hardLeftAfterStop;  // ms, three seconds after the stop
    int resumeRc, stoppedAfterResume;
    int64_t hardLeftAfterResume;  // ms, four seconds after the resume
  };
  const Case cases[] = {
      {"ordinary", StartdStep::RUNNING, Status::RUNNING, 0, 0, 1, 18000, 0, 0, 14000},
      {"already stopped", StartdStep::RUNNING, Status::RUNNING, 1, 0, 1, 18000, 0, 0, 14000},
      {"being killed", StartdStep::KILLING, Status::RUNNING, 0, 3, 1, 15000, 0, 0, 11000},
      {"being vacated", StartdStep::VACATING, Status::RUNNING, 0, 3, 1, 15000, 0, 0, 11000},
      {"terminated", StartdStep::RUNNING, Status::COMPLETED, 0, 0, 1, 18000, 3, 1, 18000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Status st("localhost");
    st.state(Status::RUNNING);
    StartdStep* s = step(20, 10);
    s->TEST_setMachineStatus(&st);
    ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_ + 2; }));
    s->change_state(k.state);
    advance(2000);
    if (k.stoppedBefore) {
      ASSERT_EQ(s->stop(0), 0);
      advance(1000);
    }
    st.state(k.statusCode);
    EXPECT_EQ(s->stop(0), k.stopRc);
    EXPECT_EQ(s->stopResult(), k.stopRc);
    EXPECT_EQ(s->stopped(), k.stoppedAfterStop);
    advance(3000);
    EXPECT_EQ(s->TEST_wallClockRemainingMs(kHard), k.hardLeftAfterStop);
    EXPECT_EQ(s->resume(), k.resumeRc);
    EXPECT_EQ(s->resumeResult(), k.resumeRc);
    EXPECT_EQ(s->stopped(), k.stoppedAfterResume);
    advance(4000);
    EXPECT_EQ(s->TEST_wallClockRemainingMs(kHard), k.hardLeftAfterResume);
    EXPECT_EQ(reports(kSoft) + reports(kHard), 0);
    s->TEST_setMachineStatus(nullptr);
    s->rel_ref("test");
    ASSERT_TRUE(waitFor([&] { return Thread::runningCount() == baseThreads_; }));
  }
}

}  // namespace
