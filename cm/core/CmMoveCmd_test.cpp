// The move-job command (143) in the negotiator: who may ask, what a job must be to move, the
// move hold, the order to the job's schedd, and the refusal texts that go back through the
// requester's return channel.
#include "cm/core/CmMoveCmd.h"

#include <string>
#include <vector>

#include "cm/core/CmStepOrders.h"
#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr uid_t kAdminUid = 1;  // "daemon", in the fixture's administrator list
constexpr uid_t kUserUid = 65534;
constexpr unsigned kMoveWord = routeWord(kOriginCommand, kOriginNegotiator, tx::MoveJob);

class CmMoveTest : public cm_test::CmClusterTest {
 protected:
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    if (HasFatalFailure()) return;
    upMachine("hostA", 0);
    TEST_setMoveReturnSink([this](const string& text) { told_.push_back(text.c_str()); });
    TEST_setMoveOrderSink([this](Machine* schedd, MoveJobCommand* order) {
      ordersTo_.push_back(schedd->name().c_str());
      order->rel_ref("test");
    });
  }
  void TearDown() override {
    TEST_setMoveReturnSink(nullptr);
    TEST_setMoveOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // Sends a move of job id from uid; the answer, or -999 without one.
  int move(uid_t uid, const std::string& id) {
    int rc = -999;
    inbound<MoveJobInboundTransaction>(
        uid, machine("hostA"),
        [&](NetRecordStream& out) {
          auto* p = new QvMoveJobParms();
          p->get_ref("test");
          p->jobId = id.c_str();
          p->targetCluster = "other";
          RouteWordScope scope(out, kMoveWord);
          Element* e = p;
          ASSERT_TRUE(out.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& in) {
          if (!in.route(rc)) rc = -999;
        },
        kMoveWord);
    return rc;
  }
  std::string jobOf(cmStep* s) const { return s->job()->id().c_str(); }

  std::vector<std::string> told_;
  std::vector<std::string> ordersTo_;
};

TEST_F(CmMoveTest, AnIdleJobIsHeldForTheMoveAndItsScheddGetsTheOrder) {
  cmStep* s = step(1, STATE_IDLE);
  EXPECT_EQ(move(kAdminUid, jobOf(s)), 0) << log();
  EXPECT_NE(s->flags & Step::MOVE_HOLD, 0);
  EXPECT_EQ(s->state(), STATE_HOLD) << "a move-held step is not dispatched";
  EXPECT_EQ(ordersTo_, std::vector<std::string>{"hostA"});
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(count("User daemon requested to move job " + jobOf(s) + " to cluster other\n"), 1) << log();
  // A second request while the first is under way changes nothing more.
  EXPECT_EQ(move(kAdminUid, jobOf(s)), 0);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0], "qvmovejob: 2512-388 Cannot move job " + jobOf(s) +
                          " because the job is already in the process of being moved.\n");
  EXPECT_EQ(ordersTo_.size(), 1u);
}

// Each refusal answers as its rule says, sends its text (if any) back and changes no step.
TEST_F(CmMoveTest, RefusalsChangeNothing) {
  struct Case {
    const char* what;
    int state;
    int jobType;
    uid_t uid;
    int answer;
    std::string text;  // %j the job, %s the step
  } cases[] = {
      {"a running step", STATE_RUNNING, Job::BATCH, kAdminUid, 0,
       "qvmovejob: 2512-383 Cannot move job %j because step %s is not in an idle state, current state is Running.\n"},
      {"an interactive job", STATE_IDLE, Job::INTERACTIVE, kAdminUid, 0,
       "qvmovejob: 2512-385 Cannot move job %j because interactive jobs cannot be moved.\n"},
      {"an ordinary user", STATE_IDLE, Job::BATCH, kUserUid, -1, ""},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    told_.clear();
    cmStep* s = step(number++, k.state,
                     k.state == STATE_RUNNING ? std::vector<cmMachine*>{machine("hostA")} : std::vector<cmMachine*>{},
                     [&k](cmJob* j, cmStep*) { j->type = k.jobType; });
    const int state = s->state();
    EXPECT_EQ(move(k.uid, jobOf(s)), k.answer) << log();
    std::string text = k.text;
    for (size_t at = text.find("%j"); at != std::string::npos; at = text.find("%j")) text.replace(at, 2, jobOf(s));
    for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s"))
      text.replace(at, 2, s->id().c_str());
    if (text.empty()) {
      EXPECT_TRUE(told_.empty());
    } else {
      ASSERT_EQ(told_.size(), 1u);
      EXPECT_EQ(told_[0], text);
    }
    EXPECT_EQ(s->flags & Step::MOVE_HOLD, 0);
    EXPECT_EQ(s->state(), state);
  }
  EXPECT_TRUE(ordersTo_.empty());
  EXPECT_EQ(count("Qorvane administrator must issue MoveJob command\n"), 1);
}

TEST_F(CmMoveTest, AnUnknownJobIsAnsweredMinusTwoAndAnUnreadableRequestNothing) {
  EXPECT_EQ(move(kAdminUid, "hostA.99"), -2);
  EXPECT_EQ(count("Job hostA.99 does not exist.\n"), 1) << log();
  int rc = -999;
  inbound<MoveJobInboundTransaction>(
      kAdminUid, machine("hostA"),
      [](NetRecordStream& out) {
        int notARecord = 7;
        ASSERT_TRUE(out.route(notARecord));
      },
      [&](NetRecordStream& in) {
        if (!in.route(rc)) rc = -999;
      },
      kMoveWord);
  EXPECT_EQ(rc, -999) << "no answer";
  EXPECT_EQ(count("Error found processing MoveJob command\n"), 1) << log();
  // The next request is served.
  cmStep* s = step(1, STATE_IDLE);
  EXPECT_EQ(move(kAdminUid, jobOf(s)), 0);
  EXPECT_EQ(ordersTo_.size(), 1u);
}

}  // namespace
