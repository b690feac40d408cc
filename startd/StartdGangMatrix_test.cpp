// The startd's gang matrix transactions against the real daemon: one matrix (104), a list
// (105, and the negotiator's 109 in the same format) and a cancellation (106) each reach the
// startd's hooks, which log that no gang execution engine is present and answer 1; a list of
// none hands nothing on, and a list that does not hold its count is refused whole.
#include <gtest/gtest.h>

#include <memory>

#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/lib/GangMatrix.h"
#include "startd/testing/StartdHarness.h"

namespace {

using namespace startd_harness;

const char* const kNoGee = "Gang Scheduling Matrix received by Startd but no GEE is present";
const char* const kCancelNoGee = "Cancel Gang Scheduling Matrix command received by Startd but no GEE is present";

GangSchedulingMatrix* matrix(int64_t id, const char* node) {
  auto* m = new GangSchedulingMatrix(0, id);
  m->get_ref("test");
  auto* ns = new NodeSchedule(node);
  ns->addCpu({"n1.1.0", ""});
  m->addNode(ns);
  return m;
}

class StartdGangMatrixTest : public StartdHarness {
 protected:
  void SetUp() override {
    StartdHarness::SetUp();
    writeConfig("");
    startReady();
  }
  // One routed object, then the startd's one answer.
  template <class T>
  Order* routed(int number, T* object, Answers& a) {
    return order(
        number,
        [object](QvStream& st) {
          Element* e = object;
          return st.route(e);
        },
        a, 1);
  }
  // A list: its count, then (count > 0) the datum, then the startd's one answer.
  Order* list(int number, int count, std::shared_ptr<datum> d, Answers& a) {
    return order(
        number,
        [count, d](QvStream& st) {
          int n = count;
          int rc = st.route(n);
          if (rc && count > 0) rc = st.route(*d);
          return rc;
        },
        a, 1);
  }
};

TEST_F(StartdGangMatrixTest, MatricesAndCancellationsReachTheStartdWhichHasNoEngine) {
  Answers a;
  GangSchedulingMatrix* one = matrix(11, "n1");
  EXPECT_EQ(send({routed(tx::DeliverGangSchedulingMatrix, one, a)}, a), std::vector<int>{1});
  one->rel_ref("test");
  ASSERT_TRUE(logHas(kNoGee)) << log();
  EXPECT_EQ(logCount(kNoGee), 1);

  // A list of two, by both numbers: one line per matrix.
  for (int number : {tx::DeliverGangSchedulingMatrixList, tx::SendGangSchedulingMatrixCmd}) {
    SCOPED_TRACE(number);
    const int before = logCount(kNoGee);
    GangSchedulingMatrix* m1 = matrix(21, "n1");
    GangSchedulingMatrix* m2 = matrix(22, "n2");
    auto d = std::make_shared<datum>();
    ASSERT_EQ(encodeMatrixList({m1, m2}, number, *d), 0);
    m1->rel_ref("test");
    m2->rel_ref("test");
    EXPECT_EQ(send({list(number, 2, d, a)}, a), std::vector<int>{1});
    EXPECT_TRUE(waitFor([&] { return logCount(kNoGee) == before + 2; })) << log();
  }

  auto* c = new GangSchedulingMatrixCancellation;
  c->get_ref("test");
  c->matrixId = 21;
  EXPECT_EQ(send({routed(tx::CancelGangSchedulingMatrix, c, a)}, a), std::vector<int>{1});
  c->rel_ref("test");
  EXPECT_TRUE(logHas(kCancelNoGee)) << log();
}

TEST_F(StartdGangMatrixTest, AnEmptyListHandsNothingOnAndACutOneDeliversWhatItHolds) {
  Answers a;
  const int before = logCount(kNoGee);
  EXPECT_EQ(send({list(tx::SendGangSchedulingMatrixCmd, 0, std::make_shared<datum>(), a)}, a), std::vector<int>{1});
  // A list that claims three matrices but holds one: answered, its matrix handed on, and the
  // two it lacks noted as lost.
  GangSchedulingMatrix* m = matrix(31, "n1");
  auto d = std::make_shared<datum>();
  ASSERT_EQ(encodeMatrixList({m}, tx::DeliverGangSchedulingMatrixList, *d), 0);
  m->rel_ref("test");
  EXPECT_EQ(send({list(tx::DeliverGangSchedulingMatrixList, 3, d, a)}, a), std::vector<int>{1});
  ASSERT_TRUE(logHas("Unable to read gang scheduling matrix from buffer")) << log();
  ASSERT_TRUE(logHas("was lost")) << log();
  // The daemon goes on: a good matrix after both is delivered; the empty list gave no line.
  GangSchedulingMatrix* good = matrix(32, "n1");
  EXPECT_EQ(send({routed(tx::DeliverGangSchedulingMatrix, good, a)}, a), std::vector<int>{1});
  good->rel_ref("test");
  ASSERT_TRUE(logHas(kNoGee)) << log();
  EXPECT_TRUE(waitFor([&] { return logCount(kNoGee) == before + 2; })) << log();
  EXPECT_EQ(logCount(kNoGee), before + 2) << log();
}

}  // namespace
