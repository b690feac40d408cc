// QmDaemon::refileSteps: a filed job whose step list a decode replaced (the re-parse of a job
// from another cluster) gets records for its new steps in place of the records of the old
// ones, which would otherwise keep steps that belong to no job.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qvapi/base/RouteWord.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/MemoryStream.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// The fixed fast-path form the user proxy sends the re-parsed job in.
constexpr unsigned kProxyWord = routeWord(kOriginTool, kOriginSchedd, tx::UserProxy);

// Decodes a fresh job of stepCount idle steps into job, as the re-parse merge does: the job
// gets new Step objects under the same ids.
bool replaceSteps(QmJob* job, int stepCount) {
  std::vector<StepSpec> specs(static_cast<size_t>(stepCount), StepSpec{0});
  QmJob* fresh = makeJob(job->number(), specs, job->scheddHost().c_str());
  MemoryStream out;
  bool ok;
  {
    RouteWordScope word(out, kProxyWord);
    ok = fresh->routeFastPath(out) == 1;
  }
  fresh->rel_ref("schedd_test::makeJob");
  if (!ok) return false;
  MemoryStream in(out.bytes(), out.size());
  RouteWordScope word(in, kProxyWord);
  return job->routeFastPath(in) == 1;
}

std::vector<string> stepIds(QmJob* job) {
  std::vector<string> ids;
  for (int i = 0; i < job->stepList().size(); i++) ids.push_back(job->stepList().step(i)->id());
  return ids;
}

class ScheddRefileStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    d_ = std::make_unique<QmDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
  }
  void TearDown() override { d_.reset(); }

  ScratchDir spool_;
  std::unique_ptr<QmDaemon> d_;
};

TEST_F(ScheddRefileStepsTest, RecordsFollowTheJobsStepsAfterItsStepListIsReplaced) {
  struct Row {
    const char* what;
    bool filed;       // the job is in the trees before its steps are replaced
    int before;       // steps filed
    int after;        // steps decoded into it (-1: the steps are left as they are)
    int changed;      // records replaced or dropped
    int stepRecords;  // records in the step tree afterwards
  } rows[] = {
      {"a filed job's two steps replaced", true, 2, 2, 2, 2},
      {"steps left as they are", true, 2, -1, 0, 2},
      {"a job that was never filed stays unfiled", false, 1, 1, 0, 0},
      {"a step the new list does not have leaves the trees", true, 2, 1, 2, 1},
  };
  int number = 10;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    QmJob* job = makeJob(++number, std::vector<StepSpec>(static_cast<size_t>(r.before), StepSpec{0}), "w1");
    if (r.filed) {
      ASSERT_EQ(d_->insertJob(job, 0), 0);
    }
    const int idleBefore = d_->stateCount(0);
    const std::vector<string> previous = stepIds(job);
    if (r.after >= 0) {
      ASSERT_TRUE(replaceSteps(job, r.after));
    }
    EXPECT_EQ(d_->refileSteps(job, previous), r.changed);
    EXPECT_EQ(d_->stepCount(), r.stepRecords);
    ScheddJob* rec = d_->findJob(job->id());
    EXPECT_EQ(rec != nullptr, r.filed);
    // Every record left holds one of the job's own steps, which knows its job.
    for (ScheddStep* s : d_->referencedSteps("test")) {
      SCOPED_TRACE(s->stepId.c_str());
      EXPECT_EQ(s->step->job(), static_cast<Job*>(job));
      EXPECT_EQ(s->scheddJob, rec);
      bool own = false;
      for (int i = 0; i < job->stepList().size(); i++) own = own || job->stepList().step(i) == s->step;
      EXPECT_TRUE(own);
      s->rel_stepRef("test");
    }
    // The idle count is that of the records filed: a replaced record is counted once.
    EXPECT_EQ(d_->stateCount(0), idleBefore - (r.filed ? r.before - r.stepRecords : 0));
    if (rec != nullptr) {
      rec->rel_ref("test");
      d_->deleteJob(job);
    }
    EXPECT_EQ(d_->stepCount(), 0);
    job->rel_ref("schedd_test::makeJob");
  }
}

}  // namespace
