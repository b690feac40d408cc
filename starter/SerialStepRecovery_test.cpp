// A recovery starter after a starter killed while its step ran: the owed epilogs with the recorded
// environment, the checkpoint program left running, and a parallel step's launcher tasks.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// A starter killed while its step runs is replaced by one in recovery mode, which does not run
// the step again but runs the epilogs still owed with the environment the step ran with, read
// back from the status file: the user environment epilog sees what the user environment
// prolog set (102) and both epilogs the job's recorded variables and exit statuses (103); the
// administrator's epilog never sees the user's variables. The recovery records nothing twice.
TEST_F(SerialStepTest, RecoveryRunsTheOwedEpilogsWithTheRecordedEnvironment) {
  const std::string home = dir_ + "/home";
  script("ueprolog", "ueprolog", 0, "echo 'env REC_VAR=kept value'\n");
  script("ueepilog", "ueepilog", 0, "env > " + home + "/ueepilog.env\n");
  script("epilog", "epilog", 0, "env > " + home + "/epilog.env\n");
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  Job* job = makeJob(kNobody);
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  const int jobPid = atoi(readFile(home + "/job.pid").c_str());
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(awaitExit(), 128 + SIGKILL);
  EXPECT_EQ(readFile(home + "/ueepilog.env"), "") << "the killed starter ran no epilog";

  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  const std::string log = logs();
  EXPECT_NE(log.find("Starter is running in recovery mode."), std::string::npos) << log;
  EXPECT_EQ(log.find("restore failed"), std::string::npos) << log;
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 15) << log;
  // Gone, or a zombie its new parent has not reaped yet.
  const std::string jobStat = readFile("/proc/" + std::to_string(jobPid) + "/stat");
  EXPECT_TRUE(jobStat.empty() || jobStat.find(") Z") != std::string::npos) << "the old job outlived the recovery";

  const std::string ue = "\n" + readFile(home + "/ueepilog.env");
  const std::string admin = "\n" + readFile(home + "/epilog.env");
  void* cursor = nullptr;
  const std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
  struct Case {
    const char* variable;
    bool userEpilog, adminEpilog;  // whether each epilog sees it
  } cases[] = {
      {"REC_VAR=kept value", true, false},
      {"QORVA_USER_PROLOG_EXIT_CODE=0", true, true},
      {"QORVA_PROLOG_EXIT_CODE=0", true, true},
  };
  for (const Case& c : cases) {
    const std::string line = "\n" + std::string(c.variable) + "\n";
    EXPECT_EQ(ue.find(line) != std::string::npos, c.userEpilog) << c.variable << ue;
    EXPECT_EQ(admin.find(line) != std::string::npos, c.adminEpilog) << c.variable << admin;
  }
  EXPECT_NE(ue.find("\nQORVA_STEP_ID=" + id + "\n"), std::string::npos) << ue;

  // Each recorded variable is in the file once, as the first starter saved it.
  StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
  std::vector<string> users, jobs;
  ASSERT_EQ(store.file().restore(102, &users), 0);
  ASSERT_EQ(store.file().restore(103, &jobs), 0);
  EXPECT_EQ(std::vector<std::string>(users.begin(), users.end()), std::vector<std::string>{"REC_VAR=kept value"});
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(),
                          [](const string& v) { return strncmp(v.c_str(), "QORVA_STEP_ID=", 14) == 0; }),
            1);
}

// A starter killed while its checkpoint program runs: the recovery starter stops the program
// (its group, record 120) with the tasks, so nothing writes a checkpoint of a vacated step.
TEST_F(SerialStepTest, ARecoveryStarterStopsTheCheckpointProgramTheKilledStarterLeft) {
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  Job* job = makeJob(kNobody);
  start(job);
  const std::string home = dir_ + "/home";
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(awaitExit(), 128 + SIGKILL);

  // Stands in for the checkpoint program: the user's, in a group of its own, recorded as the
  // killed starter would have.
  const pid_t ckpt = fork();
  if (ckpt == 0) {
    setpgid(0, 0);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    _exit(1);
  }
  ASSERT_GT(ckpt, 0);
  ASSERT_TRUE(waitUntil([&] {
    return getpgid(ckpt) == ckpt && readFile("/proc/" + std::to_string(ckpt) + "/cmdline").rfind("sleep", 0) == 0;
  }));
  void* cursor = nullptr;
  const std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
  {
    StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
    int g = static_cast<int>(ckpt);
    ASSERT_EQ(store.file().save(JobMgr::kRecCkptGroup, &g), 0);
  }
  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  int st = 0;
  EXPECT_TRUE(waitUntil([&] { return waitpid(ckpt, &st, WNOHANG) == ckpt; })) << logs();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  EXPECT_NE(logs().find("Killing process group " + std::to_string(ckpt)), std::string::npos) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 15) << logs();
  if (!WIFSIGNALED(st)) {
    kill(ckpt, SIGKILL);
    waitpid(ckpt, nullptr, 0);
  }
}

// A starter killed while a launcher's task runs: the recovery starter kills the task's process
// group before it reports the step vacated, so the step never runs twice.
TEST_F(ParallelStepTest, ARecoveryStarterKillsTheLaunchersTasksAndVacatesTheStep) {
  Job* job = makeParallelJob();
  start(job);
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  const std::string pidFile = dir_ + "/home/task.pid";
  int fd = passToStarter(76);
  ASSERT_GE(fd, 0) << logs();
  EXPECT_EQ(request(fd, 0, "echo $$ > " + pidFile + "; exec sleep 120", nullptr), 0) << logs();
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << logs();
  const pid_t task = atoi(readFile(pidFile).c_str());
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_EQ(kill(task, 0), 0) << "the task outlives its starter";
  start(job, Launch::RECOVERY);  // the same job: the fixture holds its one reference
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_TRUE(waitUntil([&] { return kill(task, 0) != 0; })) << "the task survived the recovery\n" << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  bool vacated = false;
  for (auto& m : r.back().messages) vacated |= m.find("The job step is vacated.") != std::string::npos;
  EXPECT_TRUE(vacated) << logs();
  EXPECT_NE(logs().find("Killing process group " + std::to_string(task)), std::string::npos) << logs();
}

}  // namespace
