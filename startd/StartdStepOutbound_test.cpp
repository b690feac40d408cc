// The retry decisions of the transactions the startd sends a step's starter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Limits.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StartdStepOutbound.h"

namespace {

// JobStep (128) and JobLimit (78) are tried four times in all: after the first three failures
// they go again, after the fourth they are given up.
TEST(StartdStepOutbound, JobStepAndJobLimitAreTriedFourTimes) {
  struct Case {
    const char* name;
    std::function<StartdOutboundTransaction*(StartdStep*)> make;
  } cases[] = {
      {"JobStep", [](StartdStep* s) { return new JobStepOutboundTransaction(s); }},
      {"JobLimit", [](StartdStep* s) { return new JobLimitOutboundTransaction(s, 1, QvLimit(QvLimit::CPU)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartdStep* step = new StartdStep();
    step->get_ref("test");
    std::unique_ptr<StartdOutboundTransaction> tx(c.make(step));
    int again = 0;
    for (int failed = 1; failed <= 6; failed++) {
      if (tx->reInit(failed) != 1) break;
      again++;
    }
    EXPECT_EQ(again, 3) << c.name << ": attempts after the first";
    EXPECT_EQ(tx->reinitRc(), 0) << c.name;
    tx.reset();
    step->rel_ref("test");
  }
}

// Once the startd is shutting down, a failed JobStep or JobLimit is not tried again: its
// starter is being told to end, and the shutdown waits for every queued transaction.
TEST(StartdStepOutbound, JobStepAndJobLimitAreNotRetriedWhileShuttingDown) {
  Startd startd;
  struct Case {
    const char* name;
    std::function<StartdOutboundTransaction*(StartdStep*)> make;
  } cases[] = {
      {"JobStep", [](StartdStep* s) { return new JobStepOutboundTransaction(s); }},
      {"JobLimit", [](StartdStep* s) { return new JobLimitOutboundTransaction(s, 1, QvLimit(QvLimit::CPU)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartdStep* step = new StartdStep();
    step->get_ref("test");
    std::unique_ptr<StartdOutboundTransaction> tx(c.make(step));
    startd.TEST_setShuttingDown(false);
    EXPECT_EQ(tx->reInit(1), 1) << "a first failure goes again while the startd runs";
    startd.TEST_setShuttingDown(true);
    EXPECT_EQ(tx->reInit(2), 0) << "none while shutting down";
    EXPECT_EQ(tx->reinitRc(), 0);
    tx.reset();
    step->rel_ref("test");
  }
  startd.TEST_setShuttingDown(false);
}

// AcctUpdate (60): the final usage is tried until it gets through, the periodic totals of a
// live step are dropped after a failure, and nothing goes again while shutting down. The
// update carries its own copy of the step's usage record with the events.
TEST(StartdStepOutbound, OnlyTheFinalUsageIsRetried) {
  Startd startd;
  struct Case {
    const char* name;
    int state;
    bool shuttingDown;
    int reInit;
  } cases[] = {
      {"periodic totals of a running step", Status::RUNNING, false, 0},
      {"final usage", Status::COMPLETED, false, 1},
      {"final usage while shutting down", Status::COMPLETED, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartdStep* step = new StartdStep();
    step->get_ref("test");
    Status status("localhost");
    status.state(c.state);
    DispatchUsage usage;
    EventUsage* e = new EventUsage();
    e->name = "completed";
    usage.events.append(e);
    std::unique_ptr<AcctUpdateOutboundTransaction> tx(new AcctUpdateOutboundTransaction(step, &status, &usage));
    usage.events.clear();  // the step's record goes on changing; the queued copy does not
    ASSERT_NE(tx->statusCopy(), nullptr);
    DispatchUsage* carried = tx->statusCopy()->dispatchUsage();
    ASSERT_NE(carried, nullptr);
    ASSERT_EQ(carried->events.count(), 1);
    EXPECT_EQ(carried->events.at(0)->name, "completed");
    startd.TEST_setShuttingDown(c.shuttingDown);
    EXPECT_EQ(tx->reInit(1), c.reInit);
    tx.reset();
    step->rel_ref("test");
  }
  startd.TEST_setShuttingDown(false);
}

// SendStatus (63) of a listed step: a status for the purge tool is given up after its fourth
// failed attempt, logged once; a status for the schedd is tried for as long as the step lives.
TEST(StartdStepOutbound, APurgeToolStatusIsGivenUpAfterTheFourthTry) {
  Startd startd;
  startd.TEST_setShuttingDown(false);
  struct Case {
    const char* name;
    int purgePort;  // -1: the status goes to the schedd
    int again;      // attempts after the first (of at most 10 tried here)
    int givingUp;   // "Giving up." lines
  } cases[] = {
      {"purge tool", 9876, 3, 1},
      {"schedd", -1, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    element_test::LogCapture log;
    StartdStep* step = new StartdStep();
    step->get_ref("test");
    step->setPurge("localhost", c.purgePort);
    startd.starterTable().TEST_insert(step);
    std::unique_ptr<SendStatusOutboundTransaction> tx(new SendStatusOutboundTransaction(step));
    int again = 0;
    for (int failed = 1; failed <= 10; failed++) {
      if (tx->reInit(failed) != 1) break;
      again++;
    }
    EXPECT_EQ(again, c.again);
    EXPECT_EQ(log.count("tried to send to purge command on"), c.givingUp);
    EXPECT_EQ(log.count(" 3 times. Giving up."), c.givingUp);
    tx.reset();
    step->rel_ref("test");
  }
}

// A step whose status goes to a purge tool gets no periodic usage totals (60): the tool reads
// only the final status. (A step of no known schedd would log that its update has nowhere to go.)
TEST(StartdStepOutbound, APurgeDirectedStepGetsNoPeriodicTotals) {
  Startd startd;
  element_test::LogCapture log(~0ull);
  StartdStep* step = new StartdStep();
  step->get_ref("test");
  step->setPurge("localhost", 9876);
  Step::writeLock(step, "test");
  step->send_acct_totals();
  Step::unlock(step, "test");
  EXPECT_EQ(log.count("ACCT_UPDATE"), 0);
  EXPECT_EQ(log.count("AcctUpdate"), 0);
  step->rel_ref("test");
}

// Periodic usage totals (60) for a step whose schedd is no machine this startd knows: the
// usage file is still written, nothing is queued, and each accounting tick says so again.
TEST(StartdStepOutbound, TotalsForAnUnknownScheddAreLoggedAndNotSent) {
  char tmpl[] = "/tmp/qvacct_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Startd startd;
  startd.TEST_setExecuteDirectory(dir.c_str());
  startd.TEST_setMachineName("node1");
  const char* host = "nohost.example.com";
  ASSERT_EQ(Machine::find_machine(host), nullptr);
  Job* job = new Job();
  job->get_ref("test");
  job->setScheddHost(host);
  job->setNumber(7);
  StartdStep* step = new StartdStep();
  step->setNumber(0);
  step->addMachineStatus("node1");
  job->addStep(step);
  step->get_ref("test");
  ASSERT_EQ(step->initialize(), 0);
  const std::string id = step->stepId().c_str();
  ASSERT_FALSE(id.empty());
  element_test::LogCapture log(~0ull);
  const std::string line = "ACCT_UPDATE: Job " + id + " unable to queue status file to " + host + ".";
  for (int tick = 1; tick <= 2; tick++) {
    Step::writeLock(step, "test");
    step->send_acct_totals();
    Step::unlock(step, "test");
    EXPECT_EQ(log.count(line), tick);
  }
  EXPECT_EQ(log.count("AcctUpdate"), 0);
  EXPECT_EQ(Machine::find_machine(host), nullptr) << "the lookup registers no machine";
  struct stat st;
  EXPECT_EQ(stat((dir + "/job_usage." + id).c_str(), &st), 0) << "the usage file is written first";
  step->rel_ref("test");
  job->rel_ref("test");
  system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
