// Starting up: a prestarted starter announces itself and runs the step it is handed, leaves when
// orphaned, and a start-up without a usable step ends with its exit code.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// A prestarted starter announces its pid (129) and waits: SIGHUP reconfigures it, a job that
// does not decode is not taken, and the job it is then handed (128) runs as its step.
TEST_F(SerialStepTest, PrestartedStarterAnnouncesItselfAndRunsTheStepItIsHanded) {
  start(makeJob(kNobody), Launch::PRESTARTED);
  ASSERT_TRUE(waitUntil([&] { return !reportsOf(129).empty(); })) << logs();
  EXPECT_EQ(reportsOf(129)[0].state, pid_);
  EXPECT_TRUE(fake_->requests().empty());
  kill(pid_, SIGHUP);
  EXPECT_TRUE(waitUntil([&] { return logs().find("********** STARTER reconfig ***********") != std::string::npos; }))
      << logs();
  int ack = -1;
  sendToStarter(128, [&](QvStream& s) -> int {
    s.encode();
    int notAJob = 77;
    return s.route(notAJob) && s.endofrecord(1) && recv_ack(s, ack);
  });
  EXPECT_EQ(ack, -1);
  EXPECT_TRUE(waitUntil([&] { return logs().find("Could not receive job step from Startd.") != std::string::npos; }))
      << logs();
  EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the starter must keep waiting\n" << logs();
  ASSERT_EQ(sendJobStep(job_), 1) << logs();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_GE(r.size(), 3u) << logs();
  EXPECT_EQ(r.front().state, 2);
  EXPECT_EQ(r.back().state, 11) << logs();
  EXPECT_EQ(reportsOf(117).size(), 1u);
}

// An idle prestarted starter whose parent dies leaves, with its per-process log.
TEST_F(SerialStepTest, IdlePrestartedStarterExitsWhenOrphaned) {
  start(makeJob(kNobody), Launch::ORPHANABLE);
  ASSERT_TRUE(waitUntil([&] { return !reportsOf(129).empty(); })) << logs();
  EXPECT_EQ(reportsOf(129)[0].state, starterPid_);
  const std::string logPath = dir_ + "/log/StarterLog." + std::to_string(starterPid_);
  // Held open: the starter removes the file as it leaves.
  int logFd = open(logPath.c_str(), O_RDONLY);
  ASSERT_GE(logFd, 0);
  auto field = [&](int index) {  // a field of /proc/<starter>/stat after the name; "" when gone
    std::string stat = readFile("/proc/" + std::to_string(starterPid_) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::string();
    std::istringstream in(stat.substr(close + 2));
    std::string f;
    for (int i = 0; i <= index && (in >> f); i++) {
    }
    return f;
  };
  auto gone = [&] {
    std::string state = field(0);
    return state.empty() || state == "Z" || state == "X";
  };
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_TRUE(waitUntil([&] { return gone() || field(1) != std::to_string(getpid()); }));
  if (!gone() && field(1) != "1") {
    close(logFd);
    GTEST_SKIP() << "orphans are taken in by a process other than init here (parent " << field(1) << ")";
  }
  ASSERT_TRUE(waitUntil(gone));
  std::string log;
  char buf[4096];
  for (ssize_t n; (n = read(logFd, buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
  close(logFd);
  EXPECT_NE(log.find("2539-452 Qorva_starter is orphaned! Exiting..."), std::string::npos) << log;
  EXPECT_NE(log.find("STARTER exiting"), std::string::npos) << log;
  EXPECT_NE(access(logPath.c_str(), F_OK), 0) << "the per-process log is left behind";
}

// The start-up ends with its exit code when there is no usable step.
TEST_F(SerialStepTest, StartupWithoutAUsableStepExits) {
  struct Case {
    const char* name;
    Launch how;
    bool startdHasStep;  // 88 answered with the job, else 0
    bool handEmptyJob;   // a prestarted starter is handed a job without steps
    int status;
    const char* logged;
  } cases[] = {
      {"88 answered 0", Launch::DIRECTED, false, false, 7, "Cannot receive job data from Startd. Exiting"},
      {"job without a step", Launch::PRESTARTED, true, true, 6, "Step id of received Job is not valid. Exiting"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    startdHasStep_ = c.startdHasStep;
    start(makeJob(kNobody), c.how);
    if (c.handEmptyJob) {
      ASSERT_TRUE(waitUntil([&] { return !reportsOf(129).empty(); })) << c.name << logs();
      Job* empty = new Job();
      empty->get_ref("test");
      empty->setScheddHost("localhost");
      empty->setNumber(16);
      EXPECT_EQ(sendJobStep(empty), 1) << c.name;
      empty->rel_ref("test");
    }
    EXPECT_EQ(awaitExit(), c.status) << c.name << logs();
    EXPECT_NE(logs().find(c.logged), std::string::npos) << c.name << logs();
    EXPECT_TRUE(reportsOf(63).empty()) << c.name;
  }
}

}  // namespace
