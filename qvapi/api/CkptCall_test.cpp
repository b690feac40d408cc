/*
 * Runs qv_ckpt against a scripted schedd on the loopback address. The fixture's daemon stores the
 * order it receives and, when the order names an answer port, sends back the reports the test has
 * queued, each on its own authenticated connection. The tests then compare the return value,
 * status and message with the reports, and the stored order with the request. Reports have to be
 * queued before the call, since the daemon reads them while it handles the order.
 */
#include "qvapi/api/CkptCall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// Sender codes placed in the credential: qv_ckpt reads the reports of the first and ignores those
// of the second.
constexpr int kSchedd = 2, kCommand = 1;

struct Report {
  int senderCode;
  const char* stepId;
  int event;
  int rc;
  const char* message;
};

// Plays the schedd answering a waiting command: each report on a connection of its own,
// authenticated as senderCode.
void sendReport(Authenticator& auth, int port, const Report& r) {
  FileDesc* c = FileDesc::connect("127.0.0.1", port, 5000);
  ASSERT_NE(c, nullptr);
  AuthTarget t;
  t.host = "127.0.0.1";
  // Must be the port qv_ckpt listens on, because the receiver compares it with its own.
  t.port = port;
  string err;
  ASSERT_EQ(AuthHandshake::send(c->fd(), auth, t, r.senderCode, "127.0.0.1", err), 0) << err.c_str();
  NetRecordStream s(c, true, QvStream::ENCODE);
  auto* d = new CkptUpdateData;
  d->get_ref("test");
  d->stepId = r.stepId;
  d->event = r.event;
  d->rc = r.rc;
  d->message = r.message;
  int word = routeWord(kOriginSchedd, kOriginTool, tx::CkptUpdate), end = 0;
  // Writes the sequence the receiver expects: the word in a record of its own, then the report,
  // then a zero word that ends the connection's reports.
  bool sent = s.route(word) && s.endofrecord(1);
  {
    RouteWordScope scope(s, unsigned(word));
    Element* e = d;
    sent = sent && s.route(e) && s.endofrecord(1);
  }
  sent = sent && s.route(end) && s.endofrecord(1);
  // The command drops a refused sender's connection at once, possibly before all was written.
  if (r.senderCode == kSchedd) {
    EXPECT_TRUE(sent);
  }
  d->rel_ref("test");
}

class CkptCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    // Twenty seconds instead of two hours, so a lost answer fails the test rather than hanging it.
    TEST_setCkptWaitLimit(20000);
  }
  void TearDown() override {
    TEST_setCkptWaitLimit(0);
    // The override points at settings_, a member of this fixture, and must not outlive it.
    ApiSettings::TEST_override(nullptr);
    std::free(result_.msg);
  }
  // A schedd that records the order and answers it with reports.
  void startSchedd() {
    // The handler shares word_ and order_ with the test body, so both sides take mu_ around them.
    schedd_ = std::make_unique<ScriptedDaemon>([this](int w, NetRecordStream& s) {
      s.decode();
      ElementPtr e = Element::route_decode(s);
      if (e == nullptr) return false;
      CkptParms* p = element_cast<CkptParms>(e).release();
      if (p == nullptr) return false;
      p->get_ref("test");
      {
        MutexLock g(mu_);
        word_ = w;
        // A test may call more than once on the same daemon; the order of the earlier call is
        // released here.
        if (order_ != nullptr) order_->rel_ref("test");
        order_ = p;
      }
      // An order sent without waiting carries -1, so no reports go out for it.
      if (p->requesterPort > 0)
        for (const Report& r : reports_) sendReport(munge_, p->requesterPort, r);
      return true;
    });
    settings_.authenticator = &munge_;
    settings_.localHost = "127.0.0.1";
    settings_.scheddPort = schedd_->port();
    settings_.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&settings_);
  }
  int call(const char* step, int action, int wait) {
    // step_id is a plain char*, so the text is copied into a member that offers writable storage
    // and lasts through the call.
    step_ = step;
    QV_CKPT_REQUEST req{QV_API_VERSION, step_.data(), action, wait, 2, &result_, 0, {0, 0}};
    int rc = qv_ckpt(&req);
    status_ = req.ckpt_status;
    return rc;
  }
  ~CkptCallTest() override {
    // The daemon goes first, because its handler uses the members that are released or destroyed
    // after it.
    schedd_.reset();
    if (order_ != nullptr) order_->rel_ref("test");
  }

  MungeAuthenticator munge_;
  ApiSettings settings_;
  std::unique_ptr<ScriptedDaemon> schedd_;
  std::vector<Report> reports_;
  Mutex mu_;
  int word_ = 0;
  CkptParms* order_ = nullptr;
  std::string step_;
  QV_CKPT_RESULT result_{};
  int status_ = 0;
};

constexpr const char* kStep = "127.0.0.1.5.0";

// The two decoys in the first case carry rc 9, so accepting either would give -3 and status 9
// instead of 0 and "done". The third case has rc 0 with START_FAILED and expects status -1, since
// a refusal must not leave the status at 0.
TEST_F(CkptCallTest, WaitsForTheOutcomeAndIgnoresAnswersFromOthers) {
  struct Case {
    const char* name;
    int action, orderType;
    std::vector<Report> reports;
    int rc, status;
    const char* msg;
  } cases[] = {
      {"completed after a start report",
       QV_CKPT_CONTINUE,
       CkptParms::CKPT_CONTINUE,
       {{kSchedd, kStep, CkptUpdateData::STARTED, 0, ""},
        {kCommand, kStep, CkptUpdateData::ENDED, 9, "forged"},          // not a schedd
        {kSchedd, "127.0.0.1.6.0", CkptUpdateData::ENDED, 9, "other"},  // another step
        {kSchedd, kStep, CkptUpdateData::ENDED, 0, "done"}},
       0,
       0,
       "done"},
      {"failed checkpoint",
       QV_CKPT_TERMINATE,
       CkptParms::CKPT_AND_CANCEL,
       {{kSchedd, kStep, CkptUpdateData::ENDED, 17, "disk full"}},
       -3,
       17,
       "disk full"},
      {"refused by the schedd",
       QV_CKPT_HOLD,
       CkptParms::CKPT_AND_HOLD,
       {{kSchedd, kStep, CkptUpdateData::START_FAILED, 0, "job step not found"}},
       -3,
       -1,
       "job step not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_ = c.reports;
    startSchedd();
    EXPECT_EQ(call(kStep, c.action, 1), c.rc);
    EXPECT_EQ(status_, c.status);
    ASSERT_NE(result_.msg, nullptr);
    EXPECT_STREQ(result_.msg, c.msg);
    EXPECT_EQ(result_.msg_len, int(std::strlen(c.msg)));
    MutexLock g(mu_);
    EXPECT_EQ(word_ & 0xffffff, 94);
    ASSERT_NE(order_, nullptr);
    EXPECT_EQ(std::string(order_->stepId.c_str()), kStep);
    EXPECT_EQ(order_->ckptType, c.orderType);
    EXPECT_EQ(order_->waitFlag, 1);
    EXPECT_GT(order_->requesterPort, 0);
    // Cleared so that the next case cannot pass on the order of this one.
    order_->rel_ref("test");
    order_ = nullptr;
    schedd_.reset();
  }
}

TEST_F(CkptCallTest, WithoutWaitingTheOrderAsksForNoAnswer) {
  startSchedd();
  EXPECT_EQ(call(kStep, QV_CKPT_CONTINUE, 0), 0);
  // qv_ckpt can return before the handler has stored the order, so the test waits on the daemon
  // before looking at it.
  ASSERT_TRUE(schedd_->waitConnections(1));
  MutexLock g(mu_);
  ASSERT_NE(order_, nullptr);
  EXPECT_EQ(order_->requesterPort, -1);
  EXPECT_EQ(order_->waitFlag, 0);
}

TEST_F(CkptCallTest, AStartedCheckpointWithoutOutcomeIsDoneWithoutStatus) {
  // Both calls below run into this limit, so it is kept to 300 ms. The first has seen a STARTED
  // report and gives 1; the second has seen none and gives -4.
  TEST_setCkptWaitLimit(300);
  reports_ = {{kSchedd, kStep, CkptUpdateData::STARTED, 0, ""}};
  startSchedd();
  EXPECT_EQ(call(kStep, QV_CKPT_CONTINUE, 1), 1);
  reports_.clear();
  EXPECT_EQ(call(kStep, QV_CKPT_CONTINUE, 1), -4);  // nothing at all came back
}

TEST_F(CkptCallTest, BadRequestsAndAnUnreachableScheddFail) {
  startSchedd();
  EXPECT_EQ(call("sched.example.5", QV_CKPT_CONTINUE, 1), -1);  // a job, not a step
  EXPECT_EQ(call("not..an.id", QV_CKPT_CONTINUE, 1), -1);
  // The step is valid here and only the action is unknown, so this reaches the check the two calls
  // above do not test.
  EXPECT_EQ(call(kStep, 7, 1), -1);
  EXPECT_NE(status_, 0);
  {
    MutexLock g(mu_);
    EXPECT_EQ(order_, nullptr);  // nothing was sent
  }
  // The settings keep the old port number, so the next call finds nobody listening and fails on
  // delivery, before any wait begins.
  schedd_.reset();  // the port is closed now
  EXPECT_EQ(call(kStep, QV_CKPT_CONTINUE, 1), -2);
  ASSERT_NE(result_.msg, nullptr);
  EXPECT_NE(std::string(result_.msg).find("not delivered"), std::string::npos);
  EXPECT_EQ(qv_ckpt(nullptr), -1);
}

}  // namespace
