// What ends or holds a running serial step: the startd's orders as signals, suspend and resume,
// preempt and unpreempt, a master task killed from outside, and process limits and limit orders.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// Orders reach the starter as signals from the startd: each ends the running step with its
// status code and message, and the job sees the signal the order sends its process group.
TEST_F(SerialStepTest, SignalOrdersEndTheStepWithTheirStatus) {
  const std::string sigs = dir_ + "/sigs";
  writeExec("job.sh", "#!/bin/sh\nfor s in TERM QUIT INT HUP; do trap \"echo $s >> " + sigs +
                          "; exit 0\" $s; done\necho started >> " + sigs + "\nwhile :; do sleep 0.05; done\n");
  struct Case {
    const char* name;
    std::vector<int> signals;
    int state;
    std::string message, jobGot, logged;
  } cases[] = {
      {"SIGTERM", {SIGTERM}, 15, "Received vacate order, step will be terminated.", "TERM", ""},
      {"SIGTSTP", {SIGTSTP}, 15, "Received vacate order, step will be terminated.", "TERM", ""},
      {"SIGINT",
       {SIGINT, SIGTERM},
       13,
       "Received remove order, step will be terminated.",
       "TERM",
       "Vacate order is being ignored, step is already in a terminated state (REMOVED)."},
      {"SIGQUIT", {SIGQUIT}, 13, "Received kill order, step will be terminated.", "QUIT", ""},
      {"SIGHUP", {SIGHUP}, 12, "Received reject order, step will be terminated.", "TERM", ""},
      {"SIGUSR2", {SIGUSR2}, 15, "Received flush order, step will be terminated.", "TERM", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(sigs, std::ios::trunc).close();
    chmod(sigs.c_str(), 0666);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    start(makeJob(kNobody));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (readFile(sigs).find("started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      poll(nullptr, 0, 10);  // polling for the job to have set its traps
    ASSERT_NE(readFile(sigs).find("started"), std::string::npos) << c.name << logs();
    for (int s : c.signals) kill(pid_, s);
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.back().number, 63) << c.name;
    EXPECT_EQ(r.back().state, c.state) << c.name << logs();
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.name << logs();
    EXPECT_NE(readFile(sigs).find(c.jobGot), std::string::npos) << c.name << readFile(sigs);
    if (!c.logged.empty()) {
      EXPECT_NE(logs().find(c.logged), std::string::npos) << c.name << logs();
    }
    // The epilogs still ran after the order.
    EXPECT_NE(readFile(marker_).find("ueepilog 65534"), std::string::npos) << c.name;
  }
}

// SIGUSR1 stops the job's process group and SIGCONT lets it run again; the step goes on.
TEST_F(SerialStepTest, SuspendAndResumeStopAndContinueTheJob) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  start(makeJob(kNobody));
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << logs();
  int job = atoi(readFile(dir_ + "/jobpid").c_str());
  kill(pid_, SIGUSR1);
  EXPECT_TRUE(waitUntil([&] { return qv_test::stopReached(job); })) << logs();
  kill(pid_, SIGCONT);
  EXPECT_TRUE(waitUntil([&] { return !qv_test::stopReached(job); })) << logs();
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = fake_->reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
}

// A master task killed by a signal the starter did not send completes the step (only an
// order removes it), and every signal but 9 and 10 is named in the step's message.
TEST_F(SerialStepTest, MasterTaskKilledFromOutsideCompletesTheStep) {
  for (int sig : {SIGKILL, SIGUSR1, SIGSEGV, SIGTERM}) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    writeExec("job.sh", "#!/bin/sh\nkill -" + std::to_string(sig) + " $$\nsleep 5\nexit 0\n");
    start(makeJob(kNobody));
    ASSERT_EQ(awaitExit(), 0) << sig << logs();
    std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << sig;
    EXPECT_EQ(r.back().state, 11) << sig << logs();
    std::string want = "terminated with a signal " + std::to_string(sig) + ".";
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(want) != std::string::npos;
    EXPECT_EQ(found, sig != 9 && sig != 10) << sig << logs();
    // The closing stages still ran.
    EXPECT_NE(readFile(marker_).find("\nepilog 0"), std::string::npos) << sig;
    std::ofstream(marker_, std::ios::trunc).close();
  }
}

// Preempt (95) stops the job and reports PREEMPTED; Unpreempt (96) lets it run and reports
// the state before. A job that ends, either while preempted (killed from outside) or once it
// runs again, ends the step completed: the final report never goes back to RUNNING.
TEST_F(SerialStepTest, PreemptedStepReportsItsEnd) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  struct Case {
    const char* name;
    bool unpreempt;  // 96 before the job ends
  } cases[] = {{"job killed while preempted", false}, {"job ends after the unpreempt", true}};
  auto order = [&](int number) {
    return sendToStarter(number, [](QvStream& s) -> int {
      s.encode();
      return s.endofrecord(1);
    });
  };
  auto reported = [&](int state) {
    for (const Report& r : reportsOf(63))
      if (r.state == state) return true;
    return false;
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    unlink(flag.c_str());
    std::ofstream(dir_ + "/jobpid", std::ios::trunc).close();
    chmod((dir_ + "/jobpid").c_str(), 0666);
    start(makeJob(kNobody));
    ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << c.name << logs();
    const int jobPid = atoi(readFile(dir_ + "/jobpid").c_str());
    EXPECT_NE(order(95), 0) << c.name;
    ASSERT_TRUE(waitUntil([&] { return reported(18); })) << c.name << logs();
    if (c.unpreempt) {
      EXPECT_NE(order(96), 0) << c.name;
      ASSERT_TRUE(waitUntil([&] { return reportsOf(63).back().state == 4; })) << c.name << logs();
      std::ofstream(flag).close();
    } else {
      ASSERT_EQ(kill(jobPid, SIGKILL), 0) << c.name;
    }
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.back().state, 11) << c.name << logs();
  }
}

// How a step ended by a limit ends: a process limit the kernel enforces (cpu_limit, file_limit)
// completes the step with the limit's message; a soft limit order from the startd (JobLimit,
// 78) sends SIGXCPU to the master task, which dying of it is removed, or completes when it
// handles the signal and exits; a hard limit order removes the step with its message.
TEST_F(SerialStepTest, LimitEndsGiveTheirStatusAndMessage) {
  struct Case {
    const char* name;
    std::string body;    // the job's commands after it has written its pid
    int limitKind;       // the process limit set (-1 none): QvLimit kinds 0 cpu, 1 file
    int64_t soft, hard;  // of that limit
    int order;           // JobLimit type sent once the job runs (-1 none)
    int wantState;
    const char* wantMessage;
  } cases[] = {
      {"kernel cpu limit", "while :; do :; done\n", QvLimit::CPU, 1, 30, -1, 11,
       "Soft cpu limit exceeded. Soft limit 1, Hard limit 30"},
      {"kernel file size limit", "exec dd if=/dev/zero of=big bs=8192 count=4 2>/dev/null\n", QvLimit::FILE_SIZE, 4096,
       8192, -1, 11, "Soft file limit exceeded. Soft limit 4096, Hard limit 8192"},
      {"soft wall clock order", "while :; do sleep 0.05; done\n", -1, 0, 0, 3, 13,
       "Soft wall_clock_limit limit exceeded"},
      {"soft wall clock order the job handles", "trap 'exit 0' XCPU\nwhile :; do sleep 0.05; done\n", -1, 0, 0, 3, 11,
       "Soft wall_clock_limit limit exceeded"},
      {"hard wall clock order", "while :; do sleep 0.05; done\n", -1, 0, 0, 2, 13,
       "Hard wall_clock_limit limit exceeded. Soft limit 5, Hard limit 9"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const std::string pidFile = dir_ + "/jobpid";
    std::ofstream(pidFile, std::ios::trunc).close();
    chmod(pidFile.c_str(), 0666);
    writeExec("job.sh", "#!/bin/sh\necho $$ > " + pidFile + "\n" + c.body);
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    StepVars& v = step->stepVars();
    v.coreLimit.setHard(0);
    v.coreLimit.setSoft(0);
    if (c.limitKind == QvLimit::CPU) v.cpuLimit.setSoft(c.soft), v.cpuLimit.setHard(c.hard);
    if (c.limitKind == QvLimit::FILE_SIZE) v.fileLimit.setSoft(c.soft), v.fileLimit.setHard(c.hard);
    start(job);
    if (c.order >= 0) {
      ASSERT_TRUE(waitUntil([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << c.name << logs();
      EXPECT_NE(sendToStarter(78,
                              [&](QvStream& s) -> int {
                                s.encode();
                                int type = c.order;
                                QvLimit limit(QvLimit::WALL_CLOCK);
                                limit.setSoft(5);
                                limit.setHard(9);
                                Element* e = &limit;
                                return s.route(type) && s.route(e) && s.endofrecord(1);
                              }),
                0)
          << c.name << logs();
    }
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.back().state, c.wantState) << c.name << logs();
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(c.wantMessage) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": no \"" << c.wantMessage << "\"\n" << logs();
  }
}

}  // namespace
