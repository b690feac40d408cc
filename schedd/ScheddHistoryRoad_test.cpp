// End to end: with job accounting on, a job whose first step exits 3 and whose second step
// is removed leaves one history record; the collector fetches the file with GetHistory (49)
// and the library's reader shows the job as it ended. An acknowledgement of 1 empties the
// file. An administrator's ControlAccounting (113) with 0 stops the records; the test user
// may neither fetch the file nor switch accounting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/files/HistoryFile.h"
#include "qvapi/model/parms/QueryParms.h"
#include "schedd/testing/ScheddCollectorFake.h"
#include "schedd/testing/ScheddStartdFakes.h"

using namespace schedd_test;

namespace {

off_t sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class ScheddHistoryRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the administrator of this configuration is root";
    history_ = run_.dir / "history";
    reservations_ = run_.dir / "res_history";
    // The reservation history as removals left it (plain text, one history text after another).
    writeFile(reservations_, kReservationText);
    run_.configure(&cm_, config("A_ON A_RES"));
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
    collector_ = std::make_unique<FakeCollector>(run_.stream);
  }
  std::string config(const std::string& acct) {
    return "STARTD_STREAM_PORT = " + std::to_string(startd_.port()) + "\nACCT = " + acct + "\nHISTORY = " + history_ +
           "\nRESERVATION_HISTORY = " + reservations_ + "\nQORVA_ADMIN = root\n";
  }
  // Rewrites the configuration with acct and waits until SIGHUP has put it in force.
  void reconfigure(const std::string& acct) {
    run_.configure(&cm_, config(acct));
    const int before = ScheddRunner::countIn(run_.log(), "init_wakeup_timers: ");
    kill(run_.pid, SIGHUP);
    ASSERT_TRUE(run_.awaitLog("init_wakeup_timers: ", before + 1)) << run_.log();
  }
  // GetHistory conversations that ended in the schedd so far.
  int fetchesEnded() { return ScheddRunner::countIn(run_.log(), "GET_HISTORY: trunc = "); }
  static constexpr const char* kReservationText = "alpha.1.r: removed by tester\nalpha.2.r: removed by tester\n";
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
  // Step 0 is dispatched and runs.
  void startTheJob(const std::string& job) {
    const std::string first = job + ".0";
    ASSERT_EQ(dispatchStep(run_.stream, first, 0, {"localhost"}), 1) << run_.log();
    ASSERT_TRUE(startd_.awaitOrder(3, ++started_)) << run_.log();
    ASSERT_EQ(reportStatus(run_.stream, first, 1800000000, Status::READY), 1);
    ASSERT_EQ(reportStatus(run_.stream, first, 1800000000, Status::RUNNING), 1);
  }
  // Step 0 exits 3 and step 1 is removed before it ran: the job ends.
  void finishTheJob(const std::string& job) {
    ASSERT_EQ(reportStatus(run_.stream, job + ".0", 0, Status::COMPLETED, 3 << 8), 1);
    ASSERT_TRUE(cm_.awaitNumber(10, ++finished_)) << run_.log();
    ASSERT_EQ(cmOrder(run_.stream, 133, {job + ".1", "root"}, {0}), 1) << run_.log();
  }
  static std::string removedLine(const std::string& job) {
    const std::string number = job.substr(job.rfind('.') + 1);
    return "Job " + job + "[job" + number + "] removed from Job Queue";
  }
  // The whole life of the job; waits until it has gone. The record, if any, is written before
  // the job leaves the queue file.
  void endTheJob(const std::string& job) {
    startTheJob(job);
    finishTheJob(job);
    ASSERT_TRUE(run_.awaitLog(removedLine(job))) << run_.log();
  }
  // The ids of the jobs in the history file at path, in order.
  static std::vector<std::string> recordedJobs(const std::string& path) {
    std::vector<std::string> ids;
    JobHistoryFile::readJobs(path.c_str(), [&](Job* j) { ids.push_back(j->id().c_str()); });
    return ids;
  }

  std::string history_, reservations_;
  FakeCentralManager cm_;
  ScriptedStartd startd_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  std::unique_ptr<FakeCollector> collector_;
  int jobs_ = 0, started_ = 0, finished_ = 0;
};

TEST_F(ScheddHistoryRoad, EndedJobIsFetchedWholeAndAccountingCanBeSwitchedOff) {
  const std::string job = submitTwoSteps();
  endTheJob(job);
  ASSERT_TRUE(eventually([&] { return sizeOf(history_) > 0; })) << run_.log();
  const off_t size = sizeOf(history_);

  // The test user gets -3 and nothing else; the file stays.
  uid_t user = 0;
  ASSERT_TRUE(testUser(&user));
  PeerRun peer = runPeer(user, run_.stream, {"send", "49", "i=0", "--answer"});
  EXPECT_EQ(peer.exit, 0);
  EXPECT_EQ(peer.out, "answer -3\n");
  EXPECT_TRUE(run_.awaitLog("GET_HISTORY: Username failed to match admin names.")) << run_.log();
  EXPECT_EQ(sizeOf(history_), size);

  // The administrator gets the file's bytes; the reader shows the one job as it ended.
  const std::string got = run_.dir / "got";
  HistoryAnswer fetched = collector_->getHistory(HistoryRequest{});
  ASSERT_EQ(fetched.size, static_cast<int>(size)) << run_.log();
  EXPECT_TRUE(fetched.complete);
  writeFile(got, fetched.bytes);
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
  EXPECT_EQ(collector_->getHistory(HistoryRequest{}).size, -1);

  // The test user may not switch accounting; the administrator may.
  peer = runPeer(user, run_.stream, {"send", "113", "e=0", "--answer"});
  EXPECT_EQ(peer.exit, 0);
  EXPECT_EQ(peer.out, "answer -3\n");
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

// GetHistory as collectors of each version ask for it: the size, the file's bytes, and the
// file emptied or kept by the acknowledgement rule of the sender's version. Each fetch
// releases the file's lock: the next job's record is written.
TEST_F(ScheddHistoryRoad, GetHistoryFollowsTheCollectorsVersionSelectorAndAck) {
  using R = HistoryRequest;
  struct Case {
    const char* what;
    int version, selector, ack;
    bool reservationFile;  // the bytes are the reservation history's
    bool emptied;
  } cases[] = {
      {"ack 1 empties", 0, 0, 1, false, true},
      {"ack 0 keeps", 0, 0, 0, false, false},
      {"a close keeps", 0, 0, R::kClose, false, false},
      {"version 69 waits for the ack", 69, 0, 0, false, false},
      {"version 71 waits for the ack", 71, 0, 1, false, true},
      {"version 70 is not waited for", 70, 0, R::kNoAck, false, true},
      {"version 6 is not waited for", 6, 0, R::kNoAck, false, true},
      {"version 89 sends no selector and gets the job file", 89, 1, 1, false, true},
      {"version 90 with selector 1 gets the reservation file", 90, 1, 0, true, false},
  };
  endTheJob(submitTwoSteps());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // At least one record (two for the first fetch); a kept file gets one more, which shows
    // the last fetch let go of the file's lock.
    const int wanted = &c == cases ? 2 : 1;
    const off_t had = sizeOf(history_);
    if (had == 0 || &c == cases || !c.emptied) {
      const std::string job = submitTwoSteps();
      endTheJob(job);
      ASSERT_TRUE(eventually([&] { return sizeOf(history_) > had; })) << run_.log();
    }
    ASSERT_GE(static_cast<int>(recordedJobs(history_).size()), wanted);
    const std::string file = c.reservationFile ? fileText(reservations_) : fileText(history_);
    const int ended = fetchesEnded();
    const int old = ScheddRunner::countIn(run_.log(), "GET_HISTORY: Old Method ");

    R rq;
    rq.version = c.version;
    rq.selector = c.selector;
    rq.ack = c.ack;
    HistoryAnswer a = collector_->getHistory(rq);
    EXPECT_EQ(a.size, static_cast<int>(file.size())) << run_.log();
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(a.bytes, file);
    ASSERT_TRUE(run_.awaitLog("GET_HISTORY: trunc = ", ended + 1)) << run_.log();
    EXPECT_TRUE(run_.awaitLog("GET_HISTORY: Sent " + std::to_string(file.size()) + " bytes.")) << run_.log();
    const bool oldMethod = c.version == 70 || c.version == 6;
    EXPECT_EQ(ScheddRunner::countIn(run_.log(), "GET_HISTORY: Old Method "), old + (oldMethod ? 1 : 0));
    if (c.reservationFile) {
      EXPECT_EQ(fileText(reservations_), kReservationText) << "kept";
    } else {
      EXPECT_EQ(sizeOf(history_), c.emptied ? 0 : static_cast<off_t>(file.size())) << run_.log();
    }
  }
  // The last fetch let go of the lock as well.
  const std::string last = submitTwoSteps();
  endTheJob(last);
  EXPECT_EQ(recordedJobs(history_).back(), last);
}

// Without a job history object the answer is -2, an empty file is answered -1 and left as it
// is; SIGHUP with job accounting off deletes the object, and on again brings records back.
TEST_F(ScheddHistoryRoad, SighupWithAccountingOffLeavesNoHistoryUntilItIsOnAgain) {
  EXPECT_EQ(collector_->getHistory(HistoryRequest{}).size, -1);
  EXPECT_TRUE(run_.awaitLog("GET_HISTORY: History file has a length of 0, file not sent.")) << run_.log();
  EXPECT_EQ(sizeOf(history_), 0);

  reconfigure("A_RES");
  EXPECT_EQ(collector_->getHistory(HistoryRequest{}).size, -2) << run_.log();
  EXPECT_TRUE(run_.awaitLog("GET_HISTORY:  No history file available. ")) << run_.log();
  endTheJob(submitTwoSteps());
  EXPECT_EQ(sizeOf(history_), 0) << "no record without accounting";
  // The reservation history is still there.
  EXPECT_EQ(collector_->getHistory(HistoryRequest{0, 1, 0, nullptr}).bytes, kReservationText);

  reconfigure("A_ON A_RES");
  const std::string job = submitTwoSteps();
  endTheJob(job);
  EXPECT_EQ(recordedJobs(history_), std::vector<std::string>{job});
  HistoryAnswer a = collector_->getHistory(HistoryRequest{});
  EXPECT_GT(a.size, 0) << run_.log();
  EXPECT_EQ(a.size, static_cast<int>(a.bytes.size()));
}

// A job that ends while the collector holds its acknowledgement back waits for the file; after
// ack 1 its record is the file's only one. The wait holds up nothing else: a query is
// answered meanwhile.
TEST_F(ScheddHistoryRoad, AJobEndingWhileTheAckIsHeldBackIsAloneInTheFileAfterIt) {
  const std::string before = submitTwoSteps();
  endTheJob(before);
  ASSERT_EQ(recordedJobs(history_), std::vector<std::string>{before});
  const std::string during = submitTwoSteps();
  startTheJob(during);

  // The collector holds its acknowledgement back until the test has looked.
  std::mutex mu;
  std::condition_variable cv;
  bool silent = false, go = false;
  HistoryRequest rq;
  rq.ack = 1;
  rq.whileSilent = [&] {
    std::unique_lock<std::mutex> lk(mu);
    silent = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  };
  HistoryAnswer a;
  std::thread fetch([&] { a = collector_->getHistory(rq); });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return silent; });
  }
  std::thread ending([&] { finishTheJob(during); });
  EXPECT_TRUE(run_.awaitLog("Writing the history record of job " + during + ".")) << run_.log();
  auto* p = new QueryParms;
  p->get_ref("test");
  p->flags = 0x1;
  p->setUid(0);
  p->setUserName("root");
  QueryAnswer answered = queryJobs(run_.stream, p);
  p->rel_ref("test");
  const bool removedWhileHeld = ScheddRunner::countIn(run_.log(), removedLine(during)) > 0;
  {
    std::lock_guard<std::mutex> g(mu);
    go = true;
  }
  cv.notify_all();
  fetch.join();
  ending.join();
  EXPECT_GT(a.size, 0);
  EXPECT_EQ(answered.jobs, std::vector<std::string>{during}) << run_.log();
  EXPECT_FALSE(removedWhileHeld) << "the record waits for the file" << run_.log();
  ASSERT_TRUE(run_.awaitLog(removedLine(during))) << run_.log();
  EXPECT_EQ(recordedJobs(history_), std::vector<std::string>{during});
}

}  // namespace
