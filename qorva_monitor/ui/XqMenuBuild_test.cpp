// gtest and the fixture first: the X headers define None and Status, names gtest uses.
#include "qorva_monitor/ui/testing/XqPaneFixture.h"

#include "qorva_monitor/ui/XqMenuBuild.h"

#include <Xm/CascadeB.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Xm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqSenders.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

using Names = std::vector<std::string>;

// Puts resource lines into the display's database (they stay for later tests, so each test
// that reads a resource sets it itself).
void put(const std::vector<std::string>& lines) {
  // The display already owns a database, so XrmPutLineResource changes it in place and the local
  // pointer is just what its signature needs. A line with the same specifier replaces the earlier
  // value, which is how a test can turn an option on and later off again.
  XrmDatabase db = XtDatabase(XtDisplay(toplevel));
  for (const std::string& l : lines) XrmPutLineResource(&db, l.c_str());
}

// Resets the 22 switches a former test may have left on: the two pulldown flags and the ten option
// flags of both menus. The _command and _output lines are not covered, so a test that sets those
// has to overwrite them itself.
void no_user_options() {
  std::vector<std::string> lines = {"*userJobPulldown: false", "*userMachinePulldown: false"};
  for (int i = 1; i <= 10; ++i) {
    lines.push_back("*userJob_Option" + std::to_string(i) + ": false");
    lines.push_back("*userMachine_Option" + std::to_string(i) + ": false");
  }
  put(lines);
}

// The names of the managed children of the pulldown behind a cascade, in order.
Names entries(Widget cascade) {
  Widget menu = nullptr;
  // The pulldown is not a child of its cascade button in the widget tree; XmNsubMenuId is the link
  // between them. A cascade without a submenu gives an empty list.
  XtVaGetValues(cascade, XmNsubMenuId, &menu, nullptr);
  Names out;
  if (!menu) return out;
  WidgetList kids = nullptr;
  Cardinal n = 0;
  XtVaGetValues(menu, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
  // Separators are managed children too, so they show up in the result under their row name, for
  // example Actions_Sep.
  for (Cardinal i = 0; i < n; ++i)
    if (XtIsManaged(kids[i])) out.emplace_back(XtName(kids[i]));
  return out;
}

// The names of a menubar's cascades.
Names cascades(Widget menubar) {
  WidgetList kids = nullptr;
  Cardinal n = 0;
  XtVaGetValues(menubar, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
  Names out;
  // Unlike entries(), this does not filter on the managed state: a cascade that was created at all
  // is listed, greyed or not.
  for (Cardinal i = 0; i < n; ++i) out.emplace_back(XtName(kids[i]));
  return out;
}

// Fixture for the tests that need a display and built panes. It starts each of them with the user
// menus switched off, whatever the shared resource database still holds.
class MenuBuildTest : public xqtest::PaneFixture {
 protected:
  void SetUp() override {
    PaneFixture::SetUp();
    // A skip or fatal failure in the base SetUp merely returns from that function, so it has to be
    // tested for here. Without this check no_user_options would go on to use toplevel although the
    // set-up had stopped early. The base call also has to come first, because put() takes the
    // display from toplevel.
    if (IsSkipped() || HasFatalFailure()) return;
    no_user_options();
  }
  Widget bar(const char* pane) { return find((std::string("*") + pane + ".menubar").c_str()); }
};

TEST_F(MenuBuildTest, EveryEntryShowsItsFallbackLabel) {
  // Set before build(), since the menu context is read from the globals when the menus are built;
  // a later change would not reach the widgets by itself.
  Is_Tovlan_Administrator = 1;
  build();
  struct Case {
    const char* path;
    const char* label;
  } cases[] = {
      {"*job_status*File_Build_Job", "Build a Job"},
      {"*job_status*File_Submit_Job", "Submit a Job..."},
      {"*job_status*File_Exit", "Exit"},
      {"*machine_status*File_Exit", "Exit"},
      {"*message_area*File_Exit", "Exit"},
      {"*job_status*Actions_Cancel", "Cancel"},
      {"*job_status*Actions_Release", "Release From Hold"},
      {"*job_status*Actions_Modify", "Modify ..."},
      {"*job_status*Actions_Modify_ConsCpus", "Consumable Cpus"},
      {"*job_status*Actions_Select_All", "Select All"},
      {"*job_status*Select_User_Jobs", "All Jobs For..."},
      {"*job_status*Select_Job_Id", "By Job Id..."},
      {"*job_status*Sort_Set", "Set Sort Parameters"},
      {"*job_status*Refresh_Auto", "Set Auto Refresh..."},
      {"*job_status*Admin_Favor_User", "Favor User..."},
      {"*job_status*Help_Overview", "Overview"},
      {"*machine_status*Actions_Find_Qorva_Clients", "Find Public Scheduler"},
      {"*machine_status*Admin_Drain_StartdByClass", "Startd By Class"},
      {"*machine_status*Admin_FairShare_Show_ShowALL", "All Shares"},
      {"*machine_status*Select_State_Not_Admin", "Not Admin State"},
      {"*message_area*Actions_File", "Start Logging to File..."},
      {"*message_area*Actions_Snapshot", "Snapshot Log..."},
  };
  // The table samples labels from the three panes, including nested entries such as
  // Admin_FairShare_Show_ShowALL. SCOPED_TRACE names the path when find() or the label comparison
  // fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Widget w = find(c.path);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(label(w), c.label);
  }
  // No entry of any pane is left showing its widget name (every row has its label line).
  for (const char* pane : {"job_status", "machine_status", "message_area"}) {
    for (const std::string& menu : cascades(bar(pane))) {
      Widget cascade = XtNameToWidget(bar(pane), menu.c_str());
      std::vector<Widget> todo = {cascade};
      // Walks the menu tree with an explicit stack instead of recursion. It starts from one
      // menubar cascade; every nested cascade button found is pushed, so its pulldown is visited
      // in a later round. The loop ends because a push button is never pushed.
      while (!todo.empty()) {
        Widget c = todo.back();
        todo.pop_back();
        Widget sub = nullptr;
        XtVaGetValues(c, XmNsubMenuId, &sub, nullptr);
        if (!sub) continue;
        for (const std::string& e : entries(c)) {
          Widget w = XtNameToWidget(sub, e.c_str());
          // Only buttons carry a label to compare; separators are passed over.
          if (!XmIsPushButton(w) && !XmIsCascadeButton(w)) continue;
          // A Motif label with no labelString resource shows the widget's own name, so a label
          // equal to the name means that the row's fallback line did not reach the widget.
          EXPECT_NE(label(w), e) << pane << " " << e;
          if (XmIsCascadeButton(w)) todo.push_back(w);
        }
      }
    }
  }
}

TEST_F(MenuBuildTest, TheSubmitOnlyProgramHasItsShorterMenus) {
  Is_Tovlan_Administrator = 1;  // even an administrator gets no Admin menu here
  build(true);
  // The lists are compared as a whole, so both a missing entry and one that should have been left
  // out fail the test, as does a changed order.
  EXPECT_EQ(cascades(bar("job_status")), (Names{"File", "Actions", "Refresh", "Sort", "Select", "userJob", "Help"}));
  EXPECT_EQ(cascades(bar("machine_status")), (Names{"File", "Refresh", "Sort", "Select", "userMachine", "Help"}));
  EXPECT_EQ(entries(find("*job_status*menubar.Actions")),
            (Names{"Actions_Cancel", "Actions_ExStatus", "Actions_Details", "Actions_ExDetails", "Actions_Status",
                   "Actions_ResUse", "Actions_GFJob", "Actions_Sep", "Actions_Select_All", "Actions_Deselect_All"}));
  // GFJob is present in the list above yet insensitive: a row can be built and still be greyed, so
  // the two conditions are checked separately.
  EXPECT_FALSE(XtIsSensitive(find("*job_status*Actions_GFJob")));
  EXPECT_EQ(entries(find("*job_status*menubar.File")),
            (Names{"File_Build_Job", "File_Submit_Job", "File_Sep", "File_Exit"}));
  EXPECT_EQ(entries(find("*job_status*menubar.Help")),
            (Names{"Help_Overview", "Help_File", "Help_Actions", "Help_Refresh", "Help_Sort", "Help_Select"}));
  // An omitted Admin menu must leave its slot null as well, so that nothing is recorded for
  // tkSensitizeAdmin to act on.
  EXPECT_EQ(TEST_admin_menu(0), nullptr);
}

TEST_F(MenuBuildTest, TheFullProgramsFileAndAdminMenus) {
  Is_Tovlan_Administrator = 1;
  build();
  EXPECT_EQ(cascades(bar("job_status")),
            (Names{"File", "Actions", "Refresh", "Sort", "Select", "Admin", "userJob", "Help"}));
  // Compared with the submit-only program, the File menu gains exactly one entry here,
  // File_Reservations.
  EXPECT_EQ(entries(find("*job_status*menubar.File")),
            (Names{"File_Build_Job", "File_Submit_Job", "File_Reservations", "File_Sep", "File_Exit"}));
  // The builder windows are not part of the program yet; Reservations with no remote cluster.
  EXPECT_FALSE(XtIsSensitive(find("*job_status*File_Build_Job")));
  EXPECT_FALSE(XtIsSensitive(find("*job_status*File_Submit_Job")));
  EXPECT_TRUE(XtIsSensitive(find("*job_status*File_Reservations")));
  // QV_DEFAULT: no preemption entries.
  EXPECT_EQ(find("*job_status*Admin_Preempt"), nullptr);
  EXPECT_EQ(find("*job_status*Admin_Unpreempt"), nullptr);
  EXPECT_NE(TEST_admin_menu(0), nullptr);
  EXPECT_NE(TEST_admin_menu(1), nullptr);
  EXPECT_TRUE(XtIsSensitive(TEST_admin_menu(0)));
  EXPECT_TRUE(XtIsSensitive(TEST_admin_menu(1)));
  EXPECT_EQ(cascades(find("*message_area.menubar")), (Names{"File", "Actions", "Help"}));
}

TEST_F(MenuBuildTest, AUserWhoIsNotAnAdministratorSeesBothAdminMenusGreyed) {
  build();
  // ASSERT rather than EXPECT: the lines below pass these widgets to Xt calls that dereference
  // them, so a null slot has to end the test here.
  ASSERT_NE(TEST_admin_menu(0), nullptr);
  ASSERT_NE(TEST_admin_menu(1), nullptr);
  EXPECT_FALSE(XtIsSensitive(TEST_admin_menu(0)));
  EXPECT_FALSE(XtIsSensitive(TEST_admin_menu(1)));
  // The slot holds the cascade button, whose name is the menu's name, and not the pulldown behind
  // it. Greying the button closes off the whole menu at once.
  EXPECT_EQ(std::string(XtName(TEST_admin_menu(1))), "Admin");
  // The rights found later by the machine list turn them on and off.
  tkSensitizeAdmin(1);
  EXPECT_TRUE(XtIsSensitive(TEST_admin_menu(0)));
  EXPECT_TRUE(XtIsSensitive(TEST_admin_menu(1)));
  tkSensitizeAdmin(0);
  EXPECT_FALSE(XtIsSensitive(TEST_admin_menu(1)));
}

TEST_F(MenuBuildTest, SchedulerTypeDecidesThePreemptionEntries) {
  struct Case {
    const char* type;
    bool preempt_is_menu;
    int noPreemptAction;  // the JobModify type of Prevent Preempt
  } cases[] = {{"GANG", false, 3}, {"gang", false, 3}, {"BACKFILL", true, 5}, {"API", false, 5}};
  // Traced through the table: "gang" must act like "GANG", so the case of the type does not
  // matter. BACKFILL alone turns Admin_Preempt into a cascade; API keeps it a push button, but
  // shares action type 5 with BACKFILL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    config_info.sched_type = c.type;
    Is_Tovlan_Administrator = 1;
    // tkBuildMenubar consults the global context and not config_info, so the context has to be
    // read again after each change of type and before the menubar is built.
    xq_menu_context = xq_read_menu_context(false);
    // The shell is never popped up; it only gives the menubar a parent, apart from the fixture's
    // own panes. The 52 below is the help topic that marks the Jobs pane.
    Widget holder = XtVaCreatePopupShell("sched", topLevelShellWidgetClass, toplevel, nullptr);
    Widget bar = tkBuildMenubar(holder, job_menu_items, 52);
    // The leading "*" lets the search descend through any number of levels, including the popup
    // shells that hold pulldown menus. The name itself must match in full, so Admin_NoPreempt is
    // not found by this path.
    Widget preempt = XtNameToWidget(bar, "*Admin_Preempt");
    ASSERT_NE(preempt, nullptr);
    EXPECT_EQ(XmIsCascadeButton(preempt) != 0, c.preempt_is_menu);
    EXPECT_NE(XtNameToWidget(bar, "*Admin_Unpreempt"), nullptr);
    EXPECT_NE(XtNameToWidget(bar, "*Admin_NoPreempt"), nullptr);
    Widget allow = XtNameToWidget(bar, "*Admin_AllowPreempt");
    ASSERT_NE(allow, nullptr);
    // The GANG controls and the BACKFILL/API ones run different commands (types 3/4, 5/6).
    XtCallbackList list = nullptr;
    XtVaGetValues(XtNameToWidget(bar, "*Admin_NoPreempt"), XmNactivateCallback, &list, nullptr);
    ASSERT_NE(list, nullptr);
    // The row's integer argument travels as the callback's closure pointer, so casting it back
    // shows which command the entry would run without activating it.
    EXPECT_EQ(reinterpret_cast<intptr_t>(list[0].closure), c.noPreemptAction);
    XtDestroyWidget(holder);
    // Goes with the destruction of the holder: the recorded Admin cascades died with it, and the
    // slots must not keep pointing at them when the next menubar is built.
    TEST_forget_admin_menus();
  }
}

TEST_F(MenuBuildTest, ARemoteClusterGreysTheEntriesThatCannotReachIt) {
  config_info.resource_use = 0;
  build();                                                         // first without one
  EXPECT_TRUE(XtIsSensitive(find("*job_status*Actions_ResUse")));  // the remote-cluster rule decides
  EXPECT_TRUE(XtIsSensitive(find("*job_status*Actions_ExStatus")));
  XtDestroyWidget(shell_);
  TEST_forget_admin_menus();
  shell_ = XtVaCreatePopupShell("pane_test", topLevelShellWidgetClass, toplevel, nullptr);
  // Set between two builds, because sensitivity is decided while the menus are created. The first
  // set of panes is destroyed and its Admin slots are forgotten, then a new shell takes its place
  // for build() to fill.
  XCluster = "c2";
  build();
  for (const char* path : {"*job_status*File_Reservations", "*job_status*Actions_Unbind",
                           "*job_status*Actions_ExStatus", "*job_status*Actions_ExDetails",
                           "*job_status*Actions_Status", "*job_status*Actions_ResUse", "*machine_status*Admin_Drain",
                           "*machine_status*Admin_Version", "*machine_status*Actions_Find_Central_Manager"}) {
    SCOPED_TRACE(path);
    Widget w = find(path);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(XtIsSensitive(w));
  }
  // The counter-check: Cancel stays usable with a remote cluster, so the greying above comes from
  // the rows' own rules and not from a pane that is insensitive as a whole.
  EXPECT_TRUE(XtIsSensitive(find("*job_status*Actions_Cancel")));
}

TEST_F(MenuBuildTest, MulticlusterAndGridframeEntries) {
  build();
  // Two kinds of condition are told apart here. Without a multicluster name the entries do not
  // exist, so find() gives null; without gridframe or checkpointing the entries exist but are
  // insensitive.
  EXPECT_EQ(find("*job_status*Admin_MoveJob"), nullptr);
  EXPECT_EQ(find("*machine_status*Actions_Cluster_Status"), nullptr);
  EXPECT_FALSE(XtIsSensitive(find("*job_status*Actions_Modify_GF")));
  EXPECT_FALSE(XtIsSensitive(find("*job_status*Actions_Checkpoint")));  // checkpointing off
  XtDestroyWidget(shell_);
  TEST_forget_admin_menus();
  shell_ = XtVaCreatePopupShell("pane_test", topLevelShellWidgetClass, toplevel, nullptr);
  config_info.mcluster_name = "c1";
  config_info.gridframe_enabled = 1;
  config_info.checkpoint_enabled = 1;
  build();
  EXPECT_NE(find("*job_status*Admin_MoveJob"), nullptr);
  EXPECT_NE(find("*machine_status*Actions_Cluster_Config"), nullptr);
  EXPECT_TRUE(XtIsSensitive(find("*job_status*Actions_Modify_GF")));
  EXPECT_TRUE(XtIsSensitive(find("*job_status*Actions_GFJob")));
  EXPECT_TRUE(XtIsSensitive(find("*job_status*Actions_Checkpoint")));
  // No qvtg in BIN: the task guide's entry does not exist.
  EXPECT_EQ(find("*machine_status*Admin_ConfigTasks"), nullptr);
}

TEST_F(MenuBuildTest, TheTaskGuideEntryNeedsAnExecutableQvtgInBin) {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the XXXXXX in place
  // with the name it chose.
  char dir[] = "/tmp/xq_bin_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string qvtg = std::string(dir) + "/qvtg";
  // fopen creates the file without execute permission, which gives the first half of the test: a
  // qvtg that exists but must not count. Its empty content does not matter, as nothing runs it
  // here.
  FILE* f = std::fopen(qvtg.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  config_info.bin_dir = dir;
  build();  // not executable yet
  EXPECT_EQ(find("*machine_status*Admin_ConfigTasks"), nullptr);
  XtDestroyWidget(shell_);
  TEST_forget_admin_menus();
  shell_ = XtVaCreatePopupShell("pane_test", topLevelShellWidgetClass, toplevel, nullptr);
  chmod(qvtg.c_str(), 0755);
  build();
  Widget tasks = find("*machine_status*Admin_ConfigTasks");
  ASSERT_NE(tasks, nullptr);
  EXPECT_EQ(label(tasks), "Config Tasks");
  EXPECT_TRUE(XtIsSensitive(tasks));  // no remote cluster: that rule comes after the Java one
  // The file goes first, since rmdir removes only an empty directory.
  unlink(qvtg.c_str());
  rmdir(dir);
}

TEST_F(MenuBuildTest, UserMenusFollowTheirResources) {
  build();
  EXPECT_FALSE(XtIsSensitive(find("*job_status*menubar.userJob")));
  XtDestroyWidget(shell_);
  TEST_forget_admin_menus();
  shell_ = XtVaCreatePopupShell("pane_test", topLevelShellWidgetClass, toplevel, nullptr);
  put({"*userJobPulldown: true", "*userJob_Option3: true", "*userJob_Option3_command: date",
       "*userJob_Option3_output: none"});
  build();
  EXPECT_TRUE(XtIsSensitive(find("*job_status*menubar.userJob")));
  for (int i = 1; i <= 10; ++i) {
    std::string path = "*job_status*userJob_Option" + std::to_string(i);
    // The option numbers run from 1 to 10, and the pulldown being on must not enable its entries:
    // with Option3 alone set, just i == 3 may be sensitive.
    EXPECT_EQ(XtIsSensitive(find(path.c_str())) != 0, i == 3) << path;
  }
  // The array counts from 0 and the names from 1, so Option3 is found at index 2 and Option1 at
  // index 0.
  EXPECT_TRUE(UserJobOptions[2].enabled);
  EXPECT_EQ(UserJobOptions[2].command, "date");
  EXPECT_EQ(UserJobOptions[2].output, "none");
  EXPECT_FALSE(UserJobOptions[0].enabled);
  // The two user menus have separate switches: turning on the job one leaves the machine one
  // greyed.
  EXPECT_FALSE(XtIsSensitive(find("*machine_status*menubar.userMachine")));
  // The database outlives the test, so the command and output lines are overwritten here along
  // with the flags.
  put({"*userJobPulldown: false", "*userJob_Option3: false", "*userJob_Option3_command:", "*userJob_Option3_output:"});
}

TEST(XqCheckSiteActive, ReadsTheOptionNumberFromTheEndOfTheName) {
  // These tests use no fixture, so the global context is saved and put back by hand. The checks in
  // between are EXPECTs, which do not return early and so cannot skip the restore.
  XqMenuContext saved = xq_menu_context;
  xq_menu_context = XqMenuContext{};
  xq_menu_context.user_job_enabled[2] = true;
  xq_menu_context.user_machine_enabled[9] = true;
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"userJob_Option3", 1},  {"userJob_Option1", 0}, {"userMachine_Option10", 1}, {"userMachine_Option3", 0},
      {"userJob_Option11", 0}, {"userJob_Option0", 0}, {"userJob_Option", 0},       {"Actions_Cancel3", 0},
  };
  // Option10 needs both digits read: 10 maps to index 9, which is set. Option3 of the machine menu
  // maps to index 2, which is set for jobs only, so the prefix must pick the array.
  // Actions_Cancel3 ends in a valid number but has neither prefix.
  for (const Case& c : cases) EXPECT_EQ(check_site_active(c.name), c.want) << c.name;
  xq_menu_context = saved;
}

TEST(XqMenuFallbacks, OneLinePerEntryAndTheFileEntriesWithoutAPane) {
  std::vector<std::string> lines = xq_menu_fallbacks();
  // Matches whole lines, so pane prefix, resource name and label all have to agree.
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("*job_status*Actions_Cancel.labelString: Cancel"));
  EXPECT_TRUE(has("*File_Exit.labelString: Exit"));
  EXPECT_TRUE(has("*machine_status*Admin_FairShare_Show_ShowALL.labelString: All Shares"));
  EXPECT_FALSE(has("*job_status*File_Exit.labelString: Exit"));
  // The Debug menus have no labels: their entries show their names.
  for (const std::string& l : lines) EXPECT_EQ(l.find("Debug"), std::string::npos) << l;
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal lines next to each other, and adjacent_find returns the end when there is
  // no such pair. The File entries are the likely duplicates, since the three panes share them.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

}  // namespace
