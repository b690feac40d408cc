#include "startd/PrestarterSignal.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using PS = PrestarterSignal;

TEST(PrestarterSignal, APendingPostKeepsTheStrongerCode) {
  struct Case {
    int first, second, want;
  } cases[] = {
      {PS::POST_UPDATE, PS::POST_KILL, PS::POST_KILL},     {PS::POST_KILL, PS::POST_UPDATE, PS::POST_KILL},
      {PS::POST_RECONFIG, PS::POST_UPDATE, PS::POST_RECONFIG}, {PS::POST_UPDATE, PS::POST_RECONFIG, PS::POST_RECONFIG},
      {PS::POST_RECONFIG, PS::POST_KILL, PS::POST_KILL},   {PS::POST_UPDATE, PS::POST_UPDATE, PS::POST_UPDATE},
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

TEST(PrestarterSignal, TargetIsTheFreeSlotsCappedByTheConfiguredCount) {
  struct Case {
    int max, inUse, configured, want;
  } cases[] = {{4, 3, 2, 1}, {4, 0, 2, 2}, {4, 4, 2, 0}, {4, 6, 2, 0}, {4, 0, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(prestarterTarget(c.max, c.inUse, c.configured), c.want);
}

}  // namespace
