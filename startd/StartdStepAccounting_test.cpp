// End to end: the usage the startd meters for a running step: the periodic usage updates
// (60) with their accounting events, and the task CPU limits.
#include "startd/testing/StartdStepFixture.h"

namespace {

using namespace startd_step_test;

// Job accounting on: the schedd gets an AcctUpdate every period with rising user time while
// a CPU-bound job runs, and the usage file is written. Off: no periodic update.
TEST_F(StartdStepTest, AccountingSendsPeriodicTotalsOnlyWhenOn) {
  struct Case {
    const char* name;
    const char* config;
    bool periodic;
  } cases[] = {{"accounting on", "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 1\n", true},
               {"accounting off", "JOB_ACCT_Q_POLICY = 1\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_ + "/home", jobPid = dir_ + "/jobpid";
    unlink((home + "/go").c_str());
    std::ofstream(jobPid).close();
    chmod(jobPid.c_str(), 0666);
    writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile [ ! -e go ]; do :; done\nexit 0\n");
    startStartd(c.config);
    ASSERT_EQ(jobStart(1000), 1) << allLogs();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
    int job = atoi(readFile(jobPid).c_str());
    // The job's user time in clock ticks, from its stat file (fields after the name).
    auto jobTicks = [&] {
      std::string stat = readFile("/proc/" + std::to_string(job) + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) return 0L;
      std::istringstream in(stat.substr(close + 2));
      std::string f;
      for (int i = 0; i < 11 && in >> f; i++) {
      }
      long utime = 0;
      in >> utime;
      return utime;
    };
    auto periodic = [&] {
      std::vector<int64_t> v;
      for (auto& r : schedd_->received())
        if (r.number == 60 && r.state == Status::RUNNING) v.push_back(r.userUsec);
      return v;
    };
    if (c.periodic) {
      ASSERT_TRUE(waitFor([&] {
        auto v = periodic();
        return v.size() >= 2 && v.back() > v.front();
      })) << allLogs();
      EXPECT_TRUE(exists(dir_ + "/execute/job_usage.localhost.1.0"));
    } else {
      // At least three periods of CPU pass before the job ends.
      ASSERT_TRUE(waitFor([&] { return jobTicks() >= 3 * sysconf(_SC_CLK_TCK); })) << allLogs();
    }
    std::ofstream(home + "/go").close();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::COMPLETED); })) << allLogs();
    if (!c.periodic) {
      EXPECT_TRUE(periodic().empty()) << allLogs();
    }
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    system(("rm -rf '" + dir_ + "/execute/terminated' '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// The accounting events reach the schedd in the usage record of AcctUpdate: an AcctEvent
// order's event in the next periodic update (only with job accounting on), a preemption's,
// and the final status's as the last event of the final update.
TEST_F(StartdStepTest, AccountingEventsTravelInTheUsageUpdates) {
  struct Case {
    const char* name;
    const char* config;
    bool on;
  } cases[] = {{"accounting on", "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 2\n", true},
               {"accounting off", "JOB_ACCT_Q_POLICY = 2\n", false}};
  auto has = [](const Received& r, const char* event) {
    for (auto& e : r.events)
      if (e == event) return true;
    return false;
  };
  auto anyUsage = [&](const char* event) {
    for (auto& r : schedd_->received())
      if (r.number == 60 && has(r, event)) return true;
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_ + "/home";
    unlink((home + "/go").c_str());
    writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e go ]; do :; done\nexit 0\n");
    startStartd(c.config);
    ASSERT_EQ(jobStart(1000), 1) << allLogs();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->enQueue(new OrderTx(
                   61,
                   [](QvStream& st) {
                     CtlParms* p = new CtlParms();
                     p->get_ref("test");
                     p->classList.push_back(string("shift_end"));
                     Element* e = p;
                     int rc = st.route(e);
                     p->rel_ref("test");
                     return rc;
                   },
                   &answer, false),
               nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    ASSERT_TRUE(waitFor([&] { return logCount("transaction AcctEventStartd (61) ended") == 1; })) << log();
    if (c.on) {
      EXPECT_TRUE(waitFor([&] { return anyUsage("shift_end"); })) << allLogs();
    }
    EXPECT_EQ(order(95, "localhost.1.0", false), 0);
    ASSERT_TRUE(waitFor([&] { return sawState(Status::PREEMPTED); })) << allLogs();
    if (c.on) {
      EXPECT_TRUE(waitFor([&] { return anyUsage("preempt_start"); })) << allLogs();
    }
    EXPECT_EQ(order(96, "localhost.1.0", false), 0);
    ASSERT_TRUE(waitFor([&] { return states().back() == Status::RUNNING; })) << allLogs();
    std::ofstream(home + "/go").close();
    ASSERT_TRUE(waitFor([&] {
      for (auto& r : schedd_->received())
        if (r.number == 60 && r.state == Status::COMPLETED) return true;
      return false;
    })) << allLogs();
    int finals = 0;
    for (auto& r : schedd_->received()) {
      if (r.number != 60) continue;
      if (!c.on) {
        EXPECT_EQ(r.state, Status::COMPLETED) << "no periodic update with accounting off";
      }
      if (r.state != Status::COMPLETED) continue;
      finals++;
      ASSERT_FALSE(r.events.empty()) << allLogs();
      EXPECT_EQ(r.events.back(), "completed");
      EXPECT_EQ(has(r, "shift_end"), c.on);
      EXPECT_TRUE(has(r, "preempt_start"));
      EXPECT_TRUE(has(r, "preempt_end"));
    }
    EXPECT_EQ(finals, 1);
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    system(("rm -rf '" + dir_ + "/execute/terminated' '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// Task CPU limits: a CPU-bound job that traps SIGXCPU passes its soft limit (the starter is
// told once, kind 1), then its hard limit (kind 0), and the step ends removed with the
// starter's hard-limit text.
TEST_F(StartdStepTest, TaskCpuLimitsFireSoftThenHardOnce) {
  tweak_ = [](StepVars& v) {
    v.stepCpuLimit.setSoft(2);
    v.stepCpuLimit.setHard(4);
  };
  writeExec("job.sh", "#!/bin/sh\ntrap 'echo xcpu >> xcpu' XCPU\nwhile :; do :; done\n");
  startStartd("JOB_LIMIT_POLICY = 1\n");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::REMOVED); }, 60000)) << allLogs();
  std::string l = log();
  int starter = starterPidFromLog();
  std::string soft =
      "startd: Children of starter " + std::to_string(starter) + " exceeded the task cpu soft limit of 2";
  std::string hard =
      "startd: Children of starter " + std::to_string(starter) + " exceeded the task cpu hard limit of 4";
  EXPECT_EQ(logCount(soft), 1) << l;
  EXPECT_EQ(logCount(hard), 1) << l;
  EXPECT_LT(l.find(soft), l.find(hard));
  bool hardText = false;
  for (auto& r : schedd_->received()) {
    if (r.number != 63 || r.state != Status::REMOVED) continue;
    for (auto& m : r.messages) hardText |= m.find("Hard job_cpu_limit limit exceeded.") != std::string::npos;
  }
  EXPECT_TRUE(hardText) << allLogs();
  EXPECT_NE(readFile(dir_ + "/home/xcpu").find("xcpu"), std::string::npos) << allLogs();
}

}  // namespace
