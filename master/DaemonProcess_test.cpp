// The start, wait and restart loop and the restart budget, with scripted deaths instead of
// real processes.
#include "master/DaemonProcess.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <mutex>
#include <vector>

#include "master/RestartTimer.h"
#include "qvapi/base/Clock.h"

namespace {

// Counts what the loop asks of the master.
class FakeOwner : public DaemonOwner {
 public:
  explicit FakeOwner(int perHour) : perHour_(perHour) {}
  string daemonCommDirectory() override { return "/comm"; }
  int daemonRestartsPerHour() override { return perHour_; }
  bool daemonsSuppressed() override { return false; }
  bool startdDebugWanted() override { return false; }
  string localHostName() override { return "node1"; }
  void obituary(int status, const char*, const char*) override {
    std::lock_guard<std::mutex> g(mu);
    obituaries.push_back(status);
  }
  void mailExceededRestarts(const char*) override {}
  void daemonEnded(int, bool) override {}
  void daemonThreadFailed() override {}
  std::mutex mu;
  std::vector<int> obituaries;

 private:
  int perHour_;
};

// A daemon whose process "ends" with the next scripted wait status; after the script, or for
// a spawn scripted to fail, the loop sees what the real one would.
class ScriptedDaemon : public DaemonProcess {
 public:
  ScriptedDaemon(DaemonOwner* o, std::deque<int> deaths)
      : DaemonProcess(o, SCHEDD_DAEMON), deaths_(std::move(deaths)) {}
  int spawn() override {
    spawns++;
    if (failSpawnAt == spawns) return -1;
    return 0;
  }
  int awaitEnd() override {
    int st = deaths_.front();
    deaths_.pop_front();
    // The last scripted death is the master's own stop.
    if (deaths_.empty()) terminateDaemon();
    return st;
  }
  int spawns = 0;
  int failSpawnAt = 0;

 private:
  std::deque<int> deaths_;
};

constexpr int kExit3 = 3 << 8;

TEST(DaemonProcessLoop, RestartsWithinTheBudgetAndMailsOneObituary) {
  struct Row {
    int perHour;
    std::deque<int> deaths;
    int expectResult;
    int expectSpawns;
    size_t expectObituaries;
  } rows[] = {
      // Three restarts for N = 3; the fourth death exceeds the budget. One obituary.
      {3, {kExit3, kExit3, kExit3, kExit3, 0}, kExceeded, 4, 1},
      // N = 0: the first death mails and exceeds.
      {0, {kExit3, 0}, kExceeded, 1, 1},
      // SIGKILL deaths are counted but get no obituary.
      {1, {SIGKILL, SIGKILL, 0}, kExceeded, 2, 0},
      // A death by signal 11, then the master stops the daemon: restarted once, no budget hit.
      {2, {11, 0}, kNotWanted, 2, 1},
  };
  for (const Row& r : rows) {
    FakeOwner owner(r.perHour);
    ScriptedDaemon d(&owner, r.deaths);
    d.validate();  // reads the budget (the program is missing here; only the limit matters)
    EXPECT_EQ(d.runDaemon(), r.expectResult) << "N=" << r.perHour;
    EXPECT_EQ(d.spawns, r.expectSpawns) << "N=" << r.perHour;
    EXPECT_EQ(owner.obituaries.size(), r.expectObituaries) << "N=" << r.perHour;
  }
}

TEST(DaemonProcessLoop, AFailedSpawnEndsTheThreadWithSpawnFailed) {
  FakeOwner owner(5);
  ScriptedDaemon d(&owner, {kExit3, 0});
  d.validate();
  d.failSpawnAt = 2;
  EXPECT_EQ(d.runDaemon(), kSpawnFailed);
  EXPECT_EQ(d.restartCount(), 1);
}

TEST(DaemonProcessLoop, ADaemonNoLongerWantedIsNotStarted) {
  FakeOwner owner(5);
  ScriptedDaemon d(&owner, {0});
  d.terminateDaemon();
  EXPECT_EQ(d.runDaemon(), kNotWanted);
  EXPECT_EQ(d.spawns, 0);
}

// Each tick of the restart timer, driven by the injected clock, lowers every count by one,
// never below 0.
TEST(RestartTimerTest, EachTickLowersEveryCountByOne) {
  ManualClock clock;
  Clock::install(&clock);
  FakeOwner owner(10);
  DaemonSlots slots;
  auto* a = new ScriptedDaemon(&owner, {kExit3, kExit3, kExit3, 0});
  auto* b = new ScriptedDaemon(&owner, {kExit3, 0});
  a->validate();
  b->validate();
  a->runDaemon();  // three deaths counted
  b->runDaemon();  // one
  ASSERT_EQ(a->restartCount(), 3);
  ASSERT_EQ(b->restartCount(), 1);
  a->get_ref();
  b->get_ref();
  {
    MutexLock g(slots.lock());
    slots.set(SCHEDD_DAEMON, a);
    slots.set(STARTD_DAEMON, b);
  }
  {
    RestartTimer timer(slots);
    timer.update_interval(1000);
    for (int tick = 1; tick <= 2; tick++) {
      ASSERT_TRUE(clock.awaitWaiters(1));
      clock.advance(1000);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (timer.actions() < tick && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      ASSERT_EQ(timer.actions(), tick);
    }
    timer.stop();
  }
  EXPECT_EQ(a->restartCount(), 1);
  EXPECT_EQ(b->restartCount(), 0);
  Clock::install(nullptr);
}

TEST(DaemonArgv, AllocatesEveryKindAndNoneOutside) {
  FakeOwner owner(1);
  for (int k = CM_DAEMON; k <= STARTER_DAEMON; k++) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(&owner, k);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind(), k);
    delete d;
  }
  EXPECT_EQ(DaemonProcess::allocateDaemonProcess(&owner, -1), nullptr);
  EXPECT_EQ(DaemonProcess::allocateDaemonProcess(&owner, 6), nullptr);
}

}  // namespace
