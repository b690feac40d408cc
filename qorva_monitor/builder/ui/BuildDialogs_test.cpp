// gtest first: the X headers define None and Status, names gtest uses.
#include <gtest/gtest.h>

#include "qorva_monitor/builder/ui/BuildDialogs.h"

#include <Xm/FileSB.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderFiles.h"
#include "qorva_monitor/builder/core/BuilderSteps.h"
#include "qorva_monitor/builder/ui/BuildMainForm.h"
#include "qorva_monitor/ui/XqMenuBuild.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"

namespace {

// Copies the program's string into a std::string through c_str(), so that gtest can compare it
// with a literal and print it when the two differ.
std::string s(const string& v) { return v.c_str(); }

// The builder window is built once for the program, its sub-dialogs with it; each case starts
// from a new job.
class BuildDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xqtest::xvfb_available()) GTEST_SKIP() << "no Xvfb";
    std::string why;
    ASSERT_TRUE(xqtest::open_toolkit(&why)) << why;
    // The dialogs' part of bld_install (the File > Build a Job entry is left as it was).
    bld_install_dialogs();
    // This has to follow bld_install_dialogs: the first BuildJob makes the window and calls each
    // dialog's opener once, so an opener set later would leave its sub-dialog unbuilt. Later calls
    // find the shell already there and just show it again. The null client data arrives as opening
    // type 0.
    BuildJob(toplevel, nullptr, nullptr);
    xqtest::run_idle();
    ASSERT_NE(builder_shell(), nullptr);
    new_job(builder_job());
  }
  // Looks a handle up among the form's fields, toggles, buttons and windows, in that order. An
  // unknown handle is reported as a failure but still returned as null, so the case carries on
  // with a null widget unless it asserts.
  static Widget w(const char* handle) {
    Widget x = bld_handle_widget(handle);
    EXPECT_NE(x, nullptr) << handle;
    return x;
  }
  // Changes the widget alone. Setting the string fires no activate callback, so the step keeps its
  // old value until press_enter or another commit reads the fields.
  static void type(const char* handle, const char* value) { XmTextFieldSetString(w(handle), const_cast<char*>(value)); }
  // Imitates a user's click in two parts: the state is set without notification, then the
  // callbacks are called by hand with a ButtonRelease event. The event matters, because
  // toggle_changed in the main form ignores a change that comes with a null event.
  static void click(const char* toggle) {
    Widget t = w(toggle);
    XmToggleButtonSetState(t, True, False);
    XEvent event{};
    event.type = ButtonRelease;
    XmToggleButtonCallbackStruct cbs{XmCR_VALUE_CHANGED, &event, True};
    XtCallCallbacks(t, XmNvalueChangedCallback, &cbs);
  }
  // setSensitive greys out the whole row of a field made by bldCreate_Field, not the input inside
  // it, so the answer has to take in the parents up to the shell.
  static bool sensitive(const char* handle) {
    Widget x = w(handle);
    for (; x && !XtIsShell(x); x = XtParent(x))
      if (!XtIsSensitive(x)) return false;
    return true;
  }
};

TEST_F(BuildDialogsTest, TheSubDialogsAreBuiltHiddenWithTheMainForm) {
  for (const char* name : {"Requirements", "Preferences", "Limits", "Ckpt", "Nodes", "Network", "Gridframe"}) {
    SCOPED_TRACE(name);
    Widget shell = w(name);
    ASSERT_NE(shell, nullptr);
    EXPECT_TRUE(XtIsShell(shell));
  }
  // Handle and widget name differ. A table field is a form named after its row, here
  // wall_clock_limit, and the control inside it is called input, so a lookup by handle returns the
  // inner widget and the row is its parent.
  EXPECT_STREQ(XtName(w("Limits")), "limits");
  EXPECT_STREQ(XtName(w("BuildWallClockLimit")), "input");
  EXPECT_STREQ(XtName(XtParent(w("BuildWallClockLimit"))), "wall_clock_limit");
  // File > Submit a Job... is the builder's.
  EXPECT_EQ(xq_submit_job_action, &BuildSubmit);
}

TEST_F(BuildDialogsTest, DialogFieldsReachTheStepOnCommit) {
  type("BuildExecutable", "/bin/echo");
  type("BuildWallClockLimit", "300");
  type("BuildCkptDir", "/tmp/ck");
  // Commits the whole form at once. The two limit and checkpoint values sit in sub-dialogs that
  // were not opened here, which shows that hidden windows are read too.
  press_enter(builder_job());
  EXPECT_EQ("300", s(builder_job().BuilderProcs->wall_clock_limit));
  EXPECT_EQ("/tmp/ck", s(builder_job().BuilderProcs->ckpt_dir));
}

TEST_F(BuildDialogsTest, GridframeAndNodeRadioBoxesSetTheirInputsSensitivity) {
  // On a new job no request type is chosen yet, so the shape input starts greyed out.
  EXPECT_FALSE(sensitive("BuildGFShape"));
  click("GF_ByShape");
  EXPECT_TRUE(sensitive("BuildGFShape"));
  EXPECT_TRUE(sensitive("BuildGFRotate"));
  EXPECT_FALSE(sensitive("BuildGFSize"));
  click("GF_ByPartition");
  EXPECT_TRUE(sensitive("BuildGFPartition"));
  EXPECT_FALSE(sensitive("BuildGFShape"));
  // The step holds the number of the chosen toggle, not its name; the click on GF_ByPartition
  // stored 3.
  EXPECT_EQ(3, builder_job().BuilderProcs->gf_request);

  click("NodeModel_Block");
  EXPECT_TRUE(sensitive("BuildTotalTasks"));
  EXPECT_FALSE(sensitive("BuildMinNodes"));
  // The blocking count has a radio choice of its own, so choosing Block first and Integer after it
  // is what opens BuildBlockingInteger.
  click("Integer");
  EXPECT_TRUE(sensitive("BuildBlockingInteger"));
  EXPECT_EQ(3, builder_job().BuilderProcs->node_model);
}

TEST_F(BuildDialogsTest, SubmitAJobWindowMasksTheWorkingDirectory) {
  // Widget and call data may be null here, since the window is also opened outside any menu.
  BuildSubmit(nullptr, nullptr, nullptr);
  xqtest::run_idle();
  Widget shell = TEST_submit_shell();
  ASSERT_NE(shell, nullptr);
  EXPECT_STREQ(XtName(shell), "submit");
  EXPECT_STREQ(XtName(TEST_submit_box()), "submit");
  XmString mask = nullptr;
  XtVaGetValues(TEST_submit_box(), XmNdirMask, &mask, nullptr);
  char* text = nullptr;
  ASSERT_TRUE(XmStringGetLtoR(mask, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text));
  char real[PATH_MAX];
  ASSERT_NE(realpath(".", real), nullptr);
  EXPECT_EQ(std::string(real) + "/*.cmd", text);
  XtFree(text);
  XmStringFree(mask);
  // The Change Cluster button only in a multicluster set-up.
  EXPECT_NE(XtNameToWidget(TEST_submit_box(), "*Edit"), nullptr);
  EXPECT_NE(XtNameToWidget(TEST_submit_box(), "*Shell"), nullptr);
  EXPECT_EQ(XtNameToWidget(TEST_submit_box(), "*Change_Cluster"), nullptr);
}

TEST_F(BuildDialogsTest, ViewEntireJobShowsTheJobInTheDetailsWindow) {
  type("BuildExecutable", "/bin/echo");
  Widget view = w("Tools_View_Job");
  ASSERT_NE(view, nullptr);
  // The executable was typed but not committed by the test, so the entry in the window shows that
  // the view action picks up what is on the screen.
  XtCallCallbacks(view, XmNactivateCallback, nullptr);
  xqtest::run_idle();
  ASSERT_NE(TEST_details_shell(), nullptr);
  Widget text = XtNameToWidget(TEST_details_shell(), "*text");
  ASSERT_NE(text, nullptr);
  std::string shown = tkGetText(text);
  EXPECT_NE(shown.find("# @ executable = /bin/echo\n"), std::string::npos) << shown;
}

}  // namespace

namespace {

TEST_F(BuildDialogsTest, RestoreOfAMissingFileShowsTheErrorAndKeepsTheJob) {
  type("BuildExecutable", "kept.sh");
  press_enter(builder_job());
  // A file that can't be read gives -1 and leaves the job alone, which the executable committed
  // just above proves.
  EXPECT_EQ(-1, read_input_file(builder_job(), "/nonexistent/x.cmd"));
  xqtest::run_idle();
  Widget error = XtNameToWidget(builder_shell(), "*error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ("kept.sh", s(builder_job().BuilderProcs->executable));

  // Through the Restore prompt, as the menu entry opens it.
  XtCallCallbacks(w("Tools_Restore"), XmNactivateCallback, nullptr);
  xqtest::run_idle();
  Widget prompt = XtNameToWidget(builder_shell(), "*prompt");
  ASSERT_NE(prompt, nullptr);
  XmString name = XmStringCreateLocalized(const_cast<char*>("/nonexistent/y.cmd"));
  // The OK callback gets the file name in its call data, as the file selection box would pass it.
  // The box's text field is set to the same name, so the outcome doesn't depend on which of the
  // two the handler reads.
  XmFileSelectionBoxCallbackStruct cbs{};
  cbs.reason = XmCR_OK;
  cbs.value = name;
  XmTextFieldSetString(XmFileSelectionBoxGetChild(prompt, XmDIALOG_TEXT), const_cast<char*>("/nonexistent/y.cmd"));
  XtCallCallbacks(prompt, XmNokCallback, &cbs);
  XmStringFree(name);
  xqtest::run_idle();
  EXPECT_EQ("kept.sh", s(builder_job().BuilderProcs->executable));
}

}  // namespace

namespace {

TEST_F(BuildDialogsTest, ClusterFileWindowSavesItsRowsInOrder) {
  Build_Cluster_Files(builder_job(), true);
  xqtest::run_idle();
  Widget shell = w("ClusterInput");
  ASSERT_NE(shell, nullptr);
  EXPECT_STREQ(XtName(shell), "clinfile");
  // The leading star lets the search match at any depth below the shell, so the rows are found
  // whatever containers lie between.
  auto field = [&](const char* name) {
    Widget f = XtNameToWidget(shell, (std::string("*") + name).c_str());
    EXPECT_NE(f, nullptr) << name;
    return f;
  };
  auto text = [&](const char* name) {
    char* t = XmTextFieldGetString(field(name));
    std::string out = t ? t : "";
    XtFree(t);
    return out;
  };
  // Ten rows at the first opening; rows 1 and 3 filled, row 2 left empty.
  EXPECT_NE(field("l10"), nullptr);
  XmTextFieldSetString(field("l1"), const_cast<char*>("/a"));
  XmTextFieldSetString(field("r1"), const_cast<char*>("/b"));
  XmTextFieldSetString(field("l3"), const_cast<char*>("/c"));
  XmTextFieldSetString(field("r3"), const_cast<char*>("/d"));
  Widget close = field("Close");
  // Close is what saves the rows, so the step is checked after its callback and not after the
  // typing.
  XtCallCallbacks(close, XmNactivateCallback, nullptr);
  const BuilderProc& p = *builder_job().BuilderProcs;
  ASSERT_EQ(2, p.cluster_input_count);
  EXPECT_EQ("/a,/b", s(p.cluster_input_files[0]));
  EXPECT_EQ("/c,/d", s(p.cluster_input_files[1]));
  // The rows show the entries in order, the rest empty.
  EXPECT_EQ("/c", text("l2"));
  EXPECT_EQ("/d", text("r2"));
  EXPECT_EQ("", text("l3"));
  // A half-filled row keeps the window's rows as they are typed.
  XmTextFieldSetString(field("l4"), const_cast<char*>("/e"));
  XtCallCallbacks(close, XmNactivateCallback, nullptr);
  // With /e on the left of row 4 and nothing on its right, saving would have made a third entry;
  // the count stays at 2.
  EXPECT_EQ(2, builder_job().BuilderProcs->cluster_input_count);
  EXPECT_EQ("/e", text("l4"));
}

TEST_F(BuildDialogsTest, McmOptionsShowTheStepsCodes) {
  // The code is put in the step before the window is built, so the toggles have to be set from the
  // step: 4 switches MCM_SNI_PREF on and leaves MCM_SNI_REQ off.
  builder_job().BuilderProcs->mcm_sni = 4;
  Build_MCMopts(builder_job());
  xqtest::run_idle();
  ASSERT_NE(w("MCMopts"), nullptr);
  EXPECT_TRUE(XmToggleButtonGetState(w("MCM_SNI_PREF")));
  EXPECT_FALSE(XmToggleButtonGetState(w("MCM_SNI_REQ")));
  click("MCM_DISTRIBUTE");
  EXPECT_EQ(6, builder_job().BuilderProcs->mcm_alloc);
}

}  // namespace

namespace {

TEST_F(BuildDialogsTest, NetworkSectionsFollowTheirCheckBoxes) {
  builder_job().found_adapter = 0;
  EXPECT_FALSE(sensitive("BuildMPICB"));
  click("MPI");
  EXPECT_TRUE(sensitive("BuildMPICB"));
  EXPECT_TRUE(sensitive("BuildMPI_Usage"));
  click("ZCOM");
  EXPECT_TRUE(sensitive("BuildZCOMCB"));
  // Sharing turns the MPI section into the one for both: its check box is relabelled MPI_ZCOM and
  // the separate ZCOM inputs are greyed out, though ZCOM itself stays checked.
  click(kBuilderMpiZcomToggle);
  EXPECT_EQ(1, builder_job().BuilderProcs->mpi_zcom);
  XmString label = nullptr;
  XtVaGetValues(w("MPI"), XmNlabelString, &label, nullptr);
  char* text = nullptr;
  ASSERT_TRUE(XmStringGetLtoR(label, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text));
  EXPECT_STREQ(text, "MPI_ZCOM");
  XtFree(text);
  XmStringFree(label);
  EXPECT_FALSE(sensitive("BuildZCOMCB"));
  // Off again: the ZCOM section follows its own check box, still on.
  Widget share = w(kBuilderMpiZcomToggle);
  // click() can only switch a toggle on, so the switch to off is spelled out here, again with an
  // event to pass for a user's action.
  XmToggleButtonSetState(share, False, False);
  XEvent event{};
  event.type = ButtonRelease;
  XmToggleButtonCallbackStruct cbs{XmCR_VALUE_CHANGED, &event, False};
  XtCallCallbacks(share, XmNvalueChangedCallback, &cbs);
  EXPECT_EQ(0, builder_job().BuilderProcs->mpi_zcom);
  EXPECT_TRUE(sensitive("BuildZCOMCB"));
}

}  // namespace
