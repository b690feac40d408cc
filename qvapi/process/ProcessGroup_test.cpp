/*
 * Checks groupHasProcessOf() against a live process group. SetUp() forks a child that leads its
 * own group and sleeps, and the test asks about that group by id and user. end() then kills and
 * reaps the child, so the same id can be asked about once more when the group is empty.
 */
#include "qvapi/process/ProcessGroup.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

// A child that leads a process group of its own and waits to be killed.
class ProcessGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      setpgid(0, 0);
      for (;;) pause();
    }
    // The parent sets the group too, so it is in place whichever runs first.
    setpgid(pid_, pid_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (getpgid(pid_) != pid_ && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 5);
    // The wait above ends on its deadline too, so only this check proves that the group exists
    // before a test uses its id.
    ASSERT_EQ(getpgid(pid_), pid_);
  }
  void TearDown() override { end(); }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

TEST_F(ProcessGroupTest, OnlyAGroupThatHoldsAProcessOfTheUserCounts) {
  const uid_t me = getuid();
  const pid_t group = pid_;
  struct Case {
    const char* name;
    pid_t pgid;
    uid_t uid;
    bool expected;
  } cases[] = {
      {"the group with the user's process", group, me, true},
      {"the same group for another user", group, me + 1000, false},
      {"the test's own group for another user", getpgrp(), me + 1000, false},
      {"group id 1", 1, 0, false},
      {"group id 0", 0, me, false},
      {"a negative group id", -group, me, false},
  };
  for (const Case& c : cases) EXPECT_EQ(groupHasProcessOf(c.pgid, c.uid), c.expected) << c.name;
  // waitpid() inside end() matters here, as an unreaped zombie would still be listed in /proc.
  // end() also sets pid_ to -1, which makes the later TearDown() do nothing.
  end();
  EXPECT_FALSE(groupHasProcessOf(group, me)) << "the group once its last process is gone";
}

}  // namespace
