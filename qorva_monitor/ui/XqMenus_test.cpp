#include "qorva_monitor/ui/XqMenus.h"

#include <gtest/gtest.h>

namespace {

TEST(XqEntryState, SchedulerTypeBitsDecideWhetherTheEntryExists) {
  struct Case {
    int flags;
    const char* type;
    bool exists;
  } cases[] = {
      {0, "QV_DEFAULT", true},
      {XQ_MENU_GANG, "GANG", true},
      {XQ_MENU_GANG, "gang", true},  // compared without case
      {XQ_MENU_GANG, "BACKFILL", false},
      {XQ_MENU_GANG | XQ_MENU_API, "API", true},
      {XQ_MENU_GANG | XQ_MENU_API, "BACKFILL", false},
      {XQ_MENU_BACKFILL | XQ_MENU_API, "Backfill", true},
      {XQ_MENU_ANY_SCHEDULER, "API", true},
      {XQ_MENU_ANY_SCHEDULER, "QV_DEFAULT", false},
      {XQ_MENU_ANY_SCHEDULER, "", false},
  };
  for (const Case& c : cases) {
    XqMenuFacts facts;
    facts.sched_type = c.type;
    EXPECT_EQ(xq_entry_state(c.flags, facts).exists, c.exists) << std::hex << c.flags << " " << c.type;
  }
}

TEST(XqEntryState, MulticlusterAndSensitivityRules) {
  struct Case {
    const char* what;
    int flags;
    XqMenuFacts facts;
    bool exists, sensitive;
  } cases[] = {
      {"plain entry", 0, {}, true, true},
      {"MoveJob without a multicluster", XQ_MENU_MULTICLUSTER | XQ_MENU_NO_XCLUSTER, {}, false, true},
      {"MoveJob in a multicluster", XQ_MENU_MULTICLUSTER | XQ_MENU_NO_XCLUSTER, {"GANG", true}, true, true},
      {"Checkpoint follows the probe (off)", XQ_MENU_JAVA, {}, true, false},
      {"Checkpoint follows the probe (on)", XQ_MENU_JAVA, {"", false, true}, true, true},
      {"ResUse off", XQ_MENU_RESOURCE_USE, {}, true, false},
      {"Reservations: no remote cluster wins over a failed probe", XQ_MENU_JAVA | XQ_MENU_NO_XCLUSTER, {}, true, true},
      {"Reservations greyed with a remote cluster",
       XQ_MENU_JAVA | XQ_MENU_NO_XCLUSTER,
       {"", false, true, false, true},
       true,
       false},
      {"ResUse sensitive without resource_use when no remote cluster",
       XQ_MENU_RESOURCE_USE | XQ_MENU_NO_XCLUSTER,
       {},
       true,
       true},
      {"Gridframe off", XQ_MENU_GRIDFRAME, {}, true, false},
      {"Gridframe on", XQ_MENU_GRIDFRAME, {"", false, false, false, false, true}, true, true},
      {"Gridframe decides after the remote-cluster rule",
       XQ_MENU_NO_XCLUSTER | XQ_MENU_GRIDFRAME,
       {"", false, false, false, true, true},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XqEntryState s = xq_entry_state(c.flags, c.facts);
    EXPECT_EQ(s.exists, c.exists);
    if (s.exists) {
      EXPECT_EQ(s.sensitive, c.sensitive);
    }
  }
}

}  // namespace
