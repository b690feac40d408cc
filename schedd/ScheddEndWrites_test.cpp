// The end of a step and of a job is not lost while the spool cannot take it: with the job
// queue refusing writes for want of room and the history file too, a step that ends keeps
// its final record, and a job that ends keeps its history record and its removal; once there
// is room again, the schedd's retry writes them in order: the step's state is stored, the
// job has exactly one history record and has left the queue.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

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

std::atomic<int> full{0};

int historyRecords(const std::string& path) {
  return JobHistoryFile::readJobs(path.c_str(), [](Job*) {});
}

TEST(ScheddEndWrites, TheEndOfAStepAndOfAJobIsWrittenOnceThereIsRoom) {
  LogCapture log{D_ALWAYS};
  ScratchDir spool;
  const std::string history = spool / "history";
  {
    ScheddHistory::Settings s;
    s.flags = ScheddHistory::JOBS;
    s.jobPath = history.c_str();
    ScheddHistory::instance().configure(s, ScheddHistory::MailHooks{});
  }
  JobHistoryFile::TEST_setAppendFault([] { return full.load() ? ENOSPC : 0; });
  {
    EndingDaemon d;
    d.TEST_setSpool(spool.path().c_str());
    ASSERT_EQ(d.createJobQueue(), nullptr);
    static_cast<KeyedQueue*>(d.jobQueue())->store().TEST_setWrite([](int fd, const std::string& record) {
      if (full.load()) return ENOSPC;
      return write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) ? 0 : errno;
    });
    QmJob* job = makeJob(1, {{STATE_RUNNING}, {STATE_RUNNING}});
    ASSERT_EQ(d.jobQueue()->store(job, 1), 0);
    ASSERT_EQ(d.insertJob(job, 0), 0);
    const int key = JobQueue::queueKeyOf(job);
    auto end = [&](int i) {
      ScheddStep* s = d.findStep(job->stepList().step(i)->id(), "test");
      ASSERT_NE(s, nullptr);
      s->Lock("test");
      d.storeCompleteStepStatus(s->step, STATE_COMPLETED);
      d.requeueStep(s, STATE_COMPLETED);
      s->UnLock("test");
      s->rel_stepRef("test");
    };
    auto storedState = [&](int i) {
      Job* stored = d.jobQueue()->fetch(key);
      if (stored == nullptr) return -1;
      Step* st = stored->stepList().findStep(i);
      const int state = st != nullptr ? st->state() : -1;
      stored->rel_ref("test");
      return state;
    };

    // Step 0 ends while the spool is full; the job goes on.
    full = 1;
    end(0);
    EXPECT_EQ(storedState(0), STATE_RUNNING);
    d.retryEndWrites();  // still full: nothing changes, nothing is lost
    EXPECT_EQ(storedState(0), STATE_RUNNING);
    full = 0;
    d.retryEndWrites();
    EXPECT_EQ(storedState(0), STATE_COMPLETED) << log.text();

    // Step 1 ends while full, and with it the job.
    full = 1;
    end(1);
    ASSERT_EQ(d.ended.size(), 1u);
    d.stepsHaveTerminated(d.ended[0]);
    d.ended[0]->rel_ref("test");
    d.retryEndWrites();
    EXPECT_TRUE(d.jobQueue()->holds(key));
    EXPECT_LE(historyRecords(history), 0);
    EXPECT_TRUE(ScheddHistory::instance().jobAccounting()) << "a full spool does not turn accounting off";
    full = 0;
    d.retryEndWrites();
    EXPECT_EQ(historyRecords(history), 1) << log.text();
    EXPECT_FALSE(d.jobQueue()->holds(key)) << log.text();
    EXPECT_EQ(d.endWritesPending(), 0);
    d.retryEndWrites();
    EXPECT_EQ(historyRecords(history), 1);
    // Logged once as the writes began to fail and once as they recovered, each time.
    EXPECT_EQ(log.count("cannot be written, errno = 28"), 2) << log.text();
    EXPECT_EQ(log.count("are all written again"), 2) << log.text();
    job->rel_ref("test");
  }
  JobHistoryFile::TEST_setAppendFault(nullptr);
  ScheddHistory::instance().configure(ScheddHistory::Settings{}, ScheddHistory::MailHooks{});
}

// An order kept behind the writes goes only once they are all made, once, and an order
// never sent lets go of what it holds when the list goes.
TEST(ScheddEndWrites, AnOrderGoesOnlyOnceTheWritesBeforeItAreMade) {
  LogCapture log{D_ALWAYS};
  int failing = ENOSPC, sent = 0, stepWrites = 0;
  auto attempt = [&](const ScheddEndWrites::Write& w) {
    if (w.kind == ScheddEndWrites::Write::ORDER) {
      w.order();
      return 0;
    }
    stepWrites++;
    return failing;
  };
  auto order = [&](std::shared_ptr<int> held) {
    ScheddEndWrites::Write w;
    w.kind = ScheddEndWrites::Write::ORDER;
    w.what = "vm.1.0";
    w.order = [&sent, held] { sent++; };
    return w;
  };
  auto step = [] {
    ScheddEndWrites::Write w;
    w.kind = ScheddEndWrites::Write::STEP;
    w.what = "vm.1.0";
    return w;
  };
  {
    ScheddEndWrites writes;
    auto held = std::make_shared<int>(0);
    writes.add(step(), attempt);
    writes.add(order(held), attempt);
    EXPECT_EQ(sent, 0) << "sent while the step's record is not stored";
    EXPECT_EQ(writes.pending(), 2);
    writes.retry(attempt);
    EXPECT_EQ(sent, 0);
    failing = 0;
    writes.retry(attempt);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(writes.pending(), 0);
    EXPECT_EQ(held.use_count(), 1) << "the sent order still holds its step";
    writes.retry(attempt);
    EXPECT_EQ(sent, 1);
    // With nothing failing an order goes at once.
    writes.add(order(held), attempt);
    EXPECT_EQ(sent, 2);
  }
  std::weak_ptr<int> left;
  {
    ScheddEndWrites writes;
    failing = ENOSPC;
    auto held = std::make_shared<int>(0);
    left = held;
    writes.add(step(), attempt);
    writes.add(order(std::move(held)), attempt);
    EXPECT_FALSE(left.expired());
  }
  EXPECT_TRUE(left.expired()) << "an order never sent still holds its step";
  EXPECT_EQ(sent, 2);
  EXPECT_GE(stepWrites, 4);
  EXPECT_EQ(log.count("end writes of steps and jobs were not made"), 1) << log.text();
}

}  // namespace
