// A second record under the id of a step the negotiator holds, brought to add_step_queue: it
// is refused with a log line and filed nowhere, the first record stays in the queue of its
// state with its owners' counts as they were, and filing goes on for the steps after it.
#include "cm/core/testing/CmTestCluster.h"

#include <string>
#include <vector>

#include "qvapi/model/StepState.h"

namespace {

class CmStepFiledTwice : public cm_test::CmClusterTest {
 protected:
  void TearDown() override {
    for (cmJob* j : seconds_) j->rel_ref("test");
    CmClusterTest::TearDown();
  }
  // Another record of step `number`.0 of hostA, in state on the machines given, initialized as
  // a received step is (its job of the same id is not the one in the job path) and filed.
  cmStep* fileSecondRecord(int number, int state, std::vector<cmMachine*> on) {
    auto* job = new cmJob();
    job->get_ref("test");
    seconds_.push_back(job);
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 50;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(state);
    job->addStep(s);
    cm::QueuesHold hold(*c_, "test");
    s->initialize();
    s->run_mach = on;
    s->run_mach_count = static_cast<int>(on.size());
    c_->add_step_queue(s);
    return s;
  }
  const char* queueOf(cmStep* s) {
    c_->stepQueues().lock("test");
    const char* q = c_->stepQueues().queueOf(s);
    c_->stepQueues().unlock("test");
    return q;
  }

  std::vector<cmJob*> seconds_;
};

TEST_F(CmStepFiledTwice, TheSecondRecordIsRefusedAndTheFirstKeepsItsPlace) {
  upMachine("hostA", 0);
  upMachine("hostB", 0);
  struct Case {
    const char* what;
    int first;   // the state the step is held in
    int second;  // the state of the second record
    bool onMachine;
    const char* queue;  // where the first record is held
  } cases[] = {
      {"idle, a second idle record", STATE_IDLE, STATE_IDLE, false, "idle"},
      {"running, a second running record", STATE_RUNNING, STATE_RUNNING, true, "active"},
      {"running, a second idle record", STATE_RUNNING, STATE_IDLE, true, "active"},
      {"completed, a second completed record", STATE_COMPLETED, STATE_COMPLETED, false, "completed"},
  };
  int number = 0;
  for (const Case& k : cases) {
    number++;
    SCOPED_TRACE(k.what);
    std::vector<cmMachine*> on;
    if (k.onMachine) on.push_back(machine("hostB"));
    cmStep* first = step(number, k.first, on);
    const std::string id = first->id().c_str();
    ASSERT_STREQ(queueOf(first), k.queue) << log();
    UserRec* alice = first->user_rec;
    ASSERT_NE(alice, nullptr);
    const int queued = alice->steps_queued, idle = alice->steps_idle, running = alice->steps_running;
    const int onB = machine("hostB")->steps_running;

    cmStep* second = fileSecondRecord(number, k.second, on);
    EXPECT_EQ(count("Step " + id + " is already in the step queue; a second record of it is refused.\n"), 1) << log();
    EXPECT_STREQ(queueOf(second), "none") << "the second record is filed nowhere";
    EXPECT_STREQ(queueOf(first), k.queue) << "the first keeps its place";
    cmStep* indexed = c_->findStep(string(id.c_str()));
    EXPECT_EQ(indexed, first);
    if (indexed != nullptr) indexed->rel_ref("test");
    EXPECT_EQ(alice->steps_queued, queued);
    EXPECT_EQ(alice->steps_idle, idle);
    EXPECT_EQ(alice->steps_running, running);
    EXPECT_EQ(machine("hostB")->steps_running, onB);
  }
  // Filing goes on: a step after them is filed as ever, and the steps held move as ever.
  cmStep* next = step(++number, STATE_IDLE);
  EXPECT_STREQ(queueOf(next), "idle");
  cmStep* idle = c_->findStep("hostA.1.0");
  ASSERT_NE(idle, nullptr);
  c_->lockQueues("test");
  c_->change_state(idle, STATE_REMOVED);
  c_->unlockQueues("test");
  EXPECT_STREQ(queueOf(idle), "completed");
  idle->rel_ref("test");
  EXPECT_EQ(count("a second record of it is refused"), static_cast<int>(std::size(cases)));
}

}  // namespace
