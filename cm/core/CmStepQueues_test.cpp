// The negotiator's steps by state without a negotiator: the idle and not-queued queues list
// steps best first, each step enters a queue once and leaves it once (with the queue's
// reference), the owners' per-class queues follow the system's, and the step index finds a
// step by id.
#include "cm/core/CmStepQueues.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmJob.h"
#include "cm/core/CmStep.h"
#include "qvapi/model/StepState.h"

namespace {

// The references held on s by others than this probe.
int refs(cmStep* s) {
  const int n = s->get_ref("probe");
  s->rel_ref("probe");
  return n - 1;
}

std::vector<cmStep*> inOrder(BTreeManager<cmStep, cmStep>& q) {
  std::vector<cmStep*> out;
  q.scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); }, &out, nullptr);
  return out;
}

class CmStepQueuesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (cmStep* s : steps_) s->rel_ref("test");
    for (cmJob* j : jobs_) j->rel_ref("test");
  }
  // An idle step of its own job number, with the given system priority and order key.
  cmStep* step(int number, int sysprio, int orderKey) {
    auto* job = new cmJob();
    job->get_ref("test");
    job->setScheddHost("hostA");
    job->setNumber(number);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    job->addStep(s);
    s->get_ref("test");
    s->qSysprio = sysprio;
    s->order_key = orderKey;
    jobs_.push_back(job);
    steps_.push_back(s);
    numbers_[s] = number;
    return s;
  }

  CmStepQueues q_;
  std::vector<cmJob*> jobs_;
  std::vector<cmStep*> steps_;
  std::map<cmStep*, int> numbers_;
};

TEST_F(CmStepQueuesTest, TheIdleQueueListsStepsBestFirst) {
  ExclusiveHold hold(q_.updateQueuesLock());  // "Update Queues", as the negotiator holds it
  // The higher system priority first; an equal one by the earlier order key.
  struct Case {
    int number, sysprio, orderKey;
  } cases[] = {{1, 5, 100}, {2, 20, 300}, {3, 10, 200}, {4, 20, 100}, {5, 5, 50}};
  for (const Case& c : cases) EXPECT_EQ(q_.enterIdle(step(c.number, c.sysprio, c.orderKey)), 1);
  std::vector<int> got;
  for (cmStep* s : inOrder(q_.idle_steps)) got.push_back(numbers_[s]);
  EXPECT_EQ(got, (std::vector<int>{4, 2, 3, 5, 1}));

  // The not-queued queue keeps the same order.
  for (cmStep* s : steps_) q_.enterNotQueued(s);
  EXPECT_EQ(inOrder(q_.maxqueued_steps), inOrder(q_.idle_steps));
}

TEST_F(CmStepQueuesTest, AStepEntersAQueueOnceAndLeavesItOnce) {
  ExclusiveHold hold(q_.updateQueuesLock());  // "Update Queues", as the negotiator holds it
  cmStep* s = step(1, 0, 0);
  const int alone = refs(s);
  struct Queue {
    const char* name;
    int (CmStepQueues::*enter)(cmStep*);
    int (CmStepQueues::*leave)(cmStep*);
  } queues[] = {{"idle", &CmStepQueues::enterIdle, &CmStepQueues::leaveIdle},
                {"active", &CmStepQueues::enterActive, &CmStepQueues::leaveActive},
                {"completed", &CmStepQueues::enterCompleted, &CmStepQueues::leaveCompleted}};
  for (const Queue& qu : queues) {
    SCOPED_TRACE(qu.name);
    EXPECT_STREQ(q_.queueOf(s), "none");
    EXPECT_EQ((q_.*qu.enter)(s), 1);
    EXPECT_EQ((q_.*qu.enter)(s), 0) << "a step is listed once";
    EXPECT_STREQ(q_.queueOf(s), qu.name);
    EXPECT_EQ(refs(s), alone + 1) << "the queue holds one reference";
    EXPECT_EQ((q_.*qu.leave)(s), 1);
    EXPECT_EQ((q_.*qu.leave)(s), 0);
    EXPECT_EQ(refs(s), alone) << "leaving gives the reference back";
  }
  q_.enterNotQueued(s);
  EXPECT_STREQ(q_.queueOf(s), "not queued");
  q_.leaveNotQueued(s);
  EXPECT_STREQ(q_.queueOf(s), "none");
  EXPECT_EQ(refs(s), alone);
}

TEST_F(CmStepQueuesTest, TheOwnersQueuesFollowTheSystemsForACountedStep) {
  ExclusiveHold hold(q_.updateQueuesLock());  // "Update Queues", as the negotiator holds it
  AuxClassRec userClass(nullptr, &step_prio_compare);
  AuxClassRec groupClass(nullptr, &step_prio_compare);
  cmStep* counted = step(1, 0, 0);
  cmStep* uncounted = step(2, 0, 0);
  for (cmStep* s : {counted, uncounted}) {
    s->user_class_rec = &userClass;
    s->group_class_rec = &groupClass;
  }
  counted->queue_flags |= cmStep::COUNTED_QUEUED;

  // Only a step counted queued is in its owners' per-class queues.
  for (cmStep* s : {counted, uncounted}) q_.enterUserQueue(s);
  EXPECT_EQ(inOrder(userClass.user_class_queue), std::vector<cmStep*>{counted});
  EXPECT_EQ(inOrder(groupClass.user_class_queue), std::vector<cmStep*>{counted});
  // A not-queued step is in the system's and both owners' not-queued queues.
  q_.enterNotQueued(uncounted);
  EXPECT_EQ(inOrder(userClass.not_queued_queue), std::vector<cmStep*>{uncounted});
  EXPECT_EQ(inOrder(groupClass.not_queued_queue), std::vector<cmStep*>{uncounted});
  EXPECT_EQ(inOrder(q_.maxqueued_steps), std::vector<cmStep*>{uncounted});

  q_.leaveNotQueued(uncounted);
  for (cmStep* s : {counted, uncounted}) q_.leaveUserQueue(s);
  for (auto* queue : {&userClass.user_class_queue, &groupClass.user_class_queue, &userClass.not_queued_queue,
                      &groupClass.not_queued_queue, &q_.maxqueued_steps})
    EXPECT_TRUE(inOrder(*queue).empty());
  for (cmStep* s : {counted, uncounted}) {
    s->user_class_rec = nullptr;
    s->group_class_rec = nullptr;
  }
}

TEST_F(CmStepQueuesTest, TheStepIndexFindsAStepById) {
  ExclusiveHold hold(q_.updateQueuesLock());  // "Update Queues", as the negotiator holds it
  cmStep* a = step(1, 0, 0);
  cmStep* b = step(2, 0, 0);
  EXPECT_EQ(q_.enterStep(a), 1);
  EXPECT_EQ(q_.enterStep(b), 1);
  EXPECT_EQ(q_.enterStep(a), 0);
  // Another record under a's id is not entered: the index keeps a.
  cmStep* again = step(1, 0, 0);
  ASSERT_EQ(again->id(), a->id());
  EXPECT_EQ(q_.enterStep(again), -1);
  cmStep* kept = q_.findStep(a->id());
  EXPECT_EQ(kept, a);
  if (kept != nullptr) kept->rel_ref("cm::findStep");
  cmStep* found = q_.findStep(b->id());
  ASSERT_EQ(found, b);
  found->rel_ref("cm::findStep");  // the lookup's reference is the caller's
  EXPECT_EQ(q_.findStep("hostA.9.0"), nullptr);
  EXPECT_EQ(q_.leaveStep(b), 1);
  EXPECT_EQ(q_.findStep(b->id()), nullptr);
  EXPECT_EQ(q_.leaveStep(b), 0);
  EXPECT_EQ(q_.leaveStep(a), 1);
}

}  // namespace
