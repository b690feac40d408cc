// End to end: the real Qorva_schedd and a scripted central manager keep each other in step:
// the restart notice, the job list with the negotiator queue held until it is enabled, the
// central-manager filter, a change of central manager, JobNew giving up, the periodic report
// and its fair-share answer, and JobTerminate for an unknown step.
#include <gtest/gtest.h>

#include "qvapi/element/SimpleElements.h"
#include "schedd/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

// The central manager's side of SendAllJobs: the jobs' ids up to the ending element 29.
struct JobList {
  bool answered = false;
  std::vector<std::string> ids;
};

JobList sendAllJobs(int port) {
  JobList out;
  converse(port, 25, [&](QvStream& s) {
    s.decode();
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || e == nullptr) return 0;
      if (Job* j = dynamic_cast<Job*>(e)) {
        out.ids.push_back(j->id().c_str());
        discardElement(e);
        continue;
      }
      int v = 0;
      e->to_int(v);
      discardElement(e);
      out.answered = v == 29;
      s.skiprecord();
      return 1;
    }
  });
  return out;
}

int oneIntAnswer(int port, int number, const std::function<void(QvStream&)>& request) {
  int answer = -99;
  converse(port, number, [&](QvStream& s) {
    s.encode();
    request(s);
    if (!s.endofrecord(1)) return 0;
    return recv_ack(s, answer);
  });
  return answer;
}

class ScheddCmContact : public ::testing::Test {
 protected:
  void startWith(const std::string& extra) {
    run_.configure(&cm_, extra);
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  int submitOne() {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, 1, 1);
    ArrivalScript script;
    script.files = {"x"};
    int before = ScheddRunner::countIn(run_.log(), "transaction JobArrived (34) ended");
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    // The arrival is over once its transaction ended in the schedd.
    EXPECT_TRUE(run_.awaitLog("transaction JobArrived (34) ended", before + 1)) << run_.log();
    job->rel_ref("test");
    return n;
  }

  FakeCentralManager cm_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
};

TEST_F(ScheddCmContact, JobListHoldsTheQueueUntilTheCentralManagerEnablesIt) {
  startWith("");
  ASSERT_TRUE(cm_.awaitNumber(22)) << run_.log();
  JobList empty = sendAllJobs(run_.stream);
  EXPECT_TRUE(empty.answered);
  EXPECT_TRUE(empty.ids.empty());
  EXPECT_TRUE(run_.awaitLog("SEND_ALL_JOBS: Completed, sent 0 jobs."));

  int n = submitOne();
  EXPECT_EQ(cm_.count(7), 0) << "held while the central manager collects the job list";
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), 1);
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  EXPECT_EQ(cm_.records().back().jobId, "localhost." + std::to_string(n));

  JobList one = sendAllJobs(run_.stream);
  EXPECT_TRUE(one.answered);
  EXPECT_EQ(one.ids, std::vector<std::string>{"localhost." + std::to_string(n)});
  EXPECT_TRUE(run_.awaitLog("SEND_ALL_JOBS: Completed, sent 1 jobs."));
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), 1);
  EXPECT_EQ(run_.stop(), 0);
}

// Orders are taken only from the current central manager; the local master may name another.
TEST_F(ScheddCmContact, OrdersOfAnotherMachineAreRefusedUntilItIsNamedCentralManager) {
  startWith("CENTRAL_MANAGER_LIST = 127.0.0.2 localhost\n");
  const char* refused = "Filter prevented transaction from executing.";
  struct { int number; } orders[] = {{25}, {118}, {133}, {131}, {3}, {4}, {5}, {6}, {65}};
  int seen = 0;
  for (auto& o : orders) {
    SCOPED_TRACE(o.number);
    EXPECT_EQ(oneIntAnswer(run_.stream, o.number, [](QvStream&) {}), -99) << "no answer";
    EXPECT_TRUE(run_.awaitLog(refused, ++seen)) << run_.log();
  }
  EXPECT_EQ(run_.countIn(run_.log(), "SEND_ALL_JOBS: Starting."), 0);
  EXPECT_EQ(run_.countIn(run_.log(), "SEND_ALL_RESERVATIONS received from CM"), 0);

  // CM_Notify from this machine's root connection makes localhost the central manager.
  converse(run_.stream, 67, [](QvStream& s) {
    s.encode();
    string name("localhost");
    return s.route(name) && s.endofrecord(1);
  });
  EXPECT_TRUE(run_.awaitLog("CM_NOTIFY: Received new central manager localhost.")) << run_.log();
  EXPECT_TRUE(cm_.awaitNumber(19)) << "the schedd reports to its new central manager at once";
  JobList list = sendAllJobs(run_.stream);
  EXPECT_TRUE(list.answered) << run_.log();
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), 1);
  EXPECT_EQ(run_.stop(), 0);
}

TEST_F(ScheddCmContact, JobNewGivesUpAfterSixAttemptsAndAsksForAFullResend) {
  startWith("");
  ASSERT_TRUE(cm_.awaitNumber(22));
  cm_.answerJobNew = false;
  int n = submitOne();
  std::string id = "localhost." + std::to_string(n);
  // Each failed attempt waits for the peer to close and for the queue's back-off.
  EXPECT_TRUE(run_.awaitLog("JOB_NEW: Job " + id + " tried to send to central manager 6 times. Giving up.", 1, 90))
      << run_.log();
  EXPECT_EQ(cm_.count(7), 6);
  EXPECT_TRUE(cm_.awaitNumber(22, 2)) << "a ScheddReset follows";
  // The job is still queued: the central manager gets it with the job list.
  cm_.answerJobNew = true;
  EXPECT_EQ(sendAllJobs(run_.stream).ids, std::vector<std::string>{id});
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), 1);
}

TEST_F(ScheddCmContact, PeriodicReportFollowsTheCentralManagersFairShareInterval) {
  cm_.fairShareInterval = 5;
  startWith("SCHEDD_INTERVAL = 1\n");
  EXPECT_TRUE(run_.awaitLog("to 5 to be consistent with the CM.")) << run_.log();
  EXPECT_TRUE(run_.awaitLog("Turn on Fair Share Scheduling on this Schedd."));
  cm_.fairShareInterval = 0;
  EXPECT_TRUE(run_.awaitLog("Turn off Fair Share Scheduling on this Schedd.")) << run_.log();
  cm_.fairShareInterval = -1;
  EXPECT_TRUE(run_.awaitLog("Failed to receive FAIR_SHARE_INTERVAL value from the CM.")) << run_.log();
}

TEST_F(ScheddCmContact, TerminateOfAnUnknownStepIsReportedRemoved) {
  startWith("");
  ASSERT_TRUE(cm_.awaitNumber(22));
  auto order = [](const char* id) {
    return [id](QvStream& s) {
      string step(id), user("root");
      int type = 0;
      s.route(step);
      s.route(user);
      s.route(type);
    };
  };
  EXPECT_EQ(oneIntAnswer(run_.stream, 133, order("")), -1);
  EXPECT_TRUE(run_.awaitLog("TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack."));
  EXPECT_EQ(oneIntAnswer(run_.stream, 133, order("localhost.77.0")), 1);
  ASSERT_TRUE(cm_.awaitNumber(8)) << run_.log();
  CmRecord r = cm_.records().back();
  EXPECT_EQ(r.stepId, "localhost.77.0");
  EXPECT_EQ(r.dispatch, 0);
}

}  // namespace

namespace {

// A central manager that never answers does not hold the shutdown up: the endless reports
// give up once the schedd shuts down, and the shutdown notice is not waited for.
TEST_F(ScheddCmContact, ShutdownCompletesWithTheCentralManagerUnreachable) {
  startWith("CENTRAL_MANAGER_LIST = 127.0.0.2\n");
  ASSERT_TRUE(run_.awaitLog("ScheddReset (22) to 127.0.0.2 failed")) << run_.log();
  EXPECT_EQ(run_.stop(), 0) << run_.log();
  EXPECT_EQ(cm_.count(22), 0);
}

// The report right after CM_Notify carries the step counts: two jobs of one and two steps,
// all idle, none held, the schedd running.
TEST_F(ScheddCmContact, TheReportAfterCmNotifyCarriesTheStepCounts) {
  startWith("");
  for (int steps : {1, 2}) {
    std::string host;
    int n = -1;
    ASSERT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, steps, 1);
    ArrivalScript script;
    script.files = {"exe"};
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    job->rel_ref("test");
  }
  ASSERT_TRUE(cm_.awaitNumber(7, 2)) << run_.log();
  const int reports = cm_.count(19);
  converse(run_.stream, 67, [](QvStream& s) {
    s.encode();
    string name("localhost");
    return s.route(name) && s.endofrecord(1);
  });
  ASSERT_TRUE(cm_.awaitNumber(19, reports + 1)) << run_.log();
  CmRecord last;
  for (const CmRecord& r : cm_.records())
    if (r.number == 19) last = r;
  EXPECT_EQ(last.idle, 3);
  EXPECT_EQ(last.total, 3);
  EXPECT_EQ(last.held, 0);
  EXPECT_EQ(last.scheddState, 0);
  EXPECT_EQ(run_.stop(), 0);
}

}  // namespace
