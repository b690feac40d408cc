#include "startd/PrestarterSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvapi/thread/SemaphoreConfig.h"

namespace {

using PS = PrestarterSignal;

TEST(PrestarterSignal, APendingPostKeepsTheStrongerCode) {
  struct Case {
    int first, second, want;
  } cases[] = {
      {PS::POST_UPDATE, PS::POST_KILL, PS::POST_KILL},         {PS::POST_KILL, PS::POST_UPDATE, PS::POST_KILL},
      {PS::POST_RECONFIG, PS::POST_UPDATE, PS::POST_RECONFIG}, {PS::POST_UPDATE, PS::POST_RECONFIG, PS::POST_RECONFIG},
      {PS::POST_RECONFIG, PS::POST_KILL, PS::POST_KILL},       {PS::POST_UPDATE, PS::POST_UPDATE, PS::POST_UPDATE},
  };
  for (const Case& c : cases) {
    PS s;
    s.post(c.first);
    s.post(c.second);
    EXPECT_EQ(s.wait(), c.want) << c.first << " then " << c.second;
    EXPECT_EQ(s.pending(), PS::NONE);
  }
}

TEST(PrestarterSignal, WakesAWaiterAndCloseEndsTheWait) {
  PS s;
  int got = -1;
  std::thread t([&] { got = s.wait(); });
  s.post(PS::POST_UPDATE);
  t.join();
  EXPECT_EQ(got, PS::POST_UPDATE);
  std::thread t2([&] { got = s.wait(); });
  s.close();
  t2.join();
  EXPECT_EQ(got, PS::NONE);
}

// The prestarter thread waits holding the configuration lock shared, as every unit of work
// does; a reconfiguration must still get the lock exclusively while it waits.
TEST(PrestarterSignal, AWaiterLendsItsConfigurationHoldToAReconfiguration) {
  PS s;
  SemaphoreConfig& config = SemaphoreConfig::process();
  std::atomic<bool> waiting{false};
  int got = -1;
  std::thread t([&] {
    config.readLock("prestarter");
    waiting = true;
    got = s.wait();
    EXPECT_EQ(config.heldByMe(), 1);  // the hold is back after the wait
    config.unlock("prestarter");
  });
  while (!waiting) std::this_thread::yield();
  // Blocks for good if the waiter kept its shared hold.
  ASSERT_EQ(config.writeLock("reconfig"), 0);
  config.unlock("reconfig");
  s.post(PS::POST_RECONFIG);
  t.join();
  EXPECT_EQ(got, PS::POST_RECONFIG);
}

TEST(PrestarterSignal, TargetIsTheFreeSlotsCappedByTheConfiguredCount) {
  struct Case {
    int max, inUse, configured, want;
  } cases[] = {{4, 3, 2, 1}, {4, 0, 2, 2}, {4, 4, 2, 0}, {4, 6, 2, 0}, {4, 0, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(prestarterTarget(c.max, c.inUse, c.configured), c.want);
}

}  // namespace
