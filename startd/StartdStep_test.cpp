// End to end: the real Qorva_startd runs a step through the real Qorva_starter as nobody,
// and a fake schedd on TCP records the statuses (63) and the final usage (60) the startd
// forwards: the step's run, the schedd's orders, the signals and reports of the starter, and
// the run policy.
#include "qvapi/transaction/OutboundTransAction.h"
#include "startd/testing/StartdStepFixture.h"
#include "tests/common/ProcState.h"

namespace {

using namespace startd_step_test;

TEST_F(StartdStepTest, AStepRunsThroughTheStarterAndItsStatusesReachTheSchedd) {
  // CPU-bound for a moment, so the usage shows user time.
  writeExec("job.sh",
            "#!/bin/sh\ni=0\nwhile [ $i -lt 60000 ]; do i=$((i+1)); done\n"
            "while [ ! -e " +
                dir_ + "/go ]; do sleep 0.05; done\nexit 3\n");
  // A machine report at every poll, so the one after the step's end can be seen.
  startStartd("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n");
  const std::string id = "localhost.1.0";
  const std::string runDir = dir_ + "/execute/" + id;
  // A run directory of the step's user, with content: removed as the user at the end. Made
  // before the step is sent: the starter takes a directory of the user as it is, and refuses
  // one that is not the user's (as this one would be between its mkdir and chown).
  ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
  ASSERT_EQ(chown(runDir.c_str(), kNobody, kNobody), 0);
  std::ofstream(runDir + "/scratch") << "x";
  ASSERT_EQ(chown((runDir + "/scratch").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(jobStart(1000), 1) << allLogs();

  // While the job runs the reports count its starter; the starter got the step by 88.
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return schedd_->startersRunning20.load() == 1; })) << allLogs();
  EXPECT_NE(log().find("transaction SendJobStepCmd (88) ended"), std::string::npos) << log();
  std::ofstream(dir_ + "/go").close();
  std::vector<Received> r = awaitReceived(4);
  ASSERT_EQ(r.size(), 4u) << allLogs();
  EXPECT_EQ(r[0].number, 63);
  EXPECT_EQ(r[0].state, Status::READY);
  EXPECT_EQ(r[1].number, 63);
  EXPECT_EQ(r[1].state, Status::RUNNING);
  EXPECT_EQ(r[2].number, 60);
  EXPECT_EQ(r[2].state, Status::COMPLETED);
  EXPECT_GT(r[2].userUsec, 0) << allLogs();
  EXPECT_EQ(r[3].number, 63);
  EXPECT_EQ(r[3].state, Status::COMPLETED);
  bool found = false;
  for (auto& m : r[3].messages) found |= m.find("exited normally and returned an exit code of 3") != std::string::npos;
  EXPECT_TRUE(found) << allLogs();

  // The step has left the machine: files in "terminated", run directory gone, the starter's
  // own log merged into the starter log.
  EXPECT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status." + id); })) << allLogs();
  EXPECT_FALSE(exists(dir_ + "/execute/job_status." + id));
  EXPECT_TRUE(waitFor([&] { return !exists(runDir); })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return readFile(dir_ + "/log/StarterLog").find("STARTER exiting") != std::string::npos; }))
      << allLogs();
  // The next machine report counts no starter.
  EXPECT_TRUE(waitFor([&] { return schedd_->startersRunning20.load() == 0; })) << allLogs();
  // The same start order again concerns a step that has ended here.
  EXPECT_EQ(jobStart(1000), 2);
}

// A schedd that asks after a step while the step leaves the machine (its run directory being
// emptied, its files moving to "terminated") must hear that the step is there or has ended
// here, never that it is unknown: it would run the ended job again.
TEST_F(StartdStepTest, AVerifyWhileTheStepLeavesFindsItOrItsEnd) {
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + dir_ + "/go ]; do sleep 0.05; done\nexit 0\n");
  startStartd();
  const std::string id = "localhost.1.0";
  const std::string runDir = dir_ + "/execute/" + id;
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  // Enough files that emptying the run directory takes a while.
  ASSERT_TRUE(waitFor([&] { return exists(runDir); })) << allLogs();
  for (int i = 0; i < 20000; i++) close(open((runDir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600));
  std::ofstream(dir_ + "/go").close();
  int unknown = 0, asked = 0;
  while (!sawState(Status::COMPLETED) || exists(runDir)) {
    int a = order(55, id, true, 1000);
    ASSERT_GE(a, 0) << allLogs();
    asked++;
    if (a == 0) unknown++;
    ASSERT_LT(asked, 5000) << allLogs();
  }
  EXPECT_EQ(unknown, 0) << "of " << asked << " verify orders\n" << allLogs();
  EXPECT_EQ(order(55, id, true, 1000), 2) << allLogs();
}

// The schedd's orders reach the starter as signals or transactions: each ends the running
// step with its status, and the job sees what the order sends.
TEST_F(StartdStepTest, ScheddOrdersEndTheRunningStep) {
  const std::string sigs = dir_ + "/sigs";
  // "ready" once the traps are set: an order sent before would end the job unrecorded.
  writeExec("job.sh", "#!/bin/sh\nfor s in TERM QUIT INT; do trap \"echo $s >> " + sigs +
                          "; exit 0\" $s; done\necho ready >> " + sigs + "\nwhile :; do sleep 0.05; done\n");
  const std::string id = "localhost.1.0";
  auto idOnly = [id](QvStream& st) {
    string s = id.c_str();
    return st.route(s);
  };
  auto idAndTime = [id](QvStream& st) {
    string s = id.c_str();
    int t = 999;  // not the dispatch time
    return st.route(s) && st.route(t);
  };
  struct Case {
    const char* name;
    int number;
    std::function<int(QvStream&)> write;
    int answer63;  // the schedd's answer to the statuses once the job is ready
    int state;
    std::string message, jobGot;
  } cases[] = {
      {"KillJob", 53, idOnly, 1, Status::REMOVED, "Received remove order, step will be terminated.", "TERM"},
      {"VerifyJob wrong time", 55, idAndTime, 1, Status::REMOVED, "Received kill order, step will be terminated.",
       "QUIT"},
      {"VacateJob", 56, idOnly, 1, Status::VACATED_2, "Received vacate order, step will be terminated.", "TERM"},
      {"CompleteJob", 89, idOnly, 1, Status::COMPLETED, "", "TERM"},
      {"schedd does not know the step", 0, nullptr, -1, Status::REMOVED,
       "Received kill order, step will be terminated.", "QUIT"},
  };
  for (const Case& c : cases) {
    std::ofstream(sigs, std::ios::trunc).close();
    chmod(sigs.c_str(), 0666);
    schedd_->answer63.store(1);
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << c.name;
    ASSERT_TRUE(waitFor([&] {
      for (auto& r : schedd_->received())
        if (r.number == 63 && r.state == Status::RUNNING) return true;
      return false;
    })) << c.name
        << allLogs();
    ASSERT_TRUE(waitFor([&] { return readFile(sigs).find("ready") != std::string::npos; })) << c.name << allLogs();
    schedd_->answer63.store(c.answer63);
    if (c.number == 0) {
      // A verify with the right time sends the running status again, which the schedd refuses.
      EXPECT_EQ(order(55, id, true, 1000), 1) << c.name << allLogs();
    } else {
      std::atomic<int> answer{-1000};
      auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
      q->enQueue(new OrderTx(c.number, c.write, &answer), nullptr);
      waitFor([&] { return answer.load() != -1000; });
      q->deleteQueue();
    }
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      return !r.empty() && r.back().number == 63 && !Status::isActive(r.back().state);
    })) << c.name
        << allLogs();
    Received last = schedd_->received().back();
    EXPECT_EQ(last.state, c.state) << c.name << allLogs();
    if (!c.message.empty()) {
      bool found = false;
      for (auto& m : last.messages) found |= m.find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << c.name << allLogs();
    }
    EXPECT_NE(readFile(sigs).find(c.jobGot), std::string::npos) << c.name << readFile(sigs);
    // A schedd that does not know the ended step has its files removed.
    const std::string ended = dir_ + "/execute/terminated/job_status." + id;
    if (c.answer63 < 0)
      EXPECT_TRUE(waitFor([&] { return !exists(ended); })) << c.name << allLogs();
    else
      EXPECT_TRUE(waitFor([&] { return exists(ended); })) << c.name << allLogs();
    kill(pid_, SIGTERM);
    waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    pid_ = -1;
    unlink(ended.c_str());
    unlink((dir_ + "/log/StartLog").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// A prestarted starter announces itself (129), gets the next step over its own socket (128)
// and runs it; a replacement is started at once.
TEST_F(StartdStepTest, APrestartedStarterGetsTheStepByJobStep) {
  writeExec("job.sh", "#!/bin/sh\nexit 0\n");
  startStartd("PRESTARTED_STARTERS = 1\nMAX_STARTERS = 2\n");
  const std::string ready = "Prestarted starter (pid = ";
  ASSERT_TRUE(waitFor([&] { return log().find(ready) != std::string::npos; })) << allLogs();
  std::string l = log();
  int idle = atoi(l.c_str() + l.find(ready) + ready.size());
  ASSERT_GT(idle, 0);
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  EXPECT_TRUE(waitFor([&] {
    return log().find("JOB_START: Step localhost.1.0: Starting. Starter process id = " + std::to_string(idle)) !=
           std::string::npos;
  })) << allLogs();
  std::vector<Received> r = awaitReceived(4);
  ASSERT_EQ(r.size(), 4u) << allLogs();
  EXPECT_EQ(r[0].state, Status::READY);
  EXPECT_EQ(r[3].state, Status::COMPLETED);
  // The idle starter had no step on its command line.
  std::string cmdline = readFile("/proc/" + std::to_string(idle) + "/cmdline");
  EXPECT_EQ(cmdline.find("-s"), std::string::npos);
  // A replacement announces itself too.
  EXPECT_TRUE(waitFor([&] {
    std::string all = allLogs();
    size_t first = all.find("Sending starter pid ");
    return first != std::string::npos && all.find("Sending starter pid ", first + 1) != std::string::npos;
  })) << allLogs();
}

// The starter's transactions: taken on the Unix socket from root, with their answers for
// known, unknown and unreadable reports; refused over TCP.
TEST_F(StartdStepTest, StarterReportsAreCheckedAndAnswered) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1);
  ASSERT_TRUE(waitFor([&] {
    for (auto& r : schedd_->received())
      if (r.state == Status::RUNNING) return true;
    return false;
  })) << allLogs();
  const std::string known = "localhost.1.0", unknown = "localhost.7.0";
  auto withId = [](const std::string& id, std::function<int(QvStream&)> more) {
    return [id, more](QvStream& st) {
      string s = id.c_str();
      return st.route(s) && (more == nullptr || more(st));
    };
  };
  auto garbage = [](QvStream& st) {
    datum d("not a step", 10);
    return st.route(d);
  };
  // A step whose status went from before to now (its previous state is before).
  auto stepIn = [](int before, int now) {
    return [before, now](QvStream& st) {
      Step step;
      Status* s = step.addMachineStatus("localhost");
      s->state(before);
      s->state(now);
      datum d;
      MemoryStream out(&d, QvStream::ENCODE);
      out.setRouteWord(routeWord(kOriginStarter, kOriginStartd, tx::JobStatus));
      Step* p = &step;
      if (!out.route(p) || !out.flush()) return 0;
      return st.route(d);
    };
  };
  auto validStep = [](QvStream& st) {
    // A step whose status here says COMPLETED: it must not be taken for an unknown step.
    Step step;
    step.addMachineStatus("localhost")->state(Status::COMPLETED);
    datum d;
    MemoryStream out(&d, QvStream::ENCODE);
    out.setRouteWord(routeWord(kOriginStarter, kOriginStartd, tx::JobStatus));
    Step* p = &step;
    if (!out.route(p) || !out.flush()) return 0;
    return st.route(d);
  };
  auto ask = [&](const std::string& where, int number, std::function<int(QvStream&)> write) {
    std::atomic<int> answer{-1000};
    MachineQueue* q = where == "tcp"
                          ? new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM)
                          : new MachineQueue((dir_ + "/comm/" + StartdUnixStreamFileName).c_str(), SOCKET_STREAM);
    q->enQueue(new OrderTx(number, write, &answer), nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    return answer.load();
  };
  struct Case {
    const char* name;
    std::string where;
    int number;
    std::function<int(QvStream&)> write;
    int want;  // -100: no answer
  } cases[] = {
      {"63 unknown step", "unix", 63, withId(unknown, validStep), -1},
      {"63 undecodable", "unix", 63, withId(known, garbage), -1},
      {"88 unknown step", "unix", 88, withId(unknown, nullptr), 0},
      {"116 unknown step", "unix", 116, withId(unknown, nullptr), -100},
      {"92 no switch adapter", "unix", 92,
       [](QvStream& st) {
         string a = "en0";
         int n = 1, w = 4;
         return st.route(a) && st.route(n) && st.route(w);
       },
       0},
      {"63 READY after RUNNING", "unix", 63, withId(known, stepIn(Status::RUNNING, Status::READY)), 1},
      // The starter's fallback when the socket fails it: root of this machine over TCP is
      // heard like the socket (who else may send is the peer check's own test).
      {"63 over TCP from this machine", "tcp", 63, withId(unknown, validStep), -1},
      {"117 known step", "unix", 117, withId(known, nullptr), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.where, c.number, c.write), c.want) << c.name << allLogs();
  // Neither the unreadable report nor the unknown steps' changed the step: it still runs and
  // ends normally.
  EXPECT_EQ(log().find("Transaction 63 refused"), std::string::npos) << log();
  // The late READY changed the step's record but did not reach the schedd.
  EXPECT_NE(log().find("JOB_STATUS: Job " + known + " had status->old_state = RUNNING so not sending to schedd"),
            std::string::npos)
      << log();
  EXPECT_EQ(states(), (std::vector<int>{Status::READY, Status::RUNNING}));
  // Logged by the handler, which may still be running when its answer arrives.
  EXPECT_TRUE(waitFor([&] {
    return log().find("Notification of user tasks termination received from Starter for job step " + known) !=
           std::string::npos;
  })) << log();
  std::ofstream(flag).close();
  ASSERT_TRUE(waitFor([&] {
    auto r = schedd_->received();
    return !r.empty() && r.back().number == 63 && r.back().state == Status::COMPLETED;
  })) << allLogs();
}

// StepLimit (90) from the central manager: a known step's starter is told (78) and ends the
// job (hard) or signals it (soft); an unknown step is answered 0.
TEST_F(StartdStepTest, StepLimitReachesTheStarter) {
  const std::string sigs = dir_ + "/sigs";
  writeExec("job.sh", "#!/bin/sh\ntrap \"echo XCPU >> " + sigs + "; exit 0\" XCPU\necho started >> " + sigs +
                          "\nwhile :; do sleep 0.05; done\n");
  struct Case {
    const char* name;
    std::string id;
    int type;
    int answer;
    int state;  // the final status (0: the step is not touched)
    std::string message, jobGot;
  } cases[] = {
      {"hard", "localhost.1.0", 2, 1, Status::REMOVED,
       "Hard wall_clock_limit limit exceeded. Soft limit 50, Hard limit 100", ""},
      {"soft", "localhost.1.0", 3, 1, Status::COMPLETED,
       "Soft wall_clock_limit limit exceeded. Soft limit 50, Hard limit 100", "XCPU"},
      {"unknown step", "localhost.8.0", 2, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(sigs, std::ios::trunc).close();
    chmod(sigs.c_str(), 0666);
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << c.name;
    ASSERT_TRUE(waitFor([&] { return readFile(sigs).find("started") != std::string::npos; })) << c.name << allLogs();
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    std::string id = c.id;
    int type = c.type;
    q->enQueue(new OrderTx(
                   90,
                   [id, type](QvStream& st) {
                     string s = id.c_str();
                     int t = type;
                     return st.route(s) && st.route(t);
                   },
                   &answer),
               nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    EXPECT_EQ(answer.load(), c.answer) << c.name;
    if (c.state != 0) {
      ASSERT_TRUE(waitFor([&] {
        auto r = schedd_->received();
        return !r.empty() && r.back().number == 63 && !Status::isActive(r.back().state);
      })) << c.name
          << allLogs();
      Received last = schedd_->received().back();
      EXPECT_EQ(last.state, c.state) << c.name << allLogs();
      bool found = false;
      for (auto& m : last.messages) found |= m.find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << c.name << allLogs();
      if (!c.jobGot.empty()) {
        EXPECT_NE(readFile(sigs).find(c.jobGot), std::string::npos) << c.name;
      }
      // One JobLimit (78) of the order's type reached the starter, none of another.
      EXPECT_EQ(logCount("JobLimit: sent limit type " + std::to_string(c.type) + " for step " + c.id), 1)
          << c.name << log();
      EXPECT_EQ(logCount("JobLimit: sent limit type"), 1) << c.name << log();
      // A hard limit leaves the step ending (0x4000) at once, before its starter reports the
      // end of the tasks (117), which would otherwise set it; a soft one does not.
      std::string l = log();
      size_t order = l.find("StepLimit: received StepLimit transaction");
      size_t ending = l.find("changes to 0x4000.", order);
      size_t tasksOver = l.find("Notification of user tasks termination received", order);
      ASSERT_NE(order, std::string::npos) << c.name;
      if (c.type == 2) {
        ASSERT_NE(ending, std::string::npos) << c.name << l;
        EXPECT_LT(ending, tasksOver) << c.name << l;
      } else {
        EXPECT_TRUE(ending == std::string::npos || ending > tasksOver) << c.name << l;
      }
    } else {
      EXPECT_NE(log().find("StepLimit: Unable to locate job data for step " + c.id), std::string::npos);
      // The step was not touched: it ends when its starter is told to remove it.
      const std::string tag = "Starting. Starter process id = ";
      int starter = atoi(log().c_str() + log().find(tag) + tag.size());
      ASSERT_GT(starter, 0);
      kill(starter, SIGINT);
      EXPECT_TRUE(waitFor([&] {
        auto r = schedd_->received();
        return !r.empty() && r.back().number == 63 && r.back().state == Status::REMOVED;
      })) << allLogs();
    }
    kill(pid_, SIGTERM);
    waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    pid_ = -1;
    unlink((dir_ + "/execute/terminated/job_status.localhost.1.0").c_str());
    unlink((dir_ + "/execute/job_status.localhost.1.0").c_str());
    unlink((dir_ + "/log/StartLog").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// Preempt stops the running step and reports PREEMPTED; Resume reports the state before. A
// preempt before READY waits for READY, and a resume in between cancels it.
TEST_F(StartdStepTest, PreemptAndResumeReachTheStarter) {
  const std::string go = dir_ + "/go", prologGo = dir_ + "/prolog_go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  writeExec("prolog", "#!/bin/sh\nwhile [ ! -e " + prologGo + " ]; do sleep 0.05; done\nexit 0\n");
  const std::string id = "localhost.1.0";
  struct Case {
    const char* name;
    bool beforeReady;
    bool resume;
    std::vector<int> want;  // the statuses after RUNNING, in order
  } cases[] = {
      {"running", false, true, {Status::PREEMPTED, Status::RUNNING, Status::COMPLETED}},
      {"before READY", true, false, {Status::PREEMPTED}},
      {"before READY, resumed", true, true, {Status::COMPLETED}},
  };
  for (const Case& c : cases) {
    unlink(go.c_str());
    unlink(prologGo.c_str());
    if (!c.beforeReady) std::ofstream(prologGo).close();
    startStartd("JOB_PROLOG = " + dir_ + "/prolog\n");
    ASSERT_EQ(jobStart(1000), 1) << c.name;
    if (c.beforeReady) {
      ASSERT_TRUE(waitFor([&] { return allLogs().find("Prolog program, ") != std::string::npos; })) << c.name;
      EXPECT_EQ(order(95, id, false), 0);
      EXPECT_TRUE(waitFor([&] {
        return log().find("has not reached READY state, setting a pending preempt request") != std::string::npos;
      })) << c.name
          << allLogs();
      if (c.resume) {
        EXPECT_EQ(order(96, id, false), 0);
      }
      std::ofstream(prologGo).close();
    }
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << c.name << allLogs();
    if (!c.beforeReady) {
      EXPECT_EQ(order(95, id, false), 0);
      ASSERT_TRUE(waitFor([&] { return sawState(Status::PREEMPTED); })) << c.name << allLogs();
      EXPECT_EQ(order(96, id, false), 0);
      ASSERT_TRUE(waitFor([&] { return states().back() == Status::RUNNING; })) << c.name << allLogs();
    }
    if (c.want.back() == Status::PREEMPTED) {
      EXPECT_TRUE(waitFor([&] { return sawState(Status::PREEMPTED); })) << c.name << allLogs();
      EXPECT_EQ(order(96, id, false), 0);  // let the step finish
      EXPECT_TRUE(waitFor([&] { return states().back() == Status::RUNNING; })) << c.name << allLogs();
    }
    std::ofstream(go).close();
    ASSERT_TRUE(waitFor([&] { return states().back() == Status::COMPLETED; })) << c.name << allLogs();
    std::vector<int> got = states();
    std::vector<int> after;
    bool running = false;
    for (int st : got) {
      if (running) after.push_back(st);
      if (st == Status::RUNNING && !running) running = true;
    }
    if (c.want.back() == Status::PREEMPTED) {
      std::vector<int> full = {Status::PREEMPTED, Status::RUNNING, Status::COMPLETED};
      EXPECT_EQ(after, full) << c.name;
    } else {
      EXPECT_EQ(after, c.want) << c.name;
    }
    kill(pid_, SIGTERM);
    waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    pid_ = -1;
    unlink((dir_ + "/execute/terminated/job_status." + id).c_str());
    unlink((dir_ + "/log/StartLog").c_str());
    unlink((dir_ + "/log/StarterLog").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// PurgeJob from an administrator: the step is removed and its final status goes to the purge
// tool's port, with no usage update.
TEST_F(StartdStepTest, PurgeSendsTheFinalStatusToThePurgeTool) {
  writeExec("job.sh", "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1);
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  // The schedd goes away; only the purge tool's own port can receive the final status.
  schedd_.reset();
  schedd_ = std::make_unique<FakeSchedd>();
  ASSERT_EQ(schedd_->start(), 0);
  EXPECT_EQ(order(16, "localhost.1.0", true, schedd_->port()), 1);
  ASSERT_TRUE(waitFor([&] { return !schedd_->received().empty(); })) << allLogs();
  Received last = schedd_->received().back();
  EXPECT_EQ(last.number, 63);
  EXPECT_EQ(last.state, Status::REMOVED);
  for (auto& r : schedd_->received()) EXPECT_NE(r.number, 60);
}

// With the schedd down, the statuses of an active step are tried again until it is back, in
// their order, and the final status and usage follow.
TEST_F(StartdStepTest, StatusesAreRetriedUntilTheScheddIsBack) {
  const std::string go = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  int port = schedd_->port();
  startStartd("MACHINE_QUEUE_RETRY_DELAY = 1\nMACHINE_QUEUE_RETRY_MAX = 1\n");
  ASSERT_EQ(jobStart(1000), 1);
  // The starter fetches the executable from the schedd, so the schedd goes down only once the
  // step runs; the end of the step then finds it down.
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  std::vector<int> before = states();
  schedd_.reset();  // the schedd is down from here
  std::ofstream(go).close();
  // The final usage (60) goes first and holds the queue, the final status behind it.
  const std::string retry = "to localhost failed; retrying in";
  ASSERT_TRUE(waitFor([&] {
    size_t first = log().find(retry);
    return first != std::string::npos && log().find(retry, first + 1) != std::string::npos;
  })) << allLogs();
  schedd_ = std::make_unique<FakeSchedd>(port);
  ASSERT_EQ(schedd_->start(), 0) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(waitFor([&] { return !states().empty() && states().back() == Status::COMPLETED; })) << allLogs();
  std::vector<int> want = {Status::READY, Status::RUNNING};
  EXPECT_EQ(before, want);
  EXPECT_EQ(states(), std::vector<int>{Status::COMPLETED});
  bool usage = false;
  for (auto& r : schedd_->received()) usage |= r.number == 60 && r.state == Status::COMPLETED;
  EXPECT_TRUE(usage);
}

// A signal sent to the starter is an order: the step ends with the status it stands for, and
// the startd forwards that status, once, to the schedd and files the step as ended.
TEST_F(StartdStepTest, SignalsToTheStarterEndTheStepWithTheirStatus) {
  const std::string jobPid = dir_ + "/jobpid";
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile :; do sleep 0.05; done\n");
  struct Case {
    const char* name;
    int signal;
    int state;
    const char* message;  // "": not checked
  } cases[] = {
      {"SIGTERM", SIGTERM, Status::VACATED_2, ""},
      {"SIGTSTP", SIGTSTP, Status::VACATED_2, ""},
      {"SIGINT", SIGINT, Status::REMOVED, "Received remove order, step will be terminated."},
      {"SIGQUIT", SIGQUIT, Status::REMOVED, "Received kill order, step will be terminated."},
      {"SIGHUP", SIGHUP, Status::REJECTED, "Received reject order, step will be terminated."},
      {"SIGUSR2", SIGUSR2, Status::VACATED_2, "Received flush order, step will be terminated."},
  };
  const std::string id = "localhost.1.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(jobPid, std::ios::trunc).close();
    chmod(jobPid.c_str(), 0666);
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << allLogs();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
    int starter = starterPidFromLog();
    ASSERT_GT(starter, 1);
    ASSERT_EQ(kill(starter, c.signal), 0);
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      return !r.empty() && r.back().number == 63 && !Status::isActive(r.back().state);
    })) << allLogs();
    Received last = schedd_->received().back();
    EXPECT_EQ(last.state, c.state) << allLogs();
    if (c.message[0] != '\0') {
      bool found = false;
      for (auto& m : last.messages) found |= m.find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << allLogs();
    }
    // The step has left the startd, and its schedd heard of its end once.
    EXPECT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status." + id); })) << allLogs();
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    int finals = 0;
    for (auto& r : schedd_->received()) finals += r.number == 63 && !Status::isActive(r.state);
    EXPECT_EQ(finals, 1);
    system(("rm -rf '" + dir_ + "/execute/terminated'").c_str());
    unlink((dir_ + "/log/StartLog").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// SIGUSR1 to the starter stops the job's process group, SIGCONT continues it: neither ends
// the step, which completes normally afterwards.
TEST_F(StartdStepTest, SigusrOneStopsAndSigcontContinuesTheJob) {
  const std::string jobPid = dir_ + "/jobpid", go = dir_ + "/go";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  int starter = starterPidFromLog();
  ASSERT_GT(starter, 1);
  ASSERT_EQ(kill(starter, SIGUSR1), 0);
  EXPECT_TRUE(waitFor([&] { return qv_test::stopReached(job); })) << allLogs();
  ASSERT_EQ(kill(starter, SIGCONT), 0);
  EXPECT_TRUE(waitFor([&] { return !qv_test::stopReached(job); })) << allLogs();
  EXPECT_FALSE(processGone(starter));
  std::ofstream(go).close();
  ASSERT_TRUE(waitFor([&] { return !states().empty() && states().back() == Status::COMPLETED; })) << allLogs();
  EXPECT_EQ(states(), (std::vector<int>{Status::READY, Status::RUNNING, Status::COMPLETED}));
}

// The run policy at each poll: SUSPEND true suspends the running step (its job stops),
// CONTINUE true resumes it; an expression that cannot be evaluated counts as false.
TEST_F(StartdStepTest, ThePolicySuspendsAndContinuesTheStep) {
  const std::string go = dir_ + "/go", metric = dir_ + "/metric", jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  std::ofstream(metric) << "1";
  writeExec("metric.sh", "#!/bin/sh\nexit $(cat " + metric + ")\n");
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nCUSTOM_METRIC_COMMAND = " + dir_ +
              "/metric.sh\nSUSPEND = (Custom == 5)\nCONTINUE = (Custom == 7)\n");
  ASSERT_EQ(jobStart(1000), 1);
  ASSERT_TRUE(waitFor([&] { return atoi(readFile(jobPid).c_str()) > 0 && sawState(Status::RUNNING); })) << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  std::ofstream(metric, std::ios::trunc) << "5";
  EXPECT_TRUE(waitFor([&] { return log().find("kill_starter: Sending signal 10 to starter") != std::string::npos; }))
      << allLogs();
  EXPECT_TRUE(waitFor([&] { return qv_test::stopReached(job); })) << allLogs();
  std::ofstream(metric, std::ios::trunc) << "7";
  EXPECT_TRUE(waitFor([&] { return log().find("kill_starter: Sending signal 18 to starter") != std::string::npos; }))
      << allLogs();
  EXPECT_TRUE(waitFor([&] { return !qv_test::stopReached(job); })) << allLogs();
  std::ofstream(go).close();
  EXPECT_TRUE(waitFor([&] { return states().back() == Status::COMPLETED; })) << allLogs();
  kill(pid_, SIGTERM);
  waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
  pid_ = -1;

  // A SUSPEND that cannot be evaluated is logged at each poll and the step runs on.
  unlink(go.c_str());
  unlink((dir_ + "/log/StartLog").c_str());
  unlink((dir_ + "/execute/terminated/job_status.localhost.1.0").c_str());
  schedd_.reset();
  schedd_ = std::make_unique<FakeSchedd>();
  ASSERT_EQ(schedd_->start(), 0);
  startStartd("POLLING_FREQUENCY = 1\nSUSPEND = (NoSuchAttribute > 1)\n");
  ASSERT_EQ(jobStart(1000), 1);
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return log().find("Can't evaluate machine boolean \"SUSPEND\"") != std::string::npos; }))
      << allLogs();
  std::ofstream(go).close();
  EXPECT_TRUE(waitFor([&] { return states().back() == Status::COMPLETED; })) << allLogs();
  EXPECT_EQ(log().find("kill_starter: Sending signal 10"), std::string::npos);
}

// KILL true while a step is being vacated sends SIGQUIT to its starter (which, holding a
// vacated step already, leaves its job the vacate's grace period).
TEST_F(StartdStepTest, KillTrueWhileVacatingSendsSigquitToTheStarter) {
  const std::string sigs = dir_ + "/sigs", metric = dir_ + "/metric", jobPid = dir_ + "/jobpid";
  for (const std::string& f : {sigs, jobPid}) {
    std::ofstream(f).close();
    chmod(f.c_str(), 0666);
  }
  std::ofstream(metric) << "1";
  writeExec("metric.sh", "#!/bin/sh\nexit $(cat " + metric + ")\n");
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\ntrap 'echo TERM >> " + sigs +
                          "' TERM\nwhile :; do sleep 0.05; done\n");
  startStartd("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nCUSTOM_METRIC_COMMAND = " + dir_ +
              "/metric.sh\nKILL = (Custom == 5)\n");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
  int starter = starterPidFromLog(), job = atoi(readFile(jobPid).c_str());
  ASSERT_GT(starter, 1);
  EXPECT_EQ(order(56, "localhost.1.0", true), 1);
  ASSERT_TRUE(waitFor([&] { return readFile(sigs).find("TERM") != std::string::npos; })) << allLogs();
  // The job lives on past the vacate; KILL is false so far.
  const std::string quit = "kill_starter: Sending signal 3 to starter " + std::to_string(starter) + ".";
  EXPECT_EQ(log().find(quit), std::string::npos);
  std::ofstream(metric, std::ios::trunc) << "5";
  EXPECT_TRUE(waitFor([&] { return log().find(quit) != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] {
    return allLogs().find("Kill order is being ignored, step is already in a terminated state (VACATED).") !=
           std::string::npos;
  })) << allLogs();
  // The job ends here instead of after the grace period; the step ends vacated, once.
  kill(job, SIGKILL);
  ASSERT_TRUE(waitFor([&] {
    auto r = schedd_->received();
    return !r.empty() && r.back().number == 63 && !Status::isActive(r.back().state);
  })) << allLogs();
  EXPECT_EQ(schedd_->received().back().state, Status::VACATED_2);
}

// VerifyActive (50) re-sends only the statuses of steps at READY: a running step's schedd
// hears nothing more from it.
TEST_F(StartdStepTest, VerifyActiveResendsNothingForARunningStep) {
  const std::string go = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  EXPECT_EQ(order(50, "", false), 0);
  ASSERT_TRUE(waitFor([&] { return logCount("transaction VerifyStartdCmd (50) ended") == 1; })) << log();
  EXPECT_NE(log().find("VERIFY_ACTIVE: Verifying all active job steps in READY state."), std::string::npos);
  // Whatever the order queued for the schedd goes before the end of the job.
  std::ofstream(go).close();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::COMPLETED); })) << allLogs();
  EXPECT_EQ(states(), (std::vector<int>{Status::READY, Status::RUNNING, Status::COMPLETED}));
}

// VerifyActive (50) re-sends the READY status of a step whose starter has not reported it
// running yet. The stand-in starter never runs the step; the READY comes as its report (63).
TEST_F(StartdStepTest, VerifyActiveResendsTheStatusOfAStepAtReady) {
  ASSERT_EQ(mkdir((dir_ + "/starters").c_str(), 0700), 0);
  setenv("QV_TEST_STARTER_DIR", (dir_ + "/starters").c_str(), 1);  // the startd passes it on
  startStartd("STARTER = " + std::string(QV_BIN_DIR) + "/qv_test_starter\n");
  unsetenv("QV_TEST_STARTER_DIR");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return starterPidFromLog() > 0; })) << allLogs();
  auto ready = [](QvStream& st) {
    string id = "localhost.1.0";
    Step step;
    step.addMachineStatus("localhost")->state(Status::READY);
    datum d;
    MemoryStream out(&d, QvStream::ENCODE);
    out.setRouteWord(routeWord(kOriginStarter, kOriginStartd, tx::JobStatus));
    Step* p = &step;
    if (!out.route(p) || !out.flush()) return 0;
    return st.route(id) && st.route(d) ? 1 : 0;
  };
  std::atomic<int> answer{-1000};
  auto* q = new MachineQueue((dir_ + "/comm/" + StartdUnixStreamFileName).c_str(), SOCKET_STREAM);
  q->enQueue(new OrderTx(63, ready, &answer), nullptr);
  waitFor([&] { return answer.load() != -1000; });
  q->deleteQueue();
  EXPECT_EQ(answer.load(), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return states() == std::vector<int>{Status::READY}; })) << allLogs();
  EXPECT_EQ(order(50, "", false), 0);
  EXPECT_TRUE(waitFor([&] { return states() == std::vector<int>{Status::READY, Status::READY}; })) << allLogs();
  // The stand-in starter never reports the step's end: both go without a shutdown.
  int starter = starterPidFromLog();
  kill(pid_, SIGKILL);
  EXPECT_GE(awaitExit(), 0);
  kill(starter, SIGKILL);
}

}  // namespace
