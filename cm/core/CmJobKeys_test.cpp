// The job key pool: the first key from the clock, wrapping, skipping keys in use, keys
// learned from reported steps, duplicates and their holder counts, and a full pool.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

class JobKeyTest : public ::testing::Test {
 protected:
  void TearDown() override { Clock::install(nullptr); }

  // A step reported with key k.
  cmStep* reported(int k) {
    steps_.push_back(std::make_unique<cmStep>());
    steps_.back()->jobKey = k;
    return steps_.back().get();
  }

  std::vector<std::unique_ptr<cmStep>> steps_;
};

TEST_F(JobKeyTest, TheFirstKeyIsTheTimeWithoutBitFourAndNeverZero) {
  struct Case {
    int64_t now;
    int want;
  } cases[] = {
      {1700000000, static_cast<int>(1700000000 & 0xffef)},
      {0x12340010, 1},       // only bit 4 of the low half set: 0 becomes 1
      {0x1234fff0, 0xffe0},  // bit 4 is cleared
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.now);
    ManualClock clock(k.now);
    Clock::install(&clock);
    cm c;
    int key = c.createJobKey();
    EXPECT_EQ(key, k.want);
    EXPECT_EQ(key & 0x10, 0);
    EXPECT_TRUE(c.jobKeyInUse(key));
    EXPECT_EQ(c.last_job_key(), key);
    EXPECT_EQ(c.createJobKey(), key + 1);
    Clock::install(nullptr);
  }
}

// Keys learned from reported steps steer the next new key.
TEST_F(JobKeyTest, NewKeysFollowRecordedOnesWrapAndSkipKeysInUse) {
  struct Case {
    const char* name;
    std::vector<int> recorded;
    std::vector<int> wantNext;
  } cases[] = {
      {"a recorded 17 leads to 18", {17}, {18, 19}},
      {"after 65519 comes 1", {65519}, {1, 2}},
      {"keys in use are skipped", {1, 2, 4, 65519}, {3, 5}},
      {"a recorded key already taken is skipped", {20, 21, 19}, {22}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cm c;
    for (int key : k.recorded) c.recordJobKey(reported(key));
    for (int want : k.wantNext) EXPECT_EQ(c.createJobKey(), want);
  }
}

TEST_F(JobKeyTest, DuplicatesCountTheirHoldersAndTheKeyIsFreedByTheLastOne) {
  tx_test::LogCapture log(D_FULLDEBUG | D_LOCKING);
  cm c;
  cmStep* first = reported(17);
  cmStep* second = reported(17);
  cmStep* third = reported(17);
  c.recordJobKey(first);
  c.recordJobKey(second);
  EXPECT_EQ(log.count("Job key 17 is assigned to more than one step."), 1);
  EXPECT_EQ(log.count("Duplicate count for job key 17 is 2."), 1);
  c.recordJobKey(third);
  EXPECT_EQ(log.count("Duplicate count for job key 17 is 3."), 1);

  // Each release lowers the count; the key stays in use until its last holder lets go.
  struct Release {
    cmStep* step;
    const char* line;
    bool stillInUse;
  } releases[] = {
      {first, "Duplicate count for job key 17 is reduced to 2.", true},
      {third, "Duplicate count for job key 17 is reduced to 1.", true},
      {second, "Job key 17 is now available to be reassigned .", false},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.line);
    c.getJobKey(r.step);
    EXPECT_EQ(log.count(r.line), 1);
    EXPECT_EQ(c.jobKeyInUse(17), r.stillInUse);
  }
  EXPECT_EQ(log.count("now available"), 1);
  // The pool's work is traced under the "job key lock".
  EXPECT_GT(log.count("job key lock"), 0);
}

TEST_F(JobKeyTest, ReleasingAKeyWithoutDuplicatesFreesItAtOnceAndStepsWithoutKeysAreIgnored) {
  tx_test::LogCapture log(D_FULLDEBUG);
  cm c;
  cmStep* holder = reported(300);
  cmStep* none = reported(-1);
  c.recordJobKey(holder);
  c.recordJobKey(none);
  c.getJobKey(none);
  EXPECT_TRUE(c.jobKeyInUse(300));
  EXPECT_EQ(c.last_job_key(), 300);
  c.getJobKey(holder);
  EXPECT_FALSE(c.jobKeyInUse(300));
  EXPECT_EQ(log.count("Job key 300 is now available to be reassigned ."), 1);
  EXPECT_EQ(log.count("Job key -1"), 0);
}

TEST_F(JobKeyTest, AFullPoolAnswersMinusOneAndChangesNothing) {
  cm c;
  std::vector<bool> seen(cm::kJobKeys + 1, false);
  for (int i = 0; i < cm::kJobKeys; i++) {
    int key = c.createJobKey();
    ASSERT_GE(key, 1);
    ASSERT_LE(key, cm::kJobKeys);
    ASSERT_FALSE(seen[key]) << key;
    seen[key] = true;
  }
  int last = c.last_job_key();
  EXPECT_EQ(c.createJobKey(), -1);
  EXPECT_EQ(c.last_job_key(), last);
  // Freeing one key makes exactly that one the next.
  cmStep* holder = reported(4242);
  c.getJobKey(holder);
  EXPECT_EQ(c.createJobKey(), 4242);
}

}  // namespace
