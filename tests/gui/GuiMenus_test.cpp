// The menus the window builds for a real configuration are the ones the visibility rules
// compute for it: every entry of the Jobs and Machines panes' pulldown menus (and of their
// submenus) exists exactly when the rules say so, and is sensitive exactly when they say so.
// Two configurations: the default scheduler, and BACKFILL (whose entries differ).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorva_monitor/ui/XqMenuBuild.h"
#include "tests/gui/GuiFixture.h"

namespace {

using gui_test::GuiCase;
using gui_test::kGuiDeadline;
using gui_test::ProbeAnswer;
using one_machine_test::kUser;

void opensNothing(Widget, XtPointer, XtPointer) {}

class GuiMenus : public GuiCase {
 protected:
  // Compares the built entries of one pane's menubar (at bar; help topic help) with the rules
  // under the facts of this cluster as the test configured it; the number of entries compared.
  int compareWithTheRules(const std::string& bar, const XqMenubarRow* table, int help, const std::string& schedType) {
    XqMenuContext c;
    c.facts.sched_type = schedType;
    xq_menu_context = c;                 // a user (no administrator), no multicluster, checkpoint or Gridframe
    xq_build_job_action = opensNothing;  // the window has the builder linked in
    xq_submit_job_action = opensNothing;
    int compared = 0;
    for (const XqMenubarRow* menu = table; menu->name != nullptr; ++menu) {
      // The site's own menus follow resources of their own.
      const std::string name = menu->name;
      if (name == "userJob" || name == "userMachine" || name == "Help") continue;
      if (driver_->widget(bar + "." + name)["found"] != "1") continue;
      compared += compareRows(bar, menu->name, name, menu->pulldown, help);
    }
    return compared;
  }

  // Rows of one name stand for one entry under different schedulers: the entry is the row the
  // rules build, if any.
  int compareRows(const std::string& bar, const char* menu, const std::string& prefix, const XqPulldownRow* rows,
                  int help) {
    int compared = 0;
    for (const XqPulldownRow* row = rows; row != nullptr && row->name != nullptr; ++row) {
      if (row->kind == XqRowKind::Separator) continue;
      const XqPulldownRow* built = nullptr;
      bool seenBefore = false;
      for (const XqPulldownRow* other = rows; other->name != nullptr; ++other) {
        if (std::string(other->name) != row->name) continue;
        if (other < row) seenBefore = true;
        if (built == nullptr && xq_row_state(*other, menu, help).exists) built = other;
      }
      if (seenBefore) continue;
      const std::string name = prefix + "_" + row->name;
      const ProbeAnswer got = driver_->widget(bar + "*" + name);
      EXPECT_EQ(got.at("found") == "1", built != nullptr) << name;
      if (built != nullptr && got.at("found") == "1") {
        EXPECT_EQ(got.at("sensitive") == "1", xq_row_state(*built, menu, help).sensitive) << name;
        if (built->kind == XqRowKind::Cascade) compared += compareRows(bar, menu, name, built->submenu, 0);
      }
      ++compared;
    }
    return compared;
  }

  void compareBothPanes(const std::string& schedType) {
    std::string stage, logName;
    E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
    startWindow(workDir("menus"), 0);
    ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
    EXPECT_GE(compareWithTheRules("toppane.job_status.menubar", job_menu_items, 52, schedType), 20);
    EXPECT_GE(compareWithTheRules("toppane.machine_status.menubar", machine_menu_items, 54, schedType), 20);
  }
};

class GuiMenusBackfill : public GuiMenus {
 protected:
  GuiMenusBackfill() { extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"}}; }
};

TEST_F(GuiMenus, TheDefaultSchedulersMenusAreWhatTheRulesCompute) { compareBothPanes("QV_DEFAULT"); }

TEST_F(GuiMenusBackfill, TheBackfillSchedulersMenusAreWhatTheRulesCompute) { compareBothPanes("BACKFILL"); }

}  // namespace
