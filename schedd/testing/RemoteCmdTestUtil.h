// Test helpers for the remote user commands and queries: scripted peers on loopback that read
// one routed parameter record and answer as a test says (an inbound schedd, a central manager,
// a schedd of the cluster), a record of every answer the schedd sent to a waiting command, and
// a machine queue run that waits for a transaction to end.
//
// Test-only. Thread safety: the records are kept under their own lock; the fakes serve each
// connection on its own thread.
#ifndef QV_SCHEDD_TESTING_REMOTECMDTESTUTIL_H
#define QV_SCHEDD_TESTING_REMOTECMDTESTUTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/process/ServeTlsConnection.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/Tls.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/lib/ParmsStamp.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "schedd/RemoteParmsTransaction.h"

namespace remote_test {

// One request a fake read.
struct Request {
  int fake = 0;
  int number = 0;         // the transaction number it came under
  int subType = -1;       // the record's sub_type; -1 when it did not decode
  int commandNumber = 0;  // the record's command number
  std::string user;
  int uid = -1;
  size_t stampWords = 0;
  // Whether the stamp is the HMAC of the TLS session the record came on (false off TLS).
  bool sessionStamp = false;
  int queryNumber = -1;
  std::string remoteInbound;
};

// What a fake answers after reading a request: writes on s and returns true, or returns false
// to close the connection without an answer (so does a fake without a reply). parms is the
// decoded record (null when it did not decode).
using Reply = std::function<bool(int fake, int number, QvStream& s, CmdParms* parms)>;

struct Peers {
  Mutex mu;
  CondVar cv{&mu};
  std::vector<Request> requests GUARDED_BY(mu);
  Reply reply GUARDED_BY(mu);

  void clear() {
    MutexLock g(mu);
    requests.clear();
    reply = nullptr;
  }
  void setReply(Reply r) {
    MutexLock g(mu);
    reply = std::move(r);
  }
  std::vector<Request> seen() {
    MutexLock g(mu);
    return requests;
  }
  bool awaitRequests(size_t n) {
    MutexLock g(mu);
    return cv.waitFor(std::chrono::seconds(20), [&]() REQUIRES(mu) { return requests.size() >= n; });
  }
};

inline Peers& peers() {
  static Peers p;
  return p;
}

template <int Id>
class ScriptedPeer : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    QvStream& s = *stream_;
    s.decode();
    ElementPtr e = Element::route_decode(s);
    CmdParms* p = element_cast<CmdParms>(e).release();
    if (p != nullptr) p->get_ref("test");
    Request r;
    r.fake = Id;
    r.number = static_cast<int>(s.controlWord() & 0x00FFFFFF);
    if (p != nullptr) {
      r.subType = p->sub_type();
      r.commandNumber = p->commandNumber;
      r.user = p->getUserName().c_str();
      r.uid = p->getUid();
      r.stampWords = p->stamp.size();
      string why;
      r.sessionStamp = verifyParmsStampTls(*p, r.number, SslFileDesc::sessionOf(&s), why) == 0;
      if (p->remoteCmdParms() != nullptr) {
        r.queryNumber = p->remoteCmdParms()->queryNumber;
        r.remoteInbound = p->remoteCmdParms()->remoteInboundSchedd.c_str();
      }
    }
    s.skiprecord();
    Reply reply;
    {
      MutexLock g(peers().mu);
      reply = peers().reply;
    }
    const bool answered = reply ? reply(Id, r.number, s, p) : false;
    {
      MutexLock g(peers().mu);
      peers().requests.push_back(r);
      peers().cv.signalAll();
    }
    if (p != nullptr) p->rel_ref("test");
    status_ = answered ? 1 : 0;
  }
};

// A scripted peer serving the given transaction numbers on 127.0.0.1; with tls, as a gateway
// of another cluster over mutual TLS with those credentials (not owned).
template <int Id>
class FakePeer {
 public:
  explicit FakePeer(const std::vector<int>& numbers, SslSecurity* tls = nullptr) : server(false) {
    if (tls != nullptr)
      server.serve = [tls](FileDesc* c, const ConnectionContext& ctx) {
        return serveTlsConnection(c, tls, "test", ctx);
      };
    for (int n : numbers) server.table.set(n, "Scripted", &CommandDriver<ScriptedPeer<Id>>::run);
    server.start();
  }
  int port() const { return server.port; }
  tx_test::TestServer server;
};

// A Gridframe machine as an answer's test sees it: "name bps switches wires partitions".
inline std::string gfMachineSummary(GfMachine& m) {
  return std::string(m.name.c_str()) + " " + std::to_string(m.bps.count()) + " " + std::to_string(m.switches.count()) +
         " " + std::to_string(m.wires.count()) + " " + std::to_string(m.partitions.count());
}

// The answers the schedd sent, copied out of what it handed to the senders.
struct CmdAnswer {
  int returnType, dataType, command, rc;
  std::string text;
  std::string origHost;
  int port;
};
struct DataAnswer {
  int subType, rc, cmd, flags, socketport, records;
  std::string messages, desthost, cluster, host;
  std::vector<int> ints;
  std::vector<std::string> strings;
};

class Answers {
 public:
  Answers() {
    RemoteAnswerHooks h;
    h.cmd = [this](const RemoteCmdParms& r, int returnType, int dataType, int command, int rc, const string& text) {
      MutexLock g(mu_);
      cmds_.push_back({returnType, dataType, command, rc, text.c_str(), r.origHostName.c_str(), r.socketPort});
      cv_.signalAll();
      return 0;
    };
    h.data = [this](ReturnData* rd, const string& cluster, const string& host) {
      DataAnswer a{rd->sub_type(),
                   rd->rc,
                   rd->cmd,
                   rd->flags,
                   rd->socketport,
                   0,
                   rd->messages.c_str(),
                   rd->desthostname.c_str(),
                   cluster.c_str(),
                   host.c_str(),
                   {},
                   {}};
      if (auto* rec = dynamic_cast<QJobReturnData*>(rd)) a.records = rec->records.count();
      if (auto* rec = dynamic_cast<QmachineReturnData*>(rd)) a.records = rec->records.count();
      if (auto* rec = dynamic_cast<QclusterReturnData*>(rd)) a.records = rec->records.count();
      if (auto* rec = dynamic_cast<QMclusterReturnData*>(rd)) a.records = rec->records.count();
      if (auto* rec = dynamic_cast<QgfReturnData*>(rd)) {
        a.records = rec->records.count();
        for (Context* c : rec->records)
          if (auto* m = dynamic_cast<GfMachine*>(c)) a.strings.push_back(gfMachineSummary(*m));
      }
      if (auto* m = dynamic_cast<ModifyReturnData*>(rd)) {
        a.ints = m->results;
        for (const string& t : m->texts) a.strings.push_back(t.c_str());
      }
      if (auto* c = dynamic_cast<QclassReturnData*>(rd)) {
        a.ints = c->maxSlots;
        for (const string& t : c->classNames) a.strings.push_back(t.c_str());
        for (const string& t : c->localClassNames) a.strings.push_back("local:" + std::string(t.c_str()));
      }
      MutexLock g(mu_);
      data_.push_back(a);
      cv_.signalAll();
      return 0;
    };
    TEST_setRemoteAnswerHooks(h);
  }
  ~Answers() { TEST_setRemoteAnswerHooks(RemoteAnswerHooks()); }
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;

  // Waits until n answers of either kind have come.
  bool await(size_t n) {
    MutexLock g(mu_);
    return cv_.waitFor(std::chrono::seconds(20), [&]() REQUIRES(mu_) { return cmds_.size() + data_.size() >= n; });
  }
  std::vector<CmdAnswer> cmds() {
    MutexLock g(mu_);
    return cmds_;
  }
  std::vector<DataAnswer> data() {
    MutexLock g(mu_);
    return data_;
  }
  size_t count() {
    MutexLock g(mu_);
    return cmds_.size() + data_.size();
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  std::vector<CmdAnswer> cmds_ GUARDED_BY(mu_);
  std::vector<DataAnswer> data_ GUARDED_BY(mu_);
};

// Machine queues that speak as a schedd with a MUNGE credential and retry at once.
class QueueSettings {
 public:
  QueueSettings() : saved_(MachineQueue::settings()) {
    MachineQueueSettings s = saved_;
    s.authenticator = &munge_;
    s.senderCode = kOriginSchedd;
    s.senderHost = "localhost";
    s.localHost = "localhost";
    s.connectTimeoutMs = 5000;
    s.retryDelayMs = 1;
    s.retryMaxMs = 2;
    MachineQueue::setSettings(s);
  }
  ~QueueSettings() { MachineQueue::setSettings(saved_); }
  MungeAuthenticator& munge() { return munge_; }

 private:
  MungeAuthenticator munge_;
  MachineQueueSettings saved_;
};

// A queue to 127.0.0.1:port that tx is put on; deleted when it goes out of scope. With tls, it
// connects by mutual TLS with those credentials (not owned), expecting cluster.
class LoopbackQueue {
 public:
  explicit LoopbackQueue(int port, SslSecurity* tls = nullptr, const char* cluster = "")
      : q_(new MachineQueue("127.0.0.1", port, "test", SOCKET_STREAM)) {
    if (tls != nullptr) q_->useTls(tls, cluster);
  }
  ~LoopbackQueue() { q_->deleteQueue(); }
  int put(OutboundTransAction* tx) { return q_->enQueue(tx, nullptr); }

 private:
  MachineQueue* q_;
};

// The gateway credentials of two clusters that trust each other: east (this side) and west.
class GatewayPair {
 public:
  GatewayPair() {
    certs.make("east");
    certs.make("west");
    EXPECT_EQ(east.initializeSsl(certs.cert("east").c_str(), certs.key("east").c_str()), 0);
    EXPECT_EQ(west.initializeSsl(certs.cert("west").c_str(), certs.key("west").c_str()), 0);
    east.setTrustedClusters({{"west", {west.ownFingerprint()}, {}}});
    west.setTrustedClusters({{"east", {east.ownFingerprint()}, {}}});
  }
  qv_test::CertDir certs;
  SslSecurity east, west;
};

// A parameter record of class P with routing data: the command typed on host "e1" of "east"
// (waiting on port 4711) for cluster "west", taken by the outbound schedd "e1".
template <class P>
P* remoteParms(const char* user = "qvtest") {
  auto* p = new P(CMD_FROM_USER);
  p->get_ref("test");
  auto* r = new RemoteCmdParms();
  r->origClusterName = "east";
  r->remoteCluster = "west";
  r->origHostName = "e1";
  r->localOutboundSchedd = "e1";
  r->socketPort = 4711;
  p->setRemoteCmdParms(r);
  p->setUserName(user);
  p->setUid(4242);
  return p;
}

}  // namespace remote_test

#endif
