/*
 * Pins the exact wording and order of the lock traces. A sink collects the lines in place of the
 * log, and most tests compare the whole list, so an extra, missing or reordered line fails as well
 * as a changed one. The text builder is also checked alone, without a semaphore.
 */
#include "qvapi/thread/LockTrace.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"

namespace {

// The sink runs on whichever thread traces, and one test unlocks from a second thread, so appends
// are guarded.
Mutex g_mu;
std::vector<std::string> g_lines;

void capture(const char* line) {
  MutexLock lk(g_mu);
  g_lines.push_back(line);
}

class LockTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the sink is installed, so a test starts from an empty list.
    g_lines.clear();
    TEST_setLockTraceSink(capture);
  }
  void TearDown() override { TEST_setLockTraceSink(nullptr); }
};

// Needs no fixture: lockTraceText only builds text, so no sink is involved.
TEST(LockTraceText, FixedForms) {
  // The value forms have no place for a state and pass null. A value of -2 stands for a held lock
  // with two waiters.
  struct Case {
    LockTraceForm form;
    const char* state;
    int count;
    const char* want;
  } cases[] = {
      {LockTraceForm::AttemptRead, "Unlocked", 0,
       "LOCK: (f) Attempting to lock MachineSync for read.  Current state is Unlocked, 0 shared locks\n"},
      {LockTraceForm::AttemptWrite, "Shared Lock", 2,
       "LOCK: (f) Attempting to lock MachineSync for write.  Current state is Shared Lock, 2 shared locks\n"},
      {LockTraceForm::GotRead, "Shared Lock", 1,
       "f : Got MachineSync read lock.  state = Shared Lock, 1 shared locks\n"},
      {LockTraceForm::GotWrite, "Locked Exclusive", 0,
       "f : Got MachineSync write lock.  state = Locked Exclusive, 0 shared locks\n"},
      {LockTraceForm::Release, "Locked Exclusive", 0,
       "LOCK: (f) Releasing lock on MachineSync.  state = Locked Exclusive, 0 shared locks\n"},
      {LockTraceForm::InitExclusive, "Locked Exclusive", 0,
       "LOCK: (f) Initialized lock MachineSync as held exclusive.  Current state is Locked Exclusive, 0 shared "
       "locks\n"},
      {LockTraceForm::InitShared, "Shared Lock", 2,
       "LOCK: (f) Initialized lock MachineSync as held for read by 2 readers.  Current state is Shared Lock, 2 shared "
       "locks\n"},
      {LockTraceForm::ValueAttempt, nullptr, 1, "f: Attempting to get MachineSync, value = 1\n"},
      {LockTraceForm::ValueGot, nullptr, 0, "f: Got MachineSync, value = 0\n"},
      {LockTraceForm::ValueRelease, nullptr, -2, "f: Releasing MachineSync, value = -2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(lockTraceText(c.form, "f", "MachineSync", c.state, c.count).c_str()), c.want);
  }
}

// Each take gives two lines, the state before it and the state after it; a release gives one,
// printed while the lock is still held. That the second take starts from "Unlocked" shows the
// first release took effect.
TEST_F(LockTraceTest, NamedTakesTraceStateBeforeAndAfter) {
  Semaphore s;
  qv_lock_read(s, "MachineSync", "int f()");
  qv_lock_release(s, "MachineSync", "int f()");
  qv_lock_write(s, "MachineSync", "int f()");
  qv_lock_release(s, "MachineSync", "int f()");
  std::vector<std::string> want = {
      "LOCK: (int f()) Attempting to lock MachineSync for read.  Current state is Unlocked, 0 shared locks\n",
      "int f() : Got MachineSync read lock.  state = Shared Lock, 1 shared locks\n",
      "LOCK: (int f()) Releasing lock on MachineSync.  state = Shared Lock, 1 shared locks\n",
      "LOCK: (int f()) Attempting to lock MachineSync for write.  Current state is Unlocked, 0 shared locks\n",
      "int f() : Got MachineSync write lock.  state = Locked Exclusive, 0 shared locks\n",
      "LOCK: (int f()) Releasing lock on MachineSync.  state = Locked Exclusive, 0 shared locks\n",
  };
  EXPECT_EQ(g_lines, want);
}

TEST_F(LockTraceTest, MacroPassesPrettyFunction) {
  Semaphore s;
  QV_WRITE_LOCK(s, "X");
  QV_RELEASE_LOCK(s, "X");
  // Two lines for the take and one for the release.
  ASSERT_EQ(g_lines.size(), 3u);
  // The macro expands inside this test body, so its __PRETTY_FUNCTION__ is the same text as the
  // one used here.
  EXPECT_NE(g_lines[0].find(__PRETTY_FUNCTION__), std::string::npos) << g_lines[0];
}

TEST_F(LockTraceTest, InitAndValueForms) {
  // Value 0 with 2 readers starts as a shared hold by two; value 0 with none, below, starts as an
  // exclusive hold.
  Semaphore count(0, 2);
  qv_lock_trace_init(count, "listening_count", "f");
  Semaphore done(0, 0);
  qv_lock_trace_init(done, "done", "f");
  // A default semaphore is free, so the values run 1 before the take, 0 once held, and 0 again on
  // release, which is traced before the lock is let go.
  Semaphore jobid;
  qv_value_lock(jobid, "jobid lock", "const String& Job::id()");
  qv_value_release(jobid, "jobid lock", "const String& Job::id()");
  std::vector<std::string> want = {
      "LOCK: (f) Initialized lock listening_count as held for read by 2 readers.  Current state is Shared Lock, 2 "
      "shared locks\n",
      "LOCK: (f) Initialized lock done as held exclusive.  Current state is Locked Exclusive, 0 shared locks\n",
      "const String& Job::id(): Attempting to get jobid lock, value = 1\n",
      "const String& Job::id(): Got jobid lock, value = 0\n",
      "const String& Job::id(): Releasing jobid lock, value = 0\n",
  };
  EXPECT_EQ(g_lines, want);
}

// A record's own lock lines: the name goes in only where the text names the lock.
TEST_F(LockTraceTest, RecordLockLinesNameTheLockOnlyWhenGivenOne) {
  // This format has a second %s for the lock's name; the next has none and so must come with a
  // null name, which leaves that argument out.
  qv_lock_trace_linef("RES: %s: Attempting to lock Reservation %s for write, value = %d\n", "void f()", "r.1", 1);
  qv_lock_trace_linef("RES: %s: Got Reservation write lock, value = %d\n", "void f()", nullptr, 0);
  std::vector<std::string> want = {
      "RES: void f(): Attempting to lock Reservation r.1 for write, value = 1\n",
      "RES: void f(): Got Reservation write lock, value = 0\n",
  };
  EXPECT_EQ(g_lines, want);
}

TEST_F(LockTraceTest, ConfigurationLockTraces) {
  SemaphoreConfig c;
  c.readLock("cm::config");
  // The change of mode is not atomic: the expected lines show the lock fully "Unlocked" between
  // the read and the write hold. Another thread can get in there, so whatever was read before must
  // be checked again. Going back to read passes through the same gap.
  c.readToWrite("cm::config");
  c.writeToRead("cm::config");
  c.unlock("cm::config");
  // Unlike a named release, the configuration unlock is traced after the fact, so its line shows
  // the remaining state and count.
  std::vector<std::string> want = {
      "LOCK: cm::config: Attempting to lock Configuration for read, (Current state is Unlocked)\n",
      "cm::config: Got Configuration read lock, (Current state is Shared Lock, shared locks = 1)\n",
      "LOCK: cm::config: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n",
      "LOCK: cm::config: Attempting to lock Configuration for write, (Current state is Unlocked)\n",
      "cm::config: Got Configuration write lock, (Current state is Locked Exclusive)\n",
      "LOCK: cm::config: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n",
      "LOCK: cm::config: Attempting to lock Configuration for read, (Current state is Unlocked)\n",
      "cm::config: Got Configuration read lock, (Current state is Shared Lock, shared locks = 1)\n",
      "LOCK: cm::config: Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n",
  };
  EXPECT_EQ(g_lines, want);
}

TEST_F(LockTraceTest, ConfigurationUnlockWithoutHoldKeepsOthersHold) {
  SemaphoreConfig c;
  c.readLock("a");
  // The second thread holds nothing, so its unlock must fail with -1 and leave the first thread's
  // shared hold in place; a bare reader count could not tell the two threads apart.
  std::thread other([&] { EXPECT_EQ(c.unlock("b"), -1); });
  other.join();
  EXPECT_EQ(c.sharedLocks(), 1);
  // Asked on the first thread, whose own hold is still counted, so its unlock below succeeds.
  EXPECT_EQ(c.heldByMe(), 1);
  EXPECT_EQ(c.unlock("a"), 0);
}

}  // namespace
