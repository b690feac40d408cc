// Checkpoints for a command of another cluster: an order that an inbound schedd of this
// cluster delivers with the command's routing data is answered, when it ends or cannot start,
// by RemoteCkptUpdate (146) to that inbound schedd, never on the requester's own port; a
// user's order cannot send its answer anywhere but to the user. The inbound schedd's 146
// hands the answer to the origin cluster's outbound schedd; a sender that is not a daemon of
// this cluster, or a record it cannot read, gets no answer and sends nothing on.
#include "schedd/RemoteCkptUpdate.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi/files/JobQueue.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/lib/CkptOrder.h"
#include "qvapi/transaction/lib/ParmsStamp.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddCkpt.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

constexpr uid_t kDaemonUid = 4290;
constexpr uid_t kOwnerUid = 4291;
const char* const kExec = "ex1";    // the step's machine
const char* const kInbound = "w2";  // the inbound schedd that delivered the order
constexpr int kPort = 7002;

// Where the schedd sent each report: "api:<host>:<port>" or "146:<host>" with the event.
struct Sent {
  std::string where;
  int event = -1;
  std::string message;
  std::string routedTo;  // a 146 report's origin host and port
};

class RecordingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    drop(tx);
    return 1;
  }
  void queueStartd(Machine*, OutboundTransAction* tx) override { drop(tx); }
  bool queueCkptAnswer(const string& host, int port, OutboundTransAction* tx) override {
    Sent s;
    s.where = "api:" + std::string(host.c_str()) + ":" + std::to_string(port);
    if (auto* u = dynamic_cast<CkptUpdateOutboundTransaction*>(tx)) {
      s.event = u->data()->event;
      s.message = u->data()->message.c_str();
    }
    add(s);
    drop(tx);
    return true;
  }
  void add(const Sent& s) {
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(s);
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
  }
  static void drop(OutboundTransAction* tx) {
    tx->get_ref("test");
    tx->rel_ref("test");
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

std::shared_ptr<Identity> identityOf(uid_t uid, const char* host) {
  auto policy = std::make_shared<SecurityPolicy>();
  policy->adminUid = kDaemonUid;
  policy->localMachine = "w1";
  PeerMachine m;
  m.name = host;
  m.index = 0;
  return std::make_shared<Identity>(uid, uid, m, "127.0.0.1", Transport::Tcp, policy);
}

// Runs one transaction of number from uid on host, whose body the peer writes first; whether
// the schedd answered, and with what.
template <class Tx>
bool converse(int number, uid_t uid, const char* host, const std::function<void(QvStream&)>& body,
              int* answer = nullptr) {
  UnixSocket *a, *b;
  EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
  NetStream schedd(a, true, QvStream::DECODE), peer(b, true, QvStream::ENCODE);
  schedd.setTimeoutMs(5000);
  peer.setTimeoutMs(5000);
  schedd.setIdentity(identityOf(uid, host));
  schedd.setControlWord(static_cast<unsigned>(number));
  peer.encode();
  body(peer);
  peer.endofrecord(1);
  Machine* from = Machine::get_machine(host);
  CommandDriver<Tx>::run(schedd, from, nullptr);
  from->rel_ref("test");
  shutdown(schedd.get_fd(), SHUT_WR);
  peer.decode();
  int v = 0;
  const bool got = peer.route(v) != 0;
  if (answer != nullptr) *answer = v;
  return got;
}

RemoteCmdParms* routing() {
  auto* r = new RemoteCmdParms;
  r->origClusterName = "east";
  r->remoteCluster = "west";
  r->origHostName = "e3";
  r->localOutboundSchedd = "e1";
  r->remoteInboundSchedd = kInbound;
  r->socketPort = 7555;
  return r;
}

class RemoteCkptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    config_ = std::make_unique<ConfigInForce>(std::string("CENTRAL_MANAGER_LIST = cm\n"));
    d_ = std::make_unique<RecordingDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
    CkptOrderInboundTransaction::setStampAuthenticator(&munge_);
    TEST_setRemoteCkptQueue([this](const string& host, RemoteCkptUpdateOutboundTransaction* tx) {
      Sent s;
      s.where = "146:" + std::string(host.c_str());
      s.event = tx->data()->event;
      s.message = tx->data()->message.c_str();
      if (const RemoteCmdParms* r = tx->data()->remoteCmdParms())
        s.routedTo = std::string(r->origHostName.c_str()) + ":" + std::to_string(r->socketPort);
      d_->add(s);
      RecordingDaemon::drop(tx);
      return true;
    });
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
    TEST_setRemoteCkptQueue(nullptr);
    CkptOrderInboundTransaction::setStampAuthenticator(nullptr);
    for (QmJob* j : jobs_) j->rel_ref("test");
    d_.reset();
    config_.reset();
    Machine::TEST_clearRegistry();
  }
  Step* file(int number, int state) {
    QmJob* j = makeJob(number, {{state, 0, {kExec}}});
    jobs_.push_back(j);
    auto* c = new Credential;
    c->userName = userNameOf(kOwnerUid);
    j->setCredential(c);
    Step* st = j->stepList().step(0);
    st->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
    EXPECT_EQ(d_->insertJob(j, 0), 0);
    return st;
  }
  // A checkpoint order for step carrying routing data, from uid on host; stamped as a daemon's.
  void order(uid_t uid, const char* host, const std::string& step) {
    auto* p = new CkptParms(CMD_FROM_DAEMON);
    p->get_ref("test");
    p->stepId = step.c_str();
    p->ckptType = CkptParms::CKPT_CONTINUE;
    p->requesterPort = kPort;
    p->setUserName(userNameOf(kOwnerUid));
    p->setRemoteCmdParms(routing());
    string err;
    EXPECT_EQ(stampParms(*p, tx::CkptOrder, &munge_, err), 0) << err.c_str();
    EXPECT_FALSE(converse<ScheddCkptOrderInboundTransaction>(tx::CkptOrder, uid, host, [&](QvStream& s) {
      s.route(p);
    })) << "an order is answered by a report only";
    p->rel_ref("test");
    EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
  }
  void endReport(const std::string& step) {
    converse<ScheddCkptUpdateInboundTransaction>(tx::CkptUpdate, kDaemonUid, kExec, [&](QvStream& s) {
      auto* u = new CkptUpdateData;
      u->get_ref("test");
      u->stepId = step.c_str();
      u->event = CkptUpdateData::ENDED;
      u->message = "done\n";
      u->startTime = 500;
      u->endTime = 600;
      s.route(u);
      u->rel_ref("test");
    });
  }

  MungeAuthenticator munge_;
  ScratchDir spool_;
  std::unique_ptr<ConfigInForce> config_;
  std::unique_ptr<RecordingDaemon> d_;
  std::vector<QmJob*> jobs_;
};

TEST_F(RemoteCkptTest, AnOrderFromAnotherClusterIsAnsweredThroughTheInboundSchedd) {
  Step* st = file(1, STATE_RUNNING);
  const std::string id = st->id().c_str();
  order(kDaemonUid, kInbound, id);
  ASSERT_NE(st->ckptRemoteParms(), nullptr);
  EXPECT_STREQ(st->ckptRemoteParms()->remoteInboundSchedd.c_str(), kInbound);
  d_->clear();
  endReport(id);
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, std::string("146:") + kInbound);
  EXPECT_EQ(sent[0].event, CkptUpdateData::ENDED);
  EXPECT_EQ(sent[0].routedTo, "e3:7555");
  EXPECT_EQ(st->ckptRemoteParms(), nullptr) << "the order has had its answer";
  EXPECT_EQ(st->ckptRequesterPort, -1);
}

// A refusal of such an order (the step is not running) goes back the same way.
TEST_F(RemoteCkptTest, ARefusedRemoteOrderIsReportedThroughTheInboundSchedd) {
  Step* st = file(1, STATE_IDLE);
  order(kDaemonUid, kInbound, st->id().c_str());
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, std::string("146:") + kInbound);
  EXPECT_EQ(sent[0].event, CkptUpdateData::START_FAILED);
  EXPECT_NE(sent[0].message.find("is ignored because the job step is not running"), std::string::npos)
      << sent[0].message;
  EXPECT_EQ(st->ckptRemoteParms(), nullptr) << "the refusal gives the step back what it had";
}

// A user's own order may not name another cluster's command: the answer goes to the user.
TEST_F(RemoteCkptTest, AUsersOrderCannotRouteItsAnswerElsewhere) {
  Step* st = file(1, STATE_RUNNING);
  const std::string id = st->id().c_str();
  order(kOwnerUid, "alpha", id);
  EXPECT_EQ(st->ckptRemoteParms(), nullptr);
  d_->clear();
  endReport(id);
  std::vector<Sent> sent = d_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].where, "api:alpha:" + std::to_string(kPort));
}

// The inbound schedd's 146: acknowledged and handed to the origin cluster's outbound schedd
// with the routing data's host and port; refused senders and unreadable records get nothing.
TEST(ScheddRemoteCkptUpdateInbound, HandsTheReportToTheOriginClustersOutboundSchedd) {
  Machine::TEST_clearRegistry();
  struct Return {
    std::string cluster, host, desthost, messages;
    int port, event, cmd;
  };
  std::mutex mu;
  std::vector<Return> returns;
  ScheddRemoteCkptUpdateInboundTransaction::TEST_setReturnSink(
      [&](ReturnData* rd, const string& cluster, const string& host) {
        auto* c = dynamic_cast<CkptReturnData*>(rd);
        std::lock_guard<std::mutex> g(mu);
        returns.push_back({cluster.c_str(), host.c_str(), rd->desthostname.c_str(), rd->messages.c_str(),
                           rd->socketport, c != nullptr ? c->event : -1, rd->cmd});
        return 0;
      });
  auto report = [](bool routed) {
    return [routed](QvStream& s) {
      auto* u = new CkptUpdateData;
      u->get_ref("test");
      u->stepId = "e1.4.0";
      u->event = CkptUpdateData::ENDED;
      u->message = "checkpointed\n";
      if (routed) u->setRemoteCmdParms(routing());
      s.route(u);
      u->rel_ref("test");
    };
  };
  struct Row {
    const char* what;
    uid_t uid;
    std::function<void(QvStream&)> body;
    bool answered;
    size_t returns;
  } rows[] = {
      {"a user of this cluster", kOwnerUid, report(true), false, 0},
      {"a cut record", kDaemonUid, [](QvStream&) {}, false, 0},
      {"an integer where the report belongs", kDaemonUid,
       [](QvStream& s) {
         int v = 3;
         s.route(v);
       },
       false, 0},
      {"a report without routing data", kDaemonUid, report(false), true, 0},
      {"the step's schedd", kDaemonUid, report(true), true, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int answer = 0;
    EXPECT_EQ(converse<ScheddRemoteCkptUpdateInboundTransaction>(tx::RemoteCkptUpdate, r.uid, "w3", r.body, &answer),
              r.answered);
    if (r.answered) {
      EXPECT_EQ(answer, 1);
    }
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(returns.size(), r.returns);
  }
  ScheddRemoteCkptUpdateInboundTransaction::TEST_setReturnSink(nullptr);
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_EQ(returns[0].cluster, "east");
  EXPECT_EQ(returns[0].host, "e1");
  EXPECT_EQ(returns[0].desthost, "e3");
  EXPECT_EQ(returns[0].port, 7555);
  EXPECT_EQ(returns[0].event, CkptUpdateData::ENDED);
  EXPECT_EQ(returns[0].cmd, tx::CkptOrder);
  EXPECT_EQ(returns[0].messages,
            "checkpointed\nThe remote Schedd e1 is returning a CkptUpdate to the local outbound Schedd.\n");
  Machine::TEST_clearRegistry();
}

// The routing data waits with the step in the job queue: a schedd that restarts while the
// checkpoint runs still answers the other cluster's command; a step without it stores none.
TEST(RemoteCkptRouting, TheStepsRoutingDataSurvivesTheJobQueue) {
  ScratchDir dir;
  QmJob* routed = makeJob(3, {{STATE_RUNNING}});
  routed->stepList().step(0)->setCkptRemoteParms(routing());
  QmJob* plain = makeJob(4, {{STATE_RUNNING}});
  {
    JobQueue q((dir / "job_queue").c_str());
    ASSERT_EQ(q.store(routed, 1), 0);
    ASSERT_EQ(q.store(plain, 1), 0);
  }
  routed->rel_ref("test");
  plain->rel_ref("test");
  JobQueue q((dir / "job_queue").c_str());
  Job* back = q.fetch(3);
  ASSERT_NE(back, nullptr);
  const RemoteCmdParms* r = back->stepList().step(0)->ckptRemoteParms();
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->remoteInboundSchedd.c_str(), kInbound);
  EXPECT_STREQ(r->origHostName.c_str(), "e3");
  EXPECT_EQ(r->socketPort, 7555);
  back->rel_ref("test");
  Job* none = q.fetch(4);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->stepList().step(0)->ckptRemoteParms(), nullptr);
  none->rel_ref("test");
}

}  // namespace
