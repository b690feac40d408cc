// End to end: drain with running steps. The schedd reports draining (2) at once, refuses new
// starts, stays draining while a step still runs and reports drained (1) when the last one
// ends. Drain orders are taken only from the schedd's own machine and only from root or the
// administrative account.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qvapi/stream/FileDesc.h"
#include "schedd/QmDaemon.h"
#include "schedd/testing/ScheddStartdFakes.h"

using namespace schedd_test;

namespace {

constexpr int kDispatch = 1800000000;

// The local master's orders 45 to 47, with nothing in them.
bool masterOrder(int port, int number) {
  bool sent = false;
  converse(port, number, [&](QvStream& s) {
    s.encode();
    sent = s.endofrecord(1);
    return 1;
  });
  return sent;
}

class ScheddDrainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the orders are taken from root or the administrative account only";
    // Another machine of the cluster, on its own loopback address.
    writeFile(run_.dir / "admin", "localhost: type = machine\n127.0.0.2: type = machine\n");
    run_.configure(&cm_, "STARTD_STREAM_PORT = " + std::to_string(startd_.port()) +
                             "\nQORVA_ADMIN = root\nSCHEDD_INTERVAL = 3600\n");
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  void TearDown() override {
    if (run_.pid > 0) {
      EXPECT_EQ(run_.stop(), 0) << run_.log();
    }
  }
  std::string submitOne() {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, 1, 1);
    ArrivalScript script;
    script.files = {"#!/bin/sh\n"};
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    job->rel_ref("test");
    EXPECT_TRUE(cm_.awaitNumber(7, ++jobs_)) << run_.log();
    return "localhost." + std::to_string(n) + ".0";
  }
  void runStep(const std::string& step) {
    ASSERT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}), 1) << run_.log();
    ASSERT_EQ(reportStatus(run_.stream, step, kDispatch, Status::READY), 1);
    ASSERT_EQ(reportStatus(run_.stream, step, kDispatch, Status::RUNNING), 1);
    ASSERT_TRUE(cm_.awaitNumber(9, ++running_)) << run_.log();
  }
  // Waits for a ScheddInfo report of state after the first skip records; its record index.
  int awaitStateReport(int state, size_t skip = 0) {
    int at = -1;
    eventually([&] {
      std::vector<CmRecord> rs = cm_.records();
      for (size_t i = skip; i < rs.size(); i++)
        if (rs[i].number == 19 && rs[i].scheddState == state) {
          at = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return at;
  }

  FakeCentralManager cm_;
  ScriptedStartd startd_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  int jobs_ = 0, running_ = 0;
};

TEST_F(ScheddDrainRoad, DrainingUntilTheLastRunningStepEnds) {
  const std::string first = submitOne(), second = submitOne(), third = submitOne();
  runStep(first);
  runStep(second);

  const size_t before = cm_.records().size();
  ASSERT_TRUE(masterOrder(run_.stream, 45));
  ASSERT_TRUE(run_.awaitLog("DRAIN_COMMAND: Schedd is draining.")) << run_.log();
  EXPECT_GE(awaitStateReport(QmDaemon::DRAINING, before), 0) << run_.log();
  std::string host;
  int n = 0;
  ASSERT_TRUE(submit_->getJobid(host, n));
  EXPECT_EQ(host, "Drained");
  EXPECT_EQ(n, -1);
  EXPECT_EQ(dispatchStep(run_.stream, third, 0, {"localhost"}), -1);
  EXPECT_TRUE(run_.awaitLog("JOB_START: Step " + third + " rejected. Schedd flushed or drained.")) << run_.log();
  // The refusal reaches the central manager as JobRejected of the dispatch it refused (one
  // of another dispatch time is dropped there).
  ASSERT_TRUE(cm_.awaitNumber(11, 1)) << run_.log();
  for (const CmRecord& r : cm_.records())
    if (r.number == 11) {
      EXPECT_EQ(r.stepId, third);
      EXPECT_EQ(r.dispatch, kDispatch);
      EXPECT_EQ(r.machine, "");
    }

  // The first end leaves the schedd draining; the second makes it drained.
  ASSERT_EQ(reportStatus(run_.stream, first, 0, Status::COMPLETED), 1);
  ASSERT_TRUE(cm_.awaitNumber(10, 1)) << run_.log();
  ASSERT_TRUE(submit_->getJobid(host, n));  // one more round trip for a report to come
  EXPECT_EQ(host, "Drained");
  for (const CmRecord& r : cm_.records())
    EXPECT_FALSE(r.number == 19 && r.scheddState == QmDaemon::DRAINED) << "drained while a step still runs";
  ASSERT_EQ(reportStatus(run_.stream, second, 0, Status::COMPLETED), 1);
  ASSERT_TRUE(cm_.awaitNumber(10, 2)) << run_.log();
  EXPECT_GE(awaitStateReport(QmDaemon::DRAINED, before), 0) << run_.log();
}

TEST_F(ScheddDrainRoad, OrdersFromAnotherMachineOrAnotherUserAreFiltered) {
  const char* refused = "Filter prevented transaction from executing.";
  // From another machine of the cluster, though as root.
  FileDesc::setBindHost("127.0.0.2");
  masterOrder(run_.stream, 45);
  FileDesc::setBindHost("");
  ASSERT_TRUE(run_.awaitLog(refused, 1)) << run_.log();
  // From the test user on the schedd's own machine.
  uid_t user = 0;
  ASSERT_TRUE(testUser(&user));
  EXPECT_EQ(runPeer(user, run_.stream, {"send", "45"}).exit, 0);
  ASSERT_TRUE(run_.awaitLog(refused, 2)) << run_.log();
  // Neither took effect: job numbers are still handed out.
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit_->getJobid(host, n));
  EXPECT_EQ(host, "localhost");
  EXPECT_GT(n, 0);
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "DRAIN_COMMAND: Schedd is draining."), 0);
}

// The drain takes the configuration lock for writing: sent while a JobArrived is stalled
// between its answers (holding the lock shared), it acts only once that arrival is over, and
// the arriving job is taken.
TEST_F(ScheddDrainRoad, ADrainDuringAnArrivalActsOnlyAfterIt) {
  ASSERT_EQ(run_.stop(), 0);
  run_.configure(&cm_, "STARTD_STREAM_PORT = " + std::to_string(startd_.port()) +
                           "\nQORVA_ADMIN = root\nSCHEDD_INTERVAL = 3600\n"
                           "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_DAEMON D_LOCKING\n");
  ASSERT_TRUE(run_.start()) << run_.log();
  submit_.reset();  // restores the queue settings before the new one saves them
  submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit_->getJobid(host, n));
  QmJob* job = arrivingJob("localhost", n, 1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false, release = false;
  ArrivalScript script;
  script.files = {"#!/bin/sh\n"};
  script.afterFirstAck = [&] {
    std::unique_lock<std::mutex> lk(mu);
    stalled = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  ArrivalResult result;
  std::thread arrival([&] { result = submit_->sendJob(job, script); });
  {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return stalled; })) << run_.log();
  }
  ASSERT_TRUE(masterOrder(run_.stream, 45));
  const bool waited =
      run_.awaitLog("ScheddStateTransaction::log_trans_start(): Attempting to lock Configuration for write");
  const int drainedEarly = ScheddRunner::countIn(run_.log(), "DRAIN_COMMAND: Schedd is draining.");
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  arrival.join();
  job->rel_ref("test");
  EXPECT_TRUE(waited) << run_.log();
  EXPECT_EQ(drainedEarly, 0) << run_.log();
  EXPECT_EQ(result.secondAck, 1) << run_.log();
  EXPECT_TRUE(run_.awaitLog("DRAIN_COMMAND: Schedd is draining.")) << run_.log();
  EXPECT_TRUE(cm_.awaitNumber(7)) << "the job came in before the drain";
  ASSERT_TRUE(submit_->getJobid(host, n));
  EXPECT_EQ(host, "Drained");
}

}  // namespace
