/*
 * Takes pairs of named locks in chosen orders and checks how many inversions the checker counts.
 * The takes go through the traced lock functions, which feed the checker. Its edge graph outlives
 * a test, so the fixture resets it on both sides.
 */
#include "qvapi/thread/LockOrder.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qvapi/thread/LockTrace.h"

namespace {

// Filled on whichever thread makes the reported take; the tests join each thread before going on,
// so it needs no lock.
std::vector<std::string> g_reports;
void collect(const char* t) { g_reports.push_back(t); }

class LockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LockOrder::setEnabled(true);
    LockOrder::reset();
    g_reports.clear();
    LockOrder::setReporter(collect);
  }
  void TearDown() override {
    LockOrder::setReporter(nullptr);
    LockOrder::reset();
  }
};

// Holding x while taking y records the edge xn -> yn.
void takeInOrder(Semaphore& x, const char* xn, Semaphore& y, const char* yn) {
  qv_lock_write(x, xn, "t");
  qv_lock_write(y, yn, "t");
  qv_lock_release(y, yn, "t");
  qv_lock_release(x, xn, "t");
}

TEST_F(LockOrderTest, InversionAcrossThreadsIsReportedOnce) {
  Semaphore a, b;
  std::thread t1([&] { takeInOrder(a, "A", b, "B"); });
  t1.join();
  EXPECT_EQ(LockOrder::reports(), 0);
  std::thread t2([&] { takeInOrder(b, "B", a, "A"); });
  t2.join();
  ASSERT_EQ(LockOrder::reports(), 1);
  EXPECT_EQ(g_reports[0], std::string(LockOrder::reportText("B", "A").c_str()));
  // Both edges, A -> B and B -> A, are recorded by now, so repeating either order adds no report.
  takeInOrder(b, "B", a, "A");
  takeInOrder(a, "A", b, "B");
  EXPECT_EQ(LockOrder::reports(), 1);
}

TEST_F(LockOrderTest, IndirectCycleIsFoundAndConsistentOrderIsNot) {
  Semaphore a, b, c;
  takeInOrder(a, "A", b, "B");
  takeInOrder(b, "B", c, "C");
  // Agrees with A -> B -> C: nothing is reachable from C yet, so this take closes no cycle.
  takeInOrder(a, "A", c, "C");
  EXPECT_EQ(LockOrder::reports(), 0);
  takeInOrder(c, "C", a, "A");  // closes A -> B -> C -> A
  EXPECT_EQ(LockOrder::reports(), 1);
}

TEST_F(LockOrderTest, DisabledCheckerRecordsNothing) {
  LockOrder::setEnabled(false);
  Semaphore a, b;
  takeInOrder(a, "A", b, "B");
  takeInOrder(b, "B", a, "A");
  EXPECT_EQ(LockOrder::reports(), 0);
}

}  // namespace
