// A state the central manager is told of is already in the job queue file when the report
// is queued: a crash between the two must not leave the schedd restarting with an older
// state than the one the central manager acts on. Each transition is applied to a step
// stored in a real queue file, and the stored state is read back at the moment the report
// is queued.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "qvapi/files/JobQueue.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Job.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// Notes, for each report number queued, the state of step 0 in the queue file right then.
class StoreWatchingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    tx->get_ref("test");
    if (watched != nullptr && jobQueue() != nullptr) {
      Job* stored = jobQueue()->fetch(JobQueue::queueKeyOf(watched));
      std::lock_guard<std::mutex> g(mu);
      storedAt[tx->number()] = stored != nullptr ? stored->stepList().step(0)->state() : -1;
      if (stored != nullptr) stored->rel_ref("test");
    }
    tx->rel_ref("test");
    return 1;
  }
  // Forced transitions would start threads; none is wanted here.
  void forceIdle(ScheddStep*, int) override {}
  void forceRejectStep(ScheddStep*, int, const string&) override {}
  void forceRemove(ScheddStep*, int) override {}
  int startStepsTerminatedThread(ScheddJob*) override { return -1; }
  void tellAPI(ScheddStep*) override {}

  Job* watched = nullptr;
  std::mutex mu;
  std::map<int, int> storedAt;  // report number -> stored state (-1: none stored)
};

TEST(ScheddStoreOrder, EachReportedStateIsStoredBeforeTheReportIsQueued) {
  LogCapture log{D_ALWAYS};
  struct Case {
    const char* what;
    int state;   // the step's state before the report
    int before;  // the machine's status before the report
    int code;    // the machine's report
    int report;  // the report to the central manager it leads to
    int stored;  // the state stored when that report is queued
  } cases[] = {
      {"running", STATE_STARTING, Status::READY, Status::RUNNING, 9, STATE_RUNNING},
      {"rejected", STATE_RUNNING, Status::RUNNING, Status::REJECTED, 11, STATE_IDLE},
      {"vacated", STATE_RUNNING, Status::RUNNING, Status::VACATED, 12, STATE_IDLE},
      {"preempted", STATE_PREEMPT_PENDING, Status::PREEMPTING, Status::PREEMPTED, 98, STATE_PREEMPTED},
      {"resumed as running", STATE_RESUME_PENDING, Status::RESUMING, Status::RUNNING, 99, STATE_RUNNING},
      {"resumed as pending", STATE_RESUME_PENDING, Status::PENDING, Status::READY, 114, STATE_PENDING},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine::TEST_clearRegistry();
    ScratchDir spool;
    StoreWatchingDaemon d;
    d.TEST_setSpool(spool.path().c_str());
    ASSERT_EQ(d.createJobQueue(), nullptr);
    QmJob* job = makeJob(++number, {{c.state, 0, {"m0"}}});
    job->stepList().step(0)->stepVars().flags |= StepVars::RESTART;
    ASSERT_EQ(d.jobQueue()->store(job, 1), 0);
    ASSERT_EQ(d.insertJob(job, 0), 0);
    ScheddStep* s = d.findStep(job->stepList().step(0)->id(), "test");
    ASSERT_NE(s, nullptr);
    s->requeueStep(0, c.before);
    d.watched = job;

    s->Lock("test");
    s->requeueStep(0, c.code);
    d.updateJobStatus(s, c.code, 0);
    s->UnLock("test");

    {
      std::lock_guard<std::mutex> g(d.mu);
      ASSERT_EQ(d.storedAt.count(c.report), 1u) << log.text();
      EXPECT_EQ(d.storedAt[c.report], c.stored);
    }
    d.watched = nullptr;
    s->rel_stepRef("test");
    job->rel_ref("test");
  }
  Machine::TEST_clearRegistry();
}

}  // namespace
