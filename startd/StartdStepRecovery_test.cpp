// End to end: steps outlive their starter or their startd. A dead starter is replaced by a
// recovery starter; a restarted startd rebuilds its steps from their status files, reattaches
// to living starters, asks a starter or the schedd for a step it cannot rebuild, and re-sends
// the final status of ended steps.
#include "qvapi/model/CkptUpdateData.h"
#include "startd/testing/StartdStepFixture.h"

namespace {

using namespace startd_step_test;

// A starter that dies before its step ended is replaced by one in recovery mode, which kills
// what the old starter left, reports the step and closes it: one usage report and one final
// status. Rows: the starter killed under a running startd; the starter and the startd
// killed, then a new startd on the same directories; a starter the new startd adopted, then
// killed; a starter killed while the prolog holds its step before READY (rejected); a
// replacement that dies too before it reports (the startd ends the step itself, after
// killing the job's process group).
TEST_F(StartdStepTest, AStarterThatDiesIsReplacedByARecoveryStarter) {
  struct Case {
    const char* name;
    bool startdToo;     // the startd is killed with the starter and started again
    bool adopted;       // the startd is restarted first; the adopted starter is killed later
    bool beforeReady;   // the prolog holds the step until the starter is killed
    bool deadRecovery;  // the replacement exits at once without a report
    int state;
    const char* text;
  } cases[] = {
      {"starter killed", false, false, false, false, Status::VACATED_2, "The job step is vacated."},
      {"starter and startd killed", true, false, false, false, Status::VACATED_2, "The job step is vacated."},
      {"adopted starter killed", false, true, false, false, Status::VACATED_2, "The job step is vacated."},
      {"starter killed before READY", false, false, true, false, Status::REJECTED, "The job step is rejected."},
      {"the replacement dies too", true, false, false, true, Status::VACATED_2,
       "Starter terminated abnormally without reporting status."},
  };
  const std::string prologGo = dir_ + "/prolog_go";
  writeExec("prolog", "#!/bin/sh\nwhile [ ! -e " + prologGo + " ]; do sleep 0.05; done\nexit 0\n");
  writeExec("dead_starter", "#!/bin/sh\nexit 1\n");
  // The starter path records each starter's arguments and becomes the real starter.
  const std::string argvFile = dir_ + "/starter_argv";
  writeExec("argv_starter", "#!/bin/sh\necho \"$*\" >> " + argvFile + "\nexec " + kStarter + " \"$@\"\n");
  // The starter looks for its privilege checker beside its configured path.
  ASSERT_EQ(symlink((std::string(QV_BIN_DIR) + "/qvcheckpriv").c_str(), (dir_ + "/qvcheckpriv").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jobPid = dir_ + "/jobpid";
    std::ofstream(jobPid).close();
    chmod(jobPid.c_str(), 0666);
    unlink(prologGo.c_str());
    if (!c.beforeReady) std::ofstream(prologGo).close();
    writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile :; do sleep 0.05; done\n");
    unlink(argvFile.c_str());
    const std::string config =
        "POLLING_FREQUENCY = 1\nJOB_PROLOG = " + dir_ + "/prolog\nSTARTER = " + dir_ + "/argv_starter\n";
    startStartd(config);
    ASSERT_EQ(jobStart(1000), 1);
    int job = -1;
    if (c.beforeReady) {
      ASSERT_TRUE(waitFor([&] { return allLogs().find("Prolog program, ") != std::string::npos; })) << allLogs();
    } else {
      ASSERT_TRUE(waitFor([&] { return atoi(readFile(jobPid).c_str()) > 0 && sawState(Status::RUNNING); }))
          << allLogs();
      job = atoi(readFile(jobPid).c_str());
    }
    int starter = starterPidFromLog();
    ASSERT_GT(starter, 0);
    if (c.adopted) {
      ASSERT_EQ(kill(pid_, SIGKILL), 0);
      ASSERT_GE(awaitExit(), 0);
      rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
      startStartd(config);
      ASSERT_TRUE(waitFor([&] { return log().find("Step localhost.1.0 rebuilt from") != std::string::npos; }))
          << allLogs();
      ASSERT_TRUE(waitFor([&] { return log().find("is alive; the step goes on with it.") != std::string::npos; }))
          << allLogs();
    }
    size_t before = schedd_->received().size();
    if (c.startdToo) {
      ASSERT_EQ(kill(pid_, SIGKILL), 0);
      ASSERT_GE(awaitExit(), 0);
    }
    kill(starter, SIGKILL);
    if (c.startdToo) {
      ASSERT_TRUE(waitFor([&] { return processGone(starter); }));
      rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
      startStartd(config + (c.deadRecovery ? "STARTER = " + dir_ + "/dead_starter\n" : std::string()));
    }
    bool jobGoneAtReport = false;
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      bool ended = r.size() > before && r.back().number == 63 && !Status::isActive(r.back().state);
      if (ended) jobGoneAtReport = job < 0 || processGone(job);
      return ended;
    })) << allLogs();
    EXPECT_TRUE(jobGoneAtReport) << "the old job's processes end before the step is reported";
    std::vector<Received> r = schedd_->received();
    int finals = 0;
    bool text = false;
    for (size_t i = before; i < r.size(); i++) {
      if (r[i].number != 63 || Status::isActive(r[i].state)) continue;
      finals++;
      EXPECT_EQ(r[i].state, c.state);
      for (auto& m : r[i].messages) text |= m.find(c.text) != std::string::npos;
    }
    EXPECT_EQ(finals, 1) << allLogs();
    // The final usage is queued with the final status; it may land just after it.
    auto usageReports = [&] {
      int n = 0;
      auto all = schedd_->received();
      for (size_t i = before; i < all.size(); i++) n += all[i].number == 60;
      return n;
    };
    EXPECT_TRUE(waitFor([&] { return usageReports() >= 1; })) << allLogs();
    EXPECT_EQ(usageReports(), 1) << allLogs();
    EXPECT_TRUE(text) << allLogs();
    std::string l = log();
    EXPECT_NE(l.find("Step localhost.1.0: Starting Qorva_starter in recovery mode"), std::string::npos) << l;
    const std::string started = "JOB_RECOVERY: Step localhost.1.0: Starting in recover mode. Starter process id = ";
    ASSERT_NE(l.find(started), std::string::npos) << l;
    if (!c.deadRecovery) {
      // The starter's own log is merged into the starter log as the step ends: read while it
      // moves, one look can miss it.
      EXPECT_TRUE(waitFor([&] { return allLogs().find("Starter is running in recovery mode.") != std::string::npos; }))
          << allLogs();
      // Its arguments: recovery, the protocol, the step and the communication directory.
      EXPECT_NE(readFile(argvFile).find("-r -p 132 -s localhost.1.0 -c " + dir_ + "/comm"), std::string::npos)
          << readFile(argvFile);
      // The replacement tells the startd that the step's tasks are over (117).
      EXPECT_TRUE(waitFor([&] {
        return log().find("Notification of user tasks termination received from Starter for job step localhost.1.0") !=
               std::string::npos;
      })) << allLogs();
      // The replacement is recorded as the step's starter (record 6).
      int recovery = atoi(l.c_str() + l.find(started) + started.size());
      StatusFile f((dir_ + "/execute/terminated/job_status.localhost.1.0").c_str());
      int recorded = 0;
      EXPECT_TRUE(waitFor([&] { return f.restore(6, &recorded) == 0 && recorded == recovery; }))
          << recorded << " " << recovery;
    }
    EXPECT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status.localhost.1.0"); })) << allLogs();
    std::ofstream(prologGo).close();  // a prolog left waiting goes
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    system(("rm -rf '" + dir_ + "/execute/terminated' '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// A startd killed while its step runs: the starter and the job run on, and a new startd on
// the same directories rebuilds the step, reattaches to the starter and reports the step's
// end once; the job ran once and no new starter was started for it.
TEST_F(StartdStepTest, ARestartedStartdTakesItsRunningStepBack) {
  struct Case {
    const char* name;
    bool endsWhileDown;
    bool unreadableKey;  // record 24 damaged: the step is asked from its starter (88)
    const char* rebuiltLine;
    bool starterGone = false;  // the starter is killed once the step's end is in its file
  } cases[] = {
      {"starter alive", false, false, "Step localhost.1.0 rebuilt from"},
      {"ended while the startd was down", true, false, "Step localhost.1.0 rebuilt from"},
      {"status file does not rebuild, starter alive", false, true, "Step localhost.1.0: taken back from its starter"},
      {"ended while the startd was down, starter gone too", true, false,
       "Step localhost.1.0: its starter is gone; the step ended and its status is sent.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_ + "/home";
    unlink((home + "/go").c_str());
    unlink((home + "/marker").c_str());
    // Some CPU time first, so the final usage has user time to show.
    writeExec("job.sh",
              "#!/bin/sh\necho run >> marker\ni=0\nwhile [ $i -lt 60000 ]; do i=$((i+1)); done\n"
              "while [ ! -e go ]; do sleep 0.05; done\nexit 3\n");
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << allLogs();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
    // The starter's report of the started task is in too, so the job's end is the only report
    // the starter still owes when the startd goes.
    ASSERT_TRUE(waitFor([&] {
      return log().find("transaction MasterTaskStartedCmd (116) ended") != std::string::npos;
    })) << allLogs();
    int starter = starterPidFromLog();
    ASSERT_GT(starter, 0);
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    ASSERT_GE(awaitExit(), 0);
    if (c.unreadableKey) {
      StatusFile f((dir_ + "/execute/job_status.localhost.1.0").c_str());
      string notAKey = "not a job key";
      ASSERT_EQ(f.save(24, &notAKey), 0);
    }
    if (c.endsWhileDown) {
      // The job ends; its starter cannot reach the startd and keeps trying.
      std::ofstream(home + "/go").close();
      ASSERT_TRUE(waitFor([&] {
        return allLogs().find("UserTasksTerminatedTx outbound transaction failed") != std::string::npos;
      })) << allLogs();
    }
    if (c.starterGone) {
      // Once the step's end is in its file the starter goes as well: the new startd's Ping
      // finds nobody, and the file is all it has.
      ASSERT_TRUE(waitFor([&] {
        StatusFileStore store((dir_ + "/execute/job_status.localhost.1.0").c_str());
        Status st;
        st.setStatusFile(&store);
        bool ended = st.restoreStatus() == 0 && st.state() == Status::COMPLETED;
        st.setStatusFile(nullptr);
        return ended;
      })) << allLogs();
      ASSERT_EQ(kill(starter, SIGKILL), 0);
      ASSERT_TRUE(waitFor([&] { return processGone(starter); }));
    }
    size_t before = schedd_->received().size();
    rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
    startStartd();
    EXPECT_TRUE(waitFor([&] { return log().find(c.rebuiltLine) != std::string::npos; })) << allLogs();
    if (!c.endsWhileDown) {
      // The rebuilt step re-sends its status, then the job ends under the new startd.
      EXPECT_TRUE(waitFor([&] {
        auto r = schedd_->received();
        for (size_t i = before; i < r.size(); i++)
          if (r[i].number == 63 && r[i].state == Status::RUNNING) return true;
        return false;
      })) << allLogs();
      EXPECT_FALSE(processGone(starter));
      std::ofstream(home + "/go").close();
    }
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      return !r.empty() && r.back().number == 63 && r.back().state == Status::COMPLETED;
    })) << allLogs();
    std::vector<Received> r = schedd_->received();
    int finals = 0, accts = 0;
    bool exitText = false;
    for (size_t i = before; i < r.size(); i++) {
      if (r[i].number == 60) {
        accts++;
        EXPECT_GT(r[i].userUsec, 0) << "the final usage shows the job's CPU time\n" << allLogs();
      }
      if (r[i].number != 63 || r[i].state != Status::COMPLETED) continue;
      finals++;
      for (auto& m : r[i].messages) exitText |= m.find("returned an exit code of 3") != std::string::npos;
    }
    EXPECT_EQ(finals, 1) << allLogs();
    EXPECT_EQ(accts, 1) << allLogs();
    EXPECT_TRUE(exitText) << allLogs();
    EXPECT_EQ(readFile(home + "/marker"), "run\n");
    EXPECT_EQ(log().find("Starting. Starter process id = "), std::string::npos) << "no new starter for the step";
    EXPECT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status.localhost.1.0"); })) << allLogs();
    EXPECT_FALSE(exists(dir_ + "/execute/job_status.localhost.1.0"));
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    // The next round starts from a clean machine.
    system(("rm -rf '" + dir_ + "/execute/terminated' '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// A step rebuilt after a restart keeps its task CPU limits: the startd dies while the job
// still sleeps, and the new startd fires the soft limit, then the hard one, each once, with the
// limits themselves in the starter's text.
TEST_F(StartdStepTest, TaskCpuLimitsAreCheckedOnAStepRebuiltAfterARestart) {
  tweak_ = [](StepVars& v) {
    v.stepCpuLimit.setSoft(2);
    v.stepCpuLimit.setHard(4);
  };
  writeExec("job.sh",
            "#!/bin/sh\ntrap 'echo xcpu >> xcpu' XCPU\nwhile [ ! -e go ]; do sleep 0.05; done\n"
            "while :; do :; done\n");
  startStartd("JOB_LIMIT_POLICY = 1\n");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  int starter = starterPidFromLog();
  ASSERT_GT(starter, 0);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_GE(awaitExit(), 0);
  rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
  startStartd("JOB_LIMIT_POLICY = 1\n");
  ASSERT_TRUE(waitFor([&] { return log().find("Step localhost.1.0 rebuilt from") != std::string::npos; })) << allLogs();
  std::ofstream(dir_ + "/home/go").close();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::REMOVED); }, 60000)) << allLogs();
  std::string l = log();
  std::string soft =
      "startd: Children of starter " + std::to_string(starter) + " exceeded the task cpu soft limit of 2";
  std::string hard =
      "startd: Children of starter " + std::to_string(starter) + " exceeded the task cpu hard limit of 4";
  EXPECT_EQ(logCount(soft), 1) << allLogs();
  EXPECT_EQ(logCount(hard), 1) << allLogs();
  EXPECT_LT(l.find(soft), l.find(hard));
  bool hardText = false;
  for (auto& r : schedd_->received()) {
    if (r.number != 63 || r.state != Status::REMOVED) continue;
    for (auto& m : r.messages)
      hardText |= m.find("Hard job_cpu_limit limit exceeded. Soft limit 2, Hard limit 4") != std::string::npos;
  }
  EXPECT_TRUE(hardText) << allLogs();
  EXPECT_NE(readFile(dir_ + "/home/xcpu").find("xcpu"), std::string::npos) << allLogs();
}

// The terminated directory at start-up: an ended step's file older than an hour is re-sent
// (status only, no usage) and kept with its usage file; a younger one waits; one that does
// not rebuild is reported vacated and loses both files; a lone usage file goes.
TEST_F(StartdStepTest, TerminatedStepsOlderThanAnHourAreResent) {
  const std::string term = dir_ + "/execute/terminated";
  system(("mkdir -p '" + term + "'").c_str());
  struct File {
    const char* id;
    int ageSeconds;
    bool valid;
    bool usage;
  } files[] = {
      {"localhost.5.0", 3700, true, true},   // re-sent
      {"localhost.6.0", 1800, true, true},   // young: left alone
      {"localhost.7.0", 3700, false, true},  // undecodable
      {"localhost.8.0", 0, false, true},     // usage file only (no status file made)
  };
  time_t now = static_cast<time_t>(qv_time());
  for (const File& f : files) {
    std::string status = term + "/job_status." + f.id, usage = term + "/job_usage." + f.id;
    if (f.valid) {
      ASSERT_EQ(TEST_writeStepStatusFile(status, "localhost", 1000, Status::COMPLETED), 0);
    } else if (f.ageSeconds > 0) {
      std::ofstream(status) << "not a status file";
    }
    if (f.usage) std::ofstream(usage) << "usage";
    if (f.ageSeconds > 0) {
      struct timeval tv[2] = {{now - f.ageSeconds, 0}, {now - f.ageSeconds, 0}};
      utimes(status.c_str(), tv);
    }
  }
  startStartd();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::COMPLETED) && sawState(Status::VACATED_2); })) << allLogs();
  // Both files go (one after the other).
  ASSERT_TRUE(waitFor([&] {
    return !exists(term + "/job_status.localhost.7.0") && !exists(term + "/job_usage.localhost.7.0");
  })) << allLogs();
  EXPECT_TRUE(exists(term + "/job_status.localhost.5.0"));
  EXPECT_TRUE(exists(term + "/job_usage.localhost.5.0"));
  EXPECT_TRUE(exists(term + "/job_status.localhost.6.0"));
  EXPECT_TRUE(exists(term + "/job_usage.localhost.6.0"));
  EXPECT_FALSE(exists(term + "/job_usage.localhost.8.0"));
  int completed = 0;
  for (auto& r : schedd_->received()) {
    EXPECT_NE(r.number, 60) << "a re-sent step carries no usage";
    if (r.number == 63 && r.state == Status::COMPLETED) completed++;
  }
  EXPECT_EQ(completed, 1) << "only the old file is re-sent";
}

// Under gang scheduling a step rebuilt without a starter (no record 6) is not pinged: its job
// is asked from the schedd (115). A job back lists the step, which reports its status; a
// refusal ends the step vacated with record 101.
TEST_F(StartdStepTest, AGangStepRebuiltWithoutAStarterIsFetchedFromItsSchedd) {
  struct Case {
    const char* name;
    bool scheddKnowsIt;
  } cases[] = {{"the schedd sends the job", true}, {"the schedd does not know the step", false}};
  const std::string id = "localhost.1.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schedd_->schedType.store(0);  // GANG at the central manager too
    if (c.scheddKnowsIt) schedd_->setJobFor115([this] { return makeJob(1000); });
    system(("mkdir -p '" + dir_ + "/execute'").c_str());
    const std::string file = dir_ + "/execute/job_status." + id;
    ASSERT_EQ(TEST_writeStepStatusFile(file, "localhost", 1000, Status::PENDING, kNobody), 0);
    startStartd("SCHEDULER_TYPE = GANG\n");
    EXPECT_TRUE(waitFor([&] {
      return log().find("starter not started yet, no need to check if it's alive") != std::string::npos;
    })) << allLogs();
    EXPECT_TRUE(waitFor([&] { return schedd_->requests115.load() == 1; })) << allLogs();
    if (c.scheddKnowsIt) {
      EXPECT_TRUE(waitFor([&] {
        return log().find("Step " + id + ": taken back from its schedd.") != std::string::npos;
      })) << allLogs();
      EXPECT_TRUE(waitFor([&] { return !states().empty(); })) << allLogs();
      EXPECT_EQ(log().find("Request for job step from Schedd failed."), std::string::npos);
    } else {
      EXPECT_TRUE(waitFor([&] { return log().find("Request for job step from Schedd failed.") != std::string::npos; }))
          << allLogs();
      ASSERT_TRUE(waitFor([&] { return sawState(Status::VACATED_2); })) << allLogs();
      bool text = false;
      for (auto& r : schedd_->received())
        for (auto& m : r.messages)
          text |= m.find("Startd could not read Job Status File or reach the Starter.") != std::string::npos;
      EXPECT_TRUE(text) << allLogs();
      ASSERT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status." + id); })) << allLogs();
      StatusFile f((dir_ + "/execute/terminated/job_status." + id).c_str());
      string recorded;
      EXPECT_EQ(f.restore(101, &recorded), 0);
      EXPECT_STREQ(recorded.c_str(), "Startd could not read Job Status File or reach the Starter.");
    }
    EXPECT_EQ(log().find("PingOutbound"), std::string::npos) << "no Ping for a gang step without a starter";
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0) << allLogs();
    system(("rm -rf '" + dir_ + "/execute/'* '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// A status file that no longer rebuilds (record 24 damaged) and no starter to ask for the
// step: the step ends vacated with record 101, and its schedd hears of it once, after the
// job's processes are gone (a dispatch elsewhere must not run it twice).
TEST_F(StartdStepTest, AStepThatDoesNotRebuildWithoutAStarterEndsAsAFailedRecovery) {
  const std::string jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile :; do sleep 0.05; done\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
  int starter = starterPidFromLog(), job = atoi(readFile(jobPid).c_str());
  ASSERT_GT(starter, 0);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_GE(awaitExit(), 0);
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return processGone(starter); }));
  {
    StatusFile f((dir_ + "/execute/job_status.localhost.1.0").c_str());
    string notAKey = "not a job key";
    ASSERT_EQ(f.save(24, &notAKey), 0);
  }
  size_t before = schedd_->received().size();
  rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
  startStartd();
  const std::string why = "Startd could not read Job Status File or reach the Starter.";
  bool jobGoneAtReport = false;
  ASSERT_TRUE(waitFor([&] {
    // The final status and the usage update (60) travel apart: either may come last.
    auto r = schedd_->received();
    bool ended = false;
    for (size_t i = before; i < r.size(); i++) ended |= r[i].number == 63 && !Status::isActive(r[i].state);
    if (ended) jobGoneAtReport = processGone(job);
    return ended;
  })) << allLogs();
  EXPECT_TRUE(jobGoneAtReport) << allLogs();
  int finals = 0;
  bool text = false;
  auto r = schedd_->received();
  for (size_t i = before; i < r.size(); i++) {
    if (r[i].number != 63 || Status::isActive(r[i].state)) continue;
    finals++;
    EXPECT_EQ(r[i].state, Status::VACATED_2);
    for (auto& m : r[i].messages) text |= m.find(why) != std::string::npos;
  }
  EXPECT_EQ(finals, 1) << allLogs();
  EXPECT_TRUE(text) << allLogs();
  ASSERT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status.localhost.1.0"); })) << allLogs();
  StatusFile f((dir_ + "/execute/terminated/job_status.localhost.1.0").c_str());
  string recorded;
  EXPECT_EQ(f.restore(101, &recorded), 0);
  EXPECT_STREQ(recorded.c_str(), why.c_str());
  if (!processGone(job)) kill(job, SIGKILL);
}

// A checkpoint that was running, or ended, while the startd was down: the rebuilt step sends
// its schedd the checkpoint's state from the status file (records 19 to 22) once, a start
// while it is in progress, else its end; a step whose file names no checkpoint sends none.
TEST_F(StartdStepTest, ARebuiltStepSendsItsCheckpointStateAgain) {
  const struct {
    const char* name;
    int inProgress, start, end, rc;
    int event;  // -1: none sent
  } cases[] = {
      {"in progress", 1, 1700000100, 0, 0, CkptUpdateData::STARTED},
      {"ended", 0, 1700000100, 1700000108, 0, CkptUpdateData::ENDED},
      {"no checkpoint", 0, 0, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_ + "/home";
    unlink((home + "/go").c_str());
    writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.05; done\nexit 0\n");
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << allLogs();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
    ASSERT_TRUE(waitFor([&] {
      return log().find("transaction MasterTaskStartedCmd (116) ended") != std::string::npos;
    })) << allLogs();
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    ASSERT_GE(awaitExit(), 0);
    {
      // What the starter keeps of its checkpoint.
      StatusFile f((dir_ + "/execute/job_status.localhost.1.0").c_str());
      int v[4] = {c.inProgress, c.start, c.end, c.rc};
      for (int i = 0; i < 4; i++) ASSERT_EQ(f.save(19 + i, &v[i]), 0);
    }
    size_t before = schedd_->received().size();
    rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
    startStartd();
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      for (size_t i = before; i < r.size(); i++)
        if (r[i].number == 63 && r[i].state == Status::RUNNING) return true;
      return false;
    })) << allLogs();
    if (c.event >= 0) {
      ASSERT_TRUE(waitFor([&] {
        auto r = schedd_->received();
        for (size_t i = before; i < r.size(); i++)
          if (r[i].number == 93) return true;
        return false;
      })) << allLogs();
    }
    std::ofstream(home + "/go").close();
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      return !r.empty() && r.back().number == 63 && r.back().state == Status::COMPLETED;
    })) << allLogs();
    std::vector<Received> sent;
    for (const Received& r : schedd_->received())
      if (r.number == 93) sent.push_back(r);
    if (c.event < 0) {
      EXPECT_TRUE(sent.empty()) << allLogs();
    } else {
      ASSERT_EQ(sent.size(), 1u) << "sent once, not with every status\n" << allLogs();
      EXPECT_EQ(sent[0].state, c.event);
      EXPECT_EQ(sent[0].messages,
                (std::vector<std::string>{"localhost.1.0", std::to_string(c.start),
                                          c.event == CkptUpdateData::ENDED ? std::to_string(c.end) : "0", "0"}));
    }
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    system(("rm -rf '" + dir_ + "/execute/terminated' '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

}  // namespace
