/*
 * Checks the memory, paging and load readings against fixture files in a temporary directory that
 * stands in for /proc. A manual clock is installed around each test, so advance(), which counts in
 * milliseconds, sets exactly the elapsed time that the paging rates divide by and that the
 * half-second limit looks at. A test writes the files, moves the clock, reads, then compares the
 * computed values. That order matters, since a reading too close to the last one leaves the
 * snapshots as they were.
 */
#include "startd/Measurements.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qvapi/base/Clock.h"
#include "qvapi/element/ElementTestUtil.h"

namespace {

class MeasurementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::install(&clock_);
    char tmpl[] = "/tmp/measurements_test.XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The installed pointer leads to this fixture's clock_, so it is withdrawn before the fixture
    // is destroyed.
    Clock::install(nullptr);
    std::filesystem::remove_all(root_);
  }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a reader opens it.
    std::ofstream(root_ + "/" + name, std::ios::trunc) << text;
  }
  void writeProc(unsigned in, unsigned out, long long freeKb) {
    write("stat", "cpu  1 2 3 4\nintr 5\nswap " + std::to_string(in) + " " + std::to_string(out) + "\n");
    write("meminfo", "MemTotal:       8000000 kB\nMemFree:        " + std::to_string(freeKb) +
                         " kB\nSwapTotal:      2048 kB\nSwapFree:       1024 kB\n");
  }
  ManualClock clock_{1700000000};
  std::string root_;
};

TEST_F(MeasurementsTest, PagingRateFromTwoReadings) {
  Measurements m(root_.c_str());
  writeProc(1000, 50, 4000);
  ASSERT_EQ(m.read_proc_fs(), 0);
  EXPECT_EQ(m.calc_pages_paged_in(), 0u) << "the first call ever";
  EXPECT_EQ(m.calc_pages_paged_out(), 0u) << "the first call ever";
  clock_.advance(5000);
  writeProc(4000, 50, 3000);
  ASSERT_EQ(m.read_proc_fs(), 0);
  // 4000 - 1000 = 3000 pages over 5 seconds; the page-out counter stayed at 50, so its rate is 0.
  EXPECT_EQ(m.calc_pages_paged_in(), 600u);
  EXPECT_EQ(m.calc_pages_paged_out(), 0u);
  EXPECT_EQ(m.calc_free_real_mem(), 3000);
  EXPECT_EQ(m.calc_total_regular_real_mem(), 8000000);
  EXPECT_EQ(m.calc_total_config_real_mem(), 7813);  // 7812.5 rounds up
  EXPECT_EQ(m.calc_total_virt_mem(), 2048);
  EXPECT_EQ(m.calc_free_virt_mem(), 1024);

  // Counters that wrapped still give the distance travelled.
  clock_.advance(2000);
  writeProc(4000 + 1000u, 50, 3000);
  ASSERT_EQ(m.read_proc_fs(), 0);
  EXPECT_EQ(m.calc_pages_paged_in(), 500u);
  // Five steps from 0xFFFFFFFB reach the wrap to 0, and five more reach 5.
  EXPECT_EQ(Measurements::udiffx(5u, 0xFFFFFFFBu), 10u);
}

TEST_F(MeasurementsTest, ReadingsWithinHalfASecondReadOnce) {
  Measurements m(root_.c_str());
  writeProc(100, 0, 4000);
  ASSERT_EQ(m.read_proc_fs(), 0);
  m.calc_pages_paged_in();
  writeProc(900, 0, 1000);
  clock_.advance(300);
  EXPECT_EQ(m.read_proc_fs(), 0);
  EXPECT_EQ(m.calc_free_real_mem(), 4000) << "the second reading was skipped";
  EXPECT_EQ(m.calc_pages_paged_in(), 0u) << "both snapshots are still not a pair";
  // A skipped call does not restart the half second: 600 ms have now passed since the one real
  // reading, though only 300 since the last call.
  clock_.advance(300);
  ASSERT_EQ(m.read_proc_fs(), 0);
  EXPECT_EQ(m.calc_free_real_mem(), 1000);
}

TEST_F(MeasurementsTest, UnreadableOrBadFilesLeaveTheSnapshotInvalid) {
  struct Case {
    const char* what;
    const char* stat;     // null: no file
    const char* meminfo;  // null: no file
    const char* line;     // the log line expected, or null
  } cases[] = {
      {"no stat", nullptr, "MemTotal: 10 kB\n", "fopen of /proc/stat failed."},
      {"no meminfo", "swap 1 2\n", nullptr, "fopen of /proc/meminfo failed."},
      {"swap line short", "swap 1\n", "MemTotal: 10 kB\n", nullptr},
      {"meminfo line without a number", "swap 1 2\n", "MemTotal: many\n", nullptr},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(root_ + "/stat");
    std::filesystem::remove(root_ + "/meminfo");
    if (c.stat) write("stat", c.stat);
    if (c.meminfo) write("meminfo", c.meminfo);
    // The clock stands still across the cases, so a fresh object keeps the half-second limit and
    // earlier snapshots out of each one.
    Measurements m(root_.c_str());
    element_test::LogCapture log;
    EXPECT_EQ(m.read_proc_fs(), -1) << c.what;
    EXPECT_EQ(m.calc_total_regular_real_mem(), 0) << c.what;
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 1) << c.what;
    }
  }
  // No swap line at all is no failure: the counts stay and the rates are 0.
  write("stat", "cpu 1 2 3\n");
  write("meminfo", "MemTotal: 10 kB\n");
  Measurements m(root_.c_str());
  EXPECT_EQ(m.read_proc_fs(), 0);
  EXPECT_EQ(m.calc_total_regular_real_mem(), 10);
}

TEST_F(MeasurementsTest, LoadAverageIsTheFirstNumber) {
  Measurements m(root_.c_str());
  EXPECT_DOUBLE_EQ(m.calc_load_avg(), -1.0) << "no file";
  write("loadavg", "0.75 0.50 0.25 1/300 4242\n");
  EXPECT_DOUBLE_EQ(m.calc_load_avg(), 0.75);
  write("loadavg", "0.75 0.50\n");
  EXPECT_DOUBLE_EQ(m.calc_load_avg(), -1.0) << "fewer than three numbers";
}

}  // namespace
