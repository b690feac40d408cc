// A switch table the starter could not clean (92), end to end in the real startd: the named
// switch adapter of the machine's stanzas fails its windows, the administrators get one mail,
// the administrator's action runs and the startd drains; once the stand-in switch cleans the
// window at a poll, the adapter recovers and the startd resumes by itself (with the resume
// setting on).
#include <sys/stat.h>

#include <fstream>

#include "qvapi/machine/StepSwitchTables.h"
#include "startd/testing/StartdStepFixture.h"

namespace {

using namespace startd_step_test;

class StartdSwitchFailureTest : public StartdStepTest {
 protected:
  // 92 over the startd's Unix socket, as the starter sends it; the startd's answer (-100:
  // none). count, when given, is the number of windows the report says it holds.
  int switchTableFailure(const char* adapter, std::vector<int> windows, int count = -1) {
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue((dir_ + "/comm/" + StartdUnixStreamFileName).c_str(), SOCKET_STREAM);
    q->enQueue(new OrderTx(
                   92,
                   [adapter, windows, count](QvStream& st) {
                     string a = adapter;
                     int n = count >= 0 ? count : static_cast<int>(windows.size());
                     int ok = st.route(a) && st.route(n);
                     for (int w : windows) {
                       int x = w;
                       ok = ok && st.route(x);
                     }
                     return ok;
                   },
                   &answer),
               nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    return answer.load();
  }
};

TEST_F(StartdSwitchFailureTest, AFailedWindowDrainsWithOneMailAndTheRestoreResumes) {
  struct Case {
    const char* what;
    const char* adapter;
    bool resume;
    bool failed;  // the adapter is a switch adapter of this machine
  } cases[] = {
      {"a switch adapter, resume on", "sn0", true, true},
      {"a switch adapter, resume off", "sn0", false, true},
      {"an adapter that is no switch adapter", "en0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sw = dir_ + "/switch", marker = dir_ + "/action_ran";
    std::string rm = "rm -rf " + sw + " " + marker + " " + dir_ + "/mail " + dir_ + "/log";
    ASSERT_EQ(system(rm.c_str()), 0);
    mkdir(sw.c_str(), 0755);
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    // The window the starter could not clean is still held by its step, and stays stuck.
    std::ofstream(sw + "/sn0.0") << "localhost.1.0\n";
    std::ofstream(sw + "/faults") << "clean sn0 0\n";
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0 eth0\n"
                                   << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                   << "    switch_windows = 0 1\n    logical_id = 3\n"
                                   << "eth0: type = adapter\n    adapter_name = en0\n    network_type = ethernet\n";
    startStartd("POLLING_FREQUENCY = 1\nQORVA_ADMIN = root\nSWITCH_STANDIN_DIR = " + sw +
                "\nDRAIN_ON_SWITCH_TABLE_ERROR = true\nACTION_ON_SWITCH_TABLE_ERROR = /usr/bin/touch " + marker +
                "\nRESUME_ON_SWITCH_ADAPTER_RECOVERY = " + (c.resume ? "true" : "false") + "\n");
    EXPECT_EQ(switchTableFailure(c.adapter, {0}), 0) << allLogs();
    std::string received =
        std::string("Received Switch Table error ( adapter ") + c.adapter + ", windows 0 ) from starter.";
    ASSERT_TRUE(waitFor([&] { return log().find(received) != std::string::npos; })) << allLogs();
    if (!c.failed) {
      ASSERT_TRUE(waitFor([&] {
        return log().find("adapter en0 is not a switch adapter of this machine") != std::string::npos;
      })) << allLogs();
      EXPECT_FALSE(exists(dir_ + "/mail/mail.1"));
      EXPECT_FALSE(exists(marker));
      EXPECT_EQ(log().find("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."), std::string::npos);
    } else {
      ASSERT_TRUE(waitFor([&] { return log().find("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.") != std::string::npos; }))
          << allLogs();
      EXPECT_TRUE(waitFor([&] { return exists(marker); })) << allLogs();
      std::string mail = readFile(dir_ + "/mail/mail.1");
      EXPECT_NE(mail.find("Qorvane Problem"), std::string::npos) << mail;
      EXPECT_NE(mail.find("Error unloading the switch table on \"localhost\""), std::string::npos) << mail;
      EXPECT_NE(mail.find("is being drained."), std::string::npos) << mail;
      // A second error while the first stands mails nothing more.
      EXPECT_EQ(switchTableFailure("sn0", {1}), 0);
      ASSERT_TRUE(waitFor([&] {
        return log().find("Received Switch Table error ( adapter sn0, windows 1 ) from starter.") != std::string::npos;
      }));
      // Polls keep trying the stuck window; the drain holds.
      ASSERT_TRUE(waitFor([&] { return log().find("window 0 of adapter sn0 is still bad") != std::string::npos; }))
          << allLogs();
      EXPECT_EQ(log().find("Got RESUME command."), std::string::npos);
      std::ofstream(sw + "/faults") << "";
      ASSERT_TRUE(waitFor([&] { return log().find("Switch adapter sn0 has recovered.") != std::string::npos; }))
          << allLogs();
      EXPECT_FALSE(exists(sw + "/sn0.0")) << "the restore cleaned the window on the switch";
      if (c.resume) {
        EXPECT_TRUE(waitFor([&] { return log().find("Got RESUME command.") != std::string::npos; })) << allLogs();
        EXPECT_NE(log().find("Resume Startd on Adapter Recovery."), std::string::npos);
      } else {
        EXPECT_NE(log().find("RESUME_ON_SWITCH_ADAPTER_RECOVERY is off"), std::string::npos) << allLogs();
        EXPECT_EQ(log().find("Got RESUME command."), std::string::npos);
      }
      EXPECT_FALSE(exists(dir_ + "/mail/mail.2"));
    }
    kill(pid_, SIGKILL);
    EXPECT_GE(awaitExit(), 0);
  }
}

// A report cut short (it names two windows and carries one) is logged and changes nothing:
// no window fails, no drain; the next report is served.
TEST_F(StartdSwitchFailureTest, ACutReportIsLoggedAndChangesNothing) {
  const std::string sw = dir_ + "/switch";
  ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
  std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0\n"
                                 << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                 << "    switch_windows = 0 1\n    logical_id = 3\n";
  startStartd("QORVA_ADMIN = root\nSWITCH_STANDIN_DIR = " + sw + "\nDRAIN_ON_SWITCH_TABLE_ERROR = true\n");
  EXPECT_EQ(switchTableFailure("sn0", {0}, 2), -100) << "a cut report gets no answer";
  ASSERT_TRUE(waitFor([&] {
    return log().find("SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter.") !=
           std::string::npos;
  })) << allLogs();
  EXPECT_EQ(log().find("Received Switch Table error"), std::string::npos) << allLogs();
  EXPECT_EQ(log().find("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."), std::string::npos) << allLogs();
  EXPECT_FALSE(exists(dir_ + "/mail/mail.1"));
  // The daemon goes on: a whole report naming no switch adapter is received and answered.
  EXPECT_EQ(switchTableFailure("en0", {0}), 0) << allLogs();
  EXPECT_TRUE(waitFor([&] {
    return log().find("Received Switch Table error ( adapter en0, windows 0 ) from starter.") != std::string::npos;
  })) << allLogs();
  EXPECT_EQ(log().find("STARTD_DRAINED_ON_SWITCH_TABLE_ERROR."), std::string::npos) << allLogs();
  kill(pid_, SIGKILL);
  EXPECT_GE(awaitExit(), 0);
}

// Who loads a step's switch tables at its admission: the startd under BACKFILL (the window is
// held by the step while it runs and cleaned when the step leaves), nobody here under the
// default scheduler, whose starter loads them. A load the switch refuses rejects the step with
// reason 10, the switch's text in the log.
TEST_F(StartdSwitchFailureTest, TheStartdLoadsTheSwitchTablesOnlyUnderBackfillAndAFailedLoadRejects) {
  struct Case {
    const char* what;
    const char* scheduler;  // configuration line
    int cmScheduler;        // the central manager's scheduler type, the same as the local one
    bool fault;             // the switch refuses to load the window
    bool loads;
  } cases[] = {
      {"the default scheduler", "", 3, false, false},
      {"backfill", "SCHEDULER_TYPE = BACKFILL\n", 1, false, true},
      {"backfill, the load refused", "SCHEDULER_TYPE = BACKFILL\n", 1, true, false},
  };
  stepTweak_ = [](Step& step) {
    QvWindowUsage u;
    u.adapter = "sn0";
    u.protocol = "MPI";
    u.networkId = 77;
    u.logicalId = 3;
    u.tasks = 1;
    u.windows = {0};
    for (Status* st : step.machineStatusList) addWindowUsage(*st, u);
    ASSERT_EQ(buildSwitchTable(step), 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A job of its own for each case: a step that ended here before is not started again.
    jobNumber_++;
    const std::string id = "localhost." + std::to_string(jobNumber_) + ".0";
    const std::string sw = dir_ + "/switch", window = sw + "/sn0.0", go = dir_ + "/home/go";
    std::string rm = "rm -rf " + sw + " " + go + " " + dir_ + "/log";
    ASSERT_EQ(system(rm.c_str()), 0);
    mkdir(sw.c_str(), 0755);
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    if (c.fault) std::ofstream(sw + "/faults") << "load sn0 0\n";
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0\n"
                                   << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                   << "    switch_windows = 0\n    logical_id = 3\n    network_id = 77\n";
    writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.05; done\nexit 0\n");
    schedd_->schedType.store(c.cmScheduler);
    startStartd(std::string(c.scheduler) + "SWITCH_STANDIN_DIR = " + sw + "\n");
    // What the schedd hears of this case's step: the records after those of the cases before.
    const size_t before = schedd_->received().size();
    auto heard = [&] {
      std::vector<Received> all = schedd_->received();
      return std::vector<Received>(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    };
    auto saw = [&](int state) {
      for (const Received& r : heard())
        if (r.number == 63 && r.state == state) return true;
      return false;
    };
    jobStart(1000);
    if (c.fault) {
      ASSERT_TRUE(waitFor([&] { return saw(Status::REJECTED); })) << allLogs();
      bool said = false;
      for (const Received& r : heard())
        for (const std::string& m : r.messages) said |= m.find("Startd could not load the adapter windows.") == 0;
      EXPECT_TRUE(said) << allLogs();
      EXPECT_NE(log().find("Load switch table failed for step " + id + ", reason "), std::string::npos) << allLogs();
      EXPECT_NE(log().find("cannot load window 0 of adapter sn0"), std::string::npos) << allLogs();
      EXPECT_FALSE(saw(Status::RUNNING)) << allLogs();
      EXPECT_FALSE(exists(window));
    } else {
      ASSERT_TRUE(waitFor([&] { return saw(Status::RUNNING); })) << allLogs();
      if (c.loads) {
        EXPECT_EQ(readFile(window), id + "\n") << allLogs();
        EXPECT_NE(log().find("Step " + id + ": 1 switch tables loaded by the startd."), std::string::npos) << allLogs();
      } else {
        EXPECT_FALSE(exists(window)) << readFile(window);
        EXPECT_EQ(log().find("switch tables loaded by the startd"), std::string::npos) << allLogs();
      }
      std::ofstream(go).close();
      ASSERT_TRUE(waitFor([&] { return saw(Status::COMPLETED); })) << allLogs();
      // The step's leaving frees the window.
      EXPECT_TRUE(waitFor([&] { return !exists(window); })) << readFile(window) << allLogs();
    }
    kill(pid_, SIGKILL);
    EXPECT_GE(awaitExit(), 0);
  }
}

}  // namespace
