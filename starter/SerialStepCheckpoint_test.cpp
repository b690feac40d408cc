// Checkpoints of a running step: a local client's reports, a suspended step's checkpoint program
// at its removal, dropped records, checkpoints that fail, and a task that ends during one.
#include "starter/testing/SerialStepFixture.h"
#include "tests/support/TextChecks.h"

namespace {

using namespace serial_step_test;

// A local client that checkpoints a checkpointable step itself: its request is put to the
// startd and answered with one int (granted once, then refused while that checkpoint is in
// progress); its start and end reach the startd; a report naming another step is dropped.
TEST_F(SerialStepTest, ALocalClientsCheckpointReportsReachTheStartd) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* first = job->stepList().getFirstJobStep(cursor);
  first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
  first->stepVars().ckptDir = dir_.c_str();
  first->stepVars().ckptFile = "job.ckpt";
  const std::string id = first->id().c_str();
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << logs();

  auto report = [&](int event, const std::string& stepId, int* answer) {
    return sendToStarter(93, [&](QvStream& s) -> int {
      s.encode();
      auto* d = new CkptUpdateData();
      d->get_ref("test");
      d->stepId = stepId.c_str();
      d->event = event;
      d->rc = 0;
      Element* e = d;
      int ok = s.route(e) && s.endofrecord(1);
      d->rel_ref("test");
      if (ok && answer != nullptr) ok = recv_ack(s, *answer);
      return ok;
    });
  };
  auto events = [&] {
    std::vector<int> out;
    for (const Report& r : reportsOf(93)) out.push_back(r.state);
    return out;
  };
  int granted = -1, again = -1;
  EXPECT_NE(report(CkptUpdateData::REQUEST, id, &granted), 0) << logs();
  EXPECT_EQ(granted, CkptUpdateData::GRANTED) << logs();
  EXPECT_NE(report(CkptUpdateData::STARTED, id, nullptr), 0);
  ASSERT_TRUE(waitUntil([&] { return events().size() >= 2; })) << logs();
  EXPECT_NE(report(CkptUpdateData::REQUEST, id, &again), 0);
  EXPECT_EQ(again, CkptUpdateData::REFUSED) << "a checkpoint is in progress";
  EXPECT_NE(report(CkptUpdateData::ENDED, "other.9.0", nullptr), 0);
  EXPECT_NE(report(CkptUpdateData::ENDED, id, nullptr), 0);
  ASSERT_TRUE(waitUntil([&] { return events().size() >= 3; })) << logs();
  EXPECT_EQ(events(), (std::vector<int>{CkptUpdateData::REQUEST, CkptUpdateData::STARTED, CkptUpdateData::ENDED}));
  for (const Report& r : reportsOf(93)) EXPECT_EQ(r.messages.at(0), id);
  // The step went on after its checkpoint, and completes.
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_EQ(reportsOf(63).back().state, 11) << logs();
}

// A checkpoint program stopped with the tasks by a suspend still ends when the step is
// removed: it is continued after its signal, so the starter is not left waiting on it.
TEST_F(SerialStepTest, ARemovedSuspendedStepEndsItsStoppedCheckpointProgram) {
  const std::string home = dir_ + "/home";
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* first = job->stepList().getFirstJobStep(cursor);
  first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
  first->stepVars().ckptDir = home.c_str();
  first->stepVars().ckptFile = "job.ckpt";
  std::ofstream(home + "/.qvckpt_seconds") << "60\n";  // longer than the case
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  ASSERT_EQ(kill(pid_, SIGUSR2), 0);  // a flush: the checkpoint program starts
  const std::string started = "Checkpoint program, " + std::string(QV_BIN_DIR) + "/qvckptstarter, started (pid=";
  ASSERT_TRUE(waitUntil([&] { return logs().find(started) != std::string::npos; })) << logs();
  const std::string text = logs();
  const pid_t ckpt = atoi(text.c_str() + text.find(started) + started.size());
  ASSERT_GT(ckpt, 1);
  ASSERT_EQ(kill(pid_, SIGUSR1), 0);  // suspend: the program stops with the tasks
  ASSERT_TRUE(waitUntil([&] { return qv_test::stopReached(ckpt); })) << logs();
  ASSERT_EQ(kill(pid_, SIGINT), 0);  // remove
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_NE(access(("/proc/" + std::to_string(ckpt)).c_str(), F_OK), 0) << "the checkpoint program is left";
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 13) << logs();
  EXPECT_NE(access((home + "/job.ckpt.0").c_str(), F_OK), 0) << "the interrupted checkpoint wrote a generation";
}

// A cut or undecodable checkpoint order (94) or report (93) reaching a running checkpointable
// step's starter is dropped: no answer, nothing reported to the startd, no checkpoint
// started; the starter goes on and its step completes.
TEST_F(SerialStepTest, CutAndUndecodableCheckpointRecordsAreDropped) {
  const std::string home = dir_ + "/home";
  const std::string flag = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* first = job->stepList().getFirstJobStep(cursor);
  first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
  first->stepVars().ckptDir = home.c_str();
  first->stepVars().ckptFile = "job.ckpt";
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  const struct {
    const char* what;
    int number;
    bool ended;  // closed with a junk value, or cut off before its end
  } cases[] = {
      {"an undecodable order", 94, true},
      {"a cut order", 94, false},
      {"an undecodable report", 93, true},
      {"a cut report", 93, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int answer = -1;
    sendToStarter(c.number, [&](QvStream& s) -> int {
      s.encode();
      int junk = 7;
      if (!s.route(junk)) return 0;
      if (!c.ended) return 1;
      if (!s.endofrecord(1)) return 0;
      return recv_ack(s, answer);
    });
    EXPECT_EQ(answer, -1) << "answered " << answer;
  }
  // Each reached the starter's decoder, which refused it.
  auto refused = [&](const std::string& what) {
    const std::string text = logs(), line = "cannot receive the checkpoint " + what + "\n";
    return qv_test::countOf(text, line);
  };
  EXPECT_TRUE(waitUntil([&] { return refused("order") == 2 && refused("update") == 2; })) << logs();
  // Still serving: a ping is answered.
  int pong = -1;
  EXPECT_NE(sendToStarter(75,
                          [&](QvStream& s) -> int {
                            s.encode();
                            return s.endofrecord(1) && recv_ack(s, pong);
                          }),
            0)
      << logs();
  EXPECT_EQ(pong, 1);
  EXPECT_TRUE(reportsOf(93).empty()) << logs();
  EXPECT_EQ(logs().find("Checkpoint program, "), std::string::npos) << logs();
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_EQ(reportsOf(63).back().state, 11) << logs();
  EXPECT_NE(access((home + "/job.ckpt.0").c_str(), F_OK), 0);
}

// A checkpoint order of type for the step, as the startd forwards one.
class CkptOrderToStarter : public CkptOrderOutboundTransaction {
 public:
  CkptOrderToStarter(CkptParms* p) : CkptOrderOutboundTransaction(p) {
    p->rel_ref("test");
    setRouteNibbles(kOriginStartd, kOriginStarter);
    RetryLimit(0);
  }
  void dequeued() override {
    CkptOrderOutboundTransaction::dequeued();
    completion.mark();
  }
  Completion completion;
};

CkptOrderToStarter* orderFor(const std::string& step, int type) {
  auto* p = new CkptParms();
  p->get_ref("test");
  p->stepId = step.c_str();
  p->ckptType = type;
  return new CkptOrderToStarter(p);
}

// Checkpoints that do not succeed, on a running checkpointable step whose order lets it go
// on: an order for the suspended step is refused as not running and reported as a failed
// start; a checkpoint program killed by SIGKILL (no time limit passed) is reported ended
// with -1 and the "terminated abnormally" text with its signal. Either way no generation is
// written and the step goes on to complete.
TEST_F(SerialStepTest, CheckpointsThatDoNotSucceedAreReportedAndTheStepGoesOn) {
  const struct {
    const char* what;
    bool suspended;  // the order comes while the step is suspended
    std::vector<int> events;
    std::string text;
  } cases[] = {
      {"an order for a suspended step",
       true,
       {CkptUpdateData::START_FAILED},
       "is ignored because the job step is not running, current state = "},
      {"a checkpoint program killed",
       false,
       {CkptUpdateData::REQUEST, CkptUpdateData::STARTED, CkptUpdateData::ENDED},
       "Qorva_starter: Checkpoint operation failed because the process initiating the checkpoint terminated "
       "abnormally (exit code = 0 signal = 9)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const std::string home = dir_ + "/home";
    const std::string flag = dir_ + "/go";
    unlink((home + "/job.pid").c_str());
    unlink(flag.c_str());
    writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
    std::ofstream(home + "/.qvckpt_seconds") << "60\n";  // longer than the case
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* first = job->stepList().getFirstJobStep(cursor);
    first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
    first->stepVars().ckptDir = home.c_str();
    first->stepVars().ckptFile = "job.ckpt";
    const std::string id = first->id().c_str();
    start(job);
    ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
    const int task = atoi(readFile(home + "/job.pid").c_str());
    if (c.suspended) {
      ASSERT_EQ(kill(pid_, SIGUSR1), 0);
      ASSERT_TRUE(waitUntil([&] { return qv_test::stopReached(task); })) << logs();
    }
    EXPECT_TRUE(deliverToStarter(orderFor(id, CkptParms::CKPT_CONTINUE)));
    if (!c.suspended) {
      const std::string started = "Checkpoint program, " + std::string(QV_BIN_DIR) + "/qvckptstarter, started (pid=";
      ASSERT_TRUE(waitUntil([&] { return logs().find(started) != std::string::npos; })) << logs();
      const std::string text = logs();
      const pid_t program = atoi(text.c_str() + text.find(started) + started.size());
      ASSERT_GT(program, 1);
      ASSERT_EQ(kill(program, SIGKILL), 0);
    }
    auto events = [&] {
      std::vector<int> out;
      for (const Report& r : reportsOf(93)) out.push_back(r.state);
      return out;
    };
    EXPECT_TRUE(waitUntil([&] { return events().size() >= c.events.size(); })) << logs();
    EXPECT_EQ(events(), c.events) << logs();
    const std::vector<Report> sent = reportsOf(93);
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().messages.size(), 2u);
    EXPECT_NE(sent.back().messages[1].find(c.text), std::string::npos) << sent.back().messages[1];
    EXPECT_EQ(sent.back().rc, -1);
    if (c.suspended) {
      ASSERT_EQ(kill(pid_, SIGCONT), 0);
      EXPECT_TRUE(waitUntil([&] { return !qv_test::stopReached(task); })) << logs();
    }
    EXPECT_EQ(kill(task, 0), 0) << "the step's task ended";
    std::ofstream(flag).close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(reportsOf(63).back().state, 11) << logs();
    EXPECT_NE(access((home + "/job.ckpt.0").c_str(), F_OK), 0);
  }
}

// The master task ends while its checkpoint runs: the closing stages wait for the checkpoint
// program, whose good end reaches the startd before the step's final status does.
TEST_F(SerialStepTest, ATaskEndingDuringItsCheckpointWaitsForTheCheckpointsEnd) {
  const std::string home = dir_ + "/home";
  const std::string flag = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(home + "/.qvckpt_seconds") << "4\n";
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* first = job->stepList().getFirstJobStep(cursor);
  first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
  first->stepVars().ckptDir = home.c_str();
  first->stepVars().ckptFile = "job.ckpt";
  const std::string id = first->id().c_str();
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  EXPECT_TRUE(deliverToStarter(orderFor(id, CkptParms::CKPT_CONTINUE)));
  ASSERT_TRUE(waitUntil([&] { return logs().find(id + " Checkpoint program, ") != std::string::npos; })) << logs();
  std::ofstream(flag).close();
  ASSERT_TRUE(waitUntil([&] {
    return logs().find("taskCompletes: master task completed, waiting for the checkpoint to complete.") !=
           std::string::npos;
  })) << logs();
  ASSERT_EQ(awaitExit(), 0) << logs();
  struct stat st {};
  EXPECT_EQ(stat((home + "/job.ckpt.0").c_str(), &st), 0) << logs();
  // In the order the startd heard them: the checkpoint's good end, then the step's end.
  const std::vector<Report> all = fake_->reports();
  size_t ended = all.size(), completed = all.size();
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].number == 93 && all[i].state == CkptUpdateData::ENDED && ended == all.size()) ended = i;
    if (all[i].number == 63 && all[i].state == 11) completed = i;
  }
  ASSERT_LT(ended, all.size()) << logs();
  EXPECT_EQ(all[ended].rc, 0) << all[ended].messages.back();
  ASSERT_LT(completed, all.size()) << logs();
  EXPECT_LT(ended, completed) << logs();
}

}  // namespace

namespace {

// A checkpointable parallel step's checkpoint orders, with its master task and this machine's
// task 0 running (the task started by a launcher sees the parallel checkpoint variables):
//   - a batch step's order runs the checkpoint program for the master task: generation 0 is
//     written, the startd hears the request, start and end, and the task is not signalled;
//   - an interactive step's order goes to the task as SIGWINCH (it checkpoints itself), and
//     the checkpoint program does not run;
//   - an abort goes to the task as SIGWINCH too, and nothing is reported.
// Each step then completes.
TEST_F(ParallelStepTest, CheckpointOrdersOfAParallelStepByItsKind) {
  const struct {
    const char* what;
    int jobType;
    int order;
    bool program;  // the checkpoint program runs and writes generation 0
    bool signalled;
    const char* logged;
  } cases[] = {
      {"a batch step", Job::BATCH, CkptParms::CKPT_CONTINUE, true, false,
       "Received checkpoint order (CKPT_CONTINUE) for parallel batch job."},
      {"an interactive step", Job::INTERACTIVE, CkptParms::CKPT_CONTINUE, false, true,
       "Received checkpoint order (CKPT_CONTINUE) for parallel interactive job."},
      {"an abort", Job::BATCH, CkptParms::CKPT_ABORT, false, true, "Sending checkpoint signal 28 to task 0 process ("},
  };
  // The logs keep the earlier cases' lines: a case looks for more lines than there were.
  auto count = [&](const std::string& what) {
    const std::string all = logs();
    return qv_test::countOf(all, what);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const int mains = count("Main task program started"), logged = count(c.logged),
              programs = count("Checkpoint program, ");
    const std::string home = dir_ + "/home";
    const std::string flag = dir_ + "/go";
    for (const char* f : {"/env.out", "/winch.out", "/job.ckpt.0", "/job.ckpt.1"}) unlink((home + f).c_str());
    unlink(flag.c_str());
    Job* job = makeParallelJob();
    job->type = c.jobType;
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    step->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
    step->stepVars().ckptDir = home.c_str();
    step->stepVars().ckptFile = "job.ckpt";
    const std::string id = step->id().c_str();
    start(job);
    ASSERT_TRUE(waitUntil([&] {
      for (const Report& r : reportsOf(63))
        if (r.state == 2) return true;
      return false;
    })) << logs();
    sendToStarter(64, [](QvStream& s) -> int {
      s.encode();
      return s.endofrecord(1);
    });
    ASSERT_TRUE(waitUntil([&] { return count("Main task program started") > mains; })) << logs();
    // The task notes its variables, lets its connection go, and runs until the go file shows;
    // each SIGWINCH adds a line.
    const int fd = passToStarter(76);
    ASSERT_GE(fd, 0) << logs();
    EXPECT_EQ(request(fd, 0,
                      "trap 'echo winch >> winch.out' WINCH; env | grep -E '^(CHECKPOINT|MP_CKPT|QORVA_CKPT)' | sort "
                      "> env.out; exec </dev/null >/dev/null 2>&1; while [ ! -f " +
                          flag + " ]; do sleep 0.05; done",
                      nullptr),
              0)
        << logs();
    ASSERT_TRUE(waitUntil([&] { return readFile(home + "/env.out") != ""; })) << logs();
    EXPECT_EQ(readFile(home + "/env.out"), "CHECKPOINT=yes\nMP_CKPTDIR=" + home + "\nMP_CKPTFILE=job.ckpt\n");

    EXPECT_TRUE(deliverToStarter(orderFor(id, c.order)));
    ASSERT_TRUE(waitUntil([&] { return count(c.logged) > logged; })) << logs();
    auto events = [&] {
      std::vector<int> out;
      for (const Report& r : reportsOf(93)) out.push_back(r.state);
      return out;
    };
    if (c.program) {
      ASSERT_TRUE(waitUntil([&] { return events().size() >= 3; })) << logs();
      EXPECT_EQ(events(), (std::vector<int>{CkptUpdateData::REQUEST, CkptUpdateData::STARTED, CkptUpdateData::ENDED}));
      EXPECT_EQ(reportsOf(93).back().rc, 0) << logs();
      EXPECT_EQ(access((home + "/job.ckpt.0").c_str(), F_OK), 0) << logs();
    }
    if (c.signalled) {
      EXPECT_TRUE(waitUntil([&] { return readFile(home + "/winch.out") == "winch\n"; })) << logs();
    }
    std::ofstream(flag).close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(readFile(home + "/winch.out"), c.signalled ? "winch\n" : "") << logs();
    EXPECT_EQ(count("Checkpoint program, "), programs + (c.program ? 1 : 0)) << logs();
    EXPECT_EQ(access((home + "/job.ckpt.0").c_str(), F_OK) == 0, c.program);
    if (!c.program) {
      EXPECT_TRUE(events().empty()) << logs();
    }
    EXPECT_EQ(reportsOf(63).back().state, 11) << logs();
  }
}

}  // namespace
