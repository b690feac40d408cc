// End to end: the real Qorva_schedd and a scripted central manager keep each other in step:
// the restart notice, the job list with the negotiator queue held until it is enabled, the
// central-manager filter, a change of central manager, JobNew giving up, the periodic report
// and its fair-share answer, and JobTerminate for an unknown step.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/stream/FileDesc.h"
#include "schedd/testing/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

// The central manager's side of SendAllJobs: the jobs' ids up to the ending element, which
// must be an integer element (type 29) of value 29.
struct JobList {
  bool answered = false;
  std::vector<std::string> ids;
};

JobList sendAllJobs(int port) {
  JobList out;
  converse(port, 25, [&](QvStream& s) {
    s.decode();
    for (;;) {
      const ElementPtr e = Element::route_decode(s);
      if (e == nullptr) return 0;
      if (Job* j = dynamic_cast<Job*>(e.get())) {
        out.ids.push_back(j->id().c_str());
        continue;
      }
      int v = 0;
      e->to_int(v);
      out.answered = e->type() == 29 && v == 29;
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

  // Every job of the queue is in the list.
  int m = submitOne();
  JobList two = sendAllJobs(run_.stream);
  EXPECT_TRUE(two.answered);
  EXPECT_EQ(two.ids.size(), 2u);
  EXPECT_NE(std::find(two.ids.begin(), two.ids.end(), "localhost." + std::to_string(m)), two.ids.end());
  EXPECT_TRUE(run_.awaitLog("SEND_ALL_JOBS: Completed, sent 2 jobs."));
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), 1);
  EXPECT_EQ(run_.stop(), 0);
}

// Orders are taken only from the current central manager; the local master may name another.
TEST_F(ScheddCmContact, OrdersOfAnotherMachineAreRefusedUntilItIsNamedCentralManager) {
  startWith("CENTRAL_MANAGER_LIST = 127.0.0.2 localhost\n");
  const char* refused = "Filter prevented transaction from executing.";
  struct {
    int number;
  } orders[] = {{25}, {118}, {133}, {131}, {3}, {4}, {5}, {6}, {65}};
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
  // An order cut after its step id cannot be read: -1 as well.
  EXPECT_EQ(oneIntAnswer(run_.stream, 133,
                         [](QvStream& s) {
                           string step("localhost.77.0");
                           s.route(step);
                         }),
            -1);
  EXPECT_TRUE(run_.awaitLog("TERMINATE_STEP: Error receiving user name from CM.")) << run_.log();
  EXPECT_EQ(cm_.count(8), 0) << "nothing is reported for an unreadable order";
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
  // The reports' sending thread let go within the shutdown's wait: main returned.
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "the process ends at once"), 0) << run_.log();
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

namespace {

const char* const kFiltered = "Filter prevented transaction from executing.";

// CM_Notify can redirect every report of the schedd: it is taken only from this machine and
// only from root or the administrative account. Once it names another central manager, the
// replaced one's orders are refused and the new one's are taken.
TEST_F(ScheddCmContact, CmNotifyComesOnlyFromTheOwnMachinesRootAndReplacesTheManager) {
  writeFile(run_.dir / "admin", "localhost: type = machine\n127.0.0.2: type = machine\n");
  startWith("CENTRAL_MANAGER_LIST = 127.0.0.2 localhost\n");
  FakeMaster master;
  // The current central manager, 127.0.0.2, is obeyed.
  FileDesc::setBindHost("127.0.0.2");
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), 1) << run_.log();
  // From another machine, though as root: refused.
  EXPECT_TRUE(master.notifyCentralManager(run_.stream, "localhost"));
  FileDesc::setBindHost("");
  ASSERT_TRUE(run_.awaitLog(kFiltered, 1)) << run_.log();
  // From the test user on this machine: refused.
  uid_t user = 0;
  ASSERT_TRUE(testUser(&user));
  EXPECT_EQ(runPeer(user, run_.stream, {"send", "67", "s=localhost"}).exit, 0);
  ASSERT_TRUE(run_.awaitLog(kFiltered, 2)) << run_.log();
  EXPECT_TRUE(run_.awaitLog("CM_NOTIFY: Refused from user qvtest")) << run_.log();
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "CM_NOTIFY: Received new central manager"), 0);
  // Neither changed the central manager: this machine's orders are still refused.
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), -99);
  ASSERT_TRUE(run_.awaitLog(kFiltered, 3)) << run_.log();

  // The master of this machine, as root, names localhost.
  ASSERT_TRUE(master.notifyCentralManager(run_.stream, "localhost"));
  ASSERT_TRUE(run_.awaitLog("CM_NOTIFY: Received new central manager localhost.")) << run_.log();
  EXPECT_TRUE(cm_.awaitNumber(19)) << "the next report goes to the new central manager";
  // The replaced one is refused; the new one is obeyed.
  FileDesc::setBindHost("127.0.0.2");
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), -99);
  FileDesc::setBindHost("");
  ASSERT_TRUE(run_.awaitLog(kFiltered, 4)) << run_.log();
  EXPECT_EQ(oneIntAnswer(run_.stream, 118, [](QvStream&) {}), 1) << run_.log();
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), kFiltered), 4);
  EXPECT_EQ(run_.stop(), 0);
}

// A central manager that stays silent beyond CM_TIMEOUT makes the schedd ask its local master
// for a fail-over, naming the silent manager.
TEST_F(ScheddCmContact, SilentCentralManagerMakesTheMasterHearCmTimeout) {
  FakeMaster master;
  // Nothing listens on the central manager's ports.
  const std::string silent = std::to_string(freePort());
  run_.configure(nullptr, "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " + silent +
                              "\nNEGOTIATOR_COLLECTOR_PORT = " + silent +
                              "\nSCHEDD_INTERVAL = 1\nCM_TIMEOUT = 1\nMASTER_STREAM_PORT = " +
                              std::to_string(master.port()) + "\n");
  ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
  ASSERT_TRUE(master.awaitTimeouts(1, 60)) << run_.log();
  EXPECT_EQ(master.timedOut().front(), "localhost");
  EXPECT_TRUE(run_.awaitLog("cmRecovery: CM \"localhost\" timed out after ")) << run_.log();
  // Only silence beyond the threshold counts: never after 0 or 1 seconds.
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "timed out after 0 seconds"), 0);
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "timed out after 1 seconds"), 0);
  EXPECT_EQ(run_.stop(), 0);
}

// A second SIGTERM while the shutdown waits for the configuration lock (a JobArrived stalled
// between its records holds it) ends the process at once with the code recorded so far.
TEST_F(ScheddCmContact, SecondSigtermDuringAStalledShutdownEndsAtOnce) {
  startWith("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_DAEMON D_LOCKING\n");
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit_->getJobid(host, n));
  QmJob* job = arrivingJob("localhost", n, 1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false, release = false;
  ArrivalScript script;
  script.files = {"x"};
  script.afterFirstAck = [&] {
    std::unique_lock<std::mutex> lk(mu);
    stalled = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  ArrivalResult result;
  std::thread submitter([&] { result = submit_->sendJob(job, script); });
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return stalled; })) << run_.log();
  }
  kill(run_.pid, SIGTERM);
  const bool waiting = run_.awaitLog("LOCK: void QmDaemon::shutdown(): Attempting to lock Configuration for write");
  kill(run_.pid, SIGTERM);
  int status = 0;
  const bool ended = eventually([&] { return waitpid(run_.pid, &status, WNOHANG) == run_.pid; });
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  submitter.join();
  job->rel_ref("test");
  EXPECT_TRUE(waiting) << run_.log();
  ASSERT_TRUE(ended) << run_.log();
  run_.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "Shutdown completed. Exiting now."), 0) << run_.log();
  EXPECT_EQ(result.firstAck, 1);
  EXPECT_NE(result.secondAck, 1);
}

}  // namespace
