// End to end on three machines: each machine's startd is its own fake on its own loopback
// address (127.0.0.2 to 127.0.0.4, one port), and each machine's reports come from that
// address, so the schedd tells the machines apart as it would real ones. A parallel step
// starts once every machine is ready, runs on its first machine, completes there and then on
// the others; a reject from one machine vacates the others and sends the step back idle.
#include <gtest/gtest.h>

#include <memory>

#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/testing/ScheddStartdFakes.h"

using namespace schedd_test;

namespace {

const char* const kMachines[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr int kDispatch = 1800000000;

// The calls made in its scope leave from a machine's own address.
class FromMachine {
 public:
  explicit FromMachine(const char* address) { FileDesc::setBindHost(address); }
  ~FromMachine() { FileDesc::setBindHost(""); }
  FromMachine(const FromMachine&) = delete;
  FromMachine& operator=(const FromMachine&) = delete;
};

class ScheddMultiMachineRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // One port for every startd, as the schedd has one STARTD_STREAM_PORT.
    const int port = freePort();
    for (const char* m : kMachines) {
      startds_.push_back(std::make_unique<ScriptedStartd>(m, port));
      ASSERT_EQ(startds_.back()->port(), port) << "cannot listen on " << m;
    }
    std::string admin = "localhost: type = machine\n";
    for (const char* m : kMachines) admin += std::string(m) + ": type = machine\n";
    writeFile(run_.dir / "admin", admin);
    run_.configure(&cm_, "STARTD_STREAM_PORT = " + std::to_string(port) + "\nQORVA_ADMIN = root\n");
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  void TearDown() override {
    if (run_.pid > 0) {  // unless the test stopped it
      EXPECT_EQ(run_.stop(), 0) << run_.log();
    }
  }

  // Submits a job of one step; its step id.
  std::string submitOne() {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, 1, 1);
    ArrivalScript script;
    script.files = {"#!/bin/sh\n"};
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    job->rel_ref("test");
    EXPECT_TRUE(cm_.awaitNumber(7)) << run_.log();
    return "localhost." + std::to_string(n) + ".0";
  }
  // The report of machine i, from its own address; the answer.
  int report(int i, const std::string& step, int code, int exitStatus = 0) {
    FromMachine from(kMachines[i]);
    return reportStatus(run_.stream, step, i == 0 ? kDispatch : 0, code, exitStatus);
  }
  // Whether the schedd logged that step was in state when machine i's report came.
  bool sawStateAt(const std::string& step, const char* state, int i, int n = 1) {
    return run_.awaitLog(
        "JOB_STATUS: Step " + step + " has current state (" + state + ") on server (" + kMachines[i] + ")", n);
  }
  // Dispatches a parallel step on the three machines and brings it to Running.
  void runParallel(const std::string& step) {
    ASSERT_EQ(dispatchStep(run_.stream, step, 0, {kMachines[0], kMachines[1], kMachines[2]}, Step::PARALLEL, kDispatch),
              1)
        << run_.log();
    for (auto& s : startds_) ASSERT_TRUE(s->awaitOrder(3)) << run_.log();
    for (int i = 0; i < 3; i++) ASSERT_EQ(report(i, step, Status::READY), 1) << run_.log();
    ASSERT_TRUE(startds_[0]->awaitOrder(64)) << run_.log();
    ASSERT_EQ(report(0, step, Status::RUNNING), 1) << run_.log();
    ASSERT_TRUE(cm_.awaitNumber(9)) << run_.log();
  }
  CmRecord lastOf(int number) {
    CmRecord found;
    for (const CmRecord& r : cm_.records())
      if (r.number == number) found = r;
    return found;
  }

  FakeCentralManager cm_;
  std::vector<std::unique_ptr<ScriptedStartd>> startds_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
};

TEST_F(ScheddMultiMachineRoad, ParallelStepRunsOnItsFirstMachineAndCompletesOnAll) {
  const std::string step = submitOne();
  ASSERT_EQ(dispatchStep(run_.stream, step, 0, {kMachines[0], kMachines[1], kMachines[2]}, Step::PARALLEL, kDispatch),
            1)
      << run_.log();
  // Every startd is asked to start the step, at its own address.
  const std::string job = step.substr(0, step.rfind('.'));
  for (auto& s : startds_) {
    ASSERT_TRUE(s->awaitOrder(3)) << run_.log();
    StartdOrder start = s->orders().front();
    EXPECT_EQ(start.word, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
    EXPECT_EQ(start.jobId, job);
    EXPECT_EQ(start.stepId, step);
    EXPECT_EQ(start.steps, 1);
  }

  // Ready everywhere: Starting, and one InitiateExec, to the first machine only.
  for (int i = 0; i < 3; i++) ASSERT_EQ(report(i, step, Status::READY), 1) << run_.log();
  ASSERT_TRUE(startds_[0]->awaitOrder(64)) << run_.log();

  // Running on the second machine does not make the step run; on the first one it does.
  ASSERT_EQ(report(1, step, Status::RUNNING), 1) << run_.log();
  ASSERT_TRUE(sawStateAt(step, "Starting", 1)) << run_.log();
  ASSERT_EQ(report(0, step, Status::RUNNING), 1) << run_.log();
  EXPECT_TRUE(sawStateAt(step, "Starting", 0)) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(9)) << run_.log();
  EXPECT_EQ(lastOf(9).stepId, step);
  EXPECT_EQ(startds_[0]->count(64), 1);
  EXPECT_EQ(startds_[1]->count(64), 0);
  EXPECT_EQ(startds_[2]->count(64), 0);

  // The step's credential goes to a machine of the step, not to another machine of the cluster.
  std::string user;
  {
    FromMachine from(kMachines[1]);
    EXPECT_TRUE(askForCredential(run_.stream, step, &user)) << run_.log();
  }
  EXPECT_EQ(user, "root");
  user.clear();
  EXPECT_FALSE(askForCredential(run_.stream, step, &user));
  EXPECT_TRUE(run_.awaitLog("SEND_CREDENTIALS: Unable to find step " + step + " requested by localhost."))
      << run_.log();

  // The first machine completes: the two others are told to complete the step.
  ASSERT_EQ(report(0, step, Status::COMPLETED, 3 << 8), 1) << run_.log();
  EXPECT_TRUE(run_.awaitLog("handleCompletion: Send CompleteJobCmd for step " + step + " to 2 machines."))
      << run_.log();
  ASSERT_TRUE(startds_[1]->awaitOrder(89)) << run_.log();
  ASSERT_TRUE(startds_[2]->awaitOrder(89)) << run_.log();
  EXPECT_EQ(startds_[0]->count(89), 0);
  EXPECT_EQ(cm_.count(10), 0);

  // Their completion completes the step: JobCompleted, and every startd removes its files.
  ASSERT_EQ(report(1, step, Status::COMPLETED), 1) << run_.log();
  ASSERT_EQ(report(2, step, Status::COMPLETED), 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(10)) << run_.log();
  EXPECT_EQ(lastOf(10).stepId, step);
  for (auto& s : startds_) EXPECT_TRUE(s->awaitOrder(17)) << run_.log();
  EXPECT_EQ(cm_.count(10), 1);

  // The job has left.
  auto* p = new QueryParms;
  p->get_ref("test");
  p->flags = 0x1;
  p->setUid(0);
  p->setUserName("root");
  EXPECT_TRUE(eventually([&] { return queryJobs(run_.stream, p).jobs.empty(); })) << run_.log();
  p->rel_ref("test");
}

TEST_F(ScheddMultiMachineRoad, RejectFromOneMachineVacatesTheOthersAndTheStepGoesIdle) {
  const std::string step = submitOne();
  runParallel(step);

  // The third machine rejects the running step: the two others are vacated.
  ASSERT_EQ(report(2, step, Status::REJECTED), 1) << run_.log();
  ASSERT_TRUE(startds_[0]->awaitOrder(56)) << run_.log();
  ASSERT_TRUE(startds_[1]->awaitOrder(56)) << run_.log();
  EXPECT_EQ(startds_[2]->count(56), 0);
  EXPECT_EQ(cm_.count(11), 0);

  // Once both have let go, the step is idle again and the central manager hears who rejected.
  ASSERT_EQ(report(0, step, Status::VACATED), 1) << run_.log();
  ASSERT_EQ(report(1, step, Status::VACATED), 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(11)) << run_.log();
  const CmRecord rejected = lastOf(11);
  EXPECT_EQ(rejected.stepId, step);
  EXPECT_EQ(rejected.machine, kMachines[2]);
  for (auto& s : startds_) EXPECT_TRUE(s->awaitOrder(17)) << run_.log();
  EXPECT_EQ(cm_.count(10), 0);
  EXPECT_EQ(cm_.count(8), 0);
}

// Purge (71) by root of hosts, as the control command sends it; the answer (-99 when none).
int purgeAsRoot(int port, const std::vector<std::string>& hosts) {
  auto* p = new CtlParms(CMD_FROM_ADMIN);
  p->get_ref("purgeAsRoot");
  p->setUid(0);
  p->setUserName("root");
  for (const std::string& h : hosts) p->hostList.push_back(h.c_str());
  int answer = -99;
  converse(port, 71, [&](QvStream& s) {
    s.encode();
    Element* e = p;
    if (!s.route(e) || !s.endofrecord(1)) return 0;
    return recv_ack(s, answer) ? 1 : 0;
  });
  p->rel_ref("purgeAsRoot");
  return answer;
}

// A vacate retried without end at a startd that closes every connection is dropped by a purge
// of that machine: the dropped order feeds the step back as vacated, the purge's own vacate
// gives up after four tries, and from then on the machine gets no more connections.
TEST_F(ScheddMultiMachineRoad, PurgeDropsTheEndlessVacateOfAClosingStartdAndGivesUpItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator of this configuration is root";
  const std::string step = submitOne();
  runParallel(step);
  ScriptedStartd& closing = *startds_[1];
  closing.answer(56, ScriptedStartd::kClose);

  ASSERT_EQ(report(2, step, Status::REJECTED), 1) << run_.log();
  const std::string retrying = "VACATE_FRGN_JOB: Step " + step + " retrying vacate request to " + kMachines[1] + ".";
  ASSERT_TRUE(run_.awaitLog(retrying, 2)) << run_.log();
  ASSERT_TRUE(closing.awaitOrder(56, 2)) << run_.log();

  EXPECT_EQ(purgeAsRoot(run_.stream, {kMachines[1], kMachines[0]}), 1) << run_.log();
  EXPECT_TRUE(run_.awaitLog("VACATE_FRGN_JOB: Calling purgeIdle for step " + step + ".")) << run_.log();
  const std::string gaveUp =
      "VACATE_FRGN_JOB: Step " + step + " cannot contact Startd on " + kMachines[1] + ". Purging vacate request.";
  ASSERT_TRUE(run_.awaitLog(gaveUp)) << run_.log();
  const std::string log = run_.log();
  const size_t first = log.find(std::string("PURGE: Purging machine ") + kMachines[1] + ".");
  const size_t second = log.find(std::string("PURGE: Purging machine ") + kMachines[0] + ".");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  const int atGivingUp = closing.count(56);
  // Four tries of the purge's own vacate after the machine's orders were dropped.
  const size_t purged = log.find(std::string("PURGE: All transactions to machine ") + kMachines[1] + " are purged.");
  ASSERT_NE(purged, std::string::npos);
  EXPECT_EQ(ScheddRunner::countIn(log.substr(purged),
                                  "VACATE_FRGN_JOB: Step " + step + " enqueued to Startd on " + kMachines[1] + "."),
            4);

  // The first machine lets go, which ends the step's vacate; the closing machine hears nothing
  // more, up to the schedd's end.
  ASSERT_EQ(report(0, step, Status::VACATED), 1) << run_.log();
  EXPECT_EQ(run_.stop(), 0) << run_.log();
  // The schedd's own hold after the reject was sent or let go before the end: every thread
  // had ended, so main returned.
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "the process ends at once"), 0) << run_.log();
  EXPECT_EQ(closing.count(56), atGivingUp);
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), gaveUp), 1);
}

// A step on two machines whose adapters serve two protocols: the schedd builds one table per
// protocol with every machine's windows in task order, and each startd's JobStart carries both.
TEST_F(ScheddMultiMachineRoad, JobStartCarriesEveryMachinesSwitchTablesToEachStartd) {
  const std::string step = submitOne();
  auto usage = [](const char* adapter, const char* protocol, int lid, int window) {
    QvWindowUsage u;
    u.adapter = adapter;
    u.protocol = protocol;
    u.networkId = 77;
    u.logicalId = lid;
    u.tasks = 1;
    u.windows = {window};
    return u;
  };
  ASSERT_EQ(dispatchStep(run_.stream, step, 0, {kMachines[0], kMachines[1]}, Step::PARALLEL, kDispatch, 0,
                         [&](Step* st) {
                           Status* m0 = st->machineStatusList.at(0);
                           Status* m1 = st->machineStatusList.at(1);
                           addWindowUsage(*m0, usage("sn0", "MPI", 1, 4));
                           addWindowUsage(*m0, usage("sn1", "ZCOM", 3, 9));
                           addWindowUsage(*m1, usage("sn0", "MPI", 2, 6));
                           addWindowUsage(*m1, usage("sn1", "ZCOM", 4, 8));
                         }),
            1)
      << run_.log();
  struct Expected {
    int protocol;
    int windows[2];
    int lids[2];
  };
  const Expected expected[] = {{QvSwitchTable::MPI, {4, 6}, {1, 2}}, {QvSwitchTable::ZCOM, {9, 8}, {3, 4}}};
  for (int m = 0; m < 2; m++) {
    ASSERT_TRUE(startds_[m]->awaitOrder(3)) << run_.log();
    StartdOrder start = startds_[m]->orders().front();
    EXPECT_EQ(start.stepId, step);
    ASSERT_EQ(start.switchTables.size(), 2u) << "machine " << m;
    for (int t = 0; t < 2; t++) {
      QvSwitchTable table;
      ASSERT_TRUE(QvSwitchTable::parse(start.switchTables[t].c_str(), table)) << start.switchTables[t];
      EXPECT_EQ(table.protocol, expected[t].protocol) << "machine " << m << " table " << t;
      ASSERT_EQ(table.entries.size(), 2u) << start.switchTables[t];
      for (int e = 0; e < 2; e++) {
        EXPECT_EQ(table.entries[e].task, e) << start.switchTables[t];
        EXPECT_EQ(table.entries[e].window, expected[t].windows[e]) << start.switchTables[t];
        EXPECT_EQ(table.entries[e].logicalId, expected[t].lids[e]) << start.switchTables[t];
        EXPECT_EQ(table.entries[e].networkId, 77u) << start.switchTables[t];
      }
    }
  }
  // The third machine is not of the step and is told nothing.
  EXPECT_EQ(startds_[2]->count(3), 0);
}

}  // namespace
