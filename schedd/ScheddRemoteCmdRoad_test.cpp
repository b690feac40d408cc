// ScheddRemoteCmd (142) between two schedd ends on loopback: east's outbound schedd forwards a
// command over mutual TLS to west's gateway, whose real handler acknowledges it and hands it to
// a scripted central manager of west; records that west must not act on are answered as the
// handler's acknowledgements say, and west goes on.
#include "schedd/ScheddRemoteCmdInbound.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/Tls.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/lib/ParmsStamp.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteCmdInbound.h"
#include "schedd/ScheddGateway.h"
#include "schedd/testing/RemoteCmdTestUtil.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/testing/TwoGateways.h"
#include "tests/common/FreePort.h"

namespace {

using remote_test::Answers;
using remote_test::FakePeer;
using remote_test::gatewayCertificate;
using remote_test::gatewaySchedd;
using remote_test::gatewayStanza;
using remote_test::listenAsGateway;
using remote_test::LoopbackResolver;
using remote_test::peers;
using remote_test::QueueSettings;
using remote_test::remoteParms;
using remote_test::writeGatewayFiles;
using schedd_test::ConfigInForce;
using schedd_test::LogCapture;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

// How a script stamps its record before it sends it.
enum class StampAs {
  Session,             // the HMAC of the connection it goes out on, as the real sender does
  SessionThenChanged,  // so, then the user name is changed
  OtherSession,        // the HMAC of another session between the same two gateways
  Credential,          // a MUNGE credential, as stamps within a cluster are
  None,                // no stamp (command number 142 all the same)
};

// One 142 as a script sends it; notes the acknowledgement (kNone when none came, in two
// attempts) and why a stamp could not be made.
class Scripted142 : public OutboundTransAction {
 public:
  static constexpr int kNone = -99;
  explicit Scripted142(CmdParms* p, StampAs how = StampAs::Session, SSL* other = nullptr,
                       Authenticator* munge = nullptr)
      : OutboundTransAction(tx::ScheddRemoteCmd, SOCKET_STREAM), p_(p), how_(how), other_(other), munge_(munge) {}
  ~Scripted142() override {
    if (p_ != nullptr) p_->rel_ref("test");
  }
  void do_command() override {
    QvStream& s = *stream_;
    s.encode();
    bool sent;
    if (p_ != nullptr) stamp();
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
    // No answer is a failed attempt, which the queue sends again as it does any transaction's:
    // a kept connection west ends just after the queue found it open loses the attempt.
    status_ = a != kNone ? 1 : 0;
  }
  // One more attempt, on a new connection; kNone stays when that one gets no answer either.
  int reInit(int attempts) override { return attempts <= 1 ? 1 : 0; }
  std::atomic<int> ack{-100};
  std::string stampError;  // read after the transaction has ended

 private:
  void stamp() {
    string err;
    int rc = 0;
    switch (how_) {
      case StampAs::Session:
      case StampAs::SessionThenChanged:
        rc = stampParmsTls(*p_, tx::ScheddRemoteCmd, SslFileDesc::sessionOf(stream_), err);
        if (how_ == StampAs::SessionThenChanged) p_->setUserName("root");
        break;
      case StampAs::OtherSession: rc = stampParmsTls(*p_, tx::ScheddRemoteCmd, other_, err); break;
      case StampAs::Credential: rc = stampParms(*p_, tx::ScheddRemoteCmd, munge_, err); break;
      case StampAs::None: p_->commandNumber = tx::ScheddRemoteCmd; break;
    }
    if (rc < 0) stampError = err.c_str();
  }

  CmdParms* p_;
  StampAs how_;
  SSL* other_;
  Authenticator* munge_;
};

class RemoteCmdRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    peers().clear();
    writeGatewayFiles(dir, certs);
    std::filesystem::create_directory(dir / "eastspool");
    std::filesystem::create_directory(dir / "westspool");
    LoopbackResolver loopback;
    writeFile(dir / "west.admin", admin("west"));
    westConfig = std::make_unique<ConfigInForce>("ADMIN_FILE = " + (dir / "west.admin") + "\nMULTICLUSTER = true\n");
    ASSERT_TRUE(westConfig->loaded());
    writeFile(dir / "east.admin", admin("east"));
    writeFile(dir / "east.config", "ADMIN_FILE = " + (dir / "east.admin") + "\nMULTICLUSTER = true\n");
    eastSet = new ConfigSet();
    eastSet->get_ref("test");
    ASSERT_EQ(eastSet->load((dir / "east.config").c_str()), 0);

    east = gatewaySchedd("e1", dir / "eastspool", false);
    ASSERT_EQ(east->gateway().configure(&eastSet->cluster(), "e1", loopback), 0);
    west = gatewaySchedd("w1", dir / "westspool", true);  // the handler's daemon: the last one made
    ASSERT_EQ(west->gateway().configure(QvConfig::this_cluster, "w1", loopback), 0);
    ASSERT_EQ(listenAsGateway(*west), 0);

    // West's central manager is the scripted one.
    savedDest = destinationSettings();
    DestinationSettings d = savedDest;
    d.negotiatorPort = cm.port();
    d.centralManagers = {"127.0.0.1"};
    setDestinationSettings(d);
    cmChange("127.0.0.1");
    gatewayMachine = Machine::get_machine("127.0.0.1");
  }
  void TearDown() override {
    MachineQueues::of(gatewayMachine)->stopAll(10000);
    Machine::remove_machine("127.0.0.1");
    gatewayMachine->rel_ref("test");
    west->stopListeners(10000);
    west.reset();
    east.reset();
    eastSet->rel_ref("test");
    setDestinationSettings(savedDest);
    resetDestinations();
    setOfficialHostname(nullptr);
    peers().clear();
  }

  std::string admin(const std::string& local) const {
    return gatewayStanza("east", local, "e1", "e1", eastPort, gatewayCertificate(dir, "east")) +
           gatewayStanza("west", local, "w1", "w1", westPort, gatewayCertificate(dir, "west"));
  }

  // Queues tx on east's inter-cluster queue to west and waits until it has let go of it.
  void fromEast(OutboundTransAction* tx) {
    tx->get_ref("test");
    ASSERT_EQ(east->gateway().queueInterCluster(gatewayMachine, "west", tx), 0);
    ASSERT_TRUE(tx_test::waitFor([&] { return !tx->isQueued(); }, 20000));
    tx->rel_ref("test");
  }
  int script(CmdParms* p, StampAs how = StampAs::Session, SSL* other = nullptr) {
    auto* tx = new Scripted142(p, how, other, &settings.munge());
    tx->get_ref("test");
    fromEast(tx);
    const int a = tx->ack.load();
    EXPECT_EQ(tx->stampError, "");
    tx->rel_ref("test");
    return a;
  }

  QueueSettings settings;
  Answers answers;
  ScratchDir dir;
  qv_test::CertDir certs;
  int eastPort = qv_test::freePort(), westPort = qv_test::freePort();
  FakePeer<1> cm{{tx::Remove}};
  std::unique_ptr<ConfigInForce> westConfig;
  ConfigSet* eastSet = nullptr;
  std::unique_ptr<QmDaemon> east, west;
  DestinationSettings savedDest;
  Machine* gatewayMachine = nullptr;
};

// East's real 142 sender, west's real handler, west's scripted central manager: the cancel
// reaches it renumbered and stamped under the requester's name, and the command hears that it
// was sent.
TEST_F(RemoteCmdRoadTest, ACancelFromEastReachesWestsCentralManager) {
  LogCapture log(D_ALWAYS | D_CONVOY);
  peers().setReply([](int, int, QvStream& s, CmdParms*) { return send_ack(s, 0) > 0; });
  Machine* m = gatewayMachine;
  auto* p = remoteParms<QvCancelParms>();
  p->userList = {"qvtest"};
  p->commandNumber = tx::ScheddRemoteCmd;
  fromEast(new RemoteCmdOutboundTransaction(p, {m}, "e1"));
  ASSERT_TRUE(peers().awaitRequests(1)) << log.text();
  ASSERT_TRUE(answers.await(1)) << log.text();
  const auto req = peers().seen()[0];
  EXPECT_EQ(req.number, tx::Remove);
  EXPECT_EQ(req.commandNumber, tx::Remove);
  EXPECT_EQ(req.user, "qvtest");
  EXPECT_GT(req.stampWords, 0u) << "stamped by west's schedd";
  const auto a = answers.cmds()[0];
  EXPECT_EQ(a.returnType, RETURN_VIA_SCHEDD);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(a.text, "The remote command has been sent to the central manager in cluster west.\n");
}

// A record naming another origin than its TLS peer's cluster gets 2; an undecodable one -1;
// neither reaches the central manager, and west takes the next command.
TEST_F(RemoteCmdRoadTest, RecordsWestMustNotActOnAreAnsweredAndWestGoesOn) {
  LogCapture log(D_ALWAYS | D_CONVOY);
  peers().setReply([](int, int, QvStream& s, CmdParms*) { return send_ack(s, 0) > 0; });
  auto* north = remoteParms<QvCancelParms>();
  north->remoteCmdParms()->origClusterName = "north";
  EXPECT_EQ(script(north), 2) << log.text();
  EXPECT_EQ(script(nullptr), -1) << log.text();
  auto* noRouting = new QvCancelParms(CMD_FROM_USER);
  noRouting->get_ref("test");
  EXPECT_EQ(script(noRouting), -1) << log.text();
  EXPECT_TRUE(peers().seen().empty());
  EXPECT_EQ(answers.count(), 0u);
  EXPECT_NE(log.text().find("the command names cluster north but comes from cluster east"), std::string::npos);
  EXPECT_EQ(script(remoteParms<QvCancelParms>()), 0) << log.text();
  EXPECT_TRUE(peers().awaitRequests(1)) << log.text();
}

// Runs the client's handshake on its own thread while the server's runs here; both ends are
// null when it fails.
void sideSession(SslSecurity& server, SslSecurity& client, std::unique_ptr<SslFileDesc>& s,
                 std::unique_ptr<SslFileDesc>& c) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  string cwhy, swhy;
  std::thread t([&] {
    c = client.connect(sv[0], cwhy, 10000);
    if (c == nullptr) shutdown(sv[0], SHUT_RDWR);
  });
  s = server.accept(sv[1], swhy, 10000);
  if (s == nullptr) shutdown(sv[1], SHUT_RDWR);
  t.join();
  // An established connection owns its descriptor.
  if (c == nullptr) close(sv[0]);
  if (s == nullptr) close(sv[1]);
  ASSERT_NE(c, nullptr) << cwhy.c_str();
  ASSERT_NE(s, nullptr) << swhy.c_str();
}

// West takes a 142 only with the HMAC of the TLS session it came on over exactly that record;
// any other is refused with -1, logged, and goes no further.
TEST_F(RemoteCmdRoadTest, WestTakesOnlyARecordStampedByItsOwnSession) {
  LogCapture log(D_ALWAYS | D_CONVOY);
  peers().setReply([](int, int, QvStream& s, CmdParms*) { return send_ack(s, 0) > 0; });
  // Another session between the same two gateways, with its own keying material.
  std::unique_ptr<SslFileDesc> otherServer, otherClient;
  ASSERT_NO_FATAL_FAILURE(sideSession(*west->gateway().ssl(), *east->gateway().ssl(), otherServer, otherClient));
  {
    // Its stamps are good ones on their own session: only the session tells them apart.
    auto* p = remoteParms<QvCancelParms>();
    string err, why;
    ASSERT_EQ(stampParmsTls(*p, tx::ScheddRemoteCmd, otherClient->ssl(), err), 0) << err.c_str();
    EXPECT_EQ(verifyParmsStampTls(*p, tx::ScheddRemoteCmd, otherServer->ssl(), why), 0) << why.c_str();
    p->rel_ref("test");
  }
  struct Row {
    const char* what;
    StampAs how;
    int ack;
    const char* why;  // in west's log ("" taken)
  } rows[] = {
      {"a record changed after stamping", StampAs::SessionThenChanged, -1,
       "parameters changed since they were stamped"},
      {"a stamp of another session", StampAs::OtherSession, -1, "parameters changed since they were stamped"},
      {"no stamp", StampAs::None, -1, ": no stamp."},
      {"a MUNGE credential stamp", StampAs::Credential, -1,
       "a credential stamp does not cross a link between clusters"},
      {"a stamp of this session", StampAs::Session, 0, ""},
  };
  size_t taken = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t logged = log.text().size();
    EXPECT_EQ(script(remoteParms<QvCancelParms>(), r.how, otherClient->ssl()), r.ack) << log.text();
    const std::string after = log.text().substr(logged);
    if (r.ack == 0) {
      ASSERT_TRUE(peers().awaitRequests(++taken)) << log.text();
      EXPECT_EQ(peers().seen().back().user, "qvtest");
      EXPECT_EQ(after.find("are refused"), std::string::npos) << after;
      continue;
    }
    EXPECT_NE(after.find("(CONVOY)ScheddRemoteCmdInbound: The command parameters from"), std::string::npos) << after;
    EXPECT_NE(after.find(r.why), std::string::npos) << after;
    EXPECT_EQ(after.find("Send ack = 0"), std::string::npos) << "nothing after the refusal";
  }
  // Only the one taken reached west's central manager; nobody was answered for the others.
  EXPECT_EQ(peers().seen().size(), taken);
  ASSERT_TRUE(answers.await(taken)) << log.text();
  EXPECT_EQ(answers.count(), taken);
}

}  // namespace
