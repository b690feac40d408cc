/*
 * Exercises the way from window bookings to switch calls: text forms, table building, routing of
 * both with a step, and the load, clean and unload walks. No real switch is involved, because a
 * recording driver is installed that writes down each call and refuses chosen ones, so the walks
 * are judged by the exact calls that reach it. The driver is a local of the test while the
 * installation outlives it, so each test installs null again before it ends. Usages and adapters
 * share network id 77, and logical ids decide which adapter a table entry belongs to.
 */
#include "qvapi/machine/StepSwitchTables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/base/RouteWord.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"

namespace {

// The two hops on which usages and tables must travel: schedd to startd, and negotiator to schedd.
constexpr unsigned kScheddToStartd = routeWord(kOriginSchedd, kOriginStartd, tx::JobStart);
constexpr unsigned kCmToSchedd = routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart);

// A switch that records each call and fails the windows it is told to.
class RecordingDriver : public SwitchTableDriver {
 public:
  int load(const string& adapter, const QvSwitchTable& t, string& error) override {
    return call("load", adapter, t, error);
  }
  // The switch cleans by window and not by table, so the window is wrapped in a table of one entry
  // to be recorded in the same form as the others, such as "clean sn0 4".
  int clean(const string& adapter, int window, string& error) override {
    QvSwitchTable t;
    t.entries.push_back(QvSwitchTable::Entry{0, window, 0, 0});
    return call("clean", adapter, t, error);
  }
  int unload(const string& adapter, const QvSwitchTable& t, string& error) override {
    return call("unload", adapter, t, error);
  }
  std::vector<std::string> calls;
  // Matched on operation and adapter without windows, so an entry refuses every such call on that
  // adapter.
  std::vector<std::string> failing;  // "<op> <adapter>"

 private:
  int call(const char* op, const string& adapter, const QvSwitchTable& t, string& error) {
    std::string what = std::string(op) + " " + adapter.c_str();
    for (const QvSwitchTable::Entry& e : t.entries) what += " " + std::to_string(e.window);
    // Recorded before the refusal is decided, so failed calls count in calls as well.
    calls.push_back(what);
    for (const std::string& f : failing)
      if (f == std::string(op) + " " + adapter.c_str()) {
        error = "refused by the test switch";
        return -1;
      }
    return 0;
  }
};

// The default of two tasks agrees with the initiator count of TwoMachineStep; steps without nodes
// pass 1.
QvWindowUsage usage(const char* adapter, const char* protocol, int lid, std::vector<int> windows, int tasks = 2) {
  QvWindowUsage u;
  u.adapter = adapter;
  u.protocol = protocol;
  u.networkId = 77;
  u.logicalId = lid;
  u.tasks = tasks;
  u.windows = std::move(windows);
  return u;
}

// A step of two machines with two tasks each: m0 has MPI windows 4 and 5 on sn0 (lid 1) and
// ZCOM window 9 on sn1 (lid 3), m1 has MPI windows 6 and 7 on sn0 (lid 2).
struct TwoMachineStep {
  TwoMachineStep() {
    auto* n = new Node();
    n->initiatorCount = 2;
    step.nodes.append(n);
    Status* m0 = step.addMachineStatus("m0");
    Status* m1 = step.addMachineStatus("m1");
    // The MPI usage is booked first, and tables come out in the order their protocols are first
    // met, so tests can expect MPI at index 0 and ZCOM at 1.
    addWindowUsage(*m0, usage("sn0", "MPI", 1, {4, 5}));
    addWindowUsage(*m0, usage("sn1", "ZCOM", 3, {9}));
    addWindowUsage(*m1, usage("sn0", "MPI", 2, {6, 7}));
  }
  Step step;
};

QvSwitchAdapter* adapter(const char* name, int lid, bool requiresAll = false) {
  auto* a = new QvSwitchAdapter(name, "qvswitch");
  // Each test must release this "test" reference on every adapter it makes.
  a->get_ref("test");
  a->setNetworkId(77);
  a->setLogicalId(lid);
  a->setRequiresAllTables(requiresAll);
  return a;
}

TEST(WindowUsageText, ReadsBackWhatItWritesAndRefusesOtherTexts) {
  // The windows are out of order on purpose: they are handed to tasks by position, so the text
  // must not sort them.
  QvWindowUsage u = usage("sn0", "MPI", 5, {0, 17, 3});
  // The largest 64-bit value, which would not survive a signed or narrower conversion on the way.
  u.networkId = 0xffffffffffffffffull;
  QvWindowUsage back;
  ASSERT_TRUE(QvWindowUsage::parse(u.text(), back)) << u.text().c_str();
  EXPECT_EQ(back.text(), u.text());
  EXPECT_EQ(back.networkId, 0xffffffffffffffffull);
  EXPECT_EQ(back.windows, (std::vector<int>{0, 17, 3}));
  // Without windows the text ends in a blank, and that form must read back as an empty list.
  QvWindowUsage none = usage("sn0", "MPI", 5, {});
  ASSERT_TRUE(QvWindowUsage::parse(none.text(), back));
  EXPECT_TRUE(back.windows.empty());

  // In order: nothing at all, a word too few, a word too many, a network id that is no number, a
  // negative logical id, an empty list item, a negative window, a window one above INT_MAX, and
  // two blanks in a row. The second differs from the valid empty list only by its missing final
  // blank.
  const char* bad[] = {"",
                       "sn0 MPI 77 1 2",
                       "sn0 MPI 77 1 2 4,5 extra",
                       "sn0 MPI x 1 2 4",
                       "sn0 MPI 77 -1 2 4",
                       "sn0 MPI 77 1 2 4,,5",
                       "sn0 MPI 77 1 2 4,-5",
                       "sn0 MPI 77 1 2 2147483648",
                       "sn0  MPI 77 1 2 4"};
  for (const char* t : bad) {
    QvWindowUsage out = usage("kept", "MPI", 9, {1});
    EXPECT_FALSE(QvWindowUsage::parse(t, out)) << t;
    EXPECT_EQ(out.adapter, "kept") << "a refused text leaves the usage as it was";
  }
}

TEST(SwitchTableText, ReadsBackWhatItWritesAndRefusesOtherTexts) {
  QvSwitchTable t;
  t.protocol = QvSwitchTable::ZCOM;
  t.entries.push_back({0, 4, 77, 1});
  // Window and network id both sit at the top of their ranges and must be accepted.
  t.entries.push_back({3, 2147483647, 18446744073709551615ull, 2});
  QvSwitchTable back;
  ASSERT_TRUE(QvSwitchTable::parse(t.text(), back)) << t.text().c_str();
  EXPECT_EQ(back.text(), t.text());
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].networkId, 18446744073709551615ull);
  EXPECT_EQ(back.protocol, QvSwitchTable::ZCOM);

  // An unknown protocol, entries with a field too few or too many, a blank at the end, a negative
  // and a non-numeric task, and a doubled blank.
  const char* bad[] = {"PVM 0:1:2:3",  "MPI 0:1:2",   "MPI 0:1:2:3:4",       "MPI 0:1:2:3 ",
                       "MPI -1:1:2:3", "MPI a:1:2:3", "MPI 0:1:2:3  1:1:1:1"};
  for (const char* text : bad) {
    QvSwitchTable out;
    // None of the refused texts names this protocol, so a parse that wrote to out before failing
    // would be noticed.
    out.protocol = QvSwitchTable::MPI_ZCOM;
    EXPECT_FALSE(QvSwitchTable::parse(text, out)) << text;
    EXPECT_EQ(out.protocol, QvSwitchTable::MPI_ZCOM);
  }
}

// One table per protocol, every machine's windows, tasks numbered machine by machine.
TEST(BuildSwitchTable, OneTablePerProtocolWithEveryMachinesWindowsInTaskOrder) {
  TwoMachineStep s;
  ASSERT_EQ(buildSwitchTable(s.step), 2);
  std::vector<QvSwitchTable> tables = switchTablesOf(s.step);
  ASSERT_EQ(tables.size(), 2u);
  const QvSwitchTable& mpi = tables[0];
  EXPECT_EQ(mpi.protocol, QvSwitchTable::MPI);
  ASSERT_EQ(mpi.entries.size(), 4u);
  // With two tasks per machine, m1 starts at task 2. Each usage has two windows for two tasks, so
  // every task gets one, and the logical id changes from 1 to 2 with the machine.
  int tasks[] = {0, 1, 2, 3}, windows[] = {4, 5, 6, 7}, lids[] = {1, 1, 2, 2};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(mpi.entries[i].task, tasks[i]) << i;
    EXPECT_EQ(mpi.entries[i].window, windows[i]) << i;
    EXPECT_EQ(mpi.entries[i].logicalId, lids[i]) << i;
    EXPECT_EQ(mpi.entries[i].networkId, 77u) << i;
  }
  const QvSwitchTable& zcom = tables[1];
  EXPECT_EQ(zcom.protocol, QvSwitchTable::ZCOM);
  ASSERT_EQ(zcom.entries.size(), 1u);
  EXPECT_EQ(zcom.entries[0].task, 0) << "one window for two tasks goes to the first";

  // Built again after the bookings went: no tables, nothing left of the old ones.
  for (Status* st : s.step.machineStatusList) st->setWindowUsages({});
  EXPECT_EQ(buildSwitchTable(s.step), 0);
  EXPECT_TRUE(s.step.switchTableTexts().empty());
}

TEST(BuildSwitchTable, AnUnknownProtocolAndAnUnreadableUsageAreLeftOut) {
  Step step;
  Status* m0 = step.addMachineStatus("m0");
  addWindowUsage(*m0, usage("sn0", "PVM", 1, {4}));
  // Replaces the whole list, so the PVM text is read back and put in again. The good usage comes
  // last to show that neither bad entry ends the reading.
  m0->setWindowUsages({m0->windowUsages()[0], "garbage", usage("sn0", "MPI", 1, {5}, 1).text()});
  // Only the MPI usage gives a table; PVM must not leave an empty one behind.
  ASSERT_EQ(buildSwitchTable(step), 1);
  std::vector<QvSwitchTable> tables = switchTablesOf(step);
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_EQ(tables[0].entries.size(), 1u);
  EXPECT_EQ(tables[0].entries[0].window, 5);
}

// The usages and the tables travel only when there are some: a step without them routes
// byte for byte as before, and one with them arrives with them.
TEST(SwitchTableRouting, UsagesAndTablesTravelOnlyWhenPresent) {
  for (unsigned word : {kCmToSchedd, kScheddToStartd}) {
    Step plain;
    plain.addMachineStatus("m0");
    MemoryStream before;
    {
      // The inner block ends the scope as soon as the step is encoded; the second stream gets its
      // own scope with the same word, so only the step could make the bytes differ.
      RouteWordScope scope(before, word);
      Element* e = &plain;
      ASSERT_TRUE(before.route(e));
    }
    // Empty lists set and cleared: still the same bytes.
    plain.machineStatus("m0")->setWindowUsages({});
    plain.setSwitchTableTexts({});
    MemoryStream again;
    {
      RouteWordScope scope(again, word);
      Element* e = &plain;
      ASSERT_TRUE(again.route(e));
    }
    // Sizes are asserted first because memcmp reads before.size() bytes from both streams.
    ASSERT_EQ(again.size(), before.size());
    EXPECT_EQ(memcmp(again.bytes(), before.bytes(), before.size()), 0);

    TwoMachineStep s;
    buildSwitchTable(s.step);
    Step* back = model_test::roundTrip(s.step, word);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->switchTableTexts(), s.step.switchTableTexts());
    ASSERT_EQ(back->machineStatusList.count(), 2);
    EXPECT_EQ(back->machineStatusList.at(0)->windowUsages(), s.step.machineStatus("m0")->windowUsages());
    // m1 has a single usage that holds both of its windows, hence 1 and not 2.
    EXPECT_EQ(back->machineStatusList.at(1)->windowUsages().size(), 1u);
    back->rel_ref("roundTrip");
  }
}

// Each adapter loads only its own entries; the walk pairs a table with the adapters of its
// network that it names.
TEST(LoadSWT, EachAdapterLoadsItsOwnPartOfTheTables) {
  TwoMachineStep s;
  buildSwitchTable(s.step);
  RecordingDriver driver;
  SwitchTableDriver::install(&driver);
  QvSwitchAdapter* sn0 = adapter("sn0", 1);
  QvSwitchAdapter* sn1 = adapter("sn1", 3);
  QvSwitchAdapter* other = adapter("sn9", 2);
  other->setNetworkId(78);  // lid 2 is named, but on another network
  LoadSWT load("test");
  // Answers 1 because nothing stopped the walk; whether the loads worked is told by status().
  EXPECT_EQ(traverseSwitchTables(s.step, {sn0, sn1, other}, load), 1);
  EXPECT_EQ(load.status(), 0);
  EXPECT_EQ(load.loads, 2);
  // The MPI table also lists windows 6 and 7 of m1, but sn0 has logical id 1 and is given only 4
  // and 5.
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"load sn0 4 5", "load sn1 9"}));
  driver.calls.clear();
  UnloadSWT unload("test");
  traverseSwitchTables(s.step, {sn0, sn1}, unload);
  CleanSWT clean("test");
  traverseSwitchTables(s.step, {sn0}, clean);
  // An unload reaches the driver once per table with all the adapter's windows, a clean once per
  // window.
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"unload sn0 4 5", "unload sn1 9", "clean sn0 4", "clean sn0 5"}));
  EXPECT_EQ(unload.result, 0);
  EXPECT_EQ(clean.result, 0);
  // The driver is about to leave scope and must not stay installed.
  SwitchTableDriver::install(nullptr);
  for (QvSwitchAdapter* a : {sn0, sn1, other}) a->rel_ref("test");
}

// The load's verdict: an adapter that requires all tables stops the walk with its failure;
// elsewhere a failure counts only when a protocol was loaded nowhere.
TEST(LoadSWT, StatusFollowsTheAdaptersAndTheProtocolsLoaded) {
  // Adapters are walked as sn0, sn2, sn1 and sn0 always refuses. When it requires all tables the
  // walk ends after that one call. Otherwise, with MPI also booked on sn2, sn2 and sn1 still load:
  // three calls and status 0. Without that booking the table does not name sn2, so only the ZCOM
  // load on sn1 follows: two calls, and status is -1 although the last load succeeded.
  struct Case {
    const char* name;
    bool requiresAll;
    bool secondMpiAdapter;
    int status;
    int calls;
  } cases[] = {
      {"required adapter fails: stop", true, true, -1, 1},
      {"optional adapter fails, MPI loaded elsewhere", false, true, 0, 3},
      {"optional adapter fails, MPI loaded nowhere", false, false, -1, 2},
  };
  for (const Case& c : cases) {
    Step step;
    Status* m0 = step.addMachineStatus("m0");
    // The step has no nodes, so it counts one task per machine, and each usage here serves one
    // task.
    addWindowUsage(*m0, usage("sn0", "MPI", 1, {4}, 1));
    if (c.secondMpiAdapter) addWindowUsage(*m0, usage("sn2", "MPI", 4, {8}, 1));
    addWindowUsage(*m0, usage("sn1", "ZCOM", 3, {9}, 1));
    buildSwitchTable(step);
    RecordingDriver driver;
    driver.failing = {"load sn0"};
    SwitchTableDriver::install(&driver);
    QvSwitchAdapter* sn0 = adapter("sn0", 1, c.requiresAll);
    QvSwitchAdapter* sn1 = adapter("sn1", 3);
    QvSwitchAdapter* sn2 = adapter("sn2", 4);
    LoadSWT load("test");
    traverseSwitchTables(step, {sn0, sn2, sn1}, load);
    EXPECT_EQ(load.status(), c.status) << c.name;
    EXPECT_EQ(static_cast<int>(driver.calls.size()), c.calls) << c.name;
    if (c.status != 0) {
      // In the last case a successful load follows the refusal, and the text of the failure must
      // still be there.
      EXPECT_EQ(load.error, "refused by the test switch") << c.name;
    }
    SwitchTableDriver::install(nullptr);
    for (QvSwitchAdapter* a : {sn0, sn1, sn2}) a->rel_ref("test");
  }
}

TEST(UnloadSWT, AFailureIsKeptWhenALaterUnloadSucceeds) {
  TwoMachineStep s;
  buildSwitchTable(s.step);
  RecordingDriver driver;
  // Only the first unload of the walk fails: sn0 holds the MPI table, which comes before the ZCOM
  // table of sn1. The success that follows must not wipe out the -1.
  driver.failing = {"unload sn0"};
  SwitchTableDriver::install(&driver);
  QvSwitchAdapter* sn0 = adapter("sn0", 1);
  QvSwitchAdapter* sn1 = adapter("sn1", 3);
  UnloadSWT unload("test");
  traverseSwitchTables(s.step, {sn0, sn1}, unload);
  EXPECT_EQ(unload.result, -1);
  EXPECT_EQ(driver.calls.size(), 2u) << "the walk goes on past a failed unload";
  SwitchTableDriver::install(nullptr);
  sn0->rel_ref("test");
  sn1->rel_ref("test");
}

}  // namespace
