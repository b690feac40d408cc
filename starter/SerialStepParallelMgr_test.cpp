// The parallel manager alone, in this process: the start order it ignores and what each way a
// task ends leads to, its checkpoint variables and the checkpoint orders it refuses, under a
// manual clock.
#include "starter/testing/SerialStepFixture.h"

#include <atomic>

#include "qvapi/model/CkptParms.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/platform/CkptFile.h"
#include "qvapi/process/ProcessMgr.h"
#include "tests/support/TextChecks.h"

namespace {

using namespace serial_step_test;

// The parallel manager on its own, in this process: its children are never started (their
// signals reach no process), the status file is none, and the clock is the test's.
class LinesPrinter : public PrinterObj {
 public:
  const char* getName() const override { return "lines"; }
  FILE* get_fp() override { return nullptr; }
  std::string text() EXCLUDES(mu_) {
    MutexLock g(mu_);
    return text_;
  }
  int count(const std::string& what) {
    const std::string all = text();
    return qv_test::countOf(all, what);
  }

 protected:
  int write(const char* text, int len) override EXCLUDES(mu_) {
    MutexLock g(mu_);
    text_.append(text, static_cast<size_t>(len));
    return len;
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

class BareParallelMgr : public ParallelMgr {
 public:
  explicit BareParallelMgr(Job* job) : ParallelMgr(job, nullptr) {
    status_ = step_->addMachineStatus(machine_.c_str());
  }
  using ParallelMgr::taskCompletes;
  // A live child of stage (MASTER, TASK or CKPT), never started.
  StepChild* addChild(int stage) {
    auto* c = new StepChild(this, stage);
    children_.insert(children_.begin(), c);
    if (stage == CKPT) ckptChild_ = c;
    return c;
  }
  void setMasterHere(bool here) { masterHere_ = here; }
  void setTerminated(bool t) { terminated_ = t; }
  void setCkptEndsStep(bool on) { statusMgr_->ckptMarks().endsStep = on; }
  TaskStates& tasks() { return statusMgr_->tasks(); }
  Status* status() { return status_; }
  ExitGrace& grace() { return exitGrace_; }
  int children() const { return processCount(); }
  const Environment& env() const { return env_; }
  Step& step() { return *step_; }
  // The closing stages began (cleanupJob).
  bool closing() const { return closing_; }
  int unloads = 0;
  // Takes the place of the checkpoint/restart group's restart when set.
  std::function<int(const string& file, const string& errFile, const string& data)> restartFake;
  void setUser(uid_t uid, gid_t gid) {
    user_.uid = uid;
    user_.gid = gid;
  }
  // A child started by the test, as a live child of the manager (the checkpoint program's too).
  void adopt(StepChild* c) {
    children_.insert(children_.begin(), c);
    if (c->stage() == CKPT) ckptChild_ = c;
  }
  void forget(StepChild* c) { children_.erase(std::find(children_.begin(), children_.end(), c)); }

 protected:
  void unloadSwitchTables() override { unloads++; }
  int restartGroup(const string& file, const string& errFile, const string& data) override {
    return restartFake ? restartFake(file, errFile, data) : ParallelMgr::restartGroup(file, errFile, data);
  }
};

// A child of a stage that really runs: a shell in a process group of its own that appends
// "winch", "int" or "term" to its file for each such signal, and "mark" for SIGSYS. The shell
// runs its pending traps in signal order, so once "mark" shows, every signal sent before
// the SIGSYS is in the file. Its end is not the manager's business.
class ProbeChild : public StepChild {
 public:
  ProbeChild(JobMgr* mgr, int stage, std::string file) : StepChild(mgr, stage), file_(std::move(file)) {}
  bool start() {
    const std::string script = "trap 'echo winch >> " + file_ + "' WINCH; trap 'echo int >> " + file_ +
                               "' INT; trap 'echo term >> " + file_ + "' TERM; trap 'echo mark >> " + file_ +
                               "' SYS; : > " + file_ + ".up; while :; do sleep 0.02; done";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    if (spawnv(nullptr, -1, nullptr, "/bin/sh", argv) != 0) return false;
    return waitFor([&] { return access((file_ + ".up").c_str(), F_OK) == 0; });
  }
  // What the shell noted of the signals sent so far.
  std::string noted() {
    const int marks = count("mark");
    if (kill(SIGSYS) != 0 || !waitFor([&] { return count("mark") > marks; })) return "<no answer>";
    std::string all = readFile(file_), out;
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      if (nl == std::string::npos) nl = all.size();
      const std::string line = all.substr(at, nl - at);
      if (line != "mark") out += line + "\n";
      at = nl + 1;
    }
    return out;
  }
  // Killed and reaped (this test binary may have no signal thread to reap it).
  void stop() {
    Process::kill(SIGKILL);
    EXPECT_TRUE(waitFor([&] {
      ProcessMgr::instance().reap();
      return ended_.load();
    }));
  }
  int initialize() override { return setpgid(0, 0) == 0 ? 0 : 1; }
  int execIt() override { return Process::execIt(); }
  void terminated() override { ended_ = true; }

 private:
  static bool waitFor(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      poll(nullptr, 0, 5);
    }
    return true;
  }
  int count(const std::string& what) {
    const std::string all = readFile(file_);
    return qv_test::countOf(all, what);
  }
  std::string file_;
  std::atomic<bool> ended_{false};
};

// A directory of its own, removed with what is in it.
struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/qv_pmgr_XXXXXX";
    path = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~ScratchDir() {
    if (!path.empty()) (void)!system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

class ParallelMgrAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock_);
    printer_ = new LinesPrinter;
    Printer::setDefPrinter(Printer(std::make_shared<QvPrinter>(printer_, D_ALWAYS | D_STARTER | D_FULLDEBUG)));
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    job_ = new Job();
    job_->get_ref("test");
    job_->setScheddHost("localhost");
    job_->setNumber(16);
    auto* c = new Credential();
    c->userName = "nobody";
    c->uid = static_cast<int>(kNobody);
    job_->setCredential(c);
    Step* step = new Step();
    step->setName("0");
    step->type = Step::PARALLEL;
    step->addMachineStatus(host);
    step->addMachineStatus("other");
    auto* node = new Node();
    node->initiatorCount = 1;
    auto* task = new Task();
    task->kind = Task::MASTER;
    node->tasks.append(task);
    step->nodes.append(node);
    job_->addStep(step);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
  }
  void TearDown() override {
    mgr_.reset();
    job_->rel_ref("test");
    TimerMgr::instance().stop();
    Clock::install(nullptr);
    Printer::setDefPrinter(Printer());
  }
  ManualClock clock_;
  LinesPrinter* printer_ = nullptr;  // owned by the default printer
  Job* job_ = nullptr;
  std::unique_ptr<BareParallelMgr> mgr_;
};

// The start order: a READY step with a live child starts nothing and names the process count;
// a step in any other state names its state.
TEST_F(ParallelMgrAloneTest, AStartOrderIsIgnoredWhileAChildLivesOrTheStepIsNotReady) {
  const struct {
    const char* what;
    int state;
    bool liveTask;
    const char* logged;
  } cases[] = {
      {"ready with a live task", Status::READY, true,
       "Ignoring request to start executable because active process count is not zero (process count = 1)."},
      {"running", Status::RUNNING, false,
       "Ignoring request to start executable because step is not in a READY state (state = RUNNING)."},
      {"preempted with a live task", Status::PREEMPTED, true,
       "Ignoring request to start executable because step is not in a READY state (state = PREEMPTED)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    mgr_->status()->state(c.state);
    if (c.liveTask) mgr_->addChild(JobMgr::TASK);
    const int before = printer_->count("Ignoring request to start executable");
    mgr_->initiateExecOrder();
    EXPECT_EQ(printer_->count(c.logged), 1) << printer_->text();
    EXPECT_EQ(printer_->count("Ignoring request to start executable"), before + 1);
    // No master task was started, and the step's state is what it was.
    EXPECT_EQ(mgr_->children(), c.liveTask ? 1 : 0);
    EXPECT_EQ(printer_->count("Main task program started"), 0);
    EXPECT_EQ(mgr_->status()->state(), c.state);
  }
}

// What a task's end leads to, by where the master task runs and what is still alive.
TEST_F(ParallelMgrAloneTest, EachWayATaskEndGoesOn) {
  enum Grace { NONE, RUNNING, OVER };
  const struct {
    const char* what;
    bool masterHere, masterLives;
    int liveTasks;
    bool ckptEndsStep, ckptProgram, terminated;
    Grace graceBefore;
    const char* logged;  // the taskCompletes line, or "" for none
    bool readied;        // the ended instance is ready again
    bool sigterm;        // the tasks got SIGTERM now
    bool graceArmed;     // a full grace period runs from now
    bool closes;         // the closing stages began
  } cases[] = {
      {"the master runs here", true, true, 0, false, false, false, NONE,
       "taskCompletes: master task has not completed, resetting task state (process count = 1).", true, false, false,
       false},
      {"the master ended, a task lives, a checkpoint ends the step", true, false, 1, true, false, true, NONE,
       "taskCompletes: master task completed, waiting for checkpoint and other tasks to complete (process count = 1).",
       false, false, true, false},
      {"the master ended, a task lives", true, false, 1, false, false, true, NONE,
       "taskCompletes: master task completed, waiting for all other tasks to terminate (process count = 1).", false,
       true, true, false},
      {"the master ended, a task lives, already signalled", true, false, 1, false, false, true, RUNNING,
       "taskCompletes: master task completed, waiting for all other tasks to terminate (process count = 1).", false,
       false, false, false},
      {"the master ended, a task lives, its grace ran out", true, false, 1, false, false, true, OVER,
       "taskCompletes: master task completed, waiting for all other tasks to terminate (process count = 1).", false,
       false, false, false},
      {"the master and every task ended", true, false, 0, false, false, true, NONE,
       "taskCompletes: master task and all other tasks have completed.", false, false, false, true},
      {"the master and every task ended, the checkpoint program runs", true, false, 0, false, true, true, NONE,
       "taskCompletes: master task and all other tasks have completed.", false, false, false, false},
      {"the master runs elsewhere", false, false, 0, false, false, false, NONE,
       "taskCompletes: master task not running on this node, resetting task state (process count = 0).", true, false,
       false, false},
      {"the master runs elsewhere, the step ended, a task lives", false, false, 1, false, false, true, NONE, "", false,
       false, false, false},
      {"the master runs elsewhere, the step ended, nothing lives", false, false, 0, false, false, true, NONE, "", false,
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    BareParallelMgr& m = *mgr_;
    m.status()->state(c.terminated ? Status::COMPLETED : Status::RUNNING);
    m.setTerminated(c.terminated);
    m.setMasterHere(c.masterHere);
    if (c.masterLives) m.addChild(JobMgr::MASTER);
    for (int k = 0; k < c.liveTasks; k++) m.addChild(JobMgr::TASK);
    if (c.ckptProgram) m.addChild(JobMgr::CKPT);
    m.setCkptEndsStep(c.ckptEndsStep);
    if (c.graceBefore != NONE) {
      m.grace().start();
      if (c.graceBefore == OVER) m.grace().cancel();
    }
    // This machine's task 0 has just ended.
    ASSERT_EQ(m.tasks().instances().size(), 1u);
    m.tasks().changeTaskState(0, TaskInstance::ENDED);
    const std::string before = printer_->text();
    m.taskCompletes();
    const std::string now = printer_->text().substr(before.size());
    if (c.logged[0] != '\0') {
      EXPECT_NE(now.find(c.logged), std::string::npos) << now;
    } else {
      EXPECT_EQ(now.find("taskCompletes:"), std::string::npos) << now;
    }
    EXPECT_EQ(m.tasks().instances()[0].state, c.readied ? TaskInstance::READY : TaskInstance::ENDED);
    EXPECT_EQ(now.find("Sending signal 15 to the task process") != std::string::npos, c.sigterm) << now;
    if (c.graceArmed) {
      EXPECT_EQ(m.grace().remainingMs(), ExitGrace::kGraceMs);
    } else {
      EXPECT_EQ(m.grace().state(), c.graceBefore == RUNNING ? ExitGrace::PENDING
                                   : c.graceBefore == OVER  ? ExitGrace::OVER
                                                            : ExitGrace::NOT_STARTED);
    }
    EXPECT_EQ(m.closing(), c.closes) << now;
    EXPECT_EQ(m.unloads, c.closes ? 1 : 0);
  }
}

// The master task ended while a checkpoint that ends the step runs: the tasks are left to it,
// and killed when they have not ended 120 s of the clock later.
TEST_F(ParallelMgrAloneTest, TasksLeftToAnEndingCheckpointAreKilledAfterTwoMinutes) {
  BareParallelMgr& m = *mgr_;
  m.status()->state(Status::RUNNING);
  m.setTerminated(true);
  m.setMasterHere(true);
  m.addChild(JobMgr::TASK);
  m.setCkptEndsStep(true);
  const std::string expired = "Timer waiting for all processes to terminated has expired.";
  m.taskCompletes();
  ASSERT_TRUE(m.grace().pending());
  EXPECT_EQ(printer_->count("Sending signal"), 0) << printer_->text();
  ASSERT_TRUE(clock_.awaitWaiters(1));
  clock_.advance(ExitGrace::kGraceMs - 1);
  ASSERT_TRUE(clock_.awaitWaiters(1));
  EXPECT_TRUE(m.grace().pending());
  EXPECT_EQ(m.grace().remainingMs(), 1);
  EXPECT_EQ(printer_->count(expired), 0);
  clock_.advance(1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.grace().pending() && std::chrono::steady_clock::now() < end)
    poll(nullptr, 0, 5);  // waits for the timer thread's expiry
  // Returns once an expiry in flight has finished.
  m.grace().cancel();
  EXPECT_EQ(printer_->count(expired), 1) << printer_->text();
  EXPECT_EQ(printer_->count("Sending signal 9 to "), 1) << printer_->text();
  EXPECT_FALSE(m.closing());
}

// The checkpoint variables of a parallel step, set before READY: CHECKPOINT=yes with the file
// and directory apart (MP_CKPTFILE, MP_CKPTDIR), never the serial QORVA_CKPT_FILE; nothing for
// a step that is not checkpointable. Set twice, each is there once.
TEST_F(ParallelMgrAloneTest, TheCheckpointVariablesOfAParallelStep) {
  const struct {
    const char* what;
    int checkpoint;
    const char* dir;
    std::vector<std::string> want;
  } cases[] = {
      {"checkpointable", StepVars::CHECKPOINT_YES, "/ck", {"CHECKPOINT=yes", "MP_CKPTFILE=p.ckpt", "MP_CKPTDIR=/ck"}},
      {"checkpointable, no directory",
       StepVars::CHECKPOINT_YES,
       "",
       {"CHECKPOINT=yes", "MP_CKPTFILE=p.ckpt", "MP_CKPTDIR="}},
      {"not checkpointable", StepVars::CHECKPOINT_NO, "/ck", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    StepVars& v = mgr_->step().stepVars();
    v.checkpoint = c.checkpoint;
    v.ckptDir = c.dir;
    v.ckptFile = "p.ckpt";
    mgr_->setCkptVars();
    mgr_->setCkptVars();
    std::vector<std::string> got;
    for (const string& u : mgr_->env().userVars()) got.push_back(u.c_str());
    EXPECT_EQ(got, c.want);
  }
}

// Checkpoint orders a parallel step cannot carry out here: each is refused with its reason
// (a start failure), starts no checkpoint program, signals nothing and leaves no order pending;
// only a flush still vacates the step (its closing stages begin, nothing being alive).
TEST_F(ParallelMgrAloneTest, CheckpointOrdersThatCannotStartAreRefused) {
  const struct {
    const char* what;
    int jobType;
    int state;
    int order;
    bool liveTask;  // a task child (never started: no process to signal)
    const char* logged;
    bool vacates;
  } cases[] = {
      {"an interactive step without a running task", Job::INTERACTIVE, Status::RUNNING, CkptParms::CKPT_CONTINUE, true,
       "Checkpoint signal (28) for interactive job cannot be sent because no parallel tasks are runing.", false},
      {"a flush without a running task", Job::BATCH, Status::RUNNING, CkptParms::CKPT_AND_FLUSH, false,
       "Checkpoint signal (28) for interactive job cannot be sent because no parallel tasks are runing.", true},
      {"a step that is not running", Job::BATCH, Status::READY, CkptParms::CKPT_AND_HOLD, false,
       "is ignored because the job step is not running, current state = READY.", false},
      {"an interactive step that is not running", Job::INTERACTIVE, Status::PREEMPTED, CkptParms::CKPT_CONTINUE, false,
       "is ignored because the job step is not running, current state = PREEMPTED.", false},
      {"a batch step whose startd cannot be asked", Job::BATCH, Status::RUNNING, CkptParms::CKPT_AND_VACATE, false,
       "failed because the checkpoint order cannot be sent to the Startd on node", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    BareParallelMgr& m = *mgr_;
    job_->type = c.jobType;
    m.step().stepVars().checkpoint = StepVars::CHECKPOINT_YES;
    m.status()->state(c.state);
    if (c.liveTask) m.addChild(JobMgr::TASK);
    const std::string before = printer_->text();
    auto* order = new CkptParms();
    order->get_ref("test");
    order->ckptType = c.order;
    m.ckptOrder(*order);
    order->rel_ref("test");
    const std::string now = printer_->text().substr(before.size());
    EXPECT_NE(now.find(c.logged), std::string::npos) << now;
    EXPECT_NE(now.find("Checkpoint request failed for the following reason:"), std::string::npos) << now;
    EXPECT_EQ(now.find("Sending checkpoint signal"), std::string::npos) << now;
    EXPECT_EQ(now.find("Checkpoint program, "), std::string::npos) << now;
    EXPECT_FALSE(m.ckptRunning());
    EXPECT_EQ(m.step().ckptOrderType, 0);
    EXPECT_EQ(m.step().ckptInProgress, 0);
    EXPECT_EQ(m.status()->state(), c.vacates ? Status::VACATED_2 : c.state);
    EXPECT_EQ(m.closing(), c.vacates);
  }
  job_->type = Job::BATCH;
}

// The checkpoint program is for the master task: with none running here (none at all, or one
// that failed to start) the checkpoint is refused as not running (a failed checkpoint). What
// the pending order then does: a flush still vacates the step, the others leave it as it was;
// either way the pending type is cleared.
TEST_F(ParallelMgrAloneTest, ACheckpointWithoutARunningMasterTaskIsRefused) {
  const struct {
    const char* what;
    bool master;  // a master task child that failed to start
    int pending;
    bool vacates;
  } cases[] = {
      {"no master task, checkpoint and continue", false, CkptParms::CKPT_AND_CONTINUE, false},
      {"a master task that failed to start, hold", true, CkptParms::CKPT_AND_HOLD, false},
      {"no master task, flush", false, CkptParms::CKPT_AND_FLUSH, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    BareParallelMgr& m = *mgr_;
    m.status()->state(Status::RUNNING);
    if (c.master) m.addChild(JobMgr::MASTER)->startupFailed_ = true;
    m.step().ckptOrderType = c.pending;
    const std::string before = printer_->text();
    EXPECT_FALSE(m.runCkptProcess(c.pending));
    const std::string now = printer_->text().substr(before.size());
    EXPECT_NE(now.find("Checkpoint failed for the following reason:"), std::string::npos) << now;
    EXPECT_NE(now.find("Request to checkpoint job step " + std::string(m.step().id().c_str()) +
                       " is ignored because the job step is not running, current state = READY."),
              std::string::npos)
        << now;
    EXPECT_FALSE(m.ckptRunning());
    EXPECT_EQ(m.children(), c.master ? 1 : 0);
    EXPECT_EQ(m.step().ckptOrderType, 0);
    EXPECT_EQ(m.status()->state(), c.vacates ? Status::VACATED_2 : Status::RUNNING);
  }
}

// The soft checkpoint time limit of a parallel step: every live task process the launcher
// started here gets SIGWINCH (one that reported a failed start too: it is still alive), each
// logged with its pid; the master task and a running checkpoint program get nothing, neither
// SIGWINCH nor the SIGINT a serial step's checkpoint program gets.
TEST_F(ParallelMgrAloneTest, TheSoftCheckpointLimitSignalsTheTasksOnly) {
  const struct {
    const char* what;
    int tasks;
    bool failedTask;  // one more task that reported a failed start
    bool master, ckptProgram;
  } cases[] = {
      {"two tasks, the master task and the checkpoint program", 2, false, true, true},
      {"one task and one that failed to start", 1, true, false, false},
      {"the master task alone", 0, false, true, false},
      {"the checkpoint program alone", 0, false, false, true},
  };
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    BareParallelMgr& m = *mgr_;
    m.status()->state(Status::RUNNING);
    std::vector<ProbeChild*> tasks, others;
    auto add = [&](int stage, std::vector<ProbeChild*>& into) {
      auto* p = new ProbeChild(&m, stage, dir.path + "/p" + std::to_string(n++));
      if (!p->start()) {
        delete p;
        return false;
      }
      m.adopt(p);
      into.push_back(p);
      return true;
    };
    for (int k = 0; k < c.tasks + (c.failedTask ? 1 : 0); k++) ASSERT_TRUE(add(JobMgr::TASK, tasks));
    if (c.failedTask) tasks.back()->startupFailed_ = true;
    if (c.master) {
      ASSERT_TRUE(add(JobMgr::MASTER, others));
    }
    if (c.ckptProgram) {
      ASSERT_TRUE(add(JobMgr::CKPT, others));
    }
    const std::string before = printer_->text();
    m.softCkptLimitExceeded();
    const std::string now = printer_->text().substr(before.size());
    for (ProbeChild* p : tasks) {
      EXPECT_EQ(p->noted(), "winch\n");
      EXPECT_NE(now.find("Soft checkpoint time limit has been exceeded, sending SIGWINCH to parallel job process (" +
                         std::to_string(p->pid()) + ")."),
                std::string::npos)
          << now;
    }
    for (ProbeChild* p : others) EXPECT_EQ(p->noted(), "");
    int lines = 0;
    for (size_t at = now.find("sending SIGWINCH"); at != std::string::npos; at = now.find("sending SIGWINCH", at + 1))
      lines++;
    EXPECT_EQ(lines, static_cast<int>(tasks.size())) << now;
    EXPECT_EQ(now.find("SIGINT"), std::string::npos) << now;
    for (ProbeChild* p : tasks) p->stop();
    for (ProbeChild* p : others) p->stop();
  }
}

// A hard limit (here the checkpoint time limit's) removes a parallel step and ends its tasks
// with SIGTERM, which their launcher passes on, where a serial step's get SIGKILL.
TEST_F(ParallelMgrAloneTest, AHardLimitEndsTheTasksWithSigterm) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  BareParallelMgr& m = *mgr_;
  m.status()->state(Status::RUNNING);
  auto* task = new ProbeChild(&m, JobMgr::TASK, dir.path + "/task");
  ASSERT_TRUE(task->start());
  m.adopt(task);
  QvLimit limit(QvLimit::CKPT_TIME);
  limit.setSoft(3);
  limit.setHard(5);
  const std::string before = printer_->text();
  m.limitExceeded(4, limit);
  const std::string now = printer_->text().substr(before.size());
  EXPECT_NE(now.find("Sending signal 15 to the task process (" + std::to_string(task->pid()) + ")."), std::string::npos)
      << now;
  EXPECT_EQ(task->noted(), "term\n");
  EXPECT_EQ(m.status()->state(), Status::REMOVED);
  ASSERT_FALSE(m.status()->messages().empty());
  EXPECT_NE(std::string(m.status()->messages().back().c_str())
                .find("Hard ckpt_time_limit limit exceeded. Soft limit 3, Hard limit 5"),
            std::string::npos);
  task->stop();
  m.forget(task);
  delete task;
}

// A restart from the checkpoint and its error file "<tag>.err": an error file an earlier
// restart left is gone before the restart runs; what the restart writes there is the user's;
// a good restart removes it and the step goes on; a failed one keeps it and removes the step
// with its record, or with the restart's errno when the file holds none (missing, damaged,
// or not a plain file: a symbolic link is neither followed nor given away).
TEST_F(ParallelMgrAloneTest, ARestartAndItsErrorFile) {
  enum Writes { NOTHING, RECORD, SHORT, LINK };
  const struct {
    const char* what;
    bool newestIsOne;  // generation 1 is the newest checkpoint file (else none exists)
    Writes writes;
    int rc, err;
    bool kept;            // the error file stays
    const char* message;  // "" when the step goes on
  } cases[] = {
      {"a good restart", false, NOTHING, 0, 0, false, ""},
      {"a good restart that wrote an error file", true, RECORD, 0, 0, false, ""},
      {"a failed restart with its record", true, RECORD, -1, EIO, true,
       "Restart from checkpoint file, %T.1, failed with the following error: primary error code = 7, secondary "
       "error code = 000000ab/0000cdef, error msg len = 8, error msg = no image."},
      {"a failed restart without an error file", false, NOTHING, -1, ENOENT, false,
       "Restart from checkpoint file, %T.0, failed with the following error: primary error code = 2, secondary "
       "error code = 00000000/00000000, error msg len = 0, error msg = ."},
      {"a failed restart with a damaged error file", false, SHORT, -1, EIO, true,
       "primary error code = 5, secondary error code = 00000000/00000000, error msg len = 0, error msg = ."},
      {"a failed restart whose error file is a symbolic link", false, LINK, -1, EIO, true,
       "primary error code = 5, secondary error code = 00000000/00000000, error msg len = 0, error msg = ."},
  };
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A root file a planted link points at, holding a record of its own.
  const std::string secret = dir.path + "/secret";
  cr_error_t planted;
  planted.primary = 99;
  planted.text = const_cast<char*>("planted");
  ASSERT_EQ(writeCkptErrorFile(secret.c_str(), planted), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    BareParallelMgr& m = *mgr_;
    m.status()->state(Status::RUNNING);
    m.setUser(kNobody, kNobody);
    StepVars& v = m.step().stepVars();
    v.checkpoint = StepVars::CHECKPOINT_YES;
    v.flags |= StepVars::RESTART_FROM_CKPT;
    v.ckptDir = dir.path.c_str();
    v.ckptFile = "job.ckpt";
    const std::string tag = dir.path + "/job.ckpt", errFile = tag + ".err";
    unlink((tag + ".0").c_str());
    unlink((tag + ".1").c_str());
    unlink(errFile.c_str());
    if (c.newestIsOne) std::ofstream(tag + ".1") << "image";
    std::ofstream(errFile) << "stale";  // an earlier restart's
    std::string gotFile, gotErr, gotData;
    bool staleSeen = true;
    m.restartFake = [&](const string& file, const string& err, const string& data) {
      gotFile = file.c_str();
      gotErr = err.c_str();
      gotData = data.c_str();
      staleSeen = access(err.c_str(), F_OK) == 0;
      if (c.writes == RECORD) {
        cr_error_t e;
        e.primary = 7;
        e.secondary[0] = 0xab;
        e.secondary[1] = 0xcdef;
        e.text = const_cast<char*>("no image");
        EXPECT_EQ(writeCkptErrorFile(err.c_str(), e), 0);
      } else if (c.writes == SHORT) {
        std::ofstream(err.c_str()) << "ab";
      } else if (c.writes == LINK) {
        EXPECT_EQ(symlink(secret.c_str(), err.c_str()), 0);
      }
      errno = c.err;
      return c.rc;
    };
    const std::string before = printer_->text();
    EXPECT_EQ(m.restartFromCkpt(), c.rc == 0 ? 0 : 1);
    EXPECT_FALSE(staleSeen);
    EXPECT_EQ(gotFile, tag + (c.newestIsOne ? ".1" : ".0"));
    EXPECT_EQ(gotErr, errFile);
    EXPECT_EQ(gotData, std::string(m.setRestartData().c_str()));
    struct stat st {};
    const bool there = lstat(errFile.c_str(), &st) == 0;
    EXPECT_EQ(there, c.kept);
    if (there && c.writes != LINK) {
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_gid, kNobody);
    }
    struct stat ss {};
    ASSERT_EQ(stat(secret.c_str(), &ss), 0);
    EXPECT_EQ(ss.st_uid, 0u);
    if (c.message[0] == '\0') {
      EXPECT_FALSE(m.status()->isTerminated());
      EXPECT_FALSE(m.closing());
    } else {
      std::string want = c.message;
      const size_t t = want.find("%T");
      if (t != std::string::npos) want.replace(t, 2, tag);
      ASSERT_FALSE(m.status()->messages().empty());
      EXPECT_NE(std::string(m.status()->messages().back().c_str()).find(want), std::string::npos)
          << m.status()->messages().back().c_str();
      EXPECT_EQ(m.status()->state(), Status::REMOVED);
      EXPECT_TRUE(m.closing());
    }
  }
}

}  // namespace
