/*
 * Drives the thresholds, monitors and timer with made-up file systems and checks the exact order
 * of what they ask of their owner. FakeFileSystems replaces the process-wide stat function, so a
 * test sets block and inode counts by path. Recorder stands in for the master and notes each call
 * as a short string; take() hands that list over and empties it, while the mail bodies pile up
 * separately. The timer tests add a manual clock, so an interval passes when the test advances it.
 */
#include "master/FileSystemMonitor.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/thread/Timer.h"

namespace {

// Records what the thresholds ask of the master, in order.
class Recorder : public FsMonitorOwner {
 public:
  // The event holds only the subject and line count; the body goes to texts, which take() leaves
  // alone, so a test can read it after the events were compared.
  void mail_to_admin(const char* subject, const char* text, int lines) override {
    MutexLock g(mu);
    events.push_back("mail " + std::string(subject) + " lines=" + std::to_string(lines));
    texts.push_back(text);
  }
  // Gives back the state before the call, as the interface asks: TerminateThreshhold passes it to
  // a second call to put the logs back, so a wrong answer here would change the recorded pair
  // "logs 1", "logs 0".
  int enableLogs(int on) override {
    MutexLock g(mu);
    events.push_back("logs " + std::to_string(on));
    int was = logsOn ? 1 : 0;
    logsOn = on != 0;
    return was;
  }
  void enableSavelogs(int on) override { add("savelogs " + std::to_string(on)); }
  void enableAccounting(int on) override { add("accounting " + std::to_string(on)); }
  void enableReservationAccounting(int on) override { add("resaccounting " + std::to_string(on)); }
  void sendDrainCommand(int dest) override { add("drain " + std::to_string(dest)); }
  void sendResumeCommand(int dest) override { add("resume " + std::to_string(dest)); }
  void sigShutdown(int status) override { add("shutdown " + std::to_string(status)); }

  std::vector<std::string> take() {
    MutexLock g(mu);
    std::vector<std::string> e;
    e.swap(events);
    return e;
  }
  std::vector<std::string> mailTexts() {
    MutexLock g(mu);
    return texts;
  }

  bool logsOn = true;

 private:
  void add(const std::string& e) {
    MutexLock g(mu);
    events.push_back(e);
  }
  Mutex mu;
  std::vector<std::string> events GUARDED_BY(mu);
  std::vector<std::string> texts GUARDED_BY(mu);
};

// The file systems the tests make up: path -> status; a missing path fails with ENOENT.
class FakeFileSystems {
 public:
  // The function captures this and is shared by the process, so one such object may exist at a
  // time and it has to outlive the calls made through it.
  FakeFileSystems() {
    FileSystemMonitor::setStatFunction([this](const char* path, FsStatus* out) {
      MutexLock g(mu_);
      auto it = fs_.find(path);
      if (it == fs_.end()) {
        // errno is set because the callers pass it to strerror() in their log line.
        errno = ENOENT;
        return -1;
      }
      *out = it->second;
      return 0;
    });
  }
  ~FakeFileSystems() { FileSystemMonitor::setStatFunction(nullptr); }
  // Blocks are 4096 bytes, so freeBlocks 1 means 4096 bytes free and 3 means 12288. The second id
  // word is the same for every path, which leaves id alone to decide whether two paths share a
  // file system. The default type only needs to differ from kReiserMagic.
  void set(const std::string& path, int id, uint64_t freeBlocks, uint64_t freeInodes, int64_t type = 0xEF53) {
    FsStatus st;
    st.blockSize = 4096;
    st.freeBlocks = freeBlocks;
    st.freeInodes = freeInodes;
    st.fsid[0] = id;
    st.fsid[1] = 0x77;
    st.type = type;
    MutexLock g(mu_);
    fs_[path] = st;
  }
  void remove(const std::string& path) {
    MutexLock g(mu_);
    fs_.erase(path);
  }

 private:
  Mutex mu_;
  std::map<std::string, FsStatus> fs_ GUARDED_BY(mu_);
};

// Written as a call because the preprocessor would split a bare brace list at its commas when it
// is passed to EXPECT_EQ; the parentheses of V(...) prevent that.
std::vector<std::string> V(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

// ---- thresholds ------------------------------------------------------------------------------

TEST(ThreshholdTest, HysteresisActsOnceEachWayAndNeverOnABound) {
  // 2^33 has 32 zero low bits, so a value or bound cut to 32 bits would lose it completely.
  const int64_t big = int64_t{1} << 33;  // beyond 32 bits
  struct Row {
    const char* what;
    int64_t low, high;
    std::vector<int64_t> values;
    std::vector<std::string> want;
  } rows[] = {
      {"a first value below low acts at once", 100, 200, {50}, V({"mail File System Size Low lines=0"})},
      {"a value equal to low does nothing", 100, 200, {100, 100}, {}},
      {"between the bounds nothing, in either direction", 100, 200, {150, 120, 180}, {}},
      {"down once, then up only above high",
       100,
       200,
       {150, 99, 50, 150, 200, 201, 250},
       V({"mail File System Size Low lines=0", "mail Filesystem Space recovered lines=0"})},
      {"a value equal to high does not undo", 100, 200, {99, 200, 200}, V({"mail File System Size Low lines=0"})},
      {"down, up, down again",
       100,
       200,
       {99, 201, 99},
       V({"mail File System Size Low lines=0", "mail Filesystem Space recovered lines=0",
          "mail File System Size Low lines=0"})},
      {"beyond 2^32: one byte below low is seen",
       big,
       big + 1,
       {big, big - 1},
       V({"mail File System Size Low lines=0"})},
      {"beyond 2^32: one byte above high is seen",
       big,
       big + 10,
       {big - 1, big + 10, big + 11},
       V({"mail File System Size Low lines=0", "mail Filesystem Space recovered lines=0"})},
      {"-1 -1 never fires", -1, -1, {0, 1, 1000000}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Recorder rec;
    // Each row gets its own threshold, which starts in state 1 with a previous value of low + 1;
    // for {50} with low 100 that is a step from 101 to 50, a crossing on the very first value.
    NotifyThreshhold t(&rec, "File System Size", "B", r.low, r.high);
    for (int64_t v : r.values) t.check(v, "desc");
    EXPECT_EQ(rec.take(), r.want);
    EXPECT_EQ(t.current(), r.values.back());
  }
}

TEST(ThreshholdTest, ActionTextsAndSubjects) {
  Recorder rec;
  NotifyThreshhold n(&rec, "Available Inodes", "", 500, 900);
  n.check(400, "D");
  n.check(950, "D");
  TerminateThreshhold t(&rec, "File System Size", "B", 1024, 2048);
  t.check(512, "D");
  // The recorder starts with its logs on, so the terminate's first enableLogs call returns 1 and
  // the second passes 1 again.
  EXPECT_EQ(rec.take(), V({"mail Available Inodes Low lines=0", "mail Filesystem Space recovered lines=0", "logs 1",
                           "logs 1", "mail Qorvane terminated lines=0", "shutdown 0"}));
  // All three bodies are still there, as take() empties only the events.
  std::vector<std::string> texts = rec.mailTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0],
            "D\nAvailable Inodes has fallen below the specified lower Notify threshhold of 500\nit is "
            "currently at 400");
  EXPECT_EQ(texts[1],
            "D\nAvailable Inodes has recovered and is now above specified upper Notify threshhold of "
            "900\nit is currently at 950");
  EXPECT_EQ(texts[2],
            "Qorvane is being terminated because D\nFile System Size has fallen below the specified lower "
            "Terminate threshhold of 1 KB\nit is currently at 512 B");
}

TEST(ThreshholdTest, TerminateWhileLogsAreOffWritesItsTextThenTurnsThemOffAgain) {
  Recorder rec;
  rec.logsOn = false;
  TerminateThreshhold t(&rec, "File System Size", "B", 100, 200);
  t.check(10, "D");
  EXPECT_EQ(rec.take(), V({"logs 1", "logs 0", "mail Qorvane terminated lines=0", "shutdown 0"}));
  t.check(300, "D");  // a terminate has no high action
  EXPECT_EQ(rec.take(), V({}));
}

TEST(ThreshholdTest, SuspendDrainsBeforeTheMailAndSwitchesAfterIt) {
  struct Row {
    const char* what;
    unsigned flags;
    std::vector<std::string> down, up;
    std::vector<const char*> downLines;
  } rows[] = {
      {"every role",
       0x3F,
       V({"drain 1", "drain 2", "mail Qorvane suspended lines=0", "logs 0", "savelogs 0", "accounting 0",
          "resaccounting 0"}),
       V({"resume 1", "resume 2", "mail Qorvane resumed lines=0", "logs 1", "savelogs 1", "accounting 1",
          "resaccounting 1"}),
       {"\nQorvane logs are being stopped\nQorvane savelogs are being stopped\nSchedd is being drained\nStartd is "
        "being drained\nAccounting is being turned off\nReservation accounting is being turned off"}},
      {"execute only",
       SuspendThreshhold::kStartd,
       V({"drain 2", "mail Qorvane suspended lines=0"}),
       V({"resume 2", "mail Qorvane resumed lines=0"}),
       {"threshhold of 100 B\nit is currently at 10 B\nStartd is "
        "being drained"}},
      {"no role: only the mail", 0, V({"mail Qorvane suspended lines=0"}), V({"mail Qorvane resumed lines=0"}), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Recorder rec;
    SuspendThreshhold s(&rec, "File System Size", "B", 100, 200);
    // The flags go in through the setters, so the comparison with r.flags below also checks that
    // each setter reaches its own bit.
    if (r.flags & SuspendThreshhold::kLogs) s.setLogs(1);
    if (r.flags & SuspendThreshhold::kSavelogs) s.setSavelogs(3);  // the lowest bit counts
    if (r.flags & SuspendThreshhold::kSchedd) s.setSchedd(1);
    if (r.flags & SuspendThreshhold::kStartd) s.setStartd(1);
    if (r.flags & SuspendThreshhold::kHistory) s.setHistory(1);
    if (r.flags & SuspendThreshhold::kReservationHistory) s.setReservationHistory(1);
    EXPECT_EQ(s.flags(), r.flags);
    s.check(10, "D");
    EXPECT_EQ(rec.take(), r.down);
    s.check(300, "D");
    EXPECT_EQ(rec.take(), r.up);
    // Index 0 is the suspend mail, the first one this row's recorder got.
    for (const char* l : r.downLines) EXPECT_NE(rec.mailTexts()[0].find(l), std::string::npos) << l;
  }
  Recorder rec;
  SuspendThreshhold s(&rec, "File System Size", "B", 100, 200);
  s.setSchedd(1);
  s.setSchedd(2);  // even: clears the flag
  EXPECT_EQ(s.flags(), 0);
}

TEST(ThreshholdTest, AReplacementGoesOnFromTheOldState) {
  Recorder rec;
  SuspendThreshhold old(&rec, "File System Size", "B", 100, 200);
  old.check(50, "D");  // suspended
  // Drops the suspend mail so that the next comparison shows the replacement's calls alone.
  rec.take();
  // New bounds below the current value: the machine is resumed at the first check.
  SuspendThreshhold fresh(&rec, "File System Size", "B", 10, 20);
  // The previous value becomes the new high, 20, so the unchanged value 50 counts as a rise across
  // it. Without the takeover fresh would start in state 1 and 50 would do nothing.
  fresh.takeStateOf(old);
  EXPECT_EQ(fresh.state(), 0);
  fresh.check(50, "D");
  EXPECT_EQ(rec.take(), V({"mail Qorvane resumed lines=0"}));

  // Above stays above: a value below the new low still acts.
  SuspendThreshhold above(&rec, "File System Size", "B", 100, 200);
  SuspendThreshhold next(&rec, "File System Size", "B", 1000, 2000);
  // The old state is 1, so next starts from 1001 and 500 crosses its low of 1000; the mail is the
  // only event because no role was set.
  next.takeStateOf(above);
  next.check(500, "D");
  EXPECT_EQ(rec.take(), V({"mail Qorvane suspended lines=0"}));
}

// ---- monitors --------------------------------------------------------------------------------

TEST(FileSystemMonitorTest, OneMonitorPerFileSystemAndKind) {
  FakeFileSystems fs;
  fs.set("/log", 1, 100, 1000);
  fs.set("/spool", 1, 100, 1000);
  fs.set("/exec", 2, 100, 1000);
  fs.set("/reiser", 3, 100, 1000, kReiserMagic);
  FsMonitorList sizes, inodes;
  FileSystemMonitor* a = FileSystemMonitor::create(FileSystemMonitor::kSize, "/log", sizes);
  FileSystemMonitor* b = FileSystemMonitor::create(FileSystemMonitor::kSize, "/spool", sizes);
  FileSystemMonitor* again = FileSystemMonitor::create(FileSystemMonitor::kSize, "/log", sizes);
  FileSystemMonitor* c = FileSystemMonitor::create(FileSystemMonitor::kSize, "/exec", sizes);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, again);
  EXPECT_NE(a, c);
  EXPECT_EQ(sizes.size(), 2u);
  EXPECT_EQ(a->directories(), (std::vector<string>{"/log", "/spool"}));  // "/log" kept once

  // Reiser: a size monitor, no inode monitor.
  EXPECT_NE(FileSystemMonitor::create(FileSystemMonitor::kSize, "/reiser", sizes), nullptr);
  EXPECT_EQ(FileSystemMonitor::create(FileSystemMonitor::kInode, "/reiser", inodes), nullptr);
  EXPECT_TRUE(inodes.empty());
  // A directory that cannot be read gets no monitor; the list is left alone.
  EXPECT_EQ(FileSystemMonitor::create(FileSystemMonitor::kSize, "/gone", sizes), nullptr);
  // Three entries for ids 1, 2 and 3: the repeated and failed calls added none.
  EXPECT_EQ(sizes.size(), 3u);
}

TEST(FileSystemMonitorTest, ChecksMeasureFreeBytesAndInodesAndDescribeTheFileSystem) {
  FakeFileSystems fs;
  // Cut to 32 bits the count would be 5 blocks, or 20480 bytes, instead of 17592186064896.
  const uint64_t blocks = (uint64_t{1} << 32) + 5;  // a count beyond 32 bits
  fs.set("/a", 0xab, blocks, 7);
  // Same id, so /b joins the monitor of /a; its different counts would show up below if a
  // directory other than the first were measured.
  fs.set("/b", 0xab, 1, 1);
  FsMonitorList list;
  Recorder rec;
  FileSystemMonitor* size = FileSystemMonitor::create(FileSystemMonitor::kSize, "/a", list);
  FileSystemMonitor::create(FileSystemMonitor::kSize, "/b", list);
  FileSystemMonitor* inode = FileSystemMonitor::create(FileSystemMonitor::kInode, "/a", list);
  ASSERT_NE(size, nullptr);
  ASSERT_NE(inode, nullptr);
  // Bounds of 0 and 0 keep both thresholds quiet, as no value lies below 0.
  size->addThreshhold(std::make_unique<NotifyThreshhold>(&rec, "File System Size", "B", 0, 0));
  inode->addThreshhold(std::make_unique<NotifyThreshhold>(&rec, "Available Inodes", "", 0, 0));
  size->check();
  inode->check();
  EXPECT_EQ(size->thresholds()[0]->current(), static_cast<int64_t>(blocks * 4096));
  EXPECT_EQ(inode->thresholds()[0]->current(), 7);
  EXPECT_EQ(size->description(), "Filesystem ID = ab 77\nDirectory(ies) =/a, /b");

  // A failed read checks nothing: the thresholds keep their values and state.
  fs.remove("/a");
  // Added after the directory vanished, so a current value of 0 and state 1 prove that the failed
  // check did not reach it, not even with the value read earlier.
  size->addThreshhold(std::make_unique<NotifyThreshhold>(&rec, "File System Size", "B", 100, 200));
  size->check();
  EXPECT_EQ(size->thresholds()[1]->current(), 0);
  EXPECT_EQ(size->thresholds()[1]->state(), 1);
  EXPECT_TRUE(rec.take().empty());
  // The description is built once.
  fs.set("/a", 0xcd, 1, 1);
  size->check();
  EXPECT_EQ(size->description(), "Filesystem ID = ab 77\nDirectory(ies) =/a, /b");
}

TEST(FileSystemMonitorTest, BelowEveryLowActsTerminateSuspendNotifyInThatOrder) {
  FakeFileSystems fs;
  fs.set("/a", 1, 1, 1);  // 4096 bytes free
  FsMonitorList list;
  Recorder rec;
  FileSystemMonitor* m = FileSystemMonitor::create(FileSystemMonitor::kSize, "/a", list);
  ASSERT_NE(m, nullptr);
  m->addThreshhold(std::make_unique<TerminateThreshhold>(&rec, "File System Size", "B", 5000, 6000));
  m->addThreshhold(std::make_unique<SuspendThreshhold>(&rec, "File System Size", "B", 5000, 6000));
  m->addThreshhold(std::make_unique<NotifyThreshhold>(&rec, "File System Size", "B", 5000, 6000));
  // Comes after the three addThreshhold() calls, as the role is passed on to the thresholds
  // present; only the suspend one records it.
  m->setLogs(1);
  m->check();
  // The shutdown request does not cut the round short: suspend and notify act as well. "logs 0"
  // follows the suspend mail, so the terminate's pair has already restored printing when the logs
  // go off.
  EXPECT_EQ(rec.take(), V({"logs 1", "logs 1", "mail Qorvane terminated lines=0", "shutdown 0",
                           "mail Qorvane suspended lines=0", "logs 0", "mail File System Size Low lines=0"}));
}

TEST(FsThresholdPairTest, Values) {
  const int64_t G = int64_t{1} << 30;
  struct Row {
    const char* text;
    bool bytes;
    bool ok;
    int64_t low, high;
  } rows[] = {
      {"", true, true, -1, -1},
      {"-1 -1", true, true, -1, -1},
      {"100 200", false, true, 100, 200},
      {"1gb 2gb", true, true, G, 2 * G},
      {"5000000000 6000000000", false, true, 5000000000LL, 6000000000LL},
      {"10kb,20kb", true, true, 10240, 20480},
      {"1gb 2gb", false, false, 0, 0},  // inode counts carry no units
      {"100", true, false, 0, 0},
      {"1 2 3", true, false, 0, 0},
      {"lots 2", true, false, 0, 0},
      {"99999999999999999999 1", true, false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Rows that must fail expect 0 and 0, the values set here, which proves that a rejected text
    // leaves the outputs untouched.
    int64_t low = 0, high = 0;
    EXPECT_EQ(parseFsThresholdPair(r.text, r.bytes, &low, &high), r.ok);
    EXPECT_EQ(low, r.low);
    EXPECT_EQ(high, r.high);
  }
}

TEST(FsHistoryDirectoryTest, Paths) {
  struct Row {
    const char* path;
    const char* dir;
  } rows[] = {{"/var/qv/history", "/var/qv/"}, {"history", "."}, {"", ""}, {"/history", "/"}, {"a/b/", "a/b/"}};
  for (const Row& r : rows) EXPECT_EQ(historyDirectory(r.path), string(r.dir)) << r.path;
}

TEST(FileSystemMonitorTest, ADirectoryOfTwoRolesIsKeptOnceAndSetsBoth) {
  FakeFileSystems fs;
  fs.set("/var/qv", 1, 1, 1);
  FsMonitorList list;
  Recorder rec;
  FileSystemMonitor* m = FileSystemMonitor::create(FileSystemMonitor::kSize, "/var/qv", list);
  ASSERT_NE(m, nullptr);
  m->addThreshhold(std::make_unique<SuspendThreshhold>(&rec, "File System Size", "B", 5000, 6000));
  m->setSchedd(1);                                                                     // the spool
  EXPECT_EQ(FileSystemMonitor::create(FileSystemMonitor::kSize, "/var/qv", list), m);  // and the history
  m->setHistory(1);
  EXPECT_EQ(m->directories().size(), 1u);
  EXPECT_EQ(static_cast<const SuspendThreshhold*>(m->thresholds()[0].get())->flags(),
            SuspendThreshhold::kSchedd | SuspendThreshhold::kHistory);
  m->check();
  // 4096 is below 5000, so both roles act: the schedd is drained before the mail and accounting
  // goes off after it.
  EXPECT_EQ(rec.take(), V({"drain 1", "mail Qorvane suspended lines=0", "accounting 0"}));
}

// ---- the timer -------------------------------------------------------------------------------

template <class F>
bool eventually(F cond) {
  // Uses the real steady clock as the limit, because the manual clock moves only when a test
  // advances it and would never end the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class FileSystemIntervalTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock);
    fs.set("/a", 1, 1, 1);  // 4096 bytes free
  }
  // Runs before the fixture's members are destroyed, so the clock is taken out while it still
  // exists.
  void TearDown() override { Clock::install(nullptr); }
  // One size monitor of "/a" whose notify pair is low + 1 .. low + 2.
  FsMonitorList monitors(int64_t low) {
    FsMonitorList list;
    FileSystemMonitor* m = FileSystemMonitor::create(FileSystemMonitor::kSize, "/a", list);
    // monitors(8192) gives the bounds 8192 and 8193: 4096 bytes free is below, 12288 is above.
    m->addThreshhold(std::make_unique<NotifyThreshhold>(&rec, "File System Size", "B", low, low + 1));
    return list;
  }
  int64_t current(FileSystemIntervalTimer& t) { return t.monitors()[0]->thresholds()[0]->current(); }
  // The timers are locals of the test bodies and are gone before these members, which a running
  // round still uses.
  ManualClock clock;
  FakeFileSystems fs;
  Recorder rec;
};

TEST_F(FileSystemIntervalTimerTest, ChecksAtOnceThenEveryInterval) {
  FileSystemIntervalTimer t(monitors(8192), 2, true);
  EXPECT_EQ(t.intervalMs(), 120000);
  EXPECT_EQ(rec.take(), V({"mail File System Size Low lines=0"}));  // during construction
  EXPECT_EQ(current(t), 4096);
  // Waits for the timer thread to be waiting on the manual clock before time is moved.
  ASSERT_TRUE(clock.awaitWaiters(1));
  fs.set("/a", 1, 3, 1);  // 12288: recovered
  // One millisecond short of 2 * 60000, so the round must not have run yet.
  clock.advance(119999);
  ASSERT_TRUE(clock.awaitWaiters(1));
  // The round in the constructor is not counted, as it was a direct call of work().
  EXPECT_EQ(t.actions(), 0);
  clock.advance(1);
  ASSERT_TRUE(eventually([&] { return t.actions() == 1; }));
  EXPECT_EQ(rec.take(), V({"mail Filesystem Space recovered lines=0"}));
}

TEST_F(FileSystemIntervalTimerTest, AWaitingFirstCheckAndARetiredTimer) {
  FileSystemIntervalTimer t(monitors(8192), 1, false);
  EXPECT_TRUE(rec.take().empty());  // the owner runs the first round when ready
  t.work();
  EXPECT_EQ(rec.take(), V({"mail File System Size Low lines=0"}));
  t.retire();
  EXPECT_EQ(t.interval(), 0);
  // 12288 would bring the recovery mail if the round still ran.
  fs.set("/a", 1, 3, 1);
  t.work();  // a round that comes late checks nothing
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(current(t), 4096);
}

}  // namespace
