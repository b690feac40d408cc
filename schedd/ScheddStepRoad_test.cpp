// End to end: a step the central manager dispatches is started on its machine, served to
// the startd and the starter, followed through its status reports to its completion, and
// its job ends: spool files and queue entry gone, no longer answered by a query.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qvapi/model/StepVars.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/testing/ScheddStartdFakes.h"

using namespace schedd_test;

namespace {

std::string key6(int n) {
  char b[16];
  snprintf(b, sizeof b, "job%06d", n);
  return b;
}

bool exists(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0;
}

// A query of the test's own user (the connection's identity) with flags and lists.
QueryParms* myQuery(int flags) {
  auto* p = new QueryParms;
  p->get_ref("myQuery");
  p->flags = flags;
  p->setUid(static_cast<int>(getuid()));
  struct passwd* pw = getpwuid(getuid());
  p->setUserName(pw != nullptr ? pw->pw_name : "");
  return p;
}

class ScheddStepRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.configure(&cm_, "STARTD_STREAM_PORT = " + std::to_string(startd_.port()) + "\n");
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
  }
  // Submits a job of one step with one executable; its number.
  int submitOne(const std::string& exe) {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, 1, 1);
    ArrivalScript script;
    script.files = {exe};
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    job->rel_ref("test");
    EXPECT_TRUE(cm_.awaitNumber(7, ++jobs_)) << run_.log();
    return n;
  }
  QueryAnswer queryAll() {
    QueryParms* p = myQuery(0x1);
    QueryAnswer a = queryJobs(run_.stream, p);
    p->rel_ref("test");
    return a;
  }
  CmRecord lastOf(int number) {
    CmRecord found;
    for (const CmRecord& r : cm_.records())
      if (r.number == number) found = r;
    return found;
  }

  FakeCentralManager cm_;
  ScriptedStartd startd_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  int jobs_ = 0;
};

TEST_F(ScheddStepRoad, SerialBatchStepRunsCompletesAndItsJobLeaves) {
  const std::string exe = "#!/bin/sh\necho the step\n";
  int n = submitOne(exe);
  const std::string job = "localhost." + std::to_string(n);
  const std::string step = job + ".0";
  const std::string spooled = run_.spool(key6(n) + ".ickpt.0");
  ASSERT_TRUE(exists(spooled));

  ASSERT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}), 1) << run_.log();
  ASSERT_TRUE(startd_.awaitOrder(3)) << run_.log();
  StartdOrder start = startd_.orders().front();
  EXPECT_EQ(start.word, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
  EXPECT_EQ(start.jobId, job);
  EXPECT_EQ(start.stepId, step);
  EXPECT_TRUE(run_.awaitLog("JOB_START: Step " + step + " accepted by the startd on localhost."));

  // The startd and the starter get what they ask for.
  Job* got = nullptr;
  EXPECT_EQ(askForJob(run_.stream, 115, step, &got), 1) << run_.log();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got->id().c_str()), job);
  got->rel_ref("test");
  EXPECT_EQ(askForJob(run_.stream, 88, step, &got), 1) << run_.log();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->stepList().size(), 1);
  got->rel_ref("test");
  std::string bytes;
  EXPECT_EQ(askForExecutable(run_.stream, step, &bytes, run_.dir / "peer"), 1) << run_.log();
  EXPECT_EQ(bytes, exe);
  std::string user;
  EXPECT_TRUE(askForCredential(run_.stream, step, &user)) << run_.log();
  EXPECT_EQ(user, "root");
  // A step nobody knows gets nothing.
  EXPECT_EQ(askForJob(run_.stream, 115, job + ".7", &got), 0);
  EXPECT_EQ(got, nullptr);

  // The query sees the job while it runs.
  QueryAnswer a = queryAll();
  EXPECT_EQ(a.ending, 9);
  ASSERT_EQ(a.jobs.size(), 1u);
  EXPECT_EQ(a.jobs[0], job);

  // 2: ready, the step is Starting and a serial step gets no InitiateExec.
  EXPECT_EQ(reportStatus(run_.stream, step, 1800000000, Status::READY), 1);
  EXPECT_TRUE(run_.awaitLog("Step " + step + " has current state (Pending)"));
  // 4: running, JobStarted to the central manager.
  EXPECT_EQ(reportStatus(run_.stream, step, 1800000000, Status::RUNNING), 1);
  ASSERT_TRUE(cm_.awaitNumber(9)) << run_.log();
  EXPECT_EQ(lastOf(9).stepId, step);
  EXPECT_EQ(startd_.count(64), 0);

  // 11 with an exit status: JobCompleted with that code, the startd told to remove its files.
  Status probe;
  probe.exitStatus(3 << 8);
  EXPECT_EQ(reportStatus(run_.stream, step, 0, Status::COMPLETED, 3 << 8), 1);
  ASSERT_TRUE(cm_.awaitNumber(10)) << run_.log();
  EXPECT_EQ(lastOf(10).stepId, step);
  EXPECT_EQ(lastOf(10).code, probe.exitStatus());
  ASSERT_TRUE(startd_.awaitOrder(17)) << run_.log();

  // The job ends: spool file and queue entry gone, the query no longer shows it.
  EXPECT_TRUE(eventually([&] { return !exists(spooled); })) << run_.log();
  EXPECT_TRUE(eventually([&] { return queryAll().jobs.empty(); })) << run_.log();
  EXPECT_EQ(queryAll().ending, 9);
  EXPECT_EQ(cm_.count(10), 1);
  EXPECT_EQ(run_.stop(), 0);

  // Restarted on the same spool, the job is not read back.
  ASSERT_TRUE(run_.start()) << run_.log();
  EXPECT_TRUE(queryAll().jobs.empty());
  EXPECT_EQ(run_.stop(), 0);
}

// SendExecutable answers 0 and sends nothing once the spooled file is gone.
TEST_F(ScheddStepRoad, MissingExecutableIsAnsweredZero) {
  int n = submitOne("x");
  const std::string step = "localhost." + std::to_string(n) + ".0";
  ASSERT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}), 1) << run_.log();
  ASSERT_EQ(unlink(run_.spool(key6(n) + ".ickpt.0").c_str()), 0);
  std::string bytes = "untouched";
  EXPECT_EQ(askForExecutable(run_.stream, step, &bytes, run_.dir / "peer"), 0) << run_.log();
  EXPECT_EQ(bytes, "untouched");
  EXPECT_TRUE(run_.awaitLog("SEND_EXECUTABLE: Step " + step + " cannot find executable."));
  EXPECT_EQ(run_.stop(), 0);
}

// JobFlags (4) and JobPrio (5): a known step is answered 1 and keeps the value across a
// restart; an unknown one is answered 1 and reported removed.
TEST_F(ScheddStepRoad, FlagsAndPriorityAreStoredAndUnknownStepsReportedRemoved) {
  int n = submitOne("x");
  const std::string step = "localhost." + std::to_string(n) + ".0";
  EXPECT_EQ(cmOrder(run_.stream, 4, {step}, {Step::USER_HOLD | Step::IMMEDIATE}), 1) << run_.log();
  EXPECT_EQ(cmOrder(run_.stream, 5, {step}, {77}), 1) << run_.log();
  for (int number : {4, 5}) {
    SCOPED_TRACE(number);
    int removed = cm_.count(8);
    EXPECT_EQ(cmOrder(run_.stream, number, {"localhost.999.0"}, {1}), 1);
    ASSERT_TRUE(cm_.awaitNumber(8, removed + 1)) << run_.log();
    EXPECT_EQ(lastOf(8).stepId, "localhost.999.0");
  }
  EXPECT_EQ(run_.stop(), 0);
  ASSERT_TRUE(run_.start()) << run_.log();
  QueryAnswer a = queryAll();
  ASSERT_EQ(a.flags.size(), 1u);
  EXPECT_EQ(a.flags[0], Step::USER_HOLD | Step::IMMEDIATE);
  EXPECT_EQ(a.priorities[0], 77);
  EXPECT_EQ(run_.stop(), 0);
}

// MachineFailure (2): the failed machine gets code 14 and the message, the step is vacated
// (here: not restartable, so removed); an unknown host is refused and a machine already
// terminated has nothing to change.
TEST_F(ScheddStepRoad, MachineFailureMarksTheMachineAndVacatesTheStep) {
  int n = submitOne("x");
  const std::string step = "localhost." + std::to_string(n) + ".0";
  ASSERT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}), 1) << run_.log();
  EXPECT_EQ(reportStatus(run_.stream, step, 0, Status::RUNNING), 1);
  ASSERT_TRUE(cm_.awaitNumber(9)) << run_.log();
  EXPECT_EQ(machineFailure(run_.stream, step, {"nohost.example"}), -1) << run_.log();
  EXPECT_TRUE(run_.awaitLog("MACH_FAILURE: Machine nohost.example, is not allocated to job step " + step + "."));
  EXPECT_EQ(machineFailure(run_.stream, step, {"localhost"}), 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(8)) << run_.log();
  EXPECT_EQ(lastOf(8).stepId, step);
  EXPECT_EQ(machineFailure(run_.stream, "localhost.999.0", {"localhost"}), -1);
  EXPECT_EQ(run_.stop(), 0);
}

// JobTerminate (133) type 0 removes a dispatched step: the startd gets KillJob (53).
TEST_F(ScheddStepRoad, TerminateRemovesAndCompleteJobOfABatchJobIsRefused) {
  int n = submitOne("x");
  const std::string job = "localhost." + std::to_string(n);
  const std::string step = job + ".0";
  ASSERT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}), 1) << run_.log();
  ASSERT_TRUE(startd_.awaitOrder(3)) << run_.log();
  // CompleteJob may end only an interactive job.
  EXPECT_EQ(cmOrder(run_.stream, 89, {job}, {0}), -1);
  EXPECT_TRUE(run_.awaitLog("CompleteJobCmd: Job " + job + " is not interactive"));
  EXPECT_EQ(cmOrder(run_.stream, 133, {step, "qvtest"}, {0}), 1) << run_.log();
  ASSERT_TRUE(startd_.awaitOrder(53)) << run_.log();
  // The startd reports the step removed there: the step and its job end.
  EXPECT_EQ(reportStatus(run_.stream, step, 0, Status::REMOVED), 1);
  ASSERT_TRUE(cm_.awaitNumber(8)) << run_.log();
  EXPECT_TRUE(eventually([&] { return queryAll().jobs.empty(); })) << run_.log();
  EXPECT_EQ(run_.stop(), 0);
}

// An interactive step runs once its machine is ready, without InitiateExec; its process is
// told on the job's notification port, and an unreachable one is given up after three tries.
TEST_F(ScheddStepRoad, InteractiveStepRunsAndAnUnreachableProcessIsGivenUp) {
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit_->getJobid(host, n));
  QmJob* job = arrivingJob("localhost", n, 1, 1, Job::INTERACTIVE);
  const int port = freePort();  // nobody listens there
  job->commandPort = port;
  ArrivalScript script;
  script.files = {"x"};
  ASSERT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
  job->rel_ref("test");
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  const std::string step = "localhost." + std::to_string(n) + ".0";
  ASSERT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}), 1) << run_.log();
  EXPECT_EQ(reportStatus(run_.stream, step, 0, Status::READY), 1);
  ASSERT_TRUE(cm_.awaitNumber(9)) << run_.log();
  EXPECT_EQ(startd_.count(64), 0);
  EXPECT_TRUE(run_.awaitLog("API_EVENT: Maximum retries exceeded for step " + step + " on localhost to port " +
                            std::to_string(port) + ". Cancelling notification."))
      << run_.log();
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "API_EVENT: Step " + step + " cannot notify API"), 2);
  EXPECT_EQ(run_.stop(), 0);
}

// A restart after kill -9 checks the running step with its startd (VerifyJob 55) and has the
// startd remove the files of the completed one; a startd that no longer knows the running
// step makes it end (here: not restartable, so removed), and the job then ends once.
TEST_F(ScheddStepRoad, RestartVerifiesRunningStepsWithTheirStartds) {
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit_->getJobid(host, n));
  QmJob* job = arrivingJob("localhost", n, 2, 2);
  ArrivalScript script;
  script.files = {"a", "b"};
  ASSERT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
  job->rel_ref("test");
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  const std::string jobId = "localhost." + std::to_string(n);
  const std::string s0 = jobId + ".0", s1 = jobId + ".1";
  ASSERT_EQ(dispatchStep(run_.stream, s0, 0, {"localhost"}), 1) << run_.log();
  EXPECT_EQ(reportStatus(run_.stream, s0, 0, Status::RUNNING), 1);
  // Each report comes on its own connection and is answered before it is applied: the next
  // one waits until this one reached the central manager, or it could be applied first.
  ASSERT_TRUE(cm_.awaitNumber(9)) << run_.log();
  EXPECT_EQ(reportStatus(run_.stream, s0, 0, Status::COMPLETED), 1);
  ASSERT_TRUE(cm_.awaitNumber(10)) << run_.log();
  ASSERT_EQ(dispatchStep(run_.stream, s1, 1, {"localhost"}), 1) << run_.log();
  EXPECT_EQ(reportStatus(run_.stream, s1, 0, Status::RUNNING), 1);
  ASSERT_TRUE(cm_.awaitNumber(9, 2)) << run_.log();

  struct {
    const char* name;
    int answer;
  } rounds[] = {{"the startd knows the step", 1}, {"the startd has lost it", 0}};
  for (auto& r : rounds) {
    SCOPED_TRACE(r.name);
    startd_.answer(55, r.answer);
    int verifies = startd_.count(55), removals = startd_.count(17);
    kill(run_.pid, SIGKILL);
    waitpid(run_.pid, nullptr, 0);
    run_.pid = -1;
    ASSERT_TRUE(run_.start()) << run_.log();
    ASSERT_TRUE(startd_.awaitOrder(55, verifies + 1)) << run_.log();
    ASSERT_TRUE(startd_.awaitOrder(17, removals + 1)) << run_.log();
    StartdOrder v;
    for (const StartdOrder& o : startd_.orders())
      if (o.number == 55) v = o;
    EXPECT_EQ(v.stepId, s1);
    EXPECT_EQ(v.dispatch, 1800000000);
  }
  // Lost: the running step ends as removed and the job, all of whose steps ended, leaves.
  ASSERT_TRUE(cm_.awaitNumber(8)) << run_.log();
  EXPECT_EQ(lastOf(8).stepId, s1);
  EXPECT_TRUE(eventually([&] { return queryAll().jobs.empty(); })) << run_.log();
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "TERMINATE_JOB: Job " + jobId + " is terminating."), 1);
  EXPECT_EQ(run_.stop(), 0) << fileText(run_.dir / "stderr");
}

// The checkpoint file list: one line per completed checkpointing step, owned by the
// administrative account; a name with a line end in it is left out.
TEST_F(ScheddStepRoad, CompletedCheckpointingStepsAreListedOneNamePerLine) {
  run_.configure(&cm_, "STARTD_STREAM_PORT = " + std::to_string(startd_.port()) + "\nCKPT_CLEANUP_INTERVAL = 3600\n");
  EXPECT_EQ(run_.stop(), 0);
  ASSERT_TRUE(run_.start()) << run_.log();
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit_->getJobid(host, n));
  QmJob* job = arrivingJob("localhost", n, 2, 2);
  const char* files[] = {"good.ckpt", "bad\nname"};
  for (int i = 0; i < 2; i++) {
    StepVars& v = job->stepList().step(i)->stepVars();
    v.checkpoint = StepVars::CHECKPOINT_YES;
    v.ckptDir = "/ckpt";
    v.ckptFile = files[i];
  }
  ArrivalScript script;
  script.files = {"a", "b"};
  ASSERT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
  job->rel_ref("test");
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  for (int i = 0; i < 2; i++) {
    const std::string step = "localhost." + std::to_string(n) + "." + std::to_string(i);
    auto ckpt = [&](Step* st) {
      st->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
      st->stepVars().ckptDir = "/ckpt";
      st->stepVars().ckptFile = files[i];
    };
    ASSERT_EQ(dispatchStep(run_.stream, step, i, {"localhost"}, Step::SERIAL, 1800000000, 0, ckpt), 1) << run_.log();
    EXPECT_EQ(reportStatus(run_.stream, step, 0, Status::RUNNING), 1);
    EXPECT_EQ(reportStatus(run_.stream, step, 0, Status::COMPLETED), 1);
    ASSERT_TRUE(cm_.awaitNumber(10, i + 1)) << run_.log();
  }
  EXPECT_TRUE(run_.awaitLog("holds a line end; not recorded."));
  EXPECT_EQ(fileText(run_.spool("ckpt_file_list")), "/ckpt/good.ckpt\n");
  EXPECT_EQ(run_.stop(), 0);
}

// A startd that refuses the start (-1 already dispatched, 0 cannot start) has the step
// rejected on its machine: it goes back to idle and the central manager hears JobRejected
// naming that machine, with the reason in the machine's messages.
TEST_F(ScheddStepRoad, StartRefusedByTheStartdRejectsTheStep) {
  struct {
    const char* name;
    int answer;
    const char* reason;
  } cases[] = {{"already dispatched", -1, "was already dispatched on localhost."},
               {"cannot start", 0, "Startd on localhost is unable to start job step"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    startd_.answer(3, c.answer);
    int n = submitOne("x");
    const std::string step = "localhost." + std::to_string(n) + ".0";
    int rejected = cm_.count(11);
    ASSERT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}), 1) << run_.log();
    ASSERT_TRUE(cm_.awaitNumber(11, rejected + 1)) << run_.log();
    EXPECT_EQ(lastOf(11).stepId, step);
    EXPECT_EQ(lastOf(11).machine, "localhost");
    EXPECT_TRUE(run_.awaitLog(c.reason)) << run_.log();
    // Idle again: the central manager may start it anew.
    startd_.answer(3, 1);
    int starts = startd_.count(3);
    EXPECT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}), 1) << run_.log();
    EXPECT_TRUE(startd_.awaitOrder(3, starts + 1));
  }
  EXPECT_EQ(run_.stop(), 0);
}

// A step dispatched before starts again only when its restart variable is set; otherwise it
// is answered -1 and ended as not restartable (JobRemoved).
TEST_F(ScheddStepRoad, ADispatchedStepStartsAgainOnlyWhenRestartable) {
  int n = submitOne("x");
  const std::string step = "localhost." + std::to_string(n) + ".0";
  auto restartable = [](Step* st) { st->stepVars().flags |= StepVars::RESTART; };
  // It runs once, its machine fails, and being restartable it goes back to idle (JobVacated).
  ASSERT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}, Step::SERIAL, 1800000000, 0, restartable), 1);
  EXPECT_EQ(reportStatus(run_.stream, step, 0, Status::RUNNING), 1);
  ASSERT_TRUE(cm_.awaitNumber(9)) << run_.log();
  EXPECT_EQ(machineFailure(run_.stream, step, {"localhost"}), 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(12)) << run_.log();
  // The report names the run that ended (the central manager ignores one for another dispatch).
  EXPECT_EQ(lastOf(12).dispatch, 1800000000);
  // Restartable: started again.
  int starts = startd_.count(3);
  EXPECT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}, Step::SERIAL, 1800000001, 0, restartable), 1);
  EXPECT_TRUE(startd_.awaitOrder(3, starts + 1));
  EXPECT_EQ(reportStatus(run_.stream, step, 0, Status::RUNNING), 1);
  ASSERT_TRUE(cm_.awaitNumber(9, 2)) << run_.log();
  EXPECT_EQ(machineFailure(run_.stream, step, {"localhost"}), 1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(12, 2)) << run_.log();
  EXPECT_EQ(lastOf(12).dispatch, 1800000001);
  // Not restartable this time: refused and ended.
  EXPECT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}, Step::SERIAL, 1800000002), -1) << run_.log();
  ASSERT_TRUE(cm_.awaitNumber(8)) << run_.log();
  EXPECT_TRUE(run_.awaitLog("COMPLETE_NONRESTARTABLE_JOB: Step " + step + " Completing."));
  EXPECT_TRUE(eventually([&] { return queryAll().jobs.empty(); })) << run_.log();
  EXPECT_EQ(run_.stop(), 0);
}

// A NO_ALLOCATE step is answered 1 and no startd hears of it.
TEST_F(ScheddStepRoad, NoAllocateStepIsAcceptedWithoutStartdOrders) {
  int n = submitOne("x");
  const std::string step = "localhost." + std::to_string(n) + ".0";
  EXPECT_EQ(dispatchStep(run_.stream, step, 0, {"localhost"}, Step::SERIAL, 1800000000, Step::NO_ALLOCATE), 1);
  EXPECT_TRUE(run_.awaitLog("JOB_START: Step " + step + " starting remove for NO_ALLOCATE job."));
  EXPECT_EQ(startd_.count(3), 0);
  EXPECT_EQ(run_.stop(), 0);
}

// An interactive job ends only on its process's CompleteJob (89): while a step runs, the
// order is answered 0 and its machines get CompleteJob; a second one is refused while the
// first is under way, a wrong submission time is refused, and the job leaves when its last
// step has ended.
TEST_F(ScheddStepRoad, InteractiveJobEndsOnItsProcesssCompleteJob) {
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit_->getJobid(host, n));
  QmJob* job = arrivingJob("localhost", n, 2, 2, Job::INTERACTIVE);
  FakeApi api;
  job->commandPort = api.port();
  ArrivalScript script;
  script.files = {"a", "b"};
  ASSERT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
  job->rel_ref("test");
  ASSERT_TRUE(cm_.awaitNumber(7)) << run_.log();
  const std::string jobId = "localhost." + std::to_string(n);
  const std::string s0 = jobId + ".0", s1 = jobId + ".1";
  // Step 0 runs and completes: its process hears both, and the job stays for it.
  ASSERT_EQ(dispatchStep(run_.stream, s0, 0, {"localhost"}), 1) << run_.log();
  EXPECT_EQ(reportStatus(run_.stream, s0, 0, Status::READY), 1);
  ASSERT_TRUE(api.awaitEvents(1)) << run_.log();
  EXPECT_EQ(reportStatus(run_.stream, s0, 0, Status::COMPLETED), 1);
  ASSERT_TRUE(cm_.awaitNumber(10)) << run_.log();
  ASSERT_TRUE(api.awaitEvents(2)) << run_.log();
  std::vector<ApiEvent> ev = api.events();
  EXPECT_EQ(ev[0].jobId, jobId);
  EXPECT_EQ(ev[0].stepId, s0);
  EXPECT_EQ(ev[0].state, STATE_RUNNING);
  EXPECT_EQ(ev[1].stepId, s0);
  ASSERT_EQ(queryAll().jobs.size(), 1u);
  // Step 1 runs when the order comes.
  ASSERT_EQ(dispatchStep(run_.stream, s1, 1, {"localhost"}), 1) << run_.log();
  EXPECT_EQ(reportStatus(run_.stream, s1, 0, Status::READY), 1);
  ASSERT_TRUE(cm_.awaitNumber(9, 2)) << run_.log();

  EXPECT_EQ(cmOrder(run_.stream, 89, {jobId}, {12345}), -1) << "a wrong submission time";
  EXPECT_EQ(cmOrder(run_.stream, 89, {jobId}, {0}), 0) << run_.log();
  ASSERT_TRUE(startd_.awaitOrder(89)) << run_.log();
  EXPECT_EQ(cmOrder(run_.stream, 89, {jobId}, {0}), -1);
  EXPECT_TRUE(run_.awaitLog("CompleteJobCmd: Job " + jobId + " is in the process of being completed."));
  ASSERT_EQ(queryAll().jobs.size(), 1u) << "step 1 has not ended yet";
  EXPECT_EQ(reportStatus(run_.stream, s1, 0, Status::COMPLETED), 1);
  EXPECT_TRUE(eventually([&] { return queryAll().jobs.empty(); })) << run_.log();
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "TERMINATE_JOB: Job " + jobId + " is terminating."), 1);
  EXPECT_EQ(run_.stop(), 0) << fileText(run_.dir / "stderr");
}

}  // namespace
