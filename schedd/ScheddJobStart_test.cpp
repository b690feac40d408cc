// End to end: the central manager's JobStart reaches the startd of the step's machine, and
// the orders the schedd refuses are answered -1.
#include <gtest/gtest.h>

#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/testing/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

// The startd as the schedd sees it: records the JobStart orders and answers as told.
class FakeStartd {
 public:
  std::atomic<int> answer{1};
  struct Order {
    unsigned word = 0;
    std::string jobId;
    int steps = -1;
  };
  FakeStartd() : daemon_([this](int w, NetRecordStream& s) { return serve(w, s); }) {}
  int port() const { return daemon_.port(); }
  bool awaitOrders(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return static_cast<int>(orders_.size()) >= n; });
  }
  std::vector<Order> orders() {
    std::lock_guard<std::mutex> g(mu_);
    return orders_;
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    if ((word & 0x00FFFFFF) != 3) return false;
    Order o;
    o.word = static_cast<unsigned>(word);
    const ElementPtr e = Element::route_decode(s);
    if (Job* j = dynamic_cast<Job*>(e.get())) {
      o.jobId = j->id().c_str();
      o.steps = j->stepList().size();
    }
    s.skiprecord();
    send_ack(s, answer.load());
    {
      std::lock_guard<std::mutex> g(mu_);
      orders_.push_back(o);
    }
    cv_.notify_all();
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Order> orders_;
  ScriptedDaemon daemon_;
};

// The central manager's JobStart: the step id and the dispatched step on machine host.
int jobStart(int port, const std::string& id, int stepNo, const char* host) {
  int answer = -99;
  converse(port, 3, [&](QvStream& s) {
    s.encode();
    string sid(id.c_str());
    if (!s.route(sid)) return 0;
    auto* st = new Step;
    st->get_ref("jobStart");
    st->setNumber(stepNo);
    st->dispatchTime = 1800000000;
    // As the central manager sends it: already Pending and counted as dispatched there.
    st->setState(STATE_PENDING);
    st->dispatchCount = 1;
    st->addMachineStatus(host)->state(Status::PENDING);
    int ok;
    {
      RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart));
      Element* e = st;
      ok = s.route(e) && s.endofrecord(1);
    }
    st->rel_ref("jobStart");
    return ok && recv_ack(s, answer) ? 1 : 0;
  });
  return answer;
}

// The startd's JobStatus: step id, dispatch time and the step's status on its machine.
int jobStatus(int port, const std::string& id, int dispatch, int code) {
  int answer = -99;
  converse(port, 63, [&](QvStream& s) {
    s.encode();
    string sid(id.c_str());
    auto* st = new Status;
    st->get_ref("jobStatus");
    st->state(code);
    Element* e = st;
    int ok = s.route(sid) && s.route(dispatch) && s.route(e) && s.endofrecord(1);
    st->rel_ref("jobStatus");
    return ok && recv_ack(s, answer) ? 1 : 0;
  });
  return answer;
}

class ScheddJobStart : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.configure(&cm_, "STARTD_STREAM_PORT = " + std::to_string(startd_.port()) + "\n" + extraConfig());
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  // Lines a case adds to the schedd's configuration.
  virtual std::string extraConfig() const { return ""; }
  int submitOne() {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, 1, 1);
    ArrivalScript script;
    script.files = {"x"};
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    job->rel_ref("test");
    EXPECT_TRUE(cm_.awaitNumber(7, ++jobs_)) << run_.log();
    return n;
  }

  FakeCentralManager cm_;
  FakeStartd startd_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  int jobs_ = 0;
};

TEST_F(ScheddJobStart, DispatchedStepIsPendingAndItsStartdGetsTheJob) {
  int n = submitOne();
  std::string step = "localhost." + std::to_string(n) + ".0";
  EXPECT_EQ(jobStart(run_.stream, step, 0, "localhost"), 1) << run_.log();
  ASSERT_TRUE(startd_.awaitOrders(1)) << run_.log();
  FakeStartd::Order o = startd_.orders().front();
  EXPECT_EQ(o.word & 0xFF000000u, 0x24000000u);
  EXPECT_EQ(o.jobId, "localhost." + std::to_string(n));
  EXPECT_EQ(o.steps, 1);
  EXPECT_TRUE(run_.awaitLog("JOB_START: Step " + step + " on (1) servers:"));
  EXPECT_TRUE(run_.awaitLog("JOB_START: Step " + step + " accepted by the startd on localhost."));

  // The step is no longer idle: a second order is refused and the central manager asked to
  // collect the jobs again.
  int resets = cm_.count(22);
  EXPECT_EQ(jobStart(run_.stream, step, 0, "localhost"), -1);
  EXPECT_TRUE(cm_.awaitNumber(22, resets + 1));
  EXPECT_EQ(run_.stop(), 0);
}

// Status reports are taken only for a known step, an active status and the step's own
// dispatch (or 0); each taken one reaches the state machine.
TEST_F(ScheddJobStart, StatusReportsAreCheckedBeforeTheyAreTaken) {
  int n = submitOne();
  std::string step = "localhost." + std::to_string(n) + ".0";
  ASSERT_EQ(jobStart(run_.stream, step, 0, "localhost"), 1) << run_.log();
  // Every taken report passes the state machine's one decision point.
  const std::string reached = "JOB_STATUS: Step " + step + " has current state";
  struct {
    const char* name;
    std::string id;
    int dispatch, code, answer;
    std::string logged;
  } cases[] = {
      {"unknown step", "localhost.999.0", 1800000000, Status::RUNNING, -1,
       "Could not find corresponding ScheddStep for localhost.999.0"},
      {"other dispatch", step, 1700000000, Status::RUNNING, -1, "does not match the step dispatch time"},
      {"its dispatch", step, 1800000000, Status::RUNNING, 1, reached},
      // 9, a code no state acts upon: taken and stored, the step stays, and the machine's
      // status is now a terminated one.
      {"dispatch 0", step, 0, 9, 1, reached},
      {"terminated already", step, 0, Status::RUNNING, -1, "is already terminated"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = ScheddRunner::countIn(run_.log(), c.logged);
    EXPECT_EQ(jobStatus(run_.stream, c.id, c.dispatch, c.code), c.answer);
    EXPECT_TRUE(run_.awaitLog(c.logged, before + 1)) << run_.log();
  }
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), reached), 2);
}

// The startd's reject of a dispatched step: the schedd takes the step back to Idle and tells
// the central manager with the dispatch time of that dispatch and the rejecting machine (a
// report without them is dropped there, and the step would stay on its machine).
// No reject limit: the scripted central manager does not answer the hold a limit would ask.
class ScheddJobStartNoRejectLimit : public ScheddJobStart {
 protected:
  std::string extraConfig() const override { return "MAX_REJECTS = -1\n"; }
};

TEST_F(ScheddJobStartNoRejectLimit, ARejectIsReportedWithItsDispatchTimeAndMachine) {
  int n = submitOne();
  std::string step = "localhost." + std::to_string(n) + ".0";
  ASSERT_EQ(jobStart(run_.stream, step, 0, "localhost"), 1) << run_.log();
  ASSERT_TRUE(startd_.awaitOrders(1)) << run_.log();
  EXPECT_EQ(jobStatus(run_.stream, step, 1800000000, Status::REJECTED), 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(11)) << run_.log();
  int seen = 0;
  for (const CmRecord& r : cm_.records())
    if (r.number == 11) {
      seen++;
      EXPECT_EQ(r.stepId, step);
      EXPECT_EQ(r.dispatch, 1800000000);
      EXPECT_EQ(r.machine, "localhost");
    }
  EXPECT_EQ(seen, 1);
  // Idle again: the central manager may start it anew.
  EXPECT_EQ(jobStart(run_.stream, step, 0, "localhost"), 1) << run_.log();
  EXPECT_EQ(run_.stop(), 0);
}

TEST_F(ScheddJobStart, UnknownStepIsRefusedAndReportedRemoved) {
  EXPECT_EQ(jobStart(run_.stream, "localhost.404.0", 0, "localhost"), -1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(8)) << run_.log();
  EXPECT_EQ(cm_.records().back().stepId, "localhost.404.0");
  EXPECT_TRUE(startd_.orders().empty());
}

}  // namespace
