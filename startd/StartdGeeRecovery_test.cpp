// Under the gang scheduler a step the startd starts goes to its gang execution engine, and so
// does a step a restarted startd rebuilds while its starter still runs it, so the engine's
// time slices go on covering it after the restart. A startd that (re)starts holds no gang
// matrix: it asks the central manager for its machine's after each machine report until one
// arrives, and again after one was lost on the way.
#include <signal.h>
#include <stdio.h>

#include <fstream>

#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/transaction/lib/GangMatrix.h"
#include "startd/testing/StartdStepFixture.h"

namespace {

using namespace startd_step_test;

const char* const kReportEverySecond = "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n";

// One gang matrix for localhost: one CPU with one slice.
GangSchedulingMatrix* localMatrix(int64_t id) {
  auto* m = new GangSchedulingMatrix(0, id);
  m->get_ref("test");
  m->setCommitTime(static_cast<int64_t>(qv_time()));
  auto* ns = new NodeSchedule("localhost");
  ns->addCpu({""});
  m->addNode(ns);
  return m;
}

class StartdGangRequestTest : public StartdStepTest {
 protected:
  // Sends one matrix order to the startd: 104 with the matrix, or a 105 list of that one
  // matrix that says it holds count matrices; the startd's answer (-100: none).
  int sendMatrices(int number, int64_t id, int count) {
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->enQueue(new OrderTx(
                   number,
                   [number, id, count](QvStream& st) {
                     GangSchedulingMatrix* m = localMatrix(id);
                     int rc = 0;
                     if (number == tx::DeliverGangSchedulingMatrix) {
                       Element* e = m;
                       rc = st.route(e);
                     } else {
                       datum d;
                       int n = count;
                       rc = encodeMatrixList({m}, number, d) == 0 && st.route(n) && st.route(d);
                     }
                     m->rel_ref("test");
                     return rc;
                   },
                   &answer),
               nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    return answer.load();
  }
  // The requests counted once reports more machine reports than now have arrived.
  int requestsAfterReports(int reports) {
    const int until = schedd_->reports20.load() + reports;
    EXPECT_TRUE(waitFor([&] { return schedd_->reports20.load() >= until; })) << log();
    return schedd_->requests108.load();
  }
};

TEST_F(StartdGangRequestTest, AGangStartdAsksForItsMatricesUntilOneArrivesAndAgainAfterOneIsLost) {
  schedd_->schedType.store(0);  // GANG at the central manager too
  writeExec("job.sh", "#!/bin/sh\nexit 0\n");
  startStartd(std::string("SCHEDULER_TYPE = GANG\nGANG_MAX_MPL = 2\n") + kReportEverySecond);
  // The request follows the report, and is sent again with every report while no matrix came
  // (the fake central manager answers 1 and sends none).
  ASSERT_TRUE(waitFor([&] { return schedd_->requests108.load() >= 2; })) << log();
  EXPECT_TRUE(waitFor([&] { return log().find("request sent") != std::string::npos; })) << log();
  EXPECT_GE(schedd_->reports20.load(), 1);

  // A matrix arrives: the asking stops. Two reports on, every request queued before it has
  // arrived; after two more there is none new.
  ASSERT_EQ(sendMatrices(tx::DeliverGangSchedulingMatrix, 41, 1), 1);
  ASSERT_TRUE(waitFor([&] { return log().find("Gang Scheduling Matrix received by Startd\n") != std::string::npos; }))
      << log();
  const int settled = requestsAfterReports(2);
  EXPECT_EQ(requestsAfterReports(2), settled) << log();

  // A list that holds fewer matrices than it says is answered and its matrix delivered, but the
  // rest are lost: the startd asks again.
  EXPECT_EQ(sendMatrices(tx::DeliverGangSchedulingMatrixList, 42, 3), 1);
  EXPECT_TRUE(waitFor([&] { return log().find("was lost") != std::string::npos; })) << log();
  EXPECT_TRUE(waitFor([&] { return schedd_->requests108.load() > settled; })) << log();

  // A whole list stops it again.
  ASSERT_EQ(sendMatrices(tx::DeliverGangSchedulingMatrixList, 43, 1), 1);
  const int again = requestsAfterReports(2);
  EXPECT_EQ(requestsAfterReports(2), again) << log();
}

TEST_F(StartdGangRequestTest, AStartdUnderAnotherSchedulerNeverAsks) {
  writeExec("job.sh", "#!/bin/sh\nexit 0\n");
  startStartd(kReportEverySecond);
  EXPECT_EQ(requestsAfterReports(3), 0) << log();
  // A matrix lost on the way does not make it ask either.
  EXPECT_EQ(sendMatrices(tx::DeliverGangSchedulingMatrixList, 51, 3), 1);
  EXPECT_TRUE(waitFor([&] { return log().find("was lost") != std::string::npos; })) << log();
  EXPECT_EQ(requestsAfterReports(2), 0) << log();
}

TEST_F(StartdStepTest, AGangStepRebuiltAfterARestartIsHandedToTheEngineAgain) {
  const std::string recorded = "Step localhost.1.0 recorded by Gee, added to started list.";
  schedd_->schedType.store(0);  // GANG at the central manager too
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.05; done\nexit 0\n");
  startStartd("SCHEDULER_TYPE = GANG\nGANG_MAX_MPL = 2\n");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  ASSERT_TRUE(waitFor([&] { return log().find(recorded) != std::string::npos; })) << allLogs();
  ASSERT_TRUE(waitFor([&] { return log().find("transaction MasterTaskStartedCmd (116) ended") != std::string::npos; }))
      << allLogs();
  ASSERT_GT(starterPidFromLog(), 0);

  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_GE(awaitExit(), 0);
  rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
  startStartd("SCHEDULER_TYPE = GANG\nGANG_MAX_MPL = 2\n");
  ASSERT_TRUE(waitFor([&] { return log().find("Step localhost.1.0 rebuilt from") != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return log().find(recorded) != std::string::npos; })) << allLogs();

  // The step still ends as usual.
  std::ofstream(dir_ + "/home/go").close();
  EXPECT_TRUE(waitFor([&] { return sawState(Status::COMPLETED); }, 60000)) << allLogs();
}

}  // namespace
