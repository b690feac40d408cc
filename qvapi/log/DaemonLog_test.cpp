/*
 * Tests log rotation, saving and opening through a real QvPrinter writing to files in a temporary
 * directory made afresh for each test. The fixture pins the time zone and installs a manual clock,
 * so the stamps in saved file names are known in advance. The rotation tests choose small size
 * limits, count the bytes of the lines they print, and then read the files back with slurp().
 */
#include "qvapi/log/DaemonLog.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/log/QvPrinter.h"

namespace {
// A missing file also reads as "", so an empty result alone does not prove that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class DaemonLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // saveOld() stamps names in local time; without a fixed zone the expected names would depend
    // on the machine.
    setenv("TZ", "UTC0", 1);
    tzset();
    Clock::install(&clock_);
    char tmpl[] = "/tmp/qvlogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/SchedLog";
  }
  void TearDown() override {
    // clock_ dies with the fixture, so it must not stay installed.
    Clock::install(nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }
  // A printer on a DaemonLog of maxSize bytes; the log stays owned by the printer.
  DaemonLog* makeLog(QvPrinter& printer, long maxSize, bool truncate = false) {
    auto* log = new DaemonLog(path_.c_str(), "D_LOCKING D_XDR", maxSize, truncate);
    EXPECT_EQ(printer.initialize(D_ALWAYS, log), 0);
    return log;
  }
  void line(QvPrinter& p, const std::string& text) { p.print(D_ALWAYS, text.data(), static_cast<int>(text.size())); }

  ManualClock clock_;  // 11/14/2023 22:13:20 UTC
  std::string dir_, path_;
};

TEST_F(DaemonLogTest, RotatesToOldPastMaxSize) {
  QvPrinter printer(nullptr, D_ALWAYS);
  makeLog(printer, 20);
  EXPECT_EQ(printer.flags(), D_ALWAYS | D_LOCKING | D_XDR);  // the log's flag text counts
  line(printer, "0123456789\n");                             // 11 bytes
  EXPECT_FALSE(exists(path_ + ".old"));
  line(printer, "abcdefghij\n");  // 22: rotates after this line
  EXPECT_EQ(slurp(path_ + ".old"), "0123456789\nabcdefghij\n");
  EXPECT_EQ(slurp(path_), "");
  line(printer, "third\n");
  line(printer, "fourth line\n");  // 18
  line(printer, "fifth\n");        // 24: the second rotation replaces the first .old
  EXPECT_EQ(slurp(path_ + ".old"), "third\nfourth line\nfifth\n");
  line(printer, "sixth\n");
  EXPECT_EQ(slurp(path_), "sixth\n");
}

TEST_F(DaemonLogTest, AppendsOrTruncatesOnOpen) {
  for (bool truncate : {false, true}) {
    // Rewrites the file from scratch, so the second pass does not see what the first one left.
    std::ofstream(path_) << "earlier\n";
    QvPrinter printer(nullptr, D_ALWAYS);
    makeLog(printer, 0, truncate);
    line(printer, "now\n");
    EXPECT_EQ(slurp(path_), truncate ? "now\n" : "earlier\nnow\n");
  }
}

TEST_F(DaemonLogTest, SaveDirKeepsEveryGeneration) {
  std::string save = dir_ + "/saved";
  ASSERT_EQ(mkdir(save.c_str(), 0700), 0);
  QvPrinter printer(nullptr, D_ALWAYS);
  DaemonLog* log = makeLog(printer, 5);
  log->setSaveDir(save.c_str());
  // "first\n" is 6 bytes against a limit of 5, so each line here rotates the log by itself.
  line(printer, "first\n");
  line(printer, "second\n");  // same second: must not overwrite the first
  EXPECT_EQ(slurp(save + "/SchedLog.20231114221320"), "first\n");
  EXPECT_EQ(slurp(save + "/SchedLog.20231114221320.1"), "second\n");
  EXPECT_FALSE(exists(path_ + ".old"));
}

TEST_F(DaemonLogTest, SaveFailureFallsBackAndReportsOncePerConfiguration) {
  QvPrinter printer(nullptr, D_ALWAYS);
  DaemonLog* log = makeLog(printer, 5);
  std::vector<std::string> failures;
  log->setSaveFailureHook([&](const char* target, int) { failures.push_back(target); });
  // The directory does not exist, so the rename fails with ENOENT; moveFile() copies only on
  // EXDEV, and saveOld() goes on to ".old".
  log->setSaveDir((dir_ + "/missing").c_str());
  line(printer, "first\n");
  line(printer, "second\n");
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(slurp(path_ + ".old"), "second\n");  // the fallback still rotates to ".old"
  log->setSaveDir((dir_ + "/missing").c_str());  // a new configuration
  line(printer, "third\n");
  EXPECT_EQ(failures.size(), 2u);
}

// Through the printer the hook runs once the printer lock is released: it may log through the
// same printer (the daemons log and queue their report to the master there).
TEST_F(DaemonLogTest, ThePrintersSaveFailureHookRunsOutsideThePrinterLock) {
  QvPrinter printer(nullptr, D_ALWAYS);
  makeLog(printer, 5);
  std::vector<std::string> failures;
  int error = 0;
  ASSERT_EQ(printer.setLogSaveFailureHook([&](const char* target, int err) {
    failures.push_back(target);
    error = err;
    // At 2 bytes this stays below the limit of 5, so the hook's own line does not rotate the log
    // again.
    line(printer, "h\n");
  }),
            0);
  ASSERT_EQ(printer.setLogSaveDir((dir_ + "/missing").c_str()), 0);
  line(printer, "first\n");
  ASSERT_EQ(failures.size(), 1u);
  // rfind with position 0 tests for a prefix; the stamp after it is not compared.
  EXPECT_EQ(failures[0].rfind(dir_ + "/missing/SchedLog.", 0), 0u) << failures[0];
  EXPECT_EQ(slurp(path_ + ".old"), "first\n");
  EXPECT_EQ(error, ENOENT);
  // The hook's line lands in the fresh file, which shows that it ran after the rotation had
  // reopened the log.
  EXPECT_EQ(slurp(path_), "h\n");
  // With "h\n" already there the file reaches 9 bytes, so this rotates and the move fails again,
  // unreported.
  line(printer, "second\n");
  EXPECT_EQ(failures.size(), 1u) << "once per configuration";
  ASSERT_EQ(printer.setLogSaveDir((dir_ + "/missing").c_str()), 0);
  line(printer, "third\n");
  EXPECT_EQ(failures.size(), 2u);
  // A printer to standard error has no log to save.
  QvPrinter plain(nullptr, D_ALWAYS);
  EXPECT_EQ(plain.setLogSaveFailureHook([](const char*, int) {}), -1);
}

TEST_F(DaemonLogTest, DcopyAppendsAFile) {
  std::string other = dir_ + "/StarterLog.123";
  std::ofstream(other) << "from the starter\n";
  QvPrinter printer(nullptr, D_ALWAYS);
  makeLog(printer, 0);
  line(printer, "before\n");
  // 17 is the byte count of "from the starter\n"; a missing file gives a negative result and adds
  // nothing.
  EXPECT_EQ(printer.dcopy(other.c_str()), 17);
  EXPECT_LT(printer.dcopy((dir_ + "/none").c_str()), 0);
  EXPECT_EQ(slurp(path_), "before\nfrom the starter\n");
}

TEST_F(DaemonLogTest, UnopenableLogKeepsTheOldDestination) {
  QvPrinter printer(nullptr, D_ALWAYS);
  auto* log = new DaemonLog((dir_ + "/no/such/dir/Log").c_str(), "", 0, false);
  EXPECT_LT(printer.initialize(D_ALWAYS, log), 0);
  EXPECT_EQ(printer.getName(), "stderr");
}
}  // namespace
