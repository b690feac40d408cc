#include "bench/BenchCluster.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

// A timed run reports the child's own exit status, and the hang guard ends a child that
// outlives it (well before the child would end by itself) instead of waiting for it.
TEST(WaitTimed, ReportsTheExitStatusAndStopsAHungChild) {
  struct Case {
    std::vector<std::string> argv;
    int guardMs;
    int want;
  } cases[] = {
      {{"/bin/true"}, 30000, 0},
      {{"/bin/sh", "-c", "exit 3"}, 30000, 3},
      {{"/bin/sh", "-c", "kill -9 $$"}, 30000, -1},
      {{"/bin/sleep", "60"}, 200, -1},
  };
  for (const Case& c : cases) {
    long long t0 = monotonicMs(), ms = -1;
    pid_t pid = e2e::spawn(c.argv, e2e::RunOptions{}, "/dev/null");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitTimed(pid, t0, c.guardMs, &ms), c.want) << c.argv.back();
    EXPECT_GE(ms, 0) << c.argv.back();
    EXPECT_LT(ms, 30000) << c.argv.back() << ": the guard did not end it in time";
  }
}

}  // namespace
}  // namespace bench
