// End to end: with job accounting on, a job whose first step exits 3 and whose second step
// is removed leaves one history record; the collector fetches the file with GetHistory (49)
// and the library's reader shows the job as it ended. An acknowledgement of 1 empties the
// file. An administrator's ControlAccounting (113) with 0 stops the records; the test user
// may neither fetch the file nor switch accounting.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/files/HistoryFile.h"
#include "schedd/ScheddStartdFakes.h"

using namespace schedd_test;

namespace {

// The collector as the schedd sees it.
class CollectorPeer {
 public:
  virtual ~CollectorPeer() = default;
  // GetHistory with selector: the size answered, the file's bytes (saved at path) when
  // the size is positive, then the acknowledgement ack (none when negative).
  virtual int getHistory(int selector, const std::string& path, int ack) = 0;
  // ControlAccounting (113) with an integer: the answer (-99 when none came).
  virtual int controlAccounting(int value) = 0;
};

class FakeCollector : public CollectorPeer {
 public:
  explicit FakeCollector(int port) : port_(port) {}
  int getHistory(int selector, const std::string& path, int ack) override {
    int size = -99;
    converse(port_, 49, [&](QvStream& s) {
      s.encode();
      int sel = selector;
      if (!s.route(sel) || !s.endofrecord(1)) return 0;
      if (!recv_ack(s, size)) return 0;
      if (size <= 0) return 1;
      if (NetFile::receive(s, path.c_str(), 0600) < 0) return 0;
      if (ack >= 0) send_ack(s, ack);
      return 1;
    });
    return size;
  }
  int controlAccounting(int value) override {
    int answer = -99;
    converse(port_, 113, [&](QvStream& s) {
      s.encode();
      Element* e = new IntegerElement(value);
      int ok = s.route(e) && s.endofrecord(1);
      delete e;
      return ok && recv_ack(s, answer) ? 1 : 0;
    });
    return answer;
  }

 private:
  int port_;
};

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs fn in a child that is the test user; fn's result is the child's exit status.
int asTestUser(const std::function<int()>& fn) {
  struct passwd* pw = getpwnam("qvtest");
  if (pw == nullptr) return -1;
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0 ? fn() : 99);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScheddHistoryRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the administrator of this configuration is root";
    history_ = run_.dir / "history";
    run_.configure(&cm_, "STARTD_STREAM_PORT = " + std::to_string(startd_.port()) + "\nACCT = A_ON\nHISTORY = " +
                             history_ + "\nQORVA_ADMIN = root\n");
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
    collector_ = std::make_unique<FakeCollector>(run_.stream);
  }
  void TearDown() override {
    if (run_.pid > 0) {
      EXPECT_EQ(run_.stop(), 0) << run_.log();
    }
  }
  // Submits a batch job of two steps; its id.
  std::string submitTwoSteps() {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, 2, 1);
    ArrivalScript script;
    script.files = {"#!/bin/sh\n"};
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    job->rel_ref("test");
    EXPECT_TRUE(cm_.awaitNumber(7, ++jobs_)) << run_.log();
    return "localhost." + std::to_string(n);
  }
  // Step 0 runs and exits 3, step 1 is removed before it ran; waits until the job has gone.
  void endTheJob(const std::string& job) {
    const std::string first = job + ".0", second = job + ".1";
    ASSERT_EQ(dispatchStep(run_.stream, first, 0, {"localhost"}), 1) << run_.log();
    ASSERT_TRUE(startd_.awaitOrder(3, jobs_)) << run_.log();
    ASSERT_EQ(reportStatus(run_.stream, first, 1800000000, Status::READY), 1);
    ASSERT_EQ(reportStatus(run_.stream, first, 1800000000, Status::RUNNING), 1);
    ASSERT_EQ(reportStatus(run_.stream, first, 0, Status::COMPLETED, 3 << 8), 1);
    ASSERT_TRUE(cm_.awaitNumber(10, jobs_)) << run_.log();
    ASSERT_EQ(cmOrder(run_.stream, 133, {second, "root"}, {0}), 1) << run_.log();
    // The record, if any, is written before the job leaves the queue file.
    const std::string number = job.substr(job.rfind('.') + 1);
    ASSERT_TRUE(run_.awaitLog("Job " + job + "[job" + number + "] removed from Job Queue")) << run_.log();
  }

  std::string history_;
  FakeCentralManager cm_;
  ScriptedStartd startd_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  std::unique_ptr<FakeCollector> collector_;
  int jobs_ = 0;
};

TEST_F(ScheddHistoryRoad, EndedJobIsFetchedWholeAndAccountingCanBeSwitchedOff) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The owner's requests come from a forked child of this threaded test process; after such a
  // fork only async-signal-safe calls are sound, and the sanitizers' runtimes break on the rest.
  GTEST_SKIP() << "forks the threaded test process to act as the test user; not under a sanitizer";
#endif
  const std::string job = submitTwoSteps();
  endTheJob(job);
  ASSERT_TRUE(eventually([&] { return sizeOf(history_) > 0; })) << run_.log();
  const off_t size = sizeOf(history_);

  // The test user gets -3 and nothing else; the file stays.
  const int port = run_.stream;
  const std::string scratch = run_.dir / "peer";
  EXPECT_EQ(asTestUser([&] {
              FakeSubmitter identity(port, scratch);  // the child's own authenticated queue settings
              return FakeCollector(port).getHistory(0, "/dev/null", 1) == -3 ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(run_.awaitLog("GET_HISTORY: Username failed to match admin names.")) << run_.log();
  EXPECT_EQ(sizeOf(history_), size);

  // The administrator gets the file's bytes; the reader shows the one job as it ended.
  const std::string got = run_.dir / "got";
  ASSERT_EQ(collector_->getHistory(0, got, 1), static_cast<int>(size)) << run_.log();
  EXPECT_EQ(sizeOf(got), size);
  std::vector<std::string> ids;
  std::vector<int> states, codes;
  EXPECT_EQ(JobHistoryFile::readJobs(got.c_str(),
                                     [&](Job* j) {
                                       ids.push_back(j->id().c_str());
                                       for (int i = 0; i < j->stepList().size(); i++) {
                                         states.push_back(j->stepList().step(i)->state());
                                         codes.push_back(j->stepList().step(i)->completionCode);
                                       }
                                     }),
            1);
  EXPECT_EQ(ids, std::vector<std::string>{job});
  EXPECT_EQ(states, (std::vector<int>{STATE_COMPLETED, STATE_REMOVED}));
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0], 768);
  EXPECT_TRUE(run_.awaitLog("GET_HISTORY: Sent " + std::to_string(size) + " bytes.")) << run_.log();
  // Acknowledged with 1: the file is emptied, and an empty file is answered -1.
  EXPECT_TRUE(eventually([&] { return sizeOf(history_) == 0; })) << run_.log();
  EXPECT_EQ(collector_->getHistory(0, got, 1), -1);

  // The test user may not switch accounting; the administrator may.
  EXPECT_EQ(asTestUser([&] {
              FakeSubmitter identity(port, scratch);
              return FakeCollector(port).controlAccounting(0) == -3 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(collector_->controlAccounting(0), 1);
  EXPECT_TRUE(run_.awaitLog("Request received to disable accounting")) << run_.log();
  const std::string next = submitTwoSteps();
  endTheJob(next);
  EXPECT_EQ(sizeOf(history_), 0);

  // Switched on again, the next job is recorded.
  EXPECT_EQ(collector_->controlAccounting(1), 1);
  const std::string third = submitTwoSteps();
  endTheJob(third);
  EXPECT_TRUE(eventually([&] { return sizeOf(history_) > 0; })) << run_.log();
  int records = JobHistoryFile::readJobs(history_.c_str(), [&](Job* j) { EXPECT_EQ(j->id(), string(third.c_str())); });
  EXPECT_EQ(records, 1);
}

}  // namespace
