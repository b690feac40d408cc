// The step record: machine-status codes, the machine queues, transactions in flight and
// references.
#include "schedd/ScheddStep.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/TaskInstance.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/GetDceProcess.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddMachine.h"
#include "schedd/testing/ScheddTestUtil.h"

using schedd_test::LogCapture;

namespace {

// Machines live in a process-wide registry and are looked up by name, so a queue entry left on
// "m1" by one test would show in the next. Clearing the registry on both sides of a test keeps
// queuedCount starting from nothing.
class ScheddStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the registry create ScheddMachine objects; the tests rely on this when they cast the
    // result of Machine::get_machine.
    Machine::_allocFcn = &QmDaemon::allocateMachine;
    Machine::TEST_clearRegistry();
  }
  void TearDown() override { Machine::TEST_clearRegistry(); }
  // A step on the given machines, each with status RUNNING.
  Step* makeStep(std::vector<std::string> machines) {
    // The returned step carries one reference taken under the name "test". The caller gives it
    // back with rel_ref("test") once the record built on the step has been released.
    auto* s = new Step;
    s->get_ref("test");
    s->setNumber(0);
    for (auto& m : machines) s->addMachineStatus(m.c_str())->state(Status::RUNNING);
    return s;
  }
};

// What enqueueStep should do with one code when the machine's status is RUNNING beforehand. With
// changes false, the status stays at RUNNING and the step is not queued.
struct CodeCase {
  int code;
  bool queued;   // sits on the machine's queue afterwards
  bool changes;  // the machine's status becomes the code
};

// Runs 25 codes, -1 to 23, each on a fresh step and record. Three codes change the status without
// queueing, eleven change it and queue the step, and the other eleven leave both alone. The values
// just outside the known codes are there to prove that an unknown code is ignored.
TEST_F(ScheddStepTest, EnqueueStepAppliesEachCodeClass) {
  std::vector<CodeCase> cases;
  for (int code = -1; code <= 23; code++) {
    bool stops = code == 0 || code == 11 || code == 13;
    bool queues = code == 1 || code == 2 || code == 4 || code == 6 || code == 7 || code == 8 || code == 10 ||
                  code == 14 || code == 18 || code == 19 || code == 20;
    cases.push_back({code, queues, stops || queues});
  }
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    Step* st = makeStep({"m1"});
    auto* rec = new ScheddStep(st);
    rec->get_stepRef("test");
    // Built from a RUNNING (4) status: queued once at construction.
    ASSERT_EQ(rec->machineCount(), 1);
    ScheddMachine* m = rec->machines[0];
    ASSERT_NE(m, nullptr);
    // Removes the entry made at construction, so that the count checked below comes from
    // enqueueStep alone. The reference baseline in refs must be read after this, because the entry
    // held a reference too.
    m->dequeueStep(rec);
    ASSERT_EQ(m->queuedCount(), 0);
    int refs = rec->display_ref();
    int rc = rec->enqueueStep(0, c.code);
    // The result is the status that holds afterwards, not the code passed in: code 3 returns 4
    // (RUNNING), code 2 returns 2.
    EXPECT_EQ(rc, c.changes ? c.code : Status::RUNNING);
    EXPECT_EQ(rec->statusOf(0)->state(), rc);
    EXPECT_EQ(m->queuedCount(), c.queued ? 1 : 0);
    // A queue entry owns one reference to the record. Queueing raises the count by one and
    // dequeueStep must bring it back to refs, or the record would leak or be deleted too early.
    EXPECT_EQ(rec->display_ref(), refs + (c.queued ? 1 : 0));
    if (c.queued) m->dequeueStep(rec);
    EXPECT_EQ(rec->display_ref(), refs);
    rec->rel_stepRef("test");
    st->rel_ref("test");
  }
}

// Empties slot 0 while the step still lists m1, then sends code 1. With a machine in the slot that
// code would be applied and returned, so a result other than 1 shows that the status was not
// advanced for a machine that cannot be reached.
TEST_F(ScheddStepTest, NullMachineSlotIsReportedAndNeverPending) {
  LogCapture log;
  Step* st = makeStep({"m1"});
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  rec->dequeueStep(0);  // off the queue its construction put it on
  rec->TEST_setMachine(0, nullptr);
  int rc = rec->enqueueStep(0, 1);
  EXPECT_NE(rc, 1);
  EXPECT_NE(log.text().find("enqueueStep: Unable to find machine object, index(0) for non-idle step " +
                            std::string(rec->stepId.c_str()) + "."),
            std::string::npos)
      << log.text();
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

// Puts m2 in slot 0 although the step has a status for m1 only. The missing status is logged, but
// the step must still reach m2's queue, so the lookup of the status must not decide whether work
// is queued.
TEST_F(ScheddStepTest, MachineWithoutStatusIsStillQueued) {
  LogCapture log;
  Step* st = makeStep({"m1"});
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  ScheddMachine* m = rec->machines[0];
  m->dequeueStep(rec);
  auto* other = static_cast<ScheddMachine*>(Machine::get_machine("m2"));
  rec->TEST_setMachine(0, other);
  // Gives back the reference that get_machine handed out. The later uses of other depend on the
  // machine being kept alive elsewhere, so this must not come before the slot is set.
  other->rel_ref("test");
  rec->enqueueStep(0, 2);
  EXPECT_EQ(other->queuedCount(), 1);
  EXPECT_NE(log.text().find("enqueueStep: Status requested for machine m2 not allocated to step"), std::string::npos);
  other->dequeueStep(rec);
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

// The record starts with one entry from its construction. Requeueing replaces that entry: code 2
// leaves one entry, not two, and code 0 leaves none. Code 3 differs from a plain enqueueStep,
// which would keep RUNNING: here the status ends at 0.
TEST_F(ScheddStepTest, RequeueEdgeCases) {
  struct Case {
    int code;
    int status;
    int queued;
  } cases[] = {{2, 2, 1}, {0, 0, 0}, {3, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Step* st = makeStep({"m1"});
    auto* rec = new ScheddStep(st);
    rec->get_stepRef("test");
    rec->requeueStep(0, c.code);
    EXPECT_EQ(rec->statusOf(0)->state(), c.status);
    EXPECT_EQ(rec->machines[0]->queuedCount(), c.queued);
    // For codes 0 and 3 the queue is already empty here, so this also covers dequeuing a step that
    // is not queued.
    rec->dequeueStep(0);
    rec->rel_stepRef("test");
    st->rel_ref("test");
  }
}

// A start order's bit is set under the step's lock on a restart thread while a verify order
// on the same machine lets its bit go on the queue's sending thread, without that lock: each
// keeps the other's bit (the thread sanitizer's tree also reports any plain access).
TEST_F(ScheddStepTest, TwoOrdersOnOneMachineKeepEachOthersInFlightBits) {
  Step* st = makeStep({"m1", "m2"});
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  for (int i = 0; i < 2; i++) rec->dequeueStep(i);
  constexpr int kRounds = 20000;
  std::thread verify([rec] {
    for (int i = 0; i < kRounds; i++) {
      rec->setMachineFlag(1, ScheddStep::VERIFY_IN_FLIGHT);
      rec->clearMachineFlag(1, ScheddStep::VERIFY_IN_FLIGHT);
    }
  });
  // The closing set leaves a known end state. A lost update between the threads would either drop
  // this bit or bring back VERIFY_IN_FLIGHT, and the exact comparison after the joins catches
  // both.
  std::thread restart([rec] {
    for (int i = 0; i < kRounds; i++) {
      rec->setMachineFlag(1, ScheddStep::RESTART_IN_FLIGHT);
      rec->clearMachineFlag(1, ScheddStep::RESTART_IN_FLIGHT);
    }
    rec->setMachineFlag(1, ScheddStep::RESTART_IN_FLIGHT);
  });
  verify.join();
  restart.join();
  EXPECT_EQ(rec->machineFlag(1), ScheddStep::RESTART_IN_FLIGHT);
  EXPECT_EQ(rec->machineFlag(0), 0);
  EXPECT_EQ(rec->machineFlag(2), 0);  // past the list: nothing, and nothing written
  // An index below the list must be ignored like one past its end.
  rec->clearMachineFlag(-1, ScheddStep::RESTART_IN_FLIGHT);
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

TEST_F(ScheddStepTest, CreateMachineListBuildsAndReplacesArrays) {
  LogCapture log(D_ALWAYS | D_JOB | D_MACHINE);
  Step* none = makeStep({});
  auto* empty = new ScheddStep(none);
  empty->get_stepRef("test");
  empty->createMachineList();
  EXPECT_EQ(empty->machineCount(), 0);
  EXPECT_EQ(log.count("createMachineList:"), 0);
  empty->rel_stepRef("test");
  none->rel_ref("test");

  Step* st = makeStep({"m1", "m2", "m3"});
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  for (int i = 0; i < 3; i++) rec->dequeueStep(i);  // off the queues the construction put it on
  // Leaves marks in the flags and the reject index, so that the reset to 0 and -1 by
  // createMachineList can be seen.
  rec->machineFlags[1] = ScheddStep::VERIFY_IN_FLIGHT;
  rec->rejectMachineIndex = 2;
  // Building the record may already have logged the same text, so the check uses the difference:
  // three new lines for three machines.
  int before = log.count("createMachineList: Step");
  rec->createMachineList();
  ASSERT_EQ(rec->machineCount(), 3);
  EXPECT_EQ(rec->machineFlags, std::vector<int>({0, 0, 0}));
  EXPECT_EQ(rec->machineStatus, std::vector<Status*>(3, nullptr));
  EXPECT_EQ(rec->rejectMachineIndex, -1);
  EXPECT_EQ(log.count("createMachineList: Step") - before, 3);
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

// The machine arrays are made only for a step that has machines: a queued step without any
// holds none of them.
TEST_F(ScheddStepTest, AStepWithoutMachinesHoldsNoMachineArrays) {
  Step* none = makeStep({});
  auto* empty = new ScheddStep(none);
  empty->get_stepRef("test");
  empty->createMachineList();
  EXPECT_FALSE(empty->machines.holdsVector());
  EXPECT_FALSE(empty->machineStatus.holdsVector());
  EXPECT_FALSE(empty->machineFlags.holdsVector());
  // An array that was not made must still read as an empty list, so callers need no check of their
  // own before asking for its size.
  EXPECT_TRUE(empty->machineStatus.empty());
  empty->rel_stepRef("test");
  none->rel_ref("test");

  Step* st = makeStep({"m1"});
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  rec->dequeueStep(0);
  ASSERT_EQ(rec->machineCount(), 1);
  EXPECT_TRUE(rec->machines.holdsVector());
  EXPECT_EQ(rec->machineStatus.size(), 1u);
  EXPECT_EQ(rec->machineFlags, std::vector<int>({0}));
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

// Code 13 on one machine must end the proxy process with SIGTERM and clear the record's proxy,
// while the entry on the second machine stays.
TEST_F(ScheddStepTest, CodeThirteenStopsTheProxyChild) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sleeps until a signal ends it. If it should wake, _exit leaves without running the
    // exit handlers and buffered output inherited from the test process.
    pause();
    _exit(0);
  }
  Step* st = makeStep({"m1", "m2"});
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  rec->proxy(new GetDceProcess(child));
  rec->enqueueStep(0, 13);
  int status = 0;
  // Blocks until the child has ended, so a signal that is not sent shows as a hanging test. The
  // exit status is collected here, which requires that enqueueStep has not reaped the child
  // itself.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(rec->proxy(), nullptr);
  EXPECT_EQ(rec->machines[1]->queuedCount(), 1) << "the other machine keeps its work";
  for (int i = 0; i < 2; i++) rec->dequeueStep(i);
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

// A transaction that counts purges and, like a real step transaction, tells the step it left.
class ProbeTx : public OutboundTransAction {
 public:
  explicit ProbeTx(ScheddStep* s) : OutboundTransAction(17, SOCKET_STREAM), step_(s) {}
  void do_command() override {}
  void purge() override {
    purges++;
    // Calls back into the step while purgeTransActions is still at work, so the step must cope
    // with its list of transactions changing during the purge.
    step_->dequeued(this);
  }
  int purges = 0;

 private:
  // Held without a reference: the record must outlive the probe's last purge.
  ScheddStep* step_;
};

TEST_F(ScheddStepTest, TransactionsInFlightHoldOneReferenceEach) {
  Step* st = makeStep({});
  auto* rec = new ScheddStep(st);
  rec->get_stepRef("test");
  auto* a = new ProbeTx(rec);
  auto* b = new ProbeTx(rec);
  auto* stranger = new ProbeTx(rec);
  // The test's own reference keeps the probes alive after the step lets go, so their counters can
  // still be read.
  for (ProbeTx* t : {a, b, stranger}) t->get_ref("test");
  rec->enqueued(a);
  rec->enqueued(b);
  EXPECT_EQ(a->display_ref(), 2);
  // The stranger was not enqueued, so the step holds no reference to it. Releasing one anyway
  // would take its count from 1 to 0 and delete an object the test still uses.
  rec->dequeued(stranger);
  EXPECT_EQ(stranger->display_ref(), 1);
  EXPECT_EQ(rec->activeTransactionCount(), 2);
  rec->purgeTransActions();
  EXPECT_EQ(a->purges, 1);
  EXPECT_EQ(b->purges, 1);
  EXPECT_EQ(a->display_ref(), 1) << "released once, though the purge called back";
  EXPECT_EQ(b->display_ref(), 1);
  EXPECT_EQ(rec->activeTransactionCount(), 0);
  for (ProbeTx* t : {a, b, stranger}) t->rel_ref("test");
  rec->rel_stepRef("test");
  st->rel_ref("test");
}

TEST_F(ScheddStepTest, OnlyTheLastReleaseDeletes) {
  LogCapture log;
  Step* st = makeStep({"m1"});
  auto* rec = new ScheddStep(st);  // queued once on m1 at construction
  rec->get_stepRef("test");
  ScheddMachine* m = rec->machines[0];
  m->get_ref("test");
  rec->enqueueStep(0, 2);  // a second entry on the same machine
  EXPECT_EQ(m->queuedCount(), 2);
  // One reference from the test plus one for each of the two queue entries. The two dequeues below
  // bring the count from 3 to 1, which must not delete the record.
  EXPECT_EQ(rec->display_ref(), 3);
  m->dequeueStep(rec);
  m->dequeueStep(rec);
  EXPECT_EQ(log.count("ScheddStep deleted."), 0);
  rec->rel_stepRef("test");
  // The deletion is read from the log because rec must not be touched after its last release.
  EXPECT_EQ(log.count("stepRef count decremented to 0. ScheddStep deleted."), 1);
  m->rel_ref("test");
  st->rel_ref("test");
}

// The primary machine: a serial step's first machine; a parallel step's master task's first
// instance; for an interactive parallel job the instance numbered 0; none without either.
TEST_F(ScheddStepTest, PrimaryMachineIsTheLeadTasksHost) {
  auto instance = [](int taskId, const char* machine) {
    auto* i = new TaskInstance;
    i->taskId = taskId;
    i->machine = machine;
    return i;
  };
  const struct {
    const char* name;
    int type;
    bool interactive;
    bool master;                                       // a master task with one instance on "m2"
    std::vector<std::pair<int, const char*>> workers;  // the parallel task's instances
    const char* primary;
  } cases[] = {
      {"serial: its first machine", Step::SERIAL, false, false, {}, "m1"},
      {"parallel: the master task's instance", Step::PARALLEL, false, true, {{0, "m3"}}, "m2"},
      {"parallel without a master task", Step::PARALLEL, false, false, {{0, "m3"}}, ""},
      {"interactive: the instance numbered 0", Step::PARALLEL, true, true, {{1, "m4"}, {0, "m3"}}, "m3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The step lists m1 and m2 in every case, so a parallel case that fell back to the first
    // machine would answer "m1" and fail.
    QmJob* job = schedd_test::makeJob(7, {{STATE_RUNNING, 0, {"m1", "m2"}}});
    job->type = c.interactive ? Job::INTERACTIVE : Job::BATCH;
    Step* st = job->stepList().step(0);
    st->type = c.type;
    auto* node = new Node;
    if (c.master) {
      auto* m = new Task;
      m->kind = Task::MASTER;
      // In the interactive case the master's instance is numbered 5, so number 0 exists only on
      // m3. The workers list number 1 first, so taking the first worker would give m4 instead.
      m->instances.append(instance(c.interactive ? 5 : 0, "m2"));
      node->tasks.append(m);
    }
    auto* w = new Task;
    w->kind = Task::PARALLEL;
    for (const auto& [id, host] : c.workers) w->instances.append(instance(id, host));
    node->tasks.append(w);
    st->nodes.append(node);
    auto* rec = new ScheddStep(st);
    rec->get_stepRef("test");
    EXPECT_EQ(std::string(rec->getPrimaryMachine().c_str()), c.primary);
    rec->leaveMachines();
    rec->rel_stepRef("test");
    job->rel_ref("test");
  }
}

}  // namespace
