// The trust between clusters: when multicluster work is on, what a gateway loads, and two
// gateway ends on loopback (certificates made by the test in qvclusterauth's layout) that
// speak only to the cluster each expects, from that cluster's addresses.
#include "schedd/ScheddGateway.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/testing/ListenerTestUtil.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "tests/common/FreePort.h"

namespace {

using schedd_test::LogCapture;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

// Names to numeric addresses from a table; every other name does not resolve.
class MapResolver : public AddressResolver {
 public:
  explicit MapResolver(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  int resolve(const char* name, std::vector<string>& out) override {
    auto it = m_.find(name);
    if (it == m_.end()) return -1;
    out.push_back(it->second.c_str());
    return 1;
  }

 private:
  std::map<std::string, std::string> m_;
};

// One cluster's key directory as qvclusterauth leaves it.
struct ClusterKeys {
  std::string dir;
  std::string certificate() const { return dir + "/cluster_certificate.pem"; }
};

// What one schedd's configuration says about the clusters.
struct Stanzas {
  std::string local = "east";
  std::string security = "SSL";
  int eastPort = 0, westPort = 0;
  std::string eastCert, westCert;
  std::string ciphers;
};

std::string adminText(const Stanzas& s) {
  auto stanza = [&](const std::string& name, const std::string& hosts, int port, const std::string& cert) {
    std::string t = name + ": type = cluster\n";
    if (name == s.local) t += "    local = true\n";
    t += "    inbound_hosts = " + hosts + "\n    outbound_hosts = " + hosts + "\n";
    t += "    multicluster_security = " + s.security + "\n";
    if (port > 0) t += "    secure_schedd_port = " + std::to_string(port) + "\n";
    if (!cert.empty()) t += "    cluster_certificate = " + cert + "\n";
    if (name == s.local && !s.ciphers.empty()) t += "    ssl_cipher_list = " + s.ciphers + "\n";
    return t;
  };
  return stanza("east", "e1", s.eastPort, s.eastCert) + stanza("west", "w1", s.westPort, s.westCert) +
         "north: type = cluster\n    inbound_hosts = n1\n    multicluster_security = " + s.security + "\n";
}

// A configuration loaded (not installed), its cluster record for configure().
class LoadedConfig {
 public:
  LoadedConfig(const ScratchDir& dir, const std::string& tag, const std::string& admin, bool multicluster) {
    writeFile(dir / (tag + ".admin"), admin);
    writeFile(dir / (tag + ".config"), "ADMIN_FILE = " + (dir / (tag + ".admin")) +
                                           "\nMULTICLUSTER = " + (multicluster ? "true" : "false") + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    loaded_ = set_->load((dir / (tag + ".config")).c_str()) == 0;
  }
  ~LoadedConfig() { set_->rel_ref("test"); }
  LoadedConfig(const LoadedConfig&) = delete;
  LoadedConfig& operator=(const LoadedConfig&) = delete;
  const QvCluster* cluster() const { return loaded_ ? &set_->cluster() : nullptr; }

 private:
  ConfigSet* set_;
  bool loaded_ = false;
};

class ScheddGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    east = makeKeys("east");
    west = makeKeys("west");
  }
  // A key directory in qvclusterauth's layout, from a certificate the test makes.
  ClusterKeys makeKeys(const std::string& name) {
    certs.make(name);
    ClusterKeys k{dir / (name + "_auth")};
    std::filesystem::create_directory(k.dir);
    std::filesystem::copy_file(certs.cert(name), k.certificate());
    std::filesystem::copy_file(certs.key(name), k.dir + "/" + ScheddGateway::kPrivateKeyFile);
    chmod((k.dir + "/" + ScheddGateway::kPrivateKeyFile).c_str(), 0600);
    return k;
  }
  // Stops m's queues, drops it from the registry and lets go of it, queues and all.
  static void forget(Machine* m) {
    MachineQueues::of(m)->stopAll(10000);
    Machine::remove_machine(m->name().c_str());
    m->rel_ref("test");
  }
  Stanzas stanzas(const std::string& local) {
    Stanzas s;
    s.local = local;
    s.eastPort = eastPort;
    s.westPort = westPort;
    s.eastCert = east.certificate();
    s.westCert = west.certificate();
    return s;
  }

  ScratchDir dir;
  qv_test::CertDir certs;
  ClusterKeys east, west;
  int eastPort = qv_test::freePort();
  int westPort = qv_test::freePort();
  MapResolver loopback{{{"e1", "127.0.0.1"}, {"w1", "127.0.0.1"}}};
};

// When multicluster work is on, and whether this schedd is a gateway with TLS in force.
TEST_F(ScheddGatewayTest, OnOnlyWithSslAndAGatewayLoadsItsCredentials) {
  struct Row {
    const char* what;
    bool multicluster;
    std::function<void(Stanzas&)> change;
    const char* machine;
    bool on, gateway;
    const char* reason;  // part of offReason() when off
    bool logged;         // the reason is logged
  } rows[] = {
      {"MULTICLUSTER off", false, [](Stanzas&) {}, "e1", false, false, "multicluster is not configured", false},
      {"security not SSL", true, [](Stanzas& s) { s.security = "NONE"; }, "e1", false, false, "\"NONE\", not SSL",
       true},
      {"a gateway without a secure port", true, [](Stanzas& s) { s.eastPort = 0; }, "e1", false, false,
       "no secure_schedd_port", true},
      {"a gateway without its certificate", true, [](Stanzas& s) { s.eastCert.clear(); }, "e1", false, false,
       "sets no cluster_certificate", true},
      {"a gateway whose key is missing", true, [this](Stanzas& s) { s.eastCert = certs.cert("east"); }, "e1", false,
       false, "cannot load the certificate of cluster east", true},
      {"a cipher list that selects nothing", true, [](Stanzas& s) { s.ciphers = "NO-SUCH-CIPHER"; }, "e1", false, false,
       "cipher", true},
      {"SSL on a schedd that is no gateway", true, [](Stanzas&) {}, "e9", true, false, "", false},
      {"SSL on a gateway", true, [](Stanzas&) {}, "e1", true, true, "", false},
  };
  for (const Row& r : rows) {
    Stanzas s = stanzas("east");
    r.change(s);
    LoadedConfig cfg(dir, "row", adminText(s), r.multicluster);
    ASSERT_NE(cfg.cluster(), nullptr) << r.what;
    LogCapture log;
    ScheddGateway g;
    EXPECT_EQ(g.configure(cfg.cluster(), r.machine, loopback), r.on ? 0 : 1) << r.what;
    EXPECT_EQ(g.on(), r.on) << r.what;
    EXPECT_EQ(g.gateway(), r.gateway) << r.what;
    EXPECT_EQ(g.ssl()->initialized(), r.gateway) << r.what;
    EXPECT_EQ(g.securePort(), r.gateway ? eastPort : 0) << r.what;
    EXPECT_EQ(g.listenInfo() != nullptr, r.gateway) << r.what;
    if (r.on) {
      EXPECT_EQ(g.offReason(), "") << r.what;
    } else {
      EXPECT_NE(g.offReason().find(r.reason), -1) << r.what << ": " << g.offReason().c_str();
    }
    EXPECT_EQ(log.count("multicluster processing stays off: "), r.logged ? 1 : 0) << r.what;
    Machine* m = Machine::get_machine("127.0.0.1");
    MachineQueue* q = g.interClusterQueue(m, "west");
    EXPECT_EQ(q != nullptr, r.gateway) << r.what << ": only a gateway has inter-cluster queues";
    if (q != nullptr) {
      EXPECT_TRUE(q->usesTls()) << r.what;
      EXPECT_EQ(q->port(), westPort) << r.what << ": the remote cluster's secure port";
      q->rel_ref("MachineQueues");
    }
    forget(m);
  }
}

// Whom a gateway has an inter-cluster queue to: configured remote clusters only.
TEST_F(ScheddGatewayTest, InterClusterQueuesGoOnlyToConfiguredRemoteClusters) {
  Stanzas s = stanzas("east");
  LoadedConfig cfg(dir, "east", adminText(s), true);
  ScheddGateway g;
  ASSERT_EQ(g.configure(cfg.cluster(), "e1", loopback), 0);
  Machine* m = Machine::get_machine("127.0.0.1");
  struct {
    const char* cluster;
    int port;  // 0: no queue
  } rows[] = {
      {"west", westPort},
      {"north", eastPort},  // north sets no secure port: the local one
      {"east", 0},          // the local cluster is reached by the ordinary queues
      {"nowhere", 0},
  };
  for (const auto& r : rows) {
    MachineQueue* q = g.interClusterQueue(m, r.cluster);
    EXPECT_EQ(q != nullptr ? q->port() : 0, r.port) << r.cluster;
    if (q != nullptr) q->rel_ref("MachineQueues");
  }
  forget(m);
}

// Transaction 80 on an inter-cluster queue: sends a value and keeps the answer; a failed
// attempt gives up at once and is counted.
class RecordTx : public OutboundTransAction {
 public:
  struct Outcome {
    Mutex mu;
    CondVar cv{&mu};
    int answer GUARDED_BY(mu) = 0;
    int failures GUARDED_BY(mu) = 0;
    bool await() {
      MutexLock lk(mu);
      return cv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(mu) { return answer != 0 || failures != 0; });
    }
  };
  RecordTx(int v, Outcome* o) : OutboundTransAction(listen_test::kRecord, SOCKET_STREAM), v_(v), o_(o) {}
  void do_command() override {
    stream_->encode();
    int v = v_;
    int ack = 0;
    status_ = stream_->route(v) && stream_->endofrecord(1) && recv_ack(*stream_, ack);
    if (!status_) return;
    MutexLock g(o_->mu);
    o_->answer = ack;
    o_->cv.signalAll();
  }
  int reInit(int) override {
    MutexLock g(o_->mu);
    o_->failures++;
    o_->cv.signalAll();
    return 0;
  }

 private:
  int v_;
  Outcome* o_;
};

// Answers for another cluster go to the inter-cluster queue of a schedd that cluster's stanza
// names; a machine no remote stanza names gets nothing queued.
TEST_F(ScheddGatewayTest, AnswersGoOnlyToAConfiguredSchedOfARemoteCluster) {
  tx_test::QueueSettingsScope settings(nullptr);
  LoadedConfig cfg(dir, "east", adminText(stanzas("east")), true);
  ScheddGateway g;
  ASSERT_EQ(g.configure(cfg.cluster(), "e1", loopback), 0);
  struct {
    const char* machine;
    int port;  // of the queue the answer went on; 0 none
  } rows[] = {{"w1", westPort}, {"n1", eastPort}, {"e1", 0}, {"stranger", 0}};
  for (const auto& r : rows) {
    Machine* m = Machine::get_machine(r.machine);
    RecordTx::Outcome o;
    EXPECT_EQ(g.queueToGatewayOf(m, new RecordTx(1, &o)), r.port != 0 ? 0 : -1) << r.machine;
    MachineQueue* q = MachineQueues::of(m)->find(ScheddGateway::kQueueService, r.port, SOCKET_STREAM);
    EXPECT_EQ(q != nullptr, r.port != 0) << r.machine;
    if (q != nullptr) {
      EXPECT_TRUE(q->usesTls()) << r.machine;
      q->rel_ref("test");
      EXPECT_TRUE(o.await()) << r.machine;  // nothing listens there: the one attempt fails
    }
    forget(m);
  }
}

// Two gateway ends on loopback: east's inter-cluster queue reaches west's TLS listener, which
// names the peer as cluster east; a listener that does not count the sender's address among
// east's gateways, or a sender expecting another cluster, gets nowhere.
TEST_F(ScheddGatewayTest, TwoGatewaysSpeakOverMutualTlsOnlyAsTheClusterEachExpects) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> westResolves;  // how west resolves east's gateway
    const char* targetCluster;                        // the cluster east's queue expects
    bool served;
  } rows[] = {
      {"east from its gateway address", {{"e1", "127.0.0.1"}, {"w1", "127.0.0.1"}}, "west", true},
      {"east from an address that is none of its gateways", {{"e1", "192.0.2.5"}, {"w1", "127.0.0.1"}}, "west", false},
      {"east's gateway not resolvable at west", {{"w1", "127.0.0.1"}}, "west", false},
  };
  for (const Row& r : rows) {
    tx_test::QueueSettingsScope settings(nullptr);  // TLS needs no authentication service
    LoadedConfig eastCfg(dir, "east", adminText(stanzas("east")), true);
    LoadedConfig westCfg(dir, "west", adminText(stanzas("west")), true);
    ScheddGateway eastGw, westGw;
    MapResolver westResolver(r.westResolves);
    ASSERT_EQ(eastGw.configure(eastCfg.cluster(), "e1", loopback), 0) << r.what;
    ASSERT_EQ(westGw.configure(westCfg.cluster(), "w1", westResolver), 0) << r.what;
    ASSERT_TRUE(westGw.gateway()) << r.what;

    listen_test::ServingProcess west;
    west.setSslSecurity(westGw.ssl());
    west.setListenHost("127.0.0.1");
    ASSERT_EQ(west.startStreamConnectionThread(westGw.listenInfo()), 0) << r.what;
    ASSERT_EQ(westGw.listenInfo()->port(), westPort) << r.what;

    Machine* m = Machine::get_machine("127.0.0.1");
    RecordTx::Outcome o;
    EXPECT_EQ(eastGw.queueInterCluster(m, r.targetCluster, new RecordTx(41, &o)), 0) << r.what;
    ASSERT_TRUE(o.await()) << r.what;
    {
      MutexLock g(o.mu);
      EXPECT_EQ(o.answer, r.served ? 42 : 0) << r.what;
      EXPECT_EQ(o.failures, r.served ? 0 : 1) << r.what;
    }
    forget(m);  // the next row gets a fresh machine and queue
    std::vector<listen_test::Seen::Run> runs = west.log.snapshot();
    ASSERT_EQ(runs.size(), r.served ? 1u : 0u) << r.what;
    if (r.served) {
      EXPECT_EQ(runs[0].cluster, "east") << r.what;
      EXPECT_EQ(runs[0].transport, Transport::Tls) << r.what;
      EXPECT_FALSE(runs[0].daemon) << r.what << ": another cluster's gateway is no daemon of ours";
    }
  }
}

// A queue that expects a cluster the listener's certificate is not pinned for is refused on
// the sending side, before a transaction goes out; a cluster unknown to the gateway gets no queue.
TEST_F(ScheddGatewayTest, TheSendingSideRefusesAListenerOfAnotherCluster) {
  tx_test::QueueSettingsScope settings(nullptr);
  // West listens with east's pinned certificate swapped for a stranger's.
  ClusterKeys stranger = makeKeys("stranger");
  Stanzas ws = stanzas("west");
  ws.westCert = stranger.certificate();
  LoadedConfig eastCfg(dir, "east", adminText(stanzas("east")), true);
  LoadedConfig westCfg(dir, "west", adminText(ws), true);
  ScheddGateway eastGw, westGw;
  ASSERT_EQ(eastGw.configure(eastCfg.cluster(), "e1", loopback), 0);
  ASSERT_EQ(westGw.configure(westCfg.cluster(), "w1", loopback), 0);
  listen_test::ServingProcess west;
  west.setSslSecurity(westGw.ssl());
  west.setListenHost("127.0.0.1");
  ASSERT_EQ(west.startStreamConnectionThread(westGw.listenInfo()), 0);

  LogCapture log;
  Machine* m = Machine::get_machine("127.0.0.1");
  RecordTx::Outcome o;
  EXPECT_EQ(eastGw.queueInterCluster(m, "west", new RecordTx(1, &o)), 0);
  ASSERT_TRUE(o.await());
  {
    MutexLock g(o.mu);
    EXPECT_EQ(o.failures, 1);
  }
  EXPECT_EQ(log.count("by TLS: certificate"), 1) << log.text();
  EXPECT_TRUE(west.log.snapshot().empty());
  EXPECT_EQ(eastGw.queueInterCluster(m, "nowhere", new RecordTx(1, &o)), -1);
  forget(m);
}

}  // namespace
