#include "qvapi/thread/Thread.h"

#include <gtest/gtest.h>

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/ThreadIdle.h"

namespace {

TEST(Thread, ControlIsNotRecursive) {
  ASSERT_FALSE(Thread::hasControl());
  EXPECT_EQ(Thread::loseControl(), 0);
  EXPECT_EQ(Thread::gainControl(), 1);
  EXPECT_EQ(Thread::gainControl(), 0);
  EXPECT_TRUE(Thread::hasControl());
  EXPECT_EQ(Thread::loseControl(), 1);  // one release frees it
  EXPECT_FALSE(Thread::hasControl());
  EXPECT_EQ(Thread::loseControl(), 0);
}

TEST(Thread, ReleaserDropsAndRetakesOnlyWhenHeld) {
  {
    ThreadControlReleaser r;
    EXPECT_FALSE(r.hadControl());
    EXPECT_FALSE(Thread::hasControl());
  }
  EXPECT_FALSE(Thread::hasControl());
  Thread::gainControl();
  {
    ThreadControlReleaser r;
    EXPECT_TRUE(r.hadControl());
    EXPECT_FALSE(Thread::hasControl());
  }
  EXPECT_TRUE(Thread::hasControl());
  Thread::loseControl();
}

struct Body {
  Mutex mu;
  CondVar cv{&mu};
  bool done = false;
  bool hadControl = false;
  string name;
  void* second = nullptr;
};

void body2(void* a, void* b) {
  Body* x = static_cast<Body*>(a);
  MutexLock lk(x->mu);
  x->hadControl = Thread::hasControl();
  x->name = Thread::current()->name();
  x->second = b;
  x->done = true;
  x->cv.signalAll();
}

TEST(Thread, StartRunsNamedBodyWithControlWhenAsked) {
  for (int flag : {0, 1}) {
    Body b;
    int marker = 0;
    int id = Thread::start(ThreadAttrs(), body2, &b, &marker, flag, "worker");
    ASSERT_GE(id, 1);
    MutexLock lk(b.mu);
    ASSERT_TRUE(b.cv.waitFor(std::chrono::seconds(10), [&] { return b.done; }));
    EXPECT_EQ(b.hadControl, flag == 1);
    EXPECT_EQ(b.name, "worker");
    EXPECT_EQ(b.second, &marker);
  }
}

TEST(Thread, SingleThreadedProcessStartsNothing) {
  Thread::setSingleThreaded(true);
  Body b;
  EXPECT_EQ(Thread::start(ThreadAttrs(), body2, &b, nullptr, 0, "x"), Thread::NO_THREAD);
  Thread::setSingleThreaded(false);
  EXPECT_FALSE(b.done);
}

TEST(Thread, AdoptedThreadGetsGeneratedName) {
  Thread* t = Thread::current();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->name().startsWith("TI-"));
  EXPECT_EQ(Thread::current(), t);
}

}  // namespace

// A process at its end waits for threads told to stop: the wait ends when the last one leaves
// the count, and gives up at its deadline while one still runs.
TEST(Thread, AwaitNoneRunningEndsWithTheLastThread) {
  ASSERT_TRUE(Thread::awaitNoneRunning(10000));  // threads of earlier cases have left
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } gate;
  auto body = [](void* arg) {
    Gate* g = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> l(g->mu);
    g->cv.wait(l, [g] { return g->open; });
  };
  ASSERT_GE(Thread::start(ThreadAttrs(), +body, &gate, 0, "held"), 1);
  EXPECT_FALSE(Thread::awaitNoneRunning(50));
  EXPECT_EQ(Thread::runningCount(), 1);
  {
    std::lock_guard<std::mutex> g(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  EXPECT_TRUE(Thread::awaitNoneRunning(10000));
  EXPECT_EQ(Thread::runningCount(), 0);
}

// A thread waiting in an idle scope does not count against MAX_THREADS: with a limit of one,
// a second thread starts only while the first waits so.
TEST(Thread, AThreadWaitingIdleLeavesItsPlaceUnderTheLimit) {
  ASSERT_TRUE(Thread::awaitNoneRunning(10000));
  struct Gate {
    Mutex mu;
    CondVar cv{&mu};
    bool idle GUARDED_BY(mu) = false;     // the body is to wait in an idle scope
    bool waiting GUARDED_BY(mu) = false;  // it does
    bool done GUARDED_BY(mu) = false;     // it may end
  } gate;
  auto body = [](void* arg) {
    Gate* g = static_cast<Gate*>(arg);
    MutexLock lk(g->mu);
    g->cv.wait([g]() REQUIRES(g->mu) { return g->idle; });
    lk.unlock();
    ThreadIdleScope idle;
    lk.lock();
    g->waiting = true;
    g->cv.signalAll();
    g->cv.wait([g]() REQUIRES(g->mu) { return g->done; });
  };
  auto nothing = [](void*) {};
  Thread::setMaxThreads(1);
  ASSERT_GE(Thread::start(ThreadAttrs(), +body, &gate, 0, "worker"), 1);
  EXPECT_EQ(Thread::start(ThreadAttrs(), +nothing, nullptr, 0, "refused"), Thread::NO_THREAD);
  {
    MutexLock lk(gate.mu);
    gate.idle = true;
    gate.cv.signalAll();
    ASSERT_TRUE(gate.cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(gate.mu) { return gate.waiting; }));
  }
  EXPECT_EQ(ThreadIdleScope::idleCount(), 1);
  EXPECT_GE(Thread::start(ThreadAttrs(), +nothing, nullptr, 0, "admitted"), 1);
  {
    MutexLock lk(gate.mu);
    gate.done = true;
    gate.cv.signalAll();
  }
  EXPECT_TRUE(Thread::awaitNoneRunning(10000));
  EXPECT_EQ(ThreadIdleScope::idleCount(), 0);
  Thread::setMaxThreads(0);
}
