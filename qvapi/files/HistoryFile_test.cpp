#include "qvapi/files/HistoryFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvapi/files/FilesTestUtil.h"

using files_test::makeJob;
using files_test::TempDir;

namespace {

class JobHistoryTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("history"); }
  // Appends jobs numbered first .. first+n-1; returns the file size after each append.
  std::vector<off_t> appendJobs(JobHistoryFile& h, int first, int n) {
    std::vector<off_t> sizes;
    for (int i = first; i < first + n; ++i) {
      Job* job = makeJob(i, 2);
      EXPECT_EQ(h.append(job), 0) << h.lastErrno();
      job->rel_ref("test");
      struct stat st;
      stat(path().c_str(), &st);
      sizes.push_back(st.st_size);
    }
    return sizes;
  }
  std::vector<int> readNumbers() const {
    std::vector<int> out;
    EXPECT_GE(JobHistoryFile::readJobs(path().c_str(), [&](Job* j) {
      out.push_back(j->number());
      // History records leave out what only the job queue may hold.
      EXPECT_EQ(j->clusterFileFlags, 0);
      EXPECT_EQ(j->stepList().size(), 2);
    }), 0);
    return out;
  }

  TempDir dir_;
};

TEST_F(JobHistoryTest, ReaderDropsAnIncompleteLastRecordWithALogLine) {
  std::vector<off_t> sizes;
  {
    JobHistoryFile h(path().c_str(), {});
    sizes = appendJobs(h, 1, 3);
  }
  ASSERT_EQ(sizes.size(), 3u);
  // Cut the third record short, as a crash in the middle of its write would.
  ASSERT_EQ(truncate(path().c_str(), (sizes[1] + sizes[2]) / 2), 0);
  element_test::LogCapture log;
  EXPECT_EQ(readNumbers(), (std::vector<int>{1, 2}));
  EXPECT_EQ(log.count("dropped an incomplete last record"), 1);
}

// Appending after a torn record would make the new record unreadable as well; the torn
// tail is cut off first.
TEST_F(JobHistoryTest, AppendAfterATornTailKeepsLaterRecordsReadable) {
  std::vector<off_t> sizes;
  {
    JobHistoryFile h(path().c_str(), {});
    sizes = appendJobs(h, 1, 2);
  }
  ASSERT_EQ(truncate(path().c_str(), sizes[1] - 7), 0);
  {
    JobHistoryFile h(path().c_str(), {});
    appendJobs(h, 3, 1);
  }
  element_test::LogCapture log;
  EXPECT_EQ(readNumbers(), (std::vector<int>{1, 3}));
  EXPECT_EQ(log.count("dropped"), 0);
}

TEST_F(JobHistoryTest, TransferInitAndComplete) {
  JobHistoryFile h(path().c_str(), {});
  EXPECT_EQ(h.init(), -1);  // empty
  h.complete(0);
  appendJobs(h, 1, 1);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(h.init(), int(st.st_size));
  h.complete(1);
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(JobHistoryTest, NoFileWhileShuttingDown) {
  HistoryFile::Options o;
  o.shuttingDown = [] { return true; };
  JobHistoryFile h(path().c_str(), o);
  Job* job = makeJob(1, 1);
  EXPECT_LT(h.append(job), 0);
  EXPECT_NE(h.lastErrno(), 0);
  EXPECT_EQ(h.init(), -2);
  h.complete(0);
  job->rel_ref("test");
  EXPECT_NE(access(path().c_str(), F_OK), 0);
}

TEST(HistoryPermission, TextsGiveModes) {
  struct Case {
    const char* text;
    int mode;
  } cases[] = {
      {nullptr, 0660},      {"", 0660},          {"rw-rw----", 0660}, {"rw-------", 0600},
      {"rw-r--r--", 0644},  {"rwxrwxrwx", 0775}, {"rw-rw-rw-", 0664}, {"rw-rw---", -1},
      {"rw-rw----x", -1},   {"wr-rw----", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HistoryFile::permissionMode(c.text), c.mode) << (c.text ? c.text : "null");
  }
}

TEST(ReservationHistory, TextsAreAppendedAsTheyAre) {
  TempDir dir;
  std::string path = dir.file("reservation_history");
  ReservationHistoryFile h(path.c_str(), {});
  files_test::TestRecord r;
  r.id = "sched.example.org.4.r";
  EXPECT_LT(h.append(&r), 0);  // no history text function installed
  ReservationHistoryFile::setHistoryText([](Context* c) {
    string s;
    c->to_string(s);
    return string("Reservation ") + s + " ended";
  });
  EXPECT_EQ(h.append(&r), 0);
  EXPECT_EQ(h.appendText(string("|second")), 0);
  ReservationHistoryFile::setHistoryText(nullptr);
  EXPECT_EQ(files_test::readFile(path), "Reservation sched.example.org.4.r ended|second");
}

}  // namespace
