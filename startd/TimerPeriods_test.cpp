#include "startd/TimerPeriods.h"

#include <gtest/gtest.h>

namespace {

TEST(TimerPeriods, FallbacksAndTheLimitTimerTakesTheSmallerPeriod) {
  struct Case {
    const char* what;
    TimerSettings in;
    int previousPpu;
    TimerPeriods want;
  } cases[] = {
      {"all zero, accounting off", {0, 0, 0, 0, false}, 24, {5000, 24, 0, 120000, 3600000}},
      {"limit 600, acct 300", {5, 24, 300, 600, false}, 24, {5000, 24, 0, 300000, 3600000}},
      {"accounting on", {10, 6, 90, 0, true}, 24, {10000, 6, 90000, 60000, 3600000}},
      {"polls per update 0 keeps the previous", {2, 0, 0, 0, false}, 7, {2000, 7, 0, 14000, 3600000}},
      {"negative values are defaults", {-3, -1, -1, -5, true}, 24, {5000, 24, 300000, 120000, 3600000}},
  };
  for (const Case& c : cases) {
    TimerPeriods p = computeTimerPeriods(c.in, c.previousPpu);
    EXPECT_EQ(p.pollMs, c.want.pollMs) << c.what;
    EXPECT_EQ(p.pollsPerUpdate, c.want.pollsPerUpdate) << c.what;
    EXPECT_EQ(p.acctMs, c.want.acctMs) << c.what;
    EXPECT_EQ(p.limitMs, c.want.limitMs) << c.what;
    EXPECT_EQ(p.terminatedMs, c.want.terminatedMs) << c.what;
  }
}

TEST(TimerPeriods, PrestartedStartersAreCorrected) {
  struct Case {
    int prestarted, max, want;
  } cases[] = {{-2, 4, 1}, {-2, 0, 0}, {3, 2, 2}, {2, 4, 2}, {0, 4, 0}, {5, -1, 5}};
  for (const Case& c : cases)
    EXPECT_EQ(correctPrestartedStarters(c.prestarted, c.max), c.want) << c.prestarted << " max " << c.max;
}

}  // namespace
