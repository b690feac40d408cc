#include "starter/ExitGrace.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qvapi/base/Clock.h"

namespace {

// The grace a step's processes have after a termination signal: two minutes.
constexpr int64_t kTwoMinutesMs = 120000;

// A child in a process group of its own that ignores SIGTERM, as a job that traps it does.
// Returns its pid (the group id too), or -1.
pid_t startStubbornChild() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_IGN);
    setpgid(0, 0);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!ok) return -1;
  return pid;
}

// The child's wait status once it has ended (waiting up to 10 s of real time), else -1.
int awaitEnd(pid_t pid) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling for the child's end
  }
  return -1;
}

bool stillRunning(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0 && kill(pid, 0) == 0;
}

class ExitGraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock_);
  }
  void TearDown() override {
    TimerMgr::instance().stop();
    Clock::install(nullptr);
  }
  // Advances the clock once the timer thread waits on its deadline, so no tick is lost.
  void advance(int64_t ms) {
    ASSERT_TRUE(clock_.awaitWaiters(1));
    clock_.advance(ms);
  }
  ManualClock clock_;
};

// A job that ignores SIGTERM keeps running through the grace period and is killed with
// SIGKILL when the period ends: not a millisecond before 120 s after the last signal. A new
// signal starts the period again; a step whose processes ended first kills nothing.
TEST_F(ExitGraceTest, StubbornJobIsKilledWhenTheGraceRunsOut) {
  struct Case {
    const char* name;
    int64_t resignalAfterMs;  // -1: signalled once
    bool endsFirst;           // the step's processes end (cancel) before the period runs out
  } cases[] = {
      {"signalled once", -1, false},
      {"signalled again after 60 s", 60000, false},
      {"step ended within the period", -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t job = startStubbornChild();
    ASSERT_GT(job, 0);
    std::atomic<int> expired{0};
    ExitGrace grace([&] {
      expired++;
      killpg(job, SIGKILL);
    });
    EXPECT_EQ(grace.state(), ExitGrace::NOT_STARTED);
    // The termination signal the job ignores, then the period.
    ASSERT_EQ(killpg(job, SIGTERM), 0);
    grace.start();
    EXPECT_EQ(grace.remainingMs(), kTwoMinutesMs);
    EXPECT_EQ(grace.state(), ExitGrace::PENDING);
    if (c.resignalAfterMs >= 0) {
      advance(c.resignalAfterMs);
      ASSERT_EQ(killpg(job, SIGTERM), 0);
      grace.start();
    }
    if (c.endsFirst) {
      advance(kTwoMinutesMs - 1);
      grace.cancel();
      EXPECT_FALSE(grace.pending());
      EXPECT_EQ(grace.state(), ExitGrace::OVER);
      EXPECT_EQ(grace.remainingMs(), 0);
      clock_.advance(10 * kTwoMinutesMs);
      EXPECT_EQ(expired.load(), 0);
      EXPECT_TRUE(stillRunning(job));
      kill(job, SIGKILL);
      awaitEnd(job);
      continue;
    }
    // One millisecond short of the period: the job still runs, the period is still pending.
    advance(kTwoMinutesMs - 1);
    EXPECT_TRUE(grace.pending());
    EXPECT_EQ(grace.remainingMs(), 1);
    EXPECT_EQ(expired.load(), 0);
    EXPECT_TRUE(stillRunning(job)) << "SIGTERM alone must not end the job";
    // At 120 s: SIGKILL, once.
    advance(1);
    int status = awaitEnd(job);
    ASSERT_NE(status, -1) << "the job outlived its grace period";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(expired.load(), 1);
    EXPECT_FALSE(grace.pending());
    EXPECT_EQ(grace.state(), ExitGrace::OVER) << "a period that ran out is not a step never signalled";
    clock_.advance(10 * kTwoMinutesMs);
    EXPECT_EQ(expired.load(), 1) << "the period fires once per start";
  }
}

}  // namespace
