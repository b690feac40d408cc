// A job as a schedd sends it (JobNew, 7): encoded from library records, decoded through the
// negotiator's factories and filed as a schedd's arrival is. Every record the negotiator
// links to its steps must be the one its tables keep, and each step's own fields must follow
// the decoded job, not the defaults of a fresh record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

class CmReceivedJob : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\nhostC: type = machine\n"
           "alice: type = user\n  max_steps_queued = 10\n"
           "physics: type = group\n  max_steps_queued = 20\n"
           "small: type = class\n  alice = { max_steps_queued = 3 }\n  default = { max_steps_queued = 8 }\n"
           "large: type = class\n  default = { max_steps_queued = 6 }\n";
  }
  // A step of several nodes is one the backfill scheduler takes (given a wall-clock limit).
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nSYSPRIO = (UserTotalJobs * 10) + 1\n"; }

  // The queue SYSPRIO the schedd's copy of a step carries.
  static constexpr int kSentSysprio = 9;

  struct StepShape {
    const char* cls;
    const char* group;
    std::vector<int> maxMachines;  // one node per entry
    int number = -1;               // the step number; -1: its place in the job
  };

  // What the schedd writes for a job of alice at hostA queued at queueDate: the job record
  // under the JobNew route word, then the list's ending integer.
  datum encodeJob(int number, time_t queueDate, const std::vector<StepShape>& shapes) {
    auto* job = new Job();
    job->get_ref("test");
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = queueDate;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    for (size_t i = 0; i < shapes.size(); i++) {
      auto* s = new Step();
      s->setNumber(shapes[i].number >= 0 ? shapes[i].number : static_cast<int>(i));
      s->setState(STATE_IDLE);
      s->stepVars().jobClass = shapes[i].cls;
      s->stepVars().group = shapes[i].group;
      s->stepVars().wallClockLimit.setHard(3600);
      s->qSysprio = kSentSysprio;
      for (int most : shapes[i].maxMachines) {
        auto* n = new Node();
        n->minInstances = 1;
        n->maxInstances = most;
        s->nodes.append(n);
      }
      job->addStep(s);
    }
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      {
        RouteWordScope scope(w, routeWord(kOriginSchedd, kOriginNegotiator, tx::JobNew));
        Element* e = job;
        EXPECT_TRUE(w.route(e));
      }
      Element* end = Element::allocate_int(0);
      EXPECT_TRUE(w.route(end));
      end->deallocate();
      EXPECT_TRUE(w.flush());
    }
    job->rel_ref("test");
    return buffer;
  }

  // Decodes what encodeJob wrote as the schedd of hostA sent it and files it.
  void receive(datum& buffer) {
    MemoryStream r(&buffer, QvStream::DECODE);
    std::vector<cmJob*> jobs;
    ASSERT_EQ(c_->receive_steps(r, jobs, machine("hostA")), 1) << log();
    ASSERT_EQ(jobs.size(), 1u);
    c_->lockQueues("test");
    c_->process_received_steps(jobs);
    c_->unlockQueues("test");
  }

  // The ids of the idle queue's steps, sorted.
  std::vector<std::string> idleIds() {
    std::vector<std::string> out;
    c_->idle_steps.scan(
        [](cmStep* s, void* v, void*) { static_cast<std::vector<std::string>*>(v)->push_back(s->id().c_str()); }, &out,
        nullptr);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The step of that id as the step index holds it (the index keeps its reference).
  cmStep* held(const std::string& id) {
    cmStep* s = c_->findStep(string(id.c_str()));
    if (s != nullptr) s->rel_ref("test");
    return s;
  }
};

TEST_F(CmReceivedJob, ATwoStepJobLinksEveryRecordOfItsSteps) {
  upMachine("hostA", 0);
  const time_t queued = c_->start_time() - 50;  // before the negotiator started
  const std::vector<StepShape> shapes = {
      {"small", "physics", {3, 2}},
      {"large", "physics", {4}},
  };
  datum buffer = encodeJob(42, queued, shapes);
  receive(buffer);

  cmStep* first = held("hostA.42.0");
  cmStep* second = held("hostA.42.1");
  ASSERT_NE(first, nullptr) << log();
  ASSERT_NE(second, nullptr) << log();

  cm::QueuesHold hold(*c_, "test");
  UserRec* alice = c_->do_get_user("alice");
  GroupRec* physics = c_->do_get_group("physics");
  struct Expect {
    cmStep* step;
    const char* cls;
    size_t machines;
    int userClassQueued;  // the limit alice's substanza (or the class's "default") gives
    int sysprio;          // alice's steps so far, times 10, plus 1
  } expects[] = {
      {first, "small", 5, 3, 11},
      {second, "large", 4, 6, 21},
  };
  string jid = "hostA.42";
  cmJob* job = c_->jobpath.find(&jid);
  ASSERT_NE(job, nullptr) << "the decoded job is in the job path";
  job->rel_ref("test");
  for (const Expect& k : expects) {
    SCOPED_TRACE(k.step->id().c_str());
    cmStep* s = k.step;
    ClassRec* cls = c_->do_get_class(k.cls);
    EXPECT_EQ(s->job(), job);
    EXPECT_EQ(s->schedd_machine, machine("hostA"));
    EXPECT_EQ(s->user_rec, alice);
    EXPECT_EQ(s->group_rec, physics);
    EXPECT_EQ(s->class_rec, cls);
    EXPECT_EQ(s->className(), string(k.cls));
    ASSERT_NE(s->user_class_rec, nullptr);
    ASSERT_NE(s->group_class_rec, nullptr);
    EXPECT_EQ(s->user_class_rec, alice->get_uclass(cls));
    EXPECT_EQ(s->group_class_rec, physics->get_gclass(cls));
    EXPECT_NE(s->user_class_rec, s->group_class_rec);
    EXPECT_EQ(s->user_class_rec->class_rec, cls);
    EXPECT_EQ(s->group_class_rec->class_rec, cls);
    EXPECT_EQ(s->user_class_rec->owner, alice);
    EXPECT_EQ(s->group_class_rec->owner, nullptr) << "a group x class record has no user";
    EXPECT_EQ(s->user_class_rec->max_steps_queued, k.userClassQueued);
    // One entry per machine the nodes may use, none booked yet.
    EXPECT_EQ(s->run_mach.size(), k.machines);
    for (cmMachine* m : s->run_mach) EXPECT_EQ(m, nullptr);
    EXPECT_EQ(s->run_mach_count, 0);
    EXPECT_EQ(s->q_date, static_cast<int>(queued));
    EXPECT_EQ(s->order_key, static_cast<int>(queued));
    EXPECT_EQ(s->sysprio_vars[cmStep::QDate], -50) << "queued 50 s before the start";
    EXPECT_TRUE(s->queue_flags & cmStep::INITIALIZED);
    // The configured SYSPRIO becomes the queue value; the one sent is the previous one.
    EXPECT_EQ(s->sysprio_value, k.sysprio);
    EXPECT_EQ(s->qSysprio, k.sysprio);
    EXPECT_EQ(s->prev_q_sysprio, kSentSysprio);
    EXPECT_EQ(s->state(), STATE_IDLE);
    // Filed idle: in the idle queue and both pair queues.
    EXPECT_TRUE(holds(c_->idle_steps, s)) << log();
    EXPECT_TRUE(holds(s->user_class_rec->user_class_queue, s));
    EXPECT_TRUE(holds(s->group_class_rec->user_class_queue, s));
  }
  EXPECT_NE(first->user_class_rec, second->user_class_rec) << "one user x class record per class";
  EXPECT_NE(first->group_class_rec, second->group_class_rec) << "one group x class record per class";
  EXPECT_EQ(second->step_seq, first->step_seq + 1) << "steps are numbered in arrival order";
  EXPECT_EQ(job->step_count, 2);
  EXPECT_EQ(job->active_steps, 2);
  EXPECT_EQ(alice->steps_total, 2);
  EXPECT_EQ(physics->steps_total, 2);
}

// A job that carries one step twice: the first record is filed, the second is refused with a
// log line and leaves its job before it counts anywhere, and the negotiator goes on with the
// job's other step and the next job.
TEST_F(CmReceivedJob, AStepCarriedTwiceIsFiledOnceAndTheNegotiatorGoesOn) {
  upMachine("hostA", 0);
  datum buffer = encodeJob(42, c_->start_time() - 50,
                           {{"small", "physics", {1}, 0}, {"large", "physics", {1}, 0}, {"small", "physics", {1}, 1}});
  receive(buffer);
  cmStep* first = held("hostA.42.0");
  ASSERT_NE(first, nullptr) << log();
  EXPECT_EQ(first->className(), string("small")) << "the index keeps the first record";
  EXPECT_EQ(count("Step hostA.42.0 is already in the step queue; a second record of it is refused.\n"), 1) << log();
  ASSERT_NE(held("hostA.42.1"), nullptr) << "the job's next step is filed";
  EXPECT_EQ(idleIds(), (std::vector<std::string>{"hostA.42.0", "hostA.42.1"}));
  datum next = encodeJob(43, c_->start_time() - 40, {{"small", "physics", {1}}});
  receive(next);
  ASSERT_NE(held("hostA.43.0"), nullptr) << log();
  EXPECT_EQ(idleIds(), (std::vector<std::string>{"hostA.42.0", "hostA.42.1", "hostA.43.0"}));

  cm::QueuesHold hold(*c_, "test");
  string jid = "hostA.42";
  cmJob* job = c_->jobpath.find(&jid);
  ASSERT_NE(job, nullptr);
  job->rel_ref("test");
  EXPECT_EQ(job->stepList().size(), 2) << "the second record left its job";
  EXPECT_EQ(job->step_count, 2);
  EXPECT_EQ(job->active_steps, 2);
  UserRec* alice = c_->do_get_user("alice");
  EXPECT_EQ(alice->steps_total, 3);
  EXPECT_EQ(alice->steps_queued, 3);
  EXPECT_EQ(alice->steps_idle, 3);
  AuxClassRec* large = alice->get_uclass(c_->do_get_class("large"));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->steps_idle, 0) << "nothing of the second record is counted";
  EXPECT_EQ(large->user_class_queue.count(), 0);
  EXPECT_EQ(first->user_class_rec->user_class_queue.count(), 3);
}

// A new job whose only step is held already (its own job record gone from the job path): the
// step is refused, and the job, left with no step, does not stay in the job path either.
TEST_F(CmReceivedJob, ANewJobWhoseOnlyStepIsHeldAlreadyDoesNotStay) {
  upMachine("hostA", 0);
  datum first = encodeJob(7, c_->start_time() - 50, {{"small", "physics", {1}}});
  receive(first);
  cmStep* step = held("hostA.7.0");
  ASSERT_NE(step, nullptr) << log();
  string jid = "hostA.7";
  {
    cm::QueuesHold hold(*c_, "test");
    cmJob* job = c_->jobpath.find(&jid);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(c_->leaveJob(job), 1);  // the step's job record is lost; the step is not
    job->rel_ref("test");
  }
  datum again = encodeJob(7, c_->start_time() - 40, {{"large", "physics", {1}}});
  receive(again);
  EXPECT_EQ(count("Step hostA.7.0 is already in the step queue; a second record of it is refused.\n"), 1) << log();
  EXPECT_EQ(held("hostA.7.0"), step);
  EXPECT_EQ(idleIds(), std::vector<std::string>{"hostA.7.0"});
  cm::QueuesHold hold(*c_, "test");
  cmJob* stayed = c_->jobpath.find(&jid);
  EXPECT_EQ(stayed, nullptr) << "a job without a step of its own leaves the job path";
  if (stayed != nullptr) stayed->rel_ref("test");
  // The lost job record is put back, so the negotiator ends as ever.
  c_->enterJob(step->job());
}

TEST_F(CmReceivedJob, TheQueueDateIsCountedFromTheNegotiatorsStart) {
  upMachine("hostA", 0);
  struct Case {
    int number;
    int offset;  // queue date - negotiator start
  } cases[] = {{1, -3600}, {2, -1}, {3, 0}, {4, 25}};
  unsigned int lastSeq = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offset);
    const time_t queued = c_->start_time() + k.offset;
    datum buffer = encodeJob(k.number, queued, {{"small", "physics", {1}}});
    receive(buffer);
    cmStep* s = held("hostA." + std::to_string(k.number) + ".0");
    ASSERT_NE(s, nullptr) << log();
    EXPECT_EQ(s->sysprio_vars[cmStep::QDate], k.offset);
    EXPECT_EQ(s->q_date, static_cast<int>(queued));
    EXPECT_EQ(s->order_key, s->q_date);
    EXPECT_GT(s->step_seq, lastSeq);
    lastSeq = s->step_seq;
  }
}

}  // namespace
