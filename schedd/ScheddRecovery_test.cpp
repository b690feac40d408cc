// Recovery at start-up, the trees and the counters, driving QmDaemon in-process on a scratch
// spool written through the library's queue classes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qvapi/base/QvError.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/transaction/OutboundTransAction.h"

#include <algorithm>
#include <thread>
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// Records when the job-end trigger fires, and the orders for startds (kept from the network:
// the recovery checks running steps with their startds).
class CountingDaemon : public QmDaemon {
 public:
  int startStepsTerminatedThread(ScheddJob* j) override {
    // The id is stored as a copied string, so the entries can still be compared after the job
    // itself is gone.
    ends.push_back(j->job->id().c_str());
    return -1;
  }
  void queueStartd(Machine* m, OutboundTransAction* tx) override {
    // An order is kept as machine name and transaction number, for example "m1:55", which lets a
    // test compare the whole sequence with a list of strings.
    startdOrders.push_back(std::string(m->name().c_str()) + ":" + std::to_string(tx->number()));
    // Nothing here sends the order, so one reference is taken and dropped to end a transaction
    // that no one else holds.
    tx->get_ref("test");
    tx->rel_ref("test");
  }
  std::vector<std::string> ends;
  std::vector<std::string> startdOrders;
};

// Gives every test its own daemon on its own scratch spool. The machine registry outlives a test,
// so it is cleared on both sides; otherwise machines registered by one test would turn up in the
// next.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    d_ = std::make_unique<CountingDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
  }
  void TearDown() override {
    // The daemon goes before the registry is cleared, because its step records still refer to
    // machines and let go of them while the trees are emptied.
    d_.reset();
    Machine::TEST_clearRegistry();
  }
  void open() {
    // The three create calls run from left to right before the first result is checked. A fatal
    // assertion in this helper leaves only open(), and the calling test goes on.
    for (QvError* e : {d_->createReservationQueue(), d_->createJobQueue(), d_->createFairShareQueue()}) {
      ASSERT_EQ(e, nullptr);
    }
  }
  // Declared before d_ and therefore destroyed after it, so the directory outlives a daemon that
  // is still using it.
  ScratchDir spool_;
  std::unique_ptr<CountingDaemon> d_;
};

TEST_F(RecoveryTest, EveryStepIsCountedOnceInItsState) {
  QmJob* a = makeJob(1, {{0, StepVars::USER_HOLD}, {1, 0, {"m1"}}, {3, 0, {"m1"}}, {8}, {10}});
  QmJob* b = makeJob(2, {{8}, {8}});
  Reservation* r1 = makeReservation(1);
  Reservation* r2 = makeReservation(2);
  storeQueues(spool_.path(), {a, b}, {r1, r2});
  LogCapture log;
  open();
  d_->readReservationQueue();
  d_->readJobQueue();

  // The expected counts add up to the step total: 1+1+0+1+3+1+0 = 7. The three in state 8 are
  // alpha.1.3 and both steps of job 2.
  struct {
    int state;
    int count;
  } counts[] = {{0, 1}, {1, 1}, {2, 0}, {3, 1}, {8, 3}, {10, 1}, {13, 0}};
  for (auto& c : counts) EXPECT_EQ(d_->stateCount(c.state), c.count) << c.state;
  EXPECT_EQ(d_->heldCount(), 1);
  EXPECT_EQ(d_->stepCount(), 7);
  EXPECT_EQ(d_->jobCount(), 2);
  EXPECT_EQ(d_->reservationCount(), 2);
  // After the final requeue a step's previous state equals its state and the recovery flag is
  // down. findStep returns a referenced record, hence the release at the end of each round.
  for (const char* id : {"alpha.1.0", "alpha.1.1", "alpha.1.2", "alpha.1.3", "alpha.1.4", "alpha.2.0", "alpha.2.1"}) {
    ScheddStep* s = d_->findStep(string(id), "test");
    ASSERT_NE(s, nullptr) << id;
    EXPECT_EQ(s->step->previousState(), s->step->state()) << id;
    EXPECT_EQ(s->stepFlags & ScheddStep::FILED_AT_RECOVERY, 0) << id;
    EXPECT_EQ(log.count(std::string("doScanQueueJob: Step ") + id + " is marked " + s->step->stateName() + ".\n"), 1);
    s->rel_stepRef("test");
  }
  EXPECT_EQ(log.count("RES: QmDaemon::reservationFromSpool: Reservation alpha.1.r has been added to "
                      "globalScheddReservationTreePath(size=1)."),
            1)
      << log.text();
  EXPECT_EQ(log.count("globalScheddReservationTreePath(size=2)"), 1);
  // Job 2's steps are both completed: its end fires once, after the final requeue.
  EXPECT_EQ(d_->ends, std::vector<std::string>{"alpha.2"});
  for (Job* j : {static_cast<Job*>(a), static_cast<Job*>(b)}) j->rel_ref("test");
  r1->rel_ref("test");
  r2->rel_ref("test");
}

// Runs the two phases of recovery by hand: doScanQueueJob files the steps, and requeueAllSteps
// then enters them again. The count for state 8 must stay at 2 through both, so the requeue may
// not count a step a second time.
TEST_F(RecoveryTest, JobEndWaitsForTheFinalRequeue) {
  QmJob* b = makeJob(2, {{8}, {8}});
  storeQueues(spool_.path(), {b}, {});
  open();
  std::vector<Job*> read;
  d_->jobQueue()->scan([&](Job* j) {
    // The jobs are used after the scan has returned, so each one is referenced inside the
    // callback.
    j->get_ref("test");
    read.push_back(j);
  });
  ASSERT_EQ(read.size(), 1u);
  d_->doScanQueueJob(read[0]);
  EXPECT_TRUE(d_->ends.empty()) << "steps filed at recovery do not count yet";
  EXPECT_EQ(d_->stateCount(8), 2);
  d_->requeueAllSteps();
  EXPECT_EQ(d_->ends.size(), 1u);
  EXPECT_EQ(d_->stateCount(8), 2);
  read[0]->rel_ref("test");
  b->rel_ref("test");
}

// The two copies differ in key, name and number of steps. The name "job5" together with a step
// count of 1 therefore shows that the first was kept and that nothing of the second was filed.
TEST_F(RecoveryTest, DuplicateJobKeepsTheFirstCopy) {
  QmJob* first = makeJob(5, {{0}});
  QmJob* copy = makeJob(5, {{0}, {0}});
  copy->queueKey = 9;  // stored under another key, same identifier
  copy->name = "copy";
  storeQueues(spool_.path(), {first, copy}, {});
  LogCapture log;
  open();
  d_->readJobQueue();
  EXPECT_EQ(log.count("insertJob: ATTENTION Job alpha.5 is a duplicate.\n"), 1) << log.text();
  string id("alpha.5");
  QmJob* kept = d_->fetchJob(id);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept->name.c_str(), "job5");
  EXPECT_EQ(d_->stepCount(), 1);
  EXPECT_EQ(d_->stateCount(0), 1);
  first->rel_ref("test");
  copy->rel_ref("test");
}

TEST_F(RecoveryTest, TornLastRecordLosesOnlyThatRecord) {
  QmJob* a = makeJob(1, {{0}});
  QmJob* b = makeJob(2, {{0}});
  storeQueues(spool_.path(), {a, b}, {});
  {
    // The leading :: selects the system call; a plain open would find the fixture's own open()
    // instead.
    int fd = ::open((spool_ / "job_queue.pag").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The array holds zero bytes, so its length has to come from sizeof and not from a string
    // function. Of its 15 bytes 14 are written, leaving out the terminator that the compiler adds.
    const char torn[] = "\x00\x00\x01\x00J:3partial";
    ASSERT_EQ(write(fd, torn, sizeof torn - 1), static_cast<ssize_t>(sizeof torn - 1));
    close(fd);
  }
  LogCapture log;
  open();
  d_->readJobQueue();
  EXPECT_NE(log.text().find("torn"), std::string::npos) << log.text();
  EXPECT_EQ(d_->jobCount(), 2);
  a->rel_ref("test");
  b->rel_ref("test");
}

TEST_F(RecoveryTest, OrphanSpoolFilesAreRemovedByQueueKey) {
  QmJob* a = makeJob(1, {{0}});
  a->queueKey = 77;  // its spool files are named by the key, not by the number
  storeQueues(spool_.path(), {a}, {});
  for (const char* f :
       {"job000042.jcf", "job000042.ickpt.0", "job000077.jcf", "job000077.ickpt.0", "job000001.jcf", "jobs_notes.tmp"})
    writeFile(spool_ / f, "x");
  LogCapture log;
  open();
  d_->readJobQueue();
  struct {
    const char* name;
    bool stays;
  } files[] = {{"job000042.jcf", false}, {"job000042.ickpt.0", false}, {"job000001.jcf", false},
               {"job000077.jcf", true},  {"job000077.ickpt.0", true},  {"jobs_notes.tmp", true},
               {"job_queue.pag", true},  {"job_queue.dir", true}};
  for (auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(access((spool_ / f.name).c_str(), F_OK) == 0, f.stays);
    if (!f.stays) {
      EXPECT_EQ(log.count(std::string("Found job file that isn't owned by a current job, removing file ") +
                          (spool_ / f.name) + "."),
                1);
    }
  }
  a->rel_ref("test");
}

TEST_F(RecoveryTest, CountingFollowsRequeueSequences) {
  open();
  QmJob* j = makeJob(3, {{0, StepVars::USER_HOLD}});
  ASSERT_EQ(d_->insertJob(j, 0), 0);
  ScheddStep* s = d_->findStep(string("alpha.3.0"), "test");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(d_->heldCount(), 1);
  // A step with a user hold counts as held in states 0 and 3 but not in 5 or 8. Each entry into 5
  // adds one to reject_count, so the sequence ends at 2, while leaving 5 keeps the number as it
  // is.
  struct {
    int to;
    int held;
    int rejects;
  } seq[] = {{3, 1, 0}, {5, 0, 1}, {0, 1, 1}, {8, 0, 1}, {0, 1, 1}, {5, 0, 2}};
  for (auto& q : seq) {
    SCOPED_TRACE(q.to);
    d_->requeueStep(s, q.to);
    EXPECT_EQ(d_->heldCount(), q.held);
    EXPECT_EQ(s->reject_count, q.rejects);
    // Exactly one of the watched states holds the step. State 5 is not among them, so after a move
    // to 5 all four must read 0.
    for (int st : {0, 1, 3, 8}) EXPECT_EQ(d_->stateCount(st), st == q.to ? 1 : 0) << st;
  }
  s->rel_stepRef("test");
  d_->deleteJob(j);
  EXPECT_EQ(d_->jobCount(), 0);
  // For a filed job deleteJob gives up what the trees hold; the reference from makeJob is still
  // the test's to release.
  j->rel_ref("test");
}

TEST_F(RecoveryTest, StepFiledTwiceUndoesTheJob) {
  open();
  // The baseline is taken before makeJob, so the last check shows that neither the failed insert
  // nor its undoing kept a reference.
  int live = QmJob::TEST_live.load();
  QmJob* j = makeJob(4, {{0}, {0}});
  // Both steps now read alpha.4.0. The first can be filed and the second cannot, so insertJob has
  // to take back the job record, the first step and its state count.
  j->stepList().step(1)->setNumber(0);  // two steps with the same identifier
  EXPECT_NE(d_->insertJob(j, 0), 0);
  EXPECT_EQ(d_->jobCount(), 0);
  EXPECT_EQ(d_->stepCount(), 0);
  EXPECT_EQ(d_->stateCount(0), 0);
  j->rel_ref("test");  // the caller's single release deletes it
  EXPECT_EQ(QmJob::TEST_live.load(), live);
}

// The identifier alpha.12 is the beginning of alpha.120, and the longer one is filed first. The
// lookup must therefore compare whole identifiers and may not depend on the order of insertion.
TEST_F(RecoveryTest, TreesOrderAndReferences) {
  open();
  QmJob* j12 = makeJob(12, {{0}, {0}, {0}});
  QmJob* j120 = makeJob(120, {{0}});
  ASSERT_EQ(d_->insertJob(j120, 0), 0);
  ASSERT_EQ(d_->insertJob(j12, 0), 0);
  ScheddJob* rec = d_->findJob(string("alpha.12"));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->display_ref(), 1 + 3 + 1) << "tree, three steps, this lookup";
  rec->rel_ref("test");
  ScheddStep* s = d_->findStep(string("alpha.12.1"), "test");
  ASSERT_NE(s, nullptr);
  int refs = s->display_ref();
  // getStep on a step already filed returns the existing record: the reference count does not
  // change and the tree stays at 3+1 = 4 steps.
  EXPECT_EQ(d_->getStep(s->step, "test"), s);
  EXPECT_EQ(s->display_ref(), refs);
  EXPECT_EQ(d_->stepCount(), 4);
  d_->deleteJob(j12);
  EXPECT_EQ(d_->stepCount(), 1);
  EXPECT_EQ(d_->jobCount(), 1);
  EXPECT_EQ(s->display_ref(), refs - 1) << "still held here after the tree let go";
  EXPECT_NE(s->scheddJob, nullptr);
  // The chain is taken apart link by link. Releasing j12 leaves the live count alone because s
  // leads to its job record and that to the job; releasing s then frees the job, and the count
  // falls by one.
  int live = QmJob::TEST_live.load();
  j12->rel_ref("test");
  EXPECT_EQ(QmJob::TEST_live.load(), live) << "the step record still keeps the job";
  s->rel_stepRef("test");
  EXPECT_EQ(QmJob::TEST_live.load(), live - 1);
  // A job that was never filed belongs to the caller: deleteJob ends it.
  QmJob* loose = makeJob(7, {{0}});
  d_->deleteJob(loose);
  EXPECT_EQ(QmJob::TEST_live.load(), live - 1) << "the loose job is gone too";
  j120->rel_ref("test");
}

TEST_F(RecoveryTest, EmptiedTreesFreeStepsStillQueuedOnMachines) {
  // A step with work on a machine sits on that machine's queue, which references it while
  // the step references the machine: emptying the trees must still free step and job.
  int live = QmJob::TEST_live.load();
  QmJob* j = makeJob(6, {{3, 0, {"m1"}}, {1, 0, {"m1", "m2"}}});
  storeQueues(spool_.path(), {j}, {});
  // The test's own object is let go as soon as it is stored. The job that recovery builds from the
  // queue is a new one, so the live count afterwards is live + 1.
  j->rel_ref("test");
  open();
  d_->readJobQueue();
  // This lookup's reference keeps m1 in being past the daemon, so that its queue can still be
  // examined after the reset.
  Machine* m1 = Machine::get_machine("m1");
  auto* sm1 = dynamic_cast<ScheddMachine*>(m1);
  ASSERT_NE(sm1, nullptr);
  ASSERT_EQ(sm1->queuedCount(), 2);
  ASSERT_EQ(QmJob::TEST_live.load(), live + 1);
  // The running and the pending step are checked with the startd of each of their machines.
  EXPECT_EQ(d_->startdOrders, (std::vector<std::string>{"m1:55", "m1:55", "m2:55"}));
  // Capturing starts just before the daemon is destroyed, so the two deletions counted below are
  // those of the job's two steps and nothing from start-up.
  LogCapture log;
  d_.reset();
  EXPECT_EQ(sm1->queuedCount(), 0);
  EXPECT_EQ(QmJob::TEST_live.load(), live) << "the recovered job is freed with its steps";
  EXPECT_EQ(log.count("stepRef count decremented to 0. ScheddStep deleted."), 2) << log.text();
  m1->rel_ref("test");
}

TEST(SwitchTableIndex, DistinctForConcurrentCallers) {
  QmDaemon d;
  EXPECT_EQ(d.switchTableIndex(), 0);
  EXPECT_EQ(d.switchTableIndex(), 1);
  std::vector<int> got(400);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      // Each thread writes its own hundred slots, so the vector needs no lock: thread 2, for
      // instance, fills 200 to 299.
      for (int i = 0; i < 100; i++) got[t * 100 + i] = d.switchTableIndex();
    });
  for (auto& t : ts) t.join();
  std::sort(got.begin(), got.end());
  // No equal neighbours after sorting means no duplicates. Four hundred distinct values from 2 to
  // 401 also leave no gap after the 0 and 1 handed out above.
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_EQ(got.front(), 2);
  EXPECT_EQ(got.back(), 401);
}

// A transaction in flight that counts its purges and, like a step transaction, leaves the
// step's list when purged.
class PurgeProbe : public OutboundTransAction {
 public:
  explicit PurgeProbe(ScheddStep* s) : OutboundTransAction(55, SOCKET_STREAM), step_(s) {}
  void do_command() override {}
  // The probe takes itself off the step's list while the daemon is purging, so the purge has to
  // cope with a list that shrinks under it.
  void purge() override {
    purges++;
    step_->dequeued(this);
  }
  int purges = 0;

 private:
  // A plain pointer without a reference: the test must hold the step for as long as a probe may
  // still be purged.
  ScheddStep* step_;
};

TEST_F(RecoveryTest, EnteringIdlePurgesTheTransactionsInFlight) {
  open();
  QmJob* j = makeJob(5, {{3, 0, {"m1"}}});
  ASSERT_EQ(d_->insertJob(j, 0), 0);
  ScheddStep* s = d_->findStep(string("alpha.5.0"), "test");
  ASSERT_NE(s, nullptr);
  auto* a = new PurgeProbe(s);
  auto* b = new PurgeProbe(s);
  for (PurgeProbe* t : {a, b}) {
    // The test's reference keeps both probes readable after they have left the step's list, which
    // is when their counters are checked.
    t->get_ref("test");
    s->enqueued(t);
  }
  LogCapture log(D_ALWAYS | D_SCHEDD);
  d_->requeueStep(s, 1);  // pending: nothing is purged
  EXPECT_EQ(a->purges + b->purges, 0);
  d_->requeueStep(s, 0);
  EXPECT_EQ(log.count("enqueueStep: Step alpha.5.0 being moved to IDLE state, purging 2 transactions."), 1)
      << log.text();
  EXPECT_EQ(a->purges, 1);
  EXPECT_EQ(b->purges, 1);
  EXPECT_EQ(s->activeTransactionCount(), 0);
  EXPECT_EQ(s->stepFlags & ScheddStep::PURGING, 0);
  EXPECT_EQ(d_->stateCount(0), 1);
  for (PurgeProbe* t : {a, b}) t->rel_ref("test");
  s->rel_stepRef("test");
  j->rel_ref("test");  // the trees keep it until the daemon goes
}

TEST_F(RecoveryTest, ATerminalEntryFiledAtRecoveryDoesNotCountTowardTheJobsEnd) {
  open();
  QmJob* j = makeJob(6, {{0}, {0}});
  ASSERT_EQ(d_->insertJob(j, 0), 0);
  ScheddStep* s0 = d_->findStep(string("alpha.6.0"), "test");
  ScheddStep* s1 = d_->findStep(string("alpha.6.1"), "test");
  ASSERT_TRUE(s0 != nullptr && s1 != nullptr);
  s0->stepFlags |= ScheddStep::FILED_AT_RECOVERY;
  d_->requeueStep(s0, 8);
  d_->requeueStep(s1, 10);
  EXPECT_TRUE(d_->ends.empty()) << "only one of the two steps counted";
  // With the flag down, entering 8 again now counts. That makes two of two steps, and the job's
  // end fires.
  s0->stepFlags &= ~ScheddStep::FILED_AT_RECOVERY;
  d_->requeueStep(s0, 8);
  EXPECT_EQ(d_->ends, std::vector<std::string>{"alpha.6"});
  d_->requeueStep(s1, 10);  // counted once only
  EXPECT_EQ(d_->ends.size(), 1u);
  for (ScheddStep* s : {s0, s1}) s->rel_stepRef("test");
  d_->deleteJob(j);
  j->rel_ref("test");
}

TEST_F(RecoveryTest, AnUnlistableSpoolRemovesNothing) {
  open();
  const std::string gone = spool_ / "no_such_spool";
  // The spool is changed after open(), so the queues exist in the real scratch directory and only
  // the listing meets a path that is not there.
  d_->TEST_setSpool(gone.c_str());
  LogCapture log;
  EXPECT_EQ(d_->removeJobFilesFromSpool(), -1);
  EXPECT_EQ(log.count("int QmDaemon::removeJobFilesFromSpool(): glob system call failed. glob_rc=2"), 1) << log.text();
}

}  // namespace

namespace {

// What start-up recovery makes of jobs stored before all their files had arrived (as a schedd
// killed in the middle of an arrival left them), beside jobs that must stay; and of spool
// files that were still being received.
TEST_F(RecoveryTest, AnArrivalThatDidNotCompleteIsDroppedWithItsFiles) {
  // Only the first row is dropped: a batch job, not ended, never dispatched, with its executable
  // missing. Every other row has one thing that saves it: the executable is present, the steps
  // have ended, a dispatch was counted, or the type brings no files.
  struct Case {
    const char* what;
    int number;
    std::vector<StepSpec> steps;
    int type;
    bool executable;  // job<key>.ickpt.0 is in the spool
    int dispatched;   // the first step's dispatch count
    bool kept;
  } cases[] = {
      {"cut off before its executable", 3, {{0}, {0}}, Job::BATCH, false, 0, false},
      {"complete, idle", 4, {{0}}, Job::BATCH, true, 0, true},
      {"ended, its spool already cleared", 5, {{8}, {8}}, Job::BATCH, false, 0, true},
      {"dispatched once, executable gone", 6, {{0}}, Job::BATCH, false, 1, true},
      {"interactive, brings no files", 7, {{0}}, Job::INTERACTIVE, false, 0, true},
  };
  std::vector<Job*> jobs;
  for (const Case& c : cases) {
    QmJob* j = makeJob(c.number, c.steps);
    j->type = c.type;
    if (c.type != Job::INTERACTIVE) j->executables.push_back("/bin/exe0");
    j->stepList().step(0)->dispatchCount = c.dispatched;
    jobs.push_back(j);
    char name[64];
    // No row sets queueKey, so the number also serves as the key in the file names.
    snprintf(name, sizeof name, "job%06d.jcf", c.number);
    writeFile(spool_ / name, "# @ queue\n");
    if (c.executable) {
      snprintf(name, sizeof name, "job%06d.ickpt.0", c.number);
      writeFile(spool_ / name, "exe");
    }
  }
  storeQueues(spool_.path(), jobs, {});
  // Files some receiver was writing when the schedd stopped.
  const char* temporaries[] = {"job000003.ickpt.0.Ab3dEf", "job000004.ickpt.1.Zz9yXw", "job000004.ckpt.0.tmp",
                               "job000004.jcf.q1W2e3", "job000004.ckpt.0.ABCDEF"};
  // Two of the jobs named here differ in fate, 3 being dropped and 4 kept, yet all five files must
  // go: belonging to a current job does not save a file left half received.
  for (const char* t : temporaries) writeFile(spool_ / t, "part");
  LogCapture log;
  open();
  d_->readJobQueue();

  std::vector<int> stored;
  // Reads the stored queue itself, since a job missing from the trees could still be on disk and
  // come back at the next start.
  d_->jobQueue()->scan([&](Job* j) { stored.push_back(j->number()); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const string id = string("alpha.") + string(std::to_string(c.number).c_str());
    ScheddJob* rec = d_->findJob(id);
    EXPECT_EQ(rec != nullptr, c.kept);
    if (rec != nullptr) rec->rel_ref("test");
    EXPECT_EQ(std::count(stored.begin(), stored.end(), c.number), c.kept ? 1 : 0);
    char name[64];
    snprintf(name, sizeof name, "job%06d.jcf", c.number);
    EXPECT_EQ(access((spool_ / name).c_str(), F_OK) == 0, c.kept) << name;
    EXPECT_EQ(log.count("The arrival of job " + std::string(id.c_str()) + " did not complete"), c.kept ? 0 : 1)
        << log.text();
  }
  for (const char* t : temporaries) EXPECT_NE(access((spool_ / t).c_str(), F_OK), 0) << t;
  EXPECT_EQ(access((spool_ / "job000004.ickpt.0").c_str(), F_OK), 0) << "the kept job's executable stays";
  EXPECT_EQ(d_->ends, std::vector<std::string>{"alpha.5"}) << "the ended job is ended again";
  // Job 3's two steps are not counted; the kept idle steps are.
  EXPECT_EQ(d_->stateCount(0), 3);
  for (Job* j : jobs) j->rel_ref("test");
}

}  // namespace
