// The starter table without a daemon: the pool of prestarted starters is filled through the
// spawning hook with none of the table's locks held, shrinks to its target, stays empty on a
// drained machine, and the table reaches the startd only through its hooks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qvapi/config/Runpolicy.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/process/ProcessTestUtil.h"
#include "startd/PrestarterSignal.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/StarterTable.h"

namespace {

using namespace std::chrono_literals;
using element_test::LogCapture;

// Whether fn finishes within a generous deadline when run on a thread of its own. A lock the
// caller holds makes fn wait until the caller lets it go; the thread is kept for a later join.
bool finishesAlone(std::function<void()> fn, std::vector<std::thread>& probes) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  probes.emplace_back([fn, done] {
    fn();
    done->set_value();
  });
  return f.wait_for(10s) == std::future_status::ready;
}

class StarterTablePrestarters : public ::testing::Test {
 protected:
  void SetUp() override {
    policy_ = new QvRunpolicy();
    policy_->get_ref("test");
    policy_->set_max_starters(4);
    policy_->set_starter_inuse(0);
    makeTable();
  }
  void TearDown() override {
    dropTable();
    policy_->rel_ref("test");
  }
  void dropTable() {
    if (table_ != nullptr) table_->stopPrestarters();
    for (std::thread& t : probes_) t.join();
    probes_.clear();
    table_.reset();
  }
  void makeTable() {
    table_ = std::make_unique<StarterTable>();
    StarterTable::Hooks h;
    // Each spawn looks, from another thread, whether the prestarter, table and run-policy
    // locks can be taken while it forks.
    h.spawnStarter = [this]() -> StarterProcess* {
      StarterTable* t = table_.get();
      const bool free = finishesAlone([t] { t->spawnedCount(); }, probes_) &&
                        finishesAlone([t] { t->globalState(); }, probes_) &&
                        finishesAlone([t] { t->startersInUse(); }, probes_);
      std::lock_guard<std::mutex> g(mu_);
      spawnedUnderLock_ += free ? 0 : 1;
      made_.push_back(std::make_unique<StarterProcess>());
      return made_.back().get();
    };
    h.wakePoll = [this](bool report) { (report ? reportWakes_ : plainWakes_)++; };
    h.cleanStarterLog = [this](pid_t pid) { cleanedLogs_.push_back(pid); };
    table_->setHooks(h);
    table_->setRunpolicy(policy_);
  }
  // Waits (with a deadline) until the pool holds n starters.
  bool poolReaches(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (table_->spawnedCount() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  int spawns() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(made_.size());
  }

  QvRunpolicy* policy_ = nullptr;
  std::unique_ptr<StarterTable> table_;
  std::vector<std::thread> probes_;
  std::mutex mu_;
  std::vector<std::unique_ptr<StarterProcess>> made_;
  int spawnedUnderLock_ = 0;
  std::atomic<int> reportWakes_{0};
  std::atomic<int> plainWakes_{0};
  std::vector<pid_t> cleanedLogs_;
};

TEST_F(StarterTablePrestarters, ThePoolIsFilledToItsTargetWithNoLockHeldWhileForking) {
  // Target: the configured count, bounded by the starters the policy leaves free.
  struct Case {
    int configured, maxStarters, inUse, want;
  } cases[] = {{2, 4, 0, 2}, {3, 4, 2, 2}, {1, 4, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "configured " << c.configured << " max " << c.maxStarters << " in use "
                                    << c.inUse);
    dropTable();
    makeTable();
    policy_->set_max_starters(c.maxStarters);
    policy_->set_starter_inuse(c.inUse);
    table_->setPrestartedStarters(c.configured);
    const int before = spawns();
    ASSERT_EQ(table_->startPrestartersThread(), 0);
    ASSERT_TRUE(poolReaches(c.want));
    // The monitor's first pass has filled the pool: stopping it waits for that pass.
    table_->stopPrestarters();
    EXPECT_EQ(spawns() - before, c.want);
  }
  EXPECT_EQ(spawnedUnderLock_, 0) << "a starter was forked while one of the table's locks was held";
}

TEST_F(StarterTablePrestarters, TheExcessIsLetGoAndADrainedMachineStartsNone) {
  table_->setPrestartedStarters(3);
  ASSERT_EQ(table_->startPrestartersThread(), 0);
  ASSERT_TRUE(poolReaches(3));
  table_->setPrestartedStarters(1);
  table_->post(PrestarterSignal::POST_UPDATE);
  ASSERT_TRUE(poolReaches(1));
  EXPECT_EQ(spawns(), 3);

  // A drained machine kills the pool.
  table_->drain(0);
  ASSERT_TRUE(poolReaches(0));
  EXPECT_EQ(reportWakes_.load(), 1);  // the drain asked for a machine report
}

TEST_F(StarterTablePrestarters, ADrainedOrFlushedMachineStartsNone) {
  // The monitor's first pass is an update, done before it looks whether it is to stop; the
  // undrained run shows that pass spawns.
  struct Case {
    const char* name;
    std::function<void(StarterTable&)> order;
    int want;
  } cases[] = {{"running", [](StarterTable&) {}, 2},
               {"drained", [](StarterTable& t) { t.drain(0); }, 0},
               {"flushed", [](StarterTable& t) { t.flush(); }, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dropTable();
    makeTable();
    c.order(*table_);
    table_->setPrestartedStarters(2);
    const int before = spawns();
    ASSERT_EQ(table_->startPrestartersThread(), 0);
    table_->stopPrestarters();
    EXPECT_EQ(spawns() - before, c.want);
  }
}

TEST_F(StarterTablePrestarters, TheStartdIsReachedOnlyThroughTheHooks) {
  // An unknown starter ending: no step, no prestarted starter; the poll is woken without a
  // report and the starter's log is cleaned up.
  table_->reaper(31337, 0);
  EXPECT_EQ(plainWakes_.load(), 1);
  EXPECT_EQ(reportWakes_.load(), 0);
  ASSERT_EQ(cleanedLogs_.size(), 1u);
  EXPECT_EQ(cleanedLogs_[0], 31337);
  // Without hooks the same calls do without the startd.
  StarterTable bare;
  bare.reaper(31337, 0);
  bare.drain(0);
  EXPECT_EQ(bare.globalState() & StarterTable::DRAIN, StarterTable::DRAIN);
  EXPECT_EQ(plainWakes_.load(), 1);
}

// A starter that ends while it is still being handed to its step (the step has not recorded
// its pid yet) is left to the caller, who waits for the hand-over and asks again; once the
// hand-over is over, an unknown pid is handled as before.
TEST_F(StarterTablePrestarters, AStarterEndingDuringItsHandOverIsAskedAgainAfterIt) {
  bool handing = true;
  int asked = 0;
  auto handingOver = [&] {
    asked++;
    return handing;
  };
  EXPECT_FALSE(table_->reaper(31337, 0, handingOver));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(plainWakes_.load(), 0);
  EXPECT_TRUE(cleanedLogs_.empty()) << "nothing is done for it yet";
  handing = false;
  EXPECT_TRUE(table_->reaper(31337, 0, handingOver));
  EXPECT_EQ(plainWakes_.load(), 1);
  ASSERT_EQ(cleanedLogs_.size(), 1u);
}

// The hand-over ends between the table's lookups and its question after them: the step has
// recorded the pid by then, so the starter's end is looked up again and reaches the step rather
// than being taken for an unknown starter's.
TEST_F(StarterTablePrestarters, AHandOverThatEndsWhileTheTableLooksReachesTheStep) {
  LogCapture log;
  auto* step = new StartdStep();
  step->get_ref("test");
  table_->TEST_insert(step);
  int asked = 0;
  auto handingOver = [&] {
    if (++asked == 1) return true;  // under way as the lookups begin
    step->TEST_setStarterPid(31337);
    return false;
  };
  int calls = 0;
  while (!table_->reaper(31337, 0, handingOver) && ++calls < 5) {
  }
  EXPECT_EQ(calls, 1) << "asked again once";
  EXPECT_TRUE(cleanedLogs_.empty()) << "not taken for an unknown starter";
  EXPECT_EQ(log.count("Starter 31337 exited with status 0"), 1) << "the step's reaper ran";
  step->rel_ref("test");
}

// The startd begins shutting down while the monitor is spawning a prestarted starter: the
// shutdown's kill finds the pool still empty, and the monitor files the starter after it. The
// monitor ends the starters it leaves with, so none outlives the startd.
TEST_F(StarterTablePrestarters, AStarterSpawnedAsTheShutdownBeginsIsEndedWithTheMonitor) {
  std::atomic<bool> shutting{false};
  StarterProcess* child = nullptr;
  StarterTable::Hooks h;
  h.spawnStarter = [&]() -> StarterProcess* {
    std::lock_guard<std::mutex> g(mu_);
    if (child != nullptr) return nullptr;
    made_.push_back(std::make_unique<StarterProcess>());
    if (Process::spawnl(made_.back().get(), nullptr, -1, nullptr, "/bin/sleep", "sleep", "60", nullptr) != 0)
      return nullptr;
    child = made_.back().get();
    shutting.store(true);
    return child;
  };
  h.shuttingDown = [&] { return shutting.load(); };
  table_->setHooks(h);
  table_->setPrestartedStarters(1);
  ASSERT_EQ(table_->startPrestartersThread(), 0);
  table_->stopPrestarters();
  ASSERT_NE(child, nullptr) << "the monitor spawned no starter";
  const bool ended = process_test::reapUntilDone(*child);
  if (!ended) child->kill(SIGKILL);
  ASSERT_TRUE(ended) << "the prestarted starter outlived the monitor";
  EXPECT_TRUE(WIFSIGNALED(child->waitStatus()));
  EXPECT_EQ(WTERMSIG(child->waitStatus()), SIGTERM);
}

}  // namespace
