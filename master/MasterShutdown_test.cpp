// The master's shutdown rules on a real Master object, with stand-in daemons that start no
// process: exit() during a shutdown, a recycle after a shutdown began, and how the end of a
// daemon's thread decides whether the master stops.
#include "master/Master.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/dprintf.h"

namespace {

// Keeps every logged line; lines come from several threads.
class CapturePrinter : public PrinterObj {
 public:
  const char* getName() const override { return "capture"; }
  FILE* get_fp() override { return nullptr; }
  bool has(const std::string& piece) {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& l : lines_)
      if (l.find(piece) != std::string::npos) return true;
    return false;
  }

 protected:
  int write(const char* text, int len) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(text, static_cast<size_t>(len));
    return len;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool waitFor(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Masters live as long as the process, as in the program: shutdown threads may still be
// finishing when a test ends.
Master* newMaster() {
  static auto* kept = new std::vector<Master*>;  // never destroyed: its masters stay reachable
  kept->push_back(new Master());
  return kept->back();
}

// A schedd whose "process" runs until the test lets it end; or whose spawn fails.
class HeldDaemon : public DaemonProcess {
 public:
  HeldDaemon(DaemonOwner* owner, bool failSpawn) : DaemonProcess(owner, SCHEDD_DAEMON), failSpawn_(failSpawn) {}
  int spawn() override { return failSpawn_ ? -1 : 0; }
  int awaitEnd() override {
    std::unique_lock<std::mutex> lk(mu_);
    running_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
    // No process manager reports this end: the stand-in does.
    endEvent().do_post(0);
    return 0;
  }
  void awaitRunning() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return running_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const bool failSpawn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool released_ = false;
};

// A held schedd in m's slot 1, its loop running on a thread of its own.
HeldDaemon* runHeldSchedd(Master* m) {
  auto* d = new HeldDaemon(m, false);
  d->get_ref();  // the slot's
  d->get_ref();  // the loop's
  {
    MutexLock g(m->slots().lock());
    m->slots().set(SCHEDD_DAEMON, d);
  }
  std::thread([d] {
    d->runDaemon();
    d->rel_ref();
  }).detach();
  d->awaitRunning();
  return d;
}

bool slotEmpty(Master* m, int slot) {
  MutexLock g(m->slots().lock());
  return m->slots().at(slot) == nullptr;
}

class MasterShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = new CapturePrinter();
    Printer::setDefPrinter(Printer(std::make_shared<QvPrinter>(capture_, D_ALWAYS)));
  }
  void TearDown() override { Printer::setDefPrinter(Printer()); }
  CapturePrinter* capture_ = nullptr;  // owned by the printer
};

TEST(MasterShutdownDeathTest, ExitDuringAShutdownEndsAtOnceWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Master* m = newMaster();
        runHeldSchedd(m);
        // The shutdown thread now waits for the held schedd, which never ends.
        m->sigShutdown();
        m->exit(3);
      },
      ::testing::ExitedWithCode(1), "Master::exit\\(\\) called during shutdown, exiting immediately\\.");
}

TEST_F(MasterShutdownTest, ARecycleAfterTheShutdownBeganChangesNothing) {
  Master* m = newMaster();
  HeldDaemon* d = runHeldSchedd(m);
  m->sigShutdown();
  ASSERT_TRUE(waitFor([&] { return slotEmpty(m, SCHEDD_DAEMON); }));  // the shutdown is under way
  // A recycle that went ahead would re-execute the (unset) MASTER right here and log the failure.
  m->restart_master();
  EXPECT_FALSE(capture_->has("Error: Exec of"));
  EXPECT_TRUE(m->masterShuttingDown());
  EXPECT_FALSE(m->shuttingDown());  // still waiting for the schedd
  d->release();
  ASSERT_TRUE(waitFor([&] { return m->shuttingDown(); }));
  EXPECT_EQ(m->exitCode(), 0);
  EXPECT_TRUE(capture_->has("Qorva_schedd has ended"));
}

TEST_F(MasterShutdownTest, TheEndOfADaemonThreadDecidesTheShutdown) {
  struct Row {
    int rc;
    bool gsmonitor;
    bool shutsDown;
  } rows[] = {
      {kNotWanted, false, false}, {kSpawnFailed, false, true}, {kExceeded, false, true},
      {kNotWanted, true, false},  {kSpawnFailed, true, true},  {kExceeded, true, false},  // the monitor's budget
  };
  for (const Row& r : rows) {
    Master* m = newMaster();
    m->daemonEnded(r.rc, r.gsmonitor);
    EXPECT_EQ(m->masterShuttingDown(), r.shutsDown) << r.rc << " " << r.gsmonitor;
    if (r.shutsDown) {
      ASSERT_TRUE(waitFor([&] { return m->shuttingDown(); })) << r.rc;
      EXPECT_EQ(m->exitCode(), 1) << "giving up on a daemon is a failure";
    }
  }
}

TEST_F(MasterShutdownTest, AFailedSpawnShutsTheMasterDown) {
  Master* m = newMaster();
  auto* d = new HeldDaemon(m, true);
  d->startDaemonThread();  // the thread holds the only reference and drops it at its end
  ASSERT_TRUE(waitFor([&] { return m->shuttingDown(); }));
  EXPECT_EQ(m->exitCode(), 1);
  EXPECT_TRUE(capture_->has("Cannot spawn new Qorva_schedd Process"));
}

}  // namespace
