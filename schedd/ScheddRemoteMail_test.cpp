// Mail between clusters: west's gateway mails a user of east through east's gateway (139 over
// mutual TLS), the job notification of a job from another cluster takes that road, a cut
// record mails nothing, and the administrators' mail when a cluster cannot be reached.
#include "schedd/ScheddRemoteMail.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/lib/RemoteMail.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddNotify.h"
#include "schedd/ScheddStep.h"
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

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A RemoteMail record cut after its first two strings; notes the answer it gets.
class CutMailTx : public OutboundTransAction {
 public:
  explicit CutMailTx(std::atomic<int>* answer) : OutboundTransAction(tx::RemoteMailCmd, SOCKET_STREAM), a_(answer) {}
  void do_command() override {
    stream_->encode();
    string cluster = "east", user = "qvtest";
    int got = -1;
    const bool answered =
        stream_->route(cluster) && stream_->route(user) && stream_->endofrecord(1) && recv_ack(*stream_, got);
    *a_ = answered ? got : -2;
    status_ = 1;
  }

 private:
  std::atomic<int>* a_;
};

class MailBox {
 public:
  explicit MailBox(const ScratchDir& dir) : dir_(dir / "mail") {
    std::filesystem::create_directory(dir_);
    setenv("FAKE_MAIL_DIR", dir_.c_str(), 1);
    old_ = LocalMailer::program().c_str();
    LocalMailer::setProgram(QV_BIN_DIR "/qv_mail_recorder");
  }
  ~MailBox() {
    LocalMailer::setProgram(old_.c_str());
    unsetenv("FAKE_MAIL_DIR");
  }
  int count() const {
    int n = 0;
    while (std::filesystem::exists(dir_ + "/mail." + std::to_string(n + 1))) n++;
    return n;
  }
  std::string mail(int n) const { return slurp(dir_ + "/mail." + std::to_string(n)); }

 private:
  std::string dir_, old_;
};

// East's gateway listens; west's is the daemon of the configuration in force (the last one
// made), so what it sends is decided by west's view of the clusters.
class RemoteMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeGatewayFiles(dir, certs);
    writeFile(dir / "east.admin", stanzas("east"));
    writeFile(dir / "east.config", "ADMIN_FILE = " + (dir / "east.admin") + "\nMULTICLUSTER = true\n");
    eastSet_ = new ConfigSet();
    eastSet_->get_ref("test");
    ASSERT_EQ(eastSet_->load((dir / "east.config").c_str()), 0);
    writeFile(dir / "west.admin", stanzas("west"));
    westConfig_ = std::make_unique<ConfigInForce>("ADMIN_FILE = " + (dir / "west.admin") + "\nMULTICLUSTER = true\n");
    ASSERT_TRUE(westConfig_->loaded());

    east_ = gatewaySchedd("127.0.0.1", "", true);
    ASSERT_EQ(east_->gateway().configure(&eastSet_->cluster(), "127.0.0.1", loopback_), 0);
    ASSERT_EQ(listenAsGateway(*east_), 0);
    west_ = gatewaySchedd("w1", "", false);
    ASSERT_EQ(west_->gateway().configure(QvConfig::this_cluster, "w1", loopback_), 0);
  }
  void TearDown() override {
    for (const char* n : {"127.0.0.1"})
      if (Machine* m = Machine::find_machine(n)) {
        MachineQueues::of(m)->stopAll(10000);
        Machine::remove_machine(n);
        m->rel_ref("test");
      }
    if (east_) east_->stopListeners(10000);
    west_.reset();
    east_.reset();
    westConfig_.reset();
    if (eastSet_ != nullptr) eastSet_->rel_ref("test");
    setOfficialHostname(nullptr);
  }
  // East's only schedd is 127.0.0.1 (every name resolves to loopback).
  std::string stanzas(const std::string& local) const {
    return gatewayStanza("east", local, "127.0.0.1", "127.0.0.1", eastPort_, gatewayCertificate(dir, "east")) +
           gatewayStanza("west", local, "w1", "w1", westPort_, gatewayCertificate(dir, "west"));
  }

  ScratchDir dir;
  qv_test::CertDir certs;
  LoopbackResolver loopback_;
  int eastPort_ = qv_test::freePort(), westPort_ = qv_test::freePort();
  ConfigSet* eastSet_ = nullptr;
  std::unique_ptr<ConfigInForce> westConfig_;
  std::unique_ptr<QmDaemon> east_, west_;
};

// The message reaches the user of the other cluster as it was written ("%" included), at the
// host it names, after crossing on the TLS link.
TEST_F(RemoteMailTest, MailForAnotherClusterCrossesToItsGatewayAndIsDeliveredThere) {
  MailBox box(dir);
  LogCapture log(D_ALWAYS | D_CONVOY);
  string cluster = "east", user = "qvtest", host = "e1", subject = "Job e1.7";
  string text = "100% done, %s %d unchanged\n";
  west_->sendRemoteMail(cluster, user, host, subject, &text);
  ASSERT_TRUE(tx_test::waitFor([&] { return box.count() == 1; })) << log.text();
  const std::string m = box.mail(1);
  EXPECT_NE(m.find("to qvtest@e1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: Job e1.7\n"), std::string::npos) << m;
  EXPECT_NE(m.find("100% done, %s %d unchanged\n"), std::string::npos) << m;
  EXPECT_NE(log.text().find("(CONVOY) RemoteMailInboundTransaction: Received user qvtest."), std::string::npos)
      << log.text();
}

// A mail for a cluster with no schedd to take it is dropped with a line, and nothing is sent.
TEST_F(RemoteMailTest, MailForAnUnknownClusterIsDropped) {
  MailBox box(dir);
  LogCapture log(D_ALWAYS | D_CONVOY);
  string cluster = "nowhere", user = "qvtest", host = "e1", subject = "s";
  string text = "t";
  west_->sendRemoteMail(cluster, user, host, subject, &text);
  EXPECT_NE(log.text().find("No Schedd of cluster nowhere to mail qvtest; the mail is dropped."), std::string::npos)
      << log.text();
  EXPECT_EQ(box.count(), 0);
}

// A cut record is answered, mails nothing, and the gateway takes the next mail as before.
TEST_F(RemoteMailTest, ACutRecordIsAnsweredAndMailsNothing) {
  MailBox box(dir);
  LogCapture log(D_ALWAYS | D_CONVOY);
  std::atomic<int> answer{0};
  Machine* m = Machine::get_machine("127.0.0.1");
  ASSERT_EQ(west_->gateway().queueInterCluster(m, "east", new CutMailTx(&answer)), 0);
  m->rel_ref("test");
  ASSERT_TRUE(tx_test::waitFor([&] { return answer != 0; }));
  EXPECT_EQ(answer, 1);
  EXPECT_NE(log.text().find("The mail record was cut; no mail is sent."), std::string::npos) << log.text();
  string cluster = "east", user = "qvtest", host = "e1", subject = "after";
  string text = "whole\n";
  west_->sendRemoteMail(cluster, user, host, subject, &text);
  ASSERT_TRUE(tx_test::waitFor([&] { return box.count() == 1; })) << log.text();
  EXPECT_NE(box.mail(1).find("Subject: after\n"), std::string::npos);
}

// The notification of a step of a job submitted on east goes to its submitting user there,
// never to the local owner it ran as; a job of this cluster mails here.
TEST_F(RemoteMailTest, TheNotificationOfAJobFromAnotherClusterGoesBackToItsSubmitter) {
  MailBox box(dir);
  LogCapture log(D_ALWAYS | D_CONVOY);
  struct Row {
    bool fromEast;
    const char* to;
  } rows[] = {{true, "to qvsubmitter@e1\n"}, {false, "to localowner@w1\n"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fromEast);
    const int before = box.count();
    QmJob* job = schedd_test::makeJob(7, {{STATE_COMPLETED, 0, {"w1"}}}, "e1");
    auto* owner = new Credential;
    owner->userName = "localowner";
    job->setCredential(owner);
    job->submitHost = r.fromEast ? "e1" : "w1";
    if (r.fromEast) {
      auto* info = new ClusterInfo;
      info->submittingCluster = info->sendingCluster = "east";
      info->submittingUser = "qvsubmitter";
      job->setClusterInfo(info);
    }
    Step* st = job->stepList().step(0);
    st->stepVars().notification = StepVars::NOTIFY_ALWAYS;
    auto* s = new ScheddStep(st);
    s->get_stepRef("test");
    EXPECT_EQ(ScheddNotify::sendMail(s, ScheddNotify::JOB_COMPLETION, STATE_COMPLETED), 1);
    ASSERT_TRUE(tx_test::waitFor([&] { return box.count() == before + 1; })) << log.text();
    EXPECT_NE(box.mail(before + 1).find(r.to), std::string::npos) << box.mail(before + 1);
    s->rel_stepRef("test");
    job->rel_ref("schedd_test::makeJob");
  }
  EXPECT_NE(log.text().find("Processing remote step, setting user for mail to submitting user and creating "
                            "RemoteMailer object."),
            std::string::npos);
}

// Every cut of a 139/149 record reads as cut; the whole record gives the five fields in order.
TEST(RemoteMailRecord, EveryCutIsSeenAndTheWholeRecordReadsInOrder) {
  MemoryStream out;
  out.encode();
  string f[] = {"east", "qvtest", "e1", "subject", "message %s"};
  for (string& v : f) ASSERT_TRUE(out.route(v));
  const std::vector<char> bytes(out.bytes(), out.bytes() + out.size());
  for (int cut = 0; cut < static_cast<int>(bytes.size()); cut++) {
    MemoryStream in(bytes.data(), cut);
    MailMessage m;
    EXPECT_FALSE(readMailRecord(in, m, cut % 2 == 0)) << "cut at " << cut;
  }
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  MailMessage m;
  ASSERT_TRUE(readMailRecord(in, m, true));
  EXPECT_EQ(std::string(m.cluster.c_str()), "east");
  EXPECT_EQ(std::string(m.user.c_str()), "qvtest");
  EXPECT_EQ(std::string(m.submitHost.c_str()), "e1");
  EXPECT_EQ(std::string(m.subject.c_str()), "subject");
  EXPECT_EQ(std::string(m.message.c_str()), "message %s");
}

// The administrators' mail: every administrator, the cluster in the subject, the text, then the
// first 4095 characters of the message.
TEST(LocalMailAdmin, NamesTheClusterAndCutsTheMessageAt4095) {
  ScratchDir dir;
  MailBox box(dir);
  ConfigInForce config("QORVA_ADMIN = qvadmin1 qvadmin2\n");
  setOfficialHostname("e1");
  QmDaemon d;
  std::string message(4095, 'a');
  message += std::string(905, 'b');
  string cluster = "west", second = "ignored", third = "ignored", text = "Cannot reach it.\n", msg = message.c_str();
  d.sendLocalMailAdmin(cluster, second, third, text, msg);
  setOfficialHostname(nullptr);
  ASSERT_EQ(box.count(), 1);
  const std::string m = box.mail(1);
  EXPECT_NE(m.find("to qvadmin1\nto qvadmin2\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: An error occurred while trying to contact cluster west.\n"), std::string::npos) << m;
  EXPECT_NE(m.find("Cannot reach it.\n\nOriginal message:\n" + std::string(4095, 'a')), std::string::npos);
  EXPECT_EQ(m.find("ab"), std::string::npos) << "nothing past the 4095th character";
  EXPECT_EQ(m.find("ignored"), std::string::npos) << "the second and third fields are not used";
}

}  // namespace
