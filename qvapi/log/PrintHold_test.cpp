// Held lines (QvPrinter::holdLines, PrintHold): a log file keeps the lines of a hold in its
// buffer and writes them at the flush points, in the order printed, never one twice, never a
// line cut between two writes, and a forked child's lines are not held.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/log/DaemonLog.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/dprintf.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps every piece it is given at once: a destination whose buffering is not known.
class CapturePrinter : public PrinterObj {
 public:
  explicit CapturePrinter(std::vector<std::string>* lines) : lines_(lines) {}
  const char* getName() const override { return "capture"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  int write(const char* text, int len) override {
    lines_->emplace_back(text, static_cast<size_t>(len));
    return len;
  }

 private:
  std::vector<std::string>* lines_;
};

class PrintHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    Clock::install(&clock_);
    char tmpl[] = "/tmp/qvholdXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/NegotiatorLog";
    printer_ = std::make_shared<QvPrinter>(nullptr, D_ALWAYS);
    ASSERT_EQ(printer_->initialize(D_ALWAYS, new DaemonLog(path_.c_str(), "D_NEGOTIATE", 0, true)), 0);
    Printer::setDefPrinter(Printer(printer_));
  }
  void TearDown() override {
    Printer::setDefPrinter(Printer());
    printer_.reset();
    Clock::install(nullptr);
    std::system(("rm -rf " + dir_).c_str());
  }
  // A trace line and the text it writes (the time header included).
  std::string trace(const std::string& text) {
    dprintfx(D_NEGOTIATE, "%s\n", text.c_str());
    return "11/14 22:13:20 " + text + "\n";
  }
  std::string file() const { return slurp(path_); }

  ManualClock clock_;  // 11/14/2023 22:13:20 UTC
  std::string dir_, path_;
  std::shared_ptr<QvPrinter> printer_;
};

// Every flush point writes the held lines, all of them and in order; until then the file has
// none of them.
TEST_F(PrintHoldTest, HeldLinesLeaveAtEachFlushPointInOrder) {
  struct Case {
    const char* point;
    // Reaches the flush point; returns what it wrote itself after the held lines.
    std::function<std::string(std::unique_ptr<PrintHold>&)> reach;
  } cases[] = {
      {"a D_ALWAYS line",
       [](std::unique_ptr<PrintHold>&) {
         dprintfx(D_ALWAYS, "Negotiation cycle time = %f seconds\n", 0.5);
         return std::string("11/14 22:13:20 Negotiation cycle time = 0.500000 seconds\n");
       }},
      {"flushPrint",
       [](std::unique_ptr<PrintHold>&) {
         Printer::flushPrint();
         return std::string();
       }},
      {"the end of the hold",
       [](std::unique_ptr<PrintHold>& hold) {
         hold.reset();
         return std::string();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.point);
    const std::string before = file();
    auto hold = std::make_unique<PrintHold>();
    EXPECT_TRUE(printer_->linesHeld());
    std::string want = before;
    for (int i = 0; i < 50; i++) want += trace("line " + std::to_string(i) + " of " + k.point);
    EXPECT_EQ(file(), before) << "held lines were written before a flush point";
    want += k.reach(hold);
    EXPECT_EQ(file(), want);
    hold.reset();
    EXPECT_FALSE(printer_->linesHeld());
    EXPECT_EQ(file(), want) << "a line was written twice or lost";
  }
}

// Holds nest: the lines stay held until the last one ends, and an end without a hold does
// nothing. Without a hold each line is written at once.
TEST_F(PrintHoldTest, HoldsNestAndNoHoldWritesEachLine) {
  std::string want = trace("not held");
  EXPECT_EQ(file(), want);
  printer_->holdLines();
  printer_->holdLines();
  std::string held = trace("held twice");
  printer_->releaseLines();
  EXPECT_EQ(file(), want) << "the inner end wrote the lines of the outer hold";
  printer_->releaseLines();
  want += held;
  EXPECT_EQ(file(), want);
  printer_->releaseLines();  // no hold open
  EXPECT_FALSE(printer_->linesHeld());
  want += trace("after");
  EXPECT_EQ(file(), want);
}

// A full buffer writes what it holds, and only whole lines: after every line the file ends
// with a whole line, and it holds a prefix of what was printed.
TEST_F(PrintHoldTest, AFullBufferWritesWholeLinesOnly) {
  PrintHold hold;
  std::string printed;
  size_t writes = 0, lastSize = 0;
  for (int i = 0; i < 3000; i++) {
    printed += trace("line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x'));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    if (static_cast<size_t>(st.st_size) == lastSize) continue;
    const std::string now = file();
    ASSERT_EQ(printed.compare(0, now.size(), now), 0) << "the file is not what was printed, at line " << i;
    ASSERT_EQ(now.back(), '\n') << "a line was cut, at line " << i;
    writes++;
    lastSize = now.size();
  }
  EXPECT_GT(writes, 2u) << "the buffer never filled";
  EXPECT_LT(writes, 100u) << "the lines were not held";
  // A line longer than the buffer goes out whole, after what was held before it.
  printed += trace(std::string(PrinterToFile::kBufferBytes + 10, 'y'));
  EXPECT_EQ(file(), printed);
}

// Lines of many threads printed during a hold all arrive whole, each thread's in its order.
TEST_F(PrintHoldTest, ConcurrentHeldLinesStayWholeAndInOrder) {
  constexpr int kThreads = 8, kLines = 2000;
  {
    PrintHold hold;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([t] {
        // Each thread holds too, and ends its hold while others still print.
        PrintHold mine;
        for (int i = 0; i < kLines; i++) dprintfx(D_NEGOTIATE, "thread %d line %d %s\n", t, i, "abcdefghij");
      });
    for (std::thread& th : threads) th.join();
  }
  std::istringstream in(file());
  std::map<int, int> next;
  int total = 0;
  for (std::string line; std::getline(in, line);) {
    int t = -1, i = -1;
    char tail[16] = {};
    ASSERT_EQ(sscanf(line.c_str(), "11/14 22:13:20 thread %d line %d %15s", &t, &i, tail), 3) << line;
    ASSERT_STREQ(tail, "abcdefghij") << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
    total++;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// A fork writes the held lines first, so the child does not write them again; the child holds
// nothing, so a line it logs before _exit reaches the file.
TEST_F(PrintHoldTest, AForkWritesTheHeldLinesAndTheChildHoldsNone) {
  PrintHold hold;
  std::string want = trace("held before the fork");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dprintfx(D_NEGOTIATE, "line from the child\n");
    _exit(printer_->linesHeld() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child started with a hold";
  want += "11/14 22:13:20 line from the child\n";
  EXPECT_EQ(file(), want);
  EXPECT_TRUE(printer_->linesHeld()) << "the parent's hold ended at the fork";
  const std::string held = trace("held after the fork");
  EXPECT_EQ(file(), want);
  Printer::flushPrint();
  EXPECT_EQ(file(), want + held);
}

// A destination whose buffering is unknown (standard error, a capture) takes each line at once
// whatever the hold; a destination added during a hold is held with the others.
TEST_F(PrintHoldTest, OnlyFileDestinationsHoldLines) {
  std::vector<std::string> captured;
  printer_->addDestination(new CapturePrinter(&captured), D_NEGOTIATE);
  PrintHold hold;
  const std::string extra = dir_ + "/extra";
  auto* other = new PrinterToFile(extra.c_str(), true);
  ASSERT_EQ(other->open(), 0);
  printer_->addDestination(other, D_NEGOTIATE);
  const std::string line = trace("to every destination");
  EXPECT_EQ(captured, std::vector<std::string>{line});
  EXPECT_EQ(file(), "");
  EXPECT_EQ(slurp(extra), "") << "a destination added during the hold was not held";
  Printer::flushPrint();
  EXPECT_EQ(file(), line);
  EXPECT_EQ(slurp(extra), line);
}

}  // namespace
