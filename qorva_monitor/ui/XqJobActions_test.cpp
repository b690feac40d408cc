// gtest and the fixture first: the X headers define None and Status, names gtest uses.
#include "qorva_monitor/ui/testing/XqPaneFixture.h"

#include "qorva_monitor/ui/XqJobActions.h"

#include <Xm/List.h>
#include <Xm/SelectioB.h>
#include <Xm/Text.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqFormat.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qorva_monitor/core/XqSenders.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqSortWindows.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qvapi/api/DataHandles.h"
#include "qvapi/model/Reservation.h"

namespace {

using Lines = std::vector<std::string>;

// Each test drives the built panes the way a user would: select_jobs picks rows by one-based
// position, click fires a menu entry by its resource path, and answer or type_and_ok closes the
// dialogue that opened. The results are read back from runner_.lines (the commands, prefixed by
// how they were run), messages() and job_refreshes_. With the rows set up here, position 1 is
// vm.1, 2 is vm.3 and 3 is vm.4.
class JobActionsTest : public xqtest::PaneFixture {
 protected:
  void SetUp() override {
    PaneFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here; otherwise build() would go on without what the base was to prepare.
    if (IsSkipped() || HasFatalFailure()) return;
    build();
    // vm.1 and vm.4 are the user's, vm.3 another user's.
    set_jobs({{"vm", 1, "qvtest", 50}, {"vm", 3, "qvtest2", 70}, {"vm", 4, "qvtest", 60}});
    // The sort memory is global and JobSort ignores a code equal to the last one applied, so a
    // code left by an earlier test would turn the same sort here into a no-op.
    TEST_reset_job_sort_memory();
  }
  Widget only(const char* name) {
    std::vector<Widget> d = dialogues(name);
    // This check is not fatal, so a caller gets null when nothing is open and the last dialogue
    // when several are; callers that go on to use the widget directly assert on it first.
    EXPECT_EQ(d.size(), 1u) << name;
    return d.empty() ? nullptr : d.back();
  }
  // The refreshes scheduled by the actions, in milliseconds.
  std::vector<int> later() const {
    // The pending timers are only read, not consumed, so refreshes from several actions in one
    // test add up in the result.
    std::vector<int> out;
    for (const auto& t : timers_.pending) out.push_back(t.ms);
    return out;
  }
};

TEST_F(JobActionsTest, CancelAsksAndOnlyYesSendsTheCommand) {
  select_jobs({1});
  click("*job_status*Actions_Cancel");
  Widget verify = only("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(message_of(verify), "Cancel selected jobs. Are you sure?");
  // The No leg comes first and must leave no dialogue, command or timer behind, because the Yes
  // leg then expects exactly one "verify" and compares the whole list of commands.
  answer(verify, false);
  EXPECT_TRUE(runner_.lines.empty());
  EXPECT_TRUE(dialogues("verify").empty());
  EXPECT_TRUE(later().empty());

  click("*job_status*Actions_Cancel");
  answer(only("verify"), true);
  // Lines are compared exactly, spaces included. The double space is where an option would stand:
  // a plain hold gives "qvhold  'vm.4.0'", a release "qvhold -r 'vm.4.0'".
  EXPECT_EQ(runner_.lines, (Lines{"system: qvcancel  'vm.1.0'"}));
  EXPECT_EQ(later(), (std::vector<int>{1000}));  // the list is rebuilt a second later
}

TEST_F(JobActionsTest, WithoutThePromptResourceCancelAsksNothing) {
  Prompt = 0;
  // Rows 1 and 3 are both the user's own, so both ids pass the ownership check and share one
  // command line, each quoted by itself.
  select_jobs({1, 3});
  click("*job_status*Actions_Cancel");
  EXPECT_TRUE(dialogues("verify").empty());
  EXPECT_EQ(runner_.lines, (Lines{"system: qvcancel  'vm.1.0' 'vm.4.0'"}));
}

TEST_F(JobActionsTest, AnotherUsersJobIsRefusedAndNothingRuns) {
  // Row 2 is vm.3, owned by qvtest2. The question still appears, since a row is selected;
  // ownership is judged only after Yes, and with no id left the command is dropped.
  select_jobs({2});
  click("*job_status*Actions_Cancel");
  answer(only("verify"), true);
  EXPECT_TRUE(runner_.lines.empty());
  std::string shown = messages();
  EXPECT_NE(shown.find("2539-052"), std::string::npos) << shown;
  EXPECT_NE(shown.find("2539-081"), std::string::npos) << shown;
  EXPECT_NE(shown.find("2539-083 No valid jobs selected.  Command not sent"), std::string::npos) << shown;
}

TEST_F(JobActionsTest, NoSelectionPrints2539009AndAsksNothing) {
  // The entries differ in what they would do next (ask, prompt for a value, or show details), so
  // together they show that the empty selection is caught before any of these steps.
  for (const char* entry : {"*job_status*Actions_Cancel", "*job_status*Actions_Hold", "*job_status*Actions_Priority",
                            "*job_status*Actions_Details", "*job_status*Actions_Modify_ConsCpus"}) {
    SCOPED_TRACE(entry);
    // Without clearing, the 2539-009 printed for the previous entry would satisfy the search for
    // this one.
    tkClearText(nullptr, &message_area, nullptr);
    click(entry);
    EXPECT_NE(messages().find("2539-009 No jobs are selected."), std::string::npos);
    EXPECT_TRUE(TEST_open_dialogues().empty());
  }
  EXPECT_TRUE(runner_.lines.empty());
}

TEST_F(JobActionsTest, AnAnswerAfterARefreshActsOnTheJobsThatWereSelected) {
  // The selection has to be remembered as jobs, not as row numbers. Row 1 is vm.1 at the click but
  // vm.4 after the refresh, so reading the rows again at Yes would cancel vm.4.
  select_jobs({1});  // vm.1
  click("*job_status*Actions_Cancel");
  // A refresh comes in while the question is open: new order, vm.1 now last.
  set_jobs({{"vm", 4, "qvtest", 60}, {"vm", 5, "qvtest", 60}, {"vm", 1, "qvtest", 50}});
  answer(only("verify"), true);
  EXPECT_EQ(runner_.lines, (Lines{"system: qvcancel  'vm.1.0'"}));
}

TEST_F(JobActionsTest, HoldReleaseAndSystemHold) {
  Is_Tovlan_Administrator = 1;
  this_user.is_admin = 1;
  struct Case {
    const char* entry;
    const char* question;
    const char* line;
  } cases[] = {
      {"*job_status*Actions_Hold", "Place selected jobs in HOLD.  Are you sure?", "system: qvhold  'vm.4.0'"},
      {"*job_status*Actions_Release", "Release selected jobs from HOLD.  Are you sure?", "system: qvhold -r 'vm.4.0'"},
      {"*job_status*Admin_Set_SysHold", "Place selected jobs in System HOLD.  Are you sure?",
       "system: qvhold -s 'vm.4.0'"},
  };
  // The Admin menu was built for a user who is not an administrator; the entry itself works.
  XtSetSensitive(XtParent(XtParent(find("*job_status*Admin_Set_SysHold"))), True);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The runner keeps adding to its lines and the check compares the whole list, so without this
    // the second case would find two commands.
    runner_.lines.clear();
    select_jobs({3});
    click(c.entry);
    Widget verify = only("verify");
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(message_of(verify), c.question);
    answer(verify, true);
    EXPECT_EQ(runner_.lines, (Lines{c.line}));
  }
}

// A leading sign decides the form of the command: "+5" and "-3" are passed as they stand, while
// the unsigned "70" goes behind -p.
TEST_F(JobActionsTest, PriorityAsksThenPassesTheValueAsOneWord) {
  struct Case {
    const char* typed;
    const char* line;
  } cases[] = {
      {"+5", "system: qvprio '+5' 'vm.4.0'"},
      {"-3", "system: qvprio '-3' 'vm.4.0'"},
      {"70", "system: qvprio -p '70' 'vm.4.0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    runner_.lines.clear();
    select_jobs({3});
    click("*job_status*Actions_Priority");
    Widget verify = only("verify");
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(message_of(verify), "Change priority on selected jobs?");
    answer(verify, true);
    // The value is asked for only once the question has been answered with Yes, so the two
    // dialogues come one after the other and "prompt" does not exist before this point.
    Widget prompt = only("prompt");
    ASSERT_NE(prompt, nullptr);
    type_and_ok(prompt, c.typed);
    EXPECT_EQ(runner_.lines, (Lines{c.line}));
    EXPECT_TRUE(dialogues("prompt").empty());
  }
}

// The typed text is quoted for the shell, so it stays one word whatever it contains. In 'a b;touch
// x' neither the blank nor the semicolon takes effect. A quote inside the text closes the string,
// adds an escaped quote and reopens it: it's becomes 'it'\''s' (the backslash is doubled in the
// C++ literal). No question comes first here; the click leads straight to the prompt.
TEST_F(JobActionsTest, ModifyPutsTheTypedValueOnTheLineAsOneArgument) {
  struct Case {
    const char* entry;
    const char* typed;
    const char* line;
  } cases[] = {
      {"*job_status*Actions_Modify_ConsCpus", "2", "system: qvmodify -c '2' 'vm.1.0'"},
      {"*job_status*Actions_Modify_ConsMemory", "512", "system: qvmodify -m '512' 'vm.1.0'"},
      {"*job_status*Actions_Modify_Class", "a b;touch x", "system: qvmodify -C 'a b;touch x' 'vm.1.0'"},
      {"*job_status*Actions_Modify_Account", "it's", "system: qvmodify -a 'it'\\''s' 'vm.1.0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    runner_.lines.clear();
    select_jobs({1});
    click(c.entry);
    Widget prompt = only("prompt");
    ASSERT_NE(prompt, nullptr);
    type_and_ok(prompt, c.typed);
    EXPECT_EQ(runner_.lines, (Lines{c.line}));
  }
  // The loop clears the commands but not the timers, so the four cases leave four refreshes of
  // 1000 ms.
  EXPECT_EQ(later(), (std::vector<int>(4, 1000)));
}

TEST_F(JobActionsTest, OneJobPreemptionControlsRefuseTwoSelectedJobs) {
  Is_Tovlan_Administrator = 1;
  this_user.is_admin = 1;
  select_jobs({1, 3});
  // The callback is called directly with the code 5 packed into the client data pointer, as the
  // menu would pass it. Two selected jobs must be refused before the question, hence no dialogue
  // as well as no command.
  JobModify(nullptr, reinterpret_cast<XtPointer>(5), nullptr);
  EXPECT_NE(messages().find("2539-199 More than one job is selected."), std::string::npos);
  EXPECT_TRUE(TEST_open_dialogues().empty());
  EXPECT_TRUE(runner_.lines.empty());

  select_jobs({1});
  JobModify(nullptr, reinterpret_cast<XtPointer>(5), nullptr);
  Widget verify = only("verify");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(message_of(verify), "Prevent preemption of selected job.  Are you sure?");
  answer(verify, true);
  EXPECT_EQ(runner_.lines, (Lines{"system: qvmodify -p nopreempt 'vm.1.0'"}));
}

TEST_F(JobActionsTest, DetailsShowWhatTheCommandPrintedAndDoubleClickDoesTheSame) {
  runner_.answer = "===== Job Step vm.4.0 =====\n        Job Step Id: vm.4.0\n";
  select_jobs({3});
  click("*job_status*Actions_Details");
  // Details go through the capturing way of running a command, because the window shows its
  // output; runner_.answer is the text handed back as that output.
  EXPECT_EQ(runner_.lines, (Lines{"capture: qvq -l  'vm.4.0'"}));
  ASSERT_NE(TEST_details_shell(), nullptr);
  EXPECT_EQ(tkGetText(XtNameToWidget(TEST_details_shell(), "*text")), runner_.answer);

  runner_.lines.clear();
  runner_.answer = "other\n";
  // The struct is zeroed and then given the reason Motif uses for a double click, so the list's
  // own callback chain is exercised rather than the action function alone.
  XmListCallbackStruct cbs{};
  cbs.reason = XmCR_DEFAULT_ACTION;
  XtCallCallbacks(job_status, XmNdefaultActionCallback, &cbs);
  EXPECT_EQ(runner_.lines.size(), 1u);
  EXPECT_EQ(tkGetText(XtNameToWidget(TEST_details_shell(), "*text")), "other\n");

  // Empty output counts as a failure: the user gets 2539-010 in the message area.
  runner_.answer = "";
  click("*job_status*Actions_Details");
  EXPECT_NE(messages().find("2539-010 Could not get details for selected jobs."), std::string::npos);
}

TEST_F(JobActionsTest, SelectByUserKeepsThePreviousFilterOnABadAnswer) {
  // The filter code changes as soon as the entry is clicked, before any text is typed (9 becomes 2
  // here). That is why a refused or cancelled prompt has to bring the previous code back.
  JobSelectionParameters = 9;
  click("*job_status*Select_User_Jobs");
  EXPECT_EQ(JobSelectionParameters, 2);
  type_and_ok(only("prompt"), "qvtest2");
  EXPECT_EQ(std::string(JobUserSelectionString.c_str()), "qvtest2");
  EXPECT_EQ(job_refreshes_, 1);
  click("*job_status*Select_Show");
  EXPECT_NE(messages().find("Show all jobs owned by qvtest2."), std::string::npos) << messages();

  // "(" fails as a pattern and prints two messages, the pattern error 2539-087 and 2539-014. An
  // empty answer prints only 2539-015, so its second expectation repeats the first.
  struct Case {
    const char* typed;
    const char* message;
    const char* also;
  } cases[] = {
      {"(", "2539-014 The selection parameter was not changed.", "2539-087"},
      {"", "2539-015 No user specified. No selection performed.", "2539-015"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    tkClearText(nullptr, &message_area, nullptr);
    JobSelectionParameters = 9;
    click("*job_status*Select_User_Running");
    type_and_ok(only("prompt"), c.typed);
    EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
    EXPECT_NE(messages().find(c.also), std::string::npos) << messages();
    EXPECT_EQ(JobSelectionParameters, 9);
    EXPECT_EQ(std::string(JobUserSelectionString.c_str()), "qvtest2");
    // The count is still the one refresh from the good answer above; a refused answer must not
    // fetch the list again.
    EXPECT_EQ(job_refreshes_, 1);
  }
}

TEST_F(JobActionsTest, ABadMachinePatternKeepsTheFilterAndTheMachineText) {
  // The machine text is a global that outlives the test, so it is saved here and put back at the
  // end. The checks in between are not fatal, so a failing one does not skip the restore.
  const string saved = JobHostSelectionString;
  JobSelectionParameters = 9;
  JobHostSelectionString = "vm";
  click("*job_status*Select_Machines_Running");
  EXPECT_EQ(JobSelectionParameters, 3);
  type_and_ok(only("prompt"), "(");
  EXPECT_NE(messages().find("2539-014 The selection parameter was not changed."), std::string::npos) << messages();
  EXPECT_EQ(JobSelectionParameters, 9);
  EXPECT_EQ(std::string(JobHostSelectionString.c_str()), "vm");
  EXPECT_EQ(job_refreshes_, 0);
  JobHostSelectionString = saved;
}

TEST_F(JobActionsTest, CancellingASelectionPromptRestoresThePreviousFilter) {
  JobSelectionParameters = 8;
  click("*job_status*Select_Machines_All");
  EXPECT_EQ(JobSelectionParameters, 5);
  // Answering false cancels the prompt. The filter returns from 5 to 8 and, since what the list
  // shows has not changed, no refresh is made.
  answer(only("prompt"), false);
  EXPECT_EQ(JobSelectionParameters, 8);
  EXPECT_EQ(job_refreshes_, 0);
  click("*job_status*Select_All_Running");  // needs no text
  EXPECT_EQ(JobSelectionParameters, 7);
  EXPECT_EQ(job_refreshes_, 1);
  EXPECT_TRUE(TEST_open_dialogues().empty());
}

TEST_F(JobActionsTest, SelectByJobId) {
  click("*job_status*Select_Job_Id");
  // vm.2.0 is not among the jobs in the list, yet it is accepted: the id is stored as the filter
  // for the next fetch and not looked up in the current rows.
  type_and_ok(only("prompt"), "vm.2.0");
  EXPECT_EQ(std::string(JobSelectionString.c_str()), "vm.2.0");
  EXPECT_EQ(JobSelectionParameters, 6);
  EXPECT_EQ(job_refreshes_, 1);
  JobSelectionParameters = 9;
  click("*job_status*Select_Job_Id");
  type_and_ok(only("prompt"), "");
  EXPECT_NE(messages().find("2539-017 No job specified. No selection performed."), std::string::npos);
  EXPECT_EQ(JobSelectionParameters, 9);
}

TEST_F(JobActionsTest, SortByPriorityAndShowSort) {
  click("*job_status*Sort_Set");
  Widget primary = XtNameToWidget(toplevel, "*jobsort*JobSortPrimary");
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(label(primary), "Primary Sort");
  Widget owner = XtNameToWidget(toplevel, "*jobsort*form.input.by_Name");
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(XmToggleButtonGetState(owner));  // job_sort's default, owner
  // The primary group is the first form of the work area.
  Widget by_priority = XtNameToWidget(XtParent(owner), "by_Priority");
  ASSERT_NE(by_priority, nullptr);
  EXPECT_EQ(label(by_priority), "Sort by Priority");
  // The rows start out of priority order (50, 70, 60).
  ASSERT_GT(cmdJobPriorityCompare(cmd_ProcList[1].get(), cmd_ProcList[2].get()), 0);
  // The last argument makes Motif call the value-changed callbacks, as a mouse click would. With
  // False the button would only look pressed and nothing would be sorted.
  XmToggleButtonSetState(by_priority, True, True);
  // The size is fatal because the row checks that follow index the list; fewer rows would let the
  // loop pass without comparing anything.
  ASSERT_EQ(cmd_ProcList.size(), 3u);
  for (size_t i = 0; i + 1 < cmd_ProcList.size(); ++i)
    EXPECT_LE(cmdJobPriorityCompare(cmd_ProcList[i].get(), cmd_ProcList[i + 1].get()), 0) << i;
  // The pane shows the new order.
  XmStringTable items = nullptr;
  // The item table returned here still belongs to the list widget and must not be freed, whereas
  // the text taken from its first item is a copy the caller has to release with XtFree.
  XtVaGetValues(job_status, XmNitems, &items, nullptr);
  char* first = nullptr;
  XmStringGetLtoR(items[0], const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &first);
  EXPECT_EQ(std::string(first), std::string(cmd_ProcStrings[0].c_str()));
  XtFree(first);
  // Sorting by priority only rearranges the rows already held, so no query is made.
  EXPECT_EQ(job_refreshes_, 0);
  click("*job_status*Sort_Show");
  EXPECT_NE(messages().find("Job Sort - Primary:  priority"), std::string::npos) << messages();

  // The same key again does nothing; dispatch order refetches the list.
  const int first_job = cmd_ProcList[0]->job_number;
  // The order is now 50, 60, 70. Raising the first job to 99 would send it to the end if the rows
  // were sorted again, so its staying first proves that the repeated code 5 was ignored.
  cmd_ProcList[0]->prio = 99;
  JobSort(5);
  EXPECT_EQ(cmd_ProcList[0]->job_number, first_job);
  JobSort(18);
  EXPECT_EQ(job_refreshes_, 1);
  // Each side has its own memory: 18 was just applied as the primary key, but it is new to the
  // secondary side and so fetches the list a second time.
  JobSort2(18);
  EXPECT_EQ(job_refreshes_, 2);
}

// The same code can read differently on each side: 16 as primary gives "no sort" without the word
// Primary, as secondary it keeps the label. -1, the value of a side not yet set, is shown as
// "none", and an unknown code is printed by its number.
TEST_F(JobActionsTest, ShowSortLines) {
  struct Case {
    int primary, secondary;
    const char* first;
    const char* second;
  } cases[] = {
      {0, 16, "Job Sort - Primary:  job owner", "Job Sort - Secondary:  no sort"},
      {16, -1, "Job Sort - no sort", "Job Sort - Secondary:  none"},
      {18, 13, "Job Sort - Primary:  dispatch order", "Job Sort - Secondary:  running machine"},
      {7, 99, "Job Sort - Primary:  unknown 7", "Job Sort - Secondary:  unknown 99"},
  };
  for (const Case& c : cases) {
    tkClearText(nullptr, &message_area, nullptr);
    xq_show_job_sort(c.primary, c.secondary);
    std::string shown = messages();
    // The newline is part of the search so that the wanted text must end the line; a longer name
    // starting the same way would not match.
    EXPECT_NE(shown.find(std::string(c.first) + "\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string(c.second) + "\n"), std::string::npos) << shown;
    EXPECT_LT(shown.find(c.first), shown.find(c.second));
  }
}

TEST_F(JobActionsTest, UserOptionRunsItsCommandInAWindowWithTheSelectedIds) {
  UserJobOptions[0] = {true, "echo picked", true, "window"};
  select_jobs({1});
  // Option numbers start at 1 and the table at 0, so argument 1 runs UserJobOptions[0]. The
  // selected ids are quoted after the command, and 2>&1 sends its error output to the same window.
  UserJobEntry(nullptr, reinterpret_cast<XtPointer>(1), nullptr);
  EXPECT_EQ(runner_.lines, (Lines{"window: echo picked 'vm.1.0' 2>&1 "}));
  UserJobOptions[0] = {};
}

TEST_F(JobActionsTest, CheckpointRunsQvckptPerStepAndRefreshesLater) {
  select_jobs({1, 3});
  // Checkpointing is off in this configuration (the entry is greyed); the action itself runs.
  JobCkpt(nullptr, reinterpret_cast<XtPointer>(2), nullptr);
  // Unlike cancel or hold, which put the ids on one line, checkpointing starts one command per
  // job. Both still share a single refresh, seven seconds later.
  EXPECT_EQ(runner_.lines, (Lines{"system: qvckpt -k 'vm.1.0'", "system: qvckpt -k 'vm.4.0'"}));
  EXPECT_EQ(later(), (std::vector<int>{7000}));
}

}  // namespace

namespace {

// A reservation query that fails at a chosen step.
class FailingReservations : public XqQuerySource {
 public:
  QV_ELEMENT query(int kind) override {
    // The kind is recorded before the failure is decided, so the test sees the query even when no
    // handle is returned. Otherwise the address of tag_ serves as a non-null handle that is never
    // looked into.
    kinds.push_back(kind);
    return no_query ? nullptr : &tag_;
  }
  int setRequest(QV_ELEMENT, int, char**, int) override { return request_rc; }
  QV_ELEMENT getObjs(QV_ELEMENT, int, const char*, int* count, int* err) override {
    *count = 0;
    *err = fetch_err;
    return nullptr;
  }
  QV_ELEMENT nextObj(QV_ELEMENT) override { return nullptr; }
  // The comma expression counts the call and then returns 0 for success.
  int deallocate(QV_ELEMENT) override { return ++deallocated, 0; }
  int administrator(QV_ELEMENT) override { return 0; }
  bool no_query = false;
  int request_rc = 0, fetch_err = 0, deallocated = 0;
  std::vector<int> kinds;

 private:
  int tag_ = 0;
};

TEST_F(JobActionsTest, BindReportsEachWayTheReservationQueryFails) {
  // The cases follow the query step by step: no handle, a refused request, then the fetch. Error
  // -6 and an empty answer without an error both mean there are no reservations; another error
  // such as -2 is reported as a failure.
  struct Case {
    const char* what;
    bool no_query;
    int request_rc, fetch_err;
    const char* message;
  } cases[] = {
      {"no query object", true, 0, 0, "2539-124 Error receiving reservation data."},
      {"request refused", false, -1, 0, "2539-124 Error receiving reservation data."},
      {"no reservations (-6)", false, 0, -6, "There are no reservations to bind jobs to."},
      {"an empty answer", false, 0, 0, "There are no reservations to bind jobs to."},
      {"another fetch error", false, 0, -2, "2539-124 Error receiving reservation data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingReservations source;
    source.no_query = c.no_query;
    source.request_rc = c.request_rc;
    source.fetch_err = c.fetch_err;
    xq_set_query_source(&source);
    tkClearText(nullptr, &message_area, nullptr);
    select_jobs({1});
    click("*job_status*Actions_Bind");
    // The source is a local of this iteration, so it must be taken out before it is destroyed, or
    // the global would point to a dead object.
    xq_set_query_source(nullptr);
    EXPECT_EQ(source.kinds, (std::vector<int>{7}));
    EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
    // A handle that was obtained is released exactly once, also after a refused request or a
    // failed fetch; without a handle there is nothing to release.
    EXPECT_EQ(source.deallocated, c.no_query ? 0 : 1);
    EXPECT_TRUE(TEST_open_dialogues().empty());
  }
  EXPECT_TRUE(runner_.lines.empty());
}

// Reservations the central manager answers with, live for the source's life.
class ScriptedReservations : public XqQuerySource {
 public:
  ~ScriptedReservations() override {
    // Gives back the reference taken in add, which is what kept the reservation alive while the
    // vector held a plain pointer to it.
    for (Reservation* r : reservations) r->rel_ref("test");
  }
  void add(int number, int state) {
    Reservation* r = new Reservation();
    r->get_ref("test");
    r->setId("vm", number);
    r->setReservationStatus(state);
    reservations.push_back(r);
  }
  QV_ELEMENT query(int) override { return &tag_; }
  int setRequest(QV_ELEMENT, int, char**, int) override { return 0; }
  QV_ELEMENT getObjs(QV_ELEMENT, int, const char*, int* count, int* err) override {
    *count = static_cast<int>(reservations.size());
    *err = 0;
    next_ = 0;
    // The handles are registered with this source as their owner before the first is handed out,
    // and deallocate later drops them by that owner. The reservations themselves live on until the
    // destructor.
    for (Reservation* r : reservations) data_handles::add(r, this);
    return nextObj(nullptr);
  }
  QV_ELEMENT nextObj(QV_ELEMENT) override {
    // A handle is an untyped pointer, so the reservation is converted to its Element base first;
    // the address handed out is then that of the Element part, wherever it lies in the object.
    // Null ends the walk.
    return next_ < reservations.size() ? static_cast<Element*>(reservations[next_++]) : nullptr;
  }
  int deallocate(QV_ELEMENT) override {
    data_handles::forgetOwner(this);
    return 0;
  }
  int administrator(QV_ELEMENT) override { return 0; }
  std::vector<Reservation*> reservations;

 private:
  int tag_ = 0;
  size_t next_ = 0;
};

std::vector<std::string> choice_items(Widget box) {
  XmStringTable items = nullptr;
  int count = 0;
  XtVaGetValues(XmSelectionBoxGetChild(box, XmDIALOG_LIST), XmNitems, &items, XmNitemCount, &count, nullptr);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // The text starts as null because the conversion may fail without setting it. Such an item
    // becomes an empty string, so the result keeps one entry per list item, and XtFree accepts
    // null.
    char* t = nullptr;
    XmStringGetLtoR(items[i], const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &t);
    out.emplace_back(t ? t : "");
    XtFree(t);
  }
  return out;
}

TEST_F(JobActionsTest, BindOffersTheReservationsThatTakeJobsAndRefusesAnUnknownOne) {
  // States 4 and 5 are left out, while 0, 2 and 3 are offered: of vm.1 to vm.4 in the second case
  // only vm.2, in state 5, is missing. When reservations exist but none takes jobs, the box still
  // opens with an empty list, unlike the case where the query finds none at all.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> reservations;  // number, state
    Lines offered;
  } cases[] = {
      {"only cancelled and completed ones: an empty choice", {{7, 4}, {8, 5}}, {}},
      {"waiting, active and shared ones are offered", {{1, 0}, {2, 5}, {3, 2}, {4, 3}}, {"vm.1.r", "vm.3.r", "vm.4.r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReservations source;
    for (const auto& [number, state] : c.reservations) source.add(number, state);
    xq_set_query_source(&source);
    tkClearText(nullptr, &message_area, nullptr);
    select_jobs({1});
    click("*job_status*Actions_Bind");
    // The reservations are fetched at the click. The answers below are handled after the source
    // has been taken out, so they cannot depend on asking it again.
    xq_set_query_source(nullptr);
    Widget box = only("Res_ID_selection");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(choice_items(box), c.offered);
    type_and_ok(box, "vm.9.r");
    EXPECT_NE(messages().find("2539-122 The value entered does not match an existing reservation ID."),
              std::string::npos)
        << messages();
    EXPECT_TRUE(runner_.lines.empty());
    // The refused id leaves the box open, so the same widget can take a second answer. The first
    // case offers nothing that could be accepted and ends with the refusal.
    if (!c.offered.empty()) {
      type_and_ok(box, c.offered.back());
      EXPECT_EQ(runner_.lines, (Lines{"system: qvbind -R '" + c.offered.back() + "' 'vm.1.0'"}));
    }
    // A box still open after a refusal would make the next case find two. Its parent, the dialogue
    // shell, is destroyed so that no empty shell stays behind.
    for (Widget d : dialogues("Res_ID_selection")) XtDestroyWidget(XtParent(d));
    runner_.lines.clear();
  }
}

TEST_F(JobActionsTest, MoveWithOneClusterSaysSoAndOpensNothing) {
  config_info.mcluster_name = "c1";
  config_info.cluster_list = {string("c1")};
  config_info.cluster_count = 1;
  select_jobs({1});
  JobMove(nullptr, nullptr, nullptr);
  EXPECT_NE(messages().find("Only one cluster is configured."), std::string::npos) << messages();
  EXPECT_TRUE(dialogues("cluster_select").empty());
  // Two clusters: the other one is offered, and choosing it moves the job there (an
  // administrator's command).
  Is_Tovlan_Administrator = 1;
  this_user.is_admin = 1;
  // The local cluster is named "c1" but listed as "C1". Only "c2" is offered, so the local one is
  // recognised without regard to case.
  config_info.cluster_list = {string("C1"), string("c2")};
  config_info.cluster_count = 2;
  JobMove(nullptr, nullptr, nullptr);
  Widget box = only("cluster_select");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(choice_items(box), (Lines{"c2"}));
  type_and_ok(box, "c2");
  EXPECT_EQ(runner_.lines, (Lines{"system: qvmovejob -C 'c2' -j 'vm.1'"})) << messages();  // the job, not the step
}

}  // namespace
