/*
 * Checks the usage and limit rules on hand-made records, with no daemon running. The CPU and limit
 * tests walk tables of cases, while the best-usage test feeds one record through two calls in a
 * row, so its second half depends on the first. Sample values differ from source to source, so a
 * check on one field shows which sample was kept.
 */
#include "startd/JobUsage.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

rusage64 block(int64_t utimeUsec, int64_t stimeUsec) {
  rusage64 u{};
  u.utime_usec = utimeUsec;
  u.stime_usec = stimeUsec;
  return u;
}

// A usage record holding the block (records are not copyable).
struct Use : Rusage {
  Use(int64_t utimeUsec, int64_t stimeUsec) { setUsage(::block(utimeUsec, stimeUsec)); }
};

TEST(JobUsage, CpuSecondsCarryTheSubSecondParts) {
  struct Case {
    int64_t utime, stime, want;
  } cases[] = {
      {99600000, 500000, 100},  // 0.6 s + 0.5 s make one more second
      {99500000, 499999, 99},   // 999999 microseconds do not
      {99000000, 0, 99},
      {0, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(jobCpuSeconds(Use(c.utime, c.stime)), c.want) << c.utime << "+" << c.stime;
  // A named record is needed here because the checkpointed seconds are set after construction; 1 s
  // of user time plus 5 gives 6.
  Use ckpt(1000000, 0);
  ckpt.setCkptCpuSeconds(5);
  EXPECT_EQ(jobCpuSeconds(ckpt), 6);
}

TEST(JobUsage, EachLimitFiresOnceAndOnlyWhenInForce) {
  struct Fired {
    int kind;
    // Held as std::string so that the label check compares text, not pointers.
    std::string label;
    int64_t limit;
  };
  struct Case {
    const char* what;
    int64_t used, hard, soft;
    std::vector<int> kinds;
  } cases[] = {
      {"hard reached", 100, 100, -1, {TASK_CPU_HARD}},
      {"below hard", 99, 100, -1, {}},
      {"both, hard first", 10, 5, 2, {TASK_CPU_HARD, TASK_CPU_SOFT}},
      {"soft only", 3, 5, 2, {TASK_CPU_SOFT}},
      {"not set", 1000000, -1, 0, {}},
      {"unlimited", INT64_MAX, INT64_MAX, INT64_MAX, {}},
  };
  // In the "unlimited" case used equals both limits, so only the in-force test keeps them from
  // firing.
  for (const Case& c : cases) {
    // Each case starts with clear flags, and its two calls share them; that is what keeps the
    // second call silent.
    int flags = 0;
    std::vector<Fired> fired;
    auto red = [&](int kind, const char* label, int64_t limit) { fired.push_back({kind, label, limit}); };
    EXPECT_EQ(job_limit_check(flags, c.used, c.hard, c.soft, red), 0);
    job_limit_check(flags, c.used, c.hard, c.soft, red);  // the next tick fires nothing again
    // This must be an ASSERT: a wrong count ends the test before the loop can index past the end
    // of kinds.
    ASSERT_EQ(fired.size(), c.kinds.size()) << c.what;
    for (size_t i = 0; i < fired.size(); i++) {
      EXPECT_EQ(fired[i].kind, c.kinds[i]) << c.what;
      EXPECT_EQ(fired[i].label, c.kinds[i] == TASK_CPU_HARD ? "task cpu hard" : "task cpu soft") << c.what;
      EXPECT_EQ(fired[i].limit, c.kinds[i] == TASK_CPU_HARD ? c.hard : c.soft) << c.what;
    }
  }
  // Neither -1 nor INT64_MAX is in force, so the result is 0; one real limit, here the soft one,
  // is enough for 1.
  EXPECT_EQ(jobLimits(-1, INT64_MAX), 0);
  EXPECT_EQ(jobLimits(-1, 2), 1);
}

TEST(JobUsage, BestUsageTakesTheLargestSampleWhole) {
  DispatchUsage best;
  // The system times 1 to 4 don't affect the choice; they only mark where a block came from.
  best.stepUsage.setUsage(block(5000000, 1));
  best.starterUsage.setUsage(block(100, 1));
  DispatchUsage saved;
  saved.stepUsage.setUsage(block(6000000, 2));
  saved.starterUsage.setUsage(block(200, 2));
  // The report equals the saved snapshot's job time: the snapshot stays.
  set_best_usage(best, &saved, Use(6000000, 3), Use(300, 3));
  // The snapshot's 6 s beat the initial 5 s, then the report's equal 6 s lost, so the mark is 2
  // and not 3.
  EXPECT_EQ(best.stepUsage.usage().stime_usec, 2);
  EXPECT_EQ(best.starterUsage.usage().utime_usec, 200);
  // A larger report replaces both blocks.
  set_best_usage(best, nullptr, Use(7000000, 4), Use(400, 4));
  EXPECT_EQ(best.stepUsage.usage().utime_usec, 7000000);
  EXPECT_EQ(best.starterUsage.usage().utime_usec, 400);
}

TEST(JobUsage, EventNamesAndMemoryScaling) {
  EXPECT_STREQ(acctEventName(11).c_str(), "completed");
  EXPECT_STREQ(acctEventName(12).c_str(), "rejected");
  EXPECT_STREQ(acctEventName(13).c_str(), "removed");
  EXPECT_STREQ(acctEventName(15).c_str(), "vacated");
  // A code without a name of its own comes back as its decimal text.
  EXPECT_STREQ(acctEventName(18).c_str(), "18");
  // 0xFFFF is the largest total that leaves the value unscaled.
  EXPECT_EQ(AdjustMemoryResult(0xFFFF, 777), 777u);
  EXPECT_EQ(AdjustMemoryResult(-5, 777), 777u);
  EXPECT_EQ(AdjustMemoryResult(0x10000, 4096), 4u);    // one reduction
  EXPECT_EQ(AdjustMemoryResult(1LL << 40, 8192), 2u);  // two reductions: / 2048
  EXPECT_EQ(AdjustMemoryResult(1LL << 40, 10), 1u);    // never 0
}

}  // namespace
