// The help topics and prompt labels of the windows and dialogues: every topic the monitor
// registers has a text of its own compiled in (set 35 of the monitor's messages), whose first
// line titles the panel, and every prompt label a one-line text, so help and prompts read well
// without an installed catalogue.
//
// gtest and the fixture first: the X headers define None and Status, names gtest uses.
#include "qorva_monitor/ui/testing/XqPaneFixture.h"

#include <X11/IntrinsicP.h>
#include <X11/CoreP.h>
#include <Xm/Xm.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/ui/XqDialogs.h"
#include "qorva_monitor/ui/XqLaunchDialog.h"
#include "qorva_monitor/ui/XqMachineActions.h"
#include "qorva_monitor/ui/XqReportWindow.h"
#include "qorva_monitor/ui/XqSortWindows.h"
#include "qorva_monitor/ui/XqToolkit.h"

namespace {

// Every help topic the monitor registers: the Help menus' entries (1-6, 8-14, 57, 153, 154),
// the panes and the help panel (50-56), the builder window's Help menu (15, 115, 116), the
// prompts, the detail windows, the choices boxes and the dialogues' rows. Topic 0 (the output
// windows, the submenus and the debug menus) is no catalogue number, so it has no text and the
// panel says that it is not available.
const int kTopics[] = {
    1,   2,   3,   4,   5,   6,   8,   9,   10,  11,  12,  13,  14,  15,  50,  51,  52,  53,  54,  55,  56,
    57,  60,  61,  80,  83,  84,  85,  86,  87,  88,  89,  93,  96,  97,  98,  99,  100, 101, 102, 103, 106,
    107, 111, 113, 114, 115, 116, 150, 151, 152, 153, 154, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167,
    170, 171, 172, 174, 210, 212, 213, 232, 234, 235, 236, 242, 243, 251, 253, 255, 257, 258, 260, 263, 267,
    270, 279, 280, 282, 284, 286, 288, 290, 295, 296, 297, 298, 299, 309, 310, 311, 312, 313, 314,
};

bool listed(int topic) { return std::find(std::begin(kTopics), std::end(kTopics), topic) != std::end(kTopics); }

TEST(XqHelpTopics, EveryRegisteredTopicHasATitleAndABody) {
  for (int topic : kTopics) {
    SCOPED_TRACE(topic);
    const char* text = xq_compiled_text(35, topic, nullptr);
    ASSERT_NE(text, nullptr);
    const std::string t = text;
    const std::string::size_type end_of_title = t.find('\n');
    ASSERT_NE(end_of_title, std::string::npos) << t;  // a prompt label has no body
    EXPECT_GT(end_of_title, 0u);
    EXPECT_GT(t.size(), end_of_title + 1);
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(tk_help_title(text), "xqorva Help: " + t.substr(0, end_of_title));
  }
}

// Every prompt label the actions ask with (set 35 as well): a one-line text of its own, never
// the prompts' fallback.
TEST(XqPromptLabels, EveryLabelTheActionsAskWithHasItsOwnText) {
  const int labels[] = {65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  95,  110, 112,
                        149, 173, 231, 233, 250, 252, 254, 261, 281, 283, 285, 287, 289, 307, 308};
  for (int label : labels) {
    SCOPED_TRACE(label);
    const char* text = xq_compiled_text(35, label, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).find('\n'), std::string::npos) << text;
    EXPECT_STREQ(xq_prompt_label(label, false), text);
    EXPECT_STREQ(xq_prompt_label(label, true), text);
  }
}

// The topics held by the help and activate callbacks that show the help panel, for w and
// everything below it (children and pop-up shells).
void collect_topics(Widget w, std::set<int>* topics) {
  for (const char* resource : {XmNhelpCallback, XmNactivateCallback}) {
    XtCallbackList list = nullptr;
    XtVaGetValues(w, resource, &list, nullptr);
    for (XtCallbackList c = list; c && c->callback; ++c)
      if (c->callback == tkHelp) topics->insert(static_cast<int>(reinterpret_cast<intptr_t>(c->closure)));
  }
  if (XtIsWidget(w)) {
    for (Cardinal i = 0; i < w->core.num_popups; ++i) collect_topics(w->core.popup_list[i], topics);
  }
  if (XtIsComposite(w)) {
    WidgetList kids = nullptr;
    Cardinal n = 0;
    XtVaGetValues(w, XmNchildren, &kids, XmNnumChildren, &n, nullptr);
    for (Cardinal i = 0; i < n; ++i) collect_topics(kids[i], topics);
  }
}

class HelpTopicsTest : public xqtest::PaneFixture {};

// The full program for an administrator of a multicluster with Gridframe, with the windows
// that build themselves once (sorts, report, fair share) and the launch dialogue open: every
// topic found on a widget is in the table above and shows its own text in the panel.
TEST_F(HelpTopicsTest, TheBuiltWindowsRegisterOnlyTopicsWithTexts) {
  Is_Tovlan_Administrator = 1;
  config_info.mcluster_name = "c1";
  config_info.cluster_list = {string("c1"), string("c2")};
  config_info.cluster_count = 2;
  config_info.gridframe_enabled = 1;
  config_info.checkpoint_enabled = 1;
  build();
  tkCreate_JobSort_Window();
  tkCreate_HostSort_Window();
  Widget report = tkCreate_Report_Window();
  tkHostFairShareShowUG(nullptr, nullptr, nullptr);
  Widget launch = tkLaunchDialog(toplevel);
  tkHelp(nullptr, reinterpret_cast<XtPointer>(static_cast<intptr_t>(1)), nullptr);  // the panel itself

  // The report window and the help panel are shells of their own, beside the main one.
  std::set<int> topics;
  for (Widget root : {toplevel, report, TEST_help_shell()}) collect_topics(root, &topics);
  // The panes, the help panel and one dialogue row of each kind were found: the walk reached
  // the menus, the pop-up shells and the action areas.
  for (int expected : {1, 2, 3, 50, 51, 52, 53, 54, 55, 56, 57, 99, 242, 243, 263, 311})
    EXPECT_EQ(topics.count(expected), 1u) << expected;
  for (int topic : topics) {
    if (topic == 0) continue;
    SCOPED_TRACE(topic);
    EXPECT_TRUE(listed(topic));
    tkHelp(nullptr, reinterpret_cast<XtPointer>(static_cast<intptr_t>(topic)), nullptr);
    char* title = nullptr;
    XtVaGetValues(TEST_help_shell(), XmNtitle, &title, nullptr);
    const std::string text = xq_compiled_text(35, topic, "");
    EXPECT_STREQ(title, ("xqorva Help: " + text.substr(0, text.find('\n'))).c_str());
  }
  XtDestroyWidget(launch);
}

}  // namespace
