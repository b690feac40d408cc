// TLS on a listener of the process framework (mode 4): a client whose certificate is pinned
// for its cluster is served, transaction after transaction, and named as that cluster; every
// other client is refused before any entry runs. Certificates are made by the test.
#include "qvapi/process/ServeTlsConnection.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "qvapi/process/testing/ListenerTestUtil.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Tls.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/MachineQueue.h"

namespace {

using namespace listen_test;

using qv_test::CertDir;

// The client end: TLS (or plain TCP when tls is null), record A, one record B and request per
// value, each answer read back, then the end of transmission. Returns the answers received.
std::vector<int> converse(int port, SslSecurity* tls, const std::vector<int>& values) {
  std::vector<int> answers;
  FileDesc* raw = FileDesc::connect("127.0.0.1", port, 5000);
  if (raw == nullptr) return answers;
  FileDesc* conn = raw;
  if (tls != nullptr) {
    string why;
    std::unique_ptr<SslFileDesc> c = tls->connect(raw->fd(), why, 5000);
    if (c == nullptr) {
      delete raw;
      return answers;
    }
    raw->detach();
    delete raw;
    conn = c.release();
  }
  AuthRecord rec;
  rec.senderCode = kSenderSchedd;
  rec.senderHost = "gw.other.example";
  Bytes a;
  if (rec.encodeMarked(a) < 0 || conn->write(a.data(), static_cast<int>(a.size()), 5000) < 0) {
    delete conn;
    return answers;
  }
  NetRecordStream s(conn, true, QvStream::ENCODE);
  s.setTimeoutMs(5000);
  for (int v : values) {
    s.encode();
    int word = kRecord;
    int value = v;
    int ack = 0;
    if (!s.route(word) || !s.endofrecord(1) || !s.route(value) || !s.endofrecord(1) || !recv_ack(s, ack))
      return answers;
    answers.push_back(ack);
  }
  s.encode();
  int eot = 0;
  s.route(eot);
  s.endofrecord(1);
  return answers;
}

class TlsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs.make("gw1");
    certs.make("gw2");
    certs.make("rogue");
    ASSERT_EQ(local.initializeSsl(certs.cert("gw1").c_str(), certs.key("gw1").c_str()), 0);
    ASSERT_EQ(remote.initializeSsl(certs.cert("gw2").c_str(), certs.key("gw2").c_str()), 0);
    ASSERT_EQ(rogue.initializeSsl(certs.cert("rogue").c_str(), certs.key("rogue").c_str()), 0);
    local.setTrustedClusters({{"c2", {remote.ownFingerprint()}, {}}});
    remote.setTrustedClusters({{"c1", {local.ownFingerprint()}, {}}});
    rogue.setTrustedClusters({{"c1", {local.ownFingerprint()}, {}}});
  }
  // A TLS listener on an ephemeral loopback port of p.
  int listenTls(ServingProcess& p, InetListenInfo& info) {
    p.setListenHost("127.0.0.1");
    EXPECT_EQ(p.startStreamConnectionThread(&info), 0);
    return info.port();
  }

  CertDir certs;
  SslSecurity local, remote, rogue;
};

TEST_F(TlsListenerTest, APinnedPeerIsServedAsItsClusterOverOneConnection) {
  InetListenInfo info(-1, InetListenInfo::MODE_SSL);  // outlives the process's listener
  ServingProcess p;
  p.setSslSecurity(&local);
  int port = listenTls(p, info);
  EXPECT_EQ(converse(port, &remote, {7, 41}), (std::vector<int>{8, 42}));
  EXPECT_EQ(p.awaitServed(1), std::vector<int>{2});
  std::vector<Seen::Run> runs = p.log.snapshot();
  ASSERT_EQ(runs.size(), 2u);
  for (const Seen::Run& r : runs) {
    EXPECT_EQ(r.cluster, "c2");
    EXPECT_EQ(r.transport, Transport::Tls);
    EXPECT_FALSE(r.daemon);  // a gateway of another cluster is never one of our daemons
  }
}

TEST_F(TlsListenerTest, EveryOtherPeerIsRefusedBeforeAnythingRuns) {
  SslSecurity noCertificate;
  struct Case {
    const char* what;
    SslSecurity* server;  // the listener's TLS credentials (null: none configured)
    SslSecurity* client;  // null: a plain TCP client
    const char* logged;
  } cases[] = {
      {"unpinned certificate", &local, &rogue, "is not trusted"},
      {"plain client on the TLS port", &local, nullptr, "TLS handshake failed"},
      {"no TLS configured", nullptr, &remote, "no TLS certificate is configured"},
      {"TLS without a certificate", &noCertificate, &remote, "no TLS certificate is configured"},
  };
  for (const Case& c : cases) {
    tx_test::LogCapture capture;
    InetListenInfo info(-1, InetListenInfo::MODE_SSL);
    ServingProcess p;
    p.setSslSecurity(c.server);
    int port = listenTls(p, info);
    EXPECT_TRUE(converse(port, c.client, {1}).empty()) << c.what;
    EXPECT_EQ(p.awaitServed(1), std::vector<int>{-1}) << c.what;
    EXPECT_TRUE(p.log.snapshot().empty()) << c.what;
    EXPECT_EQ(capture.count("qvtestd: authentication failed from 127.0.0.1"), 1) << c.what;
    EXPECT_EQ(capture.count(c.logged), 1) << c.what;
  }
}

// Transaction 80 on a machine queue: sends its value and keeps the answer; a failed attempt
// gives up at once and is counted.
class RecordTx : public OutboundTransAction {
 public:
  RecordTx(int v, Mutex* mu, CondVar* cv, int* answer, int* failures)
      : OutboundTransAction(kRecord, SOCKET_STREAM), v_(v), mu_(mu), cv_(cv), answer_(answer), failures_(failures) {}
  void do_command() override {
    stream_->encode();
    int v = v_;
    int ack = 0;
    status_ = stream_->route(v) && stream_->endofrecord(1) && recv_ack(*stream_, ack);
    if (!status_) return;
    MutexLock g(*mu_);
    *answer_ = ack;
    cv_->signalAll();
  }
  int reInit(int) override {
    MutexLock g(*mu_);
    ++*failures_;
    cv_->signalAll();
    return 0;
  }

 private:
  int v_;
  Mutex* mu_;
  CondVar* cv_;
  int* answer_;
  int* failures_;
};

// The connecting end of a gateway: a queue made TLS shakes hands, checks that the listener is
// of the cluster it expects (from one of its addresses) and speaks the transactions over TLS.
TEST_F(TlsListenerTest, ATlsMachineQueueReachesOnlyTheClusterItExpects) {
  struct Row {
    const char* what;
    SslSecurity* client;
    const char* expected;
    std::vector<string> addresses;  // the listener's cluster's gateway addresses, as the client knows them
    bool served;
  } rows[] = {
      {"pinned listener of the expected cluster", &remote, "c1", {}, true},
      {"from one of its gateway addresses", &remote, "c1", {"127.0.0.1"}, true},
      {"listener of another cluster than expected", &remote, "c3", {}, false},
      {"listener at an address that is no gateway", &remote, "c1", {"192.0.2.1"}, false},
      {"client the listener does not trust", &rogue, "c1", {}, false},
  };
  for (const Row& r : rows) {
    r.client->setTrustedClusters({{"c1", {local.ownFingerprint()}, r.addresses}});
    tx_test::QueueSettingsScope settings(nullptr);  // TLS needs no authentication service
    InetListenInfo info(-1, InetListenInfo::MODE_SSL);
    ServingProcess p;
    p.setSslSecurity(&local);
    int port = listenTls(p, info);
    auto* q = new MachineQueue("127.0.0.1", port, "InterClusterSchedd", SOCKET_STREAM);
    q->useTls(r.client, r.expected);
    EXPECT_TRUE(q->usesTls());
    Mutex mu;
    CondVar cv(&mu);
    int answer = 0, failures = 0;
    EXPECT_EQ(q->enQueue(new RecordTx(6, &mu, &cv, &answer, &failures), nullptr), 0);
    {
      MutexLock lk(mu);
      EXPECT_TRUE(cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(mu) { return answer != 0 || failures != 0; }))
          << r.what;
      EXPECT_EQ(answer, r.served ? 7 : 0) << r.what;
      EXPECT_EQ(failures, r.served ? 0 : 1) << r.what;
    }
    q->stopAndWait(10000);
    q->deleteQueue();
    std::vector<Seen::Run> runs = p.log.snapshot();
    ASSERT_EQ(runs.size(), r.served ? 1u : 0u) << r.what;
    if (r.served) {
      EXPECT_EQ(runs[0].cluster, "c2") << r.what;
      EXPECT_EQ(runs[0].transport, Transport::Tls) << r.what;
    }
  }
  remote.setTrustedClusters({{"c1", {local.ownFingerprint()}, {}}});
  rogue.setTrustedClusters({{"c1", {local.ownFingerprint()}, {}}});
}

// The same listener, in mode 0, is the ordinary authenticated port: a TLS client cannot talk
// its way in there either.
TEST_F(TlsListenerTest, APlainListenerDoesNotSpeakTls) {
  InetListenInfo info(-1, InetListenInfo::MODE_STATUS);
  ServingProcess p;
  p.setSslSecurity(&local);
  int port = listenTls(p, info);
  EXPECT_TRUE(converse(port, &remote, {1}).empty());
  EXPECT_EQ(p.awaitServed(1), std::vector<int>{-1});
  EXPECT_TRUE(p.log.snapshot().empty());
}

}  // namespace
