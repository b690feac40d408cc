/*
 * Saves a Status through a StatusFileStore onto a real file in a temporary directory and checks
 * what can be read back. The store sits between the two: the Status setters write through it to
 * the StatusFile, and restoreStatus() loads the records from there into a Status. The file has to
 * be made with create() before the first change, because a setter that cannot write answers 2.
 * Further tests cover a file without a saved state, a borrowed StatusFile and a state change cut
 * off part way.
 */
#include "qvapi/files/StatusFileStore.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "qvapi/model/Status.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kStep = "sched.example.org.42.0";

class StatusFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array; dir_
    // keeps a copy because the array ends with SetUp.
    char tmpl[] = "/tmp/qvsfs.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// A usage of utime CPU seconds, peak resident size maxrss and 3 minor faults.
struct Usage {
  Usage(int64_t utime, int64_t maxrss) {
    // The braces zero every other counter, so sums over several of these depend only on the three
    // fields set below.
    struct rusage r {};
    r.ru_utime.tv_sec = static_cast<time_t>(utime);
    r.ru_maxrss = maxrss;
    r.ru_minflt = 3;
    u.update_rusage(r);
  }
  Rusage u;
};

TEST_F(StatusFileStoreTest, StatusRecordsSurviveARestartOfTheProgram) {
  {
    StatusFileStore store(dir_.c_str(), kStep);
    ASSERT_EQ(store.file().create(), StatusFile::kCreated);
    Status s("node1");
    s.setStatusFile(&store);
    EXPECT_EQ(s.state(Status::STARTING), 0);
    EXPECT_EQ(s.state(Status::RUNNING), 0);
    EXPECT_EQ(s.startTime(int64_t{1700000123}), 0);
    EXPECT_EQ(s.accumRusage(Usage(2, 500).u), 0);
    EXPECT_EQ(s.accumRusage(Usage(3, 100).u), 0);
    EXPECT_EQ(s.setStarterRusage(Usage(1, 50).u), 0);
    EXPECT_EQ(s.exitStatus(0x0100), 0);
    EXPECT_EQ(s.setMessage("prolog\nran", Status::MSG_INFO), 0);
    EXPECT_EQ(s.setMessage("task failed", Status::MSG_ERROR), 0);
    EXPECT_EQ(s.setPendingStore(1), 0);
    // Detach while the store is still alive; the end of the block frees it.
    s.setStatusFile(nullptr);
  }

  // A new process: the file opened by its path, a fresh status record.
  StatusFileStore store((dir_ + "/job_status." + kStep).c_str());
  Status back("node1");
  back.setStatusFile(&store);
  ASSERT_EQ(back.restoreStatus(), 0);
  EXPECT_EQ(back.state(), Status::RUNNING);
  EXPECT_EQ(back.previousState(), Status::STARTING);
  EXPECT_EQ(back.startTime(), 1700000123);
  EXPECT_EQ(back.exitStatus(), 0x0100);
  EXPECT_EQ(back.pendingStore(), 1);
  // Times and faults add up while the peak size keeps the maximum: 2 s + 3 s gives 5000000
  // microseconds, max(500, 100) gives 500, and 3 + 3 faults give 6.
  EXPECT_EQ(back.taskRusage().usage().utime_usec, 5000000);
  EXPECT_EQ(back.taskRusage().usage().maxrss, 500);
  EXPECT_EQ(back.taskRusage().usage().minflt, 6);
  EXPECT_EQ(back.starterRusage().usage().utime_usec, 1000000);
  ASSERT_EQ(back.messages().size(), 2u);
  EXPECT_EQ(back.messages()[0], "prolog\nran");
  EXPECT_EQ(back.messages()[1], "task failed");
  EXPECT_EQ(back.messageLevels(), (std::vector<int>{Status::MSG_INFO, Status::MSG_ERROR}));

  // The startd reads the usage blocks straight from the file when the starter died.
  StatusFile::UsageBlock block;
  // Record 2 holds the task usage and record 3 the starter's, each as the raw bytes of a rusage64,
  // hence the memcpy into a real object.
  ASSERT_EQ(store.file().restore(2, &block), 0);
  rusage64 task;
  std::memcpy(&task, block.bytes, sizeof task);
  EXPECT_EQ(task.utime_usec, 5000000);
  ASSERT_EQ(store.file().restore(3, &block), 0);
  rusage64 starter;
  std::memcpy(&starter, block.bytes, sizeof starter);
  EXPECT_EQ(starter.utime_usec, 1000000);

  // Cleared messages and a cleared pending flag are what a later restart sees.
  EXPECT_EQ(back.clearMessages(), 0);
  EXPECT_EQ(back.setPendingStore(0), 0);
  // A third Status shows what is on the file, since the memory of the one that did the clearing
  // would prove nothing.
  Status again;
  again.setStatusFile(&store);
  ASSERT_EQ(again.restoreStatus(), 0);
  EXPECT_TRUE(again.messages().empty());
  EXPECT_EQ(again.pendingStore(), 0);
}

TEST_F(StatusFileStoreTest, StateAnswersTwoWhenTheFileCannotBeWritten) {
  struct Case {
    const char* what;
    std::string dir;
  } cases[] = {{"file never created", dir_}, {"execute directory missing", dir_ + "/gone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusFileStore store(c.dir.c_str(), kStep);
    Status s;
    s.setStatusFile(&store);
    EXPECT_EQ(s.state(Status::PENDING), 2);
    EXPECT_EQ(s.exitStatus(9), 2);
    EXPECT_EQ(s.setMessage("x", Status::MSG_ERROR), 2);
    EXPECT_EQ(s.accumRusage(Usage(1, 1).u), 2);
    // With no file to read, restoring reports an absent state, not the 2 of the failed writes.
    EXPECT_EQ(s.restoreStatus(), Status::kStateAbsent);
  }
}

TEST_F(StatusFileStoreTest, RestoreWithoutSavedStateKeepsTheRecord) {
  StatusFileStore store(dir_.c_str(), kStep);
  ASSERT_EQ(store.file().create(), StatusFile::kCreated);
  int pid = 4321;
  ASSERT_EQ(store.file().save(6, &pid), 0);  // the startd's own record only
  Status s;
  s.setStatusFile(&store);
  s.setMessage("kept", Status::MSG_INFO);  // written: the file exists
  // The state record decides whether there is anything to restore. A saved message alone does not
  // count, and the one in memory is neither dropped nor doubled.
  EXPECT_EQ(s.restoreStatus(), Status::kStateAbsent);
  EXPECT_EQ(s.messages().size(), 1u);
  EXPECT_EQ(s.state(), Status::PENDING);
}

TEST_F(StatusFileStoreTest, BorrowedFileIsLeftToItsOwner) {
  StatusFile f(dir_.c_str(), kStep);
  ASSERT_EQ(f.create(), StatusFile::kCreated);
  {
    StatusFileStore store(f);
    EXPECT_EQ(&store.file(), &f);
    EXPECT_EQ(store.storeInt(StatusRecordStore::REC_STATE, Status::READY), 0);
  }
  int state = 0;
  // The store is gone by now, yet f still works: destroying a store built on a reference leaves
  // the StatusFile alone.
  EXPECT_EQ(f.restore(StatusRecordStore::REC_STATE, &state), 0);
  EXPECT_EQ(state, Status::READY);
}

// A state change is one change of the file: cut short anywhere (a writer killed while
// appending it), the file reads back the old state and its previous one, or both new ones,
// never the new state beside the old previous state.
TEST_F(StatusFileStoreTest, StateChangeIsWholeAfterACrashAnywhereInIt) {
  const std::string path = dir_ + "/job_status." + kStep;
  auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::string before, after;
  {
    StatusFileStore store(dir_.c_str(), kStep);
    ASSERT_EQ(store.file().create(), StatusFile::kCreated);
    Status s;
    s.setStatusFile(&store);
    ASSERT_EQ(s.state(Status::PENDING), 0);
    ASSERT_EQ(s.state(Status::READY), 0);
    // At this point the file says READY with PENDING before it, which is what every incomplete cut
    // below must read back as.
    before = bytes();
    ASSERT_EQ(s.state(Status::RUNNING), 0);
    after = bytes();
    s.setStatusFile(nullptr);
  }
  // The cuts make sense only if the change was appended, so that the first before.size() bytes are
  // still the old file.
  ASSERT_GT(after.size(), before.size());
  // Both ends are included: the first cut has nothing of the change, the last has all of it.
  for (size_t cut = before.size(); cut <= after.size(); ++cut) {
    {
      // The inner block closes the stream, which flushes the bytes before the store opens the
      // file.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << after.substr(0, cut);
    }
    StatusFileStore store(path.c_str());
    Status s;
    s.setStatusFile(&store);
    ASSERT_EQ(s.restoreStatus(), 0) << "cut at " << cut;
    const bool whole = cut == after.size();
    EXPECT_EQ(s.state(), whole ? Status::RUNNING : Status::READY) << "cut at " << cut;
    EXPECT_EQ(s.previousState(), whole ? Status::READY : Status::PENDING) << "cut at " << cut;
    s.setStatusFile(nullptr);
  }
}

}  // namespace
