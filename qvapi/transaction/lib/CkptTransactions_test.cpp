// Checkpoint updates (93) and orders (94) over loopback with the real MUNGE service, and the
// judging of orders that come from users rather than daemons.
#include <gtest/gtest.h>

#include "qvapi/transaction/lib/CkptOrder.h"
#include "qvapi/transaction/lib/CkptUpdate.h"
#include "qvapi/transaction/lib/testing/LibraryTestUtil.h"
#include "qvapi/transaction/lib/ParmsStamp.h"

namespace {

using namespace lib_test;

// Points at the running test's log. The inbound objects are created by CommandDriver, not by the
// test, so they reach the log through this global.
Seen* g_seen = nullptr;

// The startd's side of 93: records the report; grants requests for steps named "ok.*".
class TestUpdateIn : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  void updateReceived(CkptUpdateData& d) override {
    // rfind with position 0 can match only at the start, which makes this a prefix test: "ok.1.0"
    // is granted, "no.1.0" refused.
    d.answer = std::string(d.stepId.c_str()).rfind("ok.", 0) == 0 ? CkptUpdateData::GRANTED : CkptUpdateData::REFUSED;
    // Event and code are packed into one integer; an ENDED report with rc 7 is recorded as ENDED *
    // 1000 + 7.
    g_seen->add(std::string(d.stepId.c_str()) + "|" + d.message.c_str(), d.event * 1000 + d.rc);
  }
};

// A copy of the judged fields, because the order itself may be released as soon as orderReceived
// returns.
struct OrderSeen {
  std::string step, user, source;
  int type, limitSource, isAdmin;
};
std::vector<OrderSeen>* g_orders = nullptr;

class TestOrderIn : public CkptOrderInboundTransaction {
 public:
  using CkptOrderInboundTransaction::CkptOrderInboundTransaction;
  void orderReceived(CkptParms& p) override {
    g_orders->push_back(
        {p.stepId.c_str(), p.getUserName().c_str(), p.sourceMachine.c_str(), p.ckptType, p.limitSource, p.isAdmin});
    // Comes last: a test woken by seen.await reads g_orders without a lock.
    g_seen->add(p.stepId.c_str(), p.ckptType);
  }
};

// Stamps the order, then changes it before it goes out: what a relay tampering with an order
// would send.
class TamperingOrderOut : public CkptOrderOutboundTransaction {
 public:
  using CkptOrderOutboundTransaction::CkptOrderOutboundTransaction;
  void do_command() override {
    string err;
    ASSERT_EQ(stampParms(*parms(), 94, nullptr, err), 0) << err.c_str();
    parms()->limitSource = 1;
    stream_->encode();
    CkptParms* p = parms();
    status_ = stream_->route(p) && stream_->endofrecord(1);
  }
};

// Counts the calls, so a test can tell one report per order from one per attempt.
class CountingParms : public CkptParms {
 public:
  void ckptOrderFailure() override { failures++; }
  int failures = 0;
};

class CkptTransactionsTest : public LoopbackFixture {
 protected:
  void SetUp() override {
    LoopbackFixture::SetUp();
    g_seen = &seen;
    g_orders = &orders;
    server.table.set(93, "CkptUpdate", &CommandDriver<TestUpdateIn>::run);
    server.table.set(94, "CkptOrder", &CommandDriver<TestOrderIn>::run);
    // The receiver checks stamps with the server's own authenticator. TearDown sets the static
    // pointer back to null so that it does not outlive this test's server.
    CkptOrderInboundTransaction::setStampAuthenticator(&server.munge);
  }
  void TearDown() override {
    LoopbackFixture::TearDown();
    CkptOrderInboundTransaction::setStampAuthenticator(nullptr);
    g_seen = nullptr;
    g_orders = nullptr;
  }
  // Tests take a reference on the result before sending, so the transaction's own release cannot
  // end the order early.
  static CkptParms* order(const char* step, int type) {
    auto* p = new CkptParms;
    p->stepId = step;
    p->ckptType = type;
    return p;
  }
  Seen seen;
  std::vector<OrderSeen> orders;  // written by the server's thread before seen.add
};

TEST_F(CkptTransactionsTest, UpdatesArriveAndOnlyRequestsAreAnswered) {
  struct Case {
    const char* step;
    int event, rc;
    int answer;  // what the sender reads back; -1 = nothing read
  } cases[] = {
      {"ok.1.0", CkptUpdateData::REQUEST, 0, CkptUpdateData::GRANTED},
      {"no.1.0", CkptUpdateData::REQUEST, 0, CkptUpdateData::REFUSED},
      {"ok.2.0", CkptUpdateData::STARTED, 0, -1},
      {"ok.3.0", CkptUpdateData::ENDED, 7, -1},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    auto* d = new CkptUpdateData;
    d->get_ref("test");
    d->stepId = c.step;
    d->event = c.event;
    d->rc = c.rc;
    d->message = "msg";
    auto done = std::make_shared<Done>();
    auto* tx = new Awaited<CkptUpdateOutboundTransaction>(done, d, 0, 3);
    // The test's own reference keeps tx alive for answer() after the queue has finished with it.
    tx->get_ref("test");
    queue->enQueue(tx, nullptr);
    EXPECT_EQ(done->await(), 1) << c.step;
    EXPECT_EQ(tx->answer(), c.answer) << c.step;
    tx->rel_ref("test");
    if (c.answer >= 0) {
      EXPECT_EQ(d->answer, c.answer) << c.step;
    }
    d->rel_ref("test");
    // Waiting for the n-th entry keeps the cases in step: back() is then this case's report, not
    // the one before.
    ASSERT_TRUE(seen.await(++n));
    EXPECT_EQ(seen.texts.back(), std::string(c.step) + "|msg");
    EXPECT_EQ(seen.values.back(), c.event * 1000 + c.rc);
  }
}

TEST_F(CkptTransactionsTest, AStampedOrderArrivesWithThePeerAsItsSource) {
  CkptParms* p = order("h1.5.0", CkptParms::CKPT_AND_HOLD);
  p->get_ref("test");
  p->limitSource = 1;
  p->sourceMachine = "elsewhere.example";  // errors must not be sent there
  // A result of 1 says only that the order was sent; its acceptance shows when seen gets an entry.
  EXPECT_EQ(sendAndAwait<CkptOrderOutboundTransaction>(p), 1);
  p->rel_ref("test");
  ASSERT_TRUE(seen.await(1));
  EXPECT_EQ(orders[0].step, "h1.5.0");
  EXPECT_EQ(orders[0].type, CkptParms::CKPT_AND_HOLD);
  EXPECT_EQ(orders[0].limitSource, 1);  // a daemon's stamped order keeps what it says
  EXPECT_EQ(orders[0].source, "here");
}

TEST_F(CkptTransactionsTest, AnOrderChangedAfterItsStampIsDropped) {
  CkptParms* bad = order("h1.6.0", CkptParms::CKPT_CONTINUE);
  CkptParms* good = order("h1.7.0", CkptParms::CKPT_CONTINUE);
  bad->get_ref("test");
  good->get_ref("test");
  // The result is not checked: orders get no answer, so the sender cannot learn of the refusal.
  sendAndAwait<TamperingOrderOut>(bad);
  EXPECT_EQ(sendAndAwait<CkptOrderOutboundTransaction>(good), 1);
  bad->rel_ref("test");
  good->rel_ref("test");
  // The queue keeps its order, so the good order arriving means the bad one was judged first.
  ASSERT_TRUE(seen.await(1));
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"h1.7.0"}));
}

TEST(ParmsStamp, CoversEveryFieldAndTheTransaction) {
  MungeAuthenticator munge;
  SecurityPolicy policy;
  CkptParms p;
  p.stepId = "h1.8.0";
  string err, why;
  ASSERT_EQ(stampParms(p, 94, &munge, err), 0) << err.c_str();
  EXPECT_EQ(p.commandNumber, 94);
  p.requesterPort = 4000;
  EXPECT_LT(verifyParmsStamp(p, 94, &munge, policy, why), 0);
  p.requesterPort = -1;
  // Stamped anew because the order changed again and a credential is accepted only once.
  ASSERT_EQ(stampParms(p, 94, &munge, err), 0);
  EXPECT_LT(verifyParmsStamp(p, 40, &munge, policy, why), 0);  // made for another transaction
  // The same stamp still passes, so the refusal for number 40 did not use up its credential.
  EXPECT_EQ(verifyParmsStamp(p, 94, &munge, policy, why), 0) << why.c_str();
}

TEST_F(CkptTransactionsTest, AnUndeliverableOrderReportsItsFailureOnce) {
  queue->deleteQueue();
  // The fixture's queue gives way to one whose port nobody listens on, so the connection attempts
  // fail.
  queue = new MachineQueue("127.0.0.1", closedPort(), "closed", SOCKET_STREAM);
  auto* p = new CountingParms;
  p->get_ref("test");
  p->stepId = "h1.9.0";
  auto done = std::make_shared<Done>();
  auto* tx = new Awaited<CkptOrderOutboundTransaction>(done, p);
  tx->get_ref("test");
  queue->enQueue(tx, nullptr);
  EXPECT_EQ(done->await(), 0);
  // Several attempts, yet one call: reInit reports only when the base class gives up.
  EXPECT_EQ(p->failures, 1);
  tx->rel_ref("test");
  p->rel_ref("test");
}

// Orders from users: judged by who sent them, whatever the order says.
TEST(CkptOrderFromUser, TakesTheAuthenticatedUserAndLimitsByRole) {
  // The same forged request is judged twice; only the policy's view of nobody differs. Limit
  // source 1 drops to 0 for the plain user and stays 1 for the administrator.
  struct Case {
    const char* what;
    bool nobodyIsAdmin;
    int limitSource;
  } cases[] = {{"user", false, 0}, {"administrator", true, 1}};
  for (const Case& c : cases) {
    auto policy = std::make_shared<SecurityPolicy>();
    policy->localMachine = "here";
    if (c.nobodyIsAdmin) policy->administrators.push_back("nobody");
    std::vector<OrderSeen> got;
    Seen seen;
    g_orders = &got;
    g_seen = &seen;
    runRequest(
        &CommandDriver<TestOrderIn>::run,
        [](QvStream& s) {
          CkptParms p;
          p.stepId = "h1.10.0";
          p.setUserName("root");
          p.limitSource = 1;
          p.isAdmin = 1;
          p.sourceMachine = "elsewhere.example";
          CkptParms* pp = &p;
          s.route(pp);
        },
        identityOf(65534, policy));
    // Cleared before got and seen go out of scope, so the globals are not left pointing at dead
    // objects.
    g_orders = nullptr;
    g_seen = nullptr;
    ASSERT_EQ(got.size(), 1u) << c.what;
    // The name follows from the identity's uid 65534, not from the root written in the order.
    EXPECT_EQ(got[0].user, "nobody") << c.what;
    // Sent as 1 and cleared in both cases, the administrator's too.
    EXPECT_EQ(got[0].isAdmin, 0) << c.what;
    EXPECT_EQ(got[0].limitSource, c.limitSource) << c.what;
    EXPECT_EQ(got[0].source, "here") << c.what;
  }
}

}  // namespace
