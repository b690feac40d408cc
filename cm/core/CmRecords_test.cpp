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
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/Printer.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/model/Credential.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "tests/support/TextChecks.h"

namespace {

// Each test builds its own negotiator from scratch files in a private temporary directory. A test
// first calls configure(), then looks up or makes its records. configure() may run several times
// in one test; each call replaces the daemon and clears the machine registry, so record pointers
// must be fetched again after it.
class CmRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Internal errors must arrive as a QvExcept that a test can catch; the EXPECT_THROW cases
    // below depend on this being set first.
    qvapi_testing::throwOnExcept();
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/cm_records.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    // The variable names a file that does not exist yet: configure() writes it before it makes the
    // daemon that reads it.
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
    // The configuration binds outgoing connections to LOCAL_MACHINE (hostA, which does not
    // resolve): the setting is the process's, so it is given back at the end.
    bindHost_ = FileDesc::bindHost();
  }
  void TearDown() override {
    // The daemon goes first, while the machine registry, the default printer and the installed
    // configuration it was working with are still there. The process-wide settings are undone
    // after it, so the next test starts from none of this one's.
    c_.reset();
    Machine::TEST_clearRegistry();
    Printer::setDefPrinter(Printer());
    ConfigSet::TEST_uninstall();
    FileDesc::setBindHost(bindHost_.c_str());
    unsetenv("QORVA_CONFIG");
    // FTW_DEPTH visits a directory after its contents, which remove() needs because it deletes
    // only empty directories. FTW_PHYS keeps the walk from following symbolic links out of the
    // scratch tree.
    nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }
  // Writes the administration file from admin and the main configuration with extra as its last
  // lines, then starts a new daemon on them. Everything from the previous call is dropped first,
  // so a test can loop over configurations without counts, records or log lines carrying over.
  void configure(const std::string& admin, const std::string& extra = "") {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before config() reads it. The same holds for the main configuration and for the tests
    // that rewrite the administration file.
    std::ofstream(dir_ + "/admin", std::ios::trunc) << admin;
    std::ofstream(dir_ + "/Qorva_config", std::ios::trunc)
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = hostA\nLOG = " << dir_ << "/log\nCOMM = " << dir_
        << "\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n"
        // Finished jobs stay put while a case looks at them: the inactive queue's thread
        // would otherwise terminate them at once.
        << "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        << extra;
    // The old daemon must be gone before the registry is cleared and before the new one is made,
    // so that two never exist at once.
    c_.reset();
    Machine::TEST_clearRegistry();
    Printer::setDefPrinter(Printer());
    // Removing the old log makes count() start from zero, so an expectation of exactly one line
    // holds on each turn of a loop.
    unlink((dir_ + "/log/NegotiatorLog").c_str());
    c_ = std::make_unique<cm>();
    // The cluster's names are made up: binding them must not wait on the nameserver.
    c_->setAddressResolver(std::make_shared<NumericAddressResolver>());
    // A failed ASSERT here returns from configure() only; the calling test carries on with a
    // daemon that did not configure.
    ASSERT_EQ(c_->config(), 0) << log();
  }
  std::string log() const {
    std::ifstream f(dir_ + "/log/NegotiatorLog");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Reads the whole log again on each call, so the result covers everything written since the last
  // configure(), not since the last count().
  int count(const std::string& what) const {
    std::string text = log();
    return qv_test::countOf(text, what);
  }
  // Returns a borrowed pointer: the reference that find_machine took is given back at once. The
  // result is null when no machine has that name or when the record is not a cmMachine.
  cmMachine* machine(const char* name) {
    Machine* m = Machine::find_machine(name);
    if (m != nullptr) m->rel_ref("test");  // the registry keeps it
    return dynamic_cast<cmMachine*>(m);
  }
  // A job of user alice at hostA with `steps` steps, entered in the job path; each step is
  // initialized as a received one is. The job path holds the job.
  cmJob* enterJob(int number, int steps, int state = STATE_IDLE, const char* user = "alice") {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    // A queue date 100 seconds back makes the job older than the daemon, which is why the tests of
    // QDate expect a negative value.
    job->queueDate = qv_time() - 100;
    auto* cred = new Credential();
    cred->userName = user;
    job->setCredential(cred);
    // Steps are numbered from 0, so job 1 with two steps has ids hostA.1.0 and hostA.1.1, the
    // names the log expectations use. A step has just its number and state at this point; tests
    // set further fields before they call initialize(), which reads them.
    for (int i = 0; i < steps; i++) {
      auto* s = new cmStep();
      s->setNumber(i);
      s->setState(state);
      job->addStep(s);
    }
    EXPECT_EQ(c_->enterJob(job), 1);
    return job;
  }
  // The pointer is borrowed from the job and is good only while the job lives. A test that lets
  // the job leave the job path takes its own reference first.
  cmStep* stepOf(cmJob* job, int i) { return dynamic_cast<cmStep*>(job->stepList().step(i)); }
  // The negotiator's filing operations, under "Update Queues" as their callers hold it.
  void file(cmStep* s) {
    // The hold lasts to the end of this function. Tests that already hold the queues call
    // add_step_queue, dequeue_step or change_state directly.
    cm::QueuesHold h(*c_, "test");
    c_->add_step_queue(s);
  }
  void unfile(cmStep* s) {
    cm::QueuesHold h(*c_, "test");
    c_->dequeue_step(s);
  }
  void changeState(cmStep* s, int state) {
    cm::QueuesHold h(*c_, "test");
    c_->change_state(s, state);
  }

  std::string dir_;
  string bindHost_;
  // Owns the daemon under test, and is null until the first configure().
  std::unique_ptr<cm> c_;
};

// Each machine covers one variation: hostA has a class with two initiators, hostB is master-node
// exclusive with four consumable CPUs, and hostC has bare defaults. Their order in the text gives
// the indexes 0, 1 and 2.
const char* kThreeMachines =
    "hostA: type = machine\n  class = small(2)\n"
    "hostB: type = machine\n  master_node_exclusive = true\n  resources = ConsumableCpus(4)\n"
    "hostC: type = machine\n";

TEST_F(CmRecordsTest, ConfiguredMachinesAreNumberedAndConfigured) {
  configure(kThreeMachines);
  for (int i = 0; i < 3; i++) {
    // The index is part of the searched text, so a count of one for each of 0, 1 and 2 shows that
    // no number was skipped or given twice.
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
  // With no step running, the free initiators equal the configured maximum of 2. A class the
  // machine does not list gives 0 instead of an error.
  EXPECT_EQ(a->freeInitiators("small"), 2);
  EXPECT_EQ(a->freeInitiators("large"), 0);
  // machines_by_index is read under machine_number_lock, which stays held until the test ends.
  ExclusiveHold numbers(c_->machine_number_lock);
  EXPECT_EQ(c_->machines_by_index.size(), 3u);
}

TEST_F(CmRecordsTest, ANewMachineRecordIsDownAndTakesTheNextIndex) {
  configure("hostA: type = machine\n");
  // The next index is read before the records are made, since constructing a cmMachine uses one
  // up. If next is 1, m becomes 1 and n becomes 2.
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
  // This fetch hands the element to the caller, who must deallocate it. That differs from the
  // SYSPRIO variables of a step, whose elements stay the step's.
  e->deallocate();
}

TEST_F(CmRecordsTest, AccountRecordsTakeTheirStanzaElseDefaultElseBuiltIn) {
  configure(
      "default: type = user\n  max_steps_queued = 7\n  priority = 3\n"
      "bob: type = user\n  max_steps_queued = 2\n"
      "small: type = class\n  max_steps_running = 4\n");
  // The fallback works field by field. Bob's stanza sets only max_steps_queued, so he keeps 2 but
  // takes priority 3 from "default". The "default" stanza here is of type user, so class small
  // does not inherit its 3 or its 7 and shows the built-in 0 and -1.
  struct Case {
    AccountRec* rec;
    int priority, queued, running;
  } cases[] = {
      {c_->do_get_user("bob"), 3, 2, -1},    // own value, the rest from "default"
      {c_->do_get_user("carol"), 3, 7, -1},  // no stanza: "default"
      {c_->do_get_class("small"), 0, -1, 4},
      {c_->do_get_group("nogroup"), 0, -1, -1},  // no group stanza at all: built-in
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rec->name.c_str());
    EXPECT_EQ(k.rec->priority, k.priority);
    EXPECT_EQ(k.rec->max_steps_queued, k.queued);
    EXPECT_EQ(k.rec->max_steps_running, k.running);
  }
  // Compares addresses: a second lookup of bob must return the record made by the first, otherwise
  // counts kept in it would be split between two objects.
  EXPECT_EQ(c_->do_get_user("bob"), cases[0].rec) << "one record per name";
}

TEST_F(CmRecordsTest, InitializeLinksRecordsAndNormalisesTransitionalStates) {
  configure("hostA: type = machine\n");
  // A transitional state reported by a schedd is turned into a settled one by initialize(). For
  // example, a step reported as COMPLETE_PENDING is taken as still RUNNING, while REMOVE_PENDING
  // is taken as already REMOVED. The last three rows pass through unchanged.
  struct Case {
    int reported, filed;
  } cases[] = {{STATE_PENDING, STATE_STARTING},       {STATE_COMPLETE_PENDING, STATE_RUNNING},
               {STATE_REJECT_PENDING, STATE_RUNNING}, {STATE_REMOVE_PENDING, STATE_REMOVED},
               {STATE_UNEXPANDED, STATE_IDLE},        {STATE_IDLE, STATE_IDLE},
               {STATE_RUNNING, STATE_RUNNING},        {STATE_HOLD, STATE_HOLD}};
  int number = 1;
  unsigned int lastSeq = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reported);
    // Each case uses a new job number, because the earlier jobs stay in the job path, which is
    // keyed by id.
    cmJob* job = enterJob(number++, 1, k.reported);
    cmStep* s = stepOf(job, 0);
    s->initialize();
    EXPECT_EQ(s->state(), k.filed);
    EXPECT_EQ(s->job(), job);
    EXPECT_EQ(s->schedd_machine, machine("hostA"));
    EXPECT_EQ(s->user_rec, c_->do_get_user("alice"));
    EXPECT_EQ(s->q_date, static_cast<int>(job->queueDate));
    EXPECT_EQ(s->order_key, s->q_date);
    EXPECT_LT(s->sysprio_vars[cmStep::QDate], 0) << "queued before the daemon started";
    // Sequence numbers rise strictly in the order steps are initialized, which the queue order
    // relies on to separate steps that are otherwise equal.
    EXPECT_GT(s->step_seq, lastSeq);
    lastSeq = s->step_seq;
    // The step counts as active whatever state it was reported in, even REMOVED. The count goes
    // down when a finished step is filed, not here.
    EXPECT_EQ(job->active_steps, 1);
  }
}

TEST_F(CmRecordsTest, TaskGeometryOrdersNodesByTaskCountAndDependencyIsFlagged) {
  configure("hostA: type = machine\n");
  cmJob* job = enterJob(1, 1);
  cmStep* s = stepOf(job, 0);
  // The counts match the groups of the geometry text below: (0,1) has two tasks and the other two
  // groups have five each. With two instances allowed per node, the three nodes together can use 3
  // * 2 = 6 machines, the size expected of run_mach.
  for (int tasks : {2, 5, 5}) {
    auto* n = new Node();
    n->initiatorCount = tasks;
    n->maxInstances = 2;
    s->nodes.append(n);
  }
  s->taskGeometry = "{(0,1) (2,3,4,5,6) (7,8,9,10,11)}";
  s->dependency = "(step0 == 0)";
  s->initialize();
  // Nodes are ordered by falling task count, and equal counts keep their original order: nodes 1
  // and 2 with five tasks each, then node 0 with two.
  EXPECT_EQ(s->node_order, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(s->run_mach.size(), 6u) << "the nodes' maximum machine counts";
  EXPECT_TRUE(s->flags & Step::UNRESOLVED_DEPENDENCY);
}

TEST_F(CmRecordsTest, SysprioVariablesAreFoundInAnyCase) {
  configure("hostA: type = machine\n");
  cmStep s;
  // Each variable gets a different value, so a lookup that lands on the wrong one shows up as a
  // wrong number.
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

// A zero sent for the dispatch time does not overwrite the one held, so 1234 survives it, while a
// nonzero value such as 5678 replaces it. In both cases insert() reports 1 and takes over the
// element.
TEST(CmStepInsert, ADispatchTimeOfZeroKeepsTheOneHeld) {
  struct Case {
    int sent;
    int kept;
  } cases[] = {{0, 1234}, {5678, 5678}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sent);
    cmStep s;
    s.dispatch_time = 1234;
    Element* e = Element::allocate_int(k.sent);
    EXPECT_EQ(s.insert(cmStep::kDispatchTimeSpec, e), 1);  // the value is the step's now
    EXPECT_EQ(s.dispatch_time, k.kept);
  }
}

TEST_F(CmRecordsTest, SysprioFromTheConfiguredExpression) {
  configure("hostA: type = machine\nalice: type = user\n  priority = 7\n",
            "SYSPRIO = (UserTotalJobs * 10) + UserQueuedJobs\n");
  cmJob* job = enterJob(1, 2);
  stepOf(job, 0)->initialize();
  cmStep* s = stepOf(job, 1);
  s->initialize();
  // Two steps of alice entered, none queued yet.
  EXPECT_EQ(s->sysprio_value, 20);
  EXPECT_EQ(s->userSysprio, 7);
  s->flags |= Step::SYSPRIO_FIXED;
  s->sysprio_value = 555;
  // Evaluating the expression again could not give 555, so getting it back shows that the
  // expression was skipped for this step.
  EXPECT_EQ(c_->calculate_sysprio(s), 555) << "the fixed-SYSPRIO bit keeps the value";
}

TEST_F(CmRecordsTest, SysprioReadsTheGroupCountsAndTheQueueDate) {
  configure("hostA: type = machine\n", "SYSPRIO = (GroupTotalJobs * 1000) + QDate\n");
  cmJob* job = enterJob(1, 2);  // queued 100 seconds before now, so before the start
  stepOf(job, 0)->initialize();
  cmStep* s = stepOf(job, 1);
  s->initialize();
  // QDate is the queue date relative to the daemon's start. If the daemon started in the same
  // second as the job was entered, it is -100 and the SYSPRIO is 2 * 1000 - 100 = 1900.
  const int qdate = s->sysprio_vars[cmStep::QDate];
  EXPECT_EQ(qdate, static_cast<int>(job->queueDate - c_->start_time()));
  EXPECT_LT(qdate, 0) << "a job queued before the negotiator started";
  EXPECT_EQ(s->sysprio_value, 2000 + qdate) << "two steps of the group";
}

TEST_F(CmRecordsTest, UnknownSysprioVariableGivesZeroAndALogLine) {
  configure("hostA: type = machine\n", "SYSPRIO = NoSuchVariable + 1\n");
  cmJob* job = enterJob(1, 1);
  cmStep* s = stepOf(job, 0);
  s->initialize();
  // The failure voids the whole expression: the result is 0, not the 1 that would come from
  // reading the unknown name as zero.
  EXPECT_EQ(s->sysprio_value, 0);
  EXPECT_EQ(count("Cannot evaluate \"SYSPRIO\" for step hostA.1.0"), 1) << log();
}

TEST_F(CmRecordsTest, JobCountsAndTheInactiveQueue) {
  configure("hostA: type = machine\n");
  cmJob* job = enterJob(1, 2);
  stepOf(job, 0)->initialize();
  stepOf(job, 1)->initialize();
  // job_completed() takes one off the job's active steps and returns what is left. Only when it
  // reaches 0 does the job enter the inactive queue. The long removal interval set in configure()
  // keeps the job there while it is checked.
  EXPECT_EQ(job->job_completed(), 1);
  EXPECT_EQ(c_->inactiveQueue.count(), 0);
  EXPECT_EQ(job->job_completed(), 0);
  EXPECT_EQ(c_->inactiveQueue.count(), 1);
  // This takes the active count from 0 back to 1. In the block below the first call therefore
  // reaches 0 normally, and the second would make it -1, which raises the exception.
  job->job_new();
  EXPECT_EQ(c_->inactiveQueue.count(), 0) << "a job with a new step is active again";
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
  // Text order differs from numeric order here: "hostA.10" sorts before "hostA.9" because '1' is
  // less than '9'. Lookups by id text depend on the same order.
  EXPECT_EQ(job_compare(&a, &b), -1);
  EXPECT_EQ(job_compare(&b, &a), 1);
  EXPECT_EQ(job_compare(&a, &a), 0);
}

TEST_F(CmRecordsTest, StepsAreFiledInTheQueuesOfTheirState) {
  configure("hostA: type = machine\n");
  // The state is what the step is entered with, filed is what it must have after filing, and
  // startOffset is added to the current time. A null queue means that no queue lookup is made for
  // that row. The system-hold row shows that a hold wins over a future start date: the step ends
  // in HOLD, not DEFERRED.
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
    // Flags and start date must be in place before the step is filed, since filing picks the queue
    // from them.
    s->flags |= k.flags;
    s->stepVars().startdate = static_cast<int>(qv_time()) + k.startOffset;
    s->initialize();
    // All cases share alice's record, so the change in her idle count is measured instead of its
    // absolute value.
    int idleBefore = s->user_rec->steps_idle;
    file(s);
    EXPECT_EQ(s->state(), k.filed);
    EXPECT_EQ(s->completionCode, k.completionCode);
    string sid = s->id();
    // The step path is searched by id text, through a pointer to the string. The find takes a
    // reference on the step, which must be given back or the step would never be freed.
    cmStep* found = c_->global_steppath.find(&sid);
    EXPECT_EQ(found, s);
    if (found) found->rel_ref("test");
    if (k.queue != nullptr) {
      // Unlike the step path, this queue is searched with the step itself as the key, so the
      // lookup works only while the step's sort keys are the ones it was filed under.
      cmStep* inQueue = k.queue->find(s);
      EXPECT_EQ(inQueue, s);
      if (inQueue) inQueue->rel_ref("test");
    }
    EXPECT_EQ(s->user_rec->steps_idle - idleBefore, k.filed == STATE_IDLE ? 1 : 0);
    if (k.filed == STATE_DEFERRED) {
      // Exactly one is expected because each case takes its step out again before the next one
      // starts.
      EXPECT_EQ(c_->deferredQueue.count(), 1);
    }
    // Back out: held, deferred and not-queued steps return to Idle, others keep their state.
    unfile(s);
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
  file(s);
  // The sum puts both parts of the time stamp into one number to compare. It is taken after the
  // first filing, so a second stamp would change it.
  int stamped = s->state_time_usec + s->state_time_sec;
  file(s);
  EXPECT_EQ(count("Step hostA.1.0 already COMPLETED"), 1) << log();
  EXPECT_EQ(s->state_time_usec + s->state_time_sec, stamped);
  // The job had one active step, so counting the completion again would take the count to -1 and
  // end in an internal error.
  EXPECT_EQ(job->active_steps, 0) << "counted once";
}

TEST_F(CmRecordsTest, TerminatedStepsLeaveAndTheirJobLeavesWithTheLast) {
  configure("hostA: type = machine\n");
  cmJob* job = enterJob(1, 2, STATE_COMPLETED);
  string jid = job->id();
  for (int i = 0; i < 2; i++) {
    stepOf(job, i)->initialize();
    file(stepOf(job, i));
  }
  // Completed steps still count in the user's total. The total falls only when they are
  // terminated, which the second loop does.
  int total = c_->do_get_user("alice")->steps_total;
  ASSERT_EQ(total, 2);
  job->get_ref("test");  // keep it readable after it leaves the path
  for (int i = 0; i < 2; i++) {
    cmStep* s = stepOf(job, i);
    // The state is set directly and the step filed again: filing a TERMINATED step removes it from
    // the completed queue and the step path instead of adding it anywhere.
    s->setState(STATE_TERMINATED);
    file(s);
  }
  EXPECT_EQ(c_->global_steppath.count(), 0);
  EXPECT_EQ(c_->completed_steps.count(), 0);
  EXPECT_EQ(c_->do_get_user("alice")->steps_total, 0);
  // The lookup uses the id copied at the start of the test. The job itself stays readable only
  // through the reference taken above.
  cmJob* still = c_->jobpath.find(&jid);
  EXPECT_EQ(still, nullptr) << "the job left with its last step";
  if (still) still->rel_ref("test");
  job->rel_ref("test");
}

TEST_F(CmRecordsTest, StatesNeverFiledEndTheDaemon) {
  configure("hostA: type = machine\n");
  int number = 1;
  for (int state : std::vector<int>{STATE_COMPLETE_PENDING, STATE_REJECT_PENDING, STATE_REJECTED, STATE_VACATED,
                                    STATE_SUBMISSION_ERR, 23}) {
    SCOPED_TRACE(state);
    // The step enters as IDLE and gets the tested state after initialize(), which would otherwise
    // turn COMPLETE_PENDING and REJECT_PENDING into RUNNING before they could reach the filing
    // code.
    cmJob* job = enterJob(number++, 1, STATE_IDLE);
    cmStep* s = stepOf(job, 0);
    s->initialize();
    s->setState(state);
    EXPECT_THROW(file(s), QvExcept);
  }
}

TEST_F(CmRecordsTest, MaxQueuedHoldsTheThirdStepBack) {
  configure(
      "hostA: type = machine\nalice: type = user\n  max_steps_queued = 2\n"
      "bob: type = user\n  max_steps_queued = -1\n");
  cmJob* job = enterJob(1, 3);
  // Steps are filed one at a time, and each filing checks the limit against those already in. The
  // first two fill alice's limit of 2, so it is the third that is held.
  for (int i = 0; i < 3; i++) {
    stepOf(job, i)->initialize();
    file(stepOf(job, i));
  }
  cmStep* third = stepOf(job, 2);
  EXPECT_EQ(third->state(), STATE_NOTQUEUED);
  EXPECT_TRUE(third->negotiatorFlags & cmStep::USER_MAX_QUEUED);
  EXPECT_EQ(c_->do_get_user("alice")->at_max, 1);
  EXPECT_EQ(count("Step hostA.1.2 not queued; user alice at max queued."), 1) << log();
  EXPECT_EQ(c_->idle_steps.count(), 2);

  // Bob's steps show that limits are kept per user: alice is at her maximum at this moment, and
  // his go in all the same.
  cmJob* other = enterJob(2, 3, STATE_IDLE, "bob");
  for (int i = 0; i < 3; i++) {
    stepOf(other, i)->initialize();
    file(stepOf(other, i));
    EXPECT_EQ(stepOf(other, i)->state(), STATE_IDLE) << "a limit of -1 never holds";
  }
}

TEST_F(CmRecordsTest, ACompletedQueuedStepLetsTheHeldStepIn) {
  configure("hostA: type = machine\nalice: type = user\n  max_steps_queued = 2\n");
  cmJob* job = enterJob(1, 3);
  for (int i = 0; i < 3; i++) {
    stepOf(job, i)->initialize();
    file(stepOf(job, i));
  }
  cmStep* first = stepOf(job, 0);
  cmStep* third = stepOf(job, 2);
  ASSERT_EQ(third->state(), STATE_NOTQUEUED);
  const int before = third->q_date;

  // Completing one step frees a queued place, and the same change_state call lets the held step
  // in, so no separate pass is needed. The count of 2 checked below is the second step and the
  // former third.
  changeState(first, STATE_COMPLETED);
  EXPECT_EQ(third->state(), STATE_IDLE) << log();
  EXPECT_EQ(third->negotiatorFlags & cmStep::USER_MAX_QUEUED, 0);
  cmStep* queued = c_->idle_steps.find(third);
  EXPECT_EQ(queued, third);
  if (queued != nullptr) queued->rel_ref("test");
  EXPECT_EQ(c_->maxqueued_steps.count(), 0);
  // The queue date is renewed on release. Keeping the old one would let the step sort ahead of
  // others that were queued while it was held.
  EXPECT_GE(third->q_date, before);
  EXPECT_EQ(third->q_date, third->order_key) << "it sorts as if it had just arrived";
  EXPECT_EQ(c_->do_get_user("alice")->at_max, 0);
  EXPECT_EQ(c_->do_get_user("alice")->steps_queued, 2);
  EXPECT_EQ(count("Adding maxqueued step hostA.1.2 to system queues"), 1);
}

TEST_F(CmRecordsTest, DeletingAStepGivesBackItsJobKey) {
  configure("hostA: type = machine\n");
  auto* s = new cmStep();
  // A new step starts without references, so this one is its only one and the rel_ref below
  // deletes the step.
  s->get_ref("test");
  s->jobKey = c_->createJobKey();
  ASSERT_GT(s->jobKey, 0);
  // The key is copied because the step no longer exists when the last check needs it.
  int key = s->jobKey;
  EXPECT_TRUE(c_->jobKeyInUse(key));
  s->rel_ref("test");
  EXPECT_FALSE(c_->jobKeyInUse(key));
}

TEST_F(CmRecordsTest, AnUndispatchedStepFreesTheKeyItCarried) {
  configure("hostA: type = machine\n");
  cmStep s;
  s.jobKey = 17;
  // Setting jobKey alone does not mark the key as taken in the daemon; this call does, and
  // dispatched(0) undoes it. A jobKey of -1 means the step carries none, which makes a second
  // dispatched(0) harmless.
  c_->recordJobKey(&s);  // as a schedd reports it
  ASSERT_TRUE(c_->jobKeyInUse(17));
  s.dispatched(0);
  EXPECT_FALSE(c_->jobKeyInUse(17));
  EXPECT_EQ(s.jobKey, -1);
  s.dispatched(0);  // nothing left to free
  EXPECT_EQ(s.jobKey, -1);
}

TEST(CmRejection, ARejectionHoldsItsStep) {
  auto* s = new cmStep();
  s->get_ref("test");
  {
    RejectedStepMach a(s, "hostA", 10);
    RejectedStepMach b(s, "hostB", 11);
    // Three references: the test's own and one for each rejection. When the block ends both
    // rejections give theirs back, leaving 1.
    EXPECT_EQ(s->display_ref(), 3);
  }
  EXPECT_EQ(s->display_ref(), 1);
  s->rel_ref("test");
}

// ---- owner limits: user, group and user x class -----------------------------------------------

// Files the steps of job in order, each as a received step is, with class cls and group grp.
void fileAll(cm& c, cmJob* job, const char* cls, const char* grp = nullptr) {
  // One hold covers the whole job, so no other thread can change the owners' counts between two of
  // its steps.
  cm::QueuesHold h(c, "test");
  for (int i = 0; i < job->stepList().size(); i++) {
    auto* s = dynamic_cast<cmStep*>(job->stepList().step(i));
    // Class and group are set before initialize(), which links the step to the records that its
    // limits and counts are kept in.
    s->stepVars().jobClass = cls;
    if (grp != nullptr) s->stepVars().group = grp;
    s->initialize();
    c.add_step_queue(s);
  }
}

TEST_F(CmRecordsTest, OwnerLimitsHoldIdleStepsWithTheirBits) {
  // The mask picks out the three held-at-maximum bits, so that other negotiator flags do not
  // disturb the comparison.
  const int kHeld = cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED;
  struct Case {
    const char* what;
    const char* admin;
    const char* group;
    int steps;
    int queued;  // steps that stay idle; the rest are held
    int bits;    // the held-at-max bits of the first held step
    const char* line;
  } cases[] = {
      {"user max idle", "alice: type = user\n  max_steps_idle = 1\n", nullptr, 2, 1, cmStep::USER_MAX_QUEUED,
       "Step hostA.1.1 not queued; user alice at max queued."},
      {"group max idle", "staff: type = group\n  max_steps_idle = 2\n", "staff", 3, 2, cmStep::GROUP_MAX_QUEUED,
       "Step hostA.1.2 not queued; group staff at max queued."},
      {"user and group together",
       "alice: type = user\n  max_steps_queued = 1\nstaff: type = group\n  max_steps_queued = 1\n", "staff", 2, 1,
       cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED, "Step hostA.1.1 not queued; group staff at max queued."},
      {"user x class queued", "small: type = class\n  alice = { max_steps_queued = 1 }\n", nullptr, 2, 1,
       cmStep::CLASS_MAX_QUEUED, "Step hostA.1.1 not queued; user alice at max queued for class small."},
      {"user x class idle from the class default substanza",
       "small: type = class\n  default = { max_steps_idle = 2 }\n", nullptr, 3, 2, cmStep::CLASS_MAX_QUEUED,
       "Step hostA.1.2 not queued; user alice at max queued for class small."},
      {"limits of -1 never hold",
       "alice: type = user\n  max_steps_idle = -1\n  max_steps_queued = -1\nsmall: type = class\n"
       "  alice = { max_steps_queued = -1 max_steps_idle = -1 }\n",
       nullptr, 4, 4, 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    configure(std::string("hostA: type = machine\n") + k.admin);
    cmJob* job = enterJob(1, k.steps);
    fileAll(*c_, job, "small", k.group);
    EXPECT_EQ(c_->idle_steps.count(), k.queued) << log();
    EXPECT_EQ(c_->maxqueued_steps.count(), k.steps - k.queued);
    if (k.queued < k.steps) {
      // Steps are filed in index order, so with k.queued of them let in, the first one held has
      // exactly that index. With a group idle limit of 2 and three steps, it is step 2.
      cmStep* held = stepOf(job, k.queued);
      EXPECT_EQ(held->state(), STATE_NOTQUEUED);
      EXPECT_EQ(held->negotiatorFlags & kHeld, k.bits);
      // A step over several limits gets all their bits but is logged once. In the row with both
      // user and group limits, the line expected is the group's.
      EXPECT_EQ(count(k.line), 1) << log();
    }
    AuxClassRec* uc = stepOf(job, 0)->user_class_rec;
    ASSERT_NE(uc, nullptr);
    // The user x class counts cover only the steps let in, whichever limit held the others. Its
    // at_max is set only when the user x class limit itself did the holding, as the last check
    // shows.
    EXPECT_EQ(uc->steps_idle, k.queued);
    EXPECT_EQ(uc->queued(), k.queued);
    EXPECT_EQ(uc->at_max, (k.bits & cmStep::CLASS_MAX_QUEUED) ? 1 : 0);
  }
}

TEST_F(CmRecordsTest, AUserClassRecordTakesItsSubstanzaElseTheDefaultOne) {
  configure(
      "hostA: type = machine\n"
      "default: type = class\n  default = { max_steps_queued = 9 }\n"
      "small: type = class\n  alice = { max_steps_queued = 2 max_steps_running = 1 }\n"
      "  default = { max_steps_idle = 5 }\n");
  // Each limit is searched for separately through up to three places. For bob in small,
  // max_steps_idle 5 comes from small's own "default" substanza, max_steps_queued 9 from the
  // "default" class's "default" substanza, and max_steps_running stays at -1 because neither sets
  // it.
  struct Case {
    const char* user;
    const char* cls;
    int queued, idle, running;
  } cases[] = {
      {"alice", "small", 2, 5, 1},  // what alice's substanza leaves open comes from "default"
      {"bob", "small", 9, 5, -1},   // no substanza of his own: the class's "default" one
      {"alice", "big", 9, -1, -1},  // a class without a stanza takes the "default" class
  };
  // The queues are locked by hand here, so the loop uses only EXPECT checks: an ASSERT that failed
  // would return without reaching the unlock.
  c_->lockQueues("test");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.user) + "/" + k.cls);
    UserRec* u = c_->do_get_user(k.user);
    AuxClassRec* a = u->get_uclass(c_->do_get_class(k.cls));
    EXPECT_EQ(a, u->get_uclass(c_->do_get_class(k.cls))) << "one record per user and class";
    EXPECT_EQ(a->owner, u);
    EXPECT_EQ(a->max_steps_queued, k.queued);
    EXPECT_EQ(a->max_steps_idle, k.idle);
    EXPECT_EQ(a->max_steps_running, k.running);
  }
  c_->unlockQueues("test");
}

TEST_F(CmRecordsTest, AHeldStepComesInWhenItsUserClassPlaceFrees) {
  configure("hostA: type = machine\nsmall: type = class\n  alice = { max_steps_queued = 1 }\n");
  cmJob* job = enterJob(1, 2);
  fileAll(*c_, job, "small");
  cmStep* second = stepOf(job, 1);
  ASSERT_EQ(second->state(), STATE_NOTQUEUED);
  changeState(stepOf(job, 0), STATE_COMPLETED);
  EXPECT_EQ(second->state(), STATE_IDLE) << log();
  EXPECT_EQ(second->negotiatorFlags & cmStep::CLASS_MAX_QUEUED, 0);
  // The remaining 1 is the second step itself: the first left as it completed and the second took
  // its place.
  EXPECT_EQ(second->user_class_rec->queued(), 1) << "the completed step left the user x class queue";
  EXPECT_EQ(second->user_class_rec->at_max, 0);
}

TEST_F(CmRecordsTest, ReconfigurationReReadsUserClassLimitsAndReleasesHeldSteps) {
  const std::string before =
      "hostA: type = machine\nalice: type = user\n  max_steps_queued = 5\n"
      "small: type = class\n  alice = { max_steps_queued = 1 }\n";
  configure(before);
  cmJob* job = enterJob(1, 3);
  fileAll(*c_, job, "small");
  ASSERT_EQ(c_->maxqueued_steps.count(), 2);
  // Only the file is rewritten; the daemon, its jobs and its held steps stay. Calling configure()
  // here would start a new daemon and lose them.
  std::ofstream(dir_ + "/admin", std::ios::trunc) << "hostA: type = machine\nalice: type = user\n"
                                                     "  max_steps_queued = 5\nsmall: type = class\n"
                                                     "  alice = { max_steps_queued = 2 max_steps_idle = 7 }\n";
  c_->reconfig();
  EXPECT_EQ(count("reconfig:: UserRec alice, max_steps_queued=5, max_steps_idle=-1, max_steps_running=-1, "
                  "max_total_tasks=-1"),
            1)
      << log();
  EXPECT_EQ(count("reconfig:: AuxClassRec user alice class small, max_steps_queued=2, max_steps_idle=7, "
                  "max_steps_running=-1, max_total_tasks=-1"),
            1);
  EXPECT_EQ(count("reconfig:: GroupRec No_Group, max_steps_queued=-1"), 1);
  // The limit goes from 1 to 2 with one step idle and two held, so exactly one is released. The
  // user's own limit of 5 is not reached and plays no part.
  EXPECT_EQ(c_->idle_steps.count(), 2) << "the raised limit let one held step in";
  EXPECT_EQ(c_->maxqueued_steps.count(), 1);
  EXPECT_EQ(stepOf(job, 2)->user_class_rec->at_max, 1) << "still at its limit with a step held";
}

// ---- the user's order within a class ----------------------------------------------------------

TEST_F(CmRecordsTest, OrderRepairGivesTheUsersFirstStepTheBetterSystemKeys) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed SYSPRIO" : "computed SYSPRIO");
    // The later job has the higher SYSPRIO (QDate grows with the queue date), the earlier one
    // the higher user priority.
    configure("hostA: type = machine\n", "SYSPRIO = QDate\n");
    cmJob* early = enterJob(1, 1);
    cmJob* late = enterJob(2, 1);
    // These replace the dates enterJob() set and must come before fileAll(), which computes
    // SYSPRIO from them. The early job gets about -200 and the late one about -100, so the system
    // prefers b, while the user priorities of 80 and 20 prefer a.
    early->queueDate = qv_time() - 200;
    late->queueDate = qv_time() - 100;
    cmStep* a = stepOf(early, 0);
    cmStep* b = stepOf(late, 0);
    a->userPriority = 80;
    b->userPriority = 20;
    if (fixed) b->flags |= Step::SYSPRIO_FIXED;
    fileAll(*c_, early, "small");
    // The keys of a are saved before b is filed, because filing b is what exchanges them.
    const int aPrio = a->qSysprio, aKey = a->order_key;
    const unsigned aSeq = a->step_seq;
    fileAll(*c_, late, "small");
    // In the fixed case the expression is not applied to b. Its 0 still ranks above the roughly
    // -200 of a, so the system order puts b first.
    const int bPrio = fixed ? 0 : b->sysprio_value;
    if (!fixed) {
      ASSERT_GT(bPrio, aPrio) << "the case needs the later step to have the higher SYSPRIO";
    }
    std::vector<cmStep*> walk;
    // The callback has no captures, as it is passed as a plain function; the vector to fill
    // travels through the untyped second argument.
    c_->idle_steps.scan([](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); },
                        &walk, nullptr);
    ASSERT_EQ(walk.size(), 2u);
    if (!fixed) {
      EXPECT_EQ(walk[0], a) << "the class walk meets the user's steps in the user's order";
      // The two steps swap their places: a gets the better SYSPRIO key that b arrived with, and b
      // gets a's SYSPRIO, order key and sequence number. The key that a had before is kept in
      // prev_q_sysprio.
      EXPECT_EQ(a->qSysprio, bPrio);
      EXPECT_EQ(b->qSysprio, aPrio);
      EXPECT_EQ(b->order_key, aKey);
      EXPECT_EQ(b->step_seq, aSeq);
      EXPECT_EQ(a->prev_q_sysprio, aPrio);
      EXPECT_EQ(count("Reposition previous steps on system queues"), 1) << log();
    } else {
      EXPECT_EQ(walk[0], b) << "the system order stands";
      EXPECT_EQ(a->qSysprio, aPrio) << "the fixed-SYSPRIO bit exchanges nothing";
      EXPECT_EQ(a->order_key, aKey);
      EXPECT_EQ(a->step_seq, aSeq);
    }
  }
}

// Steps of two owners, one class and one queue date, filed in several arrival orders: the
// keys arrival gives (step_seq in arrival order) stay the owner's, and the class walk meets
// each owner's steps in the owner's order (by step id: "hostA.10.0" before "hostA.2.0") at
// the places of the owner's keys.
TEST_F(CmRecordsTest, TheWalkMeetsEachOwnersStepsInTheOwnersOrderWhateverTheArrivalOrder) {
  // In the first row alice's jobs 1, 2 and 10 arrive in places 1, 2 and 4, and bob's 3 and 20 in
  // places 3 and 5. By id text alice's order is 1, 10, 2 and bob's is 20, 3. Each owner's order is
  // laid into that owner's own places, which gives 1, 10, 20, 2, 3.
  struct Arrival {
    std::vector<int> jobs;  // job numbers in arrival order (alice 1, 2, 10; bob 3, 20)
    std::vector<int> walk;  // the idle queue's order after they are filed
  } table[] = {
      {{1, 2, 3, 10, 20}, {1, 10, 20, 2, 3}},
      {{20, 10, 3, 2, 1}, {20, 1, 3, 10, 2}},
      {{10, 20, 1, 3, 2}, {1, 20, 10, 3, 2}},
      {{2, 3, 1, 20, 10}, {1, 20, 10, 3, 2}},
  };
  for (const Arrival& k : table) {
    std::string arrival;
    for (int n : k.jobs) arrival += std::to_string(n) + " ";
    SCOPED_TRACE("arrival " + arrival);
    configure("hostA: type = machine\n");
    // The time is read once for all five jobs, so a clock tick between them cannot make their
    // queue dates differ and decide the order.
    const time_t queued = qv_time() - 100;
    std::map<cmStep*, int> number;
    for (int n : k.jobs) {
      cmJob* job = enterJob(n, 1, STATE_IDLE, n == 3 || n == 20 ? "bob" : "alice");
      job->queueDate = queued;
      fileAll(*c_, job, "small");
      number[stepOf(job, 0)] = n;
    }
    std::vector<cmStep*> walk;
    c_->idle_steps.scan([](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); },
                        &walk, nullptr);
    std::vector<int> got;
    std::vector<unsigned> seqs;
    for (cmStep* s : walk) {
      got.push_back(number[s]);
      seqs.push_back(s->step_seq);
    }
    EXPECT_EQ(got, k.walk);
    // The keys were exchanged among the steps, none made or lost: the walk holds the five
    // arrival keys (consecutive step counts) in their order.
    ASSERT_EQ(seqs.size(), 5u);
    // The expected run starts from the first key found, since the daemon's step counter may
    // already stand at any value.
    std::vector<unsigned> given;
    for (unsigned i = 0; i < 5; i++) given.push_back(seqs[0] + i);
    EXPECT_EQ(seqs, given);
  }
}

TEST(CmStepOrder, UserOrderPutsTheOrderedBitThenUserPriorityFirst) {
  struct Case {
    const char* what;
    int aFlags, aUserPrio, aSysprio;
    int bFlags, bUserPrio, bSysprio;
    int want;
  } cases[] = {
      {"higher user priority first, though its SYSPRIO is lower", 0, 60, 1, 0, 50, 99, -1},
      {"equal user priority: higher SYSPRIO value first", 0, 50, 5, 0, 50, 7, 1},
      {"the ordered bit beats user priority", cmStep::kOrderedFlag, 10, 0, 0, 90, 0, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep a, b;
    a.flags = k.aFlags;
    a.userPriority = k.aUserPrio;
    a.sysprio_value = k.aSysprio;
    b.flags = k.bFlags;
    b.userPriority = k.bUserPrio;
    b.sysprio_value = k.bSysprio;
    EXPECT_EQ(step_uprio_compare(&a, &b), k.want);
    // The order must be antisymmetric: swapping the arguments flips the sign. Otherwise a step's
    // place would depend on which side of the comparison it was on.
    EXPECT_EQ(step_uprio_compare(&b, &a), -k.want);
  }
  cmStep ordered, plain;
  ordered.flags = cmStep::kOrderedFlag;
  ordered.qSysprio = 1;
  // The queue order checks the ordered bit before SYSPRIO, so the large gap between 1 and 100
  // makes no difference.
  plain.qSysprio = 100;
  EXPECT_EQ(step_prio_compare(&ordered, &plain), -1) << "an ordered step of low SYSPRIO comes first";
}

TEST(CmStepPrioOrder, AnOrderedUsersStepComesBeforeHigherSysprioUnlessTheOtherIsOrdered) {
  // The user records are declared outside the loop because the steps only point at them and must
  // not outlive them.
  UserRec favoured("favoured"), other("other");
  favoured.flags |= UserRec::ORDERED_USER;
  // The comparison goes from strongest to weakest: the step's own ordered bit, then the
  // ordered-user flag, then qSysprio. In the second row b's bit beats both a's ordered user and
  // a's SYSPRIO of 100. A flag that both sides share decides nothing.
  struct Case {
    const char* what;
    UserRec* aUser;
    int aFlags;
    int aSysprio;
    UserRec* bUser;
    int bFlags;
    int bSysprio;
    int want;  // step_prio_compare(a, b)
  } cases[] = {
      {"an ordered user's step of low SYSPRIO first", &favoured, 0, 1, &other, 0, 100, -1},
      {"an ordered step beats the ordered user", &favoured, 0, 100, &other, cmStep::kOrderedFlag, 1, 1},
      {"both users ordered: SYSPRIO decides", &favoured, 0, 5, &favoured, 0, 7, 1},
      {"neither user ordered: SYSPRIO decides", &other, 0, 9, &other, 0, 7, -1},
      {"a step without a user is not ordered", nullptr, 0, 100, &favoured, 0, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep a, b;
    a.user_rec = k.aUser;
    a.flags = k.aFlags;
    a.qSysprio = k.aSysprio;
    a.step_seq = 1;
    b.user_rec = k.bUser;
    b.flags = k.bFlags;
    b.qSysprio = k.bSysprio;
    // The sequence numbers differ but no row is meant to reach them, since qSysprio differs in
    // each one.
    b.step_seq = 2;
    EXPECT_EQ(step_prio_compare(&a, &b), k.want);
    EXPECT_EQ(step_prio_compare(&b, &a), -k.want);
  }
}

// ---- class rules and class reconfiguration ----------------------------------------------------

TEST_F(CmRecordsTest, ClassRulesResolveTheirClasses) {
  configure("hostA: type = machine\n",
            "PREEMPT_CLASS[small] = ALL { small big Allclasses } ENOUGH { allclasses }\n"
            "PREEMPT_CLASS[big] = ALL { small }\n"
            "START_CLASS[small] = (medium < 2) && (ALLCLASSES < 8)\n"
            "START_CLASS[big] = (small < 3)\n");
  cm::QueuesHold hold(*c_, "test");
  // This lookup builds small and the classes its preempt rule names. Big's rule names small in
  // turn, so the record has to be findable while it is still being built, or the two would keep
  // creating each other.
  ClassRec* small = c_->do_get_class("small");
  ASSERT_NE(small->preempt_rules, nullptr);
  const PreemptClassRec& p = *small->preempt_rules;
  ASSERT_EQ(p.names.size(), 4u);
  EXPECT_EQ(p.classes[0], small) << "a rule naming its own class finds the record being built";
  EXPECT_EQ(p.classes[1], c_->do_find_class("big")) << "a preempt rule makes the classes it names";
  EXPECT_NE(p.classes[2], nullptr) << "\"Allclasses\" is a class name in a preempt rule";
  // The two spellings differ in a preempt rule: only the lower-case word stands for all classes
  // and leaves a null entry. That null does not count as unresolved, which the zero below
  // confirms.
  EXPECT_EQ(p.classes[3], nullptr) << "\"allclasses\" means every class";
  EXPECT_EQ(p.preemption_priority, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(p.types[3], PREEMPT_ENOUGH);
  EXPECT_EQ(small->preempt_class_unresolved, 0);
  ClassRec* big = c_->do_find_class("big");
  ASSERT_NE(big, nullptr);
  ASSERT_NE(big->preempt_rules, nullptr);
  EXPECT_EQ(big->preempt_rules->classes[0], small) << "rules naming each other end with one record per class";

  ASSERT_NE(small->start_rules, nullptr);
  // A null entry in a start rule has two meanings: here the class medium has no record, while the
  // second entry means all classes. Code that reads the entries has to tell them apart by name;
  // only the first kind is counted as unresolved, hence the 1 below.
  EXPECT_EQ(small->start_rules->classes[0], nullptr);
  EXPECT_EQ(c_->do_find_class("medium"), nullptr) << "a start rule does not make classes";
  EXPECT_EQ(small->start_rules->classes[1], nullptr) << "\"allclasses\" in any case in a start rule";
  // The counts are the bounds of the two terms, "medium < 2" and "ALLCLASSES < 8", in the order
  // written.
  EXPECT_EQ(small->start_rules->counts, (std::vector<int>{2, 8}));
  EXPECT_EQ(small->start_class_unresolved, 1);
  EXPECT_EQ(big->start_rules->classes[0], small);
  EXPECT_EQ(big->start_class_unresolved, 0);
  EXPECT_EQ(c_->do_get_class("plain")->preempt_rules, nullptr) << "no rule, no rule record";
}

TEST_F(CmRecordsTest, AChangedMasterNodeSettingRescansTheClass) {
  for (bool change : {true, false}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    configure("hostA: type = machine\nsmall: type = class\n  master_node_requirement = true\n");
    cmJob* job = enterJob(1, 1);
    fileAll(*c_, job, "small");
    cmStep* s = stepOf(job, 0);
    ClassRec* small = s->class_rec;
    EXPECT_TRUE(small->flags & ClassRec::MASTER_NODE);
    // The flag and the step's stamp are cleared first, so whatever is set afterwards was set by
    // the reconfiguration. The unchanged case must leave both cleared, as a rescan is due only
    // when the setting really differs.
    small->flags &= ~ClassRec::RESCAN;
    s->step_stamp = 0.0;
    std::ofstream(dir_ + "/admin", std::ios::trunc)
        << "hostA: type = machine\nsmall: type = class\n  master_node_requirement = " << (change ? "false" : "true")
        << "\n";
    c_->reconfig();
    EXPECT_EQ((small->flags & ClassRec::MASTER_NODE) != 0, !change);
    EXPECT_EQ((small->flags & ClassRec::RESCAN) != 0, change);
    EXPECT_EQ(s->step_stamp != 0.0, change);
  }
}

TEST_F(CmRecordsTest, ReconfigurationOfMachinesResetsWhatItShould) {
  for (bool flip : {true, false}) {
    SCOPED_TRACE(flip ? "master-node flag flipped" : "unchanged");
    configure("hostA: type = machine\n  class = small(2)\n");
    cmMachine* a = machine("hostA");
    ASSERT_NE(a->runClass("small"), nullptr);
    // The two stamps are markers that differ from their reset value of 0. They survive a
    // reconfiguration that changes nothing and are zeroed when the master-node setting flips. The
    // mailed bit set below is cleared in both cases.
    a->runClass("small")->run_stamp = 5.0;
    a->runClass("small")->defer_stamp = 7;
    a->flags2 |= cmMachine::BACKLEVEL_MAILED;
    std::ofstream(dir_ + "/admin", std::ios::trunc) << "hostA: type = machine\n  class = small(2)\n"
                                                    << (flip ? "  master_node_exclusive = true\n" : "");
    c_->reconfig();
    EXPECT_EQ(a->hasFlag(cmMachine::MASTER_ONLY), flip);
    EXPECT_EQ(a->runClass("small")->run_stamp, flip ? 0.0 : 5.0);
    EXPECT_EQ(a->runClass("small")->defer_stamp, flip ? 0 : 7);
    EXPECT_EQ(a->flags2 & cmMachine::BACKLEVEL_MAILED, 0) << "the back-level mail may go again";
  }
}

// ---- the step's orders in flight --------------------------------------------------------------

class RecordingOrder : public OutboundTransAction {
 public:
  // Stands in for a real order: it is never sent, and purge() notes its number in a vector owned
  // by the test, which must outlive the order.
  RecordingOrder(int n, std::vector<int>* purged) : OutboundTransAction(n, SOCKET_STREAM), purged_(purged) {}
  void do_command() override {}
  void purge() override { purged_->push_back(number()); }

 private:
  std::vector<int>* purged_;
};

TEST(CmStepTransactions, PurgeRunsInOrderAndDropsTheReferences) {
  std::vector<int> purged;
  cmStep s;
  auto* a = new RecordingOrder(4, &purged);
  auto* b = new RecordingOrder(5, &purged);
  auto* c = new RecordingOrder(3, &purged);
  // The test keeps one reference on each order, so that the step giving up its own does not delete
  // an order whose count is still to be read.
  for (RecordingOrder* t : {a, b, c}) t->get_ref("test");
  s.enqueued(a);
  s.enqueued(b);
  s.enqueued(c);
  EXPECT_EQ(a->display_ref(), 2) << "the step holds a reference while it lists the order";
  s.dequeued(b);
  EXPECT_EQ(b->display_ref(), 1);
  s.dequeued(b);
  EXPECT_EQ(b->display_ref(), 1) << "an order not listed is not released twice";
  EXPECT_EQ(s.activeTransactionCount(), 2);
  s.purgeTransActions();
  // The orders were listed as 4, 5, 3 and 5 was taken out. The result 4, 3 shows that purging
  // follows the order of listing and not the order of the numbers.
  EXPECT_EQ(purged, (std::vector<int>{4, 3}));
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(c->display_ref(), 1);
  EXPECT_EQ(s.activeTransactionCount(), 0);
  s.purgeTransActions();
  EXPECT_EQ(purged.size(), 2u) << "nothing is purged twice";
  for (RecordingOrder* t : {a, b, c}) t->rel_ref("test");
}

TEST_F(CmRecordsTest, ATerminatedStepPurgesItsOrders) {
  configure("hostA: type = machine\n");
  cmJob* job = enterJob(1, 1);
  cmStep* s = stepOf(job, 0);
  s->initialize();
  file(s);
  std::vector<int> purged;
  auto* order = new RecordingOrder(4, &purged);
  order->get_ref("test");
  s->enqueued(order);
  c_->lockQueues("test");
  // terminate_step is called with the queues held. The job's only step leaves here and takes the
  // job with it, so neither s nor job is used afterwards.
  c_->terminate_step(s);
  c_->unlockQueues("test");
  EXPECT_EQ(purged, (std::vector<int>{4}));
  EXPECT_EQ(order->display_ref(), 1);
  order->rel_ref("test");
}

TEST_F(CmRecordsTest, QueueListingsShowWhereEachStepSits) {
  configure("hostA: type = machine\nalice: type = user\n  max_steps_queued = 1\n",
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_QUEUE\n");
  cmJob* job = enterJob(1, 2);
  fileAll(*c_, job, "small", "staff");
  c_->lockQueues("test");
  c_->show_queues_usergroup();
  c_->unlockQueues("test");
  // A snapshot for the first group of checks. The log grows when the state changes below, so it is
  // read again there.
  const std::string text = log();
  // Tells whether the first entry under a heading is the given line. It looks for the next pair of
  // tabs after the heading, where either an entry (three tabs) or another heading (two tabs)
  // begins. For an empty queue it lands on the following heading, the text does not match, and the
  // result is false.
  auto after = [&](const std::string& heading, const std::string& line) {
    size_t at = text.find(heading);
    if (at == std::string::npos) return false;
    size_t next = text.find("\t\t", at + heading.size());  // the following heading or entry
    return next != std::string::npos && text.compare(next, line.size(), line) == 0;
  };
  EXPECT_TRUE(after("User alice class small queued queue\n", "\t\t\tFound step hostA.1.0")) << text;
  EXPECT_TRUE(after("User alice class small not queued queue\n", "\t\t\tFound step hostA.1.1")) << text;
  EXPECT_TRUE(after("Group staff class small queued queue\n", "\t\t\tFound step hostA.1.0")) << text;
  EXPECT_TRUE(after("Group staff class small not queued queue\n", "\t\t\tFound step hostA.1.1")) << text;

  // Letting the held step in lists the step's queues before and after.
  changeState(stepOf(job, 0), STATE_COMPLETED);
  EXPECT_EQ(count("Queues before adding maxqueued step"), 1) << log();
  EXPECT_EQ(count("Queues after adding maxqueued step"), 1);
  // Two, because the class's waiting queue is listed once before and once after the held step is
  // added.
  EXPECT_EQ(count("\t\tClass small waiting queue\n"), 2);
  const std::string now = log();
  const size_t afterAt = now.find("Queues after adding maxqueued step");
  ASSERT_NE(afterAt, std::string::npos);
  const size_t waiting = now.find("Class small waiting queue\n", afterAt);
  ASSERT_NE(waiting, std::string::npos);
  // The offset 26 is the length of the heading "Class small waiting queue" with its newline, so
  // the search starts at the first entry below it.
  EXPECT_EQ(now.find("\t\t\tFound step hostA.1.1", waiting), now.find("\t\t", waiting + 26))
      << "the step let in is waiting in its class now";
}

// Under BACKFILL, the scheduler that honours reservations (under any other the step drops the
// name and is scheduled as ordinary work).
TEST_F(CmRecordsTest, AStepNamingAReservationIsAnOrphanUntilTakenOut) {
  configure("hostA: type = machine\n", "SCHEDULER_TYPE = BACKFILL\n");
  cmJob* job = enterJob(1, 1);
  cmStep* s = stepOf(job, 0);
  // No reservation with this id exists in the daemon, so the step cannot be queued. It becomes
  // NOTQUEUED and waits in orphanpath instead.
  s->reservationId = "hostA.3.r";
  s->initialize();
  c_->lockQueues("test");
  c_->add_step_queue(s);
  EXPECT_EQ(s->state(), STATE_NOTQUEUED);
  EXPECT_EQ(count("RES: hostA.1.0 state change"), 1) << log();
  EXPECT_EQ(c_->orphanpath.count(), 1);
  c_->dequeue_step(s);
  EXPECT_EQ(c_->orphanpath.count(), 0) << "taken out of the queues, it leaves orphanpath too";
  // The id is cleared while the step is out of the queues, so the second filing treats it as
  // ordinary work and it becomes IDLE.
  s->reservationId = "";
  c_->add_step_queue(s);
  EXPECT_EQ(s->state(), STATE_IDLE) << "a step that names none is left alone";
  EXPECT_EQ(c_->orphanpath.count(), 0);
  c_->unlockQueues("test");
}

TEST_F(CmRecordsTest, AStepLeavingItsRunningPlaceAtTheLimitRescansTheUsersSteps) {
  struct Case {
    // Two steps are running when one completes. With a limit of 2 the user was at the maximum, so
    // the freed place may let the idle step start and it is rescanned. With 3 there was already
    // room, and with -1 there is no limit, so nothing changes for it.
    int maxRunning;
    int rescans;
  } cases[] = {{2, 1}, {3, 0}, {-1, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.maxRunning);
    configure("hostA: type = machine\nalice: type = user\n  max_steps_running = " + std::to_string(k.maxRunning) + "\n",
              "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n");
    cmJob* job = enterJob(1, 3);
    stepOf(job, 0)->setState(STATE_RUNNING);
    stepOf(job, 1)->setState(STATE_RUNNING);
    fileAll(*c_, job, "small");
    cmStep* idle = stepOf(job, 2);
    ASSERT_EQ(idle->state(), STATE_IDLE);
    ASSERT_EQ(c_->do_get_user("alice")->steps_running, 2);
    // The stamp is zeroed just before the change, so a nonzero value afterwards can only come from
    // the rescan.
    idle->step_stamp = 0.0;
    c_->lockQueues("test");
    c_->change_state(stepOf(job, 0), STATE_COMPLETED);
    c_->unlockQueues("test");
    EXPECT_EQ(count("Rescan needed for step hostA.1.2"), k.rescans) << log();
    EXPECT_EQ(idle->step_stamp != 0.0, k.rescans == 1);
  }
}

// The user x class record counts its running steps, as the user's does: a step that starts
// adds one and a step that ends takes it off again.
TEST_F(CmRecordsTest, TheUserClassRecordCountsItsRunningSteps) {
  configure("hostA: type = machine\nalice: type = user\nsmall: type = class\n  alice = { max_steps_running = 1 }\n");
  cmJob* job = enterJob(1, 2);
  // The state is set before fileAll(), so the step is filed as already running and counted there,
  // without being dispatched by this daemon.
  stepOf(job, 0)->setState(STATE_RUNNING);
  fileAll(*c_, job, "small");
  AuxClassRec* uc = stepOf(job, 1)->user_class_rec;
  ASSERT_NE(uc, nullptr);
  // Both steps have the same user and class and must share one record; otherwise the running step
  // would not count against the limit for the idle one.
  EXPECT_EQ(uc, stepOf(job, 0)->user_class_rec);
  EXPECT_EQ(uc->max_steps_running, 1);
  EXPECT_EQ(uc->steps_running, 1);
  c_->lockQueues("test");
  c_->change_state(stepOf(job, 0), STATE_COMPLETED);
  c_->unlockQueues("test");
  EXPECT_EQ(uc->steps_running, 0);
  EXPECT_EQ(c_->do_get_user("alice")->steps_running, 0);
}

}  // namespace
