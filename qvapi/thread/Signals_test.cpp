#include "qvapi/thread/Signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

namespace {

// As a daemon's main does first: block the handled signals before any thread exists, so
// every thread of this test program inherits the mask and a signal sent to the process
// can only be taken by the signal thread (or a dispatcher's signalfd).
const int kBlocked = Signals::blockHandled();

// What a handler saw, for the test thread to wait on.
struct Seen {
  Mutex mu;
  CondVar cv{&mu};
  int calls = 0;
  int sig = 0;
  bool onSignalThread = false;
  bool hadControl = false;
  int configHeld = 0;
  pid_t reaped = 0;
  int status = 0;
  pid_t child = 0;

  bool awaitCalls(int n) {
    MutexLock lk(mu);
    return cv.waitFor(std::chrono::seconds(10), [&] { return calls >= n; });
  }
};
Seen* g_seen = nullptr;

void record(int sig) {
  MutexLock lk(g_seen->mu);
  g_seen->sig = sig;
  g_seen->onSignalThread = Signals::onSignalThread();
  g_seen->hadControl = Thread::hasControl();
  g_seen->configHeld = SemaphoreConfig::process().heldByMe();
  ++g_seen->calls;
  g_seen->cv.signalAll();
}

void reapChild(int sig) {
  MutexLock lk(g_seen->mu);
  int status = 0;
  pid_t got = waitpid(g_seen->child, &status, WNOHANG);
  if (got == g_seen->child) {
    g_seen->reaped = got;
    g_seen->status = status;
    g_seen->sig = sig;
    g_seen->onSignalThread = Signals::onSignalThread();
    g_seen->hadControl = Thread::hasControl();
    ++g_seen->calls;
    g_seen->cv.signalAll();
  }
}

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kBlocked, 0);
    g_seen = &seen;
  }
  void TearDown() override {
    Signals::stopSignalThread();
    Signals::registerSignal(SIGUSR1, nullptr);
    Signals::setChildHandler(nullptr);
    g_seen = nullptr;
  }
  Seen seen;
};

TEST_F(SignalsTest, ProcessSignalRunsHandlerOnSignalThreadAsUnitOfWork) {
  ASSERT_EQ(Signals::registerSignal(SIGUSR1, record), 0);
  ASSERT_EQ(Signals::startSignalThread(), 1);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(seen.awaitCalls(1));
  MutexLock lk(seen.mu);
  EXPECT_EQ(seen.sig, SIGUSR1);
  EXPECT_TRUE(seen.onSignalThread);
  EXPECT_TRUE(seen.hadControl);
  EXPECT_GT(seen.configHeld, 0);
  EXPECT_FALSE(Signals::onSignalThread());
}

TEST_F(SignalsTest, ChildExitReachesChildHandler) {
  Thread::register_signal_handler(SIGCHLD, reapChild);
  ASSERT_EQ(Signals::startSignalThread(), 1);
  {
    MutexLock lk(seen.mu);
    seen.child = fork();
    ASSERT_GE(seen.child, 0);
    if (seen.child == 0) _exit(7);
  }
  ASSERT_TRUE(seen.awaitCalls(1));
  MutexLock lk(seen.mu);
  EXPECT_EQ(seen.sig, SIGCHLD);
  EXPECT_TRUE(seen.onSignalThread);
  EXPECT_TRUE(seen.hadControl);
  ASSERT_TRUE(WIFEXITED(seen.status));
  EXPECT_EQ(WEXITSTATUS(seen.status), 7);
}

TEST_F(SignalsTest, RegisterAcceptsOnlyHandledSignals) {
  struct Case {
    int sig;
    int want;
  } cases[] = {{SIGUSR1, 0},  {SIGHUP, 0},   {SIGTERM, 0}, {SIGCHLD, -1}, {SIGPIPE, -1},
               {SIGKILL, -1}, {SIGSEGV, -1}, {0, -1},      {-3, -1},      {NSIG + 5, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(Signals::registerSignal(c.sig, record), c.want) << c.sig;
    if (c.want == 0) Signals::registerSignal(c.sig, nullptr);
  }
  EXPECT_EQ(Thread::register_signal_handler(SIGSEGV, record), -1);
}

TEST_F(SignalsTest, DeliverRunsTheRightHandlerOrDrops) {
  ASSERT_EQ(Signals::registerSignal(SIGUSR1, record), 0);
  struct Case {
    int sig;
    Signals::Handler child;
    int want;
    int wantCalls;
  } cases[] = {
      {SIGUSR1, nullptr, 1, 1},                             // registered
      {SIGCHLD, record, 1, 1},                              // the child handler
      {SIGCHLD, nullptr, 0, 0},                             // no child handler: dropped
      {SIGTSTP, nullptr, 0, 0},                             // no handler, default dropped: a daemon is not stopped
      {SIGCONT, nullptr, 0, 0}, {SIGPIPE, nullptr, -1, 0},  // not handled at all
  };
  for (const Case& c : cases) {
    Signals::setChildHandler(c.child);
    int before = seen.calls;
    EXPECT_EQ(Signals::deliver(c.sig), c.want) << c.sig;
    EXPECT_EQ(seen.calls - before, c.wantCalls) << c.sig;
  }
  // Run from a thread that is no signal thread, the handler still gets control and the
  // configuration lock, and both are given back.
  EXPECT_TRUE(seen.hadControl);
  EXPECT_FALSE(Thread::hasControl());
  EXPECT_EQ(SemaphoreConfig::process().heldByMe(), 0);
}

TEST_F(SignalsTest, SignalThreadStartsOnceAndStops) {
  EXPECT_EQ(Signals::startSignalThread(), 1);
  EXPECT_EQ(Signals::startSignalThread(), 0);
  EXPECT_EQ(Signals::stopSignalThread(), 1);
  EXPECT_EQ(Signals::stopSignalThread(), 0);
  // A second life: the stop request of the first does not end it at once.
  ASSERT_EQ(Signals::registerSignal(SIGUSR1, record), 0);
  EXPECT_EQ(Signals::startSignalThread(), 1);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_TRUE(seen.awaitCalls(1));

  EXPECT_EQ(Signals::stopSignalThread(), 1);
  Thread::setSingleThreaded(true);
  EXPECT_EQ(Signals::startSignalThread(), Thread::NO_THREAD);
  Thread::setSingleThreaded(false);
}

TEST_F(SignalsTest, SignalWithoutHandlerEndsProcessAsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Signals::registerSignal(SIGTERM, nullptr);
        Signals::startSignalThread();
        kill(getpid(), SIGTERM);
        // Bounded, so a swallowed signal fails the test instead of hanging it.
        Mutex mu;
        CondVar never{&mu};
        MutexLock lk(mu);
        never.waitFor(std::chrono::seconds(10), [] { return false; });
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
