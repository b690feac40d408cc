// ClearJobQueueKey (152): only an administrator's request reaches the job queue store, never
// for a key of 0 or less nor for the key of a job the schedd holds; a key left behind by a job
// that is gone is cleared. Nothing is ever answered.
#include "schedd/ClearJobQueueKeyInbound.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "qvapi/base/hostname.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/StepState.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/CommandDriver.h"
#include "schedd/QmDaemon.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

constexpr uid_t kAdminUid = 4281;
constexpr uid_t kUserUid = 4282;

class ClearJobQueueKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    setOfficialHostname("alpha");
    config_ = std::make_unique<ConfigInForce>("CENTRAL_MANAGER_LIST = cm\n");
    d_ = std::make_unique<QmDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
    d_->init_machine();
    ASSERT_EQ(d_->createJobQueue(), nullptr);
    // Job alpha.5 is queued here; the records under key 9 belong to no job any more.
    queued_ = makeJob(5, {{STATE_IDLE}});
    ASSERT_EQ(d_->jobQueue()->store(queued_, 1), 0);
    ASSERT_EQ(d_->insertJob(queued_, 0), 0);
    QmJob* gone = makeJob(9, {{STATE_IDLE}});
    ASSERT_EQ(d_->jobQueue()->store(gone, 1), 0);
    gone->rel_ref("test");
  }
  void TearDown() override {
    queued_->rel_ref("test");
    d_.reset();
    config_.reset();
    setOfficialHostname(nullptr);
    Machine::TEST_clearRegistry();
  }
  // 152 from sender; whether the schedd answered anything.
  bool request(uid_t sender, const std::function<void(QvStream&)>& body) {
    auto policy = std::make_shared<SecurityPolicy>();
    policy->administrators = {userNameOf(kAdminUid)};
    policy->localMachine = "alpha";
    PeerMachine m;
    m.name = "alpha";
    m.index = 0;
    UnixSocket *a, *b;
    EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
    NetStream schedd(a, true, QvStream::DECODE), peer(b, true, QvStream::ENCODE);
    schedd.setTimeoutMs(5000);
    peer.setTimeoutMs(5000);
    schedd.setIdentity(std::make_shared<Identity>(sender, sender, m, "127.0.0.1", Transport::Tcp, policy));
    schedd.setControlWord(static_cast<unsigned>(tx::ClearJobQueueKeyCmd));
    peer.encode();
    body(peer);
    peer.endofrecord(1);
    Machine* from = Machine::get_machine("alpha");
    // As a listener runs it: the handler is given the process object that received it.
    NetProcess* receiver = d_.get();
    CommandDriver<ClearJobQueueKeyInboundTransaction>::run(schedd, from, receiver);
    from->rel_ref("test");
    shutdown(schedd.get_fd(), SHUT_WR);
    peer.decode();
    int answer = 0;
    return peer.route(answer) != 0;
  }
  bool clear(uid_t sender, int key) {
    return request(sender, [key](QvStream& s) {
      int k = key;
      s.route(k);
    });
  }

  ScratchDir spool_;
  std::unique_ptr<ConfigInForce> config_;
  std::unique_ptr<QmDaemon> d_;
  QmJob* queued_ = nullptr;
};

TEST_F(ClearJobQueueKeyTest, OnlyAnAdministratorClearsAKeyThatNoQueuedJobHolds) {
  struct Row {
    const char* what;
    uid_t sender;
    int key;  // kCut: a request without its key
    bool queuedKept, goneKept;
  } rows[] = {
      {"a user", kUserUid, 9, true, true},
      {"a request cut before its key", kAdminUid, -100, true, true},
      {"key 0", kAdminUid, 0, true, true},
      {"a negative key", kAdminUid, -5, true, true},
      {"the key of a queued job", kAdminUid, 5, true, true},
      {"a key left behind", kAdminUid, 9, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const bool answered = r.key == -100 ? request(r.sender, [](QvStream&) {}) : clear(r.sender, r.key);
    EXPECT_FALSE(answered);
    EXPECT_EQ(d_->jobQueue()->holds(5), r.queuedKept);
    EXPECT_EQ(d_->jobQueue()->holds(9), r.goneKept);
  }
}

TEST_F(ClearJobQueueKeyTest, TheStoreIsNotAskedForAKeyOfZeroOrLess) {
  const struct { int key, result; } rows[] = {{0, 0}, {-7, -7}, {5, -1}, {9, 2}, {9, 0}};
  for (const auto& r : rows) EXPECT_EQ(clearJobQueueKey(*d_, r.key), r.result) << r.key;
  EXPECT_TRUE(d_->jobQueue()->holds(5));
}

}  // namespace
