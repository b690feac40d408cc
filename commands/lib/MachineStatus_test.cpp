// The machine status records: what a record takes from a machine, the short state names, the
// order of the listing and the table by architecture and operating system.
#include "commands/lib/MachineStatus.h"

#include <gtest/gtest.h>

#include <string>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"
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
  // The message puts the word null in place of a null state, since streaming a null char pointer
  // is undefined.
  for (const Case& c : cases) EXPECT_STREQ(c.shown, ShortenState(c.state)) << (c.state ? c.state : "null");
}

// Each row goes through one bound. "Drain" becomes "Draining" while a step runs and "Drained" at 0
// running; a load of -1.0 is raised to 0.0; 20000 of keyboard idle is held at 9999. A load of
// 250.5 passes unchanged, so the load has no cap at that size.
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
    // The reference taken here is given back by rel_ref() at the end of the pass; the loop has no
    // delete of its own.
    m->get_ref("test");
    m->set_startd_state(c.startd);
    m->set_startd_running(c.running);
    m->set_load_average(c.load);
    m->set_keyboard_idle(c.idle);
    // State 7 is one that the record must show as "Down" with schedd_avail 0.
    m->set_schedd_state(7);
    // The first two counts must come back as inq and act. All four values differ, so a mixed-up
    // pair would show.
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

// The inq value serves as a tag that tells the two "beta" records on x86 Linux apart. The sort
// must be stable: the one tagged 1 stands first in the input and has to stay first.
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
  // ppc comes before x86 whatever the names are, then BSD before Linux, and only then beta before
  // zeta. That is why "omega" leads the list although its name sorts late.
  EXPECT_EQ("omega0 alpha0 beta1 beta2 zeta0 ", order);
}

// 9999 queued with 999 active and 999 running is the largest record that still fits the narrow
// layout; one more queued job, 10000, switches to the wide one.
TEST(MachineStatusTest, WideLayoutOnlyBeyondTheNarrowColumns) {
  MACH_STATUS_SHORT r;
  r.inq = 9999;
  r.act = 999;
  r.run = 999;
  // The flag is a global that Set_ShortFormat_Flags() does not clear, so it is zeroed here and
  // again at the end to keep one test from changing another.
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

// Records with neither architecture nor operating system share the row "Unknown Arch". That row
// comes first although an x86 record was added before it, so rows don't stand in order of arrival.
// Its sums are 2 + 1 = 3 jobs and 0 + 1 = 1 running; x86/Linux has 3 + 4 = 7 and 1 + 2 = 3.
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

namespace {

// The long record's class texts by the slot limit, the classes' use and the startd's state.
TEST(MachineStatusLongTest, ClassesFollowTheStartersAndTheState) {
  model_register_allocators();
  struct Case {
    const char* what;
    const char* state;
    int submitOnly;
    const char *configured, *available, *draining, *drained, *shown;
    // Rows that leave out the last value get 1 here; just the row about the schedd's word sets 0.
    int startdRunsHere = 1;
  } cases[] = {
      {"free total 5 less 4", "Running", 0, "A(4) B(2) C(1) D(1) ", "A(1) B(1) ", "C ", "D ", "Running"},
      {"submit only", "Idle", 1, "", "", "C ", "D ", "Idle"},
      {"the schedd says no startd runs here", "Idle", 0, "", "", "C ", "D ", "Idle", 0},
      {"draining machine", "Drain", 0, "A(4) B(2) C(1) D(1) ", "", "C ", "D ", "Draining"},
      {"startd down", "Down", 0, "A(4) B(2) C(1) D(1) ", "", "", "", "Down"},
  };
  for (const Case& c : cases) {
    QvMachine m(string("n"));
    // Five starters with four in use leave one. B has two unused slots but shows B(1) because of
    // that limit; A has 4 - 3 = 1 by itself.
    m.set_starters(5, 4);
    // C is drained with a step still in it; D is drained and empty.
    m.set_run_class_views(
        {{string("A"), 4, 3, 0}, {string("B"), 2, 0, 0}, {string("C"), 1, 1, 2}, {string("D"), 1, 0, 2}});
    m.set_startd_state(c.state);
    m.set_startd_running(1);
    m.set_startd_runs_here(c.startdRunsHere);
    // The test gives up its element straight after the insert, before the record is built, so the
    // machine must not depend on this pointer any longer.
    Element* so = Element::allocate_int(c.submitOnly);
    m.do_insert(QVM_SUBMIT_ONLY, so);
    so->deallocate();
    MACH_STATUS_LONG r;
    CreateMachStatusLong(&m, r, string(""), nullptr);
    EXPECT_STREQ(c.configured, r.configured_classes.c_str()) << c.what;
    EXPECT_STREQ(c.available, r.available_classes.c_str()) << c.what;
    EXPECT_STREQ(c.draining, r.draining_classes.c_str()) << c.what;
    EXPECT_STREQ(c.drained, r.drained_classes.c_str()) << c.what;
    EXPECT_STREQ(c.shown, r.state.c_str()) << c.what;
  }
  // With no state, starters or submit-only value set, a drained class must still be listed.
  QvMachine m(string("n"));
  m.set_run_class_views({{string("D"), 1, 0, 2}});
  MACH_STATUS_LONG r;
  CreateMachStatusLong(&m, r, string(""), nullptr);
  EXPECT_STREQ("D ", r.drained_classes.c_str());
}

// Switch adapters on one network make one entry, connected when any of them is.
TEST(MachineStatusLongTest, ConnectivityMergesTheAdaptersOfOneNetwork) {
  // Network 77 has one adapter at 0 and one at 1 and comes out as "77:1". The ethernet adapter
  // adds no entry at all.
  QvMachine m(string("n"));
  auto* a = new QvSwitchAdapter(string("sn0"), string("switch"));
  a->setNetworkId(77);
  a->setWindowConnectivity(0.0f);
  auto* b = new QvSwitchAdapter(string("sn1"), string("switch"));
  b->setNetworkId(77);
  b->setWindowConnectivity(1.0f);
  auto* c = new QvSwitchAdapter(string("sn2"), string("switch"));
  // No connectivity is set on this adapter, and its network is then shown with 0.
  c->setNetworkId(9);
  m.addAdapter(a);
  m.addAdapter(b);
  m.addAdapter(c);
  m.addAdapter(new QvAdapter(string("eth0"), string("ethernet")));
  string text;
  MachineConnectivityInfo(&m, text);
  EXPECT_STREQ("77:1,9:0", text.c_str());
  EXPECT_EQ(0, MachineHasAggregateAdapter(&m));
  EXPECT_EQ(0, MachineHasAggregateAdapter(nullptr));
}

// The second argument chooses between a blank (1) and nothing (0) between the strings. A string
// that doesn't fit is left out whole, not cut, and no blank is left at the end: the first result
// is exactly 8000 long.
TEST(MachineStatusLongTest, JoinStopsBeforeTheStringThatDoesNotFit) {
  std::vector<string> v = {string(std::string(8000, 'a').c_str()), string(std::string(190, 'b').c_str()), string("c")};
  // With the blank the second string would reach 8191 characters; run together it makes
  // exactly 8190 and the third is the one that stops.
  EXPECT_EQ(8000, VectorStringToChar3(v, 1).length());
  EXPECT_EQ(8190, VectorStringToChar3(v, 0).length());
  EXPECT_STREQ("x y", VectorStringToChar3({string("x"), string("y")}, 1).c_str());
  EXPECT_STREQ("xy", VectorStringToChar3({string("x"), string("y")}, 0).c_str());
  EXPECT_STREQ("", VectorStringToChar3({}, 1).c_str());
}

}  // namespace

namespace {

// The -R and -M names: 30 characters, cut with "-", and "#" when the startd is down.
TEST(MachineStatusLongTest, MarkedNamesOfTheResourceAndModuleListings) {
  // The marks count towards the 30 characters. A 35-character name keeps 29 plus "-", or 28 plus
  // "-#" when down. A name of exactly 30 fits while up but must be cut to make room for "#"; one
  // of 29 takes the "#" uncut.
  const std::string n35 = "abcdefghijklmnopqrstuvwxyz012345678";
  const std::string n30 = n35.substr(0, 30), n29 = n35.substr(0, 29);
  struct Case {
    std::string name;
    int up;
    std::string shown;
  } cases[] = {
      {n35, 1, n35.substr(0, 29) + "-"},
      {n35, 0, n35.substr(0, 28) + "-#"},
      {n30, 1, n30},
      {n30, 0, n30.substr(0, 28) + "-#"},
      {n29, 0, n29 + "#"},
      {"", 0, "#"},
  };
  for (const Case& c : cases) {
    MACH_STATUS_SHORT r;
    r.name = c.name.c_str();
    r.startd_avail = c.up;
    EXPECT_EQ(c.shown, std::string(MarkedMachineName(r).c_str())) << c.name << " up " << c.up;
  }
}

}  // namespace
