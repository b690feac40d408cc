// The hold request the schedd makes for itself (too many rejects): the administrative
// account's identity, code 58, and a stamp that proves it came unchanged from a daemon.
#include <gtest/gtest.h>

#include <functional>

#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/SecurityPolicy.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/lib/ParmsStamp.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddHoldOutboundTransaction.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// Keeps the hold request of the last hold transaction queued for the central manager.
class HoldCapturingDaemon : public QmDaemon {
 public:
  ~HoldCapturingDaemon() override {
    if (held != nullptr) held->rel_ref("test");
  }
  // Stands in for the queue: nothing is sent, and 1 is returned to the caller. Orders of other
  // kinds are released and leave held as it was.
  int queueNegotiator(OutboundTransAction* tx) override {
    tx->get_ref("test");
    if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(tx)) {
      if (held != nullptr) held->rel_ref("test");
      held = const_cast<QvHoldParms*>(h->parms());
      // The order drops its own reference on the parameters when it is destroyed, which the
      // rel_ref below may cause. Taking one here first keeps the request readable after that.
      held->get_ref("test");
    }
    tx->rel_ref("test");
    return 1;
  }
  QvHoldParms* held = nullptr;
};

class HoldStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = MachineQueue::settings();
    job_ = makeJob(5, {{STATE_IDLE}});
    step_ = new ScheddStep(job_->stepList().step(0));
    step_->get_stepRef("test");
  }
  void TearDown() override {
    // The settings are shared by the whole process, and an authenticator local to a test body is
    // already gone by now. Restoring them keeps its pointer from reaching the next test.
    MachineQueue::setSettings(saved_);
    step_->rel_stepRef("test");
    job_->rel_ref("test");
  }
  void useAuthenticator(Authenticator* a) {
    // Starts from the saved settings, so the authenticator is the one thing that differs.
    MachineQueueSettings s = saved_;
    s.authenticator = a;
    MachineQueue::setSettings(s);
  }

  MachineQueueSettings saved_;
  LogCapture log_{D_ALWAYS};
  QmJob* job_ = nullptr;
  ScheddStep* step_ = nullptr;
  HoldCapturingDaemon d_;
};

TEST_F(HoldStampTest, TheRequestIsStampedOverEveryFieldAndItsCode) {
  MungeAuthenticator munge;
  useAuthenticator(&munge);
  d_.holdStep(step_, QvHoldParms::SYSTEM_HOLD);
  ASSERT_NE(d_.held, nullptr);
  QvHoldParms& p = *d_.held;
  EXPECT_EQ(p.commandNumber, 58);
  EXPECT_EQ(p.holdType, QvHoldParms::SYSTEM_HOLD);
  EXPECT_EQ(p.origin, QvHoldParms::FROM_SCHEDD);
  EXPECT_EQ(p.getUid(), static_cast<int>(TovlanUid));
  EXPECT_EQ(std::string(p.getUserName().c_str()), std::string(TovlanUidName.c_str()));
  ASSERT_EQ(p.stepList.size(), 1u);
  EXPECT_EQ(p.stepList[0], step_->stepId);

  SecurityPolicy policy;
  string why;
  // The unchanged request must verify with 0 first; otherwise the negative results below could
  // come from a stamp that never matched.
  EXPECT_EQ(verifyParmsStamp(p, 58, &munge, policy, why), 0) << why.c_str();
  // A request changed on its way (another step, another kind) no longer matches its stamp.
  const struct {
    const char* what;
    std::function<void(QvHoldParms&)> change, undo;
  } tampered[] = {
      {"another step", [](QvHoldParms& q) { q.stepList[0] = "other.1.0"; },
       [&](QvHoldParms& q) { q.stepList[0] = step_->stepId; }},
      {"a user hold", [](QvHoldParms& q) { q.holdType = QvHoldParms::USER_HOLD; },
       [](QvHoldParms& q) { q.holdType = QvHoldParms::SYSTEM_HOLD; }},
  };
  for (const auto& t : tampered) {
    SCOPED_TRACE(t.what);
    t.change(p);
    EXPECT_LT(verifyParmsStamp(p, 58, &munge, policy, why), 0);
    // Each change is taken back so that the next row differs from the stamped request in one
    // field. With stepList[0] left at "other.1.0", the hold type row would fail verification even
    // if the stamp did not cover holdType.
    t.undo(p);
  }
  EXPECT_EQ(log_.count("sent without a stamp"), 0);
}

TEST_F(HoldStampTest, WithoutAnAuthenticationServiceTheRequestGoesUnstampedAndIsLogged) {
  useAuthenticator(nullptr);
  d_.holdStep(step_, QvHoldParms::USER_HOLD);
  // A missing authenticator does not stop the hold: the request must still reach the queue, with
  // code 58 and an empty stamp.
  ASSERT_NE(d_.held, nullptr);
  EXPECT_EQ(d_.held->commandNumber, 58);
  EXPECT_TRUE(d_.held->stamp.empty());
  EXPECT_EQ(log_.count("sendHoldCmd: cannot stamp the hold request for " + std::string(step_->stepId.c_str()) +
                       ": no authentication service; it is sent without a stamp."),
            1);
}

}  // namespace
