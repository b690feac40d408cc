// RemoteCmd (135) on the origin cluster's schedd, served on loopback with MUNGE: the command's
// acknowledgement, the record handed on as 142 to the named cluster's first inbound schedd (the
// requester and the origin as this schedd knows them, never as the record claims), and the
// answers when the named cluster cannot be reached from here.
#include "schedd/RemoteCmdInbound.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddGateway.h"
#include "schedd/testing/RemoteCmdTestUtil.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/testing/TwoGateways.h"

namespace {

using remote_test::Answers;
using remote_test::gatewayCertificate;
using remote_test::gatewaySchedd;
using remote_test::LoopbackQueue;
using remote_test::LoopbackResolver;
using remote_test::QueueSettings;
using remote_test::remoteParms;
using remote_test::writeGatewayFiles;
using schedd_test::ConfigInForce;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

// One 135 as a command sends it: a record, or an int where the record should be; notes the
// acknowledgement (kNone when none came).
class ScriptedRemoteCmd : public OutboundTransAction {
 public:
  static constexpr int kNone = -99;
  explicit ScriptedRemoteCmd(CmdParms* p) : OutboundTransAction(tx::RemoteCmd, SOCKET_STREAM), p_(p) {}
  ~ScriptedRemoteCmd() override {
    if (p_ != nullptr) p_->rel_ref("test");
  }
  void do_command() override {
    QvStream& s = *stream_;
    s.encode();
    bool sent;
    if (p_ != nullptr) {
      RouteWordScope scope(s, routeFlag());
      Element* e = p_;
      sent = s.route(e);
    } else {
      int junk = 0x51565831;
      sent = s.route(junk);
    }
    int a = kNone;
    if (!(sent && s.endofrecord(1) && recv_ack(s, a))) a = kNone;
    ack.store(a);
    status_ = 1;  // one attempt
  }
  std::atomic<int> ack{-100};

 private:
  CmdParms* p_;
};

// What the 135 handler handed on as 142.
struct Forwarded {
  std::string machine, cluster;
  int commandNumber;
  std::string user;
  int uid;
  std::string origCluster, outbound, remote;
};

class RemoteCmdInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    writeGatewayFiles(dir, certs, {"east"});
    certs.make("west");
    std::filesystem::copy_file(certs.cert("west"), dir / "west.pem");
    std::filesystem::create_directory(dir / "spool");
    const std::string common = "    multicluster_security = SSL\n    secure_schedd_port = 9643\n";
    writeFile(dir / "admin",
              "east: type = cluster\n    local = true\n    inbound_hosts = e1\n    outbound_hosts = e1\n" + common +
                  "    cluster_certificate = " + gatewayCertificate(dir, "east") +
                  "\nwest: type = cluster\n    inbound_hosts = w1 w2\n    outbound_hosts = w1\n" + common +
                  "    cluster_certificate = " + (dir / "west.pem") +
                  "\nnorth: type = cluster\n    outbound_hosts = n1\n" + common +
                  "    cluster_certificate = " + (dir / "west.pem") + "\n");
    config = std::make_unique<ConfigInForce>("ADMIN_FILE = " + (dir / "admin") + "\nMULTICLUSTER = true\n");
    ASSERT_TRUE(config->loaded());
    daemon = gatewaySchedd("e1", dir / "spool", false);
    LoopbackResolver loopback;
    ASSERT_EQ(daemon->gateway().configure(QvConfig::this_cluster, "e1", loopback), 0);
    RemoteCmdOutboundTransaction::TEST_setQueue([this](Machine* m, const char* cluster, OutboundTransAction* tx) {
      tx->get_ref("test");
      auto* f = dynamic_cast<RemoteCmdOutboundTransaction*>(tx);
      const RemoteCmdParms& r = f->routing();
      CmdParms* p = f->parms();
      const int rc = refuseFirst && std::string(m->name().c_str()) == "w1" ? -1 : 0;
      forwarded.push_back({m->name().c_str(), cluster, p->commandNumber, p->getUserName().c_str(), p->getUid(),
                           r.origClusterName.c_str(), r.localOutboundSchedd.c_str(), r.remoteCluster.c_str()});
      tx->rel_ref("test");
      return rc;
    });
    server.table.set(tx::RemoteCmd, "RemoteCmd", &CommandDriver<RemoteCmdInboundTransaction>::run);
    server.start();
  }
  void TearDown() override {
    RemoteCmdOutboundTransaction::TEST_setQueue(nullptr);
    server.stop();
    daemon.reset();
    for (const char* m : {"w1", "w2"})
      if (Machine* machine = Machine::find_machine(m)) {
        Machine::remove_machine(m);
        machine->rel_ref("test");
      }
    setOfficialHostname(nullptr);
  }

  // Sends p (null: an undecodable record) as 135 and returns the acknowledgement.
  int send(CmdParms* p) {
    auto* tx = new ScriptedRemoteCmd(p);
    tx->get_ref("test");
    {
      LoopbackQueue q(server.port);
      EXPECT_EQ(q.put(tx), 0);
      EXPECT_TRUE(tx_test::waitFor([&] { return !tx->isQueued(); }, 20000));
    }
    const int ack = tx->ack.load();
    tx->rel_ref("test");
    return ack;
  }

  ScratchDir dir;
  qv_test::CertDir certs;
  std::unique_ptr<ConfigInForce> config;
  std::unique_ptr<QmDaemon> daemon;
  QueueSettings settings;
  Answers answers;
  tx_test::TestServer server{false};
  std::vector<Forwarded> forwarded;
  bool refuseFirst = false;
};

// The record goes on as 142 for the first inbound schedd of west: command number 142, the
// connection's user, this cluster and this schedd, whatever the record claimed.
TEST_F(RemoteCmdInboundTest, TheCommandGoesOnAs142WithTheConnectionsUserAndThisCluster) {
  auto* p = remoteParms<QvCancelParms>("mallory");
  p->setUid(7);
  p->remoteCmdParms()->origClusterName = "elsewhere";
  p->remoteCmdParms()->localOutboundSchedd = "x9";
  EXPECT_EQ(send(p), 0);
  ASSERT_EQ(forwarded.size(), 1u);
  const Forwarded& f = forwarded[0];
  EXPECT_EQ(f.machine, "w1");
  EXPECT_EQ(f.cluster, "west");
  EXPECT_EQ(f.commandNumber, tx::ScheddRemoteCmd);
  EXPECT_EQ(f.user, "root") << "MUNGE's user, not the claimed one";
  EXPECT_EQ(f.uid, 0);
  EXPECT_EQ(f.origCluster, "east");
  EXPECT_EQ(f.outbound, "e1");
  EXPECT_EQ(answers.count(), 0u) << "the answer comes from the other cluster";
}

// When the first inbound schedd has no queue from here, the next one is taken.
TEST_F(RemoteCmdInboundTest, AFirstInboundScheddWithoutAQueueIsPassedOver) {
  refuseFirst = true;
  EXPECT_EQ(send(remoteParms<QvCancelParms>()), 0);
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0].machine, "w1");
  EXPECT_EQ(forwarded[1].machine, "w2");
  EXPECT_EQ(answers.count(), 0u);
}

// Named clusters that cannot be reached are answered straight to the command (command -9,
// status -2); a record that cannot be read gets -1 and nothing else happens.
TEST_F(RemoteCmdInboundTest, UnreachableClustersAndUnreadableRecordsAreAnswered) {
  struct Row {
    const char* what;
    const char* cluster;  // null: no record; "": a record without routing data
    int ack;
    const char* answer;  // "" none
  } rows[] = {
      {"an unknown cluster", "nowhere", 0, "nowhere"},
      {"a cluster without inbound_hosts", "north", 0,
       "RemoteCmd: 2512-259 No inbound_hosts are configured for the remote cluster \"north\".\n"},
      {"an undecodable record", nullptr, -1, ""},
      {"a record without routing data", "", -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = answers.count();
    CmdParms* p = nullptr;
    if (r.cluster != nullptr && r.cluster[0] != '\0') {
      p = remoteParms<QvCancelParms>();
      p->remoteCmdParms()->remoteCluster = r.cluster;
    } else if (r.cluster != nullptr) {
      p = new QvCancelParms(CMD_FROM_USER);
      p->get_ref("test");
    }
    EXPECT_EQ(send(p), r.ack);
    EXPECT_TRUE(forwarded.empty());
    if (r.answer[0] == '\0') {
      EXPECT_EQ(answers.count(), before);
      continue;
    }
    ASSERT_TRUE(answers.await(before + 1));
    const auto a = answers.cmds().back();
    EXPECT_EQ(a.returnType, RETURN_DIRECT);
    EXPECT_EQ(a.dataType, RETURN_OUTCOME);
    EXPECT_EQ(a.command, -9);
    EXPECT_EQ(a.rc, -2);
    EXPECT_NE(a.text.find(r.answer), std::string::npos) << a.text;
    EXPECT_EQ(a.port, 4711) << "to the port the command waits on";
  }
  // The handler went on after each of them.
  EXPECT_EQ(send(remoteParms<QvCancelParms>()), 0);
  EXPECT_EQ(forwarded.size(), 1u);
}

}  // namespace
