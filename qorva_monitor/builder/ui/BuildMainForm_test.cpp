// gtest first: the X headers define None and Status, names gtest uses.
#include <gtest/gtest.h>

#include "qorva_monitor/builder/ui/BuildMainForm.h"

#include <Xm/ComboBox.h>
#include <Xm/TextF.h>
#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <string>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderSteps.h"
#include "qorva_monitor/ui/XqMenuBuild.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"

namespace {

std::string s(const string& v) { return v.c_str(); }

// The window is built once for the program (as in the front end); each case starts from a new
// job shown in it.
class BuildMainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xqtest::xvfb_available()) GTEST_SKIP() << "no Xvfb";
    std::string why;
    ASSERT_TRUE(xqtest::open_toolkit(&why)) << why;
    BuildJob(toplevel, nullptr, nullptr);
    xqtest::run_idle();
    ASSERT_NE(builder_shell(), nullptr);
    new_job(builder_job());
    Build_Dialogue_Defaults(builder_job(), nullptr);
  }
  static Widget w(const char* handle) {
    Widget x = bld_handle_widget(handle);
    EXPECT_NE(x, nullptr) << handle;
    return x;
  }
  static std::string text(const char* handle) {
    char* t = XmTextFieldGetString(w(handle));
    std::string out = t ? t : "";
    XtFree(t);
    return out;
  }
  static void type(const char* handle, const char* value) { XmTextFieldSetString(w(handle), const_cast<char*>(value)); }
  // A click on a toggle: its value-changed callbacks with a user event.
  static void click(const char* toggle) {
    Widget t = w(toggle);
    XmToggleButtonSetState(t, True, True);  // the radio box switches the others off
    XEvent event{};
    event.type = ButtonRelease;
    XmToggleButtonCallbackStruct cbs{XmCR_VALUE_CHANGED, &event, True};
    XtCallCallbacks(t, XmNvalueChangedCallback, &cbs);
  }
  static bool on(const char* toggle) { return XmToggleButtonGetState(w(toggle)); }
};

TEST_F(BuildMainFormTest, OpensTheBuilderShellWithTheDefaultsInItsFields) {
  Widget shell = builder_shell();
  EXPECT_STREQ(XtName(shell), "builder");
  char* title = nullptr;
  XtVaGetValues(shell, XmNtitle, &title, nullptr);
  EXPECT_STREQ(title, "Build a Job");
  EXPECT_TRUE(XtIsRealized(shell));
  // Each field's input is named "input" and reached by its row's handle.
  EXPECT_STREQ(XtName(w("BuildExecutable")), "input");
  EXPECT_STREQ(XtName(XtParent(w("BuildExecutable"))), "Executable");
  for (const char* h : {"BuildStdin", "BuildStdout", "BuildStderr"}) EXPECT_EQ(text(h), "/dev/null") << h;
  EXPECT_NE(text("BuildNotifyUser").find('@'), std::string::npos);
  EXPECT_FALSE(text("BuildWorkdir").empty());
  EXPECT_TRUE(on("Notify_Complete"));
  EXPECT_TRUE(on("Restart_no"));
  EXPECT_TRUE(on("Checkpoint_no"));
  EXPECT_TRUE(on("JobType_Serial"));
  // Outside a multicluster: 25 basic fields, no cluster files, no Set Cluster.
  Widget fr1 = XtParent(XtParent(w("BuildExecutable")));
  WidgetList kids = nullptr;
  Cardinal count = 0;
  XtVaGetValues(fr1, XmNchildren, &kids, XmNnumChildren, &count, nullptr);
  EXPECT_EQ(count, 25u);
  EXPECT_EQ(bld_handle_widget("BuildClusterInput"), nullptr);
  EXPECT_EQ(XtNameToWidget(shell, "*Tools_Set_Cluster"), nullptr);
  for (const char* entry : {"*Tools_Set_Name", "*Tools_What_Num", "*Edit_Add", "*Edit_Last", "*Help_Builder"})
    EXPECT_NE(XtNameToWidget(shell, entry), nullptr) << entry;
  // The opening job type: Nodes and Network only for a parallel step.
  EXPECT_FALSE(XtIsSensitive(w("BuildNodes")));
  EXPECT_FALSE(XtIsSensitive(w("BuildGridframe")));
  // The File menu entry opens this window once the builder is installed.
  EXPECT_EQ(xq_build_job_action, nullptr);
  bld_install();
  EXPECT_EQ(xq_build_job_action, BuildJob);
  xq_build_job_action = nullptr;
}

TEST_F(BuildMainFormTest, TypedFieldsAndClickedChoicesReachTheStepsAndComeBack) {
  BuilderJob& job = builder_job();
  type("BuildExecutable", "built.sh");
  type("BuildArguments", "alpha");
  type("BuildStepName", "s1");
  click("Notify_Never");
  EXPECT_EQ(job.BuilderProcs->notification, 3);
  EXPECT_FALSE(on("Notify_Complete"));
  BuildAdd(job);
  EXPECT_EQ(job.Step_Num, 2);
  EXPECT_EQ(s(job.First_Proc->executable), "built.sh");
  EXPECT_EQ(s(job.First_Proc->step_name), "s1");
  // The new step is shown empty, its notification inherited.
  EXPECT_EQ(text("BuildExecutable"), "");
  EXPECT_TRUE(on("Notify_Never"));
  type("BuildExecutable", "/bin/echo");
  type("BuildDepend", "s1 == 0");
  BuildPrevious(job);
  EXPECT_EQ(text("BuildExecutable"), "built.sh");
  EXPECT_EQ(text("BuildArguments"), "alpha");
  EXPECT_EQ(s(job.step(2)->dependency), "s1 == 0");
  BuildNext(job);
  EXPECT_EQ(text("BuildExecutable"), "/bin/echo");
  EXPECT_EQ(text("BuildDepend"), "s1 == 0");
}

TEST_F(BuildMainFormTest, ComboBoxesShowTheStepsChoice) {
  BuilderJob& job = builder_job();
  cmdSetLargePage(job, 2);
  cmdSetHold(job, "user");
  Set_Fields(job);
  Widget lp = w("BuildLargePage");
  XmString item = nullptr;
  XtVaGetValues(lp, XmNselectedItem, &item, nullptr);
  char* t = nullptr;
  const bool read = XmStringGetLtoR(item, const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &t);
  XmStringFree(item);  // a copy of the combo box's item
  ASSERT_TRUE(read);
  EXPECT_STREQ(t, "Mandatory");
  XtFree(t);
  EXPECT_EQ(job.BuilderProcs->large_page, 2);
  EXPECT_EQ(s(job.BuilderProcs->hold), "user");
  // Clear Fields puts the blank item back and clears the value through the commit.
  Build_Dialogue_Clear(job);
  press_enter(job);
  EXPECT_EQ(job.BuilderProcs->large_page, 0);
  EXPECT_TRUE(job.BuilderProcs->hold.empty());
}

TEST_F(BuildMainFormTest, JobTypeClicksSetTheButtons) {
  click("JobType_Parallel");
  EXPECT_TRUE(XtIsSensitive(w("BuildNodes")));
  EXPECT_TRUE(XtIsSensitive(w("BuildNetwork")));
  EXPECT_EQ(builder_job().BuilderProcs->job_type_code, 1);
  click("JobType_Gridframe");
  EXPECT_FALSE(XtIsSensitive(w("BuildNodes")));
  EXPECT_TRUE(XtIsSensitive(w("BuildGridframe")));
  EXPECT_FALSE(XtIsSensitive(XtParent(w("Checkpoint_no"))));
  // Opening again from the menu shows the step as Serial.
  BuildJob(toplevel, nullptr, nullptr);
  EXPECT_TRUE(on("JobType_Serial"));
  EXPECT_EQ(builder_job().BuilderProcs->job_type_code, 0);
}

}  // namespace
