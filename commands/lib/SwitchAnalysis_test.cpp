/*
 * Checks how a cluster's switch fabrics are numbered, what a job step asks of them and which
 * explanation is printed when the machines fall short. A test builds machines and adapters in the
 * global cluster lists, runs setUpPicture to derive the fabric table and the per-machine records,
 * adds requirements with require, then calls the analysis and compares its return value with the
 * text that take() hands over. Adapters must be added before setUpPicture, because the records are
 * derived at that moment. The picture lives in globals, so tests that loop over different clusters
 * reset it at the start of each case. The later tests repeat this through AnalyseStep and through
 * the blocking and fail reports.
 */
#include "commands/lib/SwitchAnalysis.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "commands/lib/AnalysisDriver.h"
#include "commands/lib/AnalysisReports.h"
#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "commands/lib/PseudoAssign.h"
#include "qvapi/element/QvType.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvAggregateAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

using analysis_test::AnalysisFixture;
using analysis_test::NodeShape;

using AggregateAdapter = QvAggregateAdapter;

// Adds switch adapters, fabric pictures and adapter requirements to the shared analysis fixture.
// The helpers that build adapters and requirements are static and work on the objects passed in,
// while setUpPicture works on the global cluster and host lists.
class SwitchAnalysisTest : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    set_rc(0);
  }
  // The return code is process-wide state, so it is cleared on both sides of a test: after the
  // base set-up, and here before the base tear-down.
  void TearDown() override {
    set_rc(0);
    AnalysisFixture::TearDown();
  }

  // Builds a switch adapter whose window ids run from 0 to windows - 1, so windows = 4 gives ids
  // 0, 1, 2, 3 and windows = 0 gives an adapter with none. The adapter is not attached to
  // anything: the caller passes it to addAdapter, or to manage when it should be a member of an
  // aggregate. The network id decides which fabric it belongs to.
  static QvSwitchAdapter* switchAdapter(const char* name, const char* type, unsigned long long net, int windows) {
    auto* a = new QvSwitchAdapter(string(name), string(type));
    a->setNetworkId(net);
    std::vector<int> ids;
    for (int i = 0; i < windows; i++) ids.push_back(i);
    a->windowIds().setWindows(ids);
    return a;
  }
  // Adds a switch adapter to the machine.
  static QvSwitchAdapter* addSwitch(QVQ_MACH_INFO* m, const char* name, const char* type, unsigned long long net,
                                    int windows) {
    // The adapter is returned after it has been attached so that a test can chain a change on it,
    // such as setFailure. Such a change must come before setUpPicture to show in the records.
    QvSwitchAdapter* a = switchAdapter(name, type, net, windows);
    m->machine->addAdapter(a);
    return a;
  }
  static void addOther(QVQ_MACH_INFO* m, const char* name, const char* type) {
    m->machine->addAdapter(new QvAdapter(string(name), string(type)));
  }

  // The set-up the driver runs once the machines are known; the host list is the cluster, or
  // copies of the named machines.
  void setUpPicture(std::vector<const char*> hostList = {}) {
    // The fabric table comes first because each machine's switch picture has one slot per fabric,
    // indexed by the fabric's position in that table.
    BuildFabricTable();
    for (QVQ_MACH_INFO* info : cluster_all_machines) {
      info->switch_adapters = GetSwitchAdapterInfo(info->machine);
      info->multilink_adapters = GetMultilinkAdapterInfo(info->machine);
      info->non_switch_adapters = GetNonSwitchAdapterInfo(info->machine);
    }
    if (hostList.empty()) {
      hostListIsCluster();
    } else {
      // The cluster's own list is replaced by copies, so the old list is released and the flag set
      // before new entries go in. A name in hostList must belong to a machine already in the
      // cluster, since the result of the lookup is dereferenced without a check.
      FreeMachInfoList(hostlist_machines);
      hostlist_machines_are_copies = 1;
      qvq_host_list.clear();
      for (const char* name : hostList) {
        qvq_host_list.push_back(string(name));
        // The size before the push becomes the copy's index, so copies are numbered 0, 1, 2 in
        // host-list order whatever their index in the cluster was.
        hostlist_machines.push_back(
            CopyMachInfo(*find_qvq_mach_info(name, &cluster_all_machines), static_cast<int>(hostlist_machines.size())));
      }
    }
    SetUpSwitchNames();
  }

  // Gives the step one more adapter requirement.
  static _qvq_adapter_req* require(QVQ_STEP* s, const char* network, int usage = 1, int count = 1, int sharing = 1,
                                   int level = 0, int amount = 0) {
    // Two slots more than the current count: one for the new requirement and one that stays null
    // behind it. The trailing parentheses zero the array. With no requirement yet, the array gets
    // two slots and the second is the null end.
    auto** reqs = new _qvq_adapter_req*[static_cast<size_t>(s->adapter_req_count) + 2]();
    for (int i = 0; i < s->adapter_req_count; i++) reqs[i] = s->adapter_reqs[i];
    // Releases just the old pointer array. The requirements it pointed to live on in the new one.
    delete[] s->adapter_reqs;
    s->adapter_reqs = reqs;
    auto* r = new _qvq_adapter_req();
    r->network = strdup(network);
    r->protocol = strdup("MPI");
    r->usage_mode = usage;
    r->req_count = count;
    r->sharing = sharing;
    r->req_level = level;
    r->req_amount = amount;
    s->adapter_reqs[s->adapter_req_count++] = r;
    return r;
  }

  // A hand-made switch picture of one fabric for the per-machine counts.
  static void fabricRecords(QVQ_MACH_INFO* m, std::vector<MACH_SW_ADAPTER> records, int fabric = 0) {
    if (m->switch_adapters == nullptr) m->switch_adapters = std::make_shared<QvqSwitchAdapters>(2);
    (*m->switch_adapters)[static_cast<size_t>(fabric)] = std::make_unique<std::vector<MACH_SW_ADAPTER>>(records);
  }

  // Drops what was printed before the step's banner, so that tests look at this step's own block.
  // When the banner is absent the whole output is returned behind a marker, which makes the
  // following find fail with the real text in its message. The captured output is consumed either
  // way.
  std::string afterBlock(const QVQ_STEP* s) {
    std::string o = take();
    const size_t at = o.find(bannerOf(s));
    return at == std::string::npos ? "no banner in:\n" + o : o.substr(at);
  }
  Job* jobOf(const QVQ_STEP* s) { return static_cast<Job*>(s->step->job()); }
};

// Makes one adapter record for fabricRecords. The code under test treats freeWindows below
// totalWindows as windows in use, so rec(3, 4) is an adapter with one window taken, and notShared
// = 1 marks one that a step holds for itself.
MACH_SW_ADAPTER rec(int freeWindows, int totalWindows, int notShared = 0) {
  MACH_SW_ADAPTER r;
  r.adapter_name = "sn";
  r.free_windows = freeWindows;
  r.total_windows = totalWindows;
  r.not_shared_use = notShared;
  return r;
}

// ---- fabric table and pictures ---------------------------------------------------------------

TEST_F(SwitchAnalysisTest, AClusterWithoutSwitchAdaptersHasNoFabricButItsOtherNetworkNames) {
  addOther(machine("n1"), "en0", "ethernet");
  machine("n2");
  setUpPicture();
  EXPECT_EQ(0, cluster_swf_count);
  EXPECT_TRUE(cluster_virt_to_real_network_id.empty());
  for (const QVQ_MACH_INFO* m : cluster_all_machines) EXPECT_EQ(nullptr, m->switch_adapters);
  EXPECT_EQ(nullptr, fabricn_hostlist_machines);
  EXPECT_EQ(nullptr, cluster_multilink_req_names);
  ASSERT_NE(nullptr, cluster_non_switch_req_names);
  // Each adapter contributes its network type first and its own name second. Machine n2 has no
  // adapter and adds nothing.
  EXPECT_EQ((std::vector<string>{string("ethernet"), string("en0")}), *cluster_non_switch_req_names);
  ASSERT_NE(nullptr, cluster_switch_req_names);
  // These four names are switch requirement names even in a cluster without a switch adapter.
  EXPECT_EQ((std::vector<string>{string("css0"), string("csss"), string("sn_single"), string("sn_all")}),
            *cluster_switch_req_names);
}

TEST_F(SwitchAnalysisTest, FabricsAreNumberedByFirstAppearanceOverEveryMachine) {
  machine("plain");  // the first machine has no switch adapter: later fabrics still count
  QVQ_MACH_INFO* a = machine("a");
  addSwitch(a, "sn0", "sn_type", 700, 4);
  addSwitch(a, "sn1", "sn_type", 500, 4);
  QVQ_MACH_INFO* b = machine("b");
  addSwitch(b, "sn0", "sn_type", 500, 4);  // same network id: same fabric
  addSwitch(b, "sn2", "sn_type", 900, 4);
  setUpPicture();
  EXPECT_EQ(3, cluster_swf_count);
  // Position in this vector is the virtual fabric number. Machine a brings 700 as number 0 and 500
  // as number 1. Machine b's 500 is already known and keeps number 1, and its 900 becomes number
  // 2. The ids are not sorted.
  EXPECT_EQ((std::vector<unsigned long long>{700, 500, 900}), cluster_virt_to_real_network_id);
  EXPECT_EQ(1, Virtual_NID(500));
  EXPECT_EQ(-1, Virtual_NID(1));
  EXPECT_EQ(900ULL, Real_NID(2));
  // A virtual number outside 0 to 2 yields the all-ones value instead of a network id. The
  // opposite lookup, Virtual_NID, reports an unknown id as -1.
  EXPECT_EQ(~0ULL, Real_NID(3));
  EXPECT_EQ(~0ULL, Real_NID(-1));
  // The fabric lists hold renumbered copies of the connected host-list machines.
  ASSERT_NE(nullptr, fabricn_hostlist_machines);
  const QvqMachList& on500 = *FabricMachines(1);
  ASSERT_EQ(2u, on500.size());
  EXPECT_STREQ("a", on500[0]->machine->name().c_str());
  // Machine b comes third in the cluster but second on this fabric. The index belongs to the
  // fabric's own list, so it must not be used to look into the cluster list.
  EXPECT_EQ(1, on500[1]->index);
  EXPECT_EQ(1u, FabricMachines(2)->size());
  EXPECT_EQ(nullptr, FabricMachines(3));
  // The names of the switch adapters and their network types join the fixed four.
  EXPECT_EQ(1, IsASwitchRequirement("sn_type"));
  EXPECT_EQ(1, IsASwitchRequirement("sn2"));
  EXPECT_EQ(0, IsASwitchRequirement("plain"));
  EXPECT_EQ(0, IsASwitchRequirement(nullptr));
  // Per-machine pictures: slot per fabric, null where the machine has none.
  ASSERT_NE(nullptr, a->switch_adapters);
  EXPECT_NE(nullptr, (*a->switch_adapters)[0]);
  EXPECT_EQ(nullptr, (*a->switch_adapters)[2]);
  EXPECT_EQ(1, MachineIsConnectedToFabric(b, 2));
  EXPECT_EQ(0, MachineIsConnectedToFabric(b, 0));
  // A fabric number past the end counts as not connected and gives 0, while a negative number or a
  // null machine gives -1. A caller that tests the result for non-zero would take -1 for a
  // connection.
  EXPECT_EQ(0, MachineIsConnectedToFabric(b, 7));
  EXPECT_EQ(-1, MachineIsConnectedToFabric(b, -1));
  EXPECT_EQ(-1, MachineIsConnectedToFabric(nullptr, 0));
}

TEST_F(SwitchAnalysisTest, AFailedAdapterOffersNothingAndReachesNoFabricAndNamesAreTakenOnce) {
  QVQ_MACH_INFO* a = machine("a");
  addSwitch(a, "sn0", "sn_type", 1, 8)->setFailure(3, string("link down"));
  addSwitch(a, "sn1", "sn_type", 2, 8);
  QVQ_MACH_INFO* b = machine("b");
  addSwitch(b, "sn0", "sn_type", 1, 6);
  addSwitch(b, "sn0", "sn_type", 1, 2);  // same name on the same fabric: the first stays
  setUpPicture();
  ASSERT_EQ(2, cluster_swf_count);
  // The failed adapter keeps its record and its total of 8 windows, but its free count drops to 0.
  // The fabric therefore still exists in the table although machine a does not reach it.
  const MACH_SW_ADAPTER& failed = (*(*a->switch_adapters)[0])[0];
  EXPECT_EQ(0, failed.free_windows);
  EXPECT_EQ(8, failed.total_windows);
  EXPECT_EQ(0, MachineIsConnectedToFabric(a, 0));
  EXPECT_EQ(1, MachineIsConnectedToFabric(a, 1));
  ASSERT_EQ(1u, (*b->switch_adapters)[0]->size());
  // 6 comes from the first sn0. If the second replaced it the count would be 2, and if both were
  // added it would be 8.
  EXPECT_EQ(6, (*(*b->switch_adapters)[0])[0].free_windows);
  EXPECT_EQ(1u, FabricMachines(0)->size());  // only b reaches fabric 0
}

TEST_F(SwitchAnalysisTest, WithAggregateAdaptersOnlyTheirMembersCount) {
  QVQ_MACH_INFO* a = machine("a");
  auto* agg = new AggregateAdapter("ml0", "aggregate");
  agg->manage(switchAdapter("sn0", "sn_type", 11, 4));
  agg->manage(switchAdapter("sn1", "sn_type", 12, 4));
  a->machine->addAdapter(agg);
  addSwitch(a, "sn9", "sn_type", 99, 4);  // outside the aggregate: left out
  setUpPicture();
  EXPECT_EQ(1, is_cs2a_vesperine);
  // Id 99 is missing: once the cluster has an aggregate adapter, a switch adapter that stands
  // directly on a machine gets no fabric number.
  EXPECT_EQ((std::vector<unsigned long long>{11, 12}), cluster_virt_to_real_network_id);
  // Adapter names are no requirement names with aggregates; network types are.
  EXPECT_EQ(0, IsASwitchRequirement("sn0"));
  EXPECT_EQ(1, IsASwitchRequirement("sn_type"));
}

// An adapter with a multilink list is a multilink adapter: its names are multilink requirement
// names while the cluster has switch fabrics, and it is no non-switch adapter. A requirement
// on it passes the name checks.
TEST_F(SwitchAnalysisTest, AnAdapterWithAMultilinkListIsAMultilinkAdapter) {
  struct Case {
    const char* what;
    bool fabrics;
  } cases[] = {{"with a fabric", true}, {"without fabrics", false}};
  // Both cases use the same multilink adapter, and just the presence of sn0 differs. The machine's
  // multilink and non-switch lists come out alike, whereas the cluster-wide name list exists only
  // in the case with a fabric.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetAnalysisPicture();
    QVQ_MACH_INFO* a = machine("a");
    if (c.fabrics) addSwitch(a, "sn0", "sn_type", 5, 2);
    auto* ml = new QvAdapter(string("ml0"), string("multilink"));
    // This list is what turns the plain adapter into a multilink one. The adapter en0 below is
    // made by the same class without a list and lands among the non-switch adapters.
    ml->setMultilinkList("sn0");
    a->machine->addAdapter(ml);
    addOther(a, "en0", "ethernet");
    setUpPicture();
    ASSERT_NE(nullptr, a->multilink_adapters);
    ASSERT_EQ(1u, a->multilink_adapters->size());
    EXPECT_EQ("ml0", (*a->multilink_adapters)[0].adapter_name);
    EXPECT_EQ("multilink", (*a->multilink_adapters)[0].network_type);
    ASSERT_NE(nullptr, a->non_switch_adapters);
    ASSERT_EQ(1u, a->non_switch_adapters->size());
    EXPECT_EQ("en0", (*a->non_switch_adapters)[0].adapter_name);
    if (!c.fabrics) {
      EXPECT_EQ(nullptr, cluster_multilink_req_names);
      continue;
    }
    ASSERT_NE(nullptr, cluster_multilink_req_names);
    EXPECT_EQ((std::vector<string>{string("multilink"), string("ml0")}), *cluster_multilink_req_names);
    QVQ_STEP* s = step();
    require(s, "ml0", 0);
    EXPECT_EQ(1, StepHasMultilinkRequirement(s));
    EXPECT_EQ(0, AdapterRequirementCheck1(s));
    EXPECT_EQ(1, NetworkTypeNamesOK(a, s));
    EXPECT_EQ("", take());
  }
}

// ---- what a step asks --------------------------------------------------------------------------

TEST_F(SwitchAnalysisTest, StepRequirementsAreSummedBySharingLevelAndStriping) {
  // The name lists are filled by hand because no machines are set up here.
  // ComputeSwitchRequirements sorts each requirement by its name, so without these lists the
  // switch and multilink names would not be recognised.
  cluster_switch_req_names = GetClusterSwitchReqNames();
  cluster_multilink_req_names = std::make_unique<std::vector<string>>(std::vector<string>{string("ml0")});
  QVQ_STEP* s = step();
  // Usage 1 is user space and 0 is IP, sharing 1 is shared and 2 not shared, and level 0, 1 or 2
  // selects the low, average or high counter.
  require(s, "sn_single", 1, 2, 1, 1, 3);  // US shared average, 2 windows, 3 blocks each
  require(s, "csss", 1, 1, 2, 2, 1);       // striped US not shared high
  require(s, "csss", 0, 1, 2);             // striped IP not shared
  require(s, "ethernet", 1, 5);            // no switch name: ignored
  REQ_SW_ADAPTER_INFO info{};
  ASSERT_EQ(0, ComputeSwitchRequirements(s, &info));
  EXPECT_EQ(2, info.us_shared_average);
  EXPECT_EQ(1, info.striped_us_not_shared_high);
  EXPECT_EQ(1, info.striped_non_us_req);
  EXPECT_EQ(1, info.striped_non_us_not_shared_req);
  EXPECT_EQ(0, info.non_us_req);
  // Blocks are windows times blocks per window, summed over the requirements: 2 * 3 for sn_single
  // plus 1 * 1 for csss gives 7. The ethernet request with its count of 5 adds nothing.
  EXPECT_EQ(2 * 3 + 1 * 1, info.rcxt_blocks_per_task);
  EXPECT_EQ(1, StepHasStripedAdapterReq(&info));

  REQ_SW_ADAPTER plain{};
  ASSERT_EQ(0, ComputeNonStripedAdapterRequirements(&info, &plain));
  EXPECT_EQ(2, plain.shared_windows_average);
  EXPECT_EQ(1, plain.not_shared_windows_high);  // a striped requirement needs its windows on each fabric
  // The non-striped view includes the striped requests: 2 shared windows plus 1 not-shared window
  // make 3 per task on a fabric.
  EXPECT_EQ(3, plain.windows_per_task);
  // The info record has non_us_req 0, so this 1 comes from the striped IP request, which is folded
  // in here as well.
  EXPECT_EQ(1, plain.non_us_req);
  EXPECT_EQ(1, plain.non_us_not_shared_req);
  REQ_SW_ADAPTER striped{};
  ASSERT_EQ(0, ComputeStripedAdapterRequirements(&info, &striped));
  // The striped view leaves out the two sn_single windows and keeps the single csss window.
  EXPECT_EQ(1, striped.windows_per_task);
  EXPECT_EQ(0, striped.shared_windows_average);
  EXPECT_EQ(1, striped.non_us_not_shared_req);

  // "csss" over IP sets only the striped flags; a multilink name sets non_us_req in any mode.
  QVQ_STEP* ip = step();
  require(ip, "csss", 0);
  REQ_SW_ADAPTER_INFO ipInfo{};
  ComputeSwitchRequirements(ip, &ipInfo);
  EXPECT_EQ(1, ipInfo.striped_non_us_req);
  EXPECT_EQ(0, ipInfo.non_us_req);
  EXPECT_EQ(0, ipInfo.striped_us_shared_low);
  QVQ_STEP* ml = step();
  require(ml, "ml0", 1, 4);
  REQ_SW_ADAPTER_INFO mlInfo{};
  ComputeSwitchRequirements(ml, &mlInfo);
  // The request asks for user space with 4 windows, yet no window counter moves. A multilink name
  // is recorded just as a non-user-space need.
  EXPECT_EQ(1, mlInfo.non_us_req);
  EXPECT_EQ(0, mlInfo.us_shared_low);
  EXPECT_EQ(1, StepHasMultilinkRequirement(ml));

  // A null step or a null result record gives -1, while the yes-or-no question about striping
  // answers 0 for null.
  EXPECT_EQ(-1, ComputeSwitchRequirements(nullptr, &info));
  EXPECT_EQ(-1, ComputeNonStripedAdapterRequirements(&info, nullptr));
  EXPECT_EQ(0, StepHasStripedAdapterReq(nullptr));
}

TEST_F(SwitchAnalysisTest, Css0AndSnSingleCountOnlyInUserSpace) {
  struct Case {
    const char* network;
    int usage;
    int expected;
  } cases[] = {{"css0", 1, 1}, {"sn_single", 1, 1}, {"sn_single", 0, 0}, {"csss", 1, 0}, {"sn_all", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + (c.usage == 1 ? " US" : " IP"));
    QVQ_STEP* s = step();
    require(s, c.network, c.usage);
    EXPECT_EQ(c.expected, StepHas_css0_or_sn_single_Requirement(s));
  }
  EXPECT_EQ(0, StepHas_css0_or_sn_single_Requirement(nullptr));
}

// ---- what a machine offers on a fabric -----------------------------------------------------------

TEST_F(SwitchAnalysisTest, WindowCapacityPerMachine) {
  QVQ_MACH_INFO* m = machine("m");
  // The fabric count is set by hand to match the two slots that fabricRecords creates, since
  // setUpPicture is not run in this test. The range checks further down depend on it.
  cluster_swf_count = 2;
  REQ_SW_ADAPTER three{};
  three.shared_windows_low = 3;
  three.windows_per_task = 3;
  REQ_SW_ADAPTER notShared{};
  notShared.not_shared_windows_low = 1;
  notShared.windows_per_task = 1;
  REQ_SW_ADAPTER ipOnly{};
  struct Case {
    const char* name;
    std::vector<MACH_SW_ADAPTER> adapters;
    const REQ_SW_ADAPTER* req;
    int aggregates;
    int expected;
  } cases[] = {
      {"5+5 windows, 3 per task, one by one", {rec(5, 5), rec(5, 5)}, &three, 0, 2},
      {"5+5 windows, 3 per task, pooled by aggregates", {rec(5, 5), rec(5, 5)}, &three, 1, 3},
      {"an adapter in not-shared use offers nothing", {rec(6, 6, 1), rec(3, 3)}, &three, 0, 1},
      {"not-shared windows: an adapter in use offers nothing", {rec(3, 4), rec(2, 2)}, &notShared, 0, 2},
      {"shared windows: an adapter in use offers its free ones", {rec(3, 4)}, &three, 0, 1},
      {"all IP: unlimited", {rec(0, 0)}, &ipOnly, 0, kQvqUnlimitedTasks},
      {"no request: unlimited", {rec(0, 0)}, nullptr, 0, kQvqUnlimitedTasks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    is_cs2a_vesperine = c.aggregates;
    fabricRecords(m, c.adapters);
    EXPECT_EQ(c.expected, TaskCountUserSpaceWindows(m, c.req, 0));
  }
  is_cs2a_vesperine = 0;
  // Fabric 1 is within range but its slot is null, because the records were written to fabric 0
  // alone. That counts as no tasks, and so do a fabric out of range and a null machine.
  EXPECT_EQ(0, TaskCountUserSpaceWindows(m, &three, 1));  // no adapter on that fabric
  EXPECT_EQ(0, TaskCountUserSpaceWindows(m, &three, 2));  // out of range
  EXPECT_EQ(0, TaskCountUserSpaceWindows(nullptr, &three, 0));
  // rCxt blocks count only with aggregates, and the model reports none free.
  EXPECT_EQ(kQvqUnlimitedTasks, TaskCountUserSpaceMemory(m, &three, nullptr, 0));
  is_cs2a_vesperine = 1;
  three.rcxt_blocks_per_task = 2;
  EXPECT_EQ(0, TaskCountUserSpaceMemory(m, &three, nullptr, 0));
  three.rcxt_blocks_per_task = 0;
  EXPECT_EQ(kQvqUnlimitedTasks, TaskCountUserSpaceMemory(m, &three, nullptr, 0));
  EXPECT_EQ(0, TaskCountUserSpaceMemory(m, &three, nullptr, 1));
}

TEST_F(SwitchAnalysisTest, NonUserSpaceRequirementPerMachine) {
  QVQ_MACH_INFO* m = machine("m");
  cluster_swf_count = 2;
  REQ_SW_ADAPTER shared{};
  shared.non_us_req = 1;
  REQ_SW_ADAPTER alone{};
  // The not-shared flag is set together with the general one: non_us_req says that there is a need
  // at all, and non_us_not_shared_req makes it stricter.
  alone.non_us_req = 1;
  alone.non_us_not_shared_req = 1;
  struct Case {
    const char* name;
    std::vector<MACH_SW_ADAPTER> adapters;
    const REQ_SW_ADAPTER* req;
    int expected;
  } cases[] = {
      {"shared: any adapter not in not-shared use", {rec(1, 4, 1), rec(0, 4)}, &shared, 1},
      {"shared: every adapter in not-shared use", {rec(4, 4, 1)}, &shared, 0},
      {"not shared: an adapter with no window in use", {rec(3, 4), rec(4, 4)}, &alone, 1},
      {"not shared: every adapter has windows in use", {rec(3, 4)}, &alone, 0},
      {"no request", {rec(3, 4, 1)}, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fabricRecords(m, c.adapters);
    EXPECT_EQ(c.expected, MachineCanMeetNonUserSpaceSwitchRequirement(m, c.req, 0));
  }
  EXPECT_EQ(0, MachineCanMeetNonUserSpaceSwitchRequirement(m, &shared, 1));
  // Unlike the window count, which gives 0 for a fabric out of range, this function gives -1
  // there. The line above shows 0 for a fabric that exists but on which the machine has no
  // adapter.
  EXPECT_EQ(-1, MachineCanMeetNonUserSpaceSwitchRequirement(m, &shared, 2));
  EXPECT_EQ(-1, MachineCanMeetNonUserSpaceSwitchRequirement(nullptr, &shared, 0));
}

TEST_F(SwitchAnalysisTest, NetworkTypeNamesAreMetByTheMachinesOtherAdapters) {
  QVQ_MACH_INFO* m = machine("m");
  addOther(m, "en0", "ethernet");
  machine("n");
  setUpPicture();
  struct Case {
    const char* network;
    int expected;
  } cases[] = {{"en0", 1}, {"ethernet", 1}, {"sn_single", 1}, {"infiniband", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    QVQ_STEP* s = step();
    require(s, c.network);
    EXPECT_EQ(c.expected, NetworkTypeNamesOK(m, s));
  }
  QVQ_STEP* s = step();
  require(s, "ethernet");
  // Index 1 is machine n, which has no adapters. The same step passes on m, so the answer belongs
  // to the machine and not to the cluster.
  EXPECT_EQ(0, NetworkTypeNamesOK(cluster_all_machines[1], s));
  EXPECT_EQ(1, NetworkTypeNamesOK(m, step()));
  EXPECT_EQ(-1, NetworkTypeNamesOK(nullptr, s));
}

// ---- the three checks ---------------------------------------------------------------------------

TEST_F(SwitchAnalysisTest, UnknownNamesAndUserSpaceOnOtherNetworksAreExplained) {
  addOther(machine("m"), "en0", "ethernet");
  setUpPicture();
  QVQ_STEP* unknown = step();
  require(unknown, "sn_single");
  require(unknown, "nosuchnet");
  require(unknown, "othernet");
  EXPECT_EQ(kExplained, AdapterRequirementCheck1(unknown));
  // The whole output is compared, which shows that the check stops at the first unknown name:
  // othernet is just as unknown but is not mentioned.
  EXPECT_EQ(bannerOf(unknown) + "The network_type name \"nosuchnet\" is not configured for this Qorvane cluster.\n",
            take());
  QVQ_STEP* us = step();
  // The IP request on en0 comes first and is acceptable. The second check has to go past it and
  // report the later request, and the text names the network type of that one.
  require(us, "en0", 0);
  require(us, "ethernet", 1);
  EXPECT_EQ(kPassed, AdapterRequirementCheck1(us));
  EXPECT_EQ(kExplained, AdapterRequirementCheck2(us));
  const std::string out = take();
  EXPECT_EQ(0u, out.find(bannerOf(us) + "SUMMARY\n")) << out;
  const std::string tail =
      "\nThis job step has requested a network type = ethernet and an adapter mode = US.\n"
      "This combination of network type and adapter mode is not supported by any machine in the cluster.\n";
  // Guards the subtraction in the next line: the sizes are unsigned, so an output shorter than the
  // tail would wrap round to a huge start position and substr would throw.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
  QVQ_STEP* ip = step();
  require(ip, "ethernet", 0);
  EXPECT_EQ(kPassed, AdapterRequirementCheck2(ip));
  EXPECT_EQ(kUndecided, AdapterRequirementCheck1(nullptr));
  EXPECT_EQ(kUndecided, AdapterRequirementCheck2(nullptr));
}

// Windows over the fabrics: the best fabric's count is reported, 611 with a host list, 612
// without; a striped step must find its windows on every fabric.
TEST_F(SwitchAnalysisTest, TooFewWindowsOnEveryFabricAreExplained) {
  const std::string e612 =
      "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of this "
      "job step.\n";
  const std::string e611 =
      "The available adapter windows of machines in the specified host list are insufficient to meet the "
      "requirement(s) of this job step.\n";
  struct Case {
    const char* name;
    const char* network;
    int tasks;
    bool hostList;
    bool aggregates;
    int rc;
    std::string tail;
  } cases[] = {
      {"first fabric big enough", "sn_single", 3, false, false, kPassed, ""},
      {"no fabric big enough", "sn_single", 4, false, false, kExplained,
       "This job step has a minimum of 4 tasks.\nThe available adapter windows can support 3 tasks of this job "
       "step.\n" +
           e612},
      {"no fabric big enough, host list", "sn_single", 4, true, false, kExplained,
       "This job step has a minimum of 4 tasks.\nThe available adapter windows can support 3 tasks of this job "
       "step.\n" +
           e611},
      {"striped without aggregates: one fabric is enough", "csss", 2, false, false, kPassed, ""},
      {"striped with aggregates: the second fabric is short", "csss", 2, false, true, kExplained, "\n" + e612},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case builds its own machines named a and b, so the previous cluster has to go first.
    ResetAnalysisPicture();
    QVQ_MACH_INFO* a = machine("a");
    QVQ_MACH_INFO* b = machine("b");
    if (c.aggregates) {
      auto* agg = new AggregateAdapter("ml0", "aggregate");
      // With aggregates both fabrics hang on machine a, through the two members. In the other
      // branch they are spread over a and b. The windows per fabric are the same in both.
      agg->manage(switchAdapter("sn0", "sn_type", 0, 3));
      agg->manage(switchAdapter("sn1", "sn_type", 1, 1));
      a->machine->addAdapter(agg);
    } else {
      addSwitch(a, "sn0", "sn_type", 0, 3);
      addSwitch(b, "sn1", "sn_type", 1, 1);
    }
    setUpPicture(c.hostList ? std::vector<const char*>{"a", "b"} : std::vector<const char*>{});
    QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{c.tasks, c.tasks, 1}});
    require(s, c.network);
    EXPECT_EQ(c.rc, AdapterRequirementCheck3(s));
    const std::string out = take();
    if (c.rc == kPassed) {
      EXPECT_EQ("", out);
      continue;
    }
    EXPECT_EQ(0u, out.find(bannerOf(s) + "SUMMARY\n")) << out;
    const std::string tail = "\n" + c.tail;
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
  }
}

// The windows a running step holds are the central manager's bookings, which reach the
// command on the adapters of its machine query: they are counted out of the free windows.
TEST_F(SwitchAnalysisTest, WindowsBookedByRunningStepsAreNotFree) {
  struct Case {
    const char* name;
    int inUse;
    bool notSharedUse;
    int sharing;  // of the step's requirement: 1 shared, 2 not shared
    int free;     // the picture's free windows
    int capacity;
    int rc;
  } cases[] = {
      {"nothing booked", 0, false, 1, 8, 8, kPassed},
      {"5 of 8 in use leaves 3 for 4 tasks", 5, false, 1, 3, 3, kExplained},
      {"4 of 8 in use leaves 4 for 4 tasks", 4, false, 1, 4, 4, kPassed},
      {"a not-shared request finds windows in use", 1, false, 2, 7, 0, kExplained},
      {"a step holds the adapter not shared", 1, true, 1, 7, 0, kExplained},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisPicture();
    QVQ_MACH_INFO* a = machine("a");
    // The adapter as the machine query brings it: the answer's bookings on a record of its own.
    QvMachine answer;
    answer.setName("a");
    QvSwitchAdapter* sent = switchAdapter("sn0", "sn_type", 5, 8);
    answer.addAdapter(sent);
    // The use is set on the sending adapter before the machine is encoded. The test then depends
    // on the figures surviving the trip through the stream.
    sent->setReportedUse(c.inUse, c.notSharedUse);
    MemoryStream out;
    {
      // The route word must be in force while the machine is encoded, so the scope closes only
      // after route has returned.
      RouteWordScope scope(out, routeWord(kOriginNegotiator, kOriginTool,
                                          tx::QueryMachines));  // the central manager's machine-query answer
      ASSERT_EQ(1, answer.route(out));
    }
    MemoryStream in(out.bytes(), out.size());
    // The decoder is given the cluster's existing machine, so the adapter arrives on the object
    // that setUpPicture inspects next.
    Element* e = a->machine;
    ASSERT_EQ(1, Element::route_decode(in, e));
    setUpPicture();
    ASSERT_EQ(1, cluster_swf_count);
    const MACH_SW_ADAPTER& rec = (*(*a->switch_adapters)[0])[0];
    EXPECT_EQ(c.free, rec.free_windows);
    EXPECT_EQ(8, rec.total_windows);
    EXPECT_EQ(c.notSharedUse ? 1 : 0, rec.not_shared_use);
    QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{4, 4, 1}});
    require(s, "sn_single", 1, 1, c.sharing);
    REQ_SW_ADAPTER_INFO info{};
    ASSERT_EQ(0, ComputeSwitchRequirements(s, &info));
    REQ_SW_ADAPTER req{};
    ASSERT_EQ(0, ComputeNonStripedAdapterRequirements(&info, &req));
    EXPECT_EQ(c.capacity, TaskCountUserSpaceWindows(a, &req, 0));
    EXPECT_EQ(c.rc, AdapterRequirementCheck3(s));
    const std::string said = take();
    if (c.rc == kPassed) {
      EXPECT_EQ("", said);
    } else {
      EXPECT_NE(std::string::npos, said.find("This job step has a minimum of 4 tasks.\n")) << said;
      // For the two rows with 7 free windows the message quotes 0 tasks: it reports the usable
      // capacity, not the number of free windows.
      EXPECT_NE(std::string::npos, said.find("The available adapter windows can support " + std::to_string(c.capacity) +
                                             " tasks of this job step.\n"))
          << said;
    }
  }
}

// rCxt blocks bound a step only with aggregate adapters in the cluster: each member's free
// blocks (its blocks less those the central manager has booked, as the machine query brings
// them) serve whole tasks of the step's blocks per task. A step short of them on every fabric
// gets 609/688 and 690 (689 with a host list); a striped step needs them on every fabric.
TEST_F(SwitchAnalysisTest, RcxtBlocksOfAggregateMembersAreCountedAndExplained) {
  const std::string e690 =
      "The available adapter rCxt blocks of machines in the cluster is insufficient to meet the requirement of this "
      "job step.\n";
  const std::string e689 =
      "The available adapter rCxt blocks of machines in the specified host list is insufficient to meet the "
      "requirement of this job step.\n";
  struct Case {
    const char* name;
    const char* network;
    int tasks;
    uint64_t sn0Blocks, sn0InUse, sn1Blocks;
    bool failedSn0;
    bool hostList;  // the host list names machine a
    int capacity;   // fabric 0's tasks by rCxt blocks (3 blocks per task)
    int rc;
    std::string tail;
  } cases[] = {
      {"10 free blocks serve 3 tasks", "sn_single", 3, 10, 0, 12, false, false, 3, kPassed, ""},
      {"10 free blocks are short of 4 tasks; the better fabric is named", "sn_single", 5, 10, 0, 12, false, false, 3,
       kExplained,
       "This job step has a minimum of 5 tasks.\nThe available adapter rCxt blocks can support 4 tasks of this job "
       "step.\n" +
           e690},
      {"blocks in use are not free", "sn_single", 3, 10, 4, 0, false, false, 2, kExplained,
       "This job step has a minimum of 3 tasks.\nThe available adapter rCxt blocks can support 2 tasks of this job "
       "step.\n" +
           e690},
      {"short in the host list", "sn_single", 4, 10, 0, 0, false, true, 3, kExplained,
       "This job step has a minimum of 4 tasks.\nThe available adapter rCxt blocks can support 3 tasks of this job "
       "step.\n" +
           e689},
      {"a failed member offers no blocks", "sn_single", 1, 10, 0, 3, true, false, 0, kPassed, ""},
      {"striped: the second fabric is short of blocks", "csss", 2, 10, 0, 3, false, false, 3, kExplained, "\n" + e690},
      {"striped: both fabrics have blocks", "csss", 2, 10, 0, 6, false, false, 3, kPassed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisPicture();
    QVQ_MACH_INFO* a = machine("a");
    // The answer's blocks in use sit on the member (their travel is the adapter's own test).
    auto* agg = new AggregateAdapter("ml0", "aggregate");
    // Each member has 8 windows and no case asks for more than 5 tasks of one window. Windows
    // never run short here, so the outcome depends on the blocks.
    QvSwitchAdapter* sn0 = switchAdapter("sn0", "sn_type", 0, 8);
    sn0->setRcxtBlocks(c.sn0Blocks);
    sn0->setReportedRcxtInUse(c.sn0InUse);
    if (c.failedSn0) sn0->setFailure(1, string("down"));
    QvSwitchAdapter* sn1 = switchAdapter("sn1", "sn_type", 1, 8);
    sn1->setRcxtBlocks(c.sn1Blocks);
    agg->manage(sn0);
    agg->manage(sn1);
    a->machine->addAdapter(agg);
    setUpPicture(c.hostList ? std::vector<const char*>{"a"} : std::vector<const char*>{});
    ASSERT_EQ(1, is_cs2a_vesperine);
    QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{c.tasks, c.tasks, 1}});
    require(s, c.network, 1, 1, 1, 0, 3);
    REQ_SW_ADAPTER_INFO info{};
    ASSERT_EQ(0, ComputeSwitchRequirements(s, &info));
    REQ_SW_ADAPTER req{};
    ASSERT_EQ(0, ComputeNonStripedAdapterRequirements(&info, &req));
    // One window of 3 blocks. The capacities in the table are worked out with this figure, so it
    // is asserted before they are compared.
    ASSERT_EQ(3, req.rcxt_blocks_per_task);
    EXPECT_EQ(c.capacity, TaskCountUserSpaceMemory(a, &req, s, 0));
    EXPECT_EQ(c.rc, AdapterRequirementCheck3(s));
    const std::string said = take();
    if (c.rc == kPassed) {
      EXPECT_EQ("", said);
      continue;
    }
    EXPECT_EQ(0u, said.find(bannerOf(s) + "SUMMARY\n")) << said;
    const std::string tail = "\n" + c.tail;
    ASSERT_GE(said.size(), tail.size()) << said;
    EXPECT_EQ(tail, said.substr(said.size() - tail.size())) << said;
  }
}

// ---- through the driver's step analysis ------------------------------------------------------------

// A machine short of windows for one node instance is named in the fail report, under the header
// of its fabric when there are two.
TEST_F(SwitchAnalysisTest, ThePlacementOnAFabricNamesTheMachineShortOfWindows) {
  QVQ_MACH_INFO* a = machine("a", "Idle", policy("CLASS = small(4)\n"));
  QVQ_MACH_INFO* b = machine("b", "Idle", policy("CLASS = small(4)\n"));
  QVQ_MACH_INFO* c = machine("c", "Idle", policy("CLASS = small(4)\n"));
  // Each of the two node instances needs 2 windows on its machine. On fabric 5, a has 3 and b only
  // 1; on fabric 6 there is just c with 4. Either fabric therefore has one suitable machine where
  // two are required.
  addSwitch(a, "sn0", "sn_type", 5, 3);
  addSwitch(b, "sn0", "sn_type", 5, 1);
  addSwitch(c, "sn0", "sn_type", 6, 4);
  setUpPicture();
  ComputeConfigAvailableInitiators();
  QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{2, 2, 2}});
  require(s, "sn_type");
  // The return values are easy to misread: kPassed comes back here together with the report of why
  // the step cannot be placed, and kExplained comes back below for the step that has sufficient
  // resources.
  EXPECT_EQ(kPassed, AnalyseStep(s, jobOf(s)));
  const std::string out = afterBlock(s);
  EXPECT_NE(std::string::npos, out.find("Status of machines connected to switch fabric number 5:\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Status of machines connected to switch fabric number 6:\n")) << out;
  EXPECT_NE(std::string::npos,
            out.find("   b : Can not meet the user space switch adapter requirement(s) using fabric number 5 for Node "
                     "type 0. Insufficient adapter windows.\n"))
      << out;
  // Each fabric ends with its verdict: one machine of two on either.
  const std::string verdict =
      "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1.\n";
  // The same verdict must appear twice. Searching again from first + 1 finds the second one, and
  // the two order checks below put the first verdict between the headers of fabrics 5 and 6.
  const size_t first = out.find(verdict);
  ASSERT_NE(std::string::npos, first) << out;
  EXPECT_NE(std::string::npos, out.find(verdict, first + 1)) << out;
  EXPECT_LT(out.find("fabric number 5:"), first) << out;
  EXPECT_GT(out.find("fabric number 6:"), first) << out;

  // With two machines of enough windows on one fabric the step is placed there.
  addSwitch(b, "sn1", "sn_type", 6, 4);
  // The new adapter on b changes nothing until the old switch picture is dropped and derived
  // again. After that fabric 6 has b and c with 4 windows each, enough for both node instances.
  ResetSwitchPicture();
  setUpPicture();
  QVQ_STEP* ok = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{2, 2, 2}});
  require(ok, "sn_type");
  EXPECT_EQ(kExplained, AnalyseStep(ok, jobOf(ok)));
  EXPECT_NE(std::string::npos,
            afterBlock(ok).find("This Qorvane cluster has sufficient resources to run this job step."));
}

// css0 and sn_single in user space without aggregates can only use the fabric of real id 0.
TEST_F(SwitchAnalysisTest, Css0StepsArePlacedOnFabricZeroOnly) {
  QVQ_MACH_INFO* a = machine("a", "Idle", policy("CLASS = small(4)\n"));
  machine("b", "Idle", policy("CLASS = small(4)\n"));
  addSwitch(a, "sn0", "sn_type", 7, 4);
  setUpPicture();
  ComputeConfigAvailableInitiators();
  // No fabric has real id 0: the analysis cannot decide.
  QVQ_STEP* s = step();
  require(s, "css0");
  EXPECT_EQ(kUndecided, AnalyseStep(s, jobOf(s)));
  // Empties the captured output so that nothing from the undecided step reaches the checks on the
  // second one.
  take();

  ResetAnalysisPicture();
  QVQ_MACH_INFO* z = machine("z", "Idle", policy("CLASS = small(4)\n"));
  QVQ_MACH_INFO* y = machine("y", "Idle", policy("CLASS = small(4)\n"));
  addSwitch(z, "sn0", "sn_type", 3, 4);
  // Network id 0 enters the fabric table through this adapter, but the failure keeps y from
  // reaching it. As z comes first with id 3, the fabric with real id 0 has virtual number 1, and
  // the message below shows the real id.
  addSwitch(y, "sn0", "sn_type", 0, 4)->setFailure(1, string("down"));  // fabric 0 reached by nobody
  setUpPicture();
  ComputeConfigAvailableInitiators();
  QVQ_STEP* t = step();
  require(t, "css0");
  EXPECT_EQ(kPassed, AnalyseStep(t, jobOf(t)));
  const std::string out = afterBlock(t);
  const std::string tail =
      "Job step has adapter network requirements for switch fabric number 0 that can not be satisfied.\n"
      "No machine in the Qorvane cluster is connected to switch fabric number 0:\n";
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
}

TEST_F(SwitchAnalysisTest, BlockingRecordsFollowIntoTheFabricCopies) {
  QVQ_MACH_INFO* a = machine("a", "Idle", policy("CLASS = small(4)\n"));
  addSwitch(a, "sn0", "sn_type", 5, 3);
  setUpPicture();
  auto* record = new QVQ_MACH_BLOCKING();
  a->blocking_record = record;
  // The fabric list holds copies made in setUpPicture, so a record attached to the original
  // afterwards is not seen there until the update call.
  EXPECT_EQ(nullptr, (*FabricMachines(0))[0]->blocking_record);
  EXPECT_EQ(0, Update_hostlist_fabricn_hostlist_machines());
  // The copy receives the same pointer, not a record of its own. A change made through one is
  // visible through the other, and the record must be released once.
  EXPECT_EQ(record, (*FabricMachines(0))[0]->blocking_record);
  FreeBlockingRecords();
}

// ---- blocked steps and the reports per fabric ----------------------------------------------------

class SwitchBlockingTest : public SwitchAnalysisTest {
 protected:
  // Makes a step of total tasks in blocks of factor: blocked(2, 6) is three blocks of 2, and
  // blocked(2, 3) is one block with 1 task left over. The factor is stored as a number in the step
  // variables and as text on the step, and the two must agree. The message buffers are set up
  // last, when the requirement is already in place.
  QVQ_STEP* blocked(int factor, int total) {
    QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{1, 1, 1}});
    StepVars& v = s->step->stepVars();
    v.blocking = 2;
    v.blockingFactor = factor;
    v.blockingTasks = total;
    s->blocking = strdup(std::to_string(factor).c_str());
    require(s, "sn_type");
    Set_QVQDS_MessageBuffers(s);
    return s;
  }
  // Usable blocking records of 4 initiators on every machine.
  void records() {
    FreeBlockingRecords();
    for (QVQ_MACH_INFO* m : cluster_all_machines) {
      auto* r = new QVQ_MACH_BLOCKING();
      r->class_name = "small";
      r->usable = 1;
      r->initiators = 4;
      m->blocking_record = r;
    }
  }
  // Copies the message lines of one fabric into standard strings for comparison. The index is the
  // virtual fabric number and must lie within the buffer.
  static std::vector<std::string> lines(void* buffer, int fabric) {
    std::vector<std::string> out;
    for (const string& l : (*MsgBuffer(buffer))[static_cast<size_t>(fabric)]) out.push_back(l.c_str());
    return out;
  }
  void TearDown() override {
    // The records go while the machines that point to them still exist, so this comes before the
    // base tear-down.
    FreeBlockingRecords();
    SwitchAnalysisTest::TearDown();
  }
};

TEST_F(SwitchBlockingTest, WindowsConnectionAndNonUserSpaceNeedsBoundEachMachine) {
  QVQ_MACH_INFO* m0 = machine("m0");
  QVQ_MACH_INFO* m1 = machine("m1");
  QVQ_MACH_INFO* m2 = machine("m2");
  QVQ_MACH_INFO* m3 = machine("m3");
  addSwitch(m0, "sn0", "sn_type", 5, 3);
  addSwitch(m1, "sn0", "sn_type", 5, 3)->setFailure(2, string("down"));
  addSwitch(m2, "sn0", "sn_type", 5, 0);
  addSwitch(m3, "sn0", "sn_type", 5, 4);
  setUpPicture();
  records();
  // Puts m3 at 2 free of 4 windows. It could serve tasks by its windows, but the not-shared IP
  // need wants an adapter with no window in use, so m3 fails on that need alone.
  fabricRecords(m3, {rec(2, 4)});  // windows in use there
  REQ_SW_ADAPTER req{};
  req.shared_windows_low = 1;
  req.windows_per_task = 1;
  req.non_us_req = 1;
  req.non_us_not_shared_req = 1;
  QVQ_STEP* s = blocked(2, 6);
  // Each machine meets a different limit. m0 has 4 initiators but 3 windows, so it takes 3 tasks,
  // one block of 2 and 1 over. m1 has a failed adapter, m2 has no windows and m3 fails the IP
  // need. Three tasks of the 6 can be placed, so the result is 0. What m0 can run goes to
  // msg_buf_5 and the refusals go to msg_buf_7.
  EXPECT_EQ(0, PseudoAssignBlockingStep(s, 0, nullptr, nullptr, &cluster_all_machines, &req));
  EXPECT_EQ((std::vector<std::string>{"m0 : Number of tasks = 2*1 + 1\n"}), lines(s->msg_buf_5, 0));
  EXPECT_EQ((std::vector<std::string>{
                "m1 : Machine has no adapter connected to the switch. Job step has switch adapter requirements.\n",
                "m2 : The number of available user space adapter windows is insufficient.\n",
                "m3 : This machine can not meet the switch adapter requirement(s) of job step using switch fabric "
                "number 5.\n"}),
            lines(s->msg_buf_7, 0));
  EXPECT_EQ(kReasonNoSwitch, m1->blocking_record->reason);
  // The assignment changes the records it works on: a refused machine is marked unusable and keeps
  // the reason.
  EXPECT_EQ(0, m1->blocking_record->usable);
  // Without an adapter requirement the same machines take their initiators.
  QVQ_STEP* plain = blocked(2, 6);
  // The call above left records marked unusable, so fresh ones are needed. Then each machine has 4
  // initiators, room for two blocks of 2, and the three blocks fit.
  records();
  EXPECT_EQ(1, PseudoAssignBlockingStep(plain, 0, nullptr, nullptr, &cluster_all_machines, nullptr));
}

TEST_F(SwitchBlockingTest, TheRemainderLineNamesTheFabricWhenThereAreSeveral) {
  QVQ_MACH_INFO* m0 = machine("m0");
  addSwitch(m0, "sn0", "sn_type", 5, 2);
  addSwitch(machine("m1"), "sn0", "sn_type", 6, 2);
  setUpPicture();
  records();
  REQ_SW_ADAPTER req{};
  req.shared_windows_low = 1;
  req.windows_per_task = 1;
  // Three tasks in blocks of 2 are one block and a remainder of 1. The block takes both windows of
  // m0, and m1 is on the other fabric, so the remaining task finds no place.
  QVQ_STEP* s = blocked(2, 3);
  // The fabric copies were made before the records: they take them over.
  EXPECT_EQ(-1, PseudoAssignBlockingStep(s, 0, nullptr, nullptr, FabricMachines(0), &req));
  ASSERT_EQ(0, Update_hostlist_fabricn_hostlist_machines());
  EXPECT_EQ(0, PseudoAssignBlockingStep(s, 0, nullptr, nullptr, FabricMachines(0), &req));
  EXPECT_EQ((std::vector<std::string>{
                "This job step has (3 = 2*1 + 1) task(s).\n",
                "The 1 \"remainder\" task(s) can not be assigned to the machines connected to switch fabric 5.\n"}),
            lines(s->msg_buf_2, 0));
  // The report shows each fabric with machines under its own header.
  take();
  // The assignment was run for fabric 0 alone, so the report has a machine to list for fabric 5
  // and states for fabric 6 that none can run a block.
  Print_QVQDS_BlockingFailReport(s);
  const std::string out = take();
  EXPECT_NE(std::string::npos, out.find("\nStatus of machines connected to switch fabric number 5:\n\nThe following "
                                        "machine(s) can run some blocks of 2 task(s) of this job step:\n"))
      << out;
  EXPECT_NE(std::string::npos,
            out.find("Status of machines connected to switch fabric number 6:\n\nNo machine connected to switch "
                     "fabric 6 can run a block of 2 task(s) of this job step.\n"))
      << out;
}

// With one fabric a switch step's reports use the host-list or cluster headers (531/532), and the
// line about machines that take no block the host-list or cluster form (541/393).
TEST_F(SwitchBlockingTest, OneFabricFallsBackToTheHostListOrClusterHeaders) {
  struct Case {
    const char* name;
    std::vector<const char*> hosts;
    std::string header, noBlock;
  } cases[] = {
      {"cluster",
       {},
       "Status of machines in the Qorvane cluster:\n",
       "No machine in the Qorvane cluster can run a block of 4 task(s) of this job step.\n"},
      {"host list",
       {"m0", "m1"},
       "Status of machines in specified host list:\n",
       "No machine in the specified host list can run a block of 4 task(s) of this job step.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisPicture();
    ResetSwitchPicture();
    addSwitch(machine("m0"), "sn0", "sn_type", 5, 2);
    addSwitch(machine("m1"), "sn0", "sn_type", 5, 2);
    setUpPicture(c.hosts);
    ASSERT_EQ(1, cluster_swf_count);
    // No assignment is run for this step, so its buffers hold no machine and the report falls to
    // the line that no machine can run a block of 4. What is under test is the choice of header
    // and of wording.
    QVQ_STEP* s = blocked(4, 8);
    ASSERT_NE(0, StepHasSwitchRequirement(s));
    Print_QVQDS_BlockingFailReport(s);
    std::string out = take();
    EXPECT_NE(std::string::npos, out.find("   Total Tasks : 8\n\n" + c.header + "\n" + c.noBlock)) << out;
    // With a single fabric the report must not mention a fabric anywhere, neither in the header
    // nor in the line about blocks.
    EXPECT_EQ(std::string::npos, out.find("switch fabric")) << out;

    QVQ_STEP* plain = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{1, 1, 1}});
    require(plain, "sn_type");
    Set_QVQDS_MessageBuffers(plain);
    Print_QVQDS_NonBlockingFailReport(plain);
    out = take();
    const std::string tail = "   Number of Initiator(s)/Task(s) : 1\n\n" + c.header;
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
  }
  // The last case leaves m0 and m1 in the global host list, and they must not reach the next test.
  qvq_host_list.clear();
}

TEST_F(SwitchBlockingTest, FabricZeroAndStripedReports) {
  addSwitch(machine("m0"), "sn0", "sn_type", 5, 2);
  addSwitch(machine("m1"), "sn0", "sn_type", 6, 2);
  setUpPicture();
  QVQ_STEP* s = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{1, 1, 1}});
  require(s, "sn_type");
  Set_QVQDS_MessageBuffers(s);
  // No fabric has real id 0: nothing follows the node type lines.
  Print_QVQDS_NonBlockingFabricZeroFailReport(s);
  std::string out = take();
  const std::string nodeLines = "   Number of Initiator(s)/Task(s) : 1\n";
  ASSERT_GE(out.size(), nodeLines.size());
  EXPECT_EQ(nodeLines, out.substr(out.size() - nodeLines.size())) << out;
  // The striped report of fabric 1 names it in its header.
  Print_QVQDS_StripedNonBlockingFailReport(s, 1);
  out = take();
  EXPECT_NE(std::string::npos,
            out.find("\nJob step has \"striped\" switch adapter requirements. However, machines connected to switch "
                     "fabric number 6 can not meet these requirements.\n\nStatus of machines connected to switch "
                     "fabric number 6:\n"))
      << out;
  Show_No_Connection_To_Fabric(s, 1);
  out = take();
  const std::string noConnection =
      "\nJob step has \"striped\" switch adapter requirements. However, the machines in the Qorvane cluster are not "
      "connected to switch fabric number 6.\n";
  ASSERT_GE(out.size(), noConnection.size());
  EXPECT_EQ(noConnection, out.substr(out.size() - noConnection.size())) << out;
  // A null step prints nothing at all, not even a banner.
  Show_No_Connection_To_Fabric(nullptr, 1);
  EXPECT_EQ("", take());
}

}  // namespace
