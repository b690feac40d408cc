// RemoteReturn (136): who may hand this schedd an answer to relay, where it may go, and the
// relay itself between two schedd ends on loopback: east's gateway sends the answer over mutual
// TLS to west, whose real handler relays it to the command waiting on a RemoteAnswerListener.
#include "schedd/RemoteReturnInbound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/api/RemoteAnswer.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddGateway.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/testing/TwoGateways.h"
#include "tests/common/FreePort.h"

namespace {

using remote_test::gatewayCertificate;
using remote_test::gatewaySchedd;
using remote_test::gatewayStanza;
using remote_test::listenAsGateway;
using remote_test::LoopbackResolver;
using remote_test::writeGatewayFiles;
using schedd_test::ConfigInForce;
using schedd_test::LogCapture;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

SecurityPolicyPtr policy() {
  auto p = std::make_shared<SecurityPolicy>();
  p->localMachine = "w1";
  return p;
}

PeerMachine clusterMachine(const char* name) {
  PeerMachine m;
  m.name = name;
  m.index = 0;
  return m;
}

TEST(RemoteReturnSender, OnlyAGatewayOverTlsOrADaemonOfThisClusterMayHandOverAnAnswer) {
  const SecurityPolicyPtr p = policy();
  const Identity unauthenticated;
  const Identity gateway = Identity::remoteCluster("east", clusterMachine("e1"), "127.0.0.2", p);
  const Identity daemon(0, 0, clusterMachine("w2"), "127.0.0.3", Transport::Tcp, p);
  const Identity daemonElsewhere(0, 0, PeerMachine{}, "192.0.2.1", Transport::Tcp, p);
  const Identity user(4242, 4242, clusterMachine("w2"), "127.0.0.3", Transport::Tcp, p);
  struct Row {
    const char* what;
    const Identity* peer;
    bool multiclusterOn;
    const char* refusal;  // "" accepted; else a part of the reason
  } rows[] = {
      {"no identity", nullptr, true, "not authenticated"},
      {"an unauthenticated connection", &unauthenticated, true, "not authenticated"},
      {"a gateway of another cluster while multicluster work is on", &gateway, true, ""},
      {"the same gateway while it is off here", &gateway, false, "multicluster is off for a test"},
      {"a daemon of this cluster", &daemon, false, ""},
      {"root on a machine that is not this cluster's", &daemonElsewhere, true, "only a daemon of this cluster"},
      {"a user of this cluster", &user, true, "only a daemon of this cluster"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const string why =
        RemoteReturnInboundTransaction::refusal(r.peer, r.multiclusterOn, "multicluster is off for a test");
    if (r.refusal[0] == '\0')
      EXPECT_EQ(std::string(why.c_str()), "");
    else
      EXPECT_NE(std::string(why.c_str()).find(r.refusal), std::string::npos) << why.c_str();
  }
}

TEST(RemoteReturnDestination, OnlyAMachineOfThisClusterIsADestination) {
  const std::vector<string> machines = {"w1", "w2", "localhost"};
  struct Row {
    const char* host;
    bool in;
  } rows[] = {{"w2", true}, {"W1", true}, {"localhost", true}, {"e1", false}, {"", false}, {"w", false}};
  for (const Row& r : rows) EXPECT_EQ(RemoteReturnInboundTransaction::inCluster(r.host, machines), r.in) << r.host;
  EXPECT_FALSE(RemoteReturnInboundTransaction::inCluster("w1", {})) << "no configuration: nowhere";
}

// One 136 as a script sends it: a return data record, or an int where it should be. Notes the
// answer (kNone when none came).
class ScriptedReturnTx : public OutboundTransAction {
 public:
  static constexpr int kNone = -99;
  ScriptedReturnTx(ReturnData* rd, Mutex* mu, CondVar* cv, std::vector<int>* acks)
      : OutboundTransAction(tx::RemoteReturnCmd, SOCKET_STREAM), rd_(rd), mu_(mu), cv_(cv), acks_(acks) {
    if (rd_ != nullptr) rd_->get_ref("test");
  }
  ~ScriptedReturnTx() override {
    if (rd_ != nullptr) rd_->rel_ref("test");
  }
  void do_command() override {
    stream_->encode();
    int answer = kNone;
    bool sent = false;
    if (rd_ != nullptr) {
      Element* e = rd_;
      sent = stream_->route(e);
    } else {
      int junk = 0x51565831;
      sent = stream_->route(junk);
    }
    if (!(sent && stream_->endofrecord(1) && recv_ack(*stream_, answer))) answer = kNone;
    MutexLock g(*mu_);
    acks_->push_back(answer);
    cv_->signalAll();
    status_ = 1;  // one attempt only
  }

 private:
  ReturnData* rd_;
  Mutex* mu_;
  CondVar* cv_;
  std::vector<int>* acks_;
};

class RemoteReturnRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    writeGatewayFiles(dir, certs);
    std::filesystem::create_directory(dir / "eastspool");
    std::filesystem::create_directory(dir / "westspool");
    // West's relay speaks to the command as a schedd of this cluster, with a MUNGE credential.
    saved = MachineQueue::settings();
    MachineQueueSettings s = saved;
    s.authenticator = &munge;
    s.senderCode = kOriginSchedd;
    MachineQueue::setSettings(s);
  }
  void TearDown() override {
    MachineQueue::setSettings(saved);
    setOfficialHostname(nullptr);
  }

  std::string admin(const std::string& local) const {
    // West's own machines: the one the command waits on is localhost.
    std::string machines = local == "west" ? "w1: type = machine\nlocalhost: type = machine\n" : "";
    return machines + gatewayStanza("east", local, "e1", "e1", eastPort, gatewayCertificate(dir, "east")) +
           gatewayStanza("west", local, "w1", "w1", westPort, gatewayCertificate(dir, "west"));
  }

  // Sends each answer of script (null: an undecodable record) from east to west in order,
  // and returns the answers west gave; the log of both ends goes to *log.
  std::vector<int> send(const std::vector<ReturnData*>& script, std::string* log) {
    LoopbackResolver loopback;
    writeFile(dir / "west.admin", admin("west"));
    ConfigInForce westConfig("ADMIN_FILE = " + (dir / "west.admin") + "\nMULTICLUSTER = true\n");
    EXPECT_TRUE(westConfig.loaded());
    writeFile(dir / "east.admin", admin("east"));
    writeFile(dir / "east.config", "ADMIN_FILE = " + (dir / "east.admin") + "\nMULTICLUSTER = true\n");
    ConfigSet* eastSet = new ConfigSet();
    eastSet->get_ref("test");
    EXPECT_EQ(eastSet->load((dir / "east.config").c_str()), 0);
    LogCapture capture(D_ALWAYS | D_CONVOY);

    auto east = gatewaySchedd("e1", dir / "eastspool", false);
    EXPECT_EQ(east->gateway().configure(&eastSet->cluster(), "e1", loopback), 0);
    auto west = gatewaySchedd("w1", dir / "westspool", true);  // the handler's daemon: the last one made
    EXPECT_EQ(west->gateway().configure(QvConfig::this_cluster, "w1", loopback), 0);
    EXPECT_EQ(listenAsGateway(*west), 0);

    Mutex mu;
    CondVar cv(&mu);
    std::vector<int> acks;
    Machine* m = Machine::get_machine("127.0.0.1");
    for (ReturnData* rd : script) {
      const size_t before = [&] {
        MutexLock g(mu);
        return acks.size();
      }();
      EXPECT_EQ(east->gateway().queueInterCluster(m, "west", new ScriptedReturnTx(rd, &mu, &cv, &acks)), 0);
      MutexLock g(mu);
      EXPECT_TRUE(cv.waitFor(std::chrono::seconds(20), [&]() REQUIRES(mu) { return acks.size() > before; }));
    }
    MachineQueues::of(m)->stopAll(10000);
    Machine::remove_machine("127.0.0.1");
    m->rel_ref("test");
    if (waitForRelay) waitForRelay();
    west->stopListeners(10000);
    if (Machine* lh = Machine::find_machine("localhost")) {
      MachineQueues::of(lh)->stopAll(10000);
      Machine::remove_machine("localhost");
      lh->rel_ref("test");
    }
    *log = capture.text();
    west.reset();
    east.reset();
    eastSet->rel_ref("test");
    MutexLock g(mu);
    return acks;
  }

  static ReturnData* answer(const char* host, int port, int dataType, int rc, const char* text) {
    auto* rd = new ReturnData(RETURN_VIA_SCHEDD);
    rd->desthostname = host;
    rd->socketport = port;
    rd->dataType = dataType;
    rd->rc = rc;
    rd->cmd = 34;
    rd->flags = 1;
    rd->messages = text;
    return rd;
  }

  MungeAuthenticator munge;
  MachineQueueSettings saved;
  ScratchDir dir;
  qv_test::CertDir certs;
  int eastPort = qv_test::freePort(), westPort = qv_test::freePort();
  std::function<void()> waitForRelay;
};

// The command waits on localhost, a machine of west: information and then the outcome reach it
// through west's relay, an undecodable record in between is answered 0 and logged, and west
// goes on with the next one.
TEST_F(RemoteReturnRelayTest, AnswersReachTheWaitingCommandAndAnUndecodableRecordIsAnswered0) {
  ApiSettings settings;
  settings.authenticator = &munge;
  RemoteAnswerListener command(settings);
  ASSERT_TRUE(command.ok()) << command.why().c_str();
  std::vector<std::string> infos;
  ReturnData* outcome = nullptr;
  int waited = -2;
  waitForRelay = [&] {
    waited = command.waitForOutcome(
        30000, [&](const ReturnData& r) { infos.push_back(r.messages.c_str()); }, &outcome);
  };
  std::vector<ReturnData*> script = {
      answer("localhost", command.port(), RETURN_INFORMATION, 0, "Job e1.1 assigned to remote inbound Schedd w1.\n"),
      nullptr,
      answer("localhost", command.port(), RETURN_OUTCOME, 0, "Job e1.1 has been submitted to cluster \"west\"\n"),
  };
  for (ReturnData* rd : script)
    if (rd != nullptr) rd->get_ref("test");
  std::string log;
  const std::vector<int> acks = send(script, &log);
  for (ReturnData* rd : script)
    if (rd != nullptr) rd->rel_ref("test");
  EXPECT_EQ(acks, (std::vector<int>{1, 0, 1})) << log;
  EXPECT_NE(log.find("Cannot returnData object."), std::string::npos) << log;
  ASSERT_EQ(waited, 0) << log;
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->rc, 0);
  EXPECT_STREQ(outcome->messages.c_str(), "Job e1.1 has been submitted to cluster \"west\"\n");
  outcome->rel_ref("test");
  EXPECT_EQ(infos, std::vector<std::string>{"Job e1.1 assigned to remote inbound Schedd w1.\n"});
  EXPECT_EQ(command.TEST_ignored(), 0);
}

// An answer naming a host that is not a machine of west (or no port) is answered, since it was
// read, and dropped: west connects nowhere for it.
TEST_F(RemoteReturnRelayTest, AnAnswerForAHostOutsideThisClusterIsAnsweredAndNotRelayed) {
  struct Row {
    const char* host;
    int port;
    const char* logged;
  } rows[] = {
      {"elsewhere.example", 4711, "Host elsewhere.example is not a machine of this cluster"},
      {"localhost", -1, "No port to return data to on host localhost (-1)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    ReturnData* rd = answer(r.host, r.port, RETURN_OUTCOME, -1, "refused\n");
    rd->get_ref("test");
    std::string log;
    const std::vector<int> acks = send({rd}, &log);
    rd->rel_ref("test");
    EXPECT_EQ(acks, std::vector<int>{1}) << log;
    EXPECT_NE(log.find(r.logged), std::string::npos) << log;
    EXPECT_EQ(Machine::find_machine(r.host), nullptr) << "no machine record made for it";
  }
}

// What the job's schedd was told by RemoveMovedJob (144) in the test below.
struct MovedNotice {
  std::string jobId;
  int status;
  bool operator<(const MovedNotice& o) const { return jobId < o.jobId || (jobId == o.jobId && status < o.status); }
  bool operator==(const MovedNotice& o) const { return jobId == o.jobId && status == o.status; }
};
Mutex g_noticeMu;
CondVar g_noticeCv(&g_noticeMu);
std::vector<MovedNotice> g_notices GUARDED_BY(g_noticeMu);

// The job's schedd at its 144: reads the job id and the status, answers 1.
class FakeRemoveMovedJob : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    QvStream& s = *stream_;
    s.decode();
    string id;
    int status = 0;
    status_ = s.route(id) && s.route(status) && s.skiprecord();
    if (!status_) return;
    {
      MutexLock g(g_noticeMu);
      g_notices.push_back({id.c_str(), status});
      g_noticeCv.signalAll();
    }
    status_ = send_ack(s, 1) > 0;
  }
};

// A move's final answer (cmd 143, flags 1) also tells the job's schedd, a machine of this
// cluster, the outcome, even when the command cannot be reached; other answers, and a job
// schedd outside this cluster, get no notice.
TEST_F(RemoteReturnRelayTest, AMovesFinalAnswerTellsTheJobsScheddOfThisCluster) {
  tx_test::TestServer jobSchedd(false);
  jobSchedd.table.set(tx::RemoveMovedJobCmd, "RemoveMovedJobCmd", &CommandDriver<FakeRemoveMovedJob>::run);
  jobSchedd.start();
  const DestinationSettings savedDest = destinationSettings();
  DestinationSettings dest = savedDest;
  dest.scheddPort = jobSchedd.port;
  setDestinationSettings(dest);
  {
    MutexLock g(g_noticeMu);
    g_notices.clear();
  }
  struct Row {
    int cmd, flags, rc;
    const char* jobId;
    const char* jobSchedd;
    int dataType = RETURN_OUTCOME;
  } rows[] = {
      {143, 0, 0, "e1.1", "localhost"},          // not final: no notice
      {34, 1, 0, "e1.2", "localhost"},           // a submission's answer: no notice
      {143, 1, 0, "e1.3", "elsewhere.example"},  // the job's schedd is not one of this cluster
      {143, 1, 0, "e1.4", "localhost"},          // taken by the other cluster
      {143, 1, -1, "e1.5", "localhost"},         // refused there
      // Information on the way (the other cluster's schedd took the job on): no notice.
      {143, 1, 0, "e1.6", "localhost", RETURN_INFORMATION},
      // The other cluster names its own schedd; the job's id names this cluster's.
      {143, 1, 0, "localhost.7", "w1.example"},
  };
  std::vector<ReturnData*> script;
  for (const Row& r : rows) {
    // The command's host is not one of this cluster's: the answer is not relayed to it.
    ReturnData* rd = answer("nowhere.example", 4711, r.dataType, r.rc, "moved\n");
    rd->get_ref("test");
    rd->cmd = r.cmd;
    rd->flags = r.flags;
    rd->jobId = r.jobId;
    rd->jobScheddHost = r.jobSchedd;
    script.push_back(rd);
  }
  const std::vector<MovedNotice> expected = {{"e1.4", 0}, {"e1.5", -1}, {"localhost.7", 0}};
  waitForRelay = [&] {
    MutexLock g(g_noticeMu);
    g_noticeCv.waitFor(std::chrono::seconds(20),
                       [&]() REQUIRES(g_noticeMu) { return g_notices.size() >= expected.size(); });
  };
  std::string log;
  const std::vector<int> acks = send(script, &log);
  for (ReturnData* rd : script) rd->rel_ref("test");
  setDestinationSettings(savedDest);
  jobSchedd.stop();
  EXPECT_EQ(acks, std::vector<int>(std::size(rows), 1)) << log;
  EXPECT_NE(log.find("Could not obtain machine object for host elsewhere.example."), std::string::npos) << log;
  std::vector<MovedNotice> seen;
  {
    MutexLock g(g_noticeMu);
    seen = g_notices;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.size(), expected.size()) << log;
  EXPECT_TRUE(seen == expected) << log;
}

}  // namespace
