// End to end: what recovery orders at start-up (here VerifyJob 55 for a step that was running
// when the schedd was killed) waits for the MUNGE authenticator and then reaches the startd
// at its first attempt; no connection is tried before the security set-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "schedd/testing/ScheddStartdFakes.h"

using namespace schedd_test;

namespace {

TEST(ScheddStartupOrder, RecoveredOrdersWaitForTheAuthenticator) {
  FakeCentralManager cm;
  ScriptedStartd startd;
  ScheddRunner run;
  run.configure(&cm, "STARTD_STREAM_PORT = " + std::to_string(startd.port()) + "\n");
  ASSERT_TRUE(run.start()) << run.log() << fileText(run.dir / "stderr");
  FakeSubmitter submit(run.stream, run.dir / "peer");
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit.getJobid(host, n));
  QmJob* job = arrivingJob("localhost", n, 1, 1);
  ArrivalScript script;
  script.files = {"a"};
  ASSERT_EQ(submit.sendJob(job, script).secondAck, 1) << run.log();
  job->rel_ref("test");
  ASSERT_TRUE(cm.awaitNumber(7)) << run.log();
  const std::string stepId = "localhost." + std::to_string(n) + ".0";
  ASSERT_EQ(dispatchStep(run.stream, stepId, 0, {"localhost"}), 1) << run.log();
  EXPECT_EQ(reportStatus(run.stream, stepId, 0, Status::RUNNING), 1);
  ASSERT_TRUE(cm.awaitNumber(9)) << run.log();

  startd.answer(55, 1);
  const int verifies = startd.count(55);
  kill(run.pid, SIGKILL);
  waitpid(run.pid, nullptr, 0);
  run.pid = -1;
  ASSERT_TRUE(run.start()) << run.log();
  ASSERT_TRUE(startd.awaitOrder(55, verifies + 1)) << run.log();
  const std::string log = run.log();
  EXPECT_EQ(ScheddRunner::countIn(log, "no authenticator configured"), 0) << log;
  EXPECT_EQ(ScheddRunner::countIn(log, "cannot connect to"), 0) << log;
  EXPECT_EQ(ScheddRunner::countIn(log, "security is set up; handing on 1 startd"), 1) << log;
  EXPECT_EQ(run.stop(), 0) << run.log();
}

}  // namespace
