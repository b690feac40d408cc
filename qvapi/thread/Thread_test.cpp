#include "qvapi/thread/Thread.h"

#include <gtest/gtest.h>

#include "qvapi/thread/Mutex.h"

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
