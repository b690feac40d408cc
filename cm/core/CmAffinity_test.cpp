// The negotiator's CPU and module accounting on fake topologies: the CPU manager's report
// line, the module search's single, distributed, combined and relaxed rounds, the bookings
// through the manager, and the managers as a machine report brings them.
#include "cm/core/CmAffinity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"

namespace {

// Sets one bit per listed CPU number, so a set with gaps such as {0, 1, 4} can be written out
// directly.
BitArray cpus(std::initializer_list<int> ids) {
  BitArray b;
  for (int i : ids) b.set(i);
  return b;
}

// Both ends are inclusive: range(0, 2) holds the three CPUs 0, 1 and 2. A `to` below `from` gives
// a set with no bits.
BitArray range(int from, int to) {
  BitArray b;
  for (int i = from; i <= to; ++i) b.set(i);
  return b;
}

// A machine of `width` CPUs cut into modules (each a CPU range), with ConsumableCpus, the
// negotiator's managers attached as a decoded report would attach them.
class Topology {
 public:
  // The width and the modules are independent: a topology of 8 CPUs with modules 0-2 and 3-4
  // leaves CPUs 5 to 7 on no module. An empty module list still attaches a module manager, one
  // that has nothing to search.
  Topology(int width, std::vector<BitArray> modules, bool consumable = true) : machine_("m1") {
    string error;
    machine_.setResourceStatement(consumable ? "ConsumableCpus(64)" : "ConsumableMemory(64)", error);
    auto* c = new cmCpuManager();
    c->setAvailableCpus(width);
    machine_.setCpuManager(c);
    auto* m = new cmMcmManager();
    for (size_t i = 0; i < modules.size(); ++i) {
      QvMcm* mcm = cmMcm::allocMcm();
      // A module's id is its position in the list, which is what the expected id lists in the
      // tables refer to.
      mcm->setMcmId(static_cast<int>(i));
      mcm->setCpus(modules[i]);
      m->addMcm(mcm);
    }
    machine_.setMcmManager(m);
  }
  // The destructor body runs before machine_ is destroyed, so both managers are taken off a
  // machine that is still whole.
  ~Topology() {
    machine_.setCpuManager(nullptr);
    machine_.setMcmManager(nullptr);
  }
  // The cast is unchecked and relies on the constructor having attached the negotiator's kind.
  cmCpuManager& cpu() { return *static_cast<cmCpuManager*>(machine_.cpuManager()); }
  // A test that swaps in another module manager must derive it from cmMcmManager, since this cast
  // does not check.
  cmMcmManager& mcm() { return *static_cast<cmMcmManager*>(machine_.mcmManager()); }
  // Marks CPUs used for real (a running step's).
  void use(std::initializer_list<int> ids) {
    // "Decrease" refers to what is available: booking a usage this way makes its CPUs busy. It
    // goes to the CPU manager directly and not through the module manager.
    CpuUsage u(cpus(ids));
    cpu().decreaseRealResources(u);
  }
  QvMachine machine_;
};

// Plain copies of a search's outcome, so that a test can compare them after the usages themselves
// have been given back.
struct Found {
  int result;
  std::vector<std::string> cpuSets;  // each RSet usage's CPUs ("" when it holds none)
  std::vector<std::vector<int>> ids;
};

// Runs the module search and takes over the usages it appends: each is copied into text and ids,
// then released and deleted, so callers have nothing to free.
Found search(Topology& t, const McmReq& req, int needed, int wanted, int when, StepScheduleResult* report = nullptr,
             int* prefLevel = nullptr) {
  std::vector<RSetUsage*> usages;
  // A marker meaning "not written", since the search sets the preference level only when it fails.
  int pref = -7;
  Found f;
  f.result = t.mcm().check_usage(req, needed, wanted, usages, when, pref, report);
  for (RSetUsage* r : usages) {
    // The temporary string lives to the end of this statement, and by then push_back has built its
    // own std::string from the text.
    f.cpuSets.push_back(r->cpu != nullptr ? string(*r->cpu).c_str() : "");
    f.ids.push_back(r->cpu != nullptr ? r->cpu->mcmIds() : std::vector<int>());
    // The CPU set and ids must be read before this point, because release() gives back the
    // reference that kept the CpuUsage usable here. Deleting the record alone would not return it.
    r->release();
    delete r;
  }
  if (prefLevel != nullptr) *prefLevel = pref;
  return f;
}

// Leaves the adapter requirement null; a test of adapter affinity fills it in afterwards.
McmReq req(int cpusPerTask, int mem, int adp, int task) {
  McmReq r;
  r.cpus = cpusPerTask;
  r.memOption = mem;
  r.adpOption = adp;
  r.taskOption = task;
  return r;
}

class CmAffinityTest : public ::testing::Test {
 protected:
  // ResourceAmountTime is one shared object that the amounts consult for the current space.
  // Resetting it before and after keeps a test's virtual spaces from leaking into the next.
  void SetUp() override { ResourceAmountTime::reset(); }
  void TearDown() override { ResourceAmountTime::reset(); }
};

// CPUs 0 and 1 are busy, so six of eight remain and tasks of two CPUs fit three times. Needing 2
// gives 3; needing 4 fails with 0 and the report line, while the same shortfall under a mask still
// returns the 3 found.
TEST_F(CmAffinityTest, CpuShortfallFilesTheReportLineOnlyWithoutAMask) {
  Topology t(8, {range(0, 7)});
  t.use({0, 1});
  struct Case {
    const char* what;
    int needed;
    bool masked;
    int expect;
    int lines;
  } cases[] = {{"enough", 2, false, 3, 0}, {"short", 4, false, 0, 1}, {"short within a mask", 4, true, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StepScheduleResult report;
    std::vector<CpuUsage*> made;
    // The mask covers the whole machine, so the last two rows differ in nothing but its presence.
    BitArray mask = range(0, 7);
    EXPECT_EQ(t.cpu().check_usage(2, c.needed, 4, made, c.masked ? &mask : nullptr, 0, &report), c.expect);
    ASSERT_EQ(static_cast<int>(report.messages.size()), c.lines);
    if (c.lines > 0) {
      EXPECT_EQ(std::string(report.messages[0].c_str()),
                "This machine cannot not meet the RSet/CPU request of this step. The number of tasks meeting the "
                "requirement = 3, needed = 4.");
      EXPECT_EQ(report.code, 714);
      EXPECT_TRUE(made.empty());
    }
    // The caller holds a reference on each usage made and has to give it back, also in the rows
    // that return fewer than needed.
    for (CpuUsage* u : made) u->rel_ref("test");
  }
}

TEST_F(CmAffinityTest, SearchTable) {
  using R = McmReq;
  struct Case {
    const char* what;
    std::vector<BitArray> modules;
    std::vector<int> busy;
    McmReq r;
    int needed, wanted, when, space;
    int expect;
    std::vector<std::string> cpuSets;
    std::vector<std::vector<int>> ids;
  };
  // Spanning row: two modules of three CPUs and tasks of two CPUs. Each module takes one task (0-1
  // and 3-4), leaving CPUs 2 and 5, which only the combination of modules 0 and 1 can join, hence
  // "2,5" with ids {0, 1}. Accumulate row: module 0 gives 3 and module 1 adds its full 2, so the
  // result is 5 although four usages are made for the 4 needed.
  const Case cases[] = {
      {"listing with nothing required answers wanted",
       {range(0, 3)},
       {0, 1, 2, 3},
       req(1, R::MCM_MEM_PREF, R::MCM_SNI_NONE, R::MCM_ACCUMULATE),
       1,
       6,
       1,
       0,
       6,
       {},
       {}},
      {"accumulate: the second module's whole count is added",
       {range(0, 2), range(3, 4)},
       {},
       req(1, R::MCM_MEM_REQ, R::MCM_SNI_NONE, R::MCM_ACCUMULATE),
       4,
       4,
       0,
       0,
       5,
       {"0", "1", "2", "3"},
       {{0}, {0}, {0}, {1}}},
      {"distribute deals the share out",
       {range(0, 2), range(3, 5)},
       {},
       req(1, R::MCM_MEM_REQ, R::MCM_SNI_NONE, R::MCM_DISTRIBUTE),
       4,
       4,
       0,
       0,
       4,
       {"0", "1", "3", "4"},
       {{0}, {0}, {1}, {1}}},
      {"distribute stops when a pass places nothing",
       {range(0, 2)},
       {},
       req(1, R::MCM_MEM_REQ, R::MCM_SNI_NONE, R::MCM_DISTRIBUTE),
       3,
       5,
       0,
       0,
       3,
       {"0", "1", "2"},
       {{0}, {0}, {0}}},
      {"required memory affinity with every CPU busy",
       {range(0, 1), range(2, 3)},
       {0, 1, 2, 3},
       req(1, R::MCM_MEM_REQ, R::MCM_SNI_NONE, R::MCM_ACCUMULATE),
       1,
       2,
       0,
       0,
       0,
       {},
       {}},
      {"a two-CPU task never spans modules when required",
       {range(0, 2), range(3, 5)},
       {},
       req(2, R::MCM_MEM_REQ, R::MCM_SNI_NONE, R::MCM_ACCUMULATE),
       2,
       2,
       0,
       0,
       2,
       {"0-1", "3-4"},
       {{0}, {1}}},
      {"a preferred two-CPU task spans modules after the singles",
       {range(0, 2), range(3, 5)},
       {},
       req(2, R::MCM_MEM_PREF, R::MCM_SNI_NONE, R::MCM_ACCUMULATE),
       3,
       3,
       0,
       0,
       3,
       {"0-1", "3-4", "2,5"},
       {{0}, {1}, {0, 1}}},
      {"in a later virtual space the counts alone decide",
       {range(0, 2), range(3, 4)},
       {},
       req(1, R::MCM_MEM_REQ, R::MCM_SNI_NONE, R::MCM_ACCUMULATE),
       4,
       4,
       0,
       1,
       5,
       {"", "", "", ""},
       {{}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh topology for each row keeps one row's busy CPUs out of the next.
    Topology t(8, c.modules);
    for (int cpu : c.busy) t.use({cpu});
    ResourceAmountTime& rt = ResourceAmountTime::get();
    rt.numberVirtualSpaces = 2;
    // Space 1 has to be set up on the CPU manager before the row that searches in it makes it the
    // current space.
    t.cpu().initializeVirtualResources(1);
    rt.currentVirtualSpace = c.space;
    rt.lastInterferingVirtualSpace = c.space;
    Found f = search(t, c.r, c.needed, c.wanted, c.when);
    EXPECT_EQ(f.result, c.expect);
    EXPECT_EQ(f.cpuSets, c.cpuSets);
    EXPECT_EQ(f.ids, c.ids);
    // The fixture resets the shared object once per test, not per row, so the loop itself must
    // return to space 0 before the next topology is built and booked.
    rt.currentVirtualSpace = 0;
    rt.lastInterferingVirtualSpace = 0;
  }
}

TEST_F(CmAffinityTest, FailuresReportTheLackingResource) {
  using R = McmReq;
  {
    SCOPED_TRACE("a requirement not met: 714, nothing kept");
    Topology t(4, {range(0, 1), range(2, 3)});
    t.use({0, 1, 2, 3});
    StepScheduleResult report;
    int pref = -7;
    // Every CPU is busy, so not even the single instance needed can be placed, and a requirement
    // then yields 0 with no usages.
    Found f = search(t, req(1, R::MCM_MEM_REQ, R::MCM_SNI_NONE, R::MCM_ACCUMULATE), 1, 2, 0, &report, &pref);
    EXPECT_EQ(f.result, 0);
    EXPECT_TRUE(f.cpuSets.empty());
    EXPECT_EQ(report.code, 714);
    ASSERT_EQ(report.messages.size(), 1u);
    EXPECT_EQ(std::string(report.messages[0].c_str()),
              "This machine cannot not meet the memory/adapter affinity(cpu) request of this step. The number of "
              "tasks meeting the requirement = 0, needed = 1 .\n");
    // No longer the -7 marker, which shows that the failing search wrote the level.
    EXPECT_EQ(pref, 0);
  }
  {
    SCOPED_TRACE("a preference not met: 713, what was found is kept");
    Topology t(4, {range(0, 1), range(2, 3)});
    t.use({0, 1, 2});
    StepScheduleResult report;
    int pref = -7;
    // CPU 3 is the one free CPU, so one of three instances is found. Being a preference, the
    // search returns that 1 together with its usage instead of dropping it.
    Found f = search(t, req(1, R::MCM_MEM_PREF, R::MCM_SNI_NONE, R::MCM_ACCUMULATE), 3, 3, 0, &report, &pref);
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.cpuSets, std::vector<std::string>({"3"}));
    EXPECT_EQ(report.code, 713);
    ASSERT_EQ(report.messages.size(), 1u);
    EXPECT_NE(std::string(report.messages[0].c_str())
                  .find("as a requirement. The number of tasks meeting the "
                        "requirement = 1, needed = 3. This step still can run"),
              std::string::npos);
    EXPECT_EQ(pref, 2) << "the last selection held both modules";
  }
  {
    SCOPED_TRACE("a machine of this kind without modules meets nothing");
    Topology t(4, {});
    // The machine's four CPUs are all free here; CPUs that belong to no module do not count for a
    // required affinity.
    EXPECT_EQ(search(t, req(1, R::MCM_MEM_REQ, R::MCM_SNI_NONE, R::MCM_ACCUMULATE), 1, 2, 0).result, 0);
  }
}

// The adapters a test module serves: each adapter named in `serves` takes that many instances.
class CountingMcmManager : public cmMcmManager {
 public:
  // Stands in for the adapter check through the virtual call, so the search runs unchanged against
  // a known capacity: one instance per call on "sn0", none on other adapters. `when` plays no
  // part, so usages are made on any call.
  int checkAffinityAdapterUsage(const AdapterReq*, int needed, std::vector<QvAdapterUsage*>& usages,
                                const std::vector<QvAdapter*>& adapters, int) const override {
    int sum = 0;
    for (QvAdapter* a : adapters) {
      if (sum >= needed) break;
      // Never grants more than is still lacking. With 4 needed and the list "sn0", sum becomes 1;
      // an "en0" list gives 0.
      const int n = std::min(needed - sum, a->adapterName() == "sn0" ? 1 : 0);
      for (int i = 0; i < n; ++i) {
        auto* u = new QvAdapterUsage();
        u->adapterName = a->adapterName();
        usages.push_back(u);
      }
      sum += n;
    }
    return sum;
  }
};

// The CPUs alone would allow four instances, two per module. Requiring the adapter caps that at
// the one "sn0" serves, short of 4, so the result is 0. When merely preferred, the search goes on
// without adapters and reaches 4, with the one instance placed earlier keeping its adapter usage.
TEST_F(CmAffinityTest, AdapterAffinityBoundsTheCountUntilRelaxed) {
  using R = McmReq;
  struct Case {
    const char* what;
    int adp;
    int expect;
    int withAdapter;  // RSet usages holding an adapter usage
  } cases[] = {
      {"required: only module 0 has a serving adapter, one instance", R::MCM_SNI_REQ, 0, 0},
      {"preferred: relaxed to none, the CPUs alone count", R::MCM_SNI_PREF, 4, 1},
      {"none: adapters never asked", R::MCM_SNI_NONE, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Topology t(4, {});
    auto* m = new CountingMcmManager();
    for (int i = 0; i < 2; ++i) {
      QvMcm* mcm = cmMcm::allocMcm();
      mcm->setMcmId(i);
      mcm->setCpus(range(2 * i, 2 * i + 1));
      mcm->addAdapter(new QvAdapter(i == 0 ? "sn0" : "en0", "ethernet"));
      m->addMcm(mcm);
    }
    t.machine_.setMcmManager(m);
    // McmReq does not own its adapter requirement, so this object must outlive the search that
    // reads it through r.
    AdapterReq areq;
    McmReq r = req(1, R::MCM_MEM_REQ, c.adp, R::MCM_ACCUMULATE);
    r.adapter = &areq;
    std::vector<RSetUsage*> usages;
    int pref = 0;
    EXPECT_EQ(t.mcm().check_usage(r, 4, 4, usages, 0, pref), c.expect);
    int withAdapter = 0;
    for (RSetUsage* u : usages) {
      withAdapter += u->adapter != nullptr ? 1 : 0;
      u->release();
      delete u;
    }
    EXPECT_EQ(withAdapter, c.withAdapter);
  }
}

// Four modules taken two at a time give six pairs. The last position advances first, and when it
// is used up the one before it moves on: "0 3" is followed by "1 2".
TEST_F(CmAffinityTest, CombinationsRunInSizeThenLexicographicOrder) {
  const std::vector<int> list = {0, 1, 2, 3};
  std::vector<std::string> seen;
  std::vector<int> c = {0, 1};
  auto text = [](const std::vector<int>& v) { return std::string(cmMcmManager::cntr_string(v).c_str()); };
  seen.push_back(text(c));
  while (next_combination(list.begin(), list.end(), c.begin(), static_cast<int>(c.size()))) seen.push_back(text(c));
  EXPECT_EQ(seen, std::vector<std::string>({"0 1 ", "0 2 ", "0 3 ", "1 2 ", "1 3 ", "2 3 "}));
  std::vector<int> three = {1, 2, 3};
  // {1, 2, 3} is the last triple of the list, so there is no successor.
  EXPECT_FALSE(next_combination(list.begin(), list.end(), three.begin(), 3));
}

TEST_F(CmAffinityTest, BookingsGoToTheModuleAUsageNamesFirst) {
  Topology t(4, {range(0, 1), range(2, 3)});
  CpuUsage onSecond(cpus({2}));
  onSecond.addMcmIds(1, 2);
  t.mcm().decreaseRealResources(onSecond);
  EXPECT_EQ(t.mcm().getMCM(0)->tasksRunning().real(), 0);
  EXPECT_EQ(t.mcm().getMCM(1)->tasksRunning().real(), 1);
  // CPU 0 lies on module 0, yet the usage names no module, so that module's count stays at 0: the
  // booking follows the ids a usage carries, not its CPU bits.
  CpuUsage nowhere(cpus({0}));
  t.mcm().decreaseRealResources(nowhere);
  EXPECT_EQ(t.mcm().getMCM(0)->tasksRunning().real(), 0);
  t.mcm().increaseRealResources(onSecond);
  EXPECT_EQ(t.mcm().getMCM(1)->tasksRunning().real(), 0);
  // The text of a module: the machine's used CPUs that lie on it.
  t.use({1, 3});
  // CPUs 1 and 3 are in use, but module 1 spans 2-3, so just CPU 3 shows in its text.
  EXPECT_EQ(std::string(static_cast<string>(*static_cast<cmMcm*>(t.mcm().getMCM(1))).c_str()), "3");
}

TEST_F(CmAffinityTest, AReportedMachineCarriesTheNegotiatorsManagers) {
  // Must precede the decoding below, because the factories decide which kinds of managers a
  // decoded machine receives.
  registerCmAffinityManagers();
  Topology sent(6, {range(0, 2), range(3, 5)});
  MemoryStream out;
  {
    // The block ends the scope object as soon as the machine has been written, before the bytes
    // are read back.
    RouteWordScope scope(out, 0x22000000u);
    ASSERT_EQ(sent.machine_.route(out), 1);
  }
  MemoryStream in(out.bytes(), out.size());
  ElementPtr e = Element::route_decode(in);
  ASSERT_NE(e, nullptr);
  QvMachine* back = element_cast<QvMachine>(e).release();
  ASSERT_NE(back, nullptr);
  // The machine has left its smart pointer and is held by this reference from here on. The
  // managers are reached through it, so all checks on them come before the matching rel_ref.
  back->get_ref("test");
  auto* cpu = dynamic_cast<cmCpuManager*>(back->cpuManager());
  auto* mcm = dynamic_cast<cmMcmManager*>(back->mcmManager());
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(mcm, nullptr);
  EXPECT_EQ(std::string(string(cpu->availCpusBArray()).c_str()), "0-5");
  ASSERT_EQ(mcm->mcms().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(dynamic_cast<cmMcm*>(mcm->mcms()[i]), nullptr);
    EXPECT_EQ(mcm->mcms()[i]->mcmId(), i);
  }
  EXPECT_EQ(std::string(string(mcm->mcms()[1]->cpus()).c_str()), "3-5");
  EXPECT_EQ(mcm->cpuManager(), cpu) << "the search reaches the machine's CPU manager";
  back->rel_ref("test");
  // The registrations are static and outlive the test, so they are cleared for whatever decodes a
  // machine later in the same program.
  CpuManager::registerAlloc(nullptr);
  McmManager::registerAlloc(nullptr);
  QvMcm::registerAlloc(nullptr);
}

TEST_F(CmAffinityTest, AModuleListOutOfBoundsIsRefused) {
  struct Case {
    const char* what;
    std::vector<int> of;
    int rc;
  } cases[] = {{"plain", {0, 0, 1, -1}, 0}, {"an id below -1", {0, -2}, -1}, {"an id too high", {0, 5000}, -1}};
  // The list {0, 0, 1, -1} names modules 0 and 1, and -1 is accepted without creating one, so two
  // modules result; the module added beforehand does not remain as a third.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    McmManager m;
    QvMcm* kept = new QvMcm();
    m.addMcm(kept);
    Element* v = Element::allocate_array(QV_INTEGER, c.of);
    EXPECT_EQ(m.do_insert(McmManager::kCpuModulesSpec, v), c.rc);
    // The test allocated the array and frees it itself, whether the list was taken or refused.
    v->deallocate();
    if (c.rc < 0) {
      ASSERT_EQ(m.mcms().size(), 1u);
      // Compares the pointer, so a manager that rebuilt an equal module would not pass.
      EXPECT_EQ(m.mcms()[0], kept) << "a refused list changes nothing";
    } else {
      EXPECT_EQ(m.mcms().size(), 2u);
    }
  }
}

}  // namespace

namespace {

// Four CPUs and two per task give 2 by either route: the CPU manager counts 4 / 2, and the module
// search puts one task on each module. A request of type 3 follows the machine's own type, whereas
// type 1 asked of a type 0 machine is a mismatch and ends in 0 with code 715. INT_MAX rows make no
// usages, as affinity sets no limit there.
TEST_F(CmAffinityTest, ResourceSetCheckByRequestAndMachineType) {
  struct Case {
    const char* what;
    int machineType, requestType;
    int expect;
    int code;  // the report's code, 0 none
    size_t usages;
  } cases[] = {
      {"no request on a consumable-CPU machine: the CPU manager", 1, 3, 2, 0, 2},
      {"no request on an MCM machine: the CPU manager", 0, 3, 2, 0, 2},
      {"no request on a plain machine", 3, 3, INT_MAX, 0, 0},
      {"no request on a user-defined machine", 2, 3, INT_MAX, 0, 0},
      {"consumable CPUs asked of an MCM machine", 0, 1, 0, 715, 0},
      {"consumable CPUs on a consumable-CPU machine", 1, 1, 2, 0, 2},
      {"MCM affinity on an MCM machine: the module search", 0, 0, 2, 0, 2},
      {"user defined on a user-defined machine", 2, 2, INT_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Topology t(4, {range(0, 1), range(2, 3)});
    t.machine_.set_rset_support(c.machineType);
    StepScheduleResult report;
    std::vector<RSetUsage*> usages;
    int count = 0;
    McmReq r = req(2, McmReq::MCM_MEM_REQ, McmReq::MCM_SNI_NONE, McmReq::MCM_ACCUMULATE);
    EXPECT_EQ(checkRSetUsage(t.machine_, c.requestType, r, 2, 2, usages, 0, count, &report), c.expect);
    EXPECT_EQ(report.code, c.code);
    EXPECT_EQ(usages.size(), c.usages);
    for (RSetUsage* u : usages) {
      u->release();
      delete u;
    }
  }
  // The known names match in upper or lower case, and a name that is neither counts as user
  // defined.
  EXPECT_EQ(rsetRequestType(string("RSET_MCM_AFFINITY")), 0);
  EXPECT_EQ(rsetRequestType(string("rset_consumable_cpus")), 1);
  EXPECT_EQ(rsetRequestType(string("my_rset")), 2);
  EXPECT_EQ(rsetRequestType(string("")), 3);
}

}  // namespace
