#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "qvapi/process/QvNetProcess.h"

namespace {

std::atomic<int> g_destroyed{0};

// A process object that says how it ends and notes its destruction on standard error (so a
// child ended with _exit shows whether it ran).
class Ending : public QvNetProcess {
 public:
  Ending(bool outlives, bool busy) : outlives_(outlives), busy_(busy) {}
  ~Ending() override {
    g_destroyed++;
    const char note[] = "destroyed\n";
    ssize_t n = ::write(2, note, sizeof note - 1);
    (void)n;
  }
  bool outlivesMain() override { return outlives_; }
  bool busyAtEnd() override { return busy_; }

 private:
  bool outlives_, busy_;
};

TEST(QvNetProcessEnd, ANormalEndDeletesTheObjectAndReturnsTheStatus) {
  g_destroyed = 0;
  EXPECT_EQ(QvNetProcess::endOfMain(new Ending(false, false), 3), 3);
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(QvNetProcess::endOfMain(nullptr, 4), 4);
}

TEST(QvNetProcessEndDeathTest, AnObjectThatOutlivesMainIsNeverDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends with the status and without the destructor's note.
  EXPECT_EXIT(QvNetProcess::endOfMain(new Ending(true, false), 7), testing::ExitedWithCode(7),
              testing::Not(testing::HasSubstr("destroyed")));
}

TEST(QvNetProcessEndDeathTest, WorkStillRunningEndsAtOnceAndSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(QvNetProcess::endOfMain(new Ending(false, true), 5), testing::ExitedWithCode(5),
              "threads are still running; the process ends at once");
}

}  // namespace
