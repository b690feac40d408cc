// Exclusive-use accounting: the start and stop programs around a step that has its machine alone,
// and the stop a recovery starter still owes.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// Exclusive-use accounting: with ACCT A_KX, a step of node usage not_shared runs the start
// program as root with the user's uid before the prolog and the stop program after the
// epilog; a shared step or ACCT without A_KX runs neither; a start program that cannot run
// leaves a message, owes no stop program, and the step runs on to its end.
TEST_F(SerialStepTest, ExclusiveAccountingRunsAroundTheStepWhenItHasItsMachineAlone) {
  const std::string start = dir_ + "/kxstart", stop = dir_ + "/kxstop";
  for (const auto& [path, label] : {std::pair{start, "kxstart"}, std::pair{stop, "kxstop"}})
    writeExec(path.substr(dir_.size() + 1), "#!/bin/sh\necho \"" + std::string(label) +
                                                " $(id -u) $# $1 $(readlink /proc/$$/fd/1)\" >> " + marker_ + "\n");
  struct Case {
    const char* what;
    const char* acct;
    int nodeUsage;
    bool startMissing;
    const char* want;  // the marker's lines, from its start to the prolog's, and its last one
    const char* last;
  } cases[] = {
      {"not_shared with A_KX", "A_ON A_KX", Step::NOT_SHARED, false, "kxstart 0 1 65534 /dev/null\nprolog 0 ",
       "kxstop 0 1 65534 /dev/null\n"},
      {"shared with A_KX", "A_KX", Step::SHARED, false, "prolog 0 ", nullptr},
      {"not_shared without A_KX", "A_ON", Step::NOT_SHARED, false, "prolog 0 ", nullptr},
      {"a start program that cannot run", "A_KX", Step::NOT_SHARED, true, "prolog 0 ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    std::ofstream(marker_, std::ios::trunc).close();
    extraConfig_ = std::string("ACCT = ") + c.acct + "\n";
    setenv("QV_KX_ACCT_START", c.startMissing ? (dir_ + "/no-such-program").c_str() : start.c_str(), 1);
    setenv("QV_KX_ACCT_STOP", stop.c_str(), 1);
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    job->stepList().getFirstJobStep(cursor)->nodeUsage = c.nodeUsage;
    this->start(job);
    const int rc = awaitExit();
    unsetenv("QV_KX_ACCT_START");
    unsetenv("QV_KX_ACCT_STOP");
    ASSERT_EQ(rc, 0) << logs();
    const std::string m = readFile(marker_);
    EXPECT_EQ(m.rfind(c.want, 0), 0u) << m;
    const size_t lastLine = m.rfind('\n', m.size() - 2);
    const std::string tail = m.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    if (c.last != nullptr) {
      EXPECT_EQ(tail, c.last) << m;
    } else {
      // No line of either program (the scratch directory's random name may hold "kx" itself).
      EXPECT_EQ(("\n" + m).find("\nkxst"), std::string::npos) << m;
      EXPECT_EQ(tail.rfind("epilog 0 ", 0), 0u) << m;
    }
    std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().state, 11) << logs();
    if (c.startMissing) {
      bool found = false;
      for (auto& msg : r.back().messages)
        found |= msg.find("Cannot exec process for start KX exclusive accounting") != std::string::npos;
      EXPECT_TRUE(found) << logs();
    }
  }
}

// Exclusive-use accounting across a starter's death: record 7 says the stop program is owed
// while the step runs, so the recovery starter runs it after the owed epilogs, and the
// record reads 0 after.
TEST_F(SerialStepTest, ARecoveryStarterRunsTheOwedAccountingStop) {
  const std::string home = dir_ + "/home";
  for (const char* label : {"kxstart", "kxstop"})
    writeExec(label, "#!/bin/sh\necho \"" + std::string(label) + " $1\" >> " + marker_ + "\n");
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  extraConfig_ = "ACCT = A_KX\n";
  setenv("QV_KX_ACCT_START", (dir_ + "/kxstart").c_str(), 1);
  setenv("QV_KX_ACCT_STOP", (dir_ + "/kxstop").c_str(), 1);
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* step = job->stepList().getFirstJobStep(cursor);
  step->nodeUsage = Step::NOT_SHARED;
  const std::string id = step->id().c_str();
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(awaitExit(), 128 + SIGKILL);
  auto record7 = [&] {
    StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
    int on = -1;
    return store.file().restore(7, &on) == 0 ? on : -1;
  };
  EXPECT_EQ(record7(), 1);
  EXPECT_EQ(readFile(marker_).find("kxstop"), std::string::npos) << readFile(marker_);

  start(job, Launch::RECOVERY);
  const int rc = awaitExit();
  unsetenv("QV_KX_ACCT_START");
  unsetenv("QV_KX_ACCT_STOP");
  ASSERT_EQ(rc, 0) << logs();
  const std::string m = readFile(marker_);
  const size_t epilog = m.find("\nepilog 0 "), stop = m.find("kxstop 65534\n");
  EXPECT_NE(epilog, std::string::npos) << m;
  EXPECT_NE(stop, std::string::npos) << m;
  EXPECT_LT(epilog, stop) << m;
  EXPECT_EQ(record7(), 0);
  EXPECT_EQ(reportsOf(63).back().state, 15) << logs();
}

}  // namespace
