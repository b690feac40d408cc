#include "qvapi/log/dprintf.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/log/Catalog.h"
#include "qvapi/log/MessageTable.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/versionline.h"

namespace {
// Keeps every line it is given.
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

class DprintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    Clock::install(&clock_);  // 1700000000 = 11/14 22:13:20 UTC
    printer_ = std::make_shared<QvPrinter>(new CapturePrinter(&lines_), D_ALWAYS);
    Printer::setDefPrinter(Printer(printer_));
  }
  void TearDown() override {
    Printer::setDefPrinter(Printer());
    Clock::install(nullptr);
  }

  ManualClock clock_;
  std::vector<std::string> lines_;
  std::shared_ptr<QvPrinter> printer_;
};

TEST_F(DprintfTest, SelectionTable) {
  struct Case {
    const char* flags;  // the printer's debug names
    uint64_t mask;      // the call's mask
    bool prints;
  } cases[] = {
      {"", D_ALWAYS, true},
      {"", D_ALWAYS | D_NOHEADER, true},
      {"", D_LOCKING, false},
      {"D_LOCKING", D_LOCKING, true},
      {"D_LOCKING", D_THREAD, false},
      {"D_LOCKING D_THREAD", D_THREAD | D_NOHEADER, true},
      // The modifier bits never select a line, even when named in the flags.
      {"D_NOHEADER D_NLS", D_NOHEADER, false},
      {"D_NOHEADER D_NLS", D_NLS | D_NOHEADER, false},
      {"D_RESERVATION", D_RESERVATION, true},
      {"D_FULLDEBUG", D_RESERVATION, false},
      {"D_SCHEDD", D_STARTD, true},  // one bit for every program's own traces
      {"locking,fulldebug", D_FULLDEBUG, true},
  };
  for (const Case& c : cases) {
    printer_->set_debug_flags(c.flags);
    lines_.clear();
    dprintfx(c.mask, "x %d\n", 1);
    EXPECT_EQ(lines_.size(), c.prints ? 1u : 0u) << c.flags << " / " << std::hex << c.mask;
    EXPECT_EQ(dprintf_flag_is_set(c.mask), c.prints) << c.flags << " / " << std::hex << c.mask;
  }
}

TEST_F(DprintfTest, TwoWordMaskReachesTheHighBits) {
  printer_->set_debug_flags("D_RESERVATION");
  dprintfx(0, 1, "high %s\n", "word");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "11/14 22:13:20 high word\n");
  EXPECT_TRUE(dprintf_flag_is_set(0, 1));
  EXPECT_FALSE(dprintf_flag_is_set(0, 2));
}

TEST_F(DprintfTest, HeaderUnlessNoHeader) {
  clock_.advance(3 * 3600 * 1000 + 7000);  // 11/15 01:13:27
  dprintfx(D_ALWAYS, "one %s\n", "two");
  dprintfx(D_ALWAYS | D_NOHEADER, "bare\n");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "11/15 01:13:27 one two\n");
  EXPECT_EQ(lines_[1], "bare\n");
}

TEST_F(DprintfTest, HeaderFollowsTheClockFromLineToLine) {
  // The header of a second is made once and kept; each line still carries its own second,
  // and a header asked for in another format in between does not leak into the lines.
  dprintfx(D_ALWAYS, "a\n");
  clock_.advance(999);
  dprintfx(D_ALWAYS, "b\n");
  EXPECT_EQ(dprintf_format_header("%Y"), "2023");
  clock_.advance(1);
  dprintfx(D_ALWAYS, "c\n");
  clock_.advance(3600 * 1000);
  dprintfx(D_ALWAYS, "d\n");
  EXPECT_EQ(lines_, (std::vector<std::string>{"11/14 22:13:20 a\n", "11/14 22:13:20 b\n", "11/14 22:13:21 c\n",
                                              "11/14 23:13:21 d\n"}));
}

TEST_F(DprintfTest, HeaderFormatLanguage) {
  struct Case {
    const char* fmt;
    const char* expected;
  } cases[] = {
      {"%m/%d %02H:%02M:%02S", "11/14 22:13:20"},
      {"%Y-%m-%d", "2023-11-14"},
      {"%3d|%%", " 14|%"},
      {"%q %H", "%q 22"},
      {"%0y %5", "23 %5"},
      {"%Y%Y%Y%Y%Y", "20232023202320"},  // cut at 14 characters
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dprintf_format_header(c.fmt), c.expected) << (c.fmt ? c.fmt : "(null)");
}

TEST_F(DprintfTest, PositionalArgumentsAndLongLines) {
  dprintfx(D_ALWAYS | D_NOHEADER, "%2$s before %1$s\n", "first", "second");
  std::string big(30000, 'q');
  dprintfx(D_ALWAYS | D_NOHEADER, "%s", big.c_str());
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "second before first\n");
  EXPECT_EQ(lines_[1], big);  // not cut at any buffer size
}

TEST_F(DprintfTest, UnknownDebugNamesAreLoggedAndIgnored) {
  EXPECT_EQ(printer_->set_debug_flags("D_LOCKING D_BOGUS, D_STREAM NOPE"), 2);
  EXPECT_EQ(printer_->flags(), D_ALWAYS | D_LOCKING | D_STREAM);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "Unknown debug flag(s) ignored: D_BOGUS NOPE\n");
}

TEST_F(DprintfTest, ToBufFormatsWhateverTheFlags) {
  string out("old contents");
  EXPECT_EQ(dprintfToBuf(out, D_LOCKING | D_NOHEADER, "%1$s=%2$d", "n", 5), 3);
  EXPECT_EQ(out, "n=5");
  dprintfToBuf(out, D_NLS | D_NOHEADER, 30, 9999, "%1$s: missing %2$d\n", "prog", 7);
  EXPECT_EQ(out, "prog: missing 7\n");
  dprintfToBuf(out, D_LOCKING, "t");
  EXPECT_EQ(out, "11/14 22:13:20 t");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DprintfTest, DisabledLinesWaitAndComeOutInOrder) {
  printer_->disablePrint();
  dprintfx(D_ALWAYS | D_NOHEADER, "a\n");
  dprintfx(D_ALWAYS | D_NOHEADER, "b\n");
  EXPECT_TRUE(lines_.empty());
  printer_->enablePrint();
  EXPECT_EQ(lines_, (std::vector<std::string>{"a\n", "b\n"}));
}

TEST_F(DprintfTest, ExtraDestinationTakesOnlyItsOwnBits) {
  std::vector<std::string> severe;
  printer_->addDestination(new CapturePrinter(&severe), D_SEVERE);
  dprintfx(D_ALWAYS | D_NOHEADER, "out\n");
  dprintfx(D_SEVERE | D_NOHEADER, "err\n");
  EXPECT_EQ(lines_, (std::vector<std::string>{"out\n"}));
  EXPECT_EQ(severe, (std::vector<std::string>{"err\n"}));
}

// A line is turned away early by the default printer's mask, so that mask has to follow every
// change: flags set before a printer becomes the default, a destination added to it, and the
// default taken away again.
TEST_F(DprintfTest, TheDefaultPrintersMaskFollowsEveryChange) {
  std::vector<std::string> other;
  auto second = std::make_shared<QvPrinter>(new CapturePrinter(&other), D_ALWAYS);
  second->set_debug_flags("D_LOCKING");
  printer_->set_debug_flags("D_THREAD");
  dprintfx(D_LOCKING | D_NOHEADER, "a\n");
  Printer::setDefPrinter(Printer(second));
  EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING));
  EXPECT_FALSE(dprintf_flag_is_set(D_THREAD));
  dprintfx(D_LOCKING | D_NOHEADER, "b\n");
  dprintfx(D_THREAD | D_NOHEADER, "c\n");
  std::vector<std::string> severe;
  second->addDestination(new CapturePrinter(&severe), D_SEVERE);
  dprintfx(D_SEVERE | D_NOHEADER, "d\n");
  // Flags changed on a printer that is no longer the default do not widen the default's.
  printer_->set_debug_flags("D_FULLDEBUG");
  EXPECT_FALSE(dprintf_flag_is_set(D_FULLDEBUG));
  Printer::setDefPrinter(Printer(printer_));
  EXPECT_FALSE(dprintf_flag_is_set(D_SEVERE));
  dprintfx(D_FULLDEBUG | D_NOHEADER, "e\n");
  EXPECT_EQ(other, (std::vector<std::string>{"b\n"}));
  EXPECT_EQ(severe, (std::vector<std::string>{"d\n"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"e\n"}));
}

std::vector<std::string>* g_pieces;
void collectPiece(char* piece) { g_pieces->push_back(piece); }

TEST_F(DprintfTest, ExternRoutineGetsHeaderAndTextApart) {
  std::vector<std::string> pieces;
  std::vector<char> buffer(QV_DPRINTF_BUFFER_SIZE);
  g_pieces = &pieces;
  ExternDprintfBuffer = buffer.data();
  ExternDprintfRoutine = collectPiece;
  dprintfx(D_ALWAYS, "msg %d\n", 4);
  std::string big(QV_DPRINTF_BUFFER_SIZE + 10, 'z');
  dprintfx(D_ALWAYS | D_NOHEADER, "%s", big.c_str());
  ExternDprintfRoutine = nullptr;
  ExternDprintfBuffer = nullptr;
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "11/14 22:13:20 ");
  EXPECT_EQ(pieces[1], "msg 4\n");
  EXPECT_EQ(pieces[2].size(), static_cast<size_t>(QV_DPRINTF_BUFFER_SIZE - 1));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DprintfTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) dprintfx(D_ALWAYS | D_NOHEADER, "thread %d line %d end\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& l : lines_) {
    int t, i;
    char tail[8];
    ASSERT_EQ(std::sscanf(l.c_str(), "thread %d line %d %3s", &t, &i, tail), 3) << l;
    EXPECT_STREQ(tail, "end");
  }
}

TEST_F(DprintfTest, VersionLineDefaultText) {
  printVersionLine("qvstatus", "2006/06/27", "SLES  9.0");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].substr(0, 17), "qvstatus         ");
  EXPECT_NE(lines_[0].find("  2006/06/27  SLES  9.0  131\n"), std::string::npos) << lines_[0];
}

TEST(MessageTable, LibraryRowsHaveOneTextEach) { EXPECT_TRUE(message_conflicts(message_table()).empty()); }

TEST(MessageTable, ConflictsFoundExceptTheKnownPairs) {
  std::vector<MessageRow> rows = {
      {5, 7, "A", "one\n"},  {5, 7, "B", "two\n"},    // two texts: rejected
      {5, 8, "C", "same"},   {5, 8, "C2", "same"},    // the same text twice is one message
      {43, 3, "D", "first"}, {43, 3, "E", "second"},  // known to carry two texts
  };
  EXPECT_EQ(message_conflicts(rows), (std::vector<std::string>{"5/7"}));
}

// Builds a catalogue with gencat from rows; returns its directory ("" when gencat is missing).
std::string makeCatalogue(const std::vector<MessageRow>& rows) {
  char dir[] = "/tmp/qvcatXXXXXX";
  if (!mkdtemp(dir)) return "";
  std::string src = std::string(dir) + "/qorva.msg";
  FILE* f = std::fopen(src.c_str(), "w");
  if (!f) return "";
  int rc = write_gencat_source(rows, f);
  std::fclose(f);
  if (rc != 0) return "";
  std::string cmd = "gencat " + std::string(dir) + "/qorva.cat " + src + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  return dir;
}

TEST_F(DprintfTest, CatalogueTextWinsWithPositionalArguments) {
  std::vector<MessageRow> rows = {
      {40, 1, "REORDER", "%2$d jobs belong to %1$s\n"},
      {40, 2, "WRONG_TYPES", "%1$d is not a string\n"},  // would read a char* as an int
      {40, 4, "GAP", "only %2$d\n"},                     // skips an argument: type unknown
      {32, 1, "HEADER", "%02H:%02M"},
      {43, 3, "TWO_TEXTS", "never shipped"},
  };
  std::string dir = makeCatalogue(rows);
  if (dir.empty()) GTEST_SKIP() << "gencat is not installed";
  setenv("NLSPATH", (dir + "/%N").c_str(), 1);
  ASSERT_EQ(Printer::catalog("qorva.cat", "qvtest", 0), 0);
  EXPECT_STREQ(dprintf_command(), "qvtest");

  struct Case {
    int number;
    const char* deflt;
    const char* want;
  } cases[] = {
      {1, "%1$s has %2$d jobs\n", "3 jobs belong to alice\n"},
      {2, "%1$s has %2$d jobs\n", "alice has 3 jobs\n"},
      {3, "%1$s has %2$d jobs (default)\n", "alice has 3 jobs (default)\n"},
      {4, "%1$s has %2$d jobs\n", "alice has 3 jobs\n"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    dprintfx(D_ALWAYS | D_NLS | D_NOHEADER, 40, c.number, c.deflt, "alice", 3);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.want) << c.number;
  }
  // Catalogued lines take their header format from the catalogue, the others keep the default.
  lines_.clear();
  dprintfx(D_ALWAYS | D_NLS, 40, 3, "x\n");
  dprintfx(D_ALWAYS, "y\n");
  EXPECT_EQ(lines_, (std::vector<std::string>{"22:13 x\n", "11/14 22:13:20 y\n"}));
  EXPECT_STREQ(Catalog::standard().get(43, 3, "kept"), "kept");
  std::system(("rm -rf " + dir).c_str());
}

TEST(Catalog, MissingCatalogueGivesDefaults) {
  Catalog cat;
  setenv("NLSPATH", "/nonexistent/%N", 1);
  EXPECT_LT(cat.open("no-such-catalogue.cat", "qvtest", 0), 0);
  EXPECT_FALSE(cat.isOpen());
  const char* d = "default %s\n";
  EXPECT_EQ(cat.message(1, 1, d), d);
}

// A catalogue named for its first use is searched for by the first look-up of a text, once:
// found, its texts serve; missing, the defaults serve and no message searches again.
TEST(Catalog, OpenedOnFirstUseOnceFoundOrNot) {
  std::string dir = makeCatalogue({{40, 1, "FOUND", "catalogued %1$s\n"}});
  ASSERT_FALSE(dir.empty()) << "gencat could not make a catalogue";
  setenv("NLSPATH", (dir + "/%N").c_str(), 1);
  const char* d = "default %1$s\n";
  struct Case {
    const char* name;
    const char* want;  // null: the default
  } cases[] = {
      {"qorva.cat", "catalogued %1$s\n"},
      {"no-such-catalogue.cat", nullptr},
  };
  for (const Case& c : cases) {
    Catalog cat;
    cat.openOnFirstUse(c.name, "qvtest", 0);
    EXPECT_EQ(cat.TEST_openAttempts(), 0) << c.name << ": searched before any text was needed";
    EXPECT_EQ(cat.get(0, 1, d), d) << c.name << ": no set, no search";
    EXPECT_EQ(cat.TEST_openAttempts(), 0) << c.name;
    for (int i = 0; i < 3; i++) {
      const char* text = cat.message(40, 1, d);
      if (c.want == nullptr)
        EXPECT_EQ(text, d) << c.name;
      else
        EXPECT_STREQ(text, c.want) << c.name;
      EXPECT_EQ(cat.message(40, 2, d), d) << c.name << ": an entry the catalogue lacks";
    }
    EXPECT_EQ(cat.isOpen(), c.want != nullptr) << c.name;
    EXPECT_EQ(cat.TEST_openAttempts(), 1) << c.name << ": one search, whatever it found";
  }
  // An explicit open replaces a name still waiting, and opens at once.
  Catalog cat;
  cat.openOnFirstUse("no-such-catalogue.cat", "qvtest", 0);
  ASSERT_EQ(cat.open("qorva.cat", "qvtest", 0), 0);
  EXPECT_STREQ(cat.message(40, 1, d), "catalogued %1$s\n");
  EXPECT_EQ(cat.TEST_openAttempts(), 1);
  std::system(("rm -rf " + dir).c_str());
}

// Printed through the standard catalogue named for its first use, a catalogued line reads as
// the catalogue has it, or as the default when there is no catalogue, and only the first
// catalogued line searches.
TEST_F(DprintfTest, LinesThroughACatalogueOpenedOnFirstUse) {
  std::string dir = makeCatalogue({{40, 1, "FOUND", "%1$s: from the catalogue\n"}});
  ASSERT_FALSE(dir.empty()) << "gencat could not make a catalogue";
  struct Case {
    const char* nlspath;
    const char* want;
  } cases[] = {
      {"/nonexistent/%N", "qvtest: the default\n"},
      {"DIR/%N", "qvtest: from the catalogue\n"},
  };
  for (const Case& c : cases) {
    std::string path = c.nlspath;
    if (path.rfind("DIR", 0) == 0) path = dir + path.substr(3);
    setenv("NLSPATH", path.c_str(), 1);
    Printer::catalogOnFirstUse("qorva.cat", "qvtest", 0);
    const int before = Catalog::standard().TEST_openAttempts();
    lines_.clear();
    for (int i = 0; i < 3; i++)
      dprintfx(D_ALWAYS | D_NLS | D_NOHEADER, 40, 1, "%1$s: the default\n", dprintf_command());
    EXPECT_EQ(lines_, std::vector<std::string>(3, c.want)) << c.nlspath;
    EXPECT_EQ(Catalog::standard().TEST_openAttempts() - before, 1) << c.nlspath;
  }
  std::system(("rm -rf " + dir).c_str());
}
}  // namespace

namespace {

// The logging switch: a line only when the state changes, and the result says whether printing
// was on before the call.
TEST_F(DprintfTest, SwitchPrintingChangesOnlyWhatDiffers) {
  struct Case {
    bool onBefore;
    int on;
    int result;
    const char* line;  // null: nothing is logged
    bool onAfter;
  } cases[] = {
      {true, 1, 1, nullptr, true},
      {true, 0, 1, "Logs being turned off\n\n--------------------\n\n", false},
      {false, 0, 0, nullptr, false},
      {false, 1, 0, "++++++++++++++++++++\n\nResuming logs\n", true},
      {false, 7, 0, "++++++++++++++++++++\n\nResuming logs\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.onBefore) + " " + std::to_string(c.on));
    if (c.onBefore)
      printer_->enablePrint();
    else
      printer_->disablePrint();
    lines_.clear();
    EXPECT_EQ(Printer::switchPrinting(c.on), c.result);
    EXPECT_EQ(printer_->printEnabled(), c.onAfter);
    printer_->enablePrint();  // what was held back comes out now
    if (c.line == nullptr) {
      EXPECT_TRUE(lines_.empty()) << lines_[0];
    } else {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_NE(lines_[0].find(c.line), std::string::npos) << lines_[0];
    }
  }
}

// A thread holds a lock that every line takes while another thread forks: the fork waits for
// it, so the child's first line does not wait for ever on a lock nobody in it will release.
TEST_F(DprintfTest, AChildForkedWhileAnotherThreadLogsCanLog) {
  struct Case {
    const char* lock;
    std::function<void()> take, give;
  } cases[] = {
      // Taken in one call and given back in another, which the lock analysis cannot pair.
      {"the printer lock", [this]() NO_THREAD_SAFETY_ANALYSIS { printer_->lockForFork(); },
       [this]() NO_THREAD_SAFETY_ANALYSIS { printer_->unlockAfterFork(); }},
      {"the catalogue lock", []() NO_THREAD_SAFETY_ANALYSIS { Catalog::standard().lockForFork(); },
       []() NO_THREAD_SAFETY_ANALYSIS { Catalog::standard().unlockAfterFork(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    std::mutex mu;
    std::condition_variable cv;
    bool forking = false, forked = false, forkedWhileHeld = false;
    bool held = true;
    c.take();
    pid_t child = -1;
    std::thread forker([&] {
      {
        std::lock_guard<std::mutex> g(mu);
        forking = true;
      }
      cv.notify_all();
      pid_t pid = fork();
      if (pid == 0) {
        // A catalogued line takes both locks.
        dprintfx(D_ALWAYS | D_NLS, 1, 1, "line from the child %d\n", 1);
        (void)!write(done[1], "x", 1);
        _exit(0);
      }
      std::lock_guard<std::mutex> g(mu);
      child = pid;
      forked = true;
      forkedWhileHeld = held;
      cv.notify_all();
    });
    {
      // Held until the fork returns in the parent, or long enough for it to have reached its
      // handlers: a fork that waits for the lock does not return while it is held.
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return forking; });
      cv.wait_for(l, std::chrono::milliseconds(200), [&] { return forked; });
      held = false;
      c.give();
    }
    forker.join();
    close(done[1]);
    EXPECT_FALSE(forkedWhileHeld) << "fork returned while another thread held " << c.lock;
    pollfd p{done[0], POLLIN, 0};
    const bool logged = poll(&p, 1, 10000) == 1;
    EXPECT_TRUE(logged) << "the child's line waited on " << c.lock;
    close(done[0]);
    if (!logged) kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
}

}  // namespace
