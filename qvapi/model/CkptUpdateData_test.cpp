#include "qvapi/model/CkptUpdateData.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "qvapi/model/CkptParms.h"
#include "qvapi/model/Step.h"

namespace {

// Records which hook processData chose.
class Recorder : public CkptUpdateData {
 public:
  int processCkptStart(Step*) override {
    called += "start";
    return 10;
  }
  int processCkptEnd(Step*) override {
    called += "end";
    return 11;
  }
  int processCkptStartFail(Step*) override {
    called += "fail";
    return 12;
  }
  std::string called;
};

TEST(CkptUpdateData, EventsDispatchToTheirHooks) {
  struct Case {
    int event;
    const char* hook;
    int rc;
  };
  const Case cases[] = {{0, "", 1}, {1, "start", 10}, {2, "end", 11}, {3, "end", 11}, {4, "fail", 12}, {9, "", -1}};
  Step* step = new Step;
  step->get_ref("test");
  for (const Case& c : cases) {
    Recorder r;
    r.event = c.event;
    EXPECT_EQ(r.processData(step), c.rc) << c.event;
    EXPECT_EQ(r.called, c.hook) << c.event;
    if (c.event == 0) {
      EXPECT_EQ(r.answer, CkptUpdateData::GRANTED);
    }
  }
  Recorder r;
  EXPECT_EQ(r.processData(nullptr), -1);
  EXPECT_TRUE(r.called.empty());
  step->rel_ref("test");
}

// The daemons' hooks rely on the library's start and end keeping the step's progress.
TEST(CkptUpdateData, StartAndEndRecordProgressInTheStep) {
  Step* step = new Step;
  step->get_ref("test");
  CkptUpdateData start;
  start.event = CkptUpdateData::STARTED;
  start.startTime = 1000;
  EXPECT_EQ(start.processData(step), 0);
  EXPECT_EQ(step->ckptInProgress, 1);
  EXPECT_EQ(step->ckptStartTime, 1000);
  EXPECT_GT(step->ckptStartWord, 0);
  EXPECT_EQ(step->goodCkptTime, 0);

  const struct {
    int event;
    int rc;
    int endTime;
    int64_t good;  // the last good checkpoint afterwards
  } ends[] = {
      {CkptUpdateData::FAILED, 5, 1100, 0},    // a failure records no success
      {CkptUpdateData::ENDED, 0, 1200, 1200},  // a good end does
      {CkptUpdateData::ENDED, 3, 1300, 1200},  // a bad end keeps the earlier success
  };
  for (const auto& c : ends) {
    SCOPED_TRACE(c.endTime);
    EXPECT_EQ(start.processData(step), 0);
    ASSERT_EQ(step->ckptInProgress, 1);
    CkptUpdateData end;
    end.event = c.event;
    end.rc = c.rc;
    end.endTime = c.endTime;
    EXPECT_EQ(end.processData(step), 0);
    EXPECT_EQ(step->ckptInProgress, 0);
    EXPECT_EQ(step->ckptStartTime, 0);
    EXPECT_EQ(step->ckptStartWord, 0);
    EXPECT_EQ(step->goodCkptTime, c.good);
  }
  // A start without a time of its own takes the clock's.
  CkptUpdateData bare;
  bare.event = CkptUpdateData::STARTED;
  EXPECT_EQ(bare.processData(step), 0);
  EXPECT_GT(step->ckptStartTime, 0);
  step->rel_ref("test");
}

// Every daemon's copy of the step keeps the time spent checkpointing from the reports: the
// seconds of the last good checkpoint, the end of the last failed one, and the sum of all.
TEST(CkptUpdateData, EndsAccountTheTimeSpentCheckpointing) {
  Step* step = new Step;
  step->get_ref("test");
  const struct {
    const char* what;
    int reportStart;  // 0: the report gives none (the step's own start counts)
    int stepStart;    // the start report's time, 0 for no start report
    int event;
    int rc;
    int endTime;
    int elapse, accum;
    int64_t good, fail;
  } cases[] = {
      {"a good one", 1000, 1000, CkptUpdateData::ENDED, 0, 1008, 8, 8, 1008, 0},
      {"a failed one adds its time only", 2000, 2000, CkptUpdateData::FAILED, -1, 2005, 8, 13, 1008, 2005},
      {"a bad result is a failure", 3000, 3000, CkptUpdateData::ENDED, 4, 3002, 8, 15, 1008, 3002},
      {"the step's start when the end has none", 0, 4000, CkptUpdateData::ENDED, 0, 4003, 3, 18, 4003, 3002},
      {"the same end again counts nothing", 0, 0, CkptUpdateData::ENDED, 0, 4003, 3, 18, 4003, 3002},
      {"an end before its start takes no time", 5000, 5000, CkptUpdateData::ENDED, 0, 4990, 0, 18, 4990, 3002},
      {"no start known takes no time", 0, 0, CkptUpdateData::ENDED, 0, 6000, 0, 18, 6000, 3002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stepStart > 0) {
      CkptUpdateData start;
      start.event = CkptUpdateData::STARTED;
      start.startTime = c.stepStart;
      start.processData(step);
    }
    CkptUpdateData end;
    end.event = c.event;
    end.rc = c.rc;
    end.startTime = c.reportStart;
    end.endTime = c.endTime;
    EXPECT_EQ(end.processData(step), 0);
    EXPECT_EQ(step->ckptElapseTime, c.elapse);
    EXPECT_EQ(step->ckptAccumTime, c.accum);
    EXPECT_EQ(step->goodCkptTime, c.good);
    EXPECT_EQ(step->failCkptTime, c.fail);
  }
  // The sum stops at the largest int rather than going negative.
  step->ckptAccumTime = INT_MAX - 1;
  CkptUpdateData start;
  start.event = CkptUpdateData::STARTED;
  start.startTime = 7000;
  start.processData(step);
  CkptUpdateData end;
  end.event = CkptUpdateData::ENDED;
  end.endTime = 7010;
  end.processData(step);
  EXPECT_EQ(step->ckptAccumTime, INT_MAX);
  EXPECT_EQ(step->ckptElapseTime, 10);
  step->rel_ref("test");
}

TEST(CkptParms, OrderTypesContinueOrTerminate) {
  for (int t = 0; t <= 6; t++) {
    EXPECT_EQ(CkptParms::continues(t), t <= 1) << t;
    EXPECT_EQ(CkptParms::terminates(t), t >= 2 && t <= 5) << t;
  }
  CkptParms p;
  EXPECT_EQ(p.ckptType, CkptParms::CKPT_CONTINUE);
  EXPECT_EQ(p.requesterPort, -1);
  EXPECT_EQ(p.ckptLimit.kind(), QvLimit::CKPT_TIME);
}

}  // namespace
