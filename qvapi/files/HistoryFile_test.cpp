#include "qvapi/files/HistoryFile.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "qvapi/files/FilesTestUtil.h"
#include "qvapi/model/Reservation.h"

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
    EXPECT_GE(JobHistoryFile::readJobs(path().c_str(),
                                       [&](Job* j) {
                                         out.push_back(j->number());
                                         // History records leave out what only the job queue may hold.
                                         EXPECT_EQ(j->clusterFileFlags, 0);
                                         EXPECT_EQ(j->stepList().size(), 2);
                                       }),
              0);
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

// Writers appending at once share fdatasyncs, but none returns before a sync that began
// after its own write: while the first writer's sync is held up, the others have written
// and wait, none of them done; then one more sync serves them all.
TEST_F(JobHistoryTest, ConcurrentAppendsShareASyncThatBeganAfterTheirWrites) {
  JobHistoryFile h(path().c_str(), {});
  const int kWriters = 8;
  std::atomic<int> syncs{0}, returned{0};
  std::atomic<bool> release{false};
  h.TEST_setBeforeSync([&] {
    if (syncs.fetch_add(1) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!release.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    Job* job = makeJob(1, 2);
    EXPECT_EQ(h.append(job), 0);
    job->rel_ref("test");
    returned.fetch_add(1);
  });
  // The first writer is inside its sync before the others write.
  auto until = [](const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return cond();
  };
  ASSERT_TRUE(until([&] { return syncs.load() == 1; }));
  for (int i = 2; i <= kWriters; ++i)
    writers.emplace_back([&, i] {
      Job* job = makeJob(i, 2);
      EXPECT_EQ(h.append(job), 0);
      job->rel_ref("test");
      returned.fetch_add(1);
    });
  const bool allWaiting = until([&] { return h.TEST_syncWaiters() == kWriters - 1; });
  EXPECT_TRUE(allWaiting) << "waiting: " << h.TEST_syncWaiters();
  EXPECT_EQ(returned.load(), 0) << "an append returned before a sync that covers its record";
  release.store(true);
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(returned.load(), kWriters);
  EXPECT_EQ(h.TEST_syncCount(), 2);
  std::vector<int> numbers = readNumbers();
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()).size(), size_t(kWriters));
}

// The open file is kept while it is the one at the path; a file moved or removed by the
// collector is replaced by a new one at the path, and one emptied in place is appended to.
TEST_F(JobHistoryTest, AnAppendGoesToTheFileAtThePath) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"moved away", [](const std::string& p) { ASSERT_EQ(rename(p.c_str(), (p + ".old").c_str()), 0); }},
      {"removed", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }},
      {"emptied in place", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path().c_str());
    JobHistoryFile h(path().c_str(), {});
    appendJobs(h, 1, 2);
    c.change(path());
    appendJobs(h, 3, 1);
    EXPECT_EQ(readNumbers(), (std::vector<int>{3}));
    EXPECT_EQ(h.TEST_syncCount(), 3);
  }
}

// A schedd killed while several threads append loses no record whose append returned, and
// the file it leaves reads.
TEST_F(JobHistoryTest, KillNineKeepsEveryReturnedAppend) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::close(fds[0]);
    JobHistoryFile h(path().c_str(), {});
    std::atomic<int> next{1};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        for (;;) {
          int n = next.fetch_add(1);
          Job* job = makeJob(n, 2);
          if (h.append(job) != 0) _exit(1);
          if (write(fds[1], &n, sizeof n) != sizeof n) _exit(1);
        }
      });
    for (std::thread& t : writers) t.join();
    _exit(0);
  }
  ::close(fds[1]);
  std::set<int> acked;
  int n;
  while (acked.size() < 200 && read(fds[0], &n, sizeof n) == sizeof n) acked.insert(n);
  ASSERT_EQ(kill(kid, SIGKILL), 0);
  while (read(fds[0], &n, sizeof n) == sizeof n) acked.insert(n);
  ::close(fds[0]);
  int status;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
  ASSERT_GE(acked.size(), 200u);
  std::set<int> stored;
  JobHistoryFile::readJobs(path().c_str(), [&](Job* j) { stored.insert(j->number()); });
  for (int a : acked) EXPECT_EQ(stored.count(a), 1u) << "acknowledged append " << a << " lost";
}

TEST(HistoryPermission, TextsGiveModes) {
  struct Case {
    const char* text;
    int mode;
  } cases[] = {
      {nullptr, 0660},     {"", 0660},          {"rw-rw----", 0660}, {"rw-------", 0600}, {"rw-r--r--", 0644},
      {"rwxrwxrwx", 0775}, {"rw-rw-rw-", 0664}, {"rw-rw---", -1},    {"rw-rw----x", -1},  {"wr-rw----", -1},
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

// Two threads failing on one file at the same time, each for its own reason: each must get
// its own errno back, not whatever the other stored last.
TEST(HistoryErrno, EachFailingAppendGetsItsOwnErrno) {
  TempDir dir;
  std::string sub = dir.file("gone");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  JobHistoryFile h((sub + "/history").c_str(), {});
  std::filesystem::remove_all(sub);  // from now on every open fails with ENOENT
  Job* job = makeJob(1, 1);
  files_test::TestRecord notAJob;
  constexpr int kRounds = 100;
  std::atomic<int> wrongJob{0}, wrongOther{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      int err = -1;
      if (h.append(&notAJob, &err) >= 0 || err != EINVAL) ++wrongOther;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    int err = -1;
    if (h.append(job, &err) >= 0 || err != ENOENT) ++wrongJob;
  }
  other.join();
  job->rel_ref("test");
  EXPECT_EQ(wrongJob.load(), 0);
  EXPECT_EQ(wrongOther.load(), 0);
  // The old single-argument form still reports through lastErrno().
  EXPECT_LT(h.append(&notAJob), 0);
  EXPECT_EQ(h.lastErrno(), EINVAL);
}

// A watcher that looks at the path while the file is made again and again must never see
// it with a mode other than the configured one, whatever the creation mask.
TEST(HistoryMode, ANewFileHasItsModeFromTheStart) {
  TempDir dir;
  std::string path = dir.file("history");
  mode_t oldMask = umask(077);
  std::atomic<bool> done{false};
  std::atomic<int> wrongSeen{0}, seen{0};
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat st;
      if (stat(path.c_str(), &st) == 0) {
        ++seen;
        if ((st.st_mode & 0777) != 0660) ++wrongSeen;
      }
    }
  });
  {
    JobHistoryFile h(path.c_str(), {});
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(unlink(path.c_str()), 0);
      Job* job = makeJob(i + 1, 1);
      EXPECT_EQ(h.append(job), 0) << h.lastErrno();
      job->rel_ref("test");
    }
  }
  done = true;
  watcher.join();
  umask(oldMask);
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(wrongSeen.load(), 0);
  // Nothing but the history file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "history");
  }
  EXPECT_EQ(entries, 1);
  // An existing file with another mode is given the configured one at the next open.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  HistoryFile::Options o;
  o.mode = 0640;
  JobHistoryFile h2(path.c_str(), o);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A failed reservation append names the reservation by its identifier on one line, not by
// its multi-line dump.
TEST(ReservationHistory, AFailureIsLoggedWithTheReservationId) {
  TempDir dir;
  std::string sub = dir.file("gone");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ReservationHistoryFile h((sub + "/reservation_history").c_str(), {});
  std::filesystem::remove_all(sub);
  ReservationHistoryFile::setHistoryText([](Context*) { return string("text"); });
  auto* r = new Reservation;
  r->get_ref("test");
  r->setId(string("sched.example.org"), 4);
  element_test::LogCapture log;
  int err = 0;
  EXPECT_LT(h.append(r, &err), 0);
  ReservationHistoryFile::setHistoryText(nullptr);
  EXPECT_EQ(err, ENOENT);
  std::string want = "RES: Writing " + std::string(r->id().c_str()) +
                     " to reservation history file FAILED, errno = " + std::to_string(ENOENT) + ".";
  EXPECT_EQ(log.count(want), 1);
  EXPECT_EQ(log.count("RES: Writing"), 1);
  r->rel_ref("test");
}

}  // namespace
