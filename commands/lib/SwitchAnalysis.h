// The switch-network part of qvq -s: the numbering of the cluster's switch fabrics, each
// machine's picture of its switch, multilink and non-switch adapters, the requirement names a
// step may use, which host-list machines reach which fabric, what a step asks of windows and
// rCxt blocks per task, how many tasks a machine can serve on a fabric, and the three adapter
// checks the driver runs in its fixed order.
//
// Fabrics. Every usable switch adapter (kind 67 and not kind 70; with aggregate adapters in
// the cluster, the usable members of each aggregate instead) reports a 64-bit network id. The
// cluster's table lists each distinct id once, in order of first appearance: its position is
// the fabric number. Reports print the real id (Real_NID), never the number.
//
// What the adapter model answers for the analysis (the library's adapter queries):
//   - the kind test is QvAdapter::isA; an aggregate (QvAggregateAdapter, kind 95) lists its
//     member switch adapters as an adapter manager does;
//   - "in not-shared use" is the adapter's exclusive use now; the free windows are its good
//     windows less those in use now, the total its good windows. Both "now" figures are the
//     central manager's bookings, which the machine query carries on each switch adapter;
//   - an adapter is usable, and connected to its fabric, while it has not failed;
//   - the free rCxt blocks are the adapter's blocks less those in use now (the central
//     manager's bookings, carried by the machine query like the windows); a failed adapter
//     offers none. They are counted only with aggregates in the cluster;
//   - an adapter is multilink when its multilink list is not empty.
//
// Results follow the analysis convention (AnalysisPicture.h): the checks give 0 passed, 1
// explained (printed) and -1 undecided.
//
// Thread safety: the command's main thread only (the picture is process-wide).
#ifndef QV_COMMANDS_SWITCHANALYSIS_H
#define QV_COMMANDS_SWITCHANALYSIS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "commands/lib/AnalysisPicture.h"

// The count that stands for an unlimited number of tasks.
constexpr int kQvqUnlimitedTasks = 2147483647;

// What a step asks of switch networks (ComputeSwitchRequirements). Zero it before use.
struct REQ_SW_ADAPTER_INFO {
  int us_shared_low, us_shared_average, us_shared_high;
  int us_not_shared_low, us_not_shared_average, us_not_shared_high;
  int striped_us_shared_low, striped_us_shared_average, striped_us_shared_high;
  int striped_us_not_shared_low, striped_us_not_shared_average, striped_us_not_shared_high;
  int non_us_req;
  int non_us_not_shared_req;
  int striped_non_us_req;
  int striped_non_us_not_shared_req;
  int rcxt_blocks_per_task;
};

// What one analysis (non-striped or striped) asks of each fabric. Zero it before use.
struct REQ_SW_ADAPTER {
  int shared_windows_low, shared_windows_average, shared_windows_high;
  int not_shared_windows_low, not_shared_windows_average, not_shared_windows_high;
  int windows_per_task;  // the sum of the six
  int non_us_req;
  int non_us_not_shared_req;
  int rcxt_blocks_per_task;
};

// ---- process-wide state (set up once by the driver; ResetSwitchPicture clears it) ------------
extern std::vector<unsigned long long> cluster_virt_to_real_network_id;
// Never null once set up; the other two are null when empty.
extern std::unique_ptr<std::vector<string>> cluster_switch_req_names;
extern std::unique_ptr<std::vector<string>> cluster_multilink_req_names;
extern std::unique_ptr<std::vector<string>> cluster_non_switch_req_names;
// One list per fabric of owned copies of the host-list records connected to it, or null
// without a fabric.
extern std::unique_ptr<std::vector<QvqMachList>> fabricn_hostlist_machines;

// Frees the fabric table, the name lists and the per-fabric lists.
void ResetSwitchPicture();

// ---- set-up ---------------------------------------------------------------------------------
int MachineHasAggegateAdapter(const QvMachine* machine);
int Use_rCxt_Blocks_For_Adapter_Memory();
// The network ids of the machine's usable switch adapters, in order, duplicates kept. 0.
int Create_Machine_Virtual_To_Real_Network_ID(const QvMachine* machine, std::vector<unsigned long long>* ids);
// Appends each id not yet in the cluster's table.
void Add_To_Cluster_Virt_To_Real_Network_ID(const std::vector<unsigned long long>& ids);
// The fabric number of a real id; -1 when it is not in the table.
int Virtual_NID(unsigned long long realId);
// The real id of a fabric number; all bits set when out of range.
unsigned long long Real_NID(int fabric);
// The whole fabric set-up over cluster_all_machines' machines: is_cs2a_vesperine, the rCxt
// setting, the table and cluster_swf_count.
void BuildFabricTable();

// The adapter pictures of a machine (null when empty; the switch picture also without fabric).
std::shared_ptr<QvqSwitchAdapters> GetSwitchAdapterInfo(const QvMachine* machine);
std::shared_ptr<QvqOtherAdapters> GetMultilinkAdapterInfo(const QvMachine* machine);
std::shared_ptr<QvqOtherAdapters> GetNonSwitchAdapterInfo(const QvMachine* machine);
void AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(QvSwitchAdapter* adapter, QvqSwitchAdapters* lists);

std::unique_ptr<std::vector<string>> GetClusterSwitchReqNames();
std::unique_ptr<std::vector<string>> GetClusterMultilinkReqNames();
std::unique_ptr<std::vector<string>> GetClusterNonSwitchReqNames();
// Builds fabricn_hostlist_machines from hostlist_machines.
void GetHostListConnectivityInfo();
// Once hostlist_machines is known: the three name lists, then the per-fabric lists.
void SetUpSwitchNames();
// Per fabric, 1 when a usable adapter of the machine on it is connected; empty without a
// fabric or a usable switch adapter.
std::vector<int> QVQDS_MachineConnectivity(const QvMachine* machine);

// ---- per step ---------------------------------------------------------------------------------
int IsASwitchRequirement(const char* name);
int IsAMultilinkRequirement(const char* name);
int IsANonSwitchRequirement(const char* name);
int IsAStripedRequirement(const char* name);
int IsANotSharedAdapterRequirement(const _qvq_adapter_req* req);
int StepHasSwitchRequirement(const QVQ_STEP* step);
int StepHasMultilinkRequirement(const QVQ_STEP* step);
int StepHas_css0_or_sn_single_Requirement(const QVQ_STEP* step);
int ComputeSwitchRequirements(const QVQ_STEP* step, REQ_SW_ADAPTER_INFO* info);
int ComputeNonStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* req);
int ComputeStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* req);
int StepHasStripedAdapterReq(const REQ_SW_ADAPTER_INFO* info);

int MachineCanMeetNonUserSpaceSwitchRequirement(const QVQ_MACH_INFO* m, const REQ_SW_ADAPTER* req, int fabric);
int TaskCountUserSpaceWindows(const QVQ_MACH_INFO* m, const REQ_SW_ADAPTER* req, int fabric);
int TaskCountUserSpaceMemory(const QVQ_MACH_INFO* m, const REQ_SW_ADAPTER* req, const QVQ_STEP* step, int fabric);
int MachineIsConnectedToFabric(const QVQ_MACH_INFO* m, int fabric);
int NetworkTypeNamesOK(const QVQ_MACH_INFO* m, const QVQ_STEP* step);
// The host-list and fabric copies take over the blocking record of their machine. 0 or -1.
int Update_hostlist_fabricn_hostlist_machines();

// Unknown network names (603); a user-space mode on a network that is no switch (274/275);
// too few windows or rCxt blocks on every fabric, or on one fabric for a striped step.
int AdapterRequirementCheck1(const QVQ_STEP* step);
int AdapterRequirementCheck2(const QVQ_STEP* step);
int AdapterRequirementCheck3(const QVQ_STEP* step);

// The fabric's machine list, or null when there is none.
QvqMachList* FabricMachines(int fabric);

#endif
