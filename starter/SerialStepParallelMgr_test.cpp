// The parallel manager alone, in this process: the start order it ignores and what each way a
// task ends leads to, under a manual clock.
#include "starter/SerialStepFixture.h"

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
    int n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) n++;
    return n;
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
  explicit BareParallelMgr(Job* job) : ParallelMgr(job) { status_ = step_->addMachineStatus(machine_.c_str()); }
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
  // The closing stages began (cleanupJob).
  bool closing() const { return closing_; }
  int unloads = 0;

 protected:
  void unloadSwitchTables() override { unloads++; }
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

}  // namespace
