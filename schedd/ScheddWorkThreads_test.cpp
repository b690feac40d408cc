// The register of worker threads the shutdown waits for: a closed register starts no
// worker, and the wait ends only when the registered ones have left.
#include "schedd/ScheddWorkThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

TEST(ScheddWorkThreads, TheWaitEndsOnlyWhenEveryWorkerHasLeft) {
  ScheddWorkThreads w;
  ASSERT_TRUE(w.enter());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> left{false};
  std::thread worker([&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
    left = true;
    w.leave();
  });
  // While the worker runs the wait gives up at its limit and the register stays closed.
  EXPECT_FALSE(w.closeAndWait(50));
  EXPECT_TRUE(w.closed());
  EXPECT_EQ(w.running(), 1);
  EXPECT_FALSE(w.enter());
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(w.closeAndWait(20000));
  EXPECT_TRUE(left.load());
  EXPECT_EQ(w.running(), 0);
  worker.join();
}

TEST(ScheddWorkThreads, AfterTheShutdownClosedItNoJobEndThreadStarts) {
  LogCapture log{D_ALWAYS};
  ScratchDir spool;
  QmDaemon d;
  d.TEST_setSpool(spool.path().c_str());
  QmJob* job = makeJob(4, {{STATE_IDLE}});
  ASSERT_EQ(d.insertJob(job, 0), 0);
  ScheddJob* j = d.findJob(job->id());
  ASSERT_NE(j, nullptr);
  const int refs = j->display_ref();
  ASSERT_TRUE(d.workThreads().closeAndWait(1000));
  EXPECT_LT(d.startStepsTerminatedThread(j), 0);
  EXPECT_EQ(j->display_ref(), refs);
  EXPECT_EQ(d.workThreads().running(), 0);
  EXPECT_EQ(
      log.count("The schedd is shutting down; job " + std::string(job->id().c_str()) + " is ended at its next start."),
      1);
  // The job is still filed: the next start ends it.
  ScheddJob* still = d.findJob(job->id());
  EXPECT_NE(still, nullptr);
  if (still != nullptr) still->rel_ref("test");
  j->rel_ref("test");
  job->rel_ref("test");
}

}  // namespace
