// End to end: the startd's machine with steps on it: its reports to the collector and the
// scheduler checks, the machine orders and the performance query, the ordered shutdown, the
// signals that end the startd and the re-reading of its configuration.
#include "startd/testing/StartdStepFixture.h"
#include "tests/common/FreePort.h"
#include "tests/common/ProcState.h"

namespace {

using namespace startd_step_test;

// The machine goes to the collector: the adapter list at start-up with the scheduler check,
// and the machine report at the first poll.
TEST_F(StartdStepTest, TheMachineIsReportedAndTheSchedulerTypeChecked) {
  startStartd("POLLING_FREQUENCY = 1\n");
  EXPECT_TRUE(waitFor([&] { return schedd_->adapters120.load() >= 1; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return log().find("matches local scheduler type, QV_DEFAULT.") != std::string::npos; }))
      << allLogs();
  EXPECT_TRUE(waitFor([&] { return schedd_->reports20.load() >= 1; })) << allLogs();
  EXPECT_EQ(schedd_->decoded20.load(), schedd_->reports20.load());
  kill(pid_, SIGTERM);
  waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
  pid_ = -1;

  // Another scheduler at the central manager ends the startd.
  unlink((dir_ + "/log/StartLog").c_str());
  schedd_->schedType.store(1);
  startStartd("", false);
  EXPECT_TRUE(waitFor([&] {
    return log().find(
               "SendAllAdapters: Central Manager scheduler type, BACKFILL, does not match local scheduler "
               "type, QV_DEFAULT.") != std::string::npos;
  })) << allLogs();
  EXPECT_NE(log().find("SendAllAdapters: Initiating shutdown."), std::string::npos);
  // The ordered shutdown: status 0.
  EXPECT_EQ(awaitExit(), 0) << allLogs();
  EXPECT_NE(log().find("Shutdown completed. Exiting now."), std::string::npos);
}

// The preempt support type in the central manager's answer to 120 matters only under the
// backfill scheduler: there another type ends the startd, under any other type it is ignored.
TEST_F(StartdStepTest, ThePreemptSupportTypeIsCheckedOnlyUnderBackfill) {
  struct Case {
    const char* name;
    const char* config;
    int schedType;    // the central manager's, the same as the local one
    int preemptType;  // the central manager's; the local one is FULL
    bool shutsDown;
  } cases[] = {
      {"backfill, the same preempt type", "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\n", 1, 2, false},
      {"backfill, another preempt type", "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\n", 1, 0, true},
      {"default scheduler, another preempt type", "PREEMPTION_SUPPORT = FULL\n", 3, 0, false},
  };
  const std::string mismatch =
      "SendAllAdapters: Central Manager preempt support type, NONE, does not match local preempt support type, FULL.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schedd_->schedType.store(c.schedType);
    schedd_->preemptType.store(c.preemptType);
    startStartd(c.config, false);
    ASSERT_TRUE(waitFor([&] { return log().find("matches local scheduler type") != std::string::npos; })) << allLogs();
    if (c.shutsDown) {
      EXPECT_TRUE(waitFor([&] { return log().find(mismatch) != std::string::npos; })) << allLogs();
      EXPECT_EQ(awaitExit(), 0) << allLogs();
      EXPECT_NE(log().find("SendAllAdapters: Initiating shutdown."), std::string::npos);
    } else {
      // The answer has been handled (its transaction ended) and the startd runs on.
      EXPECT_TRUE(waitFor([&] { return log().find("transaction SendAllAdapters (120) ended") != std::string::npos; }))
          << allLogs();
      EXPECT_EQ(log().find("does not match local preempt support type"), std::string::npos) << allLogs();
      EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0);
      kill(pid_, SIGTERM);
      EXPECT_EQ(awaitExit(), 0);
    }
    unlink((dir_ + "/log/StartLog").c_str());
  }
}

// SendContext (80) from the central manager brings a machine report at once, long before the
// next one is due.
TEST_F(StartdStepTest, SendContextBringsAMachineReportAtOnce) {
  startStartd("POLLING_FREQUENCY = 300\nPOLLS_PER_UPDATE = 24\n");
  ASSERT_TRUE(waitFor([&] { return schedd_->reports20.load() >= 1; })) << allLogs();
  // The start-up reports have gone out; the next scheduled one is two hours away.
  ASSERT_TRUE(waitFor([&] { return logCount("transaction StartdInfo (20) ended") == schedd_->reports20.load(); }));
  int before = schedd_->reports20.load();
  EXPECT_EQ(order(80, "", false), 0);
  EXPECT_TRUE(waitFor([&] { return schedd_->reports20.load() > before; })) << allLogs();
  EXPECT_EQ(schedd_->decoded20.load(), schedd_->reports20.load());
}

// Once the shutdown has begun, a request for a full report (80) is refused and no report
// follows it, and a SIGHUP re-reads nothing. The shutdown is held by a job that ignores the
// vacate's SIGTERM.
TEST_F(StartdStepTest, NoReportNorRereadOnceTheShutdownHasBegun) {
  const std::string go = dir_ + "/home/go", trapped = dir_ + "/home/trapped";
  writeExec("job.sh",
            "#!/bin/sh\ntrap '' TERM\n: > " + trapped + "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd("POLLING_FREQUENCY = 300\nPOLLS_PER_UPDATE = 24\nSTARTD_DEBUG = D_STARTD D_FULLDEBUG D_DAEMON\n");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  // The job ignores SIGTERM only once its shell has run the trap: a SIGTERM before would end it
  // and the shutdown with it.
  ASSERT_TRUE(waitFor([&] { return access(trapped.c_str(), F_OK) == 0; })) << allLogs();
  // The starter reports its task started just after the RUNNING status; a shutdown begun before
  // that report arrived would refuse it, and the starter, retrying on a port nobody listens on
  // here, would hold the shutdown past the wait below.
  ASSERT_TRUE(waitFor([&] { return log().find("transaction MasterTaskStartedCmd (116) ended") != std::string::npos; }))
      << allLogs();
  ASSERT_TRUE(waitFor([&] { return logCount("transaction StartdInfo (20) ended") == schedd_->reports20.load(); }));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return log().find("Attempt to shut down with 1 active starters.") != std::string::npos; }))
      << allLogs();
  int reports = schedd_->reports20.load();
  int refusedBefore = logCount("Filter prevented transaction from executing.");
  order(80, "", false);
  ASSERT_TRUE(waitFor([&] { return logCount("Filter prevented transaction from executing.") > refusedBefore; }))
      << allLogs();
  // Nor is the configuration re-read: the signal is seen and nothing more.
  writeConfig("POLLING_FREQUENCY = 7\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return log().find("SIGHUP occurred.") != std::string::npos; })) << allLogs();
  std::ofstream(go).close();
  EXPECT_EQ(awaitExit(), 0) << allLogs();
  // The shutdown's own last word is a 27, not a machine report.
  EXPECT_EQ(schedd_->reports20.load(), reports) << allLogs();
  EXPECT_EQ(schedd_->shutdowns27.load(), 1);
  EXPECT_EQ(logCount("Rereading configuration files."), 0) << log();
  EXPECT_EQ(logCount("Set POLLING_FREQENCY to 7"), 0) << log();
}

// The machine orders reach the running step: suspend stops the job's starter and its job,
// resume continues them and new steps are accepted again; flush vacates the step with the
// starter's flush text.
TEST_F(StartdStepTest, MachineOrdersSuspendResumeAndFlushTheRunningStep) {
  const std::string jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nexec sleep 60\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  order(48, "", false);
  ASSERT_TRUE(waitFor([&] { return log().find("Got SUSPEND command.") != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return qv_test::stopReached(job); })) << allLogs();
  order(46, "", false);
  ASSERT_TRUE(waitFor([&] { return log().find("Got RESUME command.") != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return !qv_test::stopReached(job); })) << allLogs();
  order(47, "", false);
  ASSERT_TRUE(waitFor([&] { return log().find("Got FLUSH command.") != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] {
    for (auto& r : schedd_->received()) {
      if (r.number != 63 || r.state != Status::VACATED_2) continue;
      for (auto& m : r.messages)
        if (m.find("Received flush order, step will be terminated.") != std::string::npos) return true;
    }
    return false;
  })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return processGone(job); })) << allLogs();
}

// The performance query (82 with QUERY_PERF) counts the final statuses the schedd took, by
// code, and the steps that run now: one completed, one rejected (the machine was drained)
// and one running.
TEST_F(StartdStepTest, PerformanceDataCountsEndedAndRunningSteps) {
  const std::string hold = dir_ + "/hold", go = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\nif [ -e " + hold + " ]; then while [ ! -e " + go + " ]; do sleep 0.05; done; fi\nexit 0\n");
  startStartd();
  auto finals = [&](int code) {
    int n = 0;
    for (int st : states()) n += st == code;
    return n;
  };
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return finals(Status::COMPLETED) == 1; })) << allLogs();
  order(45, "", false);
  ASSERT_TRUE(waitFor([&] { return log().find("Got DRAIN command.") != std::string::npos; })) << allLogs();
  jobNumber_ = 2;
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return finals(Status::REJECTED) == 1; })) << allLogs();
  order(46, "", false);
  ASSERT_TRUE(waitFor([&] { return log().find("Got RESUME command.") != std::string::npos; })) << allLogs();
  std::ofstream(hold).close();
  jobNumber_ = 3;
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return finals(Status::RUNNING) == 2; })) << allLogs();

  // Sends 82 with QUERY_PERF and decodes the record that comes back.
  class PerfQuery : public OutboundTransAction {
   public:
    PerfQuery(std::vector<int>* jobs, std::atomic<int>* done)
        : OutboundTransAction(82, SOCKET_STREAM), jobs_(jobs), done_(done) {}
    void do_command() override {
      QueryParms* p = new QueryParms();
      p->get_ref("test");
      p->flags = 0x80;
      stream_->encode();
      Element* e = p;
      status_ = stream_->route(e) && stream_->endofrecord(1);
      p->rel_ref("test");
      if (status_) {
        stream_->decode();
        StartdPerfData* d = new StartdPerfData();
        d->get_ref("test");
        Element* in = d;
        if (Element::route_decode(*stream_, in) && in == d) *jobs_ = d->jobCounts;
        d->rel_ref("test");
      }
      done_->store(1);
    }
    int reInit(int) override { return 0; }

   private:
    std::vector<int>* jobs_;
    std::atomic<int>* done_;
  };
  std::vector<int> jobs;
  std::atomic<int> done{0};
  auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
  q->enQueue(new PerfQuery(&jobs, &done), nullptr);
  ASSERT_TRUE(waitFor([&] { return done.load() == 1; })) << allLogs();
  q->deleteQueue();
  // Six totals by final code (1, 11, 13, 15, 12, 5), then running, pending, suspended and all.
  ASSERT_EQ(jobs.size(), 10u) << allLogs();
  EXPECT_EQ(jobs, (std::vector<int>{0, 1, 0, 0, 1, 0, 1, 0, 0, 1}));
  std::ofstream(go).close();
  EXPECT_TRUE(waitFor([&] { return finals(Status::COMPLETED) == 2; })) << allLogs();
}

// SIGTERM with a running step and an idle prestarted starter: the step is vacated and its
// status and usage reach the schedd, the collector gets one shutdown notice, the idle
// starter goes, and the startd exits 0. A second SIGTERM starts no second shutdown.
TEST_F(StartdStepTest, SigtermVacatesTheStepsReportsThemAndExitsZero) {
  writeExec("job.sh", "#!/bin/sh\nexec sleep 60\n");
  startStartd("PRESTARTED_STARTERS = 1\nMAX_STARTERS = 2\n");
  const std::string ready = "Prestarted starter (pid = ";
  ASSERT_TRUE(waitFor([&] { return log().find(ready) != std::string::npos; })) << allLogs();
  std::string l = log();
  int idle = atoi(l.c_str() + l.find(ready) + ready.size());
  ASSERT_GT(idle, 0);
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  // The starter reports its task started just after the RUNNING status; a shutdown that began
  // before that report arrived would refuse it, which is not what this case is about.
  ASSERT_TRUE(waitFor([&] { return log().find("transaction MasterTaskStartedCmd (116) ended") != std::string::npos; }))
      << allLogs();
  int starter = starterPidFromLog();
  ASSERT_GT(starter, 0);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(awaitExit(), 0) << allLogs();
  EXPECT_EQ(logCount("Qorva_startd shutting down now."), 1) << log();
  l = log();
  size_t attempt = l.find("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.");
  size_t done = l.find("Queued work completed. Exiting now.");
  size_t completed = l.find("Shutdown completed. Exiting now.");
  ASSERT_NE(attempt, std::string::npos) << l;
  ASSERT_NE(done, std::string::npos) << l;
  ASSERT_NE(completed, std::string::npos) << l;
  EXPECT_LT(attempt, done);
  EXPECT_LT(done, completed);
  EXPECT_EQ(schedd_->shutdowns27.load(), 1);

  std::vector<Received> r = schedd_->received();
  bool acct = false, vacated = false;
  for (auto& x : r) {
    if (x.number == 60) acct = true;
    if (x.number != 63 || x.state != Status::VACATED_2) continue;
    for (auto& m : x.messages)
      vacated |= m.find("Received vacate order, step will be terminated.") != std::string::npos;
  }
  EXPECT_TRUE(acct) << allLogs();
  EXPECT_TRUE(vacated) << allLogs();
  EXPECT_TRUE(waitFor([&] { return processGone(idle) && processGone(starter); })) << allLogs();
}

// Without steps the shutdown goes straight on; an unreachable collector does not hold it.
TEST_F(StartdStepTest, SigtermWithoutStepsExitsZeroEvenWithTheCollectorDown) {
  // A port nobody listens on (claimed, so no other test's daemon is handed it).
  collectorPort_ = qv_test::freePort();
  startStartd();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(awaitExit(), 0) << allLogs();
  std::string l = log();
  EXPECT_NE(l.find("Queued work completed. Exiting now."), std::string::npos) << l;
  EXPECT_EQ(l.find("Attempt to shut down with"), std::string::npos) << l;
  EXPECT_NE(l.find("Shutdown completed. Exiting now."), std::string::npos) << l;
}

// A startd whose parent dies (and that no subreaper adopts) shuts down in order: its running
// step is vacated and reported, and it ends.
TEST_F(StartdStepTest, AnOrphanedStartdVacatesItsStepAndShutsDown) {
  const std::string jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile :; do sleep 0.05; done\n");
  viaParent_ = true;
  startStartd("POLLING_FREQUENCY = 1\n");
  viaParent_ = false;
  pid_t parent = parent_;
  ASSERT_GT(parent, 0);
  pid_t startd = pid_;
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
  parent_ = -1;
  pid_ = -1;  // no longer anyone's child here: followed through its log and /proc
  auto parentOf = [](pid_t p) {
    std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos ? -1 : atoi(stat.c_str() + close + 4);
  };
  int adoptive = parentOf(startd);
  if (adoptive != 1) {
    kill(startd, SIGKILL);
    GTEST_SKIP() << "a subreaper (" << adoptive << ") adopted the startd; it is not an orphan here";
  }
  EXPECT_TRUE(waitFor([&] {
    return log().find("Qorva_startd has been orphaned! startd will shutdown.") != std::string::npos;
  })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return log().find("Shutdown completed. Exiting now.") != std::string::npos; }))
      << allLogs();
  EXPECT_TRUE(waitFor([&] { return processGone(startd); })) << allLogs();
  bool vacated = false;
  for (auto& r : schedd_->received()) {
    if (r.number != 63 || r.state != Status::VACATED_2) continue;
    for (auto& m : r.messages)
      vacated |= m.find("Received vacate order, step will be terminated.") != std::string::npos;
  }
  EXPECT_TRUE(vacated) << allLogs();
  EXPECT_TRUE(waitFor([&] { return processGone(job); })) << allLogs();
  if (!processGone(startd)) kill(startd, SIGKILL);
}

// SIGINT ends the startd at once with status 1; its step's job runs on.
TEST_F(StartdStepTest, SigintExitsOneAtOnceAndTheJobRunsOn) {
  const std::string jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nexec sleep 60\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  int starter = starterPidFromLog();
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(awaitExit(), 1) << allLogs();
  EXPECT_EQ(log().find("shutting down now."), std::string::npos);
  EXPECT_FALSE(processGone(job));
  kill(starter, SIGKILL);
  kill(job, SIGKILL);
}

// SIGHUP re-reads the configuration: new timer periods, a machine report and the adapters at
// once, and a prolog that can no longer be run drains the startd (with one mail to the
// administrators) instead of ending it.
TEST_F(StartdStepTest, SighupRereadsTheConfigurationAndDrainsOnABadProlog) {
  writeExec("prolog", "#!/bin/sh\nexit 0\n");
  const std::string base = "QORVA_ADMIN = root\nJOB_PROLOG = " + dir_ + "/prolog\n";
  startStartd(base + "POLLING_FREQUENCY = 5\n");
  ASSERT_TRUE(waitFor([&] { return schedd_->adapters120.load() >= 1; })) << allLogs();
  int adapters = schedd_->adapters120.load(), reports = schedd_->reports20.load();
  chmod((dir_ + "/prolog").c_str(), 0644);
  writeConfig(base + "POLLING_FREQUENCY = 2\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return log().find("Set POLLING_FREQENCY to 2") != std::string::npos; })) << allLogs();
  std::string l = log();
  EXPECT_NE(l.find("SIGHUP occurred."), std::string::npos);
  EXPECT_NE(l.find("Rereading configuration files."), std::string::npos);
  EXPECT_NE(
      l.find("Access error for prolog program, " + dir_ + "/prolog. errno = 13: Permission denied, draining node."),
      std::string::npos)
      << l;
  EXPECT_TRUE(waitFor([&] { return schedd_->adapters120.load() > adapters && schedd_->reports20.load() > reports; }))
      << allLogs();
  std::string mail = readFile(dir_ + "/mail/mail.1");
  EXPECT_NE(mail.find("Qorvane Reconfig Problem"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Error accessing job_prolog file: \"" + dir_ + "/prolog\" on \"localhost\""), std::string::npos)
      << mail;
  EXPECT_FALSE(exists(dir_ + "/mail/mail.2"));
  // Still running, and drained: a new step is refused.
  EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0);
  writeExec("job.sh", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(jobStart(1000), 1);
  EXPECT_TRUE(waitFor([&] { return sawState(Status::REJECTED); })) << allLogs();
}

}  // namespace

// A re-read configuration with more prestarted starters starts the missing one; the starter
// already waiting re-reads its own configuration.
TEST_F(StartdStepTest, SighupStartsTheAddedPrestartedStarters) {
  const std::string ready = "Prestarted starter (pid = ";
  startStartd("PRESTARTED_STARTERS = 1\nMAX_STARTERS = 3\n");
  ASSERT_TRUE(waitFor([&] { return logCount(ready) == 1; })) << allLogs();
  std::string l = log();
  int first = atoi(l.c_str() + l.find(ready) + ready.size());
  writeConfig("PRESTARTED_STARTERS = 2\nMAX_STARTERS = 3\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  EXPECT_TRUE(waitFor([&] { return logCount(ready) == 2; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return allLogs().find("********** STARTER reconfig ***********") != std::string::npos; }))
      << allLogs();
  EXPECT_FALSE(processGone(first)) << "the first prestarted starter stays";
}
