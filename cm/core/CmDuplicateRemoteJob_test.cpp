// A job from another cluster that arrives under the id of a job the negotiator holds (JobNew,
// 7): a different job (another queue date) is discarded and its schedd told to cancel it
// (RemoveDuplicateRemoteJob, 148); the same job again, or a copy without cluster information,
// is the known job's resend. The job held is never changed by the discarded copy.
#include "cm/core/testing/CmTestCluster.h"

#include <mutex>
#include <string>
#include <vector>

#include "cm/core/CmScheddReports.h"
#include "cm/core/CmStepOrders.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/StepState.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr unsigned kJobNewWord = routeWord(kOriginSchedd, kOriginNegotiator, tx::JobNew);

class CmDuplicateRemoteJob : public cm_test::CmClusterTest {
 protected:
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    TEST_setDuplicateOrderSink([this](Machine* schedd, RemoveDuplicateRemoteJobCommand* order) {
      {
        std::lock_guard<std::mutex> g(mu_);
        orders_.push_back(std::string(schedd->name().c_str()) + " " + order->jobId().c_str());
      }
      order->rel_ref("test");
    });
  }
  void TearDown() override {
    TEST_setDuplicateOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // Job hostA.1 of one step in state, queued at date, from another cluster when remote.
  static cmJob* job(int64_t date, bool remote, int state = STATE_IDLE) {
    auto* j = new cmJob();
    j->get_ref("test");
    j->setScheddHost("hostA");
    j->setNumber(1);
    j->queueDate = date;
    auto* cred = new Credential();
    cred->userName = "alice";
    j->setCredential(cred);
    if (remote) {
      auto* info = new ClusterInfo;
      info->submittingCluster = "west";
      j->setClusterInfo(info);
    }
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(state);
    j->addStep(s);
    return j;
  }
  int jobNew(cmJob* j) {
    int ack = -1;
    inbound<JobNewCommand>(
        geteuid(), machine("hostA"),
        [&](NetRecordStream& out) {
          RouteWordScope scope(out, kJobNewWord);
          Element* e = j;
          ASSERT_TRUE(out.route(e));
          Element* end = Element::allocate_int(9);
          ASSERT_TRUE(out.route(end));
          end->deallocate();
        },
        [&](NetRecordStream& in) {
          int value = -1;
          if (recv_ack(in, value)) ack = value;
        },
        kJobNewWord);
    j->rel_ref("test");
    return ack;
  }
  std::vector<std::string> orders() {
    std::lock_guard<std::mutex> g(mu_);
    return orders_;
  }

  std::mutex mu_;
  std::vector<std::string> orders_;
};

TEST_F(CmDuplicateRemoteJob, OnlyADifferentRemoteJobIsDiscardedAndCancelledAtItsSchedd) {
  upMachine("hostA", 0);
  const int64_t date = qv_time() - 100;
  ASSERT_EQ(jobNew(job(date, false)), 1) << log();
  cmStep* held = c_->findStep("hostA.1.0");
  ASSERT_NE(held, nullptr);
  struct Row {
    const char* what;
    int64_t date;
    bool remote;
    bool cancelled;  // 148 queued to hostA
  } rows[] = {
      {"the same job again from another cluster", date, true, false},
      {"a copy without cluster information, another date", date + 50, false, false},
      {"another job of another cluster under the same id", date + 50, true, true},
  };
  size_t before = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The copy says its step runs: only a resend may change the step held.
    EXPECT_EQ(jobNew(job(r.date, r.remote, r.cancelled ? STATE_RUNNING : STATE_IDLE)), 1) << log();
    std::vector<std::string> o = orders();
    ASSERT_EQ(o.size(), before + (r.cancelled ? 1 : 0));
    if (r.cancelled) {
      EXPECT_EQ(o.back(), "hostA hostA.1");
    }
    before = o.size();
    cmStep* now = c_->findStep("hostA.1.0");
    EXPECT_EQ(now, held);
    if (now != nullptr) now->rel_ref("test");
    EXPECT_EQ(held->state(), STATE_IDLE);
  }
  EXPECT_EQ(count("Duplicate job hostA.1 is a remote job that is not the same as the job currently on the queue.It "
                  "will be discarded"),
            1)
      << log();
  held->rel_ref("test");
}

}  // namespace
