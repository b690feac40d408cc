// Under the gang scheduler a step the startd starts goes to its gang execution engine, and so
// does a step a restarted startd rebuilds while its starter still runs it, so the engine's
// time slices go on covering it after the restart.
#include <signal.h>
#include <stdio.h>

#include <fstream>

#include "startd/StartdStepFixture.h"

namespace {

using namespace startd_step_test;

TEST_F(StartdStepTest, AGangStepRebuiltAfterARestartIsHandedToTheEngineAgain) {
  const std::string recorded = "Step localhost.1.0 recorded by Gee, added to started list.";
  schedd_->schedType.store(0);  // GANG at the central manager too
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.05; done\nexit 0\n");
  startStartd("SCHEDULER_TYPE = GANG\n");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  ASSERT_TRUE(waitFor([&] { return log().find(recorded) != std::string::npos; })) << allLogs();
  ASSERT_TRUE(waitFor([&] { return log().find("transaction MasterTaskStartedCmd (116) ended") != std::string::npos; }))
      << allLogs();
  ASSERT_GT(starterPidFromLog(), 0);

  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_GE(awaitExit(), 0);
  rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
  startStartd("SCHEDULER_TYPE = GANG\n");
  ASSERT_TRUE(waitFor([&] { return log().find("Step localhost.1.0 rebuilt from") != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return log().find(recorded) != std::string::npos; })) << allLogs();

  // The step still ends as usual.
  std::ofstream(dir_ + "/home/go").close();
  EXPECT_TRUE(waitFor([&] { return sawState(Status::COMPLETED); }, 60000)) << allLogs();
}

}  // namespace
