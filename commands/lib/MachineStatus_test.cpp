// The machine status records: what a record takes from a machine, the short state names, the
// order of the listing and the table by architecture and operating system.
#include "commands/lib/MachineStatus.h"

#include <gtest/gtest.h>

#include <string>

#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ModelContext.h"

namespace {

TEST(MachineStatusTest, ShortStateNames) {
  struct Case {
    const char* state;
    const char* shown;
  } cases[] = {{"Avail", "Avail"},     {"Running", "Run"},        {"busy", "Busy"},        {"Suspend", "Suspnd"},
               {"Killed", "Kill"},     {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},        {"DOWN", "Down"},
               {"None", "None"},       {"Flush", "Flush"},        {"Drained", "Drned"},    {"Draining", "Drning"},
               {"Reserved", "Resrvd"}, {"Flushed", "(\?\?\?)"},   {"Unknown", "(\?\?\?)"}, {nullptr, "(\?\?\?)"}};
  for (const Case& c : cases) EXPECT_STREQ(c.shown, ShortenState(c.state)) << (c.state ? c.state : "null");
}

TEST(MachineStatusTest, RecordTakesTheMachineWithItsBounds) {
  model_register_allocators();
  struct Case {
    const char* startd;
    int running;
    double load;
    int idle;
    const char* startdShown;
    double loadShown;
    int idleShown;
  } cases[] = {
      {"Drain", 1, 0.5, 12, "Draining", 0.5, 12},
      {"Drain", 0, -1.0, 20000, "Drained", 0.0, 9999},
      {"Busy", 3, 250.5, 0, "Busy", 250.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startdShown);
    QvMachine* m = new QvMachine(string("n1.example.org"));
    m->get_ref("test");
    m->set_startd_state(c.startd);
    m->set_startd_running(c.running);
    m->set_load_average(c.load);
    m->set_keyboard_idle(c.idle);
    m->set_schedd_state(7);
    m->set_schedd_counts(40, 3, 30, 7);
    MACH_STATUS_SHORT r;
    CreateMachStatusShort(m, r, string("c1"));
    EXPECT_STREQ(c.startdShown, r.startd_state.c_str());
    EXPECT_DOUBLE_EQ(c.loadShown, r.load_avg);
    EXPECT_EQ(c.idleShown, r.keyboard_idle);
    EXPECT_EQ(0, r.schedd_avail);
    EXPECT_STREQ("Down", r.schedd_state.c_str());
    EXPECT_EQ(40, r.inq);
    EXPECT_EQ(3, r.act);
    EXPECT_STREQ("c1", r.cluster_name.c_str());
    m->rel_ref("test");
  }
}

TEST(MachineStatusTest, RecordsSortByArchOpsysThenNameKeepingEqualOnesInOrder) {
  auto rec = [](const char* name, const char* arch, const char* opsys, int inq) {
    MACH_STATUS_SHORT r;
    r.name = name;
    r.arch = arch;
    r.opsys = opsys;
    r.inq = inq;
    return r;
  };
  std::vector<MACH_STATUS_SHORT> v = {rec("zeta", "x86", "Linux", 0), rec("beta", "x86", "Linux", 1),
                                      rec("omega", "ppc", "AIX", 0), rec("beta", "x86", "Linux", 2),
                                      rec("alpha", "x86", "BSD", 0)};
  sortRecords(v);
  std::string order;
  for (const auto& r : v) order += std::string(r.name.c_str()) + std::to_string(r.inq) + " ";
  EXPECT_EQ("omega0 alpha0 beta1 beta2 zeta0 ", order);
}

TEST(MachineStatusTest, WideLayoutOnlyBeyondTheNarrowColumns) {
  MACH_STATUS_SHORT r;
  r.inq = 9999;
  r.act = 999;
  r.run = 999;
  ShortFormat_wide = 0;
  Set_ShortFormat_Flags({r});
  EXPECT_EQ(0, ShortFormat_wide);
  r.inq = 10000;
  Set_ShortFormat_Flags({r});
  EXPECT_EQ(1, ShortFormat_wide);
  // Once wide, the rest of the run stays wide.
  r.inq = 1;
  Set_ShortFormat_Flags({r});
  EXPECT_EQ(1, ShortFormat_wide);
  ShortFormat_wide = 0;
}

TEST(MachineStatusTest, ArchOpsysRowsCountMachinesJobsAndRunning) {
  MachStatusSummary s;
  auto rec = [](const char* arch, const char* opsys, int inq, int run) {
    MACH_STATUS_SHORT r;
    r.arch = arch;
    r.opsys = opsys;
    r.inq = inq;
    r.run = run;
    return r;
  };
  s.appendArchOpsys(rec("x86", "Linux", 3, 1));
  s.appendArchOpsys(rec("", "", 2, 0));
  s.appendArchOpsys(rec("x86", "Linux", 4, 2));
  s.appendArchOpsys(rec("", "", 1, 1));
  const auto& rows = s.archRows();
  ASSERT_EQ(2u, rows.size());
  EXPECT_STREQ("Unknown Arch", rows[0].key.c_str());
  EXPECT_EQ(2, rows[0].machines);
  EXPECT_EQ(3, rows[0].jobs);
  EXPECT_EQ(1, rows[0].running);
  EXPECT_STREQ("x86/Linux", rows[1].key.c_str());
  EXPECT_EQ(2, rows[1].machines);
  EXPECT_EQ(7, rows[1].jobs);
  EXPECT_EQ(3, rows[1].running);
}

}  // namespace
