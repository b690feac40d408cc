// The central manager's remove and not-run orders, the purge of machines, and the drain, flush
// and resume states with their configuration-lock exchange, run in-process on one end of a
// socket pair whose identity the test sets; the other end plays the sender.
#include "schedd/ScheddControl.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/OutboundStepTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/StartdStepOrders.h"

using namespace schedd_test;

namespace {

// What the daemon queued, instead of sending it.
struct Queued {
  std::string machine;  // "" for the central manager
  int number;
  int requeue;  // step orders: the requeue mode
  int index;    // step orders: the machine index
};

// Stands in for the daemon with its two queue calls overridden, so tests can check what would have
// been sent, to whom and in which order. It names the running user as its administrator.
class RecordingDaemon : public QmDaemon {
 public:
  std::vector<string> administrators() override { return {userNameOf(getuid())}; }
  int queueNegotiator(OutboundTransAction* tx) override {
    record("", tx);
    return 1;
  }
  void queueStartd(Machine* m, OutboundTransAction* tx) override { record(m->name().c_str(), tx); }
  // Returns a copy made under the lock, so a test can walk it while another thread still queues.
  std::vector<Queued> queued() {
    std::lock_guard<std::mutex> g(mu_);
    return queued_;
  }
  int count(int number) {
    int n = 0;
    for (const Queued& q : queued()) n += q.number == number;
    return n;
  }

 private:
  void record(const std::string& machine, OutboundTransAction* tx) {
    // The requeue mode and the machine index keep -1 when the transaction is not of the class that
    // carries them.
    Queued q{machine, tx->number(), -1, -1};
    if (auto* o = dynamic_cast<OutboundStepTransAction*>(tx)) q.requeue = o->requeueMode();
    if (auto* o = dynamic_cast<StartdStepOrder*>(tx)) q.index = o->machineIndex();
    {
      std::lock_guard<std::mutex> g(mu_);
      queued_.push_back(q);
    }
    // Stands in for the send: taking and dropping one reference brings the count to zero when
    // nobody else holds the transaction.
    tx->get_ref("test");
    tx->rel_ref("test");
  }
  std::mutex mu_;
  std::vector<Queued> queued_;
};

// The schedd's end of one connection and the sender's.
struct Connection {
  std::unique_ptr<NetStream> schedd, peer;
  // The administrators go into this connection's own policy, so a test can make the same user an
  // administrator on one connection and not on the next.
  explicit Connection(const std::vector<string>& admins = {userNameOf(getuid())}) {
    UnixSocket *a, *b;
    EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
    schedd = std::make_unique<NetStream>(a, true, QvStream::DECODE);
    peer = std::make_unique<NetStream>(b, true, QvStream::ENCODE);
    // A bound on both ends: when an answer never comes, answer() gives -99 instead of leaving the
    // test hanging.
    schedd->setTimeoutMs(5000);
    peer->setTimeoutMs(5000);
    auto policy = std::make_shared<SecurityPolicy>();
    policy->administrators = admins;
    PeerMachine m;
    m.name = "alpha";
    m.index = 0;
    // The identity is set by hand to the running user's ids. This is what judge() compares with
    // the uid and name claimed in a purge.
    schedd->setIdentity(std::make_shared<Identity>(getuid(), getgid(), m, "127.0.0.1", Transport::Unix, policy));
  }
  // Puts all the strings into one record. Passing fewer than the order needs makes a cut order:
  // {"alpha.99.0"} ends the record where the user name should follow.
  void send(const std::vector<std::string>& strings) {
    peer->encode();
    for (const std::string& t : strings) {
      string v = t.c_str();
      peer->route(v);
    }
    peer->endofrecord(1);
  }
  // The one int answer; -99 when none came.
  int answer() {
    peer->decode();
    int v = -99;
    if (!peer->route(v)) return -99;
    peer->skiprecord();
    return v;
  }
};

class ControlTest : public ::testing::Test {
 protected:
  // Machines are registered process-wide, so those of an earlier test are cleared before the new
  // daemon is made. The spool lies in a scratch directory of the fixture.
  void SetUp() override {
    Machine::TEST_clearRegistry();
    d_ = std::make_unique<RecordingDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
  }
  void TearDown() override {
    for (QmJob* j : jobs_) j->rel_ref("test");
    // A step that ended ends its job on a thread of its own, which works on this daemon.
    EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
    d_.reset();
    Machine::TEST_clearRegistry();
  }
  // Files a job of one step in state on machines; returns the step's record (a reference the
  // fixture does not hold: the tree keeps it).
  ScheddStep* file(int number, int state, const std::vector<std::string>& machines = {}, bool interactive = false) {
    QmJob* j = makeJob(number, {{state, 0, machines}});
    if (interactive) j->type = Job::INTERACTIVE;
    // The reference on the job is kept here and dropped in TearDown.
    jobs_.push_back(j);
    EXPECT_EQ(d_->insertJob(j, 0), 0);
    ScheddStep* s = d_->findStep(j->stepList().step(0)->id(), "test");
    EXPECT_NE(s, nullptr);
    // findStep hands out a reference, which is returned at once. A test that reads the step after
    // an order that may end it takes its own with get_stepRef first.
    if (s != nullptr) s->rel_stepRef("test");
    return s;
  }
  ScratchDir spool_;
  LogCapture log_{D_ALWAYS | D_SCHEDD | D_FULLDEBUG};
  std::unique_ptr<RecordingDaemon> d_;
  std::vector<QmJob*> jobs_;
};

// ---- JobRemove (6) --------------------------------------------------------------------------

TEST_F(ControlTest, JobRemoveAnswersAndReportsUnknownAndUnreadableOrders) {
  // An unknown step counts as success: it is answered 1 and reported as removed, because the
  // central manager wants it gone and it is. An order that cannot be read is answered -1 and
  // reports nothing.
  const struct {
    const char* what;
    std::vector<std::string> order;
    int answer;
    int removedReports;
    const char* line;
  } cases[] = {
      {"unknown step", {"alpha.99.0", "bob"}, 1, 1, "REMOVE_STEP: Assuming step alpha.99.0 already removed."},
      {"empty id", {"", "bob"}, -1, 0, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack."},
      {"cut after the id", {"alpha.99.0"}, -1, 0, "REMOVE_STEP: Error receiving user name from CM."},
  };
  int reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn;
    conn.send(c.order);
    d_->jobRemoveCommand(*conn.schedd);
    EXPECT_EQ(conn.answer(), c.answer);
    // The daemon is shared by the three cases, so the expected count of transaction 8 adds up: 1
    // after the unknown step, and still 1 after both refused orders.
    reports += c.removedReports;
    EXPECT_EQ(d_->count(8), reports);
    EXPECT_EQ(log_.count(c.line), 1);
  }
}

TEST_F(ControlTest, JobRemoveNotesTheUserAndMarksStepsThatNeverRan) {
  const struct {
    const char* what;
    int state;
    bool interactive;
    // Whether REMOVED_BEFORE_RUN is expected in the step's flags; of the three, only the idle step
    // has never run.
    bool noMail;
    const char* note;
  } cases[] = {
      {"running batch step", STATE_RUNNING, false, false, "bob"},
      {"idle batch step", STATE_IDLE, false, true, "bob"},
      {"interactive step", STATE_RUNNING, true, false, "The job step was cancelled by bob at: "},
  };
  int number = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own job number, as all jobs go into one daemon: here 11, 12 and 13.
    ScheddStep* s = file(++number, c.state, {"ex1"}, c.interactive);
    ASSERT_NE(s, nullptr);
    // Held over the removal, which may end the step and with it the tree's reference; the checks
    // below still read the record.
    s->get_stepRef("test");
    Connection conn;
    conn.send({s->stepId.c_str(), "bob"});
    d_->jobRemoveCommand(*conn.schedd);
    EXPECT_EQ(conn.answer(), 1);
    EXPECT_NE(std::string(s->step->message.c_str()).find(c.note), std::string::npos) << s->step->message.c_str();
    EXPECT_EQ((s->stepFlags & ScheddStep::REMOVED_BEFORE_RUN) != 0, c.noMail);
    EXPECT_NE(s->step->state(), c.state);
    s->rel_stepRef("test");
  }
}

// The repeated order is answered 1 like a first one, so the sender cannot tell them apart. The
// state and the length of the queue must stay as they were, and the log line is the only trace.
TEST_F(ControlTest, ASecondRemoveOfAStepBeingRemovedChangesNothing) {
  ScheddStep* s = file(20, STATE_REMOVE_PENDING, {"ex1"});
  ASSERT_NE(s, nullptr);
  const size_t before = d_->queued().size();
  Connection conn;
  conn.send({s->stepId.c_str(), "bob"});
  d_->jobRemoveCommand(*conn.schedd);
  EXPECT_EQ(conn.answer(), 1);
  EXPECT_EQ(s->step->state(), STATE_REMOVE_PENDING);
  EXPECT_EQ(d_->queued().size(), before);
  EXPECT_EQ(
      log_.count("REMOVE_STEP: Cannot remove step " + std::string(s->stepId.c_str()) + ", remove already in progress."),
      1);
}

// ---- JobNotRun (65) -------------------------------------------------------------------------

TEST_F(ControlTest, JobNotRunEndsBatchStepsAndHoldsInteractiveOnes) {
  const struct {
    const char* what;
    bool interactive;
  } cases[] = {{"batch", false}, {"interactive", true}};
  int number = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScheddStep* s = file(++number, STATE_IDLE, {}, c.interactive);
    ASSERT_NE(s, nullptr);
    s->get_stepRef("test");
    // Any value but zero would do: the check below shows that the order clears the start time of
    // an interactive step.
    s->step->startTime = 12345;
    // Filing the step may have queued something already, so only entries from this position on are
    // judged.
    const size_t before = d_->queued().size();
    Connection conn;
    conn.send({s->stepId.c_str(), "no machine fits\n"});
    d_->jobNotrunCommand(*conn.schedd);
    EXPECT_EQ(conn.answer(), 1);
    EXPECT_EQ(s->step->completionCode, 1002);
    EXPECT_EQ(s->step->state(), STATE_NOTRUN);
    EXPECT_NE(std::string(s->step->message.c_str()).find("no machine fits"), std::string::npos);
    EXPECT_NE(s->stepFlags & ScheddStep::NOT_TO_RUN, 0);
    if (c.interactive) {
      EXPECT_EQ(s->step->startTime, 0);
    }
    // Nothing goes to the central manager about a step it declared not runnable.
    for (size_t i = before; i < d_->queued().size(); i++) EXPECT_NE(d_->queued()[i].machine, "");
    s->rel_stepRef("test");
  }
}

TEST_F(ControlTest, JobNotRunAnswersUnknownStepsAndRefusesCutOrders) {
  const struct {
    std::vector<std::string> order;
    int answer;
    const char* line;
  } cases[] = {
      {{"alpha.98.0", "msgs"}, 1, "NOT_RUN: Marking step alpha.98.0 \"not runnable\"."},
      {{"alpha.98.0"}, -1, "NOT_RUN: Cannot receive messages from CM."},
  };
  for (const auto& c : cases) {
    Connection conn;
    conn.send(c.order);
    d_->jobNotrunCommand(*conn.schedd);
    EXPECT_EQ(conn.answer(), c.answer);
    EXPECT_EQ(log_.count(c.line), 1);
  }
  // Unlike a remove order for an unknown step, which queues a report, neither of these orders
  // leads to anything being sent.
  EXPECT_TRUE(d_->queued().empty());
}

// ---- Purge (71) -----------------------------------------------------------------------------

// Sends parms on conn and runs the purge on the schedd's end.
int purge(Connection& conn, CmdParms* parms) {
  // Keeps parms alive while it is routed. The reference is dropped at the end, so a caller that
  // passes a fresh object must not use it after the call.
  parms->get_ref("test");
  conn.peer->encode();
  Element* e = parms;
  conn.peer->route(e);
  // One thread plays both ends, so the whole request must be in the socket before the transaction
  // starts to read; the answer likewise waits there until answer() fetches it.
  conn.peer->endofrecord(1);
  auto* tx = new ControlInboundTransaction(*conn.schedd, nullptr);
  tx->get_ref("test");
  tx->reExecute();
  Thread::loseControl();  // as the command driver does
  tx->rel_ref("test");
  parms->rel_ref("test");
  return conn.answer();
}

TEST_F(ControlTest, PurgeAcceptsOnlyAnAdministratorSpeakingForItself) {
  const string me = userNameOf(getuid());
  // The refusals all answer -3, so the log line tells which check fired. Uid 0 with "root" is a
  // valid account and fails on the connection's identity; the running user's uid with "root"
  // already fails against the password entry; 3999999 has no entry at all.
  const struct {
    const char* what;
    int uid;
    string name;
    bool admin;
    int answer;
    const char* line;
  } cases[] = {
      {"administrator", static_cast<int>(getuid()), me, true, 1, "PURGE: No host specified."},
      {"not an administrator", static_cast<int>(getuid()), me, false, -3,
       "PURGE: Only QV admin is permitted to issue control commands."},
      {"someone else's uid", 0, "root", true, -3, "PURGE: Sender's root name does not match userid name"},
      {"name not of the uid", static_cast<int>(getuid()), "root", true, -3,
       "PURGE: Sender's root name does not match userid name"},
      {"unknown uid", 3999999, me, true, -3, "PURGE: Invalid userid 3999999 specified by qvctl."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (getuid() == 0 && c.uid == 0) continue;  // root would be speaking for itself
    // The log covers all the cases and two of them expect the same line, so each case checks for
    // one more than before.
    const int before = log_.count(c.line);
    Connection conn(c.admin ? std::vector<string>{me} : std::vector<string>{string("someoneelse")});
    auto* p = new CtlParms(CMD_FROM_ADMIN);
    p->setUid(c.uid);
    p->setUserName(c.name);
    EXPECT_EQ(purge(conn, p), c.answer);
    // The accepted case names no host, so its line shows that the request passed judge() and found
    // nothing to purge.
    EXPECT_EQ(log_.count(c.line), before + 1);
  }
}

// Under a security service this system does not have (DCE, HXSEC) no administrator can be
// told apart: the purge is refused with -3 and nothing is purged.
TEST_F(ControlTest, PurgeUnderASecurityServiceIsRefusedEvenToAnAdministrator) {
  const string me = userNameOf(getuid());
  for (const char* config : {"SECURITY_MECHANISM = HXSEC\n", "DCE_ENABLEMENT = true\n"}) {
    SCOPED_TRACE(config);
    ConfigInForce inForce(config);
    ASSERT_TRUE(inForce.loaded());
    // Both configurations write to the same captured log, so the counts are taken anew in each
    // round.
    const int refusals = log_.count("PURGE: the DCE or HXSEC administrator check is not available");
    const int purges = log_.count("PURGE: Purging machine");
    // The default connection lists the running user as administrator, which leaves the configured
    // security service as the only reason to refuse.
    Connection conn;
    auto* p = new CtlParms(CMD_FROM_ADMIN);
    p->setUid(static_cast<int>(getuid()));
    p->setUserName(me);
    // With a host in the list, a purge that went ahead by mistake would show up in the log; an
    // empty list would hide it.
    p->hostList.push_back("ex1");
    EXPECT_EQ(purge(conn, p), -3);
    EXPECT_EQ(log_.count("PURGE: the DCE or HXSEC administrator check is not available"), refusals + 1);
    EXPECT_EQ(log_.count("PURGE: Purging machine"), purges);
  }
}

TEST_F(ControlTest, PurgeWithoutParametersGetsNoAnswer) {
  Connection conn;
  conn.peer->encode();
  // A well-formed record that holds a plain integer, so reading succeeds on the wire but yields no
  // CmdParms.
  int notParms = 5;
  conn.peer->route(notParms);
  conn.peer->endofrecord(1);
  auto* tx = new ControlInboundTransaction(*conn.schedd, nullptr);
  tx->get_ref("test");
  tx->reExecute();
  Thread::loseControl();  // as the command driver does
  EXPECT_EQ(tx->status(), 0);
  tx->rel_ref("test");
  conn.schedd.reset();  // the listener closes the connection
  EXPECT_EQ(conn.answer(), -99);
  EXPECT_EQ(log_.count("PURGE: Cannot receive cmd parameters from qvctl."), 1);
}

TEST_F(ControlTest, PurgeVacatesTheStepsOfEachMachineInListOrder) {
  ScheddStep* s = file(40, STATE_RUNNING, {"ex2", "ex1"});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->machineCount(), 2);
  Connection conn;
  auto* p = new CtlParms(CMD_FROM_ADMIN);
  p->setUid(static_cast<int>(getuid()));
  p->setUserName(userNameOf(getuid()));
  // The unknown machine stands in the middle to show that it does not stop the hosts after it.
  p->hostList = {string("ex2"), string("nosuch"), string("ex1")};
  EXPECT_EQ(purge(conn, p), 1);
  const std::string log = log_.text();
  const size_t ex2 = log.find("PURGE: Purging machine ex2.");
  const size_t ex2done = log.find("PURGE: All transactions to machine ex2 are purged.");
  const size_t unknown = log.find("PURGE: Machine nosuch not known. Purge complete.");
  const size_t ex1 = log.find("PURGE: Purging machine ex1.");
  ASSERT_NE(ex2, std::string::npos);
  // A line not found gives npos, the largest size_t. As the last operand ex1 would then pass the
  // comparisons below, so it is checked here; a missing middle line fails as the left side of the
  // next comparison.
  ASSERT_NE(ex1, std::string::npos);
  EXPECT_LT(ex2, ex2done);
  EXPECT_LT(ex2done, unknown);
  EXPECT_LT(unknown, ex1);
  // Each purged machine's step is vacated on both its machines, in the purge's own mode.
  int vacates = 0;
  for (const Queued& q : d_->queued()) {
    if (q.number != 56) continue;
    vacates++;
    EXPECT_EQ(q.requeue, OutboundStepTransAction::REQUEUE_PURGED);
    // The step was filed on ex2 and then ex1, so index 0 must go to ex2 and index 1 to ex1.
    EXPECT_EQ(q.machine, q.index == 0 ? "ex2" : "ex1");
  }
  // Two known machines are purged and each purge vacates the step on both of its machines: 2 x 2 =
  // 4. The unknown machine adds none.
  EXPECT_EQ(vacates, 4);
}

// ---- drain, flush, resume -------------------------------------------------------------------

// Runs a state transaction on the schedd's end as the listener would: the shared
// configuration hold every transaction has, then the body.
template <class CMD>
void runStateOrder(Connection& conn) {
  // log_trans_start trades only when the calling thread has a shared hold, so the hold must be
  // taken on this same thread; without it the order would run with no exchange.
  SemaphoreConfig::process().readLock("test");
  auto* tx = new CMD(*conn.schedd, nullptr);
  tx->get_ref("test");
  tx->reExecute();
  Thread::loseControl();  // as the command driver does
  tx->rel_ref("test");
  // Gives up the shared hold, which log_trans_end has traded back by now.
  SemaphoreConfig::process().unlock("test");
}

TEST_F(ControlTest, DrainFlushAndResumeFollowTheIdleTest) {
  const struct {
    const char* what;
    std::vector<int> states;
    // The state expected right after each order. Idle and held steps do not keep the schedd busy,
    // so it is drained or flushed at once; running, pending and remove-pending steps leave it
    // draining or flushing.
    int drained, flushed;
  } cases[] = {
      {"two running steps", {STATE_RUNNING, STATE_RUNNING}, QmDaemon::DRAINING, QmDaemon::FLUSHING},
      {"only idle and held steps", {STATE_IDLE, STATE_HOLD}, QmDaemon::DRAINED, QmDaemon::FLUSHED},
      {"a pending step", {STATE_PENDING}, QmDaemon::DRAINING, QmDaemon::FLUSHING},
      {"a remove-pending step", {STATE_REMOVE_PENDING}, QmDaemon::DRAINING, QmDaemon::FLUSHING},
  };
  int number = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes a new daemon for each case, so that steps filed for the case before do not count in
    // the idle test.
    SetUp();
    for (int st : c.states) file(++number, st, {"ex1"});
    Connection conn;
    runStateOrder<DrainInboundTransaction>(conn);
    EXPECT_EQ(d_->daemonState(), c.drained);
    // Back to RUNNING first, so that the flush is judged from the same starting state as the
    // drain.
    runStateOrder<ResumeInboundTransaction>(conn);
    EXPECT_EQ(d_->daemonState(), QmDaemon::RUNNING);
    runStateOrder<FlushInboundTransaction>(conn);
    EXPECT_EQ(d_->daemonState(), c.flushed);
    runStateOrder<ResumeInboundTransaction>(conn);
    EXPECT_EQ(d_->daemonState(), QmDaemon::RUNNING);
    for (QmJob* j : jobs_) j->rel_ref("test");
    // The references were just dropped; emptying the list keeps TearDown from dropping them again.
    jobs_.clear();
  }
  EXPECT_GE(log_.count("DRAIN_COMMAND: Schedd is draining."), 4);
  // Four cases with two resumes each make 8; each case drains once, hence the 4 above.
  EXPECT_GE(log_.count("RESUME_COMMAND: Schedd is resuming.."), 8);
}

TEST_F(ControlTest, ADrainWaitsForEveryTransactionHoldingTheConfiguration) {
  // Another transaction (a JobArrived between its acks, say) holds the configuration shared.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread other([&] {
    SemaphoreConfig::process().readLock("other");
    {
      std::unique_lock<std::mutex> lk(mu);
      // Set only after the shared hold is taken, so once the main thread sees it the drain is sure
      // to meet a held lock.
      holding = true;
      cv.notify_all();
      // Waiting lets go of mu but not of the configuration, which stays held until the test sets
      // release.
      cv.wait(lk, [&] { return release; });
    }
    SemaphoreConfig::process().unlock("other");
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return holding; });
  }
  // Started before the drain thread, so that its request for the write hold is captured, and with
  // D_LOCKING, which the fixture's own capture does not include.
  LogCapture locks(D_ALWAYS | D_LOCKING);
  Connection conn;
  std::atomic<bool> done{false};
  std::thread drain([&] {
    runStateOrder<DrainInboundTransaction>(conn);
    done = true;
  });
  // The drain has asked for the write hold and cannot have it while the other holds on.
  EXPECT_TRUE(eventually([&] {
    return locks.count(
               "LOCK: virtual void ScheddStateTransaction::log_trans_start(): Attempting to lock "
               "Configuration for write") == 1;
  })) << locks.text();
  // drainCommand has not run, because log_trans_start is still waiting for the write hold. These
  // checks do not use ASSERT: returning here would destroy two joinable threads, which ends the
  // process.
  EXPECT_EQ(d_->daemonState(), QmDaemon::RUNNING);
  EXPECT_FALSE(done.load());
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
  other.join();
  drain.join();
  // Both threads are joined, so the order is complete. No step was filed, so the schedd goes
  // straight to DRAINED.
  EXPECT_EQ(d_->daemonState(), QmDaemon::DRAINED);
  EXPECT_EQ(locks.count("DRAIN_COMMAND: Schedd is draining."), 1);
  EXPECT_EQ(locks.count("log_trans_start(): Got Configuration write lock"), 1);
  // The way back: after the body the write hold is traded for the shared one, once, just as it was
  // obtained once.
  EXPECT_EQ(locks.count("LOCK: virtual void ScheddStateTransaction::log_trans_end(): Attempting to lock Configuration "
                        "for read"),
            1);
}

}  // namespace
