// The schedd's reports to the central manager on a real socket (a scripted peer), the
// silence check, and the gate that holds transactions while the job list is collected.
#include <gtest/gtest.h>

#include "qvapi/machine/Machine.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddCmOrders.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/ScheddHoldOutboundTransaction.h"
#include "schedd/SendQvMachineOutboundTransaction.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvHoldParms.h"

using namespace schedd_test;

namespace {

class Authenticated : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = MachineQueue::settings();
    MachineQueueSettings settings;
    settings.authenticator = &munge_;
    settings.senderCode = kOriginSchedd;
    settings.senderHost = "localhost";
    settings.localHost = "localhost";
    settings.connectTimeoutMs = 5000;
    settings.retryDelayMs = 10;
    settings.retryMaxMs = 20;
    MachineQueue::setSettings(settings);
  }
  // No authenticator of a finished test stays in force.
  void TearDown() override { MachineQueue::setSettings(saved_); }
  MungeAuthenticator munge_;
  MachineQueueSettings saved_;
};

// What one report put on the wire.
struct Seen {
  int number = 0;
  std::string id;
  int dispatch = -1;
  std::string extra;
};

class ReportPeer {
 public:
  // The first `refuse` connections are closed before the answer: the sender must retry.
  explicit ReportPeer(int refuse) : refuse_(refuse), d_([this](int w, NetRecordStream& s) { return serve(w, s); }) {}
  int port() const { return d_.port(); }
  bool await(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return answered_ >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  int attempts() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(seen_.size());
  }

 private:
  bool serve(int word, NetRecordStream& s) {
    Seen r;
    r.number = word & 0x00FFFFFF;
    string id;
    s.route(id);
    r.id = id.c_str();
    s.route(r.dispatch);
    if (r.number == 10) {
      int code = 0;
      s.route(code);
      r.extra = std::to_string(code);
    } else if (r.number == 11) {
      string m;
      s.route(m);
      r.extra = m.c_str();
    }
    s.skiprecord();
    bool answer;
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(r);
      answer = static_cast<int>(seen_.size()) > refuse_;
      if (answer) answered_++;
    }
    if (answer) send_ack(s, 1);
    cv_.notify_all();
    return answer;
  }
  const int refuse_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int answered_ = 0;
  ScriptedDaemon d_;
};

using ScheddReports = Authenticated;

TEST_F(ScheddReports, EachReportWritesItsFieldsAndIsRetriedUntilAnswered) {
  Step step;
  step.setNumber(3);
  step.dispatchTime = 1800000123;
  struct Case {
    std::function<OutboundTransAction*()> make;
    int number;
    std::string extra;
  };
  const std::vector<Case> cases = {
      {[&] { return new JobStatusOutboundTransaction(9, &step); }, 9, ""},
      {[&] { return new JobStatusOutboundTransaction(114, &step); }, 114, ""},
      {[&] { return new CMCompletionOutboundTransaction(&step, 137); }, 10, "137"},
      {[&] { return new CMRejectOutboundTransaction(&step, string("node7")); }, 11, "node7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    ReportPeer peer(1);
    auto* q = new MachineQueue("127.0.0.1", peer.port(), "cm", SOCKET_STREAM);
    q->enQueue(c.make(), nullptr);
    ASSERT_TRUE(peer.await(1));
    q->deleteQueue();
    std::vector<Seen> seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u) << "a closed attempt, then the answered one";
    for (const Seen& s : seen) {
      EXPECT_EQ(s.number, c.number);
      EXPECT_EQ(s.id, step.id().c_str());
      EXPECT_EQ(s.dispatch, 1800000123);
      EXPECT_EQ(s.extra, c.extra);
    }
  }
}

TEST(ScheddReportText, AReportOfABareStepIdHasNoDispatchTime) {
  JobStatusOutboundTransaction r(8, string("alpha.4.0"));
  EXPECT_EQ(r.stepId(), "alpha.4.0");
  EXPECT_EQ(r.dispatchTime(), 0);
  EXPECT_EQ(r.dispatchText(), "UNKNOWN");
  Step s;
  s.dispatchTime = 42;
  EXPECT_EQ(JobStatusOutboundTransaction(9, &s).dispatchText(), "42");
}

// A transaction that tells when its queue let go of it and counts the queue's reInit calls.
template <class Tx>
class Watched : public Tx {
 public:
  using Tx::Tx;
  int reInit(int attempts) override {
    reInits++;
    return Tx::reInit(attempts);
  }
  void dequeued() override {
    if (this->isQueued()) {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
      cv_.notify_all();
    }
    Tx::dequeued();
  }
  bool awaitDone(int seconds) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return done_; });
  }
  std::atomic<int> reInits{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A central manager that reads each request and closes without an answer.
class SilentPeer {
 public:
  SilentPeer()
      : d_([this](int, NetRecordStream& s) {
          xdrrec_skiprecord(s.xdrs());
          attempts++;
          return false;
        }) {}
  int port() const { return d_.port(); }
  std::atomic<int> attempts{0};

 private:
  ScriptedDaemon d_;
};

TEST_F(ScheddReports, HoldGivesUpAfterItsSixthFailedAttempt) {
  LogCapture log;
  SilentPeer peer;
  auto* parms = new QvHoldParms;
  parms->get_ref("test");
  parms->stepList.push_back(string("alpha.3.0"));
  auto* tx = new Watched<ScheddHoldOutboundTransaction>(parms);
  tx->get_ref("test");
  auto* q = new MachineQueue("127.0.0.1", peer.port(), "cm", SOCKET_STREAM);
  q->enQueue(tx, nullptr);
  ASSERT_TRUE(tx->awaitDone(30)) << "the hold must not be retried without end";
  q->deleteQueue();
  EXPECT_EQ(peer.attempts.load(), 6);
  EXPECT_EQ(tx->reInits.load(), 6);
  EXPECT_EQ(log.count("SCHEDD_HOLD: Cannot receive acknowledgement for step alpha.3.0 from central manager."), 6);
  EXPECT_EQ(log.count("SCHEDD_HOLD: Step alpha.3.0 tried to send to central manager 6 times. Giving up."), 1);
  tx->rel_ref("test");
  parms->rel_ref("test");
}

// The periodic report is never sent again: the next period builds a fresh one. Neither a
// central manager that closes without an answer nor one that cannot be reached gets a
// second attempt.
TEST_F(ScheddReports, AFailedMachineReportIsNotRetried) {
  model_register_allocators();
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "closes without an answer" : "not listening");
    LogCapture log;
    std::unique_ptr<SilentPeer> peer = listening ? std::make_unique<SilentPeer>() : nullptr;
    const int port = listening ? peer->port() : freePort();
    auto* machine = new QvMachine();
    machine->get_ref("test");
    machine->init("sched.example.com");
    auto* tx = new Watched<SendQvMachineOutboundTransaction>(machine);
    tx->get_ref("test");
    auto* q = new MachineQueue("127.0.0.1", port, "cm", SOCKET_STREAM);
    q->enQueue(tx, nullptr);
    ASSERT_TRUE(tx->awaitDone(20)) << log.text();
    q->deleteQueue();
    EXPECT_LE(tx->reInits.load(), 1) << "at most the one failure is reported, and it ends the report";
    if (listening) {
      EXPECT_EQ(peer->attempts.load(), 1);
      EXPECT_EQ(log.count("Failed to receive FAIR_SHARE_INTERVAL value from the CM."), 1);
    } else {
      EXPECT_EQ(tx->reInits.load(), 1) << "the failed connection ends the report";
    }
    tx->rel_ref("test");
    machine->rel_ref("test");
  }
}

class CmRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { Machine::TEST_clearRegistry(); }
  void TearDown() override { Machine::TEST_clearRegistry(); }
};

TEST_F(CmRecoveryTest, OnlySilenceBeyondTheThresholdCountsAndNeedsTheOwnMachine) {
  LogCapture log;
  QmDaemon d;
  const int limit = d.cmTimeout();
  d.cmRecovery(string("cmhost"), limit);
  EXPECT_EQ(log.count("timed out"), 0);
  d.cmRecovery(string("cmhost"), limit + 1);
  EXPECT_EQ(log.count("cmRecovery: CM \"cmhost\" timed out after " + std::to_string(limit + 1) + " seconds."), 1);
  // Without a configuration the daemon has no machine record of its own.
  EXPECT_EQ(log.count("cmRecovery: Unable to queue CMtimeout to "), 1);
}

// A transaction that records its fate.
class Marker : public OutboundTransAction {
 public:
  explicit Marker(std::vector<int>* log, int tag) : OutboundTransAction(8, SOCKET_STREAM), log_(log), tag_(tag) {}
  ~Marker() override { log_->push_back(tag_); }
  void do_command() override {}

 private:
  std::vector<int>* log_;
  int tag_;
};

TEST_F(CmRecoveryTest, HeldTransactionsAreHandedOnInOrderWhenUnblocked) {
  QmDaemon d;
  std::vector<int> released;
  d.blockNegotiatorQueue();
  EXPECT_TRUE(d.negotiatorQueueBlocked());
  for (int i = 1; i <= 3; i++) EXPECT_EQ(d.queueNegotiator(new Marker(&released, i)), 0);
  EXPECT_TRUE(released.empty()) << "held, not dropped";
  d.unblockNegotiatorQueue();
  EXPECT_FALSE(d.negotiatorQueueBlocked());
  // Without a central manager the library releases each in turn, in the order held.
  EXPECT_EQ(released, (std::vector<int>{1, 2, 3}));
}

// Before the security set-up (start-up recovery) reports are held, also across an
// unblocking of the negotiator queue, and handed on in order once security is set up; a
// daemon that never got there drops them with a log line.
TEST_F(CmRecoveryTest, ReportsBeforeTheSecuritySetUpWaitForIt) {
  std::vector<int> released;
  {
    LogCapture log;
    QmDaemon d;
    d.holdOutboundUntilSecure();
    for (int i = 1; i <= 2; i++) EXPECT_EQ(d.queueNegotiator(new Marker(&released, i)), 0);
    d.blockNegotiatorQueue();
    d.unblockNegotiatorQueue();
    EXPECT_TRUE(released.empty()) << "still waiting for the security set-up";
    EXPECT_EQ(d.heldOutboundCount(), 2);
    d.releaseOutboundHeld();
    EXPECT_EQ(released, (std::vector<int>{1, 2}));
    EXPECT_EQ(d.heldOutboundCount(), 0);
    d.queueNegotiator(new Marker(&released, 3));  // no central manager here: released at once
    EXPECT_EQ(released, (std::vector<int>{1, 2, 3})) << "no longer held";
    EXPECT_EQ(log.count("were never sent"), 0);
  }
  released.clear();
  LogCapture log;
  {
    QmDaemon d;
    d.holdOutboundUntilSecure();
    d.queueNegotiator(new Marker(&released, 4));
    EXPECT_TRUE(d.holdForSecurity(nullptr, new Marker(&released, 5)));
    EXPECT_EQ(d.heldOutboundCount(), 2);
  }
  EXPECT_EQ(released, (std::vector<int>{5, 4}));
  EXPECT_EQ(log.count("1 startd and 1 central manager transactions were never sent"), 1);
}

// EnableNegotiatorQueue unblocks the queue also when its answer cannot be written (the
// central manager went away meanwhile), so no later report stays stuck.
TEST_F(CmRecoveryTest, EnableNegotiatorQueueUnblocksEvenWhenTheAnswerCannotBeWritten) {
  QmDaemon d;
  std::vector<int> released;
  d.blockNegotiatorQueue();
  d.queueNegotiator(new Marker(&released, 1));
  UnixSocket *a, *b;
  ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
  NetStream schedd(a, true, QvStream::DECODE);
  delete b;  // the peer is gone before the answer
  signal(SIGPIPE, SIG_IGN);
  SemaphoreConfig::process().readLock("test");
  auto* tx = new EnableNegotiatorQueueInboundTransaction(schedd, nullptr);
  tx->get_ref("test");
  tx->do_command();
  EXPECT_EQ(tx->status(), 0) << "the answer could not be written";
  Thread::loseControl();
  tx->rel_ref("test");
  SemaphoreConfig::process().unlock("test");
  EXPECT_FALSE(d.negotiatorQueueBlocked());
  EXPECT_EQ(released, std::vector<int>{1}) << "the held report was handed on";
}

}  // namespace
