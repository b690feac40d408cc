// gtest goes before the X headers, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include "qorva_monitor/ui/XqToolkit.h"

#include <Xm/DialogS.h>
#include <Xm/List.h>
#include <Xm/PushB.h>
#include <Xm/Text.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"

namespace {

using Lines = std::vector<std::string>;

// ---- Rules without a display --------------------------------------------------------------

TEST(TkListRefreshPlan, KeepsSelectionByFirstWordAndTheView) {
  // Selected positions and tops count from 1, as in a Motif list. The clamp case works out as 15
  // lines with 10 visible: the last full page starts at 15 - 10 + 1 = 6, so an old top of 20
  // becomes 6.
  struct Case {
    const char* what;
    Lines selected;
    Lines lines;
    int old_top, visible;
    std::vector<int> want_selected;
    int want_top;
  } cases[] = {
      {"node1 reselects the first line starting with it, node10 here",
       {"node1   Idle"},
       {"node10  Busy", "node1   Idle", "node2   Idle"},
       1,
       5,
       {1},
       1},
      {"an old selection matching nothing is dropped",
       {"gone.1.0 alice", "vm.2.0 bob"},
       {"vm.1.0 alice", "vm.2.0 bob"},
       1,
       5,
       {2},
       1},
      {"each old selection takes at most one line",
       {"vm.1.0 a", "vm.1.0 a"},
       {"vm.1.0 a", "vm.1.0 b"},
       1,
       5,
       {1, 2},
       1},
      {"the first visible line stays when the list is long enough", {}, Lines(30, "x"), 12, 10, {}, 12},
      {"a shorter list shows its last page", {}, Lines(15, "x"), 20, 10, {}, 6},
      {"a list shorter than a page starts at the first line", {}, Lines(3, "x"), 20, 10, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TkListPlan plan = tk_list_refresh_plan(c.selected, c.lines, c.old_top, c.visible);
    EXPECT_EQ(plan.selected, c.want_selected);
    EXPECT_EQ(plan.top, c.want_top);
  }
}

// Unlike the refresh plan, the results here are indices from 0, and they follow the order of the
// selection, not of the lines: "vm.3.0 c" comes first and gives 2, then "vm.1.0 a" gives 0.
TEST(TkSelectedPlan, ResolvesExactLinesAndCutsAtTheFirstUnknown) {
  Lines lines = {"vm.1.0 a", "vm.2.0 b", "vm.3.0 c"};
  std::string missing;
  EXPECT_EQ(tk_selected_plan({"vm.3.0 c", "vm.1.0 a"}, lines, &missing), (std::vector<int>{2, 0}));
  EXPECT_EQ(missing, "");
  // "vm.2.0" alone is not an equal line: resolution stops there, the later item is not taken.
  EXPECT_EQ(tk_selected_plan({"vm.1.0 a", "vm.2.0", "vm.3.0 c"}, lines, &missing), (std::vector<int>{0}));
  EXPECT_EQ(missing, "vm.2.0");
  EXPECT_EQ(get_item_index("vm.2.0 b", lines), 1);
  EXPECT_EQ(get_item_index("vm.9.0", lines), -1);
}

// The count is how many leading characters to delete. In the case wanting 8, the text has 11
// characters and 11 + 5 = 16 exceeds 12, so the search for a newline starts at offset 5, finds one
// at 7 and deletes through it. A total equal to the limit, 8 + 4 = 12, deletes nothing, and a
// limit of 0 turns trimming off.
TEST(TkTrimCount, TrimsWholeLinesFromTheTop) {
  struct Case {
    const char* what;
    std::string current;
    long added, limit, want;
  } cases[] = {
      {"no limit", std::string(100, 'a') + "\n", 50, 0, 0},
      {"within the limit", "abc\ndef\n", 4, 12, 0},
      {"exactly at the limit", "abc\ndef\n", 4, 12, 0},
      {"first newline at or after the new text's length", "ab\ncdef\ngh\n", 5, 12, 8},
      {"new text length falls on a newline", "ab\ncdef\ngh\n", 2, 12, 3},
      {"no newline after that offset: nothing deleted", "abcdefgh", 4, 10, 0},
      {"new text longer than the current text: from its end, no newline", "ab\ncd", 40, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tk_trim_count(c.current, c.added, c.limit), c.want);
  }
}

// A number without a unit, and also empty text, is accepted and reported as a single space, while
// a refused unit gives an empty string with ok false. Callers can thus tell "no unit" from "bad
// unit" by the word as well as by the flag.
TEST(TkUnitValue, ReadsTheUnitWord) {
  struct Case {
    const char* text;
    bool ok;
    const char* unit;
  } cases[] = {
      {"10 kb", true, "kb"},     {"  10mw", true, "mw"}, {"5 b", true, "b"},   {"7w ", true, "w"},
      {"3 gb rest", true, "gb"}, {"12", true, " "},      {"12   ", true, " "}, {"", true, " "},
      {"10 kx", false, ""},      {"10 kbw", false, ""},  {"10 x", false, ""},  {"10 k", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from false makes the accepted cases prove that the function itself sets the flag to
    // true.
    bool ok = false;
    EXPECT_EQ(get_unit_value(c.text, &ok), c.unit);
    EXPECT_EQ(ok, c.ok);
  }
  EXPECT_EQ(get_int_value("123kb"), "123");
  EXPECT_EQ(get_int_value("45 mb"), "45");
  EXPECT_EQ(get_int_value("-3x"), "-3");
  // The replacement happens in place, so the text has to be a writable array and not a pointer to
  // a literal.
  char text[] = "a:b:c";
  gsub(text, ':', ' ');
  EXPECT_STREQ(text, "a b c");
}

// Calls a modify-verify filter on an insertion of text at start; answers whether it passed.
bool passes(XtCallbackProc filter, const char* text, long start, long data) {
  XmTextBlockRec block{};
  std::string copy = text;
  // Empty text stands for a deletion: a null pointer with length 0. A filter must therefore look
  // at the length or pointer before it reads characters.
  block.ptr = copy.empty() ? nullptr : copy.data();
  block.length = static_cast<int>(copy.size());
  XmTextVerifyCallbackStruct cbs{};
  // The verdict starts as True, so a filter lets the change through by leaving it alone and
  // refuses by clearing it.
  cbs.doit = True;
  cbs.startPos = start;
  // Equal start and end mean a pure insertion, with no existing text replaced.
  cbs.endPos = start;
  cbs.text = &block;
  // The widget is null, so the filters must decide from the client data and the verify structure
  // alone; that is what lets this table run without a display.
  filter(nullptr, reinterpret_cast<XtPointer>(static_cast<intptr_t>(data)), &cbs);
  return cbs.doit == True;
}

// The start column matters where position is part of the rule. A sign passes tkDgto at offset 0
// with data 1 but not at offset 2, and tkName with data 1 refuses a leading digit at offset 0 yet
// accepts a digit inserted at offset 3.
TEST(TkInputFilters, AcceptAndRefuseTable) {
  struct Case {
    const char* name;
    XtCallbackProc filter;
    const char* text;
    long start, data;
    bool ok;
  } cases[] = {
      {"tkDgto digits", tkDgto, "123", 0, 0, true},
      {"tkDgto letter", tkDgto, "12a", 0, 0, false},
      {"tkDgto sign without data", tkDgto, "+5", 0, 0, false},
      {"tkDgto sign at 0 with data 1", tkDgto, "-5", 0, 1, true},
      {"tkDgto sign later with data 1", tkDgto, "+", 2, 1, false},
      {"tkDgtListo", tkDgtListo, "1, 2,3", 0, 0, true},
      {"tkDgtListo dash", tkDgtListo, "1-3", 0, 0, false},
      {"tkDgtUnito", tkDgtUnito, "10 kb", 0, 0, true},
      {"tkDgtUnito upper", tkDgtUnito, "10 KB", 0, 0, false},
      {"tkDgtUnito other letter", tkDgtUnito, "10 a", 0, 0, false},
      {"tkDgtUnito every unit letter", tkDgtUnito, "1b 2e 3g 4k 5m 6p 7t 8w", 0, 0, true},
      {"tkDgtListo letter", tkDgtListo, "1,a", 0, 0, false},
      {"tkDgtMaxo lower case", tkDgtMaxo, "max", 0, 0, true},
      {"tkDgtMaxo", tkDgtMaxo, "MaX12", 0, 0, true},
      {"tkDgtMaxo other", tkDgtMaxo, "B", 0, 0, false},
      {"tkDgtxo", tkDgtxo, "2x3X", 0, 0, true},
      {"tkDgtxo y", tkDgtxo, "2y", 0, 0, false},
      {"tk123 at 0", tk123, "2", 0, 0, true},
      {"tk123 four", tk123, "4", 0, 0, false},
      {"tk123 at 1", tk123, "1", 1, 0, false},
      {"tk123 two characters", tk123, "12", 0, 0, false},
      {"tkName", tkName, "job_1", 0, 0, true},
      {"tkName digit first without data", tkName, "1job", 0, 0, true},
      {"tkName digit first with data 1", tkName, "1job", 0, 1, false},
      {"tkName digit later with data 1", tkName, "1", 3, 1, true},
      {"tkName dash", tkName, "a-b", 0, 0, false},
      {"tkAscio plain", tkAscio, "any text; at all!", 0, 0, true},
      {"tkAscio non-ASCII", tkAscio, "caf\xc3\xa9", 0, 0, false},
      // A deletion carries no text: every filter lets it through.
      {"tkDgto deletion", tkDgto, "", 0, 0, true},
      {"tk123 deletion", tk123, "", 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes(c.filter, c.text, c.start, c.data), c.ok);
  }
}

TEST(TkHelpTitle, BuiltFromTheFirstLineAndSizedToFit) {
  EXPECT_EQ(tk_help_title("  \tJob Status\nmore text\n"), "xqorva Help: Job Status");
  // A first line far longer than usual shows that the title is neither cut nor limited by a fixed
  // size.
  std::string long_line(2000, 'h');
  EXPECT_EQ(tk_help_title(long_line.c_str()), "xqorva Help: " + long_line);
}

// ---- With a display --------------------------------------------------------------------------

class TkDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xqtest::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    ASSERT_TRUE(xqtest::open_toolkit(&why)) << why;
    shell_ = XtVaCreatePopupShell("tk_test", topLevelShellWidgetClass, toplevel, nullptr);
  }
  // gtest runs this even when SetUp skipped or failed, hence the null checks. The message area and
  // output routine are global and may still refer to a text widget that died with the shell, so
  // both are reset before the next test can print.
  void TearDown() override {
    if (shell_) XtDestroyWidget(shell_);
    message_area = MessageArea{};
    xq_set_output_routine(nullptr);
    if (toplevel) xqtest::run_idle();
  }
  Widget shell_ = nullptr;
};

// The position counts from 1 while the item table counts from 0, and it must lie within the list.
// The table still belongs to the widget and is not freed; the extracted text belongs to the caller
// and is.
std::string list_item(Widget list, int pos) {
  XmStringTable items = nullptr;
  XtVaGetValues(list, XmNitems, &items, nullptr);
  char* text = nullptr;
  XmStringGetLtoR(items[pos - 1], const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text);
  std::string out = text ? text : "";
  XtFree(text);
  return out;
}

std::vector<int> selected_positions(Widget list) {
  int* pos = nullptr;
  int count = 0;
  std::vector<int> out;
  // Motif answers False when nothing is selected and then hands over no array, so the copy and the
  // free stay inside the branch.
  if (XmListGetSelectedPos(list, &pos, &count)) {
    out.assign(pos, pos + count);
    XtFree(reinterpret_cast<char*>(pos));
  }
  return out;
}

TEST_F(TkDisplayTest, ListRefreshReselectsAndKeepsTheView) {
  Widget list = XtVaCreateManagedWidget("list", xmListWidgetClass, shell_, XmNselectionPolicy, XmEXTENDED_SELECT,
                                        XmNvisibleItemCount, 5, nullptr);
  Lines first;
  for (int i = 1; i <= 20; ++i) first.push_back("node" + std::to_string(i) + " Idle");
  tkListRefresh(list, first);
  EXPECT_EQ(list_item(list, 20), "node20 Idle");
  XmListSelectPos(list, 1, False);  // node1
  XmListSetPos(list, 12);
  Lines second = {"node10 Busy", "node1 Idle", "node2 Idle"};
  tkListRefresh(list, second);
  int count = 0, top = 0;
  XtVaGetValues(list, XmNitemCount, &count, XmNtopItemPosition, &top, nullptr);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(selected_positions(list), (std::vector<int>{1}));  // node10 comes first
  EXPECT_EQ(top, 1);

  // Under extended selection each XmListSelectPos replaces the previous selection. Expecting all
  // three positions shows that select-all does not end up with just the last line.
  tkListSelectAll(list);
  EXPECT_EQ(selected_positions(list), (std::vector<int>{1, 2, 3}));
  tkListDeselectAll(list);
  EXPECT_TRUE(selected_positions(list).empty());
}

TEST_F(TkDisplayTest, SelectedItemsCutAtTheFirstUnknownWith2539001) {
  Widget text = XmCreateText(shell_, const_cast<char*>("text"), nullptr, 0);
  XtVaSetValues(text, XmNeditMode, XmMULTI_LINE_EDIT, nullptr);
  message_area.text = text;
  xq_set_output_routine(xtovlan_dprintf);
  // Multiple selection lets the two select calls below add up instead of the second replacing the
  // first.
  Widget list =
      XtVaCreateManagedWidget("list", xmListWidgetClass, shell_, XmNselectionPolicy, XmMULTIPLE_SELECT, nullptr);
  tkListRefresh(list, {"vm.1.0 a", "vm.2.0 b", "vm.3.0 c"});
  XmListSelectPos(list, 1, False);
  XmListSelectPos(list, 3, False);
  tkGetSelectedItems(list, {"vm.1.0 a", "vm.2.0 b", "vm.3.0 c"});
  EXPECT_EQ(cmd_N_SelectedItems, 2);
  // Motif positions 1 and 3 come out as indices 0 and 2 into the lines passed in.
  EXPECT_EQ(cmd_SelectedItems, (std::vector<int>{0, 2}));
  EXPECT_EQ(tkGetText(text), "");
  // The lines changed under the selection: the first item no longer resolves.
  tkGetSelectedItems(list, {"vm.3.0 c"});
  // The count is 0 although "vm.3.0 c" is still among the lines: "vm.1.0 a" is resolved first,
  // fails, and ends the resolution. The results of the previous call must not survive either.
  EXPECT_EQ(cmd_N_SelectedItems, 0);
  EXPECT_NE(tkGetText(text).find("2539-001 Cannot not find the selected items\n"), std::string::npos);
}

TEST_F(TkDisplayTest, AddTextTrimsLogsAndEmpties) {
  Widget text = XmCreateText(shell_, const_cast<char*>("text"), nullptr, 0);
  XtVaSetValues(text, XmNeditMode, XmMULTI_LINE_EDIT, nullptr);
  MessageArea area;
  area.text = text;
  area.limit = 12;
  char path[] = "/tmp/xq_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The stream takes over the descriptor, so the fclose below closes both.
  area.log_file = fdopen(fd, "w");
  area.logging = 1;

  // A position of -1 appends. The calls below build on each other's text, so changing one changes
  // the expected values of all that follow.
  tkAddText(&area, "ab\ncdef\n", -1);
  EXPECT_EQ(tkGetText(text), "ab\ncdef\n");
  EXPECT_EQ(area.length, 8);
  tkAddText(&area, "gh\n", -1);  // 11: within the limit
  EXPECT_EQ(tkGetText(text), "ab\ncdef\ngh\n");
  tkAddText(&area, "ijkl\n", -1);  // 16 > 12: cut through the newline at or after offset 5
  EXPECT_EQ(tkGetText(text), "gh\nijkl\n");
  EXPECT_EQ(area.length, 8);
  tkAddText(&area, "0123456789", -1);  // no newline after offset 8: no trim
  EXPECT_EQ(tkGetText(text), "gh\nijkl\n0123456789");
  EXPECT_EQ(area.length, 18);
  // 19 > 12: "gh\n" goes (the newline at or after offset 1), then X lands at position 3.
  tkAddText(&area, "X", 3);
  EXPECT_EQ(tkGetText(text), "ijkXl\n0123456789");
  EXPECT_EQ(area.length, 16);
  // Position 0 empties the area instead of inserting at the front, so "gone" never shows there,
  // yet it still reaches the log.
  tkAddText(&area, "gone", 0);
  EXPECT_EQ(tkGetText(text), "");
  EXPECT_EQ(area.length, 0);

  // Closing flushes the buffered output, which has to happen before the file is read back.
  std::fclose(area.log_file);
  std::ifstream in(path);
  std::stringstream logged;
  logged << in.rdbuf();
  unlink(path);
  // The log keeps what was trimmed from the screen and lists the texts in call order, so X follows
  // the digits here although it was inserted before them.
  EXPECT_EQ(logged.str(), "ab\ncdef\ngh\nijkl\n0123456789Xgone");
}

TEST_F(TkDisplayTest, PrinterReachesTheMessageArea) {
  Widget text = XmCreateText(shell_, const_cast<char*>("text"), nullptr, 0);
  XtVaSetValues(text, XmNeditMode, XmMULTI_LINE_EDIT, nullptr);
  message_area.text = text;
  xq_set_output_routine(xtovlan_dprintf);
  // The percent sign arrives through an argument, so it shows that the finished text is not taken
  // as a format a second time.
  xqorva_dprintf(XQ_TEXT_NOHDR, 0, "%s done\n", "50%");
  EXPECT_EQ(tkGetText(text), "50% done\n");
  tkClearText(nullptr, &message_area, nullptr);
  EXPECT_EQ(tkGetText(text), "");
  EXPECT_EQ(message_area.length, 0);
}

// The path is relative to w and leaves out w's own name. A leading "*" matches at any depth, and a
// path that matches nothing gives null.
Widget child(Widget w, const char* path) { return XtNameToWidget(w, path); }

TEST_F(TkDisplayTest, ActionAreaButtonsAndTheSubmitLabel) {
  // The cluster must be set before the dialogue is created for the label to carry it. It is
  // cleared right after creation, ahead of the first assertion that could leave the test, so that
  // no later test inherits it.
  tkSubmitCluster = "c2";
  // A callback must be a plain function pointer, so the lambda cannot capture and needs a static
  // counter. The separate assignment resets it when the test is run repeatedly in one process.
  static int pressed = 0;
  pressed = 0;
  const ActionAreaItem rows[] = {
      {"Submit", [](Widget, XtPointer d, XtPointer) { pressed += static_cast<int>(reinterpret_cast<intptr_t>(d)); },
       reinterpret_cast<XtPointer>(5)},
      {"Cancel", nullptr, nullptr},
  };
  Widget work = tkCreate_Custom_Dialogue(shell_, "frame", rows, 2, true);
  tkSubmitCluster.clear();
  ASSERT_NE(work, nullptr);
  EXPECT_STREQ(XtName(work), "work_area");
  Widget dialog_shell = tkTopShell(work);
  ASSERT_TRUE(XmIsDialogShell(dialog_shell));
  // The widget keeps the row's name "Submit" even though its label names the cluster, so lookups
  // by path do not depend on the label.
  Widget submit = child(dialog_shell, "pane.action_area.Submit");
  ASSERT_NE(submit, nullptr);
  XmString label = nullptr;
  XtVaGetValues(submit, XmNlabelString, &label, nullptr);
  XmString want = XmStringCreateLocalized(const_cast<char*>("Submit to c2\n"));
  XmString plain = XmStringCreateLocalized(const_cast<char*>("Submit"));
  EXPECT_TRUE(XmStringCompare(label, want));
  EXPECT_FALSE(XmStringCompare(label, plain));
  XmStringFree(want);
  XmStringFree(plain);
  XmStringFree(label);
  XtCallCallbacks(submit, XmNactivateCallback, nullptr);
  EXPECT_EQ(pressed, 5);
  Widget area = child(dialog_shell, "pane.action_area");
  // No row asks to be the default button; the first one is expected to become it.
  Widget def = nullptr;
  XtVaGetValues(area, XmNdefaultButton, &def, nullptr);
  EXPECT_EQ(def, submit);
}

TEST_F(TkDisplayTest, HelpPanelWithoutCatalogueText) {
  // The client data selects the help text. With none found, the fallback sentence is treated like
  // any help text: its first line also makes the window title.
  tkHelp(nullptr, reinterpret_cast<XtPointer>(static_cast<intptr_t>(9999)), nullptr);
  Widget help = TEST_help_shell();
  ASSERT_NE(help, nullptr);
  char* title = nullptr;
  XtVaGetValues(help, XmNtitle, &title, nullptr);
  EXPECT_STREQ(title, "xqorva Help: The help panel is not available.");
  Widget text = child(help, "*text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(tkGetText(text), "The help panel is not available.");
}

TEST_F(TkDisplayTest, StringsPopupReusesOneWindow) {
  // The strings are joined as they are, without separators, so spaces and newlines must be part of
  // the pieces. The second call must replace the text and not add to it.
  tkStringsPopup({"first ", "part\n"}, "ignored", 3);
  Widget shell = TEST_details_shell();
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(tkGetText(child(shell, "*text")), "first part\n");
  tkStringsPopup({"second\n"}, "ignored", -1);
  EXPECT_EQ(TEST_details_shell(), shell);
  EXPECT_EQ(tkGetText(child(shell, "*text")), "second\n");
}

}  // namespace
