// The road of a move from a schedd that is its cluster's outbound schedd itself (e1 of east,
// the job's own schedd): MoveJob (143) sends the job at once (RemoteJob, 137, over mutual TLS)
// to a fake inbound schedd of west on loopback; the waiting qvmovejob hears of both schedds in
// order, and the job's copy stays here, marked, until the move's end (144) comes. When west's
// inbound schedd refuses the job, the move hold is let go here.
#include <sys/stat.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/testing/ListenerTestUtil.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddHoldOutboundTransaction.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMoveJob.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "tests/common/FreePort.h"

namespace {

using schedd_test::ConfigInForce;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

// West's inbound schedd: the first answer the test chooses, then the files and 1. Notes the
// job ids it was sent and whether each step still carried the move's mark.
struct West {
  // Guards the fields below: the server's thread fills them in do_command while the test's thread
  // sets firstAck or compares the lists.
  std::mutex mu;
  // 1 makes the fake go on to the two files and a second ack; another value, such as the 6 of the
  // refusal test, ends the exchange after the first ack.
  int firstAck = 1;
  std::vector<std::string> jobs;
  // Gets no entry for a job that is unreadable or has no steps, while jobs gets one for every
  // request, so the two lists need not have equal lengths.
  std::vector<bool> marked;
};
// The command table creates the transaction from its type alone, so the fixture reaches it through
// this pointer. do_command uses it unchecked: it must be set before the server starts and stay set
// until the server is gone.
West* g_west = nullptr;

class FakeRemoteJobInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    QvStream& s = *stream_;
    s.decode();
    ElementPtr e = Element::route_decode(s);
    Job* job = dynamic_cast<Job*>(e.get());
    int first;
    {
      // The job is noted before the ack goes out, so whatever the sender does in response finds it
      // already recorded. The lock ends before the network write.
      std::lock_guard<std::mutex> g(g_west->mu);
      first = g_west->firstAck;
      g_west->jobs.push_back(job != nullptr ? job->id().c_str() : "");
      if (job != nullptr && job->stepList().size() > 0)
        g_west->marked.push_back((job->stepList().step(0)->flags & Step::MOVE_HOLD) != 0);
    }
    status_ = send_ack(s, first) > 0;
    if (status_ && first == 1) {
      s.decode();
      // The two files are read and thrown away. Never into /dev/null: the receiver renames a
      // private file onto its target, which as root would replace the device.
      char drain[] = "/tmp/qv_move_drain.XXXXXX";
      // Only the unique name is wanted, so the descriptor is closed at once; both receives write
      // to that path, and the unlink removes what is left.
      const int fd = mkstemp(drain);
      if (fd >= 0) close(fd);
      s.skiprecord();
      NetFile::receive(s, drain, 0600);
      s.skiprecord();
      NetFile::receive(s, drain, 0600);
      unlink(drain);
      status_ = send_ack(s, 1) > 0;
    }
  }
};

// Stands in for the way to the central manager: hold orders are noted by job id, without their
// type, and nothing is sent.
class RecordingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(tx)) {
      std::lock_guard<std::mutex> g(mu);
      for (const string& j : h->parms()->jobList) releases.push_back(j.c_str());
    }
    // Taking and dropping a reference frees a transaction that nobody else holds, while one still
    // held elsewhere survives. It has to come after the job list was read, as tx may be gone
    // afterwards.
    tx->get_ref("test");
    tx->rel_ref("test");
    return 1;
  }
  std::mutex mu;
  std::vector<std::string> releases;
};

// Both clusters live in this one process: d_ is east's schedd, server_ is west's, and the job
// crosses between them over loopback.
class MoveJobRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_west = &west_;
    certs_.make("east");
    certs_.make("west");
    // Each cluster gets a directory of its own because the file names are the same for both. The
    // admin file below names only the certificates; the keys lie beside them.
    for (const char* c : {"east", "west"}) {
      std::filesystem::create_directory(dir_ / c);
      std::filesystem::copy_file(certs_.cert(c), dir_ / (std::string(c) + "/cluster_certificate.pem"));
      std::filesystem::copy_file(certs_.key(c), dir_ / (std::string(c) + "/cluster_private_key.pem"));
      chmod((dir_ / (std::string(c) + "/cluster_private_key.pem")).c_str(), 0600);
    }
    // This hook and the next append to the same list, so the order of texts across the two
    // transactions can be checked. An entry reads data type, status, text, as in "0 0 Job e1.7
    // assigned ...".
    RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(
        [this](Job&, int, int dataType, int, int rc, const string& text) {
          std::lock_guard<std::mutex> g(mu_);
          texts_.push_back(std::to_string(dataType) + " " + std::to_string(rc) + " " + text.c_str());
        });
    MoveJobInboundTransaction::TEST_setAnswer([this](int dataType, int rc, const string& text) {
      std::lock_guard<std::mutex> g(mu_);
      texts_.push_back(std::to_string(dataType) + " " + std::to_string(rc) + " " + text.c_str());
    });
    settings_.set([](MachineQueueSettings& s) {
      s.retryDelayMs = 1;
      s.retryMaxMs = 1;
    });
    // The name must match east's outbound_hosts: that makes d_ a gateway, asserted below, and so
    // moveJob sends the job itself instead of handing it on with 138.
    setOfficialHostname("e1");
    const std::string admin = dir_ / "admin";
    // West's host is a numeric loopback address and its port is the one server_ listens on, which
    // leads the 137 to the fake.
    writeFile(admin,
              "east: type = cluster\n    local = true\n    inbound_hosts = e1\n    outbound_hosts = e1\n"
              "    multicluster_security = SSL\n    secure_schedd_port = " +
                  std::to_string(qv_test::freePort()) +
                  "\n    cluster_certificate = " + (dir_ / "east/cluster_certificate.pem") +
                  "\nwest: type = cluster\n    inbound_hosts = 127.0.0.1\n    multicluster_security = SSL\n"
                  "    secure_schedd_port = " +
                  std::to_string(westPort_) + "\n    cluster_certificate = " + (dir_ / "west/cluster_certificate.pem") +
                  "\n");
    config_ = std::make_unique<ConfigInForce>("ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
    ASSERT_TRUE(config_->loaded());
    d_ = std::make_unique<RecordingDaemon>();
    d_->init_machine();
    d_->TEST_setSpool(dir_.path().c_str());
    NumericAddressResolver numeric;
    ASSERT_EQ(d_->gateway().configure(QvConfig::this_cluster, "e1", numeric), 0);
    ASSERT_TRUE(d_->gateway().gateway());

    ASSERT_EQ(westTls_.initializeSsl((dir_ / "west/cluster_certificate.pem").c_str(),
                                     (dir_ / "west/cluster_private_key.pem").c_str()),
              0);
    // Loaded only to learn the fingerprint of east's certificate, which west needs to recognise
    // the sender as cluster east.
    SslSecurity east;
    ASSERT_EQ(east.initializeSsl(certs_.cert("east").c_str(), certs_.key("east").c_str()), 0);
    westTls_.setTrustedClusters({{"east", {east.ownFingerprint()}, {"127.0.0.1"}}});
    server_ = std::make_unique<listen_test::ServingProcess>();
    server_->commandTable().set(tx::RemoteJobCmd, "RemoteJobCmd", &CommandDriver<FakeRemoteJobInbound>::run);
    server_->setSslSecurity(&westTls_);
    server_->setListenHost("127.0.0.1");
    ASSERT_EQ(server_->startStreamConnectionThread(&westInfo_), 0);
  }
  void TearDown() override {
    // The hooks are static and capture this fixture, so they must not outlive it.
    RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(nullptr);
    MoveJobInboundTransaction::TEST_setAnswer(nullptr);
    Machine* m = Machine::find_machine("127.0.0.1");
    if (m != nullptr) {
      // The queue to west is stopped while the daemon and the server still exist, because a
      // transaction still in it works on both.
      MachineQueues::of(m)->stopAll(10000);
      Machine::remove_machine("127.0.0.1");
      m->rel_ref("test");
    }
    // The server goes before g_west is cleared, since a request still being handled would
    // dereference it.
    server_.reset();
    d_.reset();
    config_.reset();
    g_west = nullptr;
    setOfficialHostname(nullptr);
  }
  // Job e1.7 of qvtest, idle, with its spooled executable and job command file.
  void file() {
    QmJob* j = schedd_test::makeJob(7, {{STATE_IDLE}}, "e1");
    auto* c = new Credential;
    c->userName = "qvtest";
    j->setCredential(c);
    ASSERT_EQ(d_->insertJob(j, 0), 0);
    j->rel_ref("schedd_test::makeJob");
    // The number is padded to six digits: job 7 gives job000007.ickpt.0 and job000007.jcf in the
    // spool directory. These are the two files the fake drains after its first ack.
    writeFile(d_->spoolFile("%s/job%06d.ickpt.%d", 7, 0).c_str(), "#!/bin/sh\necho hi\n");
    writeFile(d_->spoolFile("%s/job%06d.jcf", 7).c_str(), "# @ queue\n");
  }
  // Returns moveJob's status. 0 says only that the job is on its way; what west answers shows up
  // later, so the tests wait for texts or releases.
  int move() {
    auto* p = new QvMoveJobParms;
    p->get_ref("test");
    p->jobId = "e1.7";
    p->targetCluster = "west";
    auto* back = new RemoteCmdParms;
    back->origHostName = "e1";
    // Texts meant for the command waiting at this host and port end up in the hooks set by SetUp.
    back->socketPort = 7124;
    p->setRemoteCmdParms(back);
    const int rc = MoveJobInboundTransaction::moveJob(*d_, *p);
    p->rel_ref("test");
    return rc;
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }
  std::vector<std::string> releases() {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->releases;
  }

  ScratchDir dir_;
  qv_test::CertDir certs_;
  West west_;
  tx_test::QueueSettingsScope settings_{nullptr};
  std::unique_ptr<ConfigInForce> config_;
  std::unique_ptr<RecordingDaemon> d_;
  // Must stay declared before westInfo_, whose initializer reads it: members are initialized in
  // declaration order.
  int westPort_ = qv_test::freePort();
  InetListenInfo westInfo_{westPort_, InetListenInfo::MODE_SSL};
  SslSecurity westTls_;
  std::unique_ptr<listen_test::ServingProcess> server_;
  std::mutex mu_;
  std::vector<std::string> texts_;
};

TEST_F(MoveJobRoadTest, TheOutboundScheddSendsTheMovedJobItselfAndKeepsItsCopy) {
  file();
  ASSERT_EQ(move(), 0);
  const std::vector<std::string> want = {"0 0 Job e1.7 assigned to local outbound Schedd e1.\n",
                                         "0 0 Job e1.7 assigned to remote inbound Schedd 127.0.0.1.\n"};
  // Waits for at least the expected number of texts; the exact comparison after it then checks
  // content and order, and also fails on a surplus text already there.
  ASSERT_TRUE(tx_test::waitFor([&] { return texts().size() >= want.size(); })) << texts().size();
  EXPECT_EQ(texts(), want);
  {
    std::lock_guard<std::mutex> g(west_.mu);
    EXPECT_EQ(west_.jobs, std::vector<std::string>{"e1.7"});
    EXPECT_EQ(west_.marked, std::vector<bool>{true})
        << "the job travels marked; the receiving schedd gives its steps their old flags";
  }
  ScheddJob* record = d_->findJob("e1.7");
  ASSERT_NE(record, nullptr) << "the copy waits here for the move's end";
  // No 144 arrives in this test, so the mark must still be on the step after west has taken the
  // job.
  EXPECT_NE(record->job->stepList().step(0)->flags & Step::MOVE_HOLD, 0);
  ASSERT_NE(record->job->clusterInfo(), nullptr);
  EXPECT_EQ(record->job->clusterInfo()->outboundSchedds, std::vector<string>{"e1"});
  record->rel_ref("test");
  // An accepted job keeps its move hold; a release here would mean the move was treated as failed.
  EXPECT_TRUE(releases().empty());
}

TEST_F(MoveJobRoadTest, ARefusalByTheOtherClusterLetsTheHoldGoHere) {
  {
    std::lock_guard<std::mutex> g(west_.mu);
    west_.firstAck = 6;  // drained
  }
  file();
  // Still 0 although west is going to refuse: the refusal reaches the sending transaction, not the
  // caller of moveJob.
  ASSERT_EQ(move(), 0);
  ASSERT_TRUE(tx_test::waitFor([&] { return !releases().empty(); }));
  EXPECT_EQ(releases(), std::vector<std::string>{"e1.7"});
  ScheddJob* record = d_->findJob("e1.7");
  EXPECT_NE(record, nullptr) << "the job stays with its schedd";
  // findJob hands out a counted reference, which has to be given back before TearDown destroys the
  // daemon.
  if (record != nullptr) record->rel_ref("test");
}

}  // namespace
