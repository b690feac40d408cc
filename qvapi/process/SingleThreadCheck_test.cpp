/*
 * Holds a second thread on an event to see the check refuse, then releases it and sees the check
 * pass again.
 */
#include "qvapi/process/SingleThreadCheck.h"

#include <gtest/gtest.h>

#include "qvapi/base/qvexcept.h"
#include "qvapi/process/ProcessTestUtil.h"
#include "qvapi/thread/Event.h"
#include "qvapi/thread/Thread.h"

namespace {

void waitForRelease(void* arg) { static_cast<Event*>(arg)->wait(); }

TEST(SingleThreadCheck, RefusesWhileASecondThreadRuns) {
  qvapi_testing::throwOnExcept();
  ASSERT_TRUE(process_test::waitUntil([] { return Thread::runningCount() == 0; }));
  EXPECT_EQ(requireSingleThreaded("setEuid"), 0);

  Event release;
  ASSERT_GE(Thread::start(ThreadAttrs{}, &waitForRelease, &release, 0, "second"), 1);
  EXPECT_GE(processThreadCount(), 2);
  EXPECT_THROW(requireSingleThreaded("setEuid"), QvExcept);

  // release lives on this stack, so the thread must finish with it before the test returns.
  release.post_ready();
  ASSERT_TRUE(process_test::waitUntil([] { return Thread::runningCount() == 0; }));
  // The kernel may still list a thread that the library no longer counts.
  ASSERT_TRUE(process_test::waitUntil([] { return processThreadCount() == 1; }));
  EXPECT_EQ(requireSingleThreaded("setEuid"), 0);
}

}  // namespace
