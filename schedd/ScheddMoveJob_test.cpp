// MoveJob (143) on the job's schedd, e2 of cluster east (not a gateway; e1 is east's outbound
// schedd, w1 west's inbound one): each refusal's text and status for the waiting qvmovejob,
// whether the move hold is let go, what the steps and the job keep; an accepted move marks
// every step, fills the job's cluster information and hands the job to e1 (138). On the wire:
// the answer -1 to the central manager, and no answer for a request that cannot be read.
#include "schedd/ScheddMoveJob.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/CommandDriver.h"
#include "schedd/QmConvoy.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddHoldOutboundTransaction.h"
#include "schedd/ScheddJob.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

constexpr uid_t kDaemonUid = 4260;
constexpr int kPort = 7123;  // where qvmovejob waits

// The move holds the daemon let go (hold orders of type 3 for the central manager).
class RecordingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(tx)) {
      std::lock_guard<std::mutex> g(mu_);
      for (const string& j : h->parms()->jobList)
        releases_.push_back(std::to_string(h->parms()->holdType) + " " + j.c_str());
    }
    tx->get_ref("test");
    tx->rel_ref("test");
    return 1;
  }
  std::vector<std::string> releases() {
    std::lock_guard<std::mutex> g(mu_);
    return releases_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> releases_;
};

struct Answer {
  int dataType, rc;
  std::string text;
};

class MoveJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    setOfficialHostname("e2");
    MoveJobInboundTransaction::TEST_setAnswer([this](int dataType, int rc, const string& text) {
      std::lock_guard<std::mutex> g(mu_);
      answers_.push_back({dataType, rc, text.c_str()});
    });
    MoveJobInboundTransaction::TEST_setForward([this](Machine* m, OutboundTransAction* tx) {
      {
        std::lock_guard<std::mutex> g(mu_);
        forwarded_.push_back(std::string(m->name().c_str()) + " " + std::to_string(tx->transactionNumber()));
      }
      tx->get_ref("test");
      tx->rel_ref("test");
      return 0;
    });
  }
  void TearDown() override {
    MoveJobInboundTransaction::TEST_setAnswer(nullptr);
    MoveJobInboundTransaction::TEST_setForward(nullptr);
    for (QmJob* j : jobs_) j->rel_ref("test");
    jobs_.clear();
    d_.reset();
    config_.reset();
    setOfficialHostname(nullptr);
    Machine::TEST_clearRegistry();
  }
  // The configuration of east (e1 its gateway) and west, as machine me sees it; multicluster
  // off when admin is false.
  void configure(bool admin, const char* me = "e2") {
    std::string text = "CENTRAL_MANAGER_LIST = cm\n";
    if (admin) {
      writeFile(dir_ / "admin",
                "east: type = cluster\n    local = true\n    inbound_hosts = e1\n    outbound_hosts = e1\n"
                "    multicluster_security = SSL\n    secure_schedd_port = 9801\n"
                "west: type = cluster\n    inbound_hosts = w1\n    outbound_hosts = w1\n"
                "    multicluster_security = SSL\n    secure_schedd_port = 9802\n");
      text += "ADMIN_FILE = " + (dir_ / "admin") + "\nMULTICLUSTER = true\n";
    }
    d_.reset();
    config_.reset();  // its end uninstalls whatever is in force
    config_ = std::make_unique<ConfigInForce>(text);
    ASSERT_TRUE(config_->loaded());
    setOfficialHostname(me);
    d_ = std::make_unique<RecordingDaemon>();
    d_->TEST_setSpool(dir_.path().c_str());
    d_->init_machine();
    d_->init_cm();
    NumericAddressResolver numeric;
    d_->gateway().configure(QvConfig::this_cluster, me, numeric);
  }
  // Job e2.<number> of qvtest with a step per state, its submitting credential qvsub's.
  Job* file(int number, const std::vector<int>& states) {
    std::vector<StepSpec> specs;
    for (int s : states) specs.push_back({s});
    QmJob* j = makeJob(number, specs, "e2");
    jobs_.push_back(j);
    auto* c = new Credential;
    c->userName = "qvtest";
    j->setCredential(c);
    auto* sub = new Credential;
    sub->userName = "qvsub";
    j->setSubmittingCredential(sub);
    EXPECT_EQ(d_->insertJob(j, 0), 0);
    return j;
  }
  QvMoveJobParms* parms(const std::string& job, const std::string& cluster) {
    auto* p = new QvMoveJobParms;
    p->get_ref("test");
    p->jobId = job.c_str();
    p->targetCluster = cluster.c_str();
    auto* back = new RemoteCmdParms;
    back->origHostName = "e3";
    back->socketPort = kPort;
    p->setRemoteCmdParms(back);
    return p;
  }
  int move(const std::string& job, const std::string& cluster) {
    QvMoveJobParms* p = parms(job, cluster);
    const int rc = MoveJobInboundTransaction::moveJob(*d_, *p);
    p->rel_ref("test");
    return rc;
  }
  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> g(mu_);
    return answers_;
  }
  std::vector<std::string> forwarded() {
    std::lock_guard<std::mutex> g(mu_);
    return forwarded_;
  }

  ScratchDir dir_;
  std::unique_ptr<ConfigInForce> config_;
  std::unique_ptr<RecordingDaemon> d_;
  std::vector<QmJob*> jobs_;
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::string> forwarded_;
};

// Each refusal: the outcome's status and text for qvmovejob, the move hold let go unless
// another move is under way, no 138, and which steps carry the moved flag afterwards.
TEST_F(MoveJobTest, RefusalsAnswerTheirStatusAndReleaseTheHoldUnlessAMoveIsUnderWay) {
  struct Row {
    const char* what;
    std::vector<int> states;  // the job's steps; empty: no such job here
    int movingStep;           // a step already being moved (-1 none)
    const char* target;
    int status;
    const char* text;          // a part of the outcome's text
    bool released;             // hold order of type 3 for e2.5
    std::vector<bool> marked;  // each step's moved flag afterwards
  } rows[] = {
      {"the job is not here", {}, -1, "west", -33, "Cannot move job e2.5 because the job was not found.", true, {}},
      {"the first step runs",
       {STATE_RUNNING, STATE_IDLE},
       -1,
       "west",
       -32,
       "2512-383 Cannot move job e2.5 because step e2.5.0 is not in an idle state. Current state is Running",
       true,
       {false, false}},
      {"the second step runs: the first stays marked",
       {STATE_IDLE, STATE_RUNNING},
       -1,
       "west",
       -32,
       "step e2.5.1 is not in an idle state",
       true,
       {true, false}},
      {"a move is under way",
       {STATE_IDLE, STATE_IDLE},
       0,
       "west",
       -32,
       "2512-388 Cannot move job e2.5 because the job is already in the process of being moved.",
       false,
       {true, false}},
      {"an unknown cluster",
       {STATE_IDLE},
       -1,
       "nowhere",
       -4,
       "2512-256 An outbound schedd for cluster nowhere is not configured.",
       true,
       {true}},
      {"the local cluster",
       {STATE_IDLE},
       -1,
       "east",
       -4,
       "An outbound schedd for cluster east is not configured.",
       true,
       {true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configure(true);
    {
      std::lock_guard<std::mutex> g(mu_);
      answers_.clear();
      forwarded_.clear();
    }
    Job* j = r.states.empty() ? nullptr : file(5, r.states);
    if (j != nullptr && r.movingStep >= 0) j->stepList().step(r.movingStep)->flags |= Step::MOVE_HOLD;
    EXPECT_EQ(move("e2.5", r.target), r.status);
    std::vector<Answer> a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].dataType, 1);
    EXPECT_EQ(a[0].rc, r.status);
    EXPECT_NE(a[0].text.find(r.text), std::string::npos) << a[0].text;
    EXPECT_EQ(d_->releases(), r.released ? std::vector<std::string>{"3 e2.5"} : std::vector<std::string>{});
    EXPECT_TRUE(forwarded().empty());
    for (size_t i = 0; i < r.marked.size(); i++)
      EXPECT_EQ((j->stepList().step(static_cast<int>(i))->flags & Step::MOVE_HOLD) != 0, r.marked[i]) << i;
    for (QmJob* q : jobs_) {
      d_->deleteJob(q);
      q->rel_ref("test");
    }
    jobs_.clear();
    d_.reset();
  }
}

// A schedd that is not east's outbound one hands the job to e1 (138): each step keeps its old
// flags word for the other cluster and takes the moved flag; the job carries the move.
TEST_F(MoveJobTest, AnAcceptedMoveMarksTheStepsRecordsTheMoveAndForwardsTheJob) {
  configure(true);
  Job* j = file(5, {STATE_IDLE, STATE_IDLE});
  j->stepList().step(1)->flags = Step::USER_HOLD;
  EXPECT_EQ(move("e2.5", "west"), 0);
  EXPECT_EQ(forwarded(), std::vector<std::string>{"e1 138"});
  std::vector<Answer> a = answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].dataType, 0) << "information: the outcome comes from the other cluster";
  EXPECT_EQ(a[0].text, "Job e2.5 assigned to local outbound Schedd e1.\n");
  EXPECT_TRUE(d_->releases().empty());
  const int saved[] = {0, Step::USER_HOLD};
  for (int i = 0; i < 2; i++) {
    Step* s = j->stepList().step(i);
    EXPECT_EQ(s->stepVars().savedFlags, saved[i]) << i;
    EXPECT_EQ(s->flags, saved[i] | Step::MOVE_HOLD) << i;
  }
  ClusterInfo* info = j->clusterInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->moved, 1);
  EXPECT_EQ(info->metricRequest, 0);
  ASSERT_EQ(info->requestedClusters.size(), 1u);
  EXPECT_STREQ(info->requestedClusters[0].c_str(), "west");
  EXPECT_STREQ(info->destinationCluster.c_str(), "west");
  EXPECT_STREQ(info->schedulingCluster.c_str(), "west");
  EXPECT_STREQ(info->sendingCluster.c_str(), "east");
  EXPECT_STREQ(info->submittingCluster.c_str(), "east");
  EXPECT_STREQ(info->commandCluster.c_str(), "east");
  EXPECT_STREQ(info->commandHost.c_str(), "e3");
  EXPECT_STREQ(info->submittingSchedd.c_str(), "e2");
  EXPECT_STREQ(info->submittingUser.c_str(), "qvtest");
  ASSERT_EQ(info->scheddHistory.size(), 1u);
  EXPECT_STREQ(info->scheddHistory[0].c_str(), "e2");
  EXPECT_EQ(j->commandPort, kPort);
  ASSERT_NE(j->credential(), nullptr);
  EXPECT_STREQ(j->credential()->userName.c_str(), "qvsub") << "the job travels with its submitting credential";

  // The same job again while its move is under way: refused, and the hold is not let go.
  EXPECT_EQ(move("e2.5", "west"), -32);
  EXPECT_TRUE(d_->releases().empty());
  EXPECT_EQ(forwarded().size(), 1u);
}

// Without multicluster work on this schedd the move is answered at once and the hold let go:
// no multicluster at all keeps the old text; multicluster that stays off names its reason.
TEST_F(MoveJobTest, WithoutMulticlusterWorkTheMoveIsRefusedWithTheReason) {
  struct Row {
    bool admin;
    const char* me;
    const char* text;
  } rows[] = {
      {false, "e2", "qvmovejob: No multicluster environment found.\n"},
      // e1 is a gateway whose stanza names no certificate: multicluster stays off.
      {true, "e1", "qvmovejob: Job e2.5 cannot be moved: cluster east sets no cluster_certificate.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.me);
    configure(r.admin, r.me);
    {
      std::lock_guard<std::mutex> g(mu_);
      answers_.clear();
    }
    Job* j = file(5, {STATE_IDLE});
    EXPECT_EQ(move("e2.5", "west"), -1);
    std::vector<Answer> a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].rc, -1);
    EXPECT_EQ(a[0].text, r.text);
    EXPECT_EQ(d_->releases(), std::vector<std::string>{"3 e2.5"});
    EXPECT_EQ(j->stepList().step(0)->flags & Step::MOVE_HOLD, 0);
    EXPECT_EQ(j->clusterInfo(), nullptr);
    for (QmJob* q : jobs_) {
      d_->deleteJob(q);
      q->rel_ref("test");
    }
    jobs_.clear();
    d_.reset();
  }
}

// The wire: a request that was read is answered -1 (and carried out); one that cannot be read
// gets no answer and changes nothing; the schedd's listener would go on with the next.
TEST_F(MoveJobTest, TheCentralManagerHearsMinusOneAndAnUnreadableRequestNothing) {
  configure(true);
  Job* j = file(5, {STATE_IDLE});
  auto policy = std::make_shared<SecurityPolicy>();
  policy->adminUid = kDaemonUid;
  policy->localMachine = "e2";
  PeerMachine cm;
  cm.name = "cm";
  cm.index = 0;
  struct Row {
    const char* what;
    int sends;  // 0 a move request, 1 an integer, 2 another request, 3 nothing at all
    bool answered;
  } rows[] = {
      {"a move request", 0, true},
      {"an integer where the request belongs", 1, false},
      {"a hold request", 2, false},
      {"a record cut before anything", 3, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    UnixSocket *a, *b;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    NetStream schedd(a, true, QvStream::DECODE), peer(b, true, QvStream::ENCODE);
    schedd.setTimeoutMs(5000);
    peer.setTimeoutMs(5000);
    schedd.setIdentity(std::make_shared<Identity>(0, 0, cm, "127.0.0.1", Transport::Tcp, policy));
    schedd.setControlWord(static_cast<unsigned>(tx::MoveJob));
    peer.encode();
    if (r.sends == 0) {
      QvMoveJobParms* p = parms("e2.5", "west");
      peer.route(p);
      p->rel_ref("test");
    } else if (r.sends == 1) {
      int v = 7;
      peer.route(v);
    } else if (r.sends == 2) {
      auto* h = new QvHoldParms;
      h->get_ref("test");
      peer.route(h);
      h->rel_ref("test");
    }
    peer.endofrecord(1);
    if (r.sends == 3) shutdown(peer.get_fd(), SHUT_WR);
    Machine* from = Machine::get_machine("cm");
    CommandDriver<MoveJobInboundTransaction>::run(schedd, from, nullptr);
    from->rel_ref("test");
    shutdown(schedd.get_fd(), SHUT_WR);
    peer.decode();
    int answer = 0;
    const bool got = peer.route(answer) != 0;
    EXPECT_EQ(got, r.answered);
    if (got) {
      EXPECT_EQ(answer, -1);
    }
    EXPECT_EQ(forwarded().size(), 1u) << "only the request that was read moves the job";
  }
  EXPECT_NE(j->stepList().step(0)->flags & Step::MOVE_HOLD, 0);
}

// A move that fails on its way (the outbound transaction gave up) lets the hold go on the
// job's own schedd, and the job stays there.
TEST_F(MoveJobTest, AMoveThatFailsOnItsWayReleasesTheHoldOnTheJobsSchedd) {
  configure(true);
  file(5, {STATE_IDLE});
  ASSERT_EQ(move("e2.5", "west"), 0);
  ScheddJob* record = d_->findJob("e2.5");
  ASSERT_NE(record, nullptr);
  Machine* e1 = Machine::get_machine("e1");
  auto* tx = new ForwardRemoteJobOutboundTransaction(*d_, record, {e1}, "qvmovejob");
  tx->get_ref("test");
  tx->cleanupJob(-1);
  tx->rel_ref("test");
  e1->rel_ref("test");
  EXPECT_EQ(d_->releases(), std::vector<std::string>{"3 e2.5"});
  ScheddJob* still = d_->findJob("e2.5");
  EXPECT_NE(still, nullptr) << "the moved job stays with its schedd";
  if (still != nullptr) still->rel_ref("test");
  record->rel_ref("test");
}

// The receiving cluster gives a moved job's steps the flags they had before the move; a job
// that was submitted to another cluster keeps the flags it came with.
TEST_F(MoveJobTest, TheReceivingScheddRestoresAMovedStepsFlags) {
  configure(true, "w1");
  ASSERT_EQ(d_->createJobQueue(), nullptr);
  struct Row {
    int number;
    int moved;
    int savedFlags, flags, expected;
  } rows[] = {
      {6, 1, Step::USER_HOLD, Step::USER_HOLD | Step::MOVE_HOLD, Step::USER_HOLD},
      {7, 1, 0, Step::MOVE_HOLD | Step::SYSTEM_HOLD, Step::SYSTEM_HOLD},
      {8, 0, Step::USER_HOLD, Step::SYSTEM_HOLD, Step::SYSTEM_HOLD},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    Job* j = file(r.number, {STATE_IDLE});
    auto* info = new ClusterInfo;
    info->moved = r.moved;
    j->setClusterInfo(info);
    Step* st = j->stepList().step(0);
    st->stepVars().savedFlags = r.savedFlags;
    st->flags = r.flags;
    ScheddJob* record = d_->findJob(j->id());
    ASSERT_NE(record, nullptr);
    string message;
    QmConvoy(*d_).processRemoteJob(*record, message);
    record->rel_ref("test");
    EXPECT_EQ(st->flags, r.expected) << message.c_str();
  }
}

}  // namespace
