// The per-poll policy of one step: which expression is looked at in which state, what a true
// one does to the starter, and the forcing of a step that does not end.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvapi/base/Clock.h"
#include "startd/StartdStep.h"

namespace {

// A child that records the last signal it got in its exit status.
pid_t signalRecorder() {
  pid_t p = fork();
  if (p == 0) {
    pause();
    _exit(0);
  }
  return p;
}

// A recorder whose program name is name, as a starter's is.
pid_t namedRecorder(const char* name) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t p = fork();
  if (p == 0) {
    close(ready[0]);
    prctl(PR_SET_NAME, name);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  (void)!read(ready[0], &byte, 1);  // named before anyone looks
  close(ready[0]);
  return p;
}

// The signal that ended child (0 when it is still running).
int endedBy(pid_t child, bool wait) {
  int st = 0;
  pid_t r = waitpid(child, &st, wait ? 0 : WNOHANG);
  if (r != child) return 0;
  return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
}

class StartdStepPolicy : public ::testing::Test {
 protected:
  void SetUp() override { Clock::install(&clock_); }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    Clock::install(nullptr);
  }
  ManualClock clock_;
  pid_t child_ = -1;
};

TEST_F(StartdStepPolicy, TrueExpressionsActOnlyInTheirState) {
  struct Case {
    const char* name;
    int state;
    const char *kill, *vacate, *suspend, *cont;
    int result;    // evaluate_situation's answer
    int flags;     // pending bits it set
    int newState;  // the state word afterwards
    int signal;    // the signal the starter got (0 none)
  } cases[] = {
      {"KILL while vacating", StartdStep::VACATING, "TRUE", "FALSE", "FALSE", "FALSE", 1, StartdStep::PENDING_KILL,
       StartdStep::VACATING, 0},
      {"KILL while running is not looked at", StartdStep::RUNNING, "TRUE", "FALSE", "FALSE", "FALSE", 0, 0,
       StartdStep::RUNNING, 0},
      {"VACATE while suspended", StartdStep::SUSPENDED, "FALSE", "TRUE", "FALSE", "TRUE", 1, StartdStep::PENDING_FLUSH,
       StartdStep::SUSPENDED, 0},
      {"SUSPEND while running", StartdStep::RUNNING, "FALSE", "FALSE", "TRUE", "FALSE", 0, 0, StartdStep::SUSPENDED,
       SIGUSR1},
      {"CONTINUE while suspended", StartdStep::SUSPENDED, "FALSE", "FALSE", "FALSE", "TRUE", 0, 0, StartdStep::RUNNING,
       SIGCONT},
      {"an expression that cannot be evaluated is false", StartdStep::RUNNING, "FALSE", "FALSE", "(NoSuchName > 1)",
       "FALSE", 0, 0, StartdStep::RUNNING, 0},
  };
  for (const Case& c : cases) {
    StartdStep step;
    child_ = signalRecorder();
    step.TEST_setStarterPid(child_);
    step.change_state(c.state);
    int r = step.evaluate_situation(string("KILL = ") + c.kill, string("VACATE = ") + c.vacate,
                                    string("SUSPEND = ") + c.suspend, string("CONTINUE = ") + c.cont, nullptr);
    EXPECT_EQ(r, c.result) << c.name;
    EXPECT_EQ(step.flagsWord() & (StartdStep::PENDING_KILL | StartdStep::PENDING_FLUSH), c.flags) << c.name;
    EXPECT_EQ(step.stateWord(), c.newState) << c.name;
    if (c.signal == SIGUSR1) {
      EXPECT_EQ(endedBy(child_, true), SIGUSR1) << c.name;  // SIGUSR1 ends the recorder
      child_ = -1;
    } else if (c.signal == SIGCONT) {
      EXPECT_EQ(endedBy(child_, false), 0) << c.name;  // continued, still there
    } else {
      EXPECT_EQ(endedBy(child_, false), 0) << c.name;
    }
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
    }
  }
}

TEST_F(StartdStepPolicy, AKilledStepIsForcedOnlyAfterMoreThan240Seconds) {
  StartdStep step;
  child_ = signalRecorder();
  step.TEST_setStarterPid(child_);
  step.change_state(StartdStep::KILLING);
  clock_.advance(240 * 1000);
  step.evaluate_situation("", "", "", "", nullptr);
  EXPECT_EQ(endedBy(child_, false), 0);
  clock_.advance(1000);
  step.evaluate_situation("", "", "", "", nullptr);
  EXPECT_EQ(endedBy(child_, true), SIGKILL);
  child_ = -1;
}

// A starter found at a rebuild is not this startd's child: once it has ended its pid may be
// another process's, which must not get the starter's signals. A starter started here keeps
// its pid until it is reaped and is signalled as it is.
TEST_F(StartdStepPolicy, AnAdoptedStarterIsSignalledOnlyWhileThatPidIsStillAStarter) {
  struct Case {
    const char* what;
    const char* program;  // the process behind the step's starter pid
    bool adopted;
    bool signalled;
  } cases[] = {
      {"adopted, still the starter", "Qorva_starter", true, true},
      {"adopted, its pid now another program's", "sleep", true, false},
      {"started here", "sleep", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartdStep step;
    child_ = namedRecorder(c.program);
    ASSERT_GT(child_, 0);
    step.TEST_setStarterPid(child_);
    if (c.adopted) step.adoptStarter();
    step.change_state(StartdStep::RUNNING);
    step.suspend_order();  // SIGUSR1, which ends the recorder
    if (c.signalled) {
      EXPECT_EQ(endedBy(child_, true), SIGUSR1);
      child_ = -1;
    } else {
      // A SIGUSR1 sent before would be taken before this SIGTERM (the lower number first).
      kill(child_, SIGTERM);
      EXPECT_EQ(endedBy(child_, true), SIGTERM);
      child_ = -1;
    }
  }
}

}  // namespace
