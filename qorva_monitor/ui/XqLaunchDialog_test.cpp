// gtest and the fixture first: the X headers define None and Status, names gtest uses.
#include "qorva_monitor/ui/testing/XqPaneFixture.h"

#include "qorva_monitor/ui/XqLaunchDialog.h"

#include <Xm/ToggleB.h>
#include <Xm/Xm.h>

#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

using Lines = std::vector<std::string>;

class LaunchDialogTest : public xqtest::PaneFixture {
 protected:
  void SetUp() override {
    PaneFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    config_info.mcluster_name = "C1";
    config_info.cluster_list = {string("c1"), string("c2"), string("c3")};
    config_info.cluster_count = 3;
    saved_args_ = launch_args;
    launch_args = "-prompt -xrm *x:y;z ";
    build();
  }
  void TearDown() override {
    if (shell_) {
      launch_args = saved_args_;
      if (dialog_) XtDestroyWidget(dialog_);
    }
    PaneFixture::TearDown();
  }
  std::string saved_args_;
  Widget dialog_ = nullptr;
};

TEST_F(LaunchDialogTest, StartLaunchesEachCheckedOtherClusterOffsetFromTheMainWindow) {
  dialog_ = tkLaunchDialog(toplevel);
  char* title = nullptr;
  XtVaGetValues(dialog_, XmNtitle, &title, nullptr);
  EXPECT_STREQ(title, "Start xqorva for remote clusters");
  // The local cluster (matched without case) has no toggle on show.
  Widget local = XtNameToWidget(dialog_, "*launch_box.c1");
  ASSERT_NE(local, nullptr);
  EXPECT_FALSE(XtIsManaged(local));
  Widget c2 = XtNameToWidget(dialog_, "*launch_box.c2");
  Widget c3 = XtNameToWidget(dialog_, "*launch_box.c3");
  ASSERT_NE(c2, nullptr);
  ASSERT_NE(c3, nullptr);
  EXPECT_TRUE(XmToggleButtonGetState(c2));
  EXPECT_TRUE(XmToggleButtonGetState(c3));
  Position x = 0, y = 0;
  Dimension w = 0, h = 0;
  XtVaGetValues(toplevel, XmNx, &x, XmNy, &y, XmNwidth, &w, XmNheight, &h, nullptr);
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  XtCallCallbacks(XtNameToWidget(dialog_, "*action_area.Start"), XmNactivateCallback, nullptr);
  EXPECT_EQ(runner_.lines, (Lines{"system: xqorva -X 'c2' '-prompt' '-xrm' '*x:y;z' -geometry " + size + "+" +
                                      std::to_string(x + 100) + "+" + std::to_string(y + 1) + " &",
                                  "system: xqorva -X 'c3' '-prompt' '-xrm' '*x:y;z' -geometry " + size + "+" +
                                      std::to_string(x + 200) + "+" + std::to_string(y + 26) + " &"}));
  EXPECT_NE(messages().find("Launching xqorva for cluster c2."), std::string::npos);
  EXPECT_NE(messages().find("Launching xqorva for cluster c3."), std::string::npos);
}

TEST_F(LaunchDialogTest, AnUncheckedClusterIsNotStarted) {
  dialog_ = tkLaunchDialog(toplevel);
  XmToggleButtonSetState(XtNameToWidget(dialog_, "*launch_box.c2"), False, False);
  XtCallCallbacks(XtNameToWidget(dialog_, "*action_area.Start"), XmNactivateCallback, nullptr);
  ASSERT_EQ(runner_.lines.size(), 1u);
  EXPECT_EQ(runner_.lines[0].find("system: xqorva -X 'c3' "), 0u) << runner_.lines[0];
}

}  // namespace
