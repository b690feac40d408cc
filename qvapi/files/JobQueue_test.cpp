#include "qvapi/files/JobQueue.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "qvapi/base/QvError.h"
#include "qvapi/files/FilesTestUtil.h"
#include "qvapi/stream/MemoryStream.h"

using files_test::makeJob;
using files_test::readFile;
using files_test::TempDir;

namespace {

class JobQueueTest : public ::testing::Test {
 protected:
  std::string base() const { return dir_.file("job_queue"); }
  std::unique_ptr<JobQueue> openQueue() {
    QvError* err = nullptr;
    auto q = JobQueue::open(base().c_str(), &err);
    EXPECT_TRUE(q) << (err ? err->text().c_str() : "");
    delete err;
    return q;
  }
  // Every stored job: queue key -> the step numbers in the order scan gave them.
  static std::map<int, std::vector<int>> scanSteps(JobQueue& q) {
    std::map<int, std::vector<int>> out;
    q.scan([&](Job* j) {
      std::vector<int>& v = out[JobQueue::queueKeyOf(j)];
      EXPECT_TRUE(v.empty()) << "two callbacks for one job";
      for (int i = 0; i < j->stepList().size(); ++i) v.push_back(j->stepList().step(i)->number());
    });
    return out;
  }

  TempDir dir_;
};

// Twelve steps: a textual key order would put step 10 before step 2.
TEST_F(JobQueueTest, ScanAfterReopenGivesEachJobOnceWithItsStepsInOrder) {
  {
    auto q = openQueue();
    for (int n : {3, 1, 12}) {
      Job* job = makeJob(n, n);
      ASSERT_EQ(q->store(job, 1), 0);
      job->rel_ref("test");
    }
  }
  auto q = openQueue();
  std::map<int, std::vector<int>> want;
  for (int n : {1, 3, 12}) {
    for (int i = 0; i < n; ++i) want[n].push_back(i);
  }
  EXPECT_EQ(scanSteps(*q), want);

  Job* back = q->fetch(12);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->id(), "sched.example.org.12");
  EXPECT_EQ(back->name, "job12");
  EXPECT_EQ(back->clusterFileFlags, 0x123456789LL);  // kept in the store only
  ASSERT_NE(back->credential(), nullptr);
  EXPECT_EQ(back->credential()->userName, "ann");
  EXPECT_EQ(back->stepList().order, StepList::SEQUENTIAL);
  Step* s = back->stepList().step(7);
  EXPECT_EQ(s->job(), back);
  EXPECT_EQ(s->state(), 7 % 4);
  EXPECT_EQ(s->dispatchTime, 1700000107);
  Status* st = s->machineStatus("m7");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->state(), Status::RUNNING);
  EXPECT_EQ(st->pendingStore(), 1);
  EXPECT_EQ(st->messages(), std::vector<string>{string("step 7")});
  back->rel_ref("test");
  EXPECT_EQ(q->fetch(2), nullptr);
}

TEST_F(JobQueueTest, UpdatesAndTerminationSurviveReopen) {
  {
    auto q = openQueue();
    Job* a = makeJob(5, 3);
    Job* b = makeJob(6, 2);
    ASSERT_EQ(q->store(a, 1), 0);
    ASSERT_EQ(q->store(b, 1), 0);
    // One step changes; then the job loses its last step and is renamed.
    a->stepList().step(1)->setState(STATE_COMPLETED);
    ASSERT_EQ(q->update(a->stepList().step(1)), 0);
    a->stepList().removeStep(a->stepList().step(2));
    a->name = "renamed";
    ASSERT_EQ(q->update(a), 0);
    ASSERT_EQ(q->terminate(b), 0);
    a->rel_ref("test");
    b->rel_ref("test");
  }
  auto q = openQueue();
  EXPECT_EQ(scanSteps(*q), (std::map<int, std::vector<int>>{{5, {0, 1}}}));
  Job* a = q->fetch(5);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "renamed");
  EXPECT_EQ(a->stepList().step(1)->state(), STATE_COMPLETED);
  a->rel_ref("test");
}

TEST_F(JobQueueTest, RefusalsChangeNothing) {
  auto q = openQueue();
  Job* job = makeJob(9, 1);
  ASSERT_EQ(q->store(job, 0), 0);
  auto* orphan = new Step;  // a step of no job
  orphan->get_ref("test");
  struct Case {
    const char* what;
    int rc;
    int want;
  } cases[] = {
      {"null job", q->store(nullptr, 1), -1},
      {"same queue key again", q->store(job, 1), -3},
      {"null job update", q->update(static_cast<Job*>(nullptr)), -1},
      {"step without a job", q->update(orphan), -1},
      {"key 0 is handed back", q->clearJobQueueKey(0), 0},
      {"negative key is handed back", q->clearJobQueueKey(-7), -7},
      {"key never stored", q->clearJobQueueKey(123), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
  EXPECT_EQ(scanSteps(*q), (std::map<int, std::vector<int>>{{9, {0}}}));
  EXPECT_EQ(q->clearJobQueueKey(9), 2);  // the job and its one step
  EXPECT_TRUE(scanSteps(*q).empty());
  orphan->rel_ref("test");
  job->rel_ref("test");
}

TEST_F(JobQueueTest, NumbersCountUpWrapAndSkipNumbersStillStored) {
  {
    auto q = openQueue();
    EXPECT_EQ(q->getCluster(), 1);
    EXPECT_EQ(q->getCluster(), 2);
  }
  auto q = openQueue();
  EXPECT_EQ(q->getCluster(), 3);
  EXPECT_EQ(q->setCluster(10), 0);
  EXPECT_EQ(q->getCluster(), 11);
  EXPECT_EQ(q->setCluster(4), 0);  // never back to numbers already handed out
  EXPECT_EQ(q->getCluster(), 12);
  EXPECT_EQ(q->setCluster(0), -2);

  for (int n : {1, 2}) {
    Job* job = makeJob(n, 1);
    ASSERT_EQ(q->store(job, 1), 0);
    job->rel_ref("test");
  }
  ASSERT_EQ(q->setCluster(KeyedQueue::kMaxNumber - 1), 0);
  EXPECT_EQ(q->getCluster(), KeyedQueue::kMaxNumber);
  EXPECT_EQ(q->getCluster(), 3);  // wrapped past the jobs 1 and 2 still stored
}

// Job numbers come in blocks: one synced write of the counter for each block, none within
// one. A crash loses at most the rest of a block (never hands a number out again); a clean
// close loses nothing; a counter write that fails at a block's start hands nothing out.
TEST_F(JobQueueTest, JobNumbersCostOneSyncABlockAndNeverRepeat) {
  constexpr int kBlock = KeyedQueue::kNumberBlock;
  int highest = 0;
  {
    auto q = openQueue();
    KeyedStore& store = static_cast<KeyedQueue*>(q.get())->store();
    const int before = store.TEST_syncCount();
    for (int i = 1; i <= 3 * kBlock + 1; ++i) {
      int n = q->getCluster();
      ASSERT_EQ(n, i);
      highest = n;
    }
    EXPECT_EQ(store.TEST_syncCount() - before, 4) << "one sync for each block begun";
    q->TEST_abandon();  // a crash: the block's end on disk is all a restart knows
  }
  {
    auto q = openQueue();
    int n = q->getCluster();
    EXPECT_GT(n, highest);
    EXPECT_LE(n, highest + kBlock);
    highest = n;
    EXPECT_EQ(q->getCluster(), highest + 1);
    highest++;
  }
  // Closed cleanly above: numbering goes on without a gap. The first number of the opened
  // queue begins a block; with the counter's writes failing (a full disk) the rest of that
  // block still comes, and the number that would begin the next one does not.
  auto q = openQueue();
  const int first = q->getCluster();
  EXPECT_EQ(first, highest + 1);
  KeyedStore& store = static_cast<KeyedQueue*>(q.get())->store();
  store.TEST_setWrite([](int, const std::string&) { return ENOSPC; });
  for (int i = 1; i < kBlock; ++i) ASSERT_EQ(q->getCluster(), first + i) << "within a block no write is needed";
  EXPECT_EQ(q->getCluster(), -1);
  store.TEST_setWrite(nullptr);
  EXPECT_EQ(q->getCluster(), first + kBlock) << "the failed write handed nothing out";
}

TEST_F(JobQueueTest, SecondOpenerGetsAnErrorObject) {
  auto q = openQueue();
  QvError* err = nullptr;
  try {
    JobQueue second(base().c_str());
  } catch (QvError* e) {
    err = e;
  }
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->severity(), QvError::kError);
  EXPECT_NE(std::string(err->text().c_str()).find("in use"), std::string::npos);
  delete err;
}

TEST_F(JobQueueTest, SpoolDirectoryIsMadePrivateAndFilesAre0660) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto q = openQueue();
  struct stat st;
  ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((base() + ".pag").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A queue opened to be read gives its jobs and changes nothing: the directory open to others
// stays so, a queue without a number counter gets none, and stores, updates, removals and
// numbers are refused. Missing files are refused, and not made.
TEST_F(JobQueueTest, AReadOnlyQueueReadsAndChangesNothing) {
  QvError* err = nullptr;
  EXPECT_EQ(JobQueue::openReadOnly(base().c_str(), &err), nullptr);
  ASSERT_NE(err, nullptr);
  delete err;
  err = nullptr;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  {
    auto q = openQueue();
    Job* job = makeJob(4, 2);
    ASSERT_EQ(q->store(job, 1), 0);
    job->rel_ref("test");
    static_cast<KeyedQueue*>(q.get())->store().del(KeyedQueue::kCounterKey);  // a queue that kept no counter
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string dirFile = readFile(base() + ".dir"), pagFile = readFile(base() + ".pag");
  {
    auto q = JobQueue::openReadOnly(base().c_str(), &err);
    ASSERT_TRUE(q) << (err ? err->text().c_str() : "");
    EXPECT_EQ(scanSteps(*q), (std::map<int, std::vector<int>>{{4, {0, 1}}}));
    Job* other = makeJob(5, 1);
    EXPECT_LT(q->store(other, 1), 0);
    other->rel_ref("test");
    Job* back = q->fetch(4);
    ASSERT_NE(back, nullptr);
    EXPECT_LT(q->update(back), 0);
    EXPECT_LT(q->terminate(back), 0);
    back->rel_ref("test");
    EXPECT_EQ(q->getCluster(), -1);
  }
  struct stat st;
  ASSERT_EQ(stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(base() + ".dir"), dirFile);
  EXPECT_EQ(readFile(base() + ".pag"), pagFile);
}

TEST_F(JobQueueTest, CorruptStepRecordLosesOnlyThatStep) {
  {
    auto q = openQueue();
    Job* job = makeJob(7, 3);
    ASSERT_EQ(q->store(job, 1), 0);
    job->rel_ref("test");
  }
  // Damage one byte of step 1's value, inside its record.
  std::string pag = files_test::readFile(base() + ".pag");
  size_t at = pag.find("S:7:1");
  ASSERT_NE(at, std::string::npos);
  pag[at + 12] ^= 0x5A;
  files_test::writeFile(base() + ".pag", pag);
  for (bool withIndex : {true, false}) {
    SCOPED_TRACE(withIndex);
    if (!withIndex) std::remove((base() + ".dir").c_str());
    element_test::LogCapture log;
    auto q = openQueue();
    EXPECT_EQ(scanSteps(*q), (std::map<int, std::vector<int>>{{7, {0, 2}}}));
    EXPECT_GE(log.count(withIndex ? "cannot read back the record of S:7:1" : "corrupt record"), 1);
  }
}

// A child storing jobs acknowledges each one only after store(job, 1) returned; it is
// killed at an arbitrary moment, and every acknowledged job must come back whole.
TEST_F(JobQueueTest, KillNineNeverLosesAnAcknowledgedJob) {
  int acked = 0;
  for (int round = 0; round < 3; ++round) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      QvError* err = nullptr;
      auto q = JobQueue::open(base().c_str(), &err);
      if (!q) _exit(2);
      for (int n = acked + 1;; ++n) {
        Job* job = makeJob(n, 1 + n % 3);
        if (q->store(job, 1) != 0) _exit(3);
        job->rel_ref("test");
        if (write(p[1], &n, sizeof n) != sizeof n) _exit(4);
      }
    }
    close(p[1]);
    int v;
    for (int k = 0; k < 20 + round * 13 && read(p[0], &v, sizeof v) == sizeof v; ++k) acked = v;
    kill(pid, SIGKILL);
    while (read(p[0], &v, sizeof v) == sizeof v) acked = v;  // acknowledgements in flight
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto q = openQueue();
    std::map<int, std::vector<int>> jobs = scanSteps(*q);
    for (int n = 1; n <= acked; ++n) {
      ASSERT_EQ(jobs.count(n), 1u) << "job " << n << " of " << acked << " lost";
      EXPECT_EQ(jobs[n].size(), size_t(1 + n % 3)) << "job " << n;
    }
    // A job cut short mid-store may be there whole or not at all, never in part.
    for (const auto& [n, steps] : jobs) EXPECT_EQ(steps.size(), size_t(1 + n % 3)) << n;
    acked = jobs.rbegin()->first;
  }
}

// getCluster's numbers must never repeat across a crash: the next number is on disk before a
// number is handed out.
TEST_F(JobQueueTest, GetClusterNeverRepeatsAfterKillNine) {
  int highest = 0;
  for (int round = 0; round < 3; ++round) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(p[0]);
      QvError* err = nullptr;
      auto q = JobQueue::open(base().c_str(), &err);
      if (!q) _exit(2);
      for (;;) {
        int n = q->getCluster();
        if (n < 0) _exit(3);
        if (write(p[1], &n, sizeof n) != sizeof n) _exit(4);
      }
    }
    close(p[1]);
    int v;
    std::set<int> seen;
    for (int k = 0; k < 30 + round * 11 && read(p[0], &v, sizeof v) == sizeof v; ++k) {
      EXPECT_GT(v, highest);
      highest = v;
    }
    kill(pid, SIGKILL);
    while (read(p[0], &v, sizeof v) == sizeof v) {
      EXPECT_GT(v, highest);
      highest = v;
    }
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto q = openQueue();
    EXPECT_GT(q->getCluster(), highest);
  }
}

}  // namespace

namespace {

// The golden bytes of one job as the store keeps it and as it travels to daemons. A change
// to either is a change of the format every program reads: regenerate both files with
// QV_WRITE_FIXTURES=1 in the same commit as the change.
class JobFixture : public ::testing::TestWithParam<std::pair<const char*, unsigned>> {};

std::string fixturePath(const char* name) { return std::string(QV_SOURCE_DIR) + "/tests/fixtures/wire/" + name; }

std::string encodeUnder(Job* job, unsigned word) {
  MemoryStream out;
  RouteWordScope scope(out, word);
  Element* e = job;
  EXPECT_TRUE(out.route(e));
  return element_test::hex(out);
}

TEST_P(JobFixture, EncodingMatchesTheGoldenFileAndDecodes) {
  const auto [name, word] = GetParam();
  Job* job = makeJob(42, 2);
  std::string hex = encodeUnder(job, word);
  if (std::getenv("QV_WRITE_FIXTURES") != nullptr) files_test::writeFile(fixturePath(name), hex + "\n");
  std::string golden = files_test::readFile(fixturePath(name));
  while (!golden.empty() && (golden.back() == '\n' || golden.back() == ' ')) golden.pop_back();
  ASSERT_FALSE(golden.empty()) << fixturePath(name);
  EXPECT_EQ(hex, golden);

  // Attribute 22022 (0x5606) is an int64 pair: the attribute number, then element type 27.
  const bool store = word == KeyedQueue::kStoreRoute;
  EXPECT_EQ(golden.find("00005606 0000001B") != std::string::npos, store);

  std::vector<char> bytes = element_test::unhex(golden);
  MemoryStream in(bytes.data(), int(bytes.size()));
  ElementPtr e = Element::route_decode(in);
  ASSERT_NE(e, nullptr);
  Job* back = element_cast<Job>(e).release();
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  EXPECT_EQ(back->id(), "sched.example.org.42");
  EXPECT_EQ(back->stepList().size(), 2);
  EXPECT_EQ(back->clusterFileFlags, store ? 0x123456789LL : 0);
  back->rel_ref("test");
  job->rel_ref("test");
}

INSTANTIATE_TEST_SUITE_P(W15, JobFixture,
                         ::testing::Values(std::make_pair("W15_job_store.hex", KeyedQueue::kStoreRoute),
                                           std::make_pair("W15_job_dispatch.hex", 0x22000000u)));

}  // namespace
