// The history record of an ended job says when the job ended: the latest end of its steps,
// or the time of the end for a job none of whose steps carries one (a job ended as it
// arrives). The summaries select and show jobs by that date.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/files/HistoryFile.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/StepState.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddHistory.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// The job's end is run by the test on its own thread instead of a thread of the daemon's.
class EndingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    tx->get_ref("test");
    tx->rel_ref("test");
    return 1;
  }
  void tellAPI(ScheddStep*) override {}
  int startStepsTerminatedThread(ScheddJob* j) override {
    j->get_ref("test");
    ended.push_back(j);
    return 0;
  }
  std::vector<ScheddJob*> ended;
};

// Installed for the case and put back however the test ends.
struct InstalledClock : ManualClock {
  explicit InstalledClock(int64_t start) : ManualClock(start) { Clock::install(this); }
  ~InstalledClock() override { Clock::install(nullptr); }
};

TEST(ScheddJobEnd, TheHistoryRecordSaysWhenTheJobEnded) {
  constexpr int64_t kNow = 1800000900;
  InstalledClock clock(kNow);
  LogCapture log{D_ALWAYS};
  ScratchDir spool;
  const std::string history = spool / "history";
  {
    ScheddHistory::Settings s;
    s.flags = ScheddHistory::JOBS;
    s.jobPath = history.c_str();
    ScheddHistory::instance().configure(s, ScheddHistory::MailHooks{});
  }
  struct Case {
    const char* name;
    std::vector<int64_t> stepEnds;  // each step's completion time (0: none)
    bool stepsEnd;                  // the steps end one by one; else the job ends as it arrives
    int64_t want;
  } cases[] = {
      {"the latest end of its steps", {1800000250, 1800000100}, true, 1800000250},
      {"a step without an end beside one with an end", {0, 1800000300}, true, 1800000300},
      {"no step carries an end: the time of the job's end", {0, 0}, true, kNow},
      {"a job ended as it arrives", {0}, false, kNow},
  };
  std::map<std::string, int64_t> want;
  {
    EndingDaemon d;
    d.TEST_setSpool(spool.path().c_str());
    ASSERT_EQ(d.createJobQueue(), nullptr);
    int number = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<StepSpec> steps(c.stepEnds.size(), StepSpec{c.stepsEnd ? STATE_RUNNING : STATE_IDLE});
      QmJob* job = makeJob(++number, steps);
      want[job->id().c_str()] = c.want;
      ASSERT_EQ(d.jobQueue()->store(job, 1), 0);
      ASSERT_EQ(d.insertJob(job, 0), 0);
      if (!c.stepsEnd) {
        d.terminateJob(job, 1);
        job->rel_ref("test");
        continue;
      }
      const size_t before = d.ended.size();
      for (size_t i = 0; i < c.stepEnds.size(); i++) {
        ScheddStep* s = d.findStep(job->stepList().step(static_cast<int>(i))->id(), "test");
        ASSERT_NE(s, nullptr);
        s->Lock("test");
        s->step->completionTime = c.stepEnds[i];
        d.storeCompleteStepStatus(s->step, STATE_COMPLETED);
        d.requeueStep(s, STATE_COMPLETED);
        s->UnLock("test");
        s->rel_stepRef("test");
      }
      ASSERT_EQ(d.ended.size(), before + 1);
      d.stepsHaveTerminated(d.ended.back());
      d.ended.back()->rel_ref("test");
      job->rel_ref("test");
    }
    EXPECT_EQ(d.endWritesPending(), 0) << log.text();
  }
  std::map<std::string, int64_t> got;
  JobHistoryFile::readJobs(history.c_str(), [&](Job* j) { got[j->id().c_str()] = j->completionDate; });
  EXPECT_EQ(got, want) << log.text();
  ScheddHistory::instance().configure(ScheddHistory::Settings{}, ScheddHistory::MailHooks{});
}

}  // namespace
