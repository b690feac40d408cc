/*
 * Checks Event's posting rules on one thread, then its blocking behaviour with real waiter
 * threads. The threaded tests poll for a state instead of sleeping for a fixed time, and join the
 * waiters before checking what they returned.
 */
#include "qvapi/thread/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qvapi/thread/Thread.h"

namespace {

// Polls cond, yielding between tries, and gives up with false after about ten seconds.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Event, PostsOnceUntilReset) {
  Event e;
  EXPECT_FALSE(e.isPosted());
  EXPECT_EQ(e.do_post(1), 1);
  EXPECT_EQ(e.do_post(5), 0);
  EXPECT_EQ(e.post_ready(), 0);
  // The refused posts of 5 and 0 left the first value in place, and a posted event returns without
  // blocking.
  EXPECT_EQ(e.wait(), 1);
  e.reset();
  EXPECT_FALSE(e.isPosted());
  EXPECT_EQ(e.post_ready(), 1);
  EXPECT_EQ(e.wait(), 0);
}

TEST(Event, MayStartPosted) {
  Event e(true, 7);
  EXPECT_TRUE(e.isPosted());
  EXPECT_EQ(e.do_post(1), 0);
  EXPECT_EQ(e.wait(), 7);
}

TEST(Event, WaiterGetsPostedValueAndControlBack) {
  Event e;
  std::atomic<int> got{99};
  std::thread w([&] {
    Thread::gainControl();
    got = e.wait();
    EXPECT_TRUE(Thread::hasControl());
    Thread::loseControl();
  });
  // While the waiter blocks, control is free.
  ASSERT_TRUE(eventually([&] {
    // Only a result of 1 means that control was taken here and must be given back.
    if (Thread::gainControl() != 1) return false;
    Thread::loseControl();
    return true;
  }));
  e.do_post(1);
  w.join();
  EXPECT_EQ(got.load(), 1);
}

TEST(Event, ResetWakesWaiterWithZero) {
  Event e;
  // 99 is never posted, so it marks a wait() that has not returned yet.
  std::atomic<int> got{99};
  std::atomic<bool> started{false};
  std::thread w([&] {
    started = true;
    got = e.wait();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // Keep resetting until the waiter has left: a reset before it waits posts nothing it sees.
  ASSERT_TRUE(eventually([&] {
    e.reset();
    return got.load() != 99;
  }));
  w.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_FALSE(e.isPosted());
}

TEST(Event, DestructorWakesEveryWaiterWithMinusOne) {
  auto e = std::make_unique<Event>();
  Event* ev = e.get();
  std::vector<int> got(3, 99);
  std::vector<std::thread> ws;
  for (int i = 0; i < 3; ++i) {
    ws.emplace_back([ev, &got, i] { got[i] = ev->wait(); });
  }
  // All three must be inside wait() first; a thread arriving after the destructor would use a
  // destroyed event.
  ASSERT_TRUE(eventually([&] { return e->waiting() == 3; }));
  e.reset();  // the destructor returns only once all three have left wait()
  for (auto& w : ws) w.join();
  for (int v : got) EXPECT_EQ(v, -1);
}

}  // namespace
