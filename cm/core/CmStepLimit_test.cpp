// The wall-clock limit report (90) of a startd, in a negotiator built from a scratch
// configuration: who may report, what is answered and where the order is relayed.
#include "cm/core/CmStepLimit.h"

#include <gtest/gtest.h>

#include "cm/core/testing/CmTestCluster.h"
#include "cm/core/CmTimedQueues.h"

namespace {

// One call of the relay sink, copied so that it can be compared after the report is over.
struct Relay {
  std::string machine, step;
  int kind;
};

class CmStepLimitTest : public cm_test::CmClusterTest {
 protected:
  void SetUp() override {
    CmClusterTest::SetUp();
    // The sink catches each relay in place of a real order to a startd.
    TEST_setStepLimitSink([this](const string& machine, const string& step, int kind) {
      relays_.push_back({machine.c_str(), step.c_str(), kind});
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture is torn down.
    TEST_setStepLimitSink(nullptr);
    CmClusterTest::TearDown();
  }
  // Sends the report as uid from machine `from`; the answer, or -1 when none came.
  int report(uid_t uid, const char* from, const char* step, int type, bool withType = true) {
    int answer = -1;
    inbound<StepLimitInboundTransaction>(
        uid, machine(from),
        [&](NetRecordStream& s) {
          string id(step);
          ASSERT_TRUE(s.route(id));
          // Leaving out the type ends the record after the step id, so reading the limit type
          // fails and no answer is sent.
          if (withType) {
            ASSERT_TRUE(s.route(type));
          }
        },
        [&](NetRecordStream& s) {
          if (!s.route(answer)) answer = -1;
        });
    return answer;
  }
  std::vector<Relay> relays_;
};

TEST_F(CmStepLimitTest, AReportFromAStepsMachineIsRelayedToItsFirstMachine) {
  cmStep* s = step(1, STATE_RUNNING, {machine("hostB"), machine("hostC")});
  struct Case {
    const char* name;
    uid_t uid;
    const char* from;
    int type;
    int answer;
    std::vector<std::string> relayed;  // "machine kind"
    int softMark;
  } cases[] = {
      {"hard, from the second machine", 0, "hostC", 2, 1, {"hostB 2"}, 0},
      {"soft, from the first machine", 0, "hostB", 1, 1, {"hostB 3"}, 1},
      {"a machine the step does not use", 0, "hostA", 2, 0, {}, 1},
      {"an ordinary user on the step's machine", 65534, "hostB", 2, 0, {}, 1},
  };
  // The cases share one step and their order matters: the second sets the soft mark, so the two
  // refused reports after it still expect 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relays_.clear();
    EXPECT_EQ(report(c.uid, c.from, "hostA.1.0", c.type), c.answer);
    std::vector<std::string> got;
    for (const Relay& r : relays_) {
      EXPECT_EQ(r.step, "hostA.1.0");
      got.push_back(r.machine + " " + std::to_string(r.kind));
    }
    EXPECT_EQ(got, c.relayed);
    EXPECT_EQ(s->soft_limit_passed, c.softMark);
  }
  // The log is counted over all four cases: two refusals, and one line for each accepted limit.
  EXPECT_EQ(count("refused: not a daemon of one of the step's machines"), 2);
  EXPECT_EQ(count("Step hostA.1.0 exceeded the Hard Wall Clock limit"), 1);
  EXPECT_EQ(count("Step hostA.1.0 exceeded the Soft Wall Clock limit"), 1);
}

TEST_F(CmStepLimitTest, UnknownStepsAreAnsweredZeroAndUnreadableReportsNotAtAll) {
  step(1, STATE_RUNNING, {machine("hostB")});
  // Step 9 was never made, so the sender is a daemon on a valid machine and only the lookup fails.
  EXPECT_EQ(report(0, "hostB", "hostA.9.0", 2), 0);
  EXPECT_EQ(count("Step hostA.9.0 not found by StepLimit command."), 1);
  // Here -1 is the value report returns when nothing could be read back, not an answer from the
  // negotiator.
  EXPECT_EQ(report(0, "hostB", "hostA.1.0", 2, false), -1);
  EXPECT_EQ(count("StepLimit: Cannot read limit_type."), 1);
  EXPECT_TRUE(relays_.empty());
}

}  // namespace
