// End to end: the real Qorva_schedd obeys drain, flush and resume from a scripted master on
// its own machine and purges from a scripted control client, over MUNGE-authenticated
// loopback connections (the tests run as the administrative account, root).
#include <pwd.h>

#include <gtest/gtest.h>

#include "qvapi/model/parms/CtlParms.h"
#include "schedd/testing/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

// The local master as the schedd sees it (the real master forwards qvctl's orders later).
class MasterPeer {
 public:
  virtual ~MasterPeer() = default;
  // Sends DrainSchedd (45), ResumeSchedd (46) or FlushSchedd (47); true when it went out.
  virtual bool order(int number) = 0;
};

// The control command's purge as the schedd sees it.
class ControlClientPeer {
 public:
  virtual ~ControlClientPeer() = default;
  // Purge (71) with the claimed uid and name: the schedd's answer (-99 when none came).
  virtual int purge(int uid, const std::string& name, const std::vector<std::string>& hosts) = 0;
};

class FakeMaster : public MasterPeer {
 public:
  explicit FakeMaster(int port) : port_(port) {}
  bool order(int number) override {
    bool sent = false;
    converse(port_, number, [&](QvStream& s) {
      s.encode();
      sent = s.endofrecord(1);
      return 1;
    });
    return sent;
  }

 private:
  int port_;
};

class FakeControlClient : public ControlClientPeer {
 public:
  explicit FakeControlClient(int port) : port_(port) {}
  int purge(int uid, const std::string& name, const std::vector<std::string>& hosts) override {
    int answer = -99;
    auto* p = new CtlParms(CMD_FROM_ADMIN);
    p->get_ref("purge");
    p->setUid(uid);
    p->setUserName(name.c_str());
    for (const std::string& h : hosts) p->hostList.push_back(h.c_str());
    converse(port_, 71, [&](QvStream& s) {
      s.encode();
      Element* e = p;
      if (!s.route(e) || !s.endofrecord(1)) return 0;
      s.decode();
      if (s.route(answer)) s.skiprecord();
      return 1;
    });
    p->rel_ref("purge");
    return answer;
  }

 private:
  int port_;
};

class ScheddControlProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.configure(&cm_, "QORVA_ADMIN = root\nSCHEDD_INTERVAL = 3600\n" + extra());
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
    master_ = std::make_unique<FakeMaster>(run_.stream);
    control_ = std::make_unique<FakeControlClient>(run_.stream);
  }
  virtual std::string extra() { return ""; }
  FakeCentralManager cm_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  std::unique_ptr<MasterPeer> master_;
  std::unique_ptr<ControlClientPeer> control_;
};

TEST_F(ScheddControlProgram, DrainStopsJobNumbersUntilResumeAndFlushDoesNot) {
  if (geteuid() != 0) GTEST_SKIP() << "the orders are taken from root or the administrative account only";
  std::string host;
  int n = -1;
  ASSERT_TRUE(submit_->getJobid(host, n));
  ASSERT_GT(n, 0);
  const int reportsBefore = cm_.count(19);

  ASSERT_TRUE(master_->order(45));
  ASSERT_TRUE(run_.awaitLog("DRAIN_COMMAND: Schedd is draining.")) << run_.log();
  // The wake-up reports the new state to the central manager at once.
  EXPECT_TRUE(cm_.awaitNumber(19, reportsBefore + 1)) << run_.log();
  ASSERT_TRUE(submit_->getJobid(host, n));
  EXPECT_EQ(host, "Drained");
  EXPECT_EQ(n, -1);

  ASSERT_TRUE(master_->order(46));
  ASSERT_TRUE(run_.awaitLog("RESUME_COMMAND: Schedd is resuming..")) << run_.log();
  ASSERT_TRUE(submit_->getJobid(host, n));
  EXPECT_EQ(host, "localhost");
  EXPECT_GT(n, 0);

  ASSERT_TRUE(master_->order(47));
  ASSERT_TRUE(run_.awaitLog("FLUSH_COMMAND: Schedd is flushing.")) << run_.log();
  const int before = n;
  ASSERT_TRUE(submit_->getJobid(host, n));
  EXPECT_GT(n, before) << "a flushed schedd still hands out job numbers";
  EXPECT_EQ(run_.stop(), 0);
}

TEST_F(ScheddControlProgram, PurgeAnswersAfterItsChecksAndPurgesInListOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator of this configuration is root";
  EXPECT_EQ(control_->purge(0, "root", {}), 1);
  ASSERT_TRUE(run_.awaitLog("PURGE: No host specified.")) << run_.log();

  EXPECT_EQ(control_->purge(0, "root", {"ex2", "ex1"}), 1);
  ASSERT_TRUE(run_.awaitLog("PURGE: Machine ex1 not known. Purge complete.")) << run_.log();
  const std::string log = run_.log();
  const size_t ex2 = log.find("PURGE: Purging machine ex2.");
  const size_t ex2done = log.find("PURGE: Machine ex2 not known. Purge complete.");
  const size_t ex1 = log.find("PURGE: Purging machine ex1.");
  ASSERT_NE(ex2, std::string::npos);
  EXPECT_LT(ex2, ex2done);
  EXPECT_LT(ex2done, ex1);

  // A claim that is not the connection's own is refused.
  struct passwd* other = getpwnam("qvtest");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(control_->purge(static_cast<int>(other->pw_uid), "qvtest", {"ex1"}), -3);
  EXPECT_TRUE(run_.awaitLog("PURGE: Sender's qvtest name does not match userid name root for id 0 on this system."))
      << run_.log();
  EXPECT_EQ(run_.stop(), 0);
}

// The test user may not purge: -3 and the refusal, nothing purged. Parameters that cannot be
// read get no answer: the schedd logs it and closes the connection.
TEST_F(ScheddControlProgram, PurgeRefusesTheTestUserAndAnswersNothingToUnreadableParameters) {
  if (geteuid() != 0) GTEST_SKIP() << "the test user's peer is started by root";
  uid_t uid = 0;
  if (!testUser(&uid)) GTEST_SKIP() << "no test user qvtest";
  PeerRun peer = runPeer(uid, run_.stream, {"purge", std::to_string(uid), "qvtest", "ex1"});
  EXPECT_EQ(peer.exit, 0);
  EXPECT_EQ(peer.out, "answer -3\n");
  EXPECT_TRUE(run_.awaitLog("PURGE: Only QV admin is permitted to issue control commands.")) << run_.log();

  int answer = -99;
  const bool ended = converse(run_.stream, 71, [&](QvStream& s) {
    s.encode();
    int notParms = 5;
    if (!s.route(notParms) || !s.endofrecord(1)) return 0;
    s.decode();
    if (s.route(answer)) s.skiprecord();
    return 1;
  });
  EXPECT_TRUE(ended) << "the schedd kept the connection waiting";
  EXPECT_EQ(answer, -99);
  EXPECT_TRUE(run_.awaitLog("PURGE: Cannot receive cmd parameters from qvctl.")) << run_.log();
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "PURGE: Purging machine"), 0);
  EXPECT_EQ(run_.stop(), 0);
}

// A cluster configured for the HXSEC security service, which this system does not have:
// root, the administrator of the list, is refused the purge and the accounting switch.
class ScheddControlUnderHxsec : public ScheddControlProgram {
 protected:
  std::string extra() override { return "SECURITY_MECHANISM = HXSEC\nSEC_ADMIN_GROUP = qvadm\n"; }
};

TEST_F(ScheddControlUnderHxsec, TheAdministratorIsRefusedWithTheReasonLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator of this configuration is root";
  EXPECT_EQ(control_->purge(0, "root", {"ex1"}), -3);
  EXPECT_TRUE(run_.awaitLog("PURGE: the DCE or HXSEC administrator check is not available")) << run_.log();
  EXPECT_TRUE(run_.awaitLog("PURGE: Only QV admin is permitted to issue control commands.")) << run_.log();

  // Root on the schedd's own machine is its master, whose accounting switch (its file-system
  // monitor) needs no administrator check: it is carried out all the same.
  int answer = -99;
  converse(run_.stream, 113, [&](QvStream& s) {
    s.encode();
    Element* off = Element::allocate_int(0);
    const int sent = s.route(off) && s.endofrecord(1);
    off->deallocate();
    if (!sent) return 0;
    return recv_ack(s, answer) ? 1 : 0;
  });
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(run_.awaitLog("Request received to disable accounting")) << run_.log();
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "ControlAccountingCommand: the DCE or HXSEC administrator check"), 0);
  EXPECT_EQ(ScheddRunner::countIn(run_.log(), "PURGE: Purging machine"), 0);
  EXPECT_EQ(run_.stop(), 0);
}

}  // namespace
