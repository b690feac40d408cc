// gtest and the fixture first: the X headers define None and Status, names gtest uses.
#include "qorva_monitor/ui/testing/XqPaneFixture.h"

#include "qorva_monitor/ui/XqMainActions.h"

#include <Xm/FileSB.h>
#include <Xm/MessageB.h>
#include <Xm/SelectioB.h>
#include <Xm/Xm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqMainWindow.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"
#include "qvapi/log/debug.h"

namespace {

// Reads a whole file into a string. A file that cannot be opened gives an empty string, so a test
// that expects text in it fails on the comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Gives each test a fresh temporary directory as the start-up directory, so relative log and
// snapshot names land there and not in the directory the tests run from.
class MainActionsTest : public xqtest::PaneFixture {
 protected:
  void SetUp() override {
    PaneFixture::SetUp();
    // A skip or a failed ASSERT in the base SetUp only returns from that function, so it has to be
    // checked here before the widgets are used.
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/xq_main_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_dir_ = Startup_Dir;
    Startup_Dir = dir_;
    build();
  }
  void TearDown() override {
    // A test that stops halfway can leave the log open. message_area outlives the test, so the
    // file is closed and the logging state cleared before the directory is removed, and the next
    // test starts with logging off.
    if (message_area.log_file) std::fclose(message_area.log_file);
    message_area.log_file = nullptr;
    message_area.logging = 0;
    Startup_Dir = saved_dir_;
    PaneFixture::TearDown();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Expects exactly one open dialogue of this name. EXPECT_EQ does not stop the test, so with none
  // the result is null, which a caller has to check before using it; with several it is the last
  // one.
  Widget only(const char* name) {
    std::vector<Widget> d = dialogues(name);
    EXPECT_EQ(d.size(), 1u) << name;
    return d.empty() ? nullptr : d.back();
  }
  std::string dir_, saved_dir_;
};

TEST_F(MainActionsTest, AutoRefreshPromptSetsTheIntervalWithItsMessages) {
  click("*job_status*Refresh_Auto");
  Widget prompt = only("prompt");
  ASSERT_NE(prompt, nullptr);
  // 30 lies under the minute, so the interval becomes 60 and both the minimum and the new setting
  // are reported. This holds only while D_GUI_DEBUG is off.
  type_and_ok(prompt, "30");
  std::string shown = messages();
  EXPECT_NE(shown.find("Automatic refresh is set to the minimum timeout value, 60 seconds."), std::string::npos);
  EXPECT_NE(shown.find("Setting Job Status timeout to 60 seconds"), std::string::npos) << shown;
  EXPECT_EQ(Job_Refresh_Timeout, 60);
  click("*job_status*Refresh_Auto");
  type_and_ok(only("prompt"), "0");
  EXPECT_NE(messages().find("Cancelling Automatic Job Status Refresh"), std::string::npos);
  EXPECT_EQ(Job_Refresh_Timeout, 0);
}

TEST_F(MainActionsTest, LoggingToARelativeFileWritesTheFollowingMessages) {
  click("*message_area*Actions_File");
  Widget prompt = only("prompt");
  ASSERT_NE(prompt, nullptr);
  type_and_ok(prompt, "gui.log");
  const std::string path = dir_ + "/gui.log";
  EXPECT_NE(messages().find("Logging started to " + path), std::string::npos) << messages();
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "after the start\n");
  // A second start while logging is refused with the current path and opens nothing.
  click("*message_area*Actions_File");
  EXPECT_TRUE(dialogues("prompt").empty());
  EXPECT_NE(messages().find("2539-008 Logging has already been started to file " + path + "."), std::string::npos);
  click("*message_area*Actions_End");
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "after the end\n");
  std::string logged = slurp(path);
  // The start notice is shown in the message area but is not in the file, while the stop notice is
  // in the file and so has to be printed before the file is closed.
  EXPECT_EQ(logged.find("Logging started"), std::string::npos);
  EXPECT_NE(logged.find("after the start\n"), std::string::npos);
  EXPECT_NE(logged.find("2539-008"), std::string::npos);
  EXPECT_NE(logged.find("Message logging to " + path + " has stopped."), std::string::npos) << logged;
  EXPECT_EQ(logged.find("after the end"), std::string::npos);
  EXPECT_EQ(message_area.logging, 0);
}

TEST_F(MainActionsTest, SnapshotWritesTheMessageTextExactly) {
  // The text passes through a printf format, so the area holds 50% done with one percent sign. The
  // snapshot has to write that text as data; using it as a format again would damage it.
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "first line\n50%% done\n");
  snapshot_log("snap.txt");
  EXPECT_EQ(slurp(dir_ + "/snap.txt"), messages());
  EXPECT_EQ(Default_Snapshot_File, "snap.txt");  // the path as given

  tkClearText(nullptr, &message_area, nullptr);
  snapshot_log("no/such/dir/snap.txt");
  EXPECT_NE(messages().find("xqorva: 2512-005 Open failed for file " + dir_ + "/no/such/dir/snap.txt, errno = 2"),
            std::string::npos)
      << messages();
  // A failed write leaves the offered path at the last one that worked.
  EXPECT_EQ(Default_Snapshot_File, "snap.txt");
}

TEST_F(MainActionsTest, LogAndSnapshotPathsRelativeToTheStartUpDirectoryOrAbsolute) {
  char other[] = "/tmp/xq_abs_XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  struct Case {
    std::string given, written;
  } cases[] = {
      {"rel.log", dir_ + "/rel.log"},
      {std::string(other) + "/abs.log", std::string(other) + "/abs.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    message_logger(c.given);
    EXPECT_NE(messages().find("Logging started to " + c.written), std::string::npos) << messages();
    xqorva_dprintf(XQ_TEXT_NOHDR, 0, "logged line\n");
    click("*message_area*Actions_End");
    EXPECT_NE(slurp(c.written).find("logged line\n"), std::string::npos);
    snapshot_log(c.given + ".snap");
    // messages() is read after the write, so equality also shows that a successful snapshot adds
    // no message of its own once it has taken the text.
    EXPECT_EQ(slurp(c.written + ".snap"), messages());
  }
  std::system(("rm -rf '" + std::string(other) + "'").c_str());
}

TEST_F(MainActionsTest, ALogFileThatCannotBeOpenedLeavesLoggingOff) {
  message_logger("/nonexistent-dir/x.log");
  EXPECT_EQ(message_area.logging, 0);
  EXPECT_NE(messages().find("2512-005 Open failed for file /nonexistent-dir/x.log"), std::string::npos);
}

TEST_F(MainActionsTest, ExitAsksAndYesQuits) {
  // Static, because xq_quit_action is a plain function pointer and the lambda converts to it only
  // without captures. The count is reset below since a static keeps its value when the test is
  // repeated.
  static int quits = 0;
  quits = 0;
  void (*saved)() = xq_quit_action;
  xq_quit_action = [] { ++quits; };
  click("*job_status*File_Exit");
  Widget exit = XtNameToWidget(toplevel, "*exit");
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(message_of(exit), "Exit xqorva.  Are you sure?");
  answer(exit, false);
  EXPECT_EQ(quits, 0);
  answer(exit, true);
  EXPECT_EQ(quits, 1);
  XtDestroyWidget(XtParent(exit));
  xq_quit_action = saved;
}

TEST_F(MainActionsTest, DebugCategoriesToggle) {
  int count = 0;
  const XqDebugCategory* categories = xq_debug_categories(&count);
  ASSERT_EQ(count, 11);
  const XqDebugCategory& gui = categories[10];
  EXPECT_STREQ(gui.name, "D_GUI_DEBUG");
  const uint64_t mask = (static_cast<uint64_t>(gui.high) << 32) | gui.low;
  EXPECT_EQ(mask, D_GUI_DEBUG);
  xq_debug_toggle(gui);
  EXPECT_NE(messages().find("Setting debug flag"), std::string::npos);
  EXPECT_TRUE((DebugFlags.low & gui.low) || (DebugFlags.high & gui.high));
  // With D_GUI_DEBUG an interval under a minute is kept.
  set_job_refresh("5");
  EXPECT_EQ(Job_Refresh_Timeout, 5);
  // Cancels the five-second timer, so it cannot fire later in the run.
  set_job_refresh("0");
  xq_debug_toggle(gui);
  EXPECT_NE(messages().find("Unsetting debug flag"), std::string::npos);
  EXPECT_FALSE((DebugFlags.low & gui.low) || (DebugFlags.high & gui.high));

  // D_ALWAYS off silences every user message, the one that switches it on again included.
  const XqDebugCategory& always = categories[0];
  ASSERT_STREQ(always.name, "D_ALWAYS");
  tkClearText(nullptr, &message_area, nullptr);
  xq_debug_toggle(always);
  const std::string unset = messages();  // printed while D_ALWAYS was still on
  EXPECT_NE(unset.find("Unsetting debug flag\n"), std::string::npos);
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "while off\n");
  xq_debug_toggle(always);
  EXPECT_EQ(messages(), unset);
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "on again\n");
  // Only the second text is added: neither the line printed while off nor a notice of the switch
  // back on was kept for later.
  EXPECT_EQ(messages(), unset + "on again\n");
}

TEST_F(MainActionsTest, LoggingFromStartUpWritesToTheStartUpDirectory) {
  Main_Init_Log("start.log", "xqorva.snap", true);
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "first message\n");
  click("*message_area*Actions_End");
  EXPECT_EQ(slurp(dir_ + "/start.log").find("first message\n"), 0u) << slurp(dir_ + "/start.log");
  EXPECT_EQ(message_area.logging, 0);
}

TEST_F(MainActionsTest, APromptOpensAtThePointerAndStaysOnTheScreen) {
  Display* display = XtDisplay(toplevel);
  Screen* screen = XtScreen(toplevel);
  const int width = WidthOfScreen(screen), height = HeightOfScreen(screen);
  struct Case {
    const char* what;
    int x, y;
    bool right, bottom;  // placed against that edge
  } cases[] = {
      {"inside the screen", 200, 150, false, false},
      {"near the bottom right corner", width - 5, height - 5, true, true},
      {"near the right edge only", width - 5, 150, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XWarpPointer(display, 0, RootWindowOfScreen(screen), 0, 0, 0, 0, c.x, c.y);
    // Waits until the server has handled the warp, so that the prompt finds the pointer at its new
    // place.
    XSync(display, False);
    TkPromptSpec spec;
    spec.label = 65;
    Widget prompt = tkPrompt(toplevel, spec, [](const std::string&) {});
    xqtest::run_idle();
    Position x = 0, y = 0;
    Dimension w = 0, h = 0;
    XtVaGetValues(XtParent(prompt), XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, nullptr);
    // The expected positions subtract the size, so it has to be known by now. On a screen 1024
    // pixels wide, a prompt 300 pixels wide asked for at x 1019 has to end up at 724.
    ASSERT_GT(w, 0);
    EXPECT_EQ(x, c.right ? width - w : c.x);
    EXPECT_EQ(y, c.bottom ? height - h : c.y);
    answer(prompt, false);
  }
}

TEST_F(MainActionsTest, AnEmptyQueryHostReturnsToTheNormalQueryAndRefreshes) {
  set_query_host("alt");
  EXPECT_STREQ(Query_Host.c_str(), "alt");
  EXPECT_EQ(job_refreshes_, 1);
  set_query_host("");
  EXPECT_STREQ(Query_Host.c_str(), "");
  EXPECT_EQ(job_refreshes_, 2);
  // Unlike the query host, the hold host must not refresh, so the count stays at 2. It is a global
  // and is cleared again at the end.
  set_hold_host("h");
  EXPECT_STREQ(Hold_Host.c_str(), "h");
  EXPECT_EQ(job_refreshes_, 2);
  set_hold_host("");
}

}  // namespace

namespace {

int g_restart_exits = 0;

TEST_F(MainActionsTest, RestartEndsOnlyOnceTheNewProgramStarted) {
  const std::string saved_program = xq_restart_program;
  void (*saved_exit)() = xq_restart_exit;
  g_restart_exits = 0;
  xq_restart_exit = [] { ++g_restart_exits; };
  // /bin/true starts and ignores its arguments, so the exit runs once; the second path does not
  // exist, so the start fails with errno 2 (ENOENT) and the exit must not run.
  struct Case {
    const char* program;
    int exits;
    bool reported;
  } cases[] = {{"/bin/true", 1, false}, {"/nonexistent/xqorva", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    g_restart_exits = 0;
    tkClearText(nullptr, &message_area, nullptr);
    xq_restart_program = c.program;
    MainRestart(nullptr, nullptr, nullptr);
    EXPECT_EQ(g_restart_exits, c.exits);
    // Turns the search into a yes or no and compares it with reported, so the first case also
    // proves that no error was printed.
    EXPECT_EQ(messages().find("2539-006 Could not execute command " + std::string(c.program) + ". errno=2") !=
                  std::string::npos,
              c.reported)
        << messages();
  }
  xq_restart_program = saved_program;
  xq_restart_exit = saved_exit;
}

}  // namespace

namespace {

TEST_F(MainActionsTest, PromptsCarryTheirOwnLabels) {
  click("*job_status*Refresh_Auto");
  Widget prompt = only("prompt");
  ASSERT_NE(prompt, nullptr);
  // XmNselectionLabelString hands back a copy that the caller frees with XmStringFree, and
  // XmStringGetLtoR allocates the text, which is freed with XtFree.
  XmString s = nullptr;
  XtVaGetValues(prompt, XmNselectionLabelString, &s, nullptr);
  char* text = nullptr;
  XmStringGetLtoR(s, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text);
  EXPECT_STREQ(text, "Job list refresh interval in seconds (0 turns it off):");
  XtFree(text);
  XmStringFree(s);
  answer(prompt, false);
  // A number without a label of its own falls back to a general text, and the second argument
  // chooses between the data and the file wording.
  EXPECT_STREQ(xq_prompt_label(9999, false), "Enter data:");
  EXPECT_STREQ(xq_prompt_label(9999, true), "Enter file name:");
}

}  // namespace

namespace {

TEST_F(MainActionsTest, HelpEntriesShowTheMonitorsOwnTexts) {
  struct Case {
    const char* entry;
    const char* title;
  } cases[] = {
      {"*job_status*Help_Overview", "xqorva Help: Qorvane monitor"},
      {"*job_status*Help_Actions", "xqorva Help: Job actions"},
      {"*machine_status*Help_Select", "xqorva Help: Machine selection"},
      {"*message_area*Help_Actions", "xqorva Help: Message actions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    click(c.entry);
    ASSERT_NE(TEST_help_shell(), nullptr);
    // Unlike the label string of the prompt, the title is a pointer to the shell's own text and
    // must not be freed.
    char* title = nullptr;
    XtVaGetValues(TEST_help_shell(), XmNtitle, &title, nullptr);
    EXPECT_STREQ(title, c.title);
  }
}

}  // namespace
