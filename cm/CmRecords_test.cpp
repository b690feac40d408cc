// The negotiator's records and step queues, in-process: machine records from a scratch
// configuration, accounting records with the "default" fallback, jobs and steps made the way a
// decoded schedd stream makes them, and filing them into the queues of their state.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cm/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/Printer.h"
#include "qvapi/model/Credential.h"

namespace {

// Nothing is built in SetUp: c_ is null until a case calls configure(), and machine() and
// enterJob() need the negotiator and registry that call creates. A case that needs neither is a
// plain TEST further down.
class CmRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turns an internal error into a QvExcept that EXPECT_THROW can catch; the cases on negative
    // job counts and on states that are never filed depend on it.
    qvapi_testing::throwOnExcept();
    char tmpl[] = "/tmp/cm_records.XXXXXX";
    // mkdtemp() writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
  }
  void TearDown() override {
    // The negotiator goes first, while the registry, the log, the configuration and the directory
    // still exist; the steps below take those away one by one.
    c_.reset();
    Machine::TEST_clearRegistry();
    Printer::setDefPrinter(Printer());
    ConfigSet::TEST_uninstall();
    unsetenv("QORVA_CONFIG");
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS keeps
    // the walk from following symbolic links out of the scratch directory, and 8 limits the
    // directories held open at once.
    nftw(dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
         FTW_DEPTH | FTW_PHYS);
  }
  // Writes both files and starts a new negotiator from them; `extra` is appended to the main
  // configuration, `admin` holds the stanzas. The ASSERT at the end leaves only this helper, so a
  // case goes on after a failed configuration and may then fail in less obvious places.
  void configure(const std::string& admin, const std::string& extra = "") {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before config() reads it.
    std::ofstream(dir_ + "/admin", std::ios::trunc) << admin;
    std::ofstream(dir_ + "/Qorva_config", std::ios::trunc)
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = hostA\nLOG = " << dir_ << "/log\nCOMM = " << dir_
        << "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n"
        // Finished jobs stay put while a case looks at them: the inactive queue's thread
        // would otherwise terminate them at once.
        << "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        << extra;
    c_.reset();
    Machine::TEST_clearRegistry();
    Printer::setDefPrinter(Printer());
    // Starting without the old log makes count() see only what this configuration wrote. The
    // printer has been replaced just before.
    unlink((dir_ + "/log/NegotiatorLog").c_str());
    c_ = std::make_unique<cm>();
    ASSERT_EQ(c_->config(), 0) << log();
  }
  std::string log() const {
    std::ifstream f(dir_ + "/log/NegotiatorLog");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Counts occurrences of the text, not lines, and the search resumes one character after each
  // hit, so overlapping hits count too: "aa" occurs twice in "aaa". A text that is the beginning
  // of a longer message also counts that message.
  int count(const std::string& what) const {
    std::string text = log();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
  // The result is borrowed: the reference that came with the lookup is given back at once, so
  // callers must not release it. An unknown name gives null, which the cast passes through.
  cmMachine* machine(const char* name) {
    Machine* m = Machine::find_machine(name);
    if (m != nullptr) m->rel_ref("test");  // the registry keeps it
    return dynamic_cast<cmMachine*>(m);
  }
  // A job of user alice at hostA with `steps` steps, entered in the job path; each step is
  // initialized as a received one is. The job path holds the job.
  cmJob* enterJob(int number, int steps, int state = STATE_IDLE, const char* user = "alice") {
    // The steps are only created here; a case calls initialize() on each one itself, after any
    // changes to its flags or dates. Callers pass a new number for each job, as the number is part
    // of the ids: step 0 of job 1 is "hostA.1.0".
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    // A hundred seconds back puts the job before the negotiator's start, which is what makes the
    // QDate variable negative in the initialization case.
    job->queueDate = qv_time() - 100;
    auto* cred = new Credential();
    cred->userName = user;
    job->setCredential(cred);
    for (int i = 0; i < steps; i++) {
      auto* s = new cmStep();
      s->setNumber(i);
      s->setState(state);
      job->addStep(s);
    }
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a pointer.
    EXPECT_EQ(c_->enterJob(job), 1);
    return job;
  }
  // The index is the place in the list, which equals the step number because enterJob() numbers
  // from 0.
  cmStep* stepOf(cmJob* job, int i) { return dynamic_cast<cmStep*>(job->stepList().step(i)); }

  std::string dir_;
  std::unique_ptr<cm> c_;
};

// Each stanza is the counterexample for another: hostA has a class but no consumable CPUs, hostB
// has the CPUs and the exclusive flag, and hostC has no settings beyond its type.
const char* kThreeMachines =
    "hostA: type = machine\n  class = small(2)\n"
    "hostB: type = machine\n  master_node_exclusive = true\n  resources = ConsumableCpus(4)\n"
    "hostC: type = machine\n";

TEST_F(CmRecordsTest, ConfiguredMachinesAreNumberedAndConfigured) {
  configure(kThreeMachines);
  // Exactly one line for each of 0, 1 and 2 shows that numbering starts again at 0 after the
  // registry is cleared and that no index is given twice.
  for (int i = 0; i < 3; i++) {
    std::string line = "Machine Number index is " + std::to_string(i) + ", adapter list size is 0";
    EXPECT_EQ(count(line), 1) << line << "\n" << log();
  }
  cmMachine* a = machine("hostA");
  cmMachine* b = machine("hostB");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->consumable_cpus_base, 0);  // no ConsumableCpus resource
  EXPECT_EQ(b->consumable_cpus_base, 4);
  EXPECT_FALSE(a->hasFlag(cmMachine::MASTER_ONLY));
  EXPECT_TRUE(b->hasFlag(cmMachine::MASTER_ONLY));
  ASSERT_EQ(a->run_classes.size(), 1u);
  EXPECT_EQ(a->run_classes[0].name, string("small"));
  EXPECT_EQ(a->run_classes[0].max, 2);
  // Both initiators are free as nothing runs yet, and a class the machine does not list gives 0
  // and not an error.
  EXPECT_EQ(a->freeInitiators("small"), 2);
  EXPECT_EQ(a->freeInitiators("large"), 0);
  EXPECT_EQ(c_->machines_by_index.size(), 3u);
}

TEST_F(CmRecordsTest, ANewMachineRecordIsDownAndTakesTheNextIndex) {
  configure("hostA: type = machine\n");
  // Reading the next index does not use it up: had this call taken it, m would get next + 1.
  int next = c_->MachineNumber();
  cmMachine m;
  cmMachine n;
  EXPECT_EQ(m.flags, 0x100);
  EXPECT_EQ(m.scheddState(), 7);
  EXPECT_EQ(m.startdState(), string("Down"));
  EXPECT_EQ(m.max_smp_tasks, -2);
  EXPECT_EQ(m._next_reservation_setup_begin_time, INT_MAX);
  EXPECT_EQ(m.machine_index, next);
  EXPECT_EQ(n.machine_index, next + 1);
  EXPECT_FALSE(m.isAvailable());
  Element* e = m.fetch(cmMachine::kReservationNamesSpec);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type(), 14) << "an array element";
  // This element is the caller's to give back, unlike the ones fetched for the sysprio variables,
  // which stay the step's.
  e->deallocate();
}

TEST_F(CmRecordsTest, AccountRecordsTakeTheirStanzaElseDefaultElseBuiltIn) {
  configure("default: type = user\n  max_steps_queued = 7\n  priority = 3\n"
            "bob: type = user\n  max_steps_queued = 2\n"
            "small: type = class\n  max_steps_running = 4\n");
  // The "default" stanza here has type user, so it reaches users only: class small keeps the
  // built-in priority 0, not 3. For bob the three values come from three places: 2 from his own
  // stanza, 3 from "default" and -1 built in.
  struct Case {
    AccountRec* rec;
    int priority, queued, running;
  } cases[] = {
      {c_->do_get_user("bob"), 3, 2, -1},      // own value, the rest from "default"
      {c_->do_get_user("carol"), 3, 7, -1},    // no stanza: "default"
      {c_->do_get_class("small"), 0, -1, 4},
      {c_->do_get_group("nogroup"), 0, -1, -1},  // no group stanza at all: built-in
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rec->name.c_str());
    EXPECT_EQ(k.rec->priority, k.priority);
    EXPECT_EQ(k.rec->max_steps_queued, k.queued);
    EXPECT_EQ(k.rec->max_steps_running, k.running);
  }
  EXPECT_EQ(c_->do_get_user("bob"), cases[0].rec) << "one record per name";
}

TEST_F(CmRecordsTest, InitializeLinksRecordsAndNormalisesTransitionalStates) {
  configure("hostA: type = machine\n");
  // The first five pairs are states that initialize() replaces; the last three, with equal values,
  // are states it must leave alone.
  struct Case {
    int reported, filed;
  } cases[] = {{STATE_PENDING, STATE_STARTING},  {STATE_COMPLETE_PENDING, STATE_RUNNING},
               {STATE_REJECT_PENDING, STATE_RUNNING}, {STATE_REMOVE_PENDING, STATE_REMOVED},
               {STATE_UNEXPANDED, STATE_IDLE},  {STATE_IDLE, STATE_IDLE},
               {STATE_RUNNING, STATE_RUNNING},  {STATE_HOLD, STATE_HOLD}};
  int number = 1;
  // Starting from 0 also requires the first sequence number to be positive; after that each step
  // must get a larger one than the step before.
  unsigned int lastSeq = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reported);
    cmJob* job = enterJob(number++, 1, k.reported);
    cmStep* s = stepOf(job, 0);
    s->initialize();
    EXPECT_EQ(s->state(), k.filed);
    EXPECT_EQ(s->job(), job);
    EXPECT_EQ(s->schedd_machine, machine("hostA"));
    EXPECT_EQ(s->user_rec, c_->do_get_user("alice"));
    EXPECT_EQ(s->q_date, static_cast<int>(job->queueDate));
    // The order key starts out equal to the queue date. The two are compared again when a held
    // step is let in late.
    EXPECT_EQ(s->order_key, s->q_date);
    EXPECT_LT(s->sysprio_vars[cmStep::QDate], 0) << "queued before the daemon started";
    EXPECT_GT(s->step_seq, lastSeq);
    lastSeq = s->step_seq;
    EXPECT_EQ(job->active_steps, 1);
  }
}

TEST_F(CmRecordsTest, TaskGeometryOrdersNodesByTaskCountAndDependencyIsFlagged) {
  configure("hostA: type = machine\n");
  cmJob* job = enterJob(1, 1);
  cmStep* s = stepOf(job, 0);
  // Three nodes of 2, 5 and 5 tasks, the same sizes as the three groups in the geometry below.
  for (int tasks : {2, 5, 5}) {
    auto* n = new Node();
    n->initiatorCount = tasks;
    n->maxInstances = 2;
    s->nodes.append(n);
  }
  s->taskGeometry = "{(0,1) (2,3,4,5,6) (7,8,9,10,11)}";
  s->dependency = "(step0 == 0)";
  s->initialize();
  // Larger nodes come first and equal ones keep their order: nodes 1 and 2 with 5 tasks each, then
  // node 0 with 2.
  EXPECT_EQ(s->node_order, (std::vector<int>{1, 2, 0}));
  // Three nodes of at most 2 machines each make 3 * 2 = 6 places.
  EXPECT_EQ(s->run_mach.size(), 6u) << "the nodes' maximum machine counts";
  EXPECT_TRUE(s->flags & Step::UNRESOLVED_DEPENDENCY);
}

TEST_F(CmRecordsTest, SysprioVariablesAreFoundInAnyCase) {
  configure("hostA: type = machine\n");
  cmStep s;
  // Every variable gets its own value, so a name that resolves to the wrong variable shows up:
  // index 0 must read 100 and index 1 must read 101.
  for (int i = 0; i < cmStep::kSysprioVars; i++) s.sysprio_vars[i] = 100 + i;
  for (int i = 0; i < cmStep::kSysprioVars; i++) {
    std::string lower = cmStep::kSysprioNames[i];
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    Element* e = s.fetch(lower.c_str());
    ASSERT_NE(e, nullptr) << lower;
    int v = 0;
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 100 + i) << lower;  // the element stays the step's
  }
}

TEST_F(CmRecordsTest, SysprioFromTheConfiguredExpression) {
  configure("hostA: type = machine\nalice: type = user\n  priority = 7\n",
            "SYSPRIO = (UserTotalJobs * 10) + UserQueuedJobs\n");
  cmJob* job = enterJob(1, 2);
  stepOf(job, 0)->initialize();
  // The second step is the one checked, since its expression sees both steps: a total of 2 and 0
  // queued give (2 * 10) + 0 = 20.
  cmStep* s = stepOf(job, 1);
  s->initialize();
  // Two steps of alice entered, none queued yet.
  EXPECT_EQ(s->sysprio_value, 20);
  EXPECT_EQ(s->userSysprio, 7);
  // The expression cannot give 555 here, so getting it back proves that the stored value was
  // returned without evaluating.
  s->flags |= Step::SYSPRIO_FIXED;
  s->sysprio_value = 555;
  EXPECT_EQ(c_->calculate_sysprio(s), 555) << "the fixed-SYSPRIO bit keeps the value";
}

TEST_F(CmRecordsTest, UnknownSysprioVariableGivesZeroAndALogLine) {
  configure("hostA: type = machine\n", "SYSPRIO = NoSuchVariable + 1\n");
  cmJob* job = enterJob(1, 1);
  cmStep* s = stepOf(job, 0);
  s->initialize();
  // One unknown name voids the whole expression. Had it merely counted as 0, the result would be 0
  // + 1 = 1.
  EXPECT_EQ(s->sysprio_value, 0);
  EXPECT_EQ(count("Cannot evaluate \"SYSPRIO\" for step hostA.1.0"), 1) << log();
}

TEST_F(CmRecordsTest, JobCountsAndTheInactiveQueue) {
  configure("hostA: type = machine\n");
  cmJob* job = enterJob(1, 2);
  stepOf(job, 0)->initialize();
  stepOf(job, 1)->initialize();
  // Each initialized step counts as one active step, so the count starts at 2. job_completed()
  // returns what is left, and the job enters the inactive queue only when that reaches 0.
  EXPECT_EQ(job->job_completed(), 1);
  EXPECT_EQ(c_->inactiveQueue.count(), 0);
  EXPECT_EQ(job->job_completed(), 0);
  EXPECT_EQ(c_->inactiveQueue.count(), 1);
  job->job_new();
  EXPECT_EQ(c_->inactiveQueue.count(), 0) << "a job with a new step is active again";
  // job_new() brought the count back to 1, so the first call takes it to 0 and the second would
  // take it to -1, which raises the error.
  EXPECT_THROW(
      {
        job->job_completed();
        job->job_completed();
      },
      QvExcept)
      << "a negative active count is an internal error";
}

TEST(CmJobOrder, IdsCompareAsText) {
  cmJob a, b;
  a.setScheddHost("hostA");
  a.setNumber(10);
  b.setScheddHost("hostA");
  b.setNumber(9);
  // The ids are "hostA.10" and "hostA.9": as text "1" sorts before "9", so job 10 comes before job
  // 9.
  EXPECT_EQ(job_compare(&a, &b), -1);
  EXPECT_EQ(job_compare(&b, &a), 1);
  EXPECT_EQ(job_compare(&a, &a), 0);
}

TEST_F(CmRecordsTest, StepsAreFiledInTheQueuesOfTheirState) {
  configure("hostA: type = machine\n");
  // startOffset is added to the current time. A null queue means that no tree is searched: held
  // steps are looked up in global_steppath only, and the deferred one is also checked through the
  // deferred queue's count. A hold outranks a start date, so the system-held step with a date an
  // hour ahead ends in Hold and not Deferred.
  struct Case {
    const char* name;
    int state, flags, startOffset;
    int filed;
    BTreeManager<cmStep, cmStep>* queue;
    int completionCode;
  } cases[] = {
      {"queued idle", STATE_IDLE, 0, 0, STATE_IDLE, &c_->idle_steps, 0},
      {"start date now does not defer", STATE_IDLE, 0, 0, STATE_IDLE, &c_->idle_steps, 0},
      {"user hold", STATE_IDLE, Step::USER_HOLD, 0, STATE_HOLD, nullptr, 0},
      {"system hold with a future date", STATE_IDLE, Step::SYSTEM_HOLD, 3600, STATE_HOLD, nullptr, 0},
      {"move hold", STATE_IDLE, Step::MOVE_HOLD, 0, STATE_HOLD, nullptr, 0},
      {"future start date", STATE_IDLE, 0, 3600, STATE_DEFERRED, nullptr, 0},
      {"completed", STATE_COMPLETED, 0, 0, STATE_COMPLETED, &c_->completed_steps, 0},
      {"removed", STATE_REMOVED, 0, 0, STATE_REMOVED, &c_->completed_steps, 1001},
      {"canceled", STATE_CANCELED, 0, 0, STATE_CANCELED, &c_->completed_steps, 1001},
      {"not run", STATE_NOTRUN, 0, 0, STATE_NOTRUN, &c_->completed_steps, 1002},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmJob* job = enterJob(number++, 1, k.state);
    cmStep* s = stepOf(job, 0);
    // Flags and start date are set before the step is initialized and filed, because they decide
    // where an Idle step goes.
    s->flags |= k.flags;
    s->stepVars().startdate = static_cast<int>(qv_time()) + k.startOffset;
    s->initialize();
    // Taken after initialize(), which links user_rec. All rows share alice's record, so the check
    // below uses the difference and not the total.
    int idleBefore = s->user_rec->steps_idle;
    c_->add_step_queue(s);
    EXPECT_EQ(s->state(), k.filed);
    EXPECT_EQ(s->completionCode, k.completionCode);
    string sid = s->id();
    // A lookup hands out a reference along with the step, so each successful find() is paired with
    // a rel_ref().
    cmStep* found = c_->global_steppath.find(&sid);
    EXPECT_EQ(found, s);
    if (found) found->rel_ref("test");
    if (k.queue != nullptr) {
      cmStep* inQueue = k.queue->find(s);
      EXPECT_EQ(inQueue, s);
      if (inQueue) inQueue->rel_ref("test");
    }
    EXPECT_EQ(s->user_rec->steps_idle - idleBefore, k.filed == STATE_IDLE ? 1 : 0);
    if (k.filed == STATE_DEFERRED) {
      EXPECT_EQ(c_->deferredQueue.count(), 1);
    }
    // Back out: held, deferred and not-queued steps return to Idle, others keep their state.
    c_->dequeue_step(s);
    // Backing out undoes only what filing decided for a step still waiting; a finished state
    // survives it.
    bool idleLike = k.filed == STATE_HOLD || k.filed == STATE_DEFERRED || k.filed == STATE_IDLE;
    EXPECT_EQ(s->state(), idleLike ? STATE_IDLE : k.filed);
  }
  EXPECT_EQ(c_->deferredQueue.count(), 0);
  EXPECT_EQ(c_->idle_steps.count(), 0);
}

TEST_F(CmRecordsTest, ACompletedStepFiledTwiceIsLoggedAndKeepsItsTime) {
  configure("hostA: type = machine\n");
  cmJob* job = enterJob(1, 1, STATE_COMPLETED);
  cmStep* s = stepOf(job, 0);
  s->initialize();
  c_->add_step_queue(s);
  int stamped = s->state_time_usec + s->state_time_sec;
  // The second filing must not count the job down again: active_steps is already 0, and another
  // job_completed() would end in the internal error for a negative count.
  c_->add_step_queue(s);
  EXPECT_EQ(count("Step hostA.1.0 already COMPLETED"), 1) << log();
  EXPECT_EQ(s->state_time_usec + s->state_time_sec, stamped);
  EXPECT_EQ(job->active_steps, 0) << "counted once";
}

TEST_F(CmRecordsTest, TerminatedStepsLeaveAndTheirJobLeavesWithTheLast) {
  configure("hostA: type = machine\n");
  cmJob* job = enterJob(1, 2, STATE_COMPLETED);
  // Copied now, because the lookup at the end needs the id after the job has left the path.
  string jid = job->id();
  for (int i = 0; i < 2; i++) {
    stepOf(job, i)->initialize();
    c_->add_step_queue(stepOf(job, i));
  }
  // Completed steps still count in the user's total; only termination takes them out.
  int total = c_->do_get_user("alice")->steps_total;
  ASSERT_EQ(total, 2);
  job->get_ref("test");  // keep it readable after it leaves the path
  for (int i = 0; i < 2; i++) {
    cmStep* s = stepOf(job, i);
    // Filing a Terminated step removes it from the completed queue and the step path instead of
    // placing it anywhere. The job's own list still yields step 1 after step 0 has left, which is
    // why this loop can go by index.
    s->setState(STATE_TERMINATED);
    c_->add_step_queue(s);
  }
  EXPECT_EQ(c_->global_steppath.count(), 0);
  EXPECT_EQ(c_->completed_steps.count(), 0);
  EXPECT_EQ(c_->do_get_user("alice")->steps_total, 0);
  cmJob* still = c_->jobpath.find(&jid);
  EXPECT_EQ(still, nullptr) << "the job left with its last step";
  if (still) still->rel_ref("test");
  job->rel_ref("test");
}

TEST_F(CmRecordsTest, StatesNeverFiledEndTheDaemon) {
  configure("hostA: type = machine\n");
  int number = 1;
  for (int state : std::vector<int>{STATE_COMPLETE_PENDING, STATE_REJECT_PENDING, STATE_REJECTED, STATE_VACATED, STATE_SUBMISSION_ERR, 23}) {
    SCOPED_TRACE(state);
    cmJob* job = enterJob(number++, 1, STATE_IDLE);
    cmStep* s = stepOf(job, 0);
    s->initialize();
    // The state is set after initialize(), which would otherwise turn Complete Pending and Reject
    // Pending into Running, a state that can be filed.
    s->setState(state);
    EXPECT_THROW(c_->add_step_queue(s), QvExcept);
  }
}

TEST_F(CmRecordsTest, MaxQueuedHoldsTheThirdStepBack) {
  configure("hostA: type = machine\nalice: type = user\n  max_steps_queued = 2\n"
            "bob: type = user\n  max_steps_queued = -1\n");
  cmJob* job = enterJob(1, 3);
  for (int i = 0; i < 3; i++) {
    stepOf(job, i)->initialize();
    c_->add_step_queue(stepOf(job, i));
  }
  cmStep* third = stepOf(job, 2);
  // With a limit of 2, steps 0 and 1 fill the idle queue and step 2 is put aside; the flag records
  // that the user's limit was the reason.
  EXPECT_EQ(third->state(), STATE_NOTQUEUED);
  EXPECT_TRUE(third->negotiatorFlags & cmStep::USER_MAX_QUEUED);
  EXPECT_EQ(c_->do_get_user("alice")->at_max, 1);
  EXPECT_EQ(count("Step hostA.1.2 not queued; user alice at max queued."), 1) << log();
  EXPECT_EQ(c_->idle_steps.count(), 2);

  // Alice is still at her limit at this point, so bob's steps also show that one user's limit does
  // not hold back another's.
  cmJob* other = enterJob(2, 3, STATE_IDLE, "bob");
  for (int i = 0; i < 3; i++) {
    stepOf(other, i)->initialize();
    c_->add_step_queue(stepOf(other, i));
    EXPECT_EQ(stepOf(other, i)->state(), STATE_IDLE) << "a limit of -1 never holds";
  }
}

TEST_F(CmRecordsTest, ACompletedQueuedStepLetsTheHeldStepIn) {
  configure("hostA: type = machine\nalice: type = user\n  max_steps_queued = 2\n");
  cmJob* job = enterJob(1, 3);
  for (int i = 0; i < 3; i++) {
    stepOf(job, i)->initialize();
    c_->add_step_queue(stepOf(job, i));
  }
  cmStep* first = stepOf(job, 0);
  cmStep* third = stepOf(job, 2);
  ASSERT_EQ(third->state(), STATE_NOTQUEUED);
  const int before = third->q_date;

  // This one call does both halves: it files the first step as completed and lets the held step
  // into the freed place.
  c_->change_state(first, STATE_COMPLETED);
  EXPECT_EQ(third->state(), STATE_IDLE) << log();
  EXPECT_EQ(third->negotiatorFlags & cmStep::USER_MAX_QUEUED, 0);
  cmStep* queued = c_->idle_steps.find(third);
  EXPECT_EQ(queued, third);
  if (queued != nullptr) queued->rel_ref("test");
  EXPECT_EQ(c_->maxqueued_steps.count(), 0);
  // The queue date is renewed on entry and the order key follows it, so the time spent held gives
  // the step no earlier place.
  EXPECT_GE(third->q_date, before);
  EXPECT_EQ(third->q_date, third->order_key) << "it sorts as if it had just arrived";
  EXPECT_EQ(c_->do_get_user("alice")->at_max, 0);
  // Still 2: one step completed and one came in, 2 - 1 + 1.
  EXPECT_EQ(c_->do_get_user("alice")->steps_queued, 2);
  EXPECT_EQ(count("Adding maxqueued step hostA.1.2 to system queues"), 1);
}

TEST_F(CmRecordsTest, DeletingAStepGivesBackItsJobKey) {
  configure("hostA: type = machine\n");
  auto* s = new cmStep();
  s->get_ref("test");
  s->jobKey = c_->createJobKey();
  ASSERT_GT(s->jobKey, 0);
  // Kept in a local because the rel_ref() below drops the last reference and deletes the step.
  int key = s->jobKey;
  EXPECT_TRUE(c_->jobKeyInUse(key));
  s->rel_ref("test");
  EXPECT_FALSE(c_->jobKeyInUse(key));
}

// Needs no negotiator. Each rejection takes one reference on the step, so the count is 1 + 2 = 3
// inside the block and returns to 1 when both go out of scope.
TEST(CmRejection, ARejectionHoldsItsStep) {
  auto* s = new cmStep();
  s->get_ref("test");
  {
    RejectedStepMach a(s, "hostA", 10);
    RejectedStepMach b(s, "hostB", 11);
    EXPECT_EQ(s->display_ref(), 3);
  }
  EXPECT_EQ(s->display_ref(), 1);
  s->rel_ref("test");
}

}  // namespace
