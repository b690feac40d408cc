// RemoveMovedJob (144) and RemoveDuplicateRemoteJob (148) on the schedd that holds the job's
// copy: who may send each, the answer to every request read (1) or not (-1), and what each
// does to the job — a move that went through (status 0) or a duplicate cancels every step
// and mails the owner, a move that failed lets the hold go, and a job that is not being moved
// is left alone. Requests come over one end of a socket pair from identities of the test's
// own policy.
#include "schedd/RemoveMovedJobInbound.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/CommandDriver.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddHoldOutboundTransaction.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

constexpr uid_t kDaemonUid = 4270;
constexpr uid_t kUserUid = 4271;

struct Mail {
  std::string cluster, user, host, subject, text;
};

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
  void sendRemoteMail(string& cluster, string& user, string& host, string& subject, string* text) override {
    std::lock_guard<std::mutex> g(mu_);
    mails_.push_back({cluster.c_str(), user.c_str(), host.c_str(), subject.c_str(), text ? text->c_str() : ""});
  }
  // The job's end is not run on a thread of its own here: the test looks at the steps.
  int startStepsTerminatedThread(ScheddJob*) override { return 0; }
  std::vector<std::string> releases() {
    std::lock_guard<std::mutex> g(mu_);
    return releases_;
  }
  std::vector<Mail> mails() {
    std::lock_guard<std::mutex> g(mu_);
    return mails_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> releases_;
  std::vector<Mail> mails_;
};

class RemoveMovedJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    setOfficialHostname("e1");
    config_ = std::make_unique<ConfigInForce>("CENTRAL_MANAGER_LIST = cm\n");
    d_ = std::make_unique<RecordingDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
    d_->init_machine();
    d_->init_cm();
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return Thread::runningCount() == 0; }));
    for (QmJob* j : jobs_) j->rel_ref("test");
    d_.reset();
    config_.reset();
    setOfficialHostname(nullptr);
    Machine::TEST_clearRegistry();
  }
  // Job e1.<number> of qvtest, submitted on s1, with idle steps; moving to west when moved.
  Job* file(int number, int steps, bool moved, int type = Job::BATCH) {
    std::vector<StepSpec> specs(steps, StepSpec{STATE_IDLE});
    QmJob* j = makeJob(number, specs, "e1");
    jobs_.push_back(j);
    j->type = type;
    j->submitHost = "s1";
    auto* c = new Credential;
    c->userName = "qvtest";
    j->setCredential(c);
    auto* info = new ClusterInfo;
    info->submittingCluster = moved ? "east" : "north";
    info->submittingUser = moved ? "qvtest" : "qvnorth";
    info->destinationCluster = moved ? "west" : "east";
    info->commandCluster = "east";
    info->moved = moved ? 1 : 0;
    j->setClusterInfo(info);
    for (int i = 0; i < steps; i++) j->stepList().step(i)->flags |= moved ? Step::MOVE_HOLD : 0;
    EXPECT_EQ(d_->insertJob(j, 0), 0);
    return j;
  }
  // Runs number from sender, who writes body; the schedd's answer, or kNone.
  static constexpr int kNone = -99;
  int request(int number, uid_t sender, const std::function<void(QvStream&)>& body) {
    auto policy = std::make_shared<SecurityPolicy>();
    policy->adminUid = kDaemonUid;
    policy->localMachine = "e1";
    PeerMachine m;
    m.name = "e2";
    m.index = 0;
    UnixSocket *a, *b;
    EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
    NetStream schedd(a, true, QvStream::DECODE), peer(b, true, QvStream::ENCODE);
    schedd.setTimeoutMs(5000);
    peer.setTimeoutMs(5000);
    schedd.setIdentity(std::make_shared<Identity>(sender, sender, m, "127.0.0.1", Transport::Tcp, policy));
    schedd.setControlWord(static_cast<unsigned>(number));
    peer.encode();
    body(peer);
    peer.endofrecord(1);
    Machine* from = Machine::get_machine("e2");
    // As a listener runs it: the handler is given the process object that received it.
    NetProcess* receiver = d_.get();
    if (number == tx::RemoveMovedJobCmd)
      CommandDriver<RemoveMovedJobInboundTransaction>::run(schedd, from, receiver);
    else
      CommandDriver<RemoveDuplicateRemoteJobInboundTransaction>::run(schedd, from, receiver);
    from->rel_ref("test");
    shutdown(schedd.get_fd(), SHUT_WR);
    peer.decode();
    int answer = 0;
    return peer.route(answer) != 0 ? answer : kNone;
  }
  int removeMoved(const std::string& id, int status, uid_t sender = kDaemonUid) {
    return request(tx::RemoveMovedJobCmd, sender, [&](QvStream& s) {
      string jid = id.c_str();
      int st = status;
      s.route(jid);
      s.route(st);
    });
  }
  static bool cancelled(Job* j) {
    for (int i = 0; i < j->stepList().size(); i++)
      if (j->stepList().step(i)->state() != STATE_REMOVED) return false;
    return true;
  }

  ScratchDir spool_;
  std::unique_ptr<ConfigInForce> config_;
  std::unique_ptr<RecordingDaemon> d_;
  std::vector<QmJob*> jobs_;
};

// Every 144 row: the answer, then whether the copy was cancelled, the hold let go, a mail sent.
TEST_F(RemoveMovedJobTest, TheMovesOutcomeCancelsTheCopyOrReleasesItOnlyForAJobBeingMoved) {
  Job* moving = file(3, 2, true);
  Job* failing = file(4, 1, true);
  Job* local = file(5, 1, false);
  Job* ended = file(7, 1, true);
  ended->stepList().step(0)->flags &= ~Step::MOVE_HOLD;  // its move ended: released already
  struct Row {
    const char* what;
    std::string id;
    int status;
    uid_t sender;
    int answer;
    Job* cancelled;        // the job whose steps were all removed (null: none)
    const char* released;  // the hold let go ("" none)
  } rows[] = {
      {"a user may not tell a move's end", "e1.3", 0, kUserUid, kNone, nullptr, ""},
      {"an unknown job", "e1.9", 0, kDaemonUid, 1, nullptr, ""},
      {"a job that is not being moved", "e1.5", 0, kDaemonUid, 1, nullptr, ""},
      {"a job that is not being moved, failure", "e1.5", -1, kDaemonUid, 1, nullptr, ""},
      {"a move that already ended", "e1.7", 0, kDaemonUid, 1, nullptr, ""},
      {"a failed move", "e1.4", -1, kDaemonUid, 1, nullptr, "3 e1.4"},
      {"the other cluster took the job", "e1.3", 0, kDaemonUid, 1, moving, ""},
  };
  size_t releases = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    LogCapture log(D_ALWAYS | D_CONVOY);
    EXPECT_EQ(removeMoved(r.id, r.status, r.sender), r.answer);
    for (Job* j : {moving, failing, local, ended}) EXPECT_EQ(cancelled(j), j == r.cancelled) << j->id().c_str();
    std::vector<std::string> rel = d_->releases();
    if (r.released[0] != '\0') {
      ASSERT_EQ(rel.size(), releases + 1);
      EXPECT_EQ(rel.back(), r.released);
    }
    releases = rel.size();
    if (r.id == "e1.9") {
      EXPECT_EQ(log.count("Job e1.9 not found."), 1) << log.text();
    }
    if (r.cancelled != nullptr) {
      EXPECT_EQ(log.count("Job e1.3 moved to west. The job will be cancelled on this cluster."), 1) << log.text();
    }
  }
  EXPECT_EQ(releases, 1u);
  std::vector<Mail> mails = d_->mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].cluster, "east");
  EXPECT_EQ(mails[0].user, "qvtest");
  EXPECT_EQ(mails[0].host, "s1");
  EXPECT_EQ(mails[0].subject, "job3");
  EXPECT_EQ(mails[0].text,
            "\nQorvane Job step: e1.3\nYour job has been moved to cluster west.\n"
            "The job will be cancelled on cluster east.\n");
  for (int i = 0; i < 2; i++)
    EXPECT_NE(std::string(moving->stepList().step(i)->message.c_str()).find("qorva"), std::string::npos);
}

// A request cut short, or a record that is not one, is answered -1 and changes nothing.
TEST_F(RemoveMovedJobTest, ACutOrUndecodableRequestIsAnsweredMinusOneAndChangesNothing) {
  Job* moving = file(3, 1, true);
  struct Row {
    const char* what;
    int number;
    std::function<void(QvStream&)> body;
  } rows[] = {
      {"144 without its status", tx::RemoveMovedJobCmd,
       [](QvStream& s) {
         string id = "e1.3";
         s.route(id);
       }},
      {"144 with nothing", tx::RemoveMovedJobCmd, [](QvStream&) {}},
      {"148 with nothing", tx::RemoveDuplicateRemoteJobCmd, [](QvStream&) {}},
  };
  config_.reset();
  config_ = std::make_unique<ConfigInForce>("CENTRAL_MANAGER_LIST = e2\n");
  d_->init_cm();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(request(r.number, kDaemonUid, r.body), -1);
    EXPECT_FALSE(cancelled(moving));
    EXPECT_TRUE(d_->releases().empty());
    EXPECT_TRUE(d_->mails().empty());
  }
}

// 148 comes from the central manager only; it cancels the arrived copy and tells its owner
// on the cluster the job came from, the notify user when the first step names one.
TEST_F(RemoveMovedJobTest, ADuplicateFromTheCentralManagerIsCancelledAndItsOwnerMailed) {
  Job* arrived = file(6, 2, false, Job::INTERACTIVE);
  arrived->stepList().step(0)->stepVars().notifyUser = "watcher";
  // The central manager is e2, where the requests of the test come from.
  config_.reset();
  config_ = std::make_unique<ConfigInForce>("CENTRAL_MANAGER_LIST = e2\n");
  d_->init_cm();
  auto duplicate = [&](const char* id, uid_t sender) {
    return request(tx::RemoveDuplicateRemoteJobCmd, sender, [&](QvStream& s) {
      string jid = id;
      s.route(jid);
    });
  };
  EXPECT_EQ(duplicate("e1.6", kUserUid), kNone) << "a user on the central manager's machine is refused";
  EXPECT_FALSE(cancelled(arrived));
  EXPECT_EQ(duplicate("e1.8", kDaemonUid), 1);
  EXPECT_FALSE(cancelled(arrived));
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(duplicate("e1.6", kDaemonUid), 1);
  EXPECT_TRUE(cancelled(arrived));
  std::vector<Mail> mails = d_->mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].cluster, "north");
  EXPECT_EQ(mails[0].user, "watcher");
  EXPECT_EQ(mails[0].host, "");
  const std::string text =
      "\nQorvane Job step: e1.6\nThis job has been submitted to cluster east, but there is already a job with the "
      "same name on that cluster.\nThe job will be cancelled on cluster east.\n";
  EXPECT_EQ(mails[0].text, text);
  EXPECT_EQ(log.count(text), 1) << log.text();
  // An interactive job's steps say who cancelled them and when.
  EXPECT_NE(std::string(arrived->stepList().step(1)->message.c_str()).find("The job step was cancelled by qorva at: "),
            std::string::npos);
  EXPECT_TRUE(d_->releases().empty());
}

}  // namespace
