// gtest and the fixture first: the X headers define None and Status, names gtest uses.
#include "qorva_monitor/ui/testing/XqPaneFixture.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"

#include "qorva_monitor/ui/XqMachineActions.h"

#include <Xm/List.h>
#include <Xm/SelectioB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <cstring>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqSenders.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqMenuBuild.h"
#include "qorva_monitor/ui/XqReportWindow.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

using Lines = std::vector<std::string>;

// Starts each test with administrator rights, the machine lines "vm" and "vm2" and an empty sort
// memory. The tests click menu entries by widget path and then compare what reached the fakes:
// runner_.lines holds the command texts, machine_refreshes_ counts the refreshes of the list and
// timers_.pending holds the timers set.
class MachineActionsTest : public xqtest::PaneFixture {
 protected:
  void SetUp() override {
    PaneFixture::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before any widget is built.
    if (IsSkipped() || HasFatalFailure()) return;
    Is_Tovlan_Administrator = 1;
    this_user.is_admin = 1;
    build();
    set_machines({"vm", "vm2"});
    // The sort memory is a global that outlives a test. A key left by an earlier test would make
    // HostSort take the same key as repeated and ignore it.
    TEST_reset_machine_sort_memory();
  }
  // Expects exactly one open dialogue of this name. The check is not fatal and the answer is null
  // when none is open, so a test that must not go on without the dialogue asserts the pointer
  // itself.
  Widget only(const char* name) {
    std::vector<Widget> d = dialogues(name);
    EXPECT_EQ(d.size(), 1u) << name;
    return d.empty() ? nullptr : d.back();
  }
  // Recognises the delayed refresh by its interval alone, so another timer of 5000 ms would be
  // counted as well.
  int host_refreshes_later() const {
    int n = 0;
    for (const auto& t : timers_.pending) n += t.ms == 5000;
    return n;
  }
};

// Each row is clicked with both machines selected. The question must appear and no command may run
// until it is answered with yes; then one command runs for each machine, in list order.
TEST_F(MachineActionsTest, ControlsAskThenRunQvctlForEachSelectedMachine) {
  struct Case {
    const char* entry;
    const char* question;
    const char* verb;
  } cases[] = {
      {"*machine_status*Admin_Drain_Startd", "DRAIN Qorvane Startd on the selected machines. Are you sure? ",
       "drain startd"},
      {"*machine_status*Admin_Drain_Schedd", "DRAIN Qorvane Schedd on the selected machines. Are you sure? ",
       "drain schedd"},
      {"*machine_status*Admin_Drain_Daemons", "DRAIN Qorvane on the selected machines. Are you sure? ", "drain"},
      {"*machine_status*Admin_Resume_Startd", "RESUME Startd on the selected machines. Are you sure? ",
       "resume startd"},
      {"*machine_status*Admin_Resume_Daemons", "RESUME Execution on the selected machines. Are you sure? ", "resume"},
      {"*machine_status*Admin_Flush", "FLUSH Qorvane on the selected machines. Are you sure? ", "flush"},
      {"*machine_status*Admin_Suspend", "SUSPEND All Jobs on the selected machines. Are you sure? ", "suspend"},
      {"*machine_status*Admin_StartDrained", "START Qorvane DRAINED on the selected machines. Are you sure? ",
       "start drained"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The expectations below compare the whole command list and the timer count, so both must hold
    // this row's results alone.
    runner_.lines.clear();
    timers_.pending.clear();
    // List positions count from 1, so this selects "vm" and "vm2".
    select_machines({1, 2});
    click(c.entry);
    Widget verify = only("verify");
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(message_of(verify), c.question);
    // The title belongs to the dialogue's shell, which is the parent of the message box.
    char* title = nullptr;
    XtVaGetValues(XtParent(verify), XmNtitle, &title, nullptr);
    EXPECT_STREQ(title, "Admin");
    EXPECT_TRUE(runner_.lines.empty());
    answer(verify, true);
    EXPECT_EQ(runner_.lines,
              (Lines{std::string("system: qvctl -h 'vm' ") + c.verb, std::string("system: qvctl -h 'vm2' ") + c.verb}));
    EXPECT_EQ(host_refreshes_later(), 1);  // the list is read again 5 seconds later
  }
}

// Answering no runs nothing. With an empty selection the entry reports 2539-025 in the message
// area and never gets as far as the question.
TEST_F(MachineActionsTest, NoAnswerNoCommandAndNoSelectionNoQuestion) {
  select_machines({1});
  click("*machine_status*Admin_Drain_Startd");
  answer(only("verify"), false);
  EXPECT_TRUE(runner_.lines.empty());

  select_machines({});
  click("*machine_status*Admin_Drain_Startd");
  EXPECT_NE(messages().find("2539-025 No host is selected."), std::string::npos);
  EXPECT_TRUE(TEST_open_dialogues().empty());
  // reConfig without a selection reconfigures at once, without a question and without 2539-025.
  tkClearText(nullptr, &message_area, nullptr);
  // The message area was emptied first, because 2539-025 from the click before would otherwise
  // still be found there.
  click("*machine_status*Admin_reConfig");
  EXPECT_TRUE(TEST_open_dialogues().empty());
  EXPECT_EQ(messages().find("2539-025"), std::string::npos);
  // The two blanks after qvctl mark the place where the -h option stands when machines are
  // selected.
  EXPECT_EQ(runner_.lines, (Lines{"system: qvctl  reconfig"}));
}

// With Prompt at 0 the drained start runs on the click itself, while stopping all machines still
// waits for an answer. That command goes out once with -g and names no machine, although "vm2" is
// still selected.
TEST_F(MachineActionsTest, WithoutThePromptResourceControlsRunAtOnceButStartAllStillAsks) {
  Prompt = 0;
  select_machines({2});
  click("*machine_status*Admin_StartDrained");
  EXPECT_EQ(runner_.lines, (Lines{"system: qvctl -h 'vm2' start drained"}));
  runner_.lines.clear();
  click("*machine_status*Admin_StopAll");
  Widget verify = only("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(message_of(verify), "Stop ALL machines. Are you sure?");
  answer(verify, true);
  EXPECT_EQ(runner_.lines, (Lines{"system: qvctl -g stop"}));
  EXPECT_NE(messages().find("Stopping Qorvane on all Machines."), std::string::npos);
}

// Purging without a selection only reports 2539-027. With one it asks first, and then the list is
// read again directly instead of after the 5 second timer of the other controls.
TEST_F(MachineActionsTest, PurgeAndCapture) {
  click("*machine_status*Admin_PurgeSchedd");
  EXPECT_NE(messages().find("2539-027 No machines selected.  No machines will be purged."), std::string::npos);
  select_machines({1});
  click("*machine_status*Admin_PurgeSchedd");
  answer(only("verify"), true);
  EXPECT_EQ(runner_.lines, (Lines{"system: qvctl -h 'vm' purgeschedd "}));
  EXPECT_EQ(machine_refreshes_, 1);  // at once

  runner_.lines.clear();
  click("*machine_status*Admin_Capture");
  type_and_ok(only("prompt"), "a b");
  // The typed text is quoted as a whole, so the blank in "a b" does not split it into two
  // arguments.
  EXPECT_EQ(runner_.lines, (Lines{"system: qvctl -h 'vm' capture 'a b'"}));
}

// The output of qvstatus must reach the details window unchanged. Nothing is run while no machine
// is selected.
TEST_F(MachineActionsTest, DetailsPopupsAndTheirMessages) {
  runner_.answer = "Name = vm\nState = Idle\n";
  click("*machine_status*Actions_Details");
  EXPECT_NE(messages().find("2539-028 No host is selected for details."), std::string::npos);
  EXPECT_TRUE(runner_.lines.empty());
  select_machines({1});
  click("*machine_status*Actions_Details");
  EXPECT_EQ(runner_.lines, (Lines{"capture: qvstatus -l 'vm'"}));
  ASSERT_NE(TEST_details_shell(), nullptr);
  EXPECT_EQ(tkGetText(XtNameToWidget(TEST_details_shell(), "*text")), runner_.answer);

  // An empty answer from the command becomes an error message. The message area is not cleared
  // between these checks, which works because each one looks for a different message number.
  runner_.answer = "";
  click("*machine_status*Actions_Floating_Resources");
  EXPECT_NE(messages().find("2539-161 Could not get consumable floating resources."), std::string::npos);
  click("*machine_status*Actions_Adapter_Details");
  EXPECT_NE(messages().find("2539-100 Could not get adapter information for selected machines."), std::string::npos);
}

// A selection that needs a value takes effect once the value is given. An empty value or a
// cancelled prompt must leave the earlier selection in force.
TEST_F(MachineActionsTest, SelectByOperatingSystemAndShowSelection) {
  // 8 is the code of Select_All, as the table below shows, so the 9 found later can only come from
  // the answered prompt.
  HostSelectionParameters = 8;
  click("*machine_status*Select_Op_Sys");
  type_and_ok(only("prompt"), "Linux");
  EXPECT_EQ(HostSelectionParameters, 9);
  EXPECT_EQ(std::string(HostOpSysSelectionString.c_str()), "Linux");
  EXPECT_EQ(machine_refreshes_, 1);
  click("*machine_status*Select_Show");
  EXPECT_NE(messages().find("Machines with the Linux operating system are displayed"), std::string::npos);

  click("*machine_status*Select_Arch");
  type_and_ok(only("prompt"), "");
  EXPECT_NE(messages().find("2539-035 No Architecture specified. No selection performed."), std::string::npos);
  EXPECT_EQ(HostSelectionParameters, 9);  // the previous selection again
  click("*machine_status*Select_Arch");
  answer(only("prompt"), false);
  EXPECT_EQ(HostSelectionParameters, 9);

  // These entries need no value: the click alone stores the code, and Select_Show then words it.
  struct Case {
    const char* entry;
    int code;
    const char* shown;
  } cases[] = {
      {"*machine_status*Select_State_Down", 1, "All Down Machines are displayed"},
      {"*machine_status*Select_State_Drain", 5, "All Drained Machines are displayed"},
      {"*machine_status*Select_All", 8, "All Machines are displayed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Without this, the text of an earlier row would still be in the message area and could
    // satisfy the search.
    tkClearText(nullptr, &message_area, nullptr);
    click(c.entry);
    EXPECT_EQ(HostSelectionParameters, c.code);
    click("*machine_status*Select_Show");
    EXPECT_NE(messages().find(c.shown), std::string::npos);
  }
}

// Setting a key that is already current does nothing. A new comparator key is stored without
// reading the machines again, whereas 16, shown as "not sort", has to fetch them anew.
TEST_F(MachineActionsTest, SortSettersIgnoreARepeatedKeyAndNoSortRereads) {
  HostSort(9);
  EXPECT_EQ(MachineSortParametersPrimary, 9);
  HostSort(9);
  HostSort(16);
  // The calls so far were 9, 9 and 16, and the count is 1, so neither call with 9 caused a
  // refresh. The second 16 below is a repeated key and leaves the count at 1.
  EXPECT_EQ(machine_refreshes_, 1);
  HostSort(16);
  EXPECT_EQ(machine_refreshes_, 1);
  HostSort2(11);
  EXPECT_EQ(MachineSortParametersSecondary, 11);
  HostSort2(3);  // no machine comparator: traced only
  EXPECT_EQ(MachineSortParametersSecondary, 11);
  tkClearText(nullptr, &message_area, nullptr);
  click("*machine_status*Sort_Show");
  EXPECT_NE(messages().find("Machine Sort - not sort"), std::string::npos) << messages();
  EXPECT_NE(messages().find("Machine Sort - Secondary:  architecture "), std::string::npos) << messages();
}

// The window must open with the toggle of the current key already set, and a change of toggle must
// reach the sort parameters at once, without an OK.
TEST_F(MachineActionsTest, TheSortWindowStartsAtTheStartUpKeys) {
  click("*machine_status*Sort_Set");
  Widget name = XtNameToWidget(toplevel, "*hostsort*form.input.by_Name");
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(XmToggleButtonGetState(name));
  EXPECT_EQ(label(name), "Sort by Name");
  Widget idle = XtNameToWidget(XtParent(name), "by_Idle");
  ASSERT_NE(idle, nullptr);
  // The last True asks for notification. Without it the toggle would only change its look and the
  // value-changed callback that sets the key would not run.
  XmToggleButtonSetState(idle, True, True);
  EXPECT_EQ(MachineSortParametersPrimary, 10);
}

// A sort window is as large as its two groups: every toggle lies inside the shell, so each can
// be seen and clicked (the shell once stayed the size of its action area alone).
TEST_F(MachineActionsTest, TheSortWindowsHoldEveryToggle) {
  for (const char* pane : {"job_status", "machine_status"}) {
    SCOPED_TRACE(pane);
    // Both panes name their entry Sort_Set, so the pane's name in the path decides which window
    // opens.
    click((std::string("*") + pane + "*Sort_Set").c_str());
    xqtest::run_idle();
    Widget shell = XtNameToWidget(toplevel, std::strcmp(pane, "job_status") == 0 ? "*jobsort" : "*hostsort");
    ASSERT_NE(shell, nullptr);
    Dimension width = 0, height = 0;
    XtVaGetValues(shell, XmNwidth, &width, XmNheight, &height, nullptr);
    Position sx = 0, sy = 0;
    // Shell and toggles are both converted to root window coordinates. Their difference is the
    // toggle's offset inside the shell, however deeply the toggle is nested.
    XtTranslateCoords(shell, 0, 0, &sx, &sy);
    int toggles = 0;
    WidgetList forms = nullptr;
    Cardinal n = 0;
    // The children array belongs to the widget: it is only read here and must not be freed.
    XtVaGetValues(XtNameToWidget(shell, "*work_area"), XmNchildren, &forms, XmNnumChildren, &n, nullptr);
    ASSERT_EQ(n, 2u) << "the primary and the secondary group";
    for (Cardinal f = 0; f < n; ++f) {
      Widget radio = XtNameToWidget(forms[f], "input");
      ASSERT_NE(radio, nullptr);
      WidgetList kids = nullptr;
      Cardinal k = 0;
      XtVaGetValues(radio, XmNchildren, &kids, XmNnumChildren, &k, nullptr);
      for (Cardinal i = 0; i < k; ++i) {
        Position x = 0, y = 0;
        XtTranslateCoords(kids[i], 0, 0, &x, &y);
        Dimension w = 0, h = 0;
        XtVaGetValues(kids[i], XmNwidth, &w, XmNheight, &h, nullptr);
        // The offset plus the toggle's own size must fit. A toggle that starts 30 pixels from the
        // left and is 80 wide needs a shell at least 110 wide.
        EXPECT_LE(x - sx + w, width) << XtName(kids[i]) << " of group " << f;
        EXPECT_LE(y - sy + h, height) << XtName(kids[i]) << " of group " << f;
        ++toggles;
      }
    }
    // Guards against an empty pass: with no toggles in the groups the loops would check nothing.
    EXPECT_GE(toggles, 20) << "both groups hold their toggles";
  }
}

// The words typed into the user field become separately quoted arguments of a single qvfs command:
// "alice bob" gives -u 'alice' 'bob'.
TEST_F(MachineActionsTest, FairShareUserAndGroupSelection) {
  runner_.answer = "share line\n";
  click("*machine_status*Admin_FairShare_Show_ShowUG");
  Widget users = XtNameToWidget(toplevel, "*fss*Users");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(label(users), "For these Users");
  // The label and its input field are children of the same parent, so the field is reached by
  // going up from the label.
  Widget input = XtNameToWidget(XtParent(users), "input");
  XmTextFieldSetString(input, const_cast<char*>("alice bob"));
  XtCallCallbacks(XtNameToWidget(toplevel, "*fss*action_area.Ok"), XmNactivateCallback, nullptr);
  // Fatal on purpose, since the next line indexes the list.
  ASSERT_EQ(runner_.lines.size(), 1u);
  EXPECT_EQ(runner_.lines[0], "capture: qvfs  -u 'alice' 'bob'");
}

// Unlike the qvctl controls, a user option runs once, with all selected machines as arguments. The
// output file is appended as a quoted redirection.
TEST_F(MachineActionsTest, UserOptionWithAFileOutput) {
  UserMachineOptions[1] = {true, "uptime", true, "/tmp/out"};
  select_machines({1, 2});
  // The client data is the option number counted from 1, so 2 reads index 1 of UserMachineOptions.
  UserMachineEntry(nullptr, reinterpret_cast<XtPointer>(2), nullptr);
  EXPECT_EQ(runner_.lines, (Lines{"system: uptime 'vm' 'vm2' 2>&1 > '/tmp/out' "}));
  // The options are a global table; emptying the slot keeps this option out of later tests.
  UserMachineOptions[1] = {};
}

// Tabs separate words as blanks do, and a repeated word is dropped while the first order is kept:
// small, big, small, x becomes small, big, x. Text of blanks alone gives no words.
TEST(XqWords, BlankSeparatedWordsEachOnce) {
  std::vector<string> words = xq_words("  small  big small\tx ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_STREQ(words[0].c_str(), "small");
  EXPECT_STREQ(words[1].c_str(), "big");
  EXPECT_STREQ(words[2].c_str(), "x");
  EXPECT_TRUE(xq_words("   ").empty());
}

}  // namespace

namespace {

// XmTextFieldGetString returns an allocated copy that the caller must free, so the text is moved
// into a std::string first.
std::string field_text(Widget field) {
  char* v = XmTextFieldGetString(field);
  std::string out = v ? v : "";
  XtFree(v);
  return out;
}

// Builds the list type that tkShowClassDialogue takes; its string elements are made from plain C
// strings.
std::vector<string> classes(std::initializer_list<const char*> names) {
  std::vector<string> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

// Reads the choices as displayed. The item table belongs to the list widget and stays untouched,
// while each text from XmStringGetLtoR is allocated and has to be freed.
std::vector<std::string> list_items(Widget box) {
  Widget list = XmSelectionBoxGetChild(box, XmDIALOG_LIST);
  XmStringTable items = nullptr;
  int count = 0;
  XtVaGetValues(list, XmNitems, &items, XmNitemCount, &count, nullptr);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    char* t = nullptr;
    XmStringGetLtoR(items[i], const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &t);
    out.emplace_back(t ? t : "");
    XtFree(t);
  }
  return out;
}

// Positions count from 1. The True runs the list's selection callback, so the box learns of the
// choice as it would from a click.
void highlight(Widget box, int position) {
  XmListSelectPos(XmSelectionBoxGetChild(box, XmDIALOG_LIST), position, True);
}

// Calls the Apply callbacks directly with only the reason filled in, so a handler cannot take the
// chosen class from the callback data.
void apply(Widget box) {
  XmSelectionBoxCallbackStruct cbs{};
  cbs.reason = XmCR_APPLY;
  XtCallCallbacks(box, XmNapplyCallback, &cbs);
}

// Passes the found classes in directly, so no lookup takes place. The list keeps the first of each
// duplicate: No_Class, small, No_Class is shown as No_Class at position 1 and small at position 2.
TEST_F(MachineActionsTest, ClassDialogueCollectsClassesAndDrainsThem) {
  tkShowClassDialogue(toplevel, 115, classes({"vm"}), classes({"No_Class", "small", "No_Class"}), 0);
  Widget box = only("class_drain");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(list_items(box), (Lines{"No_Class", "small"}));  // duplicates dropped
  Widget collected = XtNameToWidget(box, "*Text_Append");
  ASSERT_NE(collected, nullptr);
  highlight(box, 2);
  apply(box);
  // Each collected class is followed by a blank, which separates it from the next one.
  EXPECT_EQ(field_text(collected), "small ");
  apply(box);  // the same class again: refused
  EXPECT_NE(messages().find("The selected class small is already in the list.  The selection is ignored."),
            std::string::npos);
  EXPECT_EQ(field_text(collected), "small ");
  highlight(box, 1);
  // OK also takes the class highlighted at that moment. Here small was collected by Apply and
  // No_Class is only highlighted, yet both reach the command, in that order.
  answer(box, true);
  EXPECT_EQ(runner_.lines, (Lines{"system: qvctl -h 'vm' drain startd 'small' 'No_Class'"}));
  EXPECT_TRUE(dialogues("class_drain").empty());
}

// All ignores the collected classes and sends the word allclasses, once for each machine. With no
// classes found, rc decides: -1 gives the error message, 0 the information dialogue.
TEST_F(MachineActionsTest, ClassDialogueAllClassesAndTheEmptyCases) {
  tkShowClassDialogue(toplevel, 116, classes({"vm", "vm2"}), classes({"small"}), 0);
  Widget box = only("class_resume");
  ASSERT_NE(box, nullptr);
  Widget all = XtNameToWidget(box, "*all_classes");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(label(all), "All");
  XtCallCallbacks(all, XmNactivateCallback, nullptr);
  EXPECT_EQ(runner_.lines, (Lines{"system: qvctl -h 'vm' resume startd 'allclasses'",
                                  "system: qvctl -h 'vm2' resume startd 'allclasses'"}));
  EXPECT_TRUE(dialogues("class_resume").empty());

  tkShowClassDialogue(toplevel, 115, classes({"vm"}), {}, -1);
  EXPECT_NE(messages().find("2539-120 Could not get classes for Drain Startd By Class."), std::string::npos)
      << messages();
  Widget info = XtNameToWidget(toplevel, "*class_select");
  EXPECT_EQ(info, nullptr);
  tkShowClassDialogue(toplevel, 116, classes({"vm"}), {}, 0);
  info = XtNameToWidget(toplevel, "*class_select");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(message_of(info), "There are no drained or draining classes for the selected machines.");
  // Nothing has closed the information dialogue, so its shell is destroyed here and takes the box
  // with it.
  XtDestroyWidget(XtParent(info));
}

}  // namespace

namespace {

// These entries pass the command's output on as it is, so even a refusal by qvfs appears in the
// details window like a normal answer.
TEST_F(MachineActionsTest, ReportEntriesShowAndAskThroughTheToolkitsDialogues) {
  runner_.answer = "Qorva_master  1.0.0\nQorva_startd  1.0.0\n";
  select_machines({1});
  click("*machine_status*Admin_Version");
  ASSERT_EQ(runner_.lines.size(), 1u);
  EXPECT_NE(runner_.lines[0].find("version"), std::string::npos) << runner_.lines[0];
  ASSERT_NE(TEST_details_shell(), nullptr);
  EXPECT_EQ(tkGetText(XtNameToWidget(TEST_details_shell(), "*text")), runner_.answer);

  runner_.lines.clear();
  runner_.answer = "qvfs: 2512-xxx refused\n";
  click("*machine_status*Admin_FairShare_Show_ShowALL");
  EXPECT_EQ(runner_.lines, (Lines{"capture: qvfs "}));
  EXPECT_EQ(tkGetText(XtNameToWidget(TEST_details_shell(), "*text")), runner_.answer);

  runner_.lines.clear();
  click("*machine_status*Admin_Collect");
  Widget prompt = only("prompt");
  ASSERT_NE(prompt, nullptr);
  char* title = nullptr;
  XtVaGetValues(XtParent(prompt), XmNtitle, &title, nullptr);
  EXPECT_STREQ(title, "Collect Account Data");
  type_and_ok(prompt, "/tmp/acct dir");
  // The directory is quoted as a whole, which keeps the blank in "/tmp/acct dir" inside one
  // argument.
  EXPECT_EQ(runner_.lines, (Lines{"system: qvacctmrg -h 'vm' -d '/tmp/acct dir'"}));
}

}  // namespace

namespace {

// The report window is a top-level shell of its own; opening it again answers that shell.
Widget report_input(const char* field) {
  // The field's name is that of its label, and the input is the label's sibling. An unknown name
  // must give null before XtParent is called on it.
  Widget label = XtNameToWidget(tkCreate_Report_Window(), (std::string("*work_area*") + field).c_str());
  return label ? XtNameToWidget(XtParent(label), "input") : nullptr;
}

TEST_F(MachineActionsTest, ReportWindowHandsItsFieldsToTheReport) {
  click("*machine_status*Admin_Report");
  // The window keeps its fields between uses: start from empty ones.
  for (const char* f : {"User", "Class", "QorvaGroup", "UnixGroup", "Host", "Jobid", "Type", "Section", "Start", "End",
                        "StartTo", "EndTo", "Input", "Output"}) {
    Widget input = report_input(f);
    ASSERT_NE(input, nullptr) << f;
    XmTextFieldSetString(input, const_cast<char*>(""));
  }
  Widget user = report_input("User");
  EXPECT_EQ(label(XtNameToWidget(XtParent(user), "User")), "User ID");
  XmTextFieldSetString(user, const_cast<char*>("alice"));
  XmTextFieldSetString(report_input("Start"), const_cast<char*>("01/01/2027"));
  Widget longForm = XtNameToWidget(tkCreate_Report_Window(), "*radioform*Long");
  ASSERT_NE(longForm, nullptr);
  // Notification is requested so that the toggle's callbacks run as after a click.
  XmToggleButtonSetState(longForm, True, True);
  XtCallCallbacks(XtNameToWidget(tkCreate_Report_Window(), "*action_area.OK"), XmNactivateCallback, nullptr);
  // Long gives -l, Start gives -s and User gives -u. Empty fields add no option but leave their
  // blanks behind, four before -u and nine at the end, so the comparison depends on the exact
  // spacing.
  EXPECT_EQ(runner_.lines, (Lines{"system: qvsummary -l -s '01/01/2027'    -u 'alice'" + std::string(9, ' ')}));
}

// A refused word keeps the choices box open with an error inside it and leaves the field as it
// was. Only a word from the choices, here week, sets the field and closes the box.
TEST_F(MachineActionsTest, ReportChoicesRefuseAWordThatIsNoChoice) {
  click("*machine_status*Admin_Report");
  Widget section = report_input("Section");
  ASSERT_NE(section, nullptr);
  XmTextFieldSetString(section, const_cast<char*>(""));
  Widget choices = XtNameToWidget(XtParent(section), "choices");
  ASSERT_NE(choices, nullptr);
  XtCallCallbacks(choices, XmNactivateCallback, nullptr);
  Widget box = only("section_type");
  ASSERT_NE(box, nullptr);
  type_and_ok(box, "weekly");
  Widget error = XtNameToWidget(box, "*error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(message_of(error), "2539-007 Not a valid selection.  Field is not set.");
  EXPECT_EQ(field_text(section), "");
  type_and_ok(box, "week");
  EXPECT_EQ(field_text(section), "week");
  EXPECT_TRUE(dialogues("section_type").empty());
  // Nothing typed: the field keeps its text and no error shows.
  XtCallCallbacks(choices, XmNactivateCallback, nullptr);
  box = only("section_type");
  ASSERT_NE(box, nullptr);
  type_and_ok(box, "");
  EXPECT_EQ(field_text(section), "week");
  EXPECT_EQ(XtNameToWidget(box, "*error"), nullptr);
  // Destroying the shell, the parent of the box, removes both.
  for (Widget d : dialogues("section_type")) XtDestroyWidget(XtParent(d));
}

}  // namespace
