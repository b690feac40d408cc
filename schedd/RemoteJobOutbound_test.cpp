// The road of a job out of its cluster from the outbound schedd: RemoteJob (137) over the
// inter-cluster queue (mutual TLS) to a fake inbound schedd of cluster west on loopback, whose
// answers the rows choose; the retries, the fall-over to the next inbound schedd, the give-up,
// and what is left of the job here.
#include "schedd/RemoteJobOutbound.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/testing/ListenerTestUtil.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/MachineQueues.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddJob.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "tests/common/FreePort.h"

namespace {

using schedd_test::ConfigInForce;
using schedd_test::LogCapture;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

// What the fake inbound schedd answers and what it received. Thread-safe.
struct Inbound {
  Mutex mu;
  int firstAck GUARDED_BY(mu) = 1;
  int secondAck GUARDED_BY(mu) = 1;
  std::string dir GUARDED_BY(mu);  // where received files go
  // One entry per RemoteJob served: the job id received and the two files' sizes (-9 none).
  struct Served {
    std::string jobId;
    int64_t exe = -9, jcf = -9;
    std::string cluster;  // the peer's cluster, as its certificate named it
  };
  std::vector<Served> served GUARDED_BY(mu);
};
Inbound* g_inbound = nullptr;

class FakeRemoteJobInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    Inbound& in = *g_inbound;
    QvStream& s = *stream_;
    s.decode();
    ElementPtr e = Element::route_decode(s);
    Job* job = dynamic_cast<Job*>(e.get());
    Inbound::Served got;
    got.jobId = job != nullptr ? job->id().c_str() : "";
    const Identity* id = identity();
    got.cluster = id != nullptr ? id->remoteCluster().c_str() : "";
    int first, second;
    std::string dir;
    {
      MutexLock g(in.mu);
      first = in.firstAck;
      second = in.secondAck;
      dir = in.dir;
    }
    status_ = send_ack(s, first) > 0;
    if (status_ && first == 1) {
      s.decode();
      s.skiprecord();
      got.exe = NetFile::receive(s, (dir + "/exe").c_str(), 0600);
      s.skiprecord();
      got.jcf = NetFile::receive(s, (dir + "/jcf").c_str(), 0600);
      status_ = send_ack(s, second) > 0;
    }
    MutexLock g(in.mu);
    in.served.push_back(got);
  }
};

// Answers to the submitter as the transaction sends them.
struct Answers {
  Mutex mu;
  struct One {
    int dataType, command, rc;
    std::string text;
  };
  std::vector<One> list GUARDED_BY(mu);
  std::vector<One> snapshot() {
    MutexLock g(mu);
    return list;
  }
};

class RemoteJobOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_inbound = &inbound;
    {
      MutexLock g(inbound.mu);
      inbound.dir = dir.path();
    }
    certs.make("east");
    certs.make("west");
    for (const char* c : {"east", "west"}) {
      std::filesystem::create_directory(dir / c);
      std::filesystem::copy_file(certs.cert(c), dir / (std::string(c) + "/cluster_certificate.pem"));
      std::filesystem::copy_file(certs.key(c), dir / (std::string(c) + "/cluster_private_key.pem"));
      chmod((dir / (std::string(c) + "/cluster_private_key.pem")).c_str(), 0600);
    }
    RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(
        [this](Job&, int, int dataType, int command, int rc, const string& text) {
          MutexLock g(answers.mu);
          answers.list.push_back({dataType, command, rc, text.c_str()});
        });
    settings.set([](MachineQueueSettings& s) {
      s.retryDelayMs = 1;  // six attempts without waiting long between them
      s.retryMaxMs = 1;
    });
    // This schedd is e1, the gateway of east.
    setOfficialHostname("e1");
    d.init_machine();
    d.TEST_setSpool(dir.path().c_str());
  }
  void TearDown() override {
    RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(nullptr);
    for (const char* n : {"127.0.0.1", "127.0.0.2"}) {
      Machine* m = Machine::find_machine(n);
      if (m == nullptr) continue;
      MachineQueues::of(m)->stopAll(10000);
      Machine::remove_machine(n);
      m->rel_ref("test");
    }
    g_inbound = nullptr;
    setOfficialHostname(nullptr);
  }
  // east (this schedd, gateway e1) and west, whose inbound schedds are given.
  void configure(const std::string& westInbound) {
    const std::string admin = dir / "admin";
    writeFile(admin,
              "east: type = cluster\n    local = true\n    inbound_hosts = e1\n    outbound_hosts = e1\n"
              "    multicluster_security = SSL\n    secure_schedd_port = " +
                  std::to_string(qv_test::freePort()) +
                  "\n    cluster_certificate = " + (dir / "east/cluster_certificate.pem") +
                  "\nwest: type = cluster\n    inbound_hosts = " + westInbound +
                  "\n    multicluster_security = SSL\n    secure_schedd_port = " + std::to_string(westPort) +
                  "\n    cluster_certificate = " + (dir / "west/cluster_certificate.pem") + "\n");
    config.reset();  // its end uninstalls whatever is in force
    config = std::make_unique<ConfigInForce>("ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
    ASSERT_TRUE(config->loaded());
    NumericAddressResolver numeric;
    ASSERT_EQ(d.gateway().configure(QvConfig::this_cluster, "e1", numeric), 0);
    ASSERT_TRUE(d.gateway().gateway());
  }
  // The fake inbound schedd of west on 127.0.0.1, trusting east's certificate.
  void startWest() {
    ASSERT_EQ(westTls.initializeSsl((dir / "west/cluster_certificate.pem").c_str(),
                                    (dir / "west/cluster_private_key.pem").c_str()),
              0);
    SslSecurity east;
    ASSERT_EQ(east.initializeSsl(certs.cert("east").c_str(), certs.key("east").c_str()), 0);
    westTls.setTrustedClusters({{"east", {east.ownFingerprint()}, {"127.0.0.1"}}});
    west = std::make_unique<listen_test::ServingProcess>();
    west->commandTable().set(tx::RemoteJobCmd, "RemoteJobCmd", &CommandDriver<FakeRemoteJobInbound>::run);
    west->setSslSecurity(&westTls);
    west->setListenHost("127.0.0.1");
    ASSERT_EQ(west->startStreamConnectionThread(&westInfo), 0);
  }
  // Job e1.7 of one step, filed here with its spooled executable and job command file, going
  // to cluster west; referenced for the test.
  ScheddJob* job() {
    QmJob* j = schedd_test::makeJob(7, {{0}}, "e1");
    auto* info = new ClusterInfo;
    info->requestedClusters.push_back("west");
    info->schedulingCluster = "west";
    j->setClusterInfo(info);
    EXPECT_EQ(d.insertJob(j, 0), 0);
    ScheddJob* record = d.findJob(j->id());
    j->rel_ref("schedd_test::makeJob");
    writeFile(d.spoolFile("%s/job%06d.ickpt.%d", 7, 0).c_str(), "#!/bin/sh\necho hi\n");
    writeFile(d.spoolFile("%s/job%06d.jcf", 7).c_str(), "# @ queue\n");
    return record;
  }
  bool jobGone() {
    return tx_test::waitFor([&] {
      ScheddJob* r = d.findJob("e1.7");
      if (r == nullptr) return true;
      r->rel_ref("test");
      return false;
    });
  }
  std::vector<Inbound::Served> served() {
    MutexLock g(inbound.mu);
    return inbound.served;
  }

  ScratchDir dir;
  qv_test::CertDir certs;
  Inbound inbound;
  Answers answers;
  tx_test::QueueSettingsScope settings{nullptr};
  std::unique_ptr<ConfigInForce> config;
  QmDaemon d;
  int westPort = qv_test::freePort();
  InetListenInfo westInfo{westPort, InetListenInfo::MODE_SSL};
  SslSecurity westTls;
  std::unique_ptr<listen_test::ServingProcess> west;
};

// What the inbound schedd answers decides the job's fate; nothing the other side said is tried
// again, and the copy here is removed whatever it said.
TEST_F(RemoteJobOutboundTest, TheInboundAnswersSettleTheJobAtOnce) {
  struct Row {
    int firstAck, secondAck;
    bool filesSent;
    const char* logged;  // "" nothing particular
    bool assigned;       // the submitter heard "assigned to remote inbound Schedd"
  } rows[] = {
      {1, 1, true, "", true},
      {1, 0, true, "encountered an error during routing of data for remote job e1.7", true},
      {2, 0, false, "Remote Schedd 127.0.0.1 received an invalid copy of Job e1.7.", false},
      {3, 0, false, "was unable to insert Job e1.7 into its Schedd BTrees.", false},
      {4, 0, false, "was unable to find recently arrived job e1.7 in its job tree.", false},
      {5, 0, false,
       "qvsubmit: 2512-258 Remote Schedd 127.0.0.1 is not configured as an inbound_hosts for this cluster.", false},
      {6, 0, false, "Remote Schedd 127.0.0.1 is in the drained state.", false},
      {0, 0, false, "", false},
      {9, 0, false, "", false},
  };
  configure("127.0.0.1 127.0.0.2");
  startWest();
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "acks " << r.firstAck << "/" << r.secondAck);
    {
      MutexLock g(inbound.mu);
      inbound.firstAck = r.firstAck;
      inbound.secondAck = r.secondAck;
      inbound.served.clear();
    }
    {
      MutexLock g(answers.mu);
      answers.list.clear();
    }
    LogCapture log;
    ScheddJob* record = job();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(sendRemoteJob(d, record->job->clusterInfo(), record, "qvsubmit"), 0);
    record->rel_ref("test");
    ASSERT_TRUE(jobGone()) << log.text();
    std::vector<Inbound::Served> got = served();
    ASSERT_EQ(got.size(), 1u) << "one attempt, at the first inbound schedd only";
    EXPECT_EQ(got[0].jobId, "e1.7");
    EXPECT_EQ(got[0].cluster, "east");
    EXPECT_EQ(got[0].exe > 0, r.filesSent);
    EXPECT_EQ(got[0].jcf > 0, r.filesSent);
    if (*r.logged != '\0') {
      EXPECT_EQ(log.count(r.logged), 1) << log.text();
    }
    EXPECT_EQ(log.count("Failed to send remote job"), 0);
    std::vector<Answers::One> a = answers.snapshot();
    ASSERT_GE(a.size(), 1u);
    EXPECT_EQ(a[0].text, "Job e1.7 assigned to local outbound Schedd e1.\n");
    EXPECT_EQ(a[0].dataType, 0);
    const bool assigned = a.size() > 1 && a[1].text == "Job e1.7 assigned to remote inbound Schedd 127.0.0.1.\n";
    EXPECT_EQ(assigned, r.assigned);
    if (assigned) {
      EXPECT_EQ(a[1].command, 137);
      EXPECT_EQ(a[1].rc, 0);
    }
    struct stat sb;
    EXPECT_NE(stat(d.spoolFile("%s/job%06d.jcf", 7).c_str(), &sb), 0) << "the spool copy is cleared";
  }
}

// A destination that cannot be reached gets six attempts, then the next inbound schedd is
// tried; past the last one the job is given up with 2539-837 and status -2.
TEST_F(RemoteJobOutboundTest, SixAttemptsPerDestinationThenTheNextThenTheGiveUp) {
  struct Row {
    const char* inbound;  // west's inbound schedds (only 127.0.0.1 listens)
    std::vector<const char*> giveUpLines;
    bool servedAtLast;
  } rows[] = {
      {"127.0.0.2 127.0.0.1", {"Failed to send remote job e1.7 to Schedd on 127.0.0.2, 6 times."}, true},
      {"127.0.0.2",
       {"Failed to send remote job e1.7 to Schedd on 127.0.0.2, 6 times.",
        "qvsubmit: 2539-837 The job e1.7 failed to connect to the remote Schedd."},
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.inbound);
    configure(r.inbound);
    if (!west) startWest();
    {
      MutexLock g(inbound.mu);
      inbound.firstAck = inbound.secondAck = 1;
      inbound.served.clear();
    }
    {
      MutexLock g(answers.mu);
      answers.list.clear();
    }
    LogCapture log;
    ScheddJob* record = job();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(sendRemoteJob(d, record->job->clusterInfo(), record, "qvsubmit"), 0);
    record->rel_ref("test");
    ASSERT_TRUE(jobGone()) << log.text();
    for (const char* line : r.giveUpLines) EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
    EXPECT_EQ(log.count("Failed to send remote job"), 1);
    EXPECT_EQ(served().size(), r.servedAtLast ? 1u : 0u);
    std::vector<Answers::One> a = answers.snapshot();
    ASSERT_FALSE(a.empty());
    if (!r.servedAtLast) {
      EXPECT_EQ(a.back().rc, -2);
      EXPECT_EQ(a.back().command, 34);
      EXPECT_EQ(a.back().dataType, 1);
    }
    Machine* m = Machine::find_machine("127.0.0.2");
    ASSERT_NE(m, nullptr);
    MachineQueues::of(m)->stopAll(10000);
    Machine::remove_machine("127.0.0.2");
    m->rel_ref("test");
  }
}

// The refusals before anything is queued: each answers the submitter with code -4 and leaves
// the job to the caller. (A target that is the local cluster is no refusal: it takes the
// local road, ClusterMetric_test.cpp.)
TEST_F(RemoteJobOutboundTest, ATargetThatCannotBeReachedIsRefusedBeforeAnythingIsQueued) {
  struct Row {
    const char* what;
    const char* target;
    const char* inbound;
    const char* text;
  } rows[] = {
      {"an unknown cluster", "nowhere", "127.0.0.1", "cluster nowhere is not configured"},
      {"no inbound schedd", "west", "", "2512-259"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configure(r.inbound);
    {
      MutexLock g(answers.mu);
      answers.list.clear();
    }
    ScheddJob* record = job();
    ASSERT_NE(record, nullptr);
    record->job->clusterInfo()->requestedClusters[0] = r.target;
    EXPECT_NE(sendRemoteJob(d, record->job->clusterInfo(), record, "qvsubmit"), 0);
    std::vector<Answers::One> a = answers.snapshot();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].text.find(r.text), std::string::npos) << a[0].text;
    EXPECT_EQ(a[0].rc, -4);
    d.clearSpoolDirectory(record->job);
    d.terminateJob(record->job, 0);
    record->rel_ref("test");
  }
  EXPECT_EQ(sendRemoteJob(d, nullptr, nullptr, "qvsubmit"), 1);
}

// An arrived job that names another cluster: an outbound schedd for the target sends it
// itself (137), any other schedd forwards it (138) to an outbound schedd of its own cluster,
// never to itself; what cannot go is refused and removed at once.
TEST_F(RemoteJobOutboundTest, AnArrivedJobForAnotherClusterTakesItsRoad) {
  struct Row {
    const char* what;
    std::string eastOutbound;  // east's outbound schedds ("" none)
    bool metric;
    bool onRoad;
    const char* answer;  // part of the submitter's last answer
    const char* number;  // the transaction that went out ("" none)
    int rc;              // that answer's result (the command's status follows it)
  } rows[] = {
      {"this schedd is the outbound one", "e1", false, true, "assigned to local outbound Schedd e1", "137", 0},
      {"another schedd is", "e2", false, true, "", "138", 0},
      {"only this schedd, which is no outbound one", "", false, false,
       "qvsubmit: 2512-256 An outbound schedd for cluster west is not configured.", "", -4},
      {"a metric request without CLUSTER_METRIC", "e1", true, false,
       "qvsubmit: 2539-828 The job e1.7 requested cluster_metric decision, but the cluster is not configured for "
       "CLUSTER_METRIC.",
       "", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configure("127.0.0.1");
    if (r.eastOutbound != "e1") {
      // East's stanza as this row has it; the gateway stays configured from the first one.
      const std::string admin = dir / "admin";
      std::string text = schedd_test::fileText(admin);
      const std::string from = "outbound_hosts = e1";
      text.replace(text.find(from), from.size(), "outbound_hosts = " + r.eastOutbound);
      writeFile(admin, text);
      config.reset();
      config = std::make_unique<ConfigInForce>("ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
      ASSERT_TRUE(config->loaded());
    }
    {
      MutexLock g(answers.mu);
      answers.list.clear();
    }
    LogCapture log(D_ALWAYS | D_CONVOY);
    ScheddJob* record = job();
    ASSERT_NE(record, nullptr);
    record->job->clusterInfo()->metricRequest = r.metric ? 1 : 0;
    EXPECT_EQ(routeRemoteJob(d, record), r.onRoad ? 1 : 0);
    record->rel_ref("test");
    ASSERT_TRUE(jobGone()) << log.text();  // sent (and given up: nothing listens) or refused
    std::vector<Answers::One> a = answers.snapshot();
    if (*r.answer != '\0') {
      const Answers::One* found = nullptr;
      for (const Answers::One& one : a) {
        if (found == nullptr && one.text.find(r.answer) != std::string::npos) found = &one;
      }
      ASSERT_NE(found, nullptr) << r.answer;
      EXPECT_EQ(found->rc, r.rc) << r.answer;
    }
    if (std::string(r.number) == "137") {
      EXPECT_EQ(log.count("(CONVOY) SubmitRemoteJobOutboundTransaction::do_command: Sending job e1.7"), 0)
          << "nothing listens for west here: no attempt gets as far as sending";
      EXPECT_EQ(log.count("Failed to send remote job e1.7 to Schedd on 127.0.0.1, 6 times."), 1) << log.text();
    }
    if (std::string(r.number) == "138") {
      EXPECT_EQ(log.count("Failed to send remote job e1.7 to Schedd on e2, 6 times."), 1) << log.text();
    }
    if (!r.onRoad) {
      EXPECT_EQ(log.count("Failed to send remote job"), 0);
    }
    for (const char* n : {"e2"}) {
      Machine* m = Machine::find_machine(n);
      if (m == nullptr) continue;
      MachineQueues::of(m)->stopAll(10000);
      Machine::remove_machine(n);
      m->rel_ref("test");
    }
  }
}

}  // namespace
