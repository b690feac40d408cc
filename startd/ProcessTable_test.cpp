/*
 * Runs the process table over made-up stat files, one numbered directory for each process, under a
 * temporary root. Most tests describe processes as Proc records, which statLine() turns into stat
 * text, then take a pass while holding the table's lock and compare totals, names, log lines or
 * room. Two tests skip the directory and feed the text straight to the parser. The tick rate is
 * given as 100, so one tick is 10000 microseconds whatever the machine's own rate is.
 */
#include "startd/ProcessTable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qvapi/element/ElementTestUtil.h"

namespace {

struct Proc {
  int pid, ppid;
  std::string name;
  char state;
  int utime, stime, cutime, cstime;
  int minflt = 0, majflt = 0;
};

// A stat line as the kernel writes it: 52 items.
std::string statLine(const Proc& p, int items = 52) {
  std::string s = std::to_string(p.pid) + " (" + p.name + ") " + p.state + " " + std::to_string(p.ppid);
  // Fields 0 to 3 are already in the text. The items count includes them, so 40 items end with
  // field 39.
  int field = 4;
  auto put = [&](long long v) {
    if (field < items) s += " " + std::to_string(v);
    field++;
  };
  for (int f = 4; f < items; f++) {
    switch (f) {
      case 9: put(p.minflt); break;
      case 11: put(p.majflt); break;
      case 13: put(p.utime); break;
      case 14: put(p.stime); break;
      case 15: put(p.cutime); break;
      case 16: put(p.cstime); break;
      case 35: put(7); break;  // swaps
      // Other fields hold their own number, so a parser that is off by one place picks up a
      // recognisable wrong value.
      default: put(f); break;
    }
  }
  return s + "\n";
}

class ProcessTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/processtable_test.XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void add(const Proc& p, int items = 52) { addRaw(std::to_string(p.pid), statLine(p, items)); }
  // Takes the text as it is, for stat files that statLine() cannot produce, such as an empty one.
  void addRaw(const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(root_ + "/" + dir);
    std::ofstream(root_ + "/" + dir + "/stat") << text;
  }
  std::string root_;
};

int64_t usec(int ticks) { return static_cast<int64_t>(ticks) * 10000; }  // at 100 ticks a second

TEST_F(ProcessTableTest, TotalsTheStarterAndEveryDescendant) {
  // 101 and 102 are children of 100, and 103 lies one level deeper, so the walk has to go past
  // direct children. 200 has large figures to make a wrong inclusion obvious.
  add({100, 1, "Qorva_starter", 'S', 10, 20, 30, 40, 5, 1});
  add({101, 100, "job", 'R', 100, 200, 1, 2, 50, 2});
  add({102, 100, "job helper", 'S', 300, 400, 3, 4});
  add({103, 102, "gone", 'Z', 500, 600, 5, 6});
  add({200, 1, "unrelated", 'S', 9000, 9000, 9000, 9000});
  ProcessTable t(root_.c_str(), 100);
  ExclusiveHold hold(t.lock());
  ASSERT_EQ(t.walk_tree(), 1);
  EXPECT_EQ(t.count(), 5);
  ASSERT_NE(t.find(103), nullptr);
  EXPECT_STREQ(t.find(103)->name, "*zombie*");
  EXPECT_STREQ(t.find(102)->name, "job helper");

  Rusage own, children;
  ASSERT_EQ(t.collect_job_usage(100, own, children), 0);
  EXPECT_EQ(own.usage().utime_usec, usec(10));
  EXPECT_EQ(own.usage().stime_usec, usec(20));
  EXPECT_EQ(own.usage().minflt, 5);
  // The leading 30 is the starter's own terminated-children time, which belongs here and not in
  // own; with the descendants' live and terminated-children ticks the sum is 939, or 9390000 us.
  EXPECT_EQ(children.usage().utime_usec, usec(30 + 100 + 1 + 300 + 3 + 500 + 5));
  EXPECT_EQ(children.usage().stime_usec, usec(40 + 200 + 2 + 400 + 4 + 600 + 6));
  EXPECT_EQ(children.usage().minflt, 50);
  EXPECT_EQ(children.usage().majflt, 2);
  t.freeNodes();

  Rusage none, noneChildren;
  EXPECT_EQ(t.collect_job_usage(4242, none, noneChildren), -1) << "no such starter";
  // A starter that is not found leaves the caller's totals untouched.
  EXPECT_EQ(noneChildren.usage().utime_usec, 0);
}

TEST_F(ProcessTableTest, TicksBecomeSecondsAndMicroseconds) {
  ProcInfo p;
  ProcessTable::setFieldsFromStat(p, statLine({7, 1, "x", 'R', 250, 99, 0, 0}).c_str());
  ProcessTableEntry e;
  // The entry keeps a pointer to p, so p has to outlive the get_usage() call.
  e.GetStatus(p);
  e.get_usage(100);
  EXPECT_EQ(e.own.utime_usec, 2500000);
  EXPECT_EQ(e.own.stime_usec, 990000);
  EXPECT_EQ(e.own.nswap, 7);
}

TEST_F(ProcessTableTest, NamesWithBlanksAndParenthesesKeepTheirFields) {
  struct Case {
    std::string name;
    std::string kept;
  } cases[] = {
      {"a b) c", "a b) c"},
      {"(x)", "(x)"},
      {"a-very-long-process-name", "a-very-long-pro"},
  };
  for (const Case& c : cases) {
    ProcInfo p;
    ProcessTable::setFieldsFromStat(p, statLine({55, 44, c.name, 'S', 1, 2, 3, 4}).c_str());
    EXPECT_EQ(p.pid, 55) << c.name;
    EXPECT_EQ(p.ppid, 44) << c.name;
    EXPECT_EQ(p.state, 'S') << c.name;
    EXPECT_EQ(p.utime, 1) << c.name;
    EXPECT_EQ(p.cstime, 4) << c.name;
    EXPECT_STREQ(p.name, c.kept.c_str()) << c.name;
  }
}

TEST_F(ProcessTableTest, AShortStatFileFailsThePassAVanishedProcessDoesNot) {
  add({100, 1, "a", 'S', 1, 1, 1, 1});
  std::filesystem::create_directories(root_ + "/300");   // ended: its stat file is gone
  std::filesystem::create_directories(root_ + "/self");  // not a process directory
  ProcessTable t(root_.c_str(), 100);
  ExclusiveHold hold(t.lock());
  EXPECT_EQ(t.walk_tree(), 1);
  EXPECT_EQ(t.count(), 1);

  // 40 items is the largest count that is refused; 41 would be accepted.
  add({101, 1, "b", 'S', 1, 1, 1, 1}, 40);
  // The messages looked for below are logged under D_FULLDEBUG, so the capture has to include that
  // level.
  element_test::LogCapture log(D_ALWAYS | D_FULLDEBUG);
  EXPECT_EQ(t.walk_tree(), 0);
  EXPECT_EQ(log.count("Error: file " + root_ + "/101/stat has only 40 item(s) instead of 41."), 1);

  // The short file goes first: either bad file ends the pass, and the directory order would decide
  // which one gets logged.
  std::filesystem::remove_all(root_ + "/101");
  addRaw("102", "");
  EXPECT_EQ(t.walk_tree(), 0);
  EXPECT_EQ(log.count("Unable to read the " + root_ + "/102/stat file."), 1);

  ProcessTable missing((root_ + "/nothing").c_str(), 100);
  ExclusiveHold missingHold(missing.lock());
  EXPECT_EQ(missing.walk_tree(), 0);
  EXPECT_EQ(log.count("Cannot open /proc directory."), 1);
}

TEST_F(ProcessTableTest, RoomFollowsTheProcessCount) {
  // The entries follow the count in both directions: 1600 processes keep the room of 3001 because
  // it is not above 2 * 1600, while 1000 shrink it to 1001.
  struct Pass {
    int processes;
    int entryRoom;
    int readingRoom;
  } passes[] = {{2100, 2101, 2149}, {3000, 3001, 3058}, {1600, 3001, 3058}, {1000, 1001, 3058}};
  // The readings grow by the count + 100 each time the count passes their room (2149 at the
  // 2049th process, then 2250, ... 3058) and never shrink.
  int made = 0;
  ProcessTable t(root_.c_str(), 100);
  ExclusiveHold hold(t.lock());
  for (const Pass& p : passes) {
    for (; made < p.processes; made++) add({1000 + made, 1, "p", 'S', 1, 1, 0, 0});
    // Process number gone has pid 999 + gone, so the highest pids are removed first and the rest
    // still run from 1000 without a gap.
    for (int gone = made; gone > p.processes; gone--)
      std::filesystem::remove_all(root_ + "/" + std::to_string(999 + gone));
    made = p.processes;
    ASSERT_EQ(t.walk_tree(), 1) << p.processes;
    EXPECT_EQ(t.count(), p.processes);
    EXPECT_EQ(t.entryRoom(), p.entryRoom) << p.processes;
    EXPECT_EQ(t.readingRoom(), p.readingRoom) << p.processes;
    // Every process is there, the last ones read included.
    EXPECT_NE(t.find(1000 + p.processes - 1), nullptr) << p.processes;
  }
}

}  // namespace
