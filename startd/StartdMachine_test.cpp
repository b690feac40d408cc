/*
 * Drives a StartdMachine through its setters, its hooks and its periodic evaluations, then checks
 * what it would tell the negotiator. The report tests encode a machine into a memory stream and
 * decode it back to specification numbers and values, so they see just what was marked as changed.
 * Tests that depend on measurements point the machine at files in a scratch directory and at a
 * manual clock, which makes load, memory and idle time exact. Hooks stand for the rest of the
 * daemon, and counters inside them show when a report was forced.
 */
#include "qvapi/transaction/OutboundTransAction.h"
#include "startd/StartdMachine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utmp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

using element_test::LogCapture;

// A private scratch directory, removed with everything in it.
class Scratch {
 public:
  // mkdtemp rewrites the XXXXXX in place and returns the same buffer, so the template must be a
  // writable array and the name is copied into dir_ before the array goes out of scope.
  Scratch() {
    char tmpl[] = "/tmp/startdmachine_test.XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d ? d : "";
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string p = path(name);
    // The name may hold a subdirectory, such as "proc/stat", so the parents are made first;
    // ofstream would not create them.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    // The mode is set by chmod after writing, so the umask has no say in it; the metric scripts
    // need their 0755 to be executable.
    chmod(p.c_str(), mode);
    return p;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The specification numbers of a machine report, in wire order, with their elements.
struct Sent {
  std::vector<int> specs;
  std::vector<ElementPtr> values;
};

// Returns its results through pointers and references because the ASSERT macros need a void
// function. A failed ASSERT leaves just this helper and the calling test runs on, so callers check
// specs before they index values.
void decodeReport(StartdMachine& m, Sent& out, int* rc) {
  MemoryStream s;
  {
    // The scope sets the route word under which the machine encodes itself. It lives in its own
    // block so that it ends before the bytes are read back.
    RouteWordScope scope(s, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
    *rc = m.route(s);
  }
  MemoryStream in(s.bytes(), s.size());
  // Two integers come ahead of the fields and must be read off first, or the first of them would
  // be taken for a specification number.
  int t = 0, sub = 0;
  ASSERT_TRUE(in.route(t) && in.route(sub));
  for (;;) {
    int spec = -1;
    // A zero specification number ends the list; a failed read ends it as well, so a truncated
    // report shows up as missing entries and not as an endless loop.
    if (!in.route(spec) || spec == 0) break;
    ElementPtr e = Element::route_decode(in);
    ASSERT_NE(e, nullptr) << spec;
    // Number and value are pushed together and only after the decode succeeded, so the two vectors
    // keep the same length and index i means the same field in both.
    out.specs.push_back(spec);
    out.values.push_back(std::move(e));
  }
}

// A run policy with the given classes (name, count) and counts.
QvRunpolicy* policyOf(int maxStarters, int inUse, std::vector<std::pair<const char*, int>> classes = {}) {
  QvRunpolicy* p = new QvRunpolicy();
  // The policy is returned with a reference tagged "test". The caller drops it with
  // rel_ref("test") once the machine has been given the policy, or later if it still reads the
  // policy itself.
  p->get_ref("test");
  p->set_max_starters(maxStarters);
  p->set_starter_inuse(inUse);
  for (auto& c : classes) p->append_runclass_list(new QvRunclass(c.first, c.second, p));
  return p;
}

TEST(StartdMachineSetters, StoreConvertAndMarkAsTheReportNeeds) {
  StartdMachine m;
  m.resetChangebits();
  struct Case {
    int64_t kb;
    // Kilobytes go in and megabytes come out, rounded to the nearest: 1535 gives 1 and 1536, one
    // and a half megabytes, gives 2. A negative amount is held at 0.
    int64_t mb;
  } memory[] = {{1535, 1}, {1536, 2}, {-4096, 0}, {0, 0}};
  for (const Case& c : memory) {
    m.set_free_real_memory(c.kb);
    EXPECT_EQ(m.freeRealMemory(), c.mb) << c.kb;
  }
  EXPECT_TRUE(m.isChanged(QVM_FREE_REAL_MEMORY));

  struct Delay {
    // A stored delay is averaged with the new one, so 4.0 and 2.0 give 3.0. With nothing stored
    // the new value stands as it is, 2.5, and a negative outcome becomes 0: 1.0 and -3.0 would
    // average to -1.0.
    double stored, arg, want;
  } delays[] = {{4.0, 2.0, 3.0}, {0.0, -1.0, 0.0}, {0.0, 2.5, 2.5}, {1.0, -3.0, 0.0}};
  for (const Delay& d : delays) {
    StartdMachine h;
    // The qualified call plants the stored value through the base class, past the averaging under
    // test.
    h.QvMachine::set_hierarchical_level_delay(d.stored);
    h.set_hierarchical_level_delay(d.arg);
    EXPECT_DOUBLE_EQ(h.hierarchicalLevelDelay(), d.want) << d.stored << " " << d.arg;
  }

  // A string setter reached through the base stores without marking; the record's own marks.
  m.resetChangebits();
  QvMachine& base = m;
  base.set_architecture("ppc64");
  EXPECT_EQ(m.architecture(), "ppc64");
  EXPECT_FALSE(m.isChanged(QVM_ARCHITECTURE));
  m.set_architecture("x86_64");
  EXPECT_TRUE(m.isChanged(QVM_ARCHITECTURE));

  // An unchanged value marks nothing; list setters mark on every call.
  m.resetChangebits();
  // Feeding the current value back must leave the bit clear, otherwise each evaluation would
  // resend fields that had not moved.
  m.set_cpus(m.cpus());
  m.set_load_average(m.loadAverage());
  EXPECT_FALSE(m.isChanged(QVM_CPUS));
  EXPECT_FALSE(m.isChanged(QVM_LOAD_AVERAGE));
  m.append_pool(3);
  m.append_pool(3);
  EXPECT_TRUE(m.isChanged(QVM_POOL_LIST));
}

// The word comes from two counts unless the global state has one of its own. With 4 starters at
// most, 0 in use is "Idle", 2 is "Running" and 4 is "Busy"; a maximum of 0 is "None" even with 3
// in use. A global 0x200 turns the "Running" case into "Drain", and 0x400 gives "Suspend" even
// where the counts alone say "None".
TEST(StartdMachineState, WordFromStartersOverriddenByGlobalState) {
  struct Case {
    int max, inUse, global;
    const char* word;
  } cases[] = {
      {0, 3, 0, "None"},      {4, 0, 0, "Idle"},      {4, 2, 0, "Running"},     {4, 4, 0, "Busy"},
      {4, 2, 0x200, "Drain"}, {4, 2, 0x300, "Flush"}, {4, 0, 0x700, "Suspend"}, {0, 0, 0x400, "Suspend"},
  };
  for (const Case& c : cases) {
    StartdMachine m;
    QvRunpolicy* p = policyOf(c.max, c.inUse, {{"small", 8}});
    m.setCurrentRunpolicy(p);
    p->rel_ref("test");
    int global = c.global;
    StartdMachine::Hooks hooks;
    hooks.globalState = [global] { return global; };
    m.setHooks(hooks);
    string word;
    m.getStateInfo(word);
    EXPECT_STREQ(word.c_str(), c.word) << c.max << "/" << c.inUse << " 0x" << std::hex << c.global;
    // getStateInfo only fills the caller's string; initState is what puts the same word into the
    // machine's own startdState.
    m.initState();
    EXPECT_STREQ(m.startdState().c_str(), c.word);
  }
}

TEST(StartdMachineReport, ANewRunPolicyCarriesItsMaximumOfStartersAndStartersInUse) {
  StartdMachine m("node1.example.com");
  // Clearing the marks first means that whatever the report holds was marked by installing the
  // policy.
  m.resetChangebits();
  QvRunpolicy* p = policyOf(1, 0, {{"small", 4}});
  m.setCurrentRunpolicy(p);
  p->rel_ref("test");
  Sent sent;
  int rc = 0;
  decodeReport(m, sent, &rc);
  EXPECT_EQ(rc, 1);
  // ... and the classes it holds drained (none).
  ASSERT_EQ(sent.specs, (std::vector<int>{25034, 25036, 25161}));
  int inUse = -1, max = -1;
  EXPECT_EQ(sent.values[0]->to_int(inUse), 1);
  EXPECT_EQ(sent.values[1]->to_int(max), 1);
  EXPECT_EQ(inUse, 0);
  EXPECT_EQ(max, 1);
}

// The starters in use that the negotiator sees (25034) follow the starter table at each
// report, as steps start and end after the run policy was installed; an unchanged count is not
// sent again, and the maximum stays the policy's.
TEST(StartdMachineReport, StartersInUseFollowTheStarterTableAtEachReport) {
  StartdMachine m("node1.example.com");
  QvRunpolicy* p = policyOf(4, 0, {{"small", 4}});
  m.setCurrentRunpolicy(p);
  p->rel_ref("test");
  int table = 0;
  StartdMachine::Hooks hooks;
  // The hook reads table by reference, so the loop changes the starter count without installing
  // the hook again; table must outlive the last evaluation.
  hooks.startersInUse = [&table] { return table; };
  m.setHooks(hooks);
  const int counts[] = {1, 1, 2, 0};
  for (int i = 0; i < 4; i++) {
    table = counts[i];
    // Marks are cleared before each evaluation, so a report carries that round's changes alone.
    // The counts 1, 1, 2, 0 therefore send 1, nothing, 2 and 0.
    m.resetChangebits();
    m.evaluateConfig();
    Sent sent;
    int rc = 0;
    decodeReport(m, sent, &rc);
    EXPECT_EQ(rc, 1);
    const bool changed = i == 0 || counts[i] != counts[i - 1];
    auto at = std::find(sent.specs.begin(), sent.specs.end(), 25034);
    ASSERT_EQ(at != sent.specs.end(), changed) << "report " << i;
    if (changed) {
      int inUse = -1;
      EXPECT_EQ(sent.values[at - sent.specs.begin()]->to_int(inUse), 1);
      EXPECT_EQ(inUse, counts[i]) << "report " << i;
    }
    // The qualified call reads the count stored in the base record, which must be current even in
    // the round that sent nothing.
    EXPECT_EQ(m.QvMachine::startersInUse(), counts[i]);
    EXPECT_EQ(m.maxStarters(), 4);
  }
}

// Every report logs the starter table first, then collects the known jobs, once each.
TEST(StartdMachineReport, LogsTheStarterTableBeforeCollectingTheJobs) {
  StartdMachine m("node1.example.com");
  std::vector<std::string> calls;
  StartdMachine::Hooks hooks;
  hooks.logStarterTable = [&calls] { calls.push_back("table"); };
  hooks.jobKeys = [&calls] {
    calls.push_back("keys");
    return std::vector<int>{3, 4};
  };
  m.setHooks(hooks);
  m.evaluateConfig();
  EXPECT_EQ(calls, (std::vector<std::string>{"table", "keys"}));
  m.evaluateConfig();
  EXPECT_EQ(calls.size(), 4u);
}

TEST(StartdMachineReport, CarriesTheForcedSetThenExactlyTheMarkedBitsInOrder) {
  const std::vector<int> forced = {25003, 25006, 25010, 25012, 25014, 25016, 25029, 25031, 25033, 25034,
                                   25035, 25037, 25041, 25054, 25056, 25059, 25083, 25086, 25088, 25089,
                                   25090, 25091, 25098, 25099, 25116, 25117, 25118, 25119, 25120, 25132,
                                   25134, 25135, 25136, 25137, 25138, 25149, 25150, 25157, 25159};
  // A machine whose marks were never cleared sends this fixed set, while one that was reset sends
  // nothing until a setter marks a field. A new forced field has to be added to the list at its
  // place in the order.
  StartdMachine fresh("node1.example.com");
  Sent all;
  int rc = 0;
  decodeReport(fresh, all, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(forced.size(), 39u);
  EXPECT_EQ(all.specs, forced);

  StartdMachine m("node1.example.com");
  m.resetChangebits();
  Sent none;
  decodeReport(m, none, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(none.specs.empty());

  m.set_load_average(1.5);
  m.set_cpus(4);
  m.set_opsys("Linux");
  Sent some;
  decodeReport(m, some, &rc);
  EXPECT_EQ(rc, 1);
  // Fields leave in ascending specification order, not in the order of the setter calls: the CPU
  // count was set second and is still first in the report.
  ASSERT_EQ(some.specs, (std::vector<int>{25010, 25031, 25054}));
  int cpus = 0;
  EXPECT_EQ(some.values[0]->to_int(cpus), 1);
  EXPECT_EQ(cpus, 4);
  string opsys;
  EXPECT_STREQ(some.values[2]->to_string(opsys).c_str(), "Linux");
}

// Installs a manual clock for the length of each test. TearDown must uninstall it, because the
// clock is a member of the fixture and the global pointer would otherwise outlive it.
class StartdMachineFixture : public ::testing::Test {
 protected:
  void SetUp() override { Clock::install(&clock_); }
  void TearDown() override { Clock::install(nullptr); }
  ManualClock clock_{1700000000};
  Scratch scratch_;
};

TEST_F(StartdMachineFixture, ResetFallsBackToSixteenMegabytesAndSetsSubnetAndMetric) {
  // This directory does not exist, so the measurement files cannot be opened and reset has to use
  // its fallback of 16 megabytes, with nothing counted as free.
  Measurements meas(scratch_.path("no-proc").c_str());
  StartdMachine m("192.0.2.17");
  m.setMeasurements(&meas);
  m.set_custom_metric(0);
  LogCapture log;
  m.reset();
  EXPECT_EQ(m.realMemory(), 16);
  EXPECT_EQ(m.totalRealMemory(), 16);
  EXPECT_EQ(m.nonpinnedRealMemory(), 16);
  EXPECT_EQ(m.freeRealMemory(), 0);
  EXPECT_EQ(m.customMetric(), 1);
  EXPECT_STREQ(m.subnet().c_str(), "192.0.2");
  EXPECT_EQ(log.count("fopen of /proc/stat failed."), 1);

  // With readable files the totals are the file's, rounded to megabytes.
  std::string root = scratch_.dir() + "/proc";
  scratch_.write("proc/stat", "cpu 1 2 3\nswap 10 20\n");
  scratch_.write("proc/meminfo", "MemTotal: 2048000 kB\nMemFree: 1536 kB\nSwapTotal: 4096 kB\nSwapFree: 1024 kB\n");
  meas.setProcRoot(root.c_str());
  clock_.advance(1000);
  m.reset();
  // 2048000 kB / 1024 is 2000 MB, and 1536 kB free rounds up to 2. Swap space is the free figure,
  // 1024, kept in kilobytes and not converted.
  EXPECT_EQ(m.realMemory(), 2000);
  EXPECT_EQ(m.totalRealMemory(), 2000);
  EXPECT_EQ(m.freeRealMemory(), 2);
  EXPECT_EQ(m.swapSpace(), 1024);
}

TEST_F(StartdMachineFixture, UserIdleFromLoginsBoundedByTheClock) {
  StartdMachine m("node1");
  Measurements meas(scratch_.path("no-proc").c_str());
  m.setMeasurements(&meas);
  StartdMachine::Paths paths;
  paths.utmp = scratch_.path("missing-utmp").c_str();
  paths.devDir = (scratch_.dir() + "/dev/").c_str();
  m.setPaths(paths);
  LogCapture log;
  // With no readable login file the idle time is the largest 32-bit integer, so an unknown reads
  // as idle for very long and not as active.
  EXPECT_EQ(m.userIdleTime(), 2147483647);
  EXPECT_EQ(log.count("Cannot calculate user idle time"), 1);
  // Missing at every poll, it is said once; found and then lost again, once more.
  EXPECT_EQ(m.userIdleTime(), 2147483647);
  EXPECT_EQ(log.count("fopen failure of /var/run/utmp"), 1);
  EXPECT_EQ(log.count("Cannot calculate user idle time"), 1);

  // No login: 86400 after reset, then growing only with the clock.
  StartdMachine::Paths missing = paths;
  paths.utmp = scratch_.write("utmp", "").c_str();
  m.setPaths(paths);
  m.reset();
  EXPECT_EQ(m.userIdleTime(), 86400);
  clock_.advance(40000);
  // The clock advances in milliseconds: 40000 is 40 seconds, which takes 86400 to 86440.
  EXPECT_EQ(m.userIdleTime(), 86440);
  m.setPaths(missing);
  EXPECT_EQ(m.userIdleTime(), 2147483647);
  EXPECT_EQ(log.count("Cannot calculate user idle time"), 2);
  m.setPaths(paths);

  // A logged-in terminal touched 30 seconds ago bounds it.
  std::string tty = scratch_.write("dev/tty7", "");
  // The clock now stands at 1700000040, so this stamp is 30 seconds old. Access and modification
  // time are set alike.
  struct timespec times[2] = {{1700000040 - 30, 0}, {1700000040 - 30, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tty.c_str(), times, 0), 0);
  struct utmp rec = {};
  rec.ut_type = USER_PROCESS;
  strncpy(rec.ut_line, "tty7", sizeof rec.ut_line);
  // The dead record comes first and names a terminal with no device file; it must be passed over
  // without ending the scan, or tty7 behind it would not be found.
  struct utmp dead = {};
  dead.ut_type = DEAD_PROCESS;
  strncpy(dead.ut_line, "tty1", sizeof dead.ut_line);
  std::ofstream(paths.utmp.c_str(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(&dead), sizeof dead)
      .write(reinterpret_cast<const char*>(&rec), sizeof rec);
  EXPECT_EQ(m.userIdleTime(), 30);
  // Keyboard activity reported later wins.
  m.setLastXEvent(1700000040 - 5);
  EXPECT_EQ(m.userIdleTime(), 5);
}

// An exit status is taken as the metric, 0 included. When there is no status, because the script
// killed itself, could not be started or has a blank name, the metric is 1.
TEST_F(StartdMachineFixture, CustomMetricIsTheExitStatusOrOne) {
  StartdMachine m("node1");
  struct Case {
    const char* what;
    std::string script;
    int want;
  } cases[] = {
      {"exits 7", "#!/bin/sh\nexit 7\n", 7},
      {"exits 0", "#!/bin/sh\nexit 0\n", 0},
      {"killed", "#!/bin/sh\nkill -9 $$\n", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string p = scratch_.write("metric" + std::to_string(n++), c.script, 0755);
    EXPECT_EQ(m.forkCustomMetric(p.c_str()), c.want) << c.what;
  }
  LogCapture log;
  EXPECT_EQ(m.forkCustomMetric(scratch_.path("absent").c_str()), 1);
  EXPECT_EQ(log.count("Cannot spawn new CustomMetric Process"), 1);
  EXPECT_EQ(m.forkCustomMetric("   "), 1);
}

TEST_F(StartdMachineFixture, DiskKeepsTheReserveAndNeverWraps) {
  StartdMachine m("node1");
  // The result is the free blocks less a reserve of 512. The assertion on blocks makes sure the
  // subtraction stays positive; the fallback works out as 50000 - 512 = 49488.
  uint64_t disk = m.calcDisk(scratch_.dir().c_str());
  int64_t blocks = get_fs_freeblocks(scratch_.dir().c_str());
  ASSERT_GT(blocks, 512);
  // The file system is shared, so the two readings may differ slightly.
  EXPECT_NEAR(static_cast<double>(disk), static_cast<double>(blocks - 512), 4096.0);
  // An unreadable path counts as 50000 free blocks.
  EXPECT_EQ(m.calcDisk(scratch_.path("absent/dir").c_str()), 50000u - 512u);
}

// "allclasses" stands for every class only as the first name; in second place it is passed over
// like an unknown one. A list with names forces one report however many classes it touches, and an
// empty list forces none.
TEST_F(StartdMachineFixture, DrainClassNamesOnlyTheClassesListed) {
  struct Case {
    const char* what;
    std::vector<const char*> names;
    std::vector<bool> drained;  // small, long, allclasses
  } cases[] = {
      {"allclasses first", {"allclasses"}, {true, true, false}},
      {"allclasses second", {"small", "allclasses"}, {true, false, false}},
      {"unknown names passed over", {"nosuch", "long"}, {false, true, false}},
      {"empty list", {}, {false, false, false}},
  };
  for (const Case& c : cases) {
    StartdMachine m("node1");
    int wakes = 0;
    StartdMachine::Hooks hooks;
    hooks.forceUpdate = [&wakes] { wakes++; };
    m.setHooks(hooks);
    QvRunpolicy* p = policyOf(4, 0, {{"small", 2}, {"long", 2}});
    m.setCurrentRunpolicy(p);
    Vector<string> names;
    for (const char* n : c.names) names.insert(string(n));
    LogCapture log;
    m.drain_class(names);
    EXPECT_EQ(log.count("Got DRAIN_CLASS command."), 1) << c.what;
    EXPECT_EQ(p->get_runclass("small")->drained(), c.drained[0]) << c.what;
    EXPECT_EQ(p->get_runclass("long")->drained(), c.drained[1]) << c.what;
    EXPECT_EQ(wakes, c.names.empty() ? 0 : 1) << c.what;
    // The report names the drained classes, in the policy's order, for the negotiator.
    std::vector<string> reported;
    if (c.drained[0]) reported.push_back("small");
    if (c.drained[1]) reported.push_back("long");
    EXPECT_EQ(m.drainedClasses(), reported) << c.what;
    EXPECT_EQ(m.isChanged(QVM_DRAINED_CLASSES), 1) << c.what;
    m.resume_class(names);
    EXPECT_FALSE(p->get_runclass("small")->drained()) << c.what;
    EXPECT_FALSE(p->get_runclass("long")->drained()) << c.what;
    EXPECT_TRUE(m.drainedClasses().empty()) << c.what;
    // The test's reference is kept to the end here, since the checks above read the classes
    // through p.
    p->rel_ref("test");
  }
}

// A run policy built from a configuration that holds start (a START statement, or "").
QvRunpolicy* policyFromConfig(Scratch& scratch, const std::string& start) {
  std::string admin = scratch.write("admin", "");
  std::string cfg = scratch.write("Qorva_config", "ADMIN_FILE = " + admin + "\nCLASS = small(2)\n" + start + "\n");
  ConfigSet* set = new ConfigSet();
  set->get_ref("test");
  // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form;
  // callers test the result for null instead.
  EXPECT_EQ(set->load(cfg.c_str()), 0);
  ConfigDiags errors;
  QvRunpolicy* p = QvRunpolicy::build(set->file(), nullptr, errors);
  set->rel_ref("test");
  return p;
}

// No START statement accepts the step. One that is false or cannot be evaluated, such as a number
// plus a string, refuses it, and the log line tells the two apart.
TEST_F(StartdMachineFixture, JobMatchRefusesAFalseOrBrokenStart) {
  struct Case {
    const char* start;
    int want;
    const char* line;
  } cases[] = {
      {"", 1, nullptr},
      {"START = TRUE", 1, nullptr},
      {"START = (Cpus >= 4) && (Arch == \"x86_64\")", 1, nullptr},
      {"START = FALSE", 0, "JOB_START: Step .0 \"START\" expression returns FALSE."},
      {"START = (LoadAvg < 0.5)", 0, "expression returns FALSE."},
      {"START = (Cpus + \"x\") > 1", 0, "JOB_START: Step .0 Can't evaluate \"START\" expression."},
  };
  for (const Case& c : cases) {
    StartdMachine m("node1");
    m.set_cpus(8);
    m.set_architecture("x86_64");
    m.set_load_average(3.0);
    QvRunpolicy* p = policyFromConfig(scratch_, c.start);
    ASSERT_NE(p, nullptr) << c.start;
    m.setCurrentRunpolicy(p);
    p->rel_ref("test");
    // A step with nothing filled in has the id ".0", which is why the expected log lines read
    // "Step .0".
    Step step;
    LogCapture log;
    EXPECT_EQ(m.jobMatch(&step), c.want) << c.start;
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 1) << c.start;
    }
  }
}

TEST_F(StartdMachineFixture, EvaluateLoadForcesAReportWhenStartChanges) {
  std::string root = scratch_.dir() + "/proc";
  scratch_.write("proc/stat", "swap 1 2\n");
  scratch_.write("proc/meminfo", "MemTotal: 4096 kB\nMemFree: 2048 kB\n");
  scratch_.write("proc/loadavg", "0.25 0.10 0.05 1/1 1\n");
  Measurements meas(root.c_str());
  StartdMachine m("node1");
  m.setMeasurements(&meas);
  StartdMachine::Paths paths;
  paths.utmp = scratch_.write("utmp", "").c_str();
  m.setPaths(paths);
  int wakes = 0;
  StartdMachine::Hooks hooks;
  hooks.forceUpdate = [&wakes] { wakes++; };
  m.setHooks(hooks);
  QvRunpolicy* p = policyFromConfig(scratch_, "START = (LoadAvg < 1.0)");
  m.setCurrentRunpolicy(p);
  p->rel_ref("test");
  m.reset();

  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  m.evaluateLoad();  // the first evaluation measures and never forces
  EXPECT_EQ(wakes, 0);
  EXPECT_DOUBLE_EQ(m.loadAverage(), 0.25);
  EXPECT_EQ(m.freeRealMemory(), 2);
  EXPECT_EQ(m.keyboardIdle(), 86400);
  m.evaluateLoad();
  EXPECT_EQ(wakes, 0) << "START still true";
  // The new load of 1.50 makes LoadAvg < 1.0 false. The clock has not moved, so the file must be
  // read again at each evaluation for the change to be seen. Only the turn from true to false
  // forces a report; the next evaluation, false again, does not.
  scratch_.write("proc/loadavg", "1.50 0.10 0.05 1/1 1\n");
  m.evaluateLoad();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(m.startResult(), 0);
  EXPECT_EQ(log.count("START expression evaluation changes from TRUE to FALSE"), 1);
  m.evaluateLoad();
  EXPECT_EQ(wakes, 1) << "no change, no forced report";
}

}  // namespace
