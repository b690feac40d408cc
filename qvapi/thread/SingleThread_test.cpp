#include "qvapi/thread/SingleThread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/thread/Event.h"
#include "qvapi/thread/IntervalTimer.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Signals.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"

namespace {

// Signals reach the dispatcher only while blocked in every thread (see Signals.h).
const int kBlocked = Signals::blockHandled();

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int rd() const { return fds[0]; }
  void put(char c) { ASSERT_EQ(write(fds[1], &c, 1), 1); }
};

// One descriptor's callback: reads what is there and counts the calls.
struct Reader {
  SingleThread* st = nullptr;
  int calls = 0;
  int lastFd = -1;
  bool hadControl = false;
  int configHeld = 0;
  int unregisterOther = -1;  // >= 0: this callback unregisters that descriptor
  bool stopOnQ = false;

  static void cb(int fd, void* arg) {
    Reader* r = static_cast<Reader*>(arg);
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    ++r->calls;
    r->lastFd = fd;
    r->hadControl = Thread::hasControl();
    r->configHeld = SemaphoreConfig::process().heldByMe();
    if (r->unregisterOther >= 0) r->st->unregister_fd(r->unregisterOther);
    if (r->stopOnQ && n > 0 && buf[n - 1] == 'q') r->st->stop();
  }
};

// A single-threaded process: no timer or interval thread, the dispatcher drives them.
class SingleThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kBlocked, 0);
    TimerMgr::instance().stop();
    Thread::setSingleThreaded(true);
    Clock::install(&clock);
  }
  void TearDown() override {
    TimerMgr::instance().stop();
    Thread::setSingleThreaded(false);
    Clock::install(nullptr);
    Signals::registerSignal(SIGUSR2, nullptr);
    Signals::setChildHandler(nullptr);
  }
  ManualClock clock;
  SingleThread st;
};

TEST_F(SingleThreadTest, RunsTheCallbacksOfReadyDescriptors) {
  Pipe a, b;
  Reader ra, rb;
  ASSERT_EQ(st.register_fd(a.rd(), Reader::cb, &ra), 0);
  ASSERT_EQ(st.register_fd(b.rd(), Reader::cb, &rb), 0);
  EXPECT_EQ(st.register_fd(-1, Reader::cb, &ra), -1);
  EXPECT_EQ(st.register_fd(a.rd(), nullptr, &ra), -1);

  EXPECT_EQ(st.runOnce(0), 0);
  a.put('x');
  EXPECT_EQ(st.runOnce(0), 1);
  EXPECT_EQ(ra.calls, 1);
  EXPECT_EQ(ra.lastFd, a.rd());
  EXPECT_EQ(rb.calls, 0);
  EXPECT_TRUE(ra.hadControl);
  EXPECT_GT(ra.configHeld, 0);
  EXPECT_FALSE(Thread::hasControl());  // given back after the callback

  a.put('x');
  b.put('y');
  EXPECT_EQ(st.runOnce(0), 2);
  EXPECT_EQ(ra.calls, 2);
  EXPECT_EQ(rb.calls, 1);

  EXPECT_EQ(st.unregister_fd(a.rd()), 1);
  EXPECT_EQ(st.unregister_fd(a.rd()), 0);
  a.put('x');
  EXPECT_EQ(st.runOnce(0), 0);
  EXPECT_EQ(ra.calls, 2);
}

TEST_F(SingleThreadTest, DescriptorUnregisteredInTheRoundIsNotCalled) {
  Pipe a, b;
  Reader ra, rb;
  ra.st = rb.st = &st;
  ra.unregisterOther = b.rd();
  rb.unregisterOther = a.rd();
  st.register_fd(a.rd(), Reader::cb, &ra);
  st.register_fd(b.rd(), Reader::cb, &rb);
  a.put('x');
  b.put('y');
  EXPECT_EQ(st.runOnce(0), 1);  // whichever ran first removed the other
  EXPECT_EQ(ra.calls + rb.calls, 1);
  EXPECT_EQ(st.registered(), 1);
}

TEST_F(SingleThreadTest, ClosedDescriptorIsDroppedNotSpun) {
  Reader r;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  st.register_fd(fds[0], Reader::cb, &r);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(st.runOnce(0), 0);
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(st.registered(), 0);
}

TEST_F(SingleThreadTest, FiresTimersOnClockTime) {
  Event e;
  Timer t;
  ASSERT_EQ(t.enable(1000, &e), 1);
  EXPECT_EQ(clock.waiters(), 0);  // no timer thread in a single-threaded process
  EXPECT_EQ(st.runOnce(0), 0);
  clock.advance(999);
  EXPECT_EQ(st.runOnce(0), 0);
  EXPECT_FALSE(e.isPosted());
  clock.advance(1);
  EXPECT_EQ(st.runOnce(0), 1);
  EXPECT_TRUE(e.isPosted());
  EXPECT_EQ(e.value(), 0);
  EXPECT_FALSE(t.isArmed());
}

class Ticker : public IntervalTimer {
 public:
  ~Ticker() override { stop(); }
  void IntervalAction() override {
    ++count;
    thread = std::this_thread::get_id();
    hadControl = Thread::hasControl();
    wait_till_inactive();  // from the action itself: returns at once
    if (stopAt > 0 && count == stopAt) stop();
  }
  int count = 0;
  int stopAt = 0;
  bool hadControl = false;
  std::thread::id thread;
};

TEST_F(SingleThreadTest, DrivesIntervalTimersWithoutThreads) {
  Ticker t;
  t.update_interval(1000);
  EXPECT_EQ(clock.waiters(), 0);
  clock.advance(999);
  EXPECT_EQ(st.runOnce(0), 0);
  clock.advance(1);
  EXPECT_EQ(st.runOnce(0), 1);
  EXPECT_EQ(st.runOnce(0), 0);  // once per interval
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(t.thread, std::this_thread::get_id());
  EXPECT_TRUE(t.hadControl);
  EXPECT_FALSE(Thread::hasControl());

  t.wakeup();  // at the next round, not inline
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(st.runOnce(0), 1);
  EXPECT_EQ(t.count, 2);
  clock.advance(1000);  // counted from the end of the woken action
  EXPECT_EQ(st.runOnce(0), 1);
  EXPECT_EQ(t.count, 3);

  t.update_interval(0);
  t.wakeup();  // ignored while idle
  clock.advance(5000);
  EXPECT_EQ(st.runOnce(0), 0);
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.actions(), 3);
}

TEST_F(SingleThreadTest, DrivenActionMayStopItsTimer) {
  Ticker t;
  t.stopAt = 2;
  t.update_interval(100);
  for (int i = 0; i < 4; ++i) {
    clock.advance(100);
    st.runOnce(0);
  }
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(TimerMgr::instance().nextDeadline(), -1);
}

struct SigSeen {
  int calls = 0;
  bool onSignalThread = true;
  bool hadControl = false;
  std::thread::id thread;
  pid_t child = 0;
  int status = -1;
};
SigSeen* g_sig = nullptr;
void recordSig(int) {
  ++g_sig->calls;
  g_sig->onSignalThread = Signals::onSignalThread();
  g_sig->hadControl = Thread::hasControl();
  g_sig->thread = std::this_thread::get_id();
}
void reap(int) {
  if (waitpid(g_sig->child, &g_sig->status, WNOHANG) == g_sig->child) ++g_sig->calls;
}

TEST_F(SingleThreadTest, DeliversSignalsThroughSignalfd) {
  SigSeen seen;
  g_sig = &seen;
  ASSERT_EQ(st.enableSignals(), 1);
  EXPECT_EQ(st.enableSignals(), 0);
  ASSERT_EQ(Signals::registerSignal(SIGUSR2, recordSig), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  // Each round waits for a signal (returning as soon as one is readable). Other signals may
  // be pending too (the exit of an earlier test's child), so count only ours.
  int delivered = 0;
  for (int round = 0; round < 10 && seen.calls == 0; ++round) delivered += st.runOnce(10000);
  EXPECT_GE(delivered, 1);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.onSignalThread);
  EXPECT_TRUE(seen.hadControl);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
  g_sig = nullptr;
}

TEST_F(SingleThreadTest, ChildExitRunsChildHandler) {
  SigSeen seen;
  g_sig = &seen;
  ASSERT_EQ(st.enableSignals(), 1);
  Signals::setChildHandler(reap);
  seen.child = fork();
  ASSERT_GE(seen.child, 0);
  if (seen.child == 0) _exit(5);
  for (int round = 0; round < 10 && seen.calls == 0; ++round) st.runOnce(10000);
  ASSERT_EQ(seen.calls, 1);
  ASSERT_TRUE(WIFEXITED(seen.status));
  EXPECT_EQ(WEXITSTATUS(seen.status), 5);
  g_sig = nullptr;
}

TEST_F(SingleThreadTest, DispatcherRunsUntilStopped) {
  // Stop asked before the loop runs: it returns at once, and the stop is used up.
  st.stop();
  EXPECT_EQ(st.dispatcher(), 0);

  Pipe p;
  Reader r;
  r.st = &st;
  r.stopOnQ = true;
  st.register_fd(p.rd(), Reader::cb, &r);
  Event fired;
  Timer t;
  int result = -1;
  std::thread loop([&] { result = st.dispatcher(); });

  // A timer armed from outside wakes the loop's wait; clock time fires it.
  ASSERT_EQ(t.enable(500, &fired), 1);
  clock.advance(500);
  st.wakeup();
  EXPECT_EQ(fired.wait(), 0);

  p.put('q');  // the callback asks the loop to stop
  loop.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.calls, 1);

  // Stopped from another thread.
  std::thread loop2([&] { result = st.dispatcher(); });
  st.stop();
  loop2.join();
  EXPECT_EQ(result, 0);
}

}  // namespace
