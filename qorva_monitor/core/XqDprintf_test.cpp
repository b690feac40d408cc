/*
 * Exercises the printer from outside by comparing the pieces it emits. The fixture installs
 * capture as the output routine, which stores each piece in g_pieces and samples the signal mask.
 * It also pins the time zone and the clock so that stamps have a known text, and puts the shared
 * globals back afterwards. One test takes the routine out and reads a temporary stream instead.
 * The last test needs no fixture: it compares the compiled-in symbols with the library's message
 * table.
 */
#include "qorva_monitor/core/XqDprintf.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/log/MessageTable.h"
#include "qvapi/log/dprintf.h"

namespace {

// Every piece the output routine received, and whether SIGCHLD / SIGHUP were blocked then.
std::vector<std::string> g_pieces;
// Both flags keep the sample of the latest piece and are not cleared by SetUp, so read them only
// after a call that printed.
bool g_chldBlocked = false;
bool g_hupBlocked = false;

void capture(char* piece) {
  g_pieces.emplace_back(piece);
  sigset_t now;
  // With a null new set, pthread_sigmask changes nothing and just reports the current mask,
  // whatever the first argument says.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  // sigismember returns -1 on error; comparing with 1 keeps that from counting as blocked.
  g_chldBlocked = sigismember(&now, SIGCHLD) == 1;
  g_hupBlocked = sigismember(&now, SIGHUP) == 1;
}

class XqDprintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    // localtime_r need not look at TZ again by itself, so tzset has to follow the change.
    tzset();
    Clock::install(&clock_);  // 1767415205 = 01/03 04:40:05 UTC
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS), 0};
    g_pieces.clear();
    xq_set_output_routine(capture);
  }
  void TearDown() override {
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    DebugFP = nullptr;
    // clock_ is destroyed with the fixture, so it must not stay installed beyond this point.
    Clock::install(nullptr);
  }
  std::string joined() const {
    std::string all;
    for (const std::string& p : g_pieces) all += p;
    return all;
  }

  ManualClock clock_{1767415205};
  XqDebugFlags saved_{};
};

struct MaskCase {
  const char* name;
  uint32_t flagsLow;
  uint32_t flagsHigh;
  int low;
  int high;
  bool prints;
};

const MaskCase kMasks[] = {
    {"user message by default", static_cast<uint32_t>(D_ALWAYS), 0, XQ_TEXT, 0, true},
    {"trace silent by default", static_cast<uint32_t>(D_ALWAYS), 0, XQ_TRACE, 0, false},
    {"trace once D_FULLDEBUG is on", static_cast<uint32_t>(D_ALWAYS | D_FULLDEBUG), 0, XQ_TRACE, 0, true},
    {"D_ALWAYS off silences user messages", 0, 0, XQ_TEXT_NOHDR, 0, false},
    {"D_ALWAYS off silences catalogued ones", static_cast<uint32_t>(D_FULLDEBUG), 0, XQ_MSG, 0, false},
    {"D_GUI_DEBUG alone", static_cast<uint32_t>(D_GUI_DEBUG), 0, static_cast<int>(D_GUI_DEBUG), 0, true},
    {"high word matches", 0, 0x4, 0, 0x4, true},
    {"high word differs", 0, 0x4, 0, 0x8, false},
};

TEST_F(XqDprintfTest, PrintsWhenTheMaskSharesABitWithTheFlags) {
  for (const MaskCase& c : kMasks) {
    SCOPED_TRACE(c.name);
    g_pieces.clear();
    DebugFlags = {c.flagsLow, c.flagsHigh};
    // A row with D_NLS set, such as the XQ_MSG one, has to be a silent row: this call passes no
    // catalogue, set or number, so a printed one would take the format string for the catalogue
    // name.
    xqorva_dprintf(c.low, c.high, "hello %s\n", "there");
    if (c.prints) {
      // back() on an empty vector is undefined, hence the fatal check. The text is looked for in
      // the last piece because a time stamp may come before it.
      ASSERT_FALSE(g_pieces.empty());
      EXPECT_EQ(g_pieces.back(), "hello there\n");
    } else {
      EXPECT_TRUE(g_pieces.empty());
    }
  }
}

TEST_F(XqDprintfTest, TimeStampAndMessageArriveAsTwoPieces) {
  xqorva_dprintf(XQ_TEXT, 0, "Setting Job Status timeout to %d seconds\n", 60);
  ASSERT_EQ(g_pieces.size(), 2u);
  EXPECT_EQ(g_pieces[0], "01/03 04:40:05 ");
  EXPECT_EQ(g_pieces[1], "Setting Job Status timeout to 60 seconds\n");
}

TEST_F(XqDprintfTest, NoHeaderInTheCallOrTheFlagsDropsTheStamp) {
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "one\n");
  EXPECT_EQ(g_pieces, std::vector<std::string>{"one\n"});

  // Selected in the menu: no message carries a stamp, catalogued or not.
  g_pieces.clear();
  // Adding the bit leaves D_ALWAYS set, without which the two calls below would print nothing.
  DebugFlags.low |= static_cast<uint32_t>(D_NOHEADER);
  xqorva_dprintf(XQ_TEXT, 0, "two\n");
  xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 33, 9999, "three %1$d\n", 3);
  EXPECT_EQ(g_pieces, (std::vector<std::string>{"two\n", "three 3\n"}));
}

TEST_F(XqDprintfTest, MissingCatalogueEntryPrintsTheDefaultWithItsArguments) {
  xqorva_dprintf(XQ_MSG_NOHDR, 0, XQ_CATALOG, 33, 9998, "%1$s: 2539-999 %2$s and %3$d\n", "xqorva", "text", 7);
  EXPECT_EQ(joined(), "xqorva: 2539-999 text and 7\n");
}

TEST_F(XqDprintfTest, WithoutAnOutputRoutineWritesToTheStream) {
  xq_set_output_routine(nullptr);
  FILE* fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  DebugFP = fp;
  xqorva_dprintf(XQ_TEXT, 0, "to the stream %d\n", 5);
  // A stream that was just written must be repositioned before it may be read.
  rewind(fp);
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, fp);
  fclose(fp);
  EXPECT_EQ(std::string(buf, n), "01/03 04:40:05 to the stream 5\n");
  EXPECT_TRUE(g_pieces.empty());
}

TEST_F(XqDprintfTest, APieceLongerThanTheBufferArrivesWhole) {
  // The text is 500 characters over the buffer size and a "|" follows it, so a cut piece would
  // lose the mark and the newline.
  std::string longText(QV_DPRINTF_BUFFER_SIZE + 500, 'x');
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "%s|\n", longText.c_str());
  ASSERT_EQ(g_pieces.size(), 1u);
  EXPECT_EQ(g_pieces[0], longText + "|\n");

  // The library's own printer still reaches the routine through the grown buffer.
  g_pieces.clear();
  dprintfx(D_ALWAYS | D_NOHEADER, "library line\n");
  EXPECT_EQ(g_pieces, std::vector<std::string>{"library line\n"});
}

TEST_F(XqDprintfTest, SignalsButHupAndQuitAreBlockedOnlyDuringTheCall) {
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  // Has to hold beforehand, or finding SIGCHLD blocked inside capture would not show that the call
  // did it.
  ASSERT_EQ(sigismember(&before, SIGCHLD), 0);
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "x\n");
  EXPECT_TRUE(g_chldBlocked);
  EXPECT_FALSE(g_hupBlocked);
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGCHLD), 0);
}

TEST_F(XqDprintfTest, SymbolPrintsTheCompiledInText) {
  xq_msg(XQ_MSG_NOHDR, &XQ_MSG_NO_MEMORY, 42);
  EXPECT_EQ(joined(), "2539-043 Unable to malloc() 42 bytes of memory.\n");
}

// Every symbol of the monitor's catalogue sets is a row of the library's message table, with
// the same text, so mkcat writes it into the shipped catalogue.
const XqMessage kSymbols[] = {
#define QV_MESSAGE(set, number, symbol, text) symbol,
#include "qvapi/log/messages/xqorva.def"
#undef QV_MESSAGE
};

TEST(XqMessages, EverySymbolIsInTheMessageTable) {
  const std::vector<MessageRow>& rows = message_table();
  for (const XqMessage& m : kSymbols) {
    SCOPED_TRACE(std::to_string(m.set) + "/" + std::to_string(m.number));
    EXPECT_GE(m.set, 33);
    EXPECT_LE(m.set, 35);
    bool found = false;
    for (const MessageRow& r : rows) {
      if (r.set == m.set && r.number == m.number) {
        found = true;
        EXPECT_STREQ(r.text, m.text);
      }
    }
    // Checked after the whole scan, so a symbol without a row fails here, while a row with a
    // different text fails in the loop.
    EXPECT_TRUE(found);
  }
  EXPECT_TRUE(message_conflicts(rows).empty());
}

}  // namespace
