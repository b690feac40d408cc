// The schedd's checkpoint orders and reports, through the transaction classes as the listener
// runs them: who may ask, what each refusal answers and leaves behind, where an accepted
// order goes, and what the startd's reports change and whom they reach. The senders are
// identities of the test's own policy on one end of a socket pair.
#include "schedd/ScheddCkpt.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi/machine/Machine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/CommandDriver.h"
#include "schedd/QmDaemon.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

constexpr uid_t kDaemonUid = 4250;
constexpr uid_t kOwnerUid = 4251;
constexpr uid_t kOtherUid = 4252;
constexpr uid_t kAdminUid = 4253;
const char* const kSubmit = "alpha";  // where the commands run
const char* const kExec = "ex1";      // the step's machine

struct Sender {
  const char* name;
  uid_t uid;
  const char* host;
};

const Sender kOwner{"the owner", kOwnerUid, kSubmit};
const Sender kOther{"another user", kOtherUid, kSubmit};
const Sender kAdmin{"an administrator", kAdminUid, kSubmit};
const Sender kStartd{"the startd of the step's machine", kDaemonUid, kExec};
const Sender kOtherStartd{"the startd of another machine", kDaemonUid, "ex2"};
const Sender kUserOnExec{"the owner on the step's machine", kOwnerUid, kExec};

std::shared_ptr<Identity> identityOf(const Sender& s) {
  auto policy = std::make_shared<SecurityPolicy>();
  policy->adminUid = kDaemonUid;
  policy->administrators = {userNameOf(kAdminUid)};
  policy->localMachine = kSubmit;
  PeerMachine m;
  m.name = s.host;
  m.index = 0;
  return std::make_shared<Identity>(s.uid, s.uid, m, "127.0.0.1", Transport::Tcp, policy);
}

// What one queued transaction carried.
struct Sent {
  std::string where;  // "cm", "startd:<machine>" or "api:<host>:<port>"
  int number = 0;
  int event = -1;  // a report's event
  int rc = 0;
  std::string message;
  int orderType = -1;  // an order's type
};

class RecordingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    record("cm", tx);
    return 1;
  }
  void queueStartd(Machine* m, OutboundTransAction* tx) override {
    record(std::string("startd:") + m->name().c_str(), tx);
  }
  bool queueCkptAnswer(const string& host, int port, OutboundTransAction* tx) override {
    record("api:" + std::string(host.c_str()) + ":" + std::to_string(port), tx);
    return host.length() > 0;
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
  }

 private:
  void record(const std::string& where, OutboundTransAction* tx) {
    Sent s;
    s.where = where;
    s.number = tx->number();
    if (auto* u = dynamic_cast<CkptUpdateOutboundTransaction*>(tx)) {
      s.event = u->data()->event;
      s.rc = u->data()->rc;
      s.message = u->data()->message.c_str();
    }
    if (auto* o = dynamic_cast<CkptOrderOutboundTransaction*>(tx)) s.orderType = o->parms()->ckptType;
    {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(s);
    }
    tx->get_ref("test");
    tx->rel_ref("test");
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

struct Connection {
  std::unique_ptr<NetStream> schedd, peer;
  Connection(const Sender& sender, int number) {
    UnixSocket *a, *b;
    EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
    schedd = std::make_unique<NetStream>(a, true, QvStream::DECODE);
    peer = std::make_unique<NetStream>(b, true, QvStream::ENCODE);
    schedd->setTimeoutMs(5000);
    peer->setTimeoutMs(5000);
    schedd->setIdentity(identityOf(sender));
    schedd->setControlWord(static_cast<unsigned>(number));
  }
  // Whether the schedd wrote anything back.
  bool answered() {
    shutdown(schedd->get_fd(), SHUT_WR);
    peer->decode();
    int v = 0;
    return peer->route(v) != 0;
  }
};

class ScheddCkpt : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    config_ = std::make_unique<ConfigInForce>(std::string("CENTRAL_MANAGER_LIST = cm\n"));
    d_ = std::make_unique<RecordingDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
    for (QmJob* j : jobs_) j->rel_ref("test");
    d_.reset();
    config_.reset();
    Machine::TEST_clearRegistry();
  }
  // A job of one step of the owner, on machine ex1, in state, checkpointable or not.
  Step* file(int number, int state, bool checkpointable = true) {
    QmJob* j = makeJob(number, {{state, 0, {kExec}}});
    jobs_.push_back(j);
    auto* c = new Credential;
    c->userName = userNameOf(kOwnerUid);
    j->setCredential(c);
    Step* st = j->stepList().step(0);
    st->stepVars().checkpoint = checkpointable ? StepVars::CHECKPOINT_YES : StepVars::CHECKPOINT_NO;
    EXPECT_EQ(d_->insertJob(j, 0), 0);
    return st;
  }
  void order(const Sender& who, const std::string& step, int type, int port = 7001) {
    Connection conn(who, tx::CkptOrder);
    auto* p = new CkptParms;
    p->get_ref("test");
    p->stepId = step.c_str();
    p->ckptType = type;
    p->requesterPort = port;
    p->setUserName(userNameOf(who.uid));
    conn.peer->encode();
    conn.peer->route(p);
    conn.peer->endofrecord(1);
    p->rel_ref("test");
    Machine* from = Machine::get_machine(who.host);
    CommandDriver<ScheddCkptOrderInboundTransaction>::run(*conn.schedd, from, nullptr);
    from->rel_ref("test");
    EXPECT_FALSE(conn.answered()) << "an order is answered on the requester's port only";
    EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
  }
  void report(const Sender& who, const std::string& step, int event, int rc = 0, const char* text = "") {
    Connection conn(who, tx::CkptUpdate);
    auto* u = new CkptUpdateData;
    u->get_ref("test");
    u->stepId = step.c_str();
    u->event = event;
    u->rc = rc;
    u->message = text;
    u->startTime = 500;
    u->endTime = 600;
    conn.peer->encode();
    conn.peer->route(u);
    conn.peer->endofrecord(1);
    u->rel_ref("test");
    Machine* from = Machine::get_machine(who.host);
    CommandDriver<ScheddCkptUpdateInboundTransaction>::run(*conn.schedd, from, nullptr);
    from->rel_ref("test");
  }

  ScratchDir spool_;
  std::unique_ptr<ConfigInForce> config_;
  std::unique_ptr<RecordingDaemon> d_;
  std::vector<QmJob*> jobs_;
};

// Each refusal answers the requester once with a start failure carrying the catalogued text,
// orders nothing from the startd and leaves the step's checkpoint fields as they were.
TEST_F(ScheddCkpt, RefusedOrdersAnswerWithTheirTextAndChangeNothing) {
  Step* running = file(1, STATE_RUNNING);
  Step* idle = file(2, STATE_IDLE);
  Step* plain = file(3, STATE_RUNNING, false);
  const std::string id1 = running->id().c_str(), id2 = idle->id().c_str(), id3 = plain->id().c_str();
  const struct {
    const char* what;
    const Sender& who;
    std::string step;
    const char* text;
  } cases[] = {
      {"an idle step", kOwner, id2, "is ignored because the job step is not running, current state = "},
      {"a step not submitted for checkpointing", kOwner, id3,
       "is ignored because checkpointing is not enabled for the job step."},
      {"another user's step", kOther, id1, "is not authorized to checkpoint the job."},
      {"an unknown step", kOwner, "alpha.99.0", "is ignored, job step not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d_->clear();
    order(c.who, c.step, CkptParms::CKPT_CONTINUE);
    std::vector<Sent> sent = d_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].where, std::string("api:") + kSubmit + ":7001");
    EXPECT_EQ(sent[0].number, tx::CkptUpdate);
    EXPECT_EQ(sent[0].event, CkptUpdateData::START_FAILED);
    EXPECT_NE(sent[0].message.find(c.text), std::string::npos) << sent[0].message;
    for (Step* s : {running, idle, plain}) {
      EXPECT_EQ(s->ckptInProgress, 0);
      EXPECT_EQ(s->ckptRequesterPort, -1);
      EXPECT_EQ(s->ckptOrderType, 0);
    }
  }
}

// A refusal after the order was recorded on the step (not enabled, not permitted) gives the
// step's checkpoint fields back the values they had before, whatever those were.
TEST_F(ScheddCkpt, ARefusalGivesTheCheckpointFieldsBackTheirEarlierValues) {
  Step* plain = file(1, STATE_RUNNING, false);
  Step* other = file(2, STATE_RUNNING);
  const struct {
    const char* what;
    Step* step;
    const Sender& who;
    const char* text;
  } cases[] = {
      {"not enabled", plain, kOwner, "is ignored because checkpointing is not enabled for the job step."},
      {"another user's", other, kOther, "is not authorized to checkpoint the job."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.step->ckptOrderType = CkptParms::CKPT_AND_HOLD;  // left by an earlier, finished order
    c.step->ckptRequesterHost = "earlier";
    d_->clear();
    order(c.who, c.step->id().c_str(), CkptParms::CKPT_CONTINUE, 7001);
    std::vector<Sent> sent = d_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].message.find(c.text), std::string::npos) << sent[0].message;
    EXPECT_EQ(c.step->ckptOrderType, CkptParms::CKPT_AND_HOLD);
    EXPECT_EQ(std::string(c.step->ckptRequesterHost.c_str()), "earlier");
    EXPECT_EQ(c.step->ckptRequesterPort, -1);
    EXPECT_EQ(c.step->ckptInProgress, 0);
  }
}

// A second order while one waits is refused even from the same user, and the pending order
// keeps its requester, type and in-progress flag (a hold asked for must not be lost).
TEST_F(ScheddCkpt, ASecondOrderIsRefusedAndThePendingOneKeepsItsFields) {
  Step* s = file(1, STATE_RUNNING);
  const std::string id = s->id().c_str();
  order(kOwner, id, CkptParms::CKPT_AND_HOLD, 7001);
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, std::string("startd:") + kExec);
  EXPECT_EQ(sent[0].number, tx::CkptOrder);
  EXPECT_EQ(sent[0].orderType, CkptParms::CKPT_AND_HOLD);
  EXPECT_EQ(s->ckptInProgress, 1);
  EXPECT_EQ(s->ckptRequesterPort, 7001);
  EXPECT_EQ(std::string(s->ckptRequesterHost.c_str()), kSubmit);
  for (const Sender* who : {&kOwner, &kAdmin}) {
    SCOPED_TRACE(who->name);
    d_->clear();
    order(*who, id, CkptParms::CKPT_CONTINUE, 7002);
    sent = d_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].where, std::string("api:") + kSubmit + ":7002");
    EXPECT_NE(sent[0].message.find("a checkpoint is pending or already in progress."), std::string::npos)
        << sent[0].message;
    EXPECT_EQ(s->ckptInProgress, 1);
    EXPECT_EQ(s->ckptRequesterPort, 7001);
    EXPECT_EQ(s->ckptOrderType, CkptParms::CKPT_AND_HOLD);
  }
}

// An abort skips the running-state and enabled checks, and is ignored unanswered for a step
// that is not checkpointing.
TEST_F(ScheddCkpt, AnAbortIsIgnoredForAStepThatIsNotCheckpointing) {
  // A step on its way out, of a job not submitted for checkpointing.
  Step* idle = file(1, STATE_RUNNING, false);
  idle->setState(STATE_VACATE_PENDING);
  order(kOwner, idle->id().c_str(), CkptParms::CKPT_ABORT);
  order(kOwner, "alpha.99.0", CkptParms::CKPT_ABORT);
  EXPECT_TRUE(d_->sent().empty());
  // A step that checkpoints (here: a start report came) gets the abort at its startd, even
  // though its job was not submitted for checkpointing and it is no longer running.
  idle->ckptInProgress = 1;
  order(kOwner, idle->id().c_str(), CkptParms::CKPT_ABORT);
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, std::string("startd:") + kExec);
  EXPECT_EQ(sent[0].orderType, CkptParms::CKPT_ABORT);
}

// The startd's reports: taken only from a daemon of the step's machine. A start goes on to the
// central manager; an end of result 0 marks the step for restart from its checkpoint, a hold
// order marks it for user hold, the requester hears the end, and the order is cleared.
TEST_F(ScheddCkpt, ReportsFromTheStepsStartdAreAppliedAndPassedOn) {
  Step* s = file(1, STATE_RUNNING);
  const std::string id = s->id().c_str();
  order(kOwner, id, CkptParms::CKPT_AND_HOLD, 7001);
  d_->clear();

  for (const Sender* who : {&kOtherStartd, &kUserOnExec, &kOwner}) {
    SCOPED_TRACE(who->name);
    report(*who, id, CkptUpdateData::ENDED, 0);
    EXPECT_TRUE(d_->sent().empty());
    EXPECT_EQ(s->ckptRequesterPort, 7001);
    EXPECT_EQ(s->stepVars().flags & StepVars::RESTART_FROM_CKPT, 0);
  }

  report(kStartd, id, CkptUpdateData::STARTED);
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, "cm");
  EXPECT_EQ(sent[0].event, CkptUpdateData::STARTED);
  EXPECT_EQ(s->ckptInProgress, 1);
  EXPECT_EQ(s->ckptStartTime, 500);

  d_->clear();
  report(kStartd, id, CkptUpdateData::ENDED, 0, "done. ");
  sent = d_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].where, std::string("api:") + kSubmit + ":7001");
  EXPECT_EQ(sent[0].event, CkptUpdateData::ENDED);
  EXPECT_EQ(sent[0].rc, 0);
  EXPECT_EQ(sent[1].where, "cm");
  EXPECT_EQ(s->ckptInProgress, 0);
  EXPECT_EQ(s->goodCkptTime, 600);
  EXPECT_EQ(s->ckptRequesterPort, -1);
  EXPECT_EQ(s->ckptOrderType, 0);
  EXPECT_NE(s->stepVars().flags & StepVars::RESTART_FROM_CKPT, 0);
  EXPECT_NE(s->flags & Step::USER_HOLD, 0);
  EXPECT_NE(std::string(s->message.c_str()).find("done. "), std::string::npos);
}

// A failed checkpoint (non-zero result) sets no restart flag; a plain order sets no hold.
TEST_F(ScheddCkpt, AFailedEndSetsNoRestartFlag) {
  Step* s = file(1, STATE_RUNNING);
  const std::string id = s->id().c_str();
  order(kOwner, id, CkptParms::CKPT_CONTINUE, 7001);
  report(kStartd, id, CkptUpdateData::STARTED);
  d_->clear();
  report(kStartd, id, CkptUpdateData::FAILED, 17, "it broke");
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, CkptUpdateData::FAILED);
  EXPECT_EQ(sent[0].rc, 17);
  EXPECT_EQ(s->stepVars().flags & StepVars::RESTART_FROM_CKPT, 0);
  EXPECT_EQ(s->flags & Step::USER_HOLD, 0);
  EXPECT_EQ(s->ckptInProgress, 0);
  // The step takes a new order afterwards.
  d_->clear();
  order(kOwner, id, CkptParms::CKPT_CONTINUE, 7003);
  ASSERT_EQ(d_->sent().size(), 1u);
  EXPECT_EQ(d_->sent()[0].number, tx::CkptOrder);
}

// A start failure and an undeliverable order both tell the requester and clear the order, so
// that later orders are taken.
TEST_F(ScheddCkpt, AFailedStartAndAnUndeliverableOrderClearTheOrder) {
  Step* s = file(1, STATE_RUNNING);
  const std::string id = s->id().c_str();
  order(kOwner, id, CkptParms::CKPT_CONTINUE, 7001);
  d_->clear();
  report(kStartd, id, CkptUpdateData::START_FAILED, 0, "no starter");
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, std::string("api:") + kSubmit + ":7001");
  EXPECT_EQ(sent[0].message, "no starter");
  EXPECT_EQ(s->ckptInProgress, 0);
  EXPECT_EQ(s->ckptRequesterPort, -1);

  ScheddCkptParms p;
  p.stepId = id.c_str();
  p.requesterHost = kSubmit;
  p.requesterPort = 7004;
  p.startdHost = kExec;
  s->ckptInProgress = 1;
  s->ckptRequesterPort = 7004;
  d_->clear();
  p.ckptOrderFailure();
  sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, std::string("api:") + kSubmit + ":7004");
  EXPECT_NE(sent[0].message.find("cannot be sent to the Startd on node ex1."), std::string::npos) << sent[0].message;
  EXPECT_EQ(s->ckptInProgress, 0);
  EXPECT_EQ(s->ckptRequesterPort, -1);
}

// A step whose run ends while a requester waits tells it so; nobody waiting, nothing is sent.
TEST_F(ScheddCkpt, AStepEndingWhileARequesterWaitsTellsIt) {
  Step* s = file(1, STATE_RUNNING);
  ScheddStep* ss = d_->findStep(s->id(), "test");
  ASSERT_NE(ss, nullptr);
  d_->tellCkptAPI(ss);
  EXPECT_TRUE(d_->sent().empty());
  s->ckptRequesterHost = kSubmit;
  s->ckptRequesterPort = 7005;
  s->ckptInProgress = 1;
  s->ckptOrderType = CkptParms::CKPT_CONTINUE;
  d_->tellCkptAPI(ss);
  // The ended run's order blocks no order of the next run.
  EXPECT_EQ(s->ckptInProgress, 0);
  EXPECT_EQ(s->ckptOrderType, 0);
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, std::string("api:") + kSubmit + ":7005");
  EXPECT_EQ(sent[0].event, CkptUpdateData::START_FAILED);
  EXPECT_NE(sent[0].message.find("terminated before checkpoint status could be determined."), std::string::npos);
  EXPECT_EQ(s->ckptRequesterPort, -1);
  ss->rel_stepRef("test");
}

// A cut or undecodable order or report changes nothing and gets no answer, and the next
// order for the step is carried out as usual.
TEST_F(ScheddCkpt, CutAndUndecodableRecordsChangeNothing) {
  Step* s = file(1, STATE_RUNNING);
  const std::string id = s->id().c_str();
  const struct {
    const char* what;
    const Sender& who;
    int number;
    bool ended;  // the record is closed (a junk value) rather than cut off mid-way
  } cases[] = {
      {"a cut order", kOwner, tx::CkptOrder, false},
      {"an undecodable order", kOwner, tx::CkptOrder, true},
      {"a cut report", kStartd, tx::CkptUpdate, false},
      {"an undecodable report", kStartd, tx::CkptUpdate, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d_->clear();
    Connection conn(c.who, c.number);
    conn.peer->encode();
    int junk = 7;
    conn.peer->route(junk);
    if (c.ended)
      conn.peer->endofrecord(1);
    else
      shutdown(conn.peer->get_fd(), SHUT_WR);
    Machine* from = Machine::get_machine(c.who.host);
    if (c.number == tx::CkptOrder)
      CommandDriver<ScheddCkptOrderInboundTransaction>::run(*conn.schedd, from, nullptr);
    else
      CommandDriver<ScheddCkptUpdateInboundTransaction>::run(*conn.schedd, from, nullptr);
    from->rel_ref("test");
    EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
    EXPECT_FALSE(conn.answered());
    EXPECT_TRUE(d_->sent().empty());
    EXPECT_EQ(s->ckptInProgress, 0);
    EXPECT_EQ(s->ckptRequesterPort, -1);
    EXPECT_EQ(s->ckptOrderType, 0);
    EXPECT_EQ(s->ckptStartTime, 0);
    EXPECT_EQ(s->stepVars().flags & StepVars::RESTART_FROM_CKPT, 0);
  }
  d_->clear();
  order(kOwner, id, CkptParms::CKPT_CONTINUE, 7001);
  ASSERT_EQ(d_->sent().size(), 1u);
  EXPECT_EQ(d_->sent()[0].number, tx::CkptOrder);
  EXPECT_EQ(s->ckptInProgress, 1);
}

}  // namespace
