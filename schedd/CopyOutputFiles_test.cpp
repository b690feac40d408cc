// CopyOutputFiles (58) between two schedd ends on loopback: west, where job e1.7 of east ran,
// sends its output files over mutual TLS to east's gateway, whose real handler writes them
// through qvuserproxy as the owner it recorded when it sent the job. Each row is one ending
// of the exchange: what reaches the owner's files, what west keeps, what the owner is told.
// Root only (both proxies start as root).
#include "schedd/CopyOutputFiles.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddJob.h"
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

bool exists(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

// A CopyOutputFiles whose record is no job; notes whether an answer came back (none should).
class GarbageTx : public OutboundTransAction {
 public:
  explicit GarbageTx(std::atomic<int>* outcome)
      : OutboundTransAction(tx::CopyOutputFilesCmd, SOCKET_STREAM), o_(outcome) {}
  void do_command() override {
    stream_->encode();
    int junk = 0x51565831, answer = -1;
    const bool answered = stream_->route(junk) && stream_->endofrecord(1) && recv_ack(*stream_, answer);
    *o_ = answered ? 1 : 2;
    status_ = 1;
  }

 private:
  std::atomic<int>* o_;
};

class CopyOutputFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the user proxy starts as root";
    struct passwd* pw = getpwnam("qvtest");
    ASSERT_NE(pw, nullptr) << "the test user qvtest";
    uid_ = pw->pw_uid;
    signal(SIGPIPE, SIG_IGN);
    writeGatewayFiles(dir, certs);
    chmod(dir.path().c_str(), 0755);
    for (const char* d : {"eastspool", "westspool", "mail", "x", "x/ro"}) mkdir((dir / d).c_str(), 0755);
    for (const char* d : {"x/east", "x/west"}) {
      mkdir((dir / d).c_str(), 0755);
      chown((dir / d).c_str(), pw->pw_uid, pw->pw_gid);
    }
    setenv("FAKE_MAIL_DIR", (dir / "mail").c_str(), 1);
    oldMailer_ = LocalMailer::program().c_str();
    LocalMailer::setProgram(QV_BIN_DIR "/qv_mail_recorder");
    settings.set([](MachineQueueSettings& s) {
      s.retryDelayMs = 1;  // six attempts without waiting long between them
      s.retryMaxMs = 1;
    });
  }
  void TearDown() override {
    if (!oldMailer_.empty()) LocalMailer::setProgram(oldMailer_.c_str());
    unsetenv("FAKE_MAIL_DIR");
    setOfficialHostname(nullptr);
  }

  std::string stanzas(const std::string& local) const {
    return gatewayStanza("east", local, "e1", "e1", eastPort_, gatewayCertificate(dir, "east")) +
           gatewayStanza("west", local, "w1", "w1", westPort_, gatewayCertificate(dir, "west"),
                         "    include_users = qvtest\n");
  }

  struct Round {
    std::vector<std::pair<std::string, std::string>> outputs;  // (local, remote)
    std::vector<std::string> outboundSchedds = {"127.0.0.1"};
    bool expected = true;  // whether east sent the job (keeps where its files go)
    std::string expectedCluster = "west";
    bool eastListens = true;
    bool garbageFirst = false;
  };
  // Runs one round; the log of both ends. West's job is gone afterwards (or the round failed).
  std::string run(const Round& r) {
    LoopbackResolver loopback;
    LogCapture log(D_ALWAYS | D_CONVOY);
    // West's gateway reads its own stanzas; the configuration in force is east's, whose
    // handler reads it.
    writeFile(dir / "west.admin", stanzas("west"));
    writeFile(dir / "west.config", "ADMIN_FILE = " + (dir / "west.admin") + "\nMULTICLUSTER = true\n");
    auto* westSet = new ConfigSet();
    westSet->get_ref("test");
    EXPECT_EQ(westSet->load((dir / "west.config").c_str()), 0);
    writeFile(dir / "east.admin", stanzas("east"));
    ConfigInForce eastConfig("ADMIN_FILE = " + (dir / "east.admin") + "\nMULTICLUSTER = true\nBIN = " QV_BIN_DIR "\n");
    EXPECT_TRUE(eastConfig.loaded());

    auto west = gatewaySchedd("w1", dir / "westspool", false);
    EXPECT_EQ(west->gateway().configure(&westSet->cluster(), "w1", loopback), 0);
    auto east = gatewaySchedd("e1", dir / "eastspool", true);  // the handler's daemon: the last one made
    EXPECT_EQ(east->gateway().configure(QvConfig::this_cluster, "e1", loopback), 0);
    if (r.eastListens) {
      EXPECT_EQ(listenAsGateway(*east), 0);
    } else {
      listenAsGateway(*east, false);  // set up as a gateway, but nothing listens
    }

    // Job e1.7 as west holds it: its schedd host w1, its name east's.
    QmJob* j = schedd_test::makeJob(7, {{0}}, "e1");
    j->moveScheddHost("w1");
    auto* owner = new Credential;
    owner->userName = "qvtest";
    owner->uid = static_cast<int>(uid_);
    j->setCredential(owner);
    auto* info = new ClusterInfo;
    info->schedulingCluster = "west";
    info->submittingCluster = info->sendingCluster = "east";
    info->submittingUser = "qvtest";
    for (const std::string& n : r.outboundSchedds) info->outboundSchedds.push_back(n.c_str());
    j->setClusterInfo(info);
    for (const auto& o : r.outputs) {
      auto* f = new ClusterFile;
      f->localFile = o.first.c_str();
      f->unresolvedRemote = f->resolvedRemote = o.second.c_str();
      j->clusterOutputFiles.append(f);
    }
    if (r.expected) {
      // What east kept when it sent the job: its own copy, as it left.
      QmJob* sent = schedd_test::makeJob(7, {{0}}, "e1");
      auto* eastOwner = new Credential;
      eastOwner->userName = "qvtest";
      sent->setCredential(eastOwner);
      for (const auto& o : r.outputs) {
        auto* f = new ClusterFile;
        f->localFile = o.first.c_str();
        sent->clusterOutputFiles.append(f);
      }
      east->outputReturns().expect(*sent, r.expectedCluster.c_str());
      sent->rel_ref("schedd_test::makeJob");
    }
    EXPECT_EQ(west->insertJob(j, 0), 0);
    ScheddJob* record = west->findJob("e1.7");
    j->rel_ref("schedd_test::makeJob");
    if (r.garbageFirst) {
      std::atomic<int> outcome{0};
      Machine* m = Machine::get_machine("127.0.0.1");
      EXPECT_EQ(west->gateway().queueInterCluster(m, "east", new GarbageTx(&outcome)), 0);
      EXPECT_TRUE(tx_test::waitFor([&] { return outcome != 0; }));
      EXPECT_EQ(outcome, 2) << "an undecodable job gets no answer";
      m->rel_ref("test");
    }
    EXPECT_NE(record, nullptr);
    if (record != nullptr) {
      EXPECT_TRUE(returnOutputFiles(*west, record));
      record->rel_ref("test");
    }
    EXPECT_TRUE(tx_test::waitFor(
        [&] {
          ScheddJob* k = west->findJob("e1.7");
          if (k == nullptr) return true;
          k->rel_ref("test");
          return false;
        },
        30000))
        << "west ends the job";
    for (const std::string& n : r.outboundSchedds)
      if (Machine* m = Machine::find_machine(n.c_str())) {
        MachineQueues::of(m)->stopAll(10000);
        Machine::remove_machine(n.c_str());
        m->rel_ref("test");
      }
    eastKeeps_ = east->outputReturns().count();
    east->stopListeners(10000);
    std::string text = log.text();
    east.reset();
    west.reset();
    westSet->rel_ref("test");
    return text;
  }
  std::string mails() const {
    std::string all;
    for (int n = 1; exists(dir / ("mail/mail." + std::to_string(n))); n++)
      all += slurp(dir / ("mail/mail." + std::to_string(n)));
    return all;
  }
  void clearMail() const {
    std::filesystem::remove_all(dir / "mail");
    mkdir((dir / "mail").c_str(), 0755);
  }
  std::string x(const char* n) const { return dir / (std::string("x/") + n); }

  ScratchDir dir;
  qv_test::CertDir certs;
  tx_test::QueueSettingsScope settings{nullptr};
  int eastPort_ = qv_test::freePort(), westPort_ = qv_test::freePort();
  uid_t uid_ = 0;
  int eastKeeps_ = -1;
  std::string oldMailer_;
};

TEST_F(CopyOutputFilesTest, EachEndingOfTheExchangeIsMailedAndLosesNothing) {
  struct Row {
    const char* what;
    Round round;
    const char* westHolds;            // the remote output's text west still has ("" gone)
    const char* eastGets;             // the local file's text ("" not written)
    std::vector<const char*> mailed;  // in the owner's mail
  };
  const std::string out = x("east/out"), remote = x("west/out");
  Row rows[] = {
      {"every file copied",
       {.outputs = {{out, remote}}},
       "",
       "RESULT\n",
       {"to qvtest",
        "The output files for job e1.7 have been successfully copied from cluster west to cluster "
        "east Schedd 127.0.0.1."}},
      {"an undecodable record first",
       {.outputs = {{out, remote}}, .garbageFirst = true},
       "",
       "RESULT\n",
       {"have been successfully copied"}},
      {"east did not send the job",
       {.outputs = {{out, remote}}, .expected = false},
       "RESULT\n",
       "",
       {"All output files for job e1.7 have not been copied from cluster west to cluster east Schedd 127.0.0.1.",
        "refused"}},
      {"east sent the job to another cluster",
       {.outputs = {{out, remote}}, .expectedCluster = "north"},
       "RESULT\n",
       "",
       {"have not been copied"}},
      {"a local name the owner cannot write",
       {.outputs = {{x("ro/out"), remote}}},
       "RESULT\n",
       "",
       {"2539-890", "2539-866"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    clearMail();
    std::filesystem::remove(out);
    writeFile(remote, "RESULT\n");
    const std::string log = run(row.round);
    EXPECT_EQ(exists(remote) ? slurp(remote) : std::string(), row.westHolds) << log;
    EXPECT_EQ(exists(out) ? slurp(out) : std::string(), row.eastGets) << log;
    if (*row.eastGets != '\0') {
      struct stat sb;
      ASSERT_EQ(stat(out.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_uid, uid_) << "written as the owner";
    }
    const std::string mail = mails();
    for (const char* m : row.mailed) EXPECT_NE(mail.find(m), std::string::npos) << m << "\n" << mail << log;
    EXPECT_TRUE(std::filesystem::is_empty(x("ro"))) << "no temporary file is left";
    if (row.round.expected && row.round.expectedCluster == "west" && *row.eastGets != '\0') {
      EXPECT_EQ(eastKeeps_, 0) << "east forgets a job whose files came back";
    }
  }
}

// West cannot read its output file: east gets nothing, the owner the proxy's reason.
TEST_F(CopyOutputFilesTest, AnUnreadableOutputIsNotSentAndTheOwnerIsTold) {
  Round r;
  r.outputs = {{x("east/out"), x("west/missing")}};
  const std::string log = run(r);
  EXPECT_FALSE(exists(x("east/out")));
  const std::string mail = mails();
  for (const char* m : {"have not been copied", "2539-868"})
    EXPECT_NE(mail.find(m), std::string::npos) << m << "\n" << mail << log;
}

// Two schedds of the submitting cluster that cannot be reached: six attempts each, then the
// owner hears that no schedd could be reached, and west ends the job.
TEST_F(CopyOutputFilesTest, TwelveTriesOverTwoSchedds) {
  Round r;
  r.outputs = {{x("east/out"), x("west/out")}};
  r.outboundSchedds = {"localhost", "127.0.0.1"};  // last first: 127.0.0.1, then localhost
  r.eastListens = false;
  writeFile(x("west/out"), "RESULT\n");
  const std::string log = run(r);
  for (const char* line : {"Failed to send transction for job e1.7 to Schedd on 127.0.0.1, 6 times.",
                           "Failed to send transction for job e1.7 to Schedd on localhost, 6 times."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(mails().find("The transaction to copy output files for job e1.7 failed to connect to a remote Schedd for "
                         "cluster east."),
            std::string::npos)
      << mails();
  EXPECT_EQ(slurp(x("west/out")), "RESULT\n") << "an output not delivered is kept";
}

// Where the output files of a job sent away go survives a restart of the schedd that sent it,
// names with blanks and "%" included, and a return that ended is forgotten on disk too.
TEST(OutputReturnsStore, RecordsSurviveARestartUntilTheirReturnEnds) {
  ScratchDir dir;
  const std::string file = dir / "output_returns";
  QmJob* job = schedd_test::makeJob(9, {{0}}, "e1");
  auto* owner = new Credential;
  owner->userName = "qvtest";
  job->setCredential(owner);
  for (const char* n : {"/home/q/out put", "/home/q/100%\nline"}) {
    auto* f = new ClusterFile;
    f->localFile = n;
    job->clusterOutputFiles.append(f);
  }
  {
    OutputReturns first;
    first.attach(file.c_str());
    first.expect(*job, "west");
  }
  OutputReturns again;
  again.attach(file.c_str());
  OutputReturns::Expected e;
  ASSERT_TRUE(again.find("e1.9", &e));
  EXPECT_EQ(std::string(e.cluster.c_str()), "west");
  EXPECT_EQ(std::string(e.owner.c_str()), "qvtest");
  ASSERT_EQ(e.localNames.size(), 2u);
  EXPECT_EQ(std::string(e.localNames[0].c_str()), "/home/q/out put");
  EXPECT_EQ(std::string(e.localNames[1].c_str()), "/home/q/100%\nline");
  again.done("e1.9");
  OutputReturns third;
  third.attach(file.c_str());
  EXPECT_FALSE(third.find("e1.9", nullptr));
  struct stat sb;
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "only the schedd reads where a user's files go";
  job->rel_ref("schedd_test::makeJob");
}

}  // namespace
