/*
 * Numbers the cluster's switch networks and works out whether host-list machines can carry a job
 * step's adapter requirements. BuildFabricTable comes first: it sets the aggregate flag, the id
 * table and the fabric count that the rest index by. The per-machine adapter pictures are then
 * built against those numbers, and SetUpSwitchNames derives the requirement names and per-fabric
 * machine lists from them. For a step, requirements are summed into REQ_SW_ADAPTER_INFO, folded
 * into a REQ_SW_ADAPTER, and turned into task counts per machine and fabric. The three checks
 * print an explanation at the first requirement or resource that falls short.
 */
#include "commands/lib/SwitchAnalysis.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "commands/lib/CommandFrame.h"
#include "commands/lib/PseudoAssign.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"

// A position in this table is a fabric number, and the switch pictures and per-fabric lists are
// indexed by it. Reordering or removing an entry after they are built would point them at the
// wrong network.
std::vector<unsigned long long> cluster_virt_to_real_network_id;
std::unique_ptr<std::vector<string>> cluster_switch_req_names;
std::unique_ptr<std::vector<string>> cluster_multilink_req_names;
std::unique_ptr<std::vector<string>> cluster_non_switch_req_names;
// The inner lists hold raw pointers to copied records, so destroying the vector alone does not
// release them; they go through FreeMachInfoList first.
std::unique_ptr<std::vector<QvqMachList>> fabricn_hostlist_machines;

namespace {

// These names count as switch requirements even when no adapter in the cluster reports them. Of
// the four, IsAStripedRequirement picks out "csss" and "sn_all".
const char* const kFixedSwitchNames[] = {"css0", "csss", "sn_single", "sn_all"};

QvAdapter* asAdapter(Context* c) { return dynamic_cast<QvAdapter*>(c); }

// Failure is not tested here, so a failed adapter still gives its network a fabric number;
// adapterWorks decides separately whether it can serve anything. The callers' static_cast to
// QvSwitchAdapter rests on this kind test.
bool usableSwitch(const QvAdapter* a) {
  return a != nullptr && a->isA(QV_ADAPTER_SWITCH) && !a->isA(QV_ADAPTER_SWITCH_UNUSED);
}

// The adapter model's usability test: a failed adapter serves nothing.
bool adapterWorks(const QvAdapter* a) {
  if (a == nullptr || a->failure() != 0) return false;
  const auto* sw = dynamic_cast<const QvSwitchAdapter*>(a);
  // An adapter that is not a switch adapter is judged by failure() alone; a switch adapter must
  // also pass isFailed().
  return sw == nullptr || !sw->isFailed();
}

// The members of an aggregate adapter (kind 95), in order.
std::vector<QvAdapter*> aggregateMembers(const QvAdapter* a) {
  std::vector<QvAdapter*> out;
  const auto* manager = dynamic_cast<const QvAdapterManager*>(a);
  if (a == nullptr || !a->isA(QV_ADAPTER_AGGREGATE) || manager == nullptr) return out;
  manager->traverse([&out](QvAdapter* m) {
    out.push_back(m);
    return true;
  });
  return out;
}

// The usable switch adapters of a machine: with aggregates in the cluster the usable members
// of each aggregate, else the usable switch adapters themselves.
std::vector<QvSwitchAdapter*> usableSwitchAdapters(const QvMachine* machine) {
  std::vector<QvSwitchAdapter*> out;
  if (machine == nullptr) return out;
  for (Context* c : machine->adapters()) {
    QvAdapter* a = asAdapter(c);
    if (a == nullptr) continue;
    // The flag describes the whole cluster, not this machine. Once it is set, a switch adapter
    // outside an aggregate is left out, even on a machine without aggregates.
    if (is_cs2a_vesperine != 0) {
      for (QvAdapter* member : aggregateMembers(a))
        if (usableSwitch(member)) out.push_back(static_cast<QvSwitchAdapter*>(member));
    } else if (usableSwitch(a)) {
      out.push_back(static_cast<QvSwitchAdapter*>(a));
    }
  }
  return out;
}

// A multilink adapter is one with a multilink list.
bool hasMultilinkList(const QvAdapter* a) { return a->multilinkList().length() > 0; }

// The match is exact and case-sensitive. A null list or name matches nothing, which lets callers
// pass unset name lists and requirements without a network name.
bool inList(const std::vector<string>* list, const char* name) {
  if (list == nullptr || name == nullptr) return false;
  for (const string& s : *list)
    if (strcmp(s.c_str(), name) == 0) return true;
  return false;
}

void appendOnce(std::vector<string>& list, const string& name) {
  if (!inList(&list, name.c_str())) list.push_back(name);
}

bool fabricInRange(int fabric) { return fabric >= 0 && fabric < cluster_swf_count; }

// Returns a borrowed pointer into the machine's picture, or null when the machine has no adapter
// on the fabric. The second bound matters because the picture has its own length, which must not
// be assumed to equal the current fabric count.
const std::vector<MACH_SW_ADAPTER>* fabricAdapters(const QVQ_MACH_INFO* m, int fabric) {
  if (m == nullptr || m->switch_adapters == nullptr || !fabricInRange(fabric)) return nullptr;
  if (fabric >= static_cast<int>(m->switch_adapters->size())) return nullptr;
  return (*m->switch_adapters)[static_cast<size_t>(fabric)].get();
}

bool asksNotSharedWindows(const REQ_SW_ADAPTER* req) {
  return req->not_shared_windows_low + req->not_shared_windows_average + req->not_shared_windows_high > 0;
}

// Whether an adapter offers anything to the request: not in not-shared use, and without
// windows in use when the step asks not-shared windows.
bool offers(const MACH_SW_ADAPTER& a, const REQ_SW_ADAPTER* req) {
  if (a.not_shared_use != 0) return false;
  // One window in use is enough to rule out a not-shared request. With 16 windows in total and 15
  // free, a not-shared request gets nothing here, while a shared one may still use the 15.
  if (a.total_windows - a.free_windows > 0 && asksNotSharedWindows(req)) return false;
  return true;
}

int saturatingAdd(int a, int b) {
  // The sum is formed in 64 bits because kQvqUnlimitedTasks is the largest int, and adding even 1
  // to it as an int would overflow. Only the upper end is clamped, since task counts are not
  // negative.
  const long long s = static_cast<long long>(a) + b;
  return s > kQvqUnlimitedTasks ? kQvqUnlimitedTasks : static_cast<int>(s);
}

// The tasks a fabric's host-list machines can serve, by count; -1 for an empty fabric.
int fabricCapacity(int fabric, const std::function<int(const QVQ_MACH_INFO*)>& count) {
  const QvqMachList* list = FabricMachines(fabric);
  // The -1 is distinct from 0: AdapterRequirementCheck3 skips a fabric that no host-list machine
  // reaches, but treats 0 as a fabric whose machines cannot serve the step.
  if (list == nullptr || list->empty()) return -1;
  int sum = 0;
  // One machine that reports kQvqUnlimitedTasks holds the sum at that value whatever the others
  // add.
  for (const QVQ_MACH_INFO* m : *list) sum = saturatingAdd(sum, count(m));
  return sum;
}

void insufficient(bool windows) {
  // Only the wording depends on this: the message speaks of the specified host list when the user
  // gave one, else of the whole cluster.
  const bool hostList = !qvq_host_list.empty();
  if (windows) {
    if (hostList)
      dprintfx(kMsgMask, 14, 611,
               "The available adapter windows of machines in the specified host list are insufficient to meet the "
               "requirement(s) of this job step.\n");
    else
      dprintfx(
          kMsgMask, 14, 612,
          "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of "
          "this job step.\n");
  } else if (hostList) {
    dprintfx(kMsgMask, 14, 689,
             "The available adapter rCxt blocks of machines in the specified host list is insufficient to meet the "
             "requirement of this job step.\n");
  } else {
    dprintfx(kMsgMask, 14, 690,
             "The available adapter rCxt blocks of machines in the cluster is insufficient to meet the requirement of "
             "this job step.\n");
  }
}

}  // namespace

void ResetSwitchPicture() {
  cluster_virt_to_real_network_id.clear();
  cluster_switch_req_names.reset();
  cluster_multilink_req_names.reset();
  cluster_non_switch_req_names.reset();
  // The copied records must be freed while the vector still holds their pointers, so this precedes
  // the reset below.
  if (fabricn_hostlist_machines != nullptr)
    for (QvqMachList& list : *fabricn_hostlist_machines) FreeMachInfoList(list);
  fabricn_hostlist_machines.reset();
}

// ---- set-up ---------------------------------------------------------------------------------

int MachineHasAggegateAdapter(const QvMachine* machine) {
  if (machine == nullptr) return 0;
  for (Context* c : machine->adapters()) {
    const QvAdapter* a = asAdapter(c);
    if (a != nullptr && a->isA(QV_ADAPTER_AGGREGATE)) return 1;
  }
  return 0;
}

int Use_rCxt_Blocks_For_Adapter_Memory() { return 1; }

// Clears the vector first, so a caller can reuse one across machines as BuildFabricTable does. Ids
// may repeat here; duplicates are dropped when they enter the cluster table.
int Create_Machine_Virtual_To_Real_Network_ID(const QvMachine* machine, std::vector<unsigned long long>* ids) {
  if (ids == nullptr) return 0;
  ids->clear();
  for (const QvSwitchAdapter* a : usableSwitchAdapters(machine)) ids->push_back(a->networkId());
  return 0;
}

void Add_To_Cluster_Virt_To_Real_Network_ID(const std::vector<unsigned long long>& ids) {
  // Virtual_NID searches the table as it grows, so repeats within ids are dropped as well. With
  // {7} in the table, ids {9, 7, 9} leave {7, 9}, and 9 becomes fabric 1.
  for (unsigned long long id : ids)
    if (Virtual_NID(id) < 0) cluster_virt_to_real_network_id.push_back(id);
}

int Virtual_NID(unsigned long long realId) {
  for (size_t i = 0; i < cluster_virt_to_real_network_id.size(); i++)
    if (cluster_virt_to_real_network_id[i] == realId) return static_cast<int>(i);
  return -1;
}

unsigned long long Real_NID(int fabric) {
  // Fabric numbers come in as signed ints, so both ends are tested before the cast to an index.
  if (fabric < 0 || fabric >= static_cast<int>(cluster_virt_to_real_network_id.size())) return ~0ULL;
  return cluster_virt_to_real_network_id[static_cast<size_t>(fabric)];
}

// The aggregate flag must be settled over all machines before any id is collected, because
// usableSwitchAdapters reads it to choose between aggregate members and plain switch adapters.
// Setting it in the second loop would number the earlier machines by the other rule.
void BuildFabricTable() {
  is_cs2a_vesperine = 0;
  for (const QVQ_MACH_INFO* m : cluster_all_machines) {
    if (m != nullptr && MachineHasAggegateAdapter(m->machine) != 0) {
      is_cs2a_vesperine = 1;
      break;
    }
  }
  use_rcxt_blocks_for_adapter_memory = Use_rCxt_Blocks_For_Adapter_Memory();
  cluster_swf_count = 0;
  cluster_virt_to_real_network_id.clear();
  std::vector<unsigned long long> ids;
  for (const QVQ_MACH_INFO* m : cluster_all_machines) {
    if (m == nullptr) continue;
    Create_Machine_Virtual_To_Real_Network_ID(m->machine, &ids);
    if (!ids.empty()) Add_To_Cluster_Virt_To_Real_Network_ID(ids);
  }
  // The count is published only when the table is complete, so every fabric number in the table is
  // below it.
  cluster_swf_count = static_cast<int>(cluster_virt_to_real_network_id.size());
}

// Adds one adapter's record to the list of its fabric. The adapter is dropped when its network id
// is not in the table or lists has no slot for it, so the table must be built first.
void AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(QvSwitchAdapter* adapter, QvqSwitchAdapters* lists) {
  if (adapter == nullptr || lists == nullptr) return;
  MACH_SW_ADAPTER rec;
  rec.adapter = adapter;
  rec.not_shared_use = adapter->notSharedInUse() ? 1 : 0;
  rec.free_windows = adapter->freeWindowsNow();
  rec.total_windows = adapter->totalWindows();
  rec.free_rcxt_blocks = adapter->freeRcxtBlocks();
  const int fabric = Virtual_NID(adapter->networkId());
  if (fabric < 0 || fabric >= cluster_swf_count || fabric >= static_cast<int>(lists->size())) return;
  // A failed adapter keeps its record with nothing free, so its name and network type still reach
  // the cluster's requirement names. total_windows stays as reported, which makes its windows look
  // in use to a not-shared request.
  if (!adapterWorks(adapter)) {
    rec.not_shared_use = 0;
    rec.free_windows = 0;
    rec.free_rcxt_blocks = 0;
  }
  rec.adapter_name = adapter->adapterName();
  rec.network_type = adapter->networkType();
  std::unique_ptr<std::vector<MACH_SW_ADAPTER>>& list = (*lists)[static_cast<size_t>(fabric)];
  // The slot is created on first use, so a null slot means that the machine has no adapter on that
  // fabric.
  if (list == nullptr) list = std::make_unique<std::vector<MACH_SW_ADAPTER>>();
  // The first record of a name on a fabric wins. An adapter met again under the same name would
  // otherwise have its windows and blocks counted twice.
  for (const MACH_SW_ADAPTER& have : *list)
    if (have.adapter_name == rec.adapter_name) return;
  list->push_back(rec);
}

std::shared_ptr<QvqSwitchAdapters> GetSwitchAdapterInfo(const QvMachine* machine) {
  if (machine == nullptr || cluster_swf_count <= 0) return nullptr;
  // One slot per fabric, all null at first. The size fixes the valid fabric numbers for this
  // picture.
  auto lists = std::make_shared<QvqSwitchAdapters>(static_cast<size_t>(cluster_swf_count));
  for (Context* c : machine->adapters()) {
    QvAdapter* a = asAdapter(c);
    if (a == nullptr) continue;
    // aggregateMembers gives an empty list for an adapter that is no aggregate, so no kind test is
    // needed here. Plain switch adapters are added below only in a cluster without aggregates.
    for (QvAdapter* member : aggregateMembers(a))
      if (usableSwitch(member))
        AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(static_cast<QvSwitchAdapter*>(member), lists.get());
    if (is_cs2a_vesperine == 0 && usableSwitch(a))
      AddAdapterInfoToArrayVector_MACH_SW_ADAPTER(static_cast<QvSwitchAdapter*>(a), lists.get());
  }
  bool any = false;
  // A picture with no filled slot is returned as null, so that callers need a single pointer test
  // to see that the machine has no switch adapters.
  for (auto& slot : *lists) {
    if (slot != nullptr && slot->empty()) slot.reset();
    any = any || slot != nullptr;
  }
  return any ? lists : nullptr;
}

std::shared_ptr<QvqOtherAdapters> GetMultilinkAdapterInfo(const QvMachine* machine) {
  if (machine == nullptr) return nullptr;
  auto out = std::make_shared<QvqOtherAdapters>();
  for (Context* c : machine->adapters()) {
    QvAdapter* a = asAdapter(c);
    // Only the multilink list decides, not the adapter kind.
    if (a != nullptr && hasMultilinkList(a)) out->push_back(MACH_OTHER_ADAPTER{a->adapterName(), a->networkType(), a});
  }
  return out->empty() ? nullptr : out;
}

std::shared_ptr<QvqOtherAdapters> GetNonSwitchAdapterInfo(const QvMachine* machine) {
  if (machine == nullptr) return nullptr;
  auto out = std::make_shared<QvqOtherAdapters>();
  for (Context* c : machine->adapters()) {
    QvAdapter* a = asAdapter(c);
    // An adapter with a multilink list is left out because GetMultilinkAdapterInfo already takes
    // it, so one adapter never appears in both pictures.
    if (a != nullptr && a->isA(QV_ADAPTER_NON_SWITCH) && !hasMultilinkList(a))
      out->push_back(MACH_OTHER_ADAPTER{a->adapterName(), a->networkType(), a});
  }
  return out->empty() ? nullptr : out;
}

// The names come from the stored switch pictures, so these must be filled in for
// cluster_all_machines beforehand. The result is never null: without a fabric it still holds the
// fixed names.
std::unique_ptr<std::vector<string>> GetClusterSwitchReqNames() {
  auto names = std::make_unique<std::vector<string>>();
  for (const char* n : kFixedSwitchNames) names->push_back(string(n));
  if (cluster_swf_count <= 0) return names;
  for (const QVQ_MACH_INFO* m : cluster_all_machines) {
    if (m == nullptr || m->switch_adapters == nullptr) continue;
    for (const auto& slot : *m->switch_adapters) {
      if (slot == nullptr) continue;
      for (const MACH_SW_ADAPTER& a : *slot) {
        appendOnce(*names, a.network_type);
        // With aggregates in the cluster, a step can name a switch network by its type but not by
        // the name of a member adapter.
        if (is_cs2a_vesperine == 0) appendOnce(*names, a.adapter_name);
      }
    }
  }
  return names;
}

namespace {
// The pointer to member selects which of the two adapter lists of each machine to read, so
// multilink and non-switch names share this code. An empty result becomes null, which inList reads
// as no match.
std::unique_ptr<std::vector<string>> otherNames(std::shared_ptr<QvqOtherAdapters> QVQ_MACH_INFO::*field) {
  auto names = std::make_unique<std::vector<string>>();
  for (const QVQ_MACH_INFO* m : cluster_all_machines) {
    if (m == nullptr || m->*field == nullptr) continue;
    for (const MACH_OTHER_ADAPTER& a : *(m->*field)) {
      appendOnce(*names, a.network_type);
      appendOnce(*names, a.adapter_name);
    }
  }
  if (names->empty()) names.reset();
  return names;
}
}  // namespace

std::unique_ptr<std::vector<string>> GetClusterMultilinkReqNames() {
  // Without a fabric there are no multilink names, so IsAMultilinkRequirement answers 0 for every
  // name.
  if (cluster_swf_count <= 0) return nullptr;
  return otherNames(&QVQ_MACH_INFO::multilink_adapters);
}

std::unique_ptr<std::vector<string>> GetClusterNonSwitchReqNames() {
  return otherNames(&QVQ_MACH_INFO::non_switch_adapters);
}

// With three fabrics and working adapters on 0 and 2, the result is {1, 0, 1}; a failed adapter on
// fabric 1 leaves its 0. If all the adapters have failed, the result is all zeros, not empty.
std::vector<int> QVQDS_MachineConnectivity(const QvMachine* machine) {
  std::vector<int> out;
  if (machine == nullptr || cluster_swf_count == 0) return out;
  const std::vector<QvSwitchAdapter*> adapters = usableSwitchAdapters(machine);
  if (adapters.empty()) return out;
  out.assign(static_cast<size_t>(cluster_swf_count), 0);
  for (const QvSwitchAdapter* a : adapters) {
    const int fabric = Virtual_NID(a->networkId());
    if (fabric >= 0 && fabric < cluster_swf_count && adapterWorks(a)) out[static_cast<size_t>(fabric)] = 1;
  }
  return out;
}

// Rebuilds the per-fabric lists from scratch, freeing the earlier copies first. A machine on two
// fabrics gets a separate copy in each list, so a change to one copy does not show in the other.
void GetHostListConnectivityInfo() {
  if (fabricn_hostlist_machines != nullptr)
    for (QvqMachList& list : *fabricn_hostlist_machines) FreeMachInfoList(list);
  fabricn_hostlist_machines.reset();
  if (cluster_swf_count == 0) return;
  fabricn_hostlist_machines = std::make_unique<std::vector<QvqMachList>>(static_cast<size_t>(cluster_swf_count));
  for (int f = 0; f < cluster_swf_count; f++) {
    QvqMachList& list = (*fabricn_hostlist_machines)[static_cast<size_t>(f)];
    for (const QVQ_MACH_INFO* m : hostlist_machines) {
      if (m == nullptr) continue;
      const std::vector<int> connected = QVQDS_MachineConnectivity(m->machine);
      // The bound covers the empty vector that a machine without usable switch adapters returns.
      // The copy is also given the list's current length, which is its position in this fabric's
      // list.
      if (f < static_cast<int>(connected.size()) && connected[static_cast<size_t>(f)] == 1)
        list.push_back(CopyMachInfo(*m, static_cast<int>(list.size())));
    }
  }
}

// The three name lists read the adapter pictures of cluster_all_machines, and the last call needs
// cluster_swf_count and hostlist_machines. All of these must be in place before this runs.
void SetUpSwitchNames() {
  cluster_switch_req_names = GetClusterSwitchReqNames();
  cluster_multilink_req_names = GetClusterMultilinkReqNames();
  cluster_non_switch_req_names = GetClusterNonSwitchReqNames();
  GetHostListConnectivityInfo();
}

// The pointer leads into fabricn_hostlist_machines and dangles once that is rebuilt or reset.
QvqMachList* FabricMachines(int fabric) {
  if (fabricn_hostlist_machines == nullptr || fabric < 0 ||
      fabric >= static_cast<int>(fabricn_hostlist_machines->size()))
    return nullptr;
  return &(*fabricn_hostlist_machines)[static_cast<size_t>(fabric)];
}

// ---- per step ---------------------------------------------------------------------------------

int IsASwitchRequirement(const char* name) { return inList(cluster_switch_req_names.get(), name) ? 1 : 0; }
int IsAMultilinkRequirement(const char* name) { return inList(cluster_multilink_req_names.get(), name) ? 1 : 0; }
int IsANonSwitchRequirement(const char* name) { return inList(cluster_non_switch_req_names.get(), name) ? 1 : 0; }

int IsAStripedRequirement(const char* name) {
  return name != nullptr && (strcmp(name, "csss") == 0 || strcmp(name, "sn_all") == 0) ? 1 : 0;
}

int IsANotSharedAdapterRequirement(const _qvq_adapter_req* req) { return req != nullptr && req->sharing == 2 ? 1 : 0; }

namespace {
// Each adapter requirement of the step that is there.
template <typename Fn>
bool anyRequirement(const QVQ_STEP* step, Fn fn) {
  // A step without requirements answers false. The walk stops at the first requirement that fn
  // accepts.
  if (step == nullptr || step->adapter_reqs == nullptr) return false;
  for (int i = 0; i < step->adapter_req_count; i++)
    if (step->adapter_reqs[i] != nullptr && fn(*step->adapter_reqs[i])) return true;
  return false;
}
}  // namespace

int StepHasSwitchRequirement(const QVQ_STEP* step) {
  // Before the name lists are set up the fixed switch names are all there are.
  if (cluster_switch_req_names == nullptr)
    return anyRequirement(step,
                          [](const _qvq_adapter_req& r) {
                            // strcmp needs a real string, so a requirement without a network name
                            // is turned away first; inList does the same for the other branch.
                            if (r.network == nullptr) return false;
                            for (const char* n : kFixedSwitchNames)
                              if (strcmp(r.network, n) == 0) return true;
                            return false;
                          })
               ? 1
               : 0;
  return anyRequirement(step, [](const _qvq_adapter_req& r) { return IsASwitchRequirement(r.network) != 0; }) ? 1 : 0;
}

int StepHasMultilinkRequirement(const QVQ_STEP* step) {
  return anyRequirement(step, [](const _qvq_adapter_req& r) { return IsAMultilinkRequirement(r.network) != 0; }) ? 1
                                                                                                                 : 0;
}

int StepHas_css0_or_sn_single_Requirement(const QVQ_STEP* step) {
  return anyRequirement(step,
                        [](const _qvq_adapter_req& r) {
                          // Only user-space use (mode 1) of the two fixed non-striped names
                          // counts. The striped names "csss" and "sn_all" do not.
                          return r.usage_mode == 1 && r.network != nullptr &&
                                 (strcmp(r.network, "css0") == 0 || strcmp(r.network, "sn_single") == 0);
                        })
             ? 1
             : 0;
}

namespace {
// The user-space counter of a requirement: striped or not, shared or not, by level (1 Average,
// 2 High, anything else Low).
int* levelCounter(REQ_SW_ADAPTER_INFO* info, bool striped, bool notShared, int level) {
  // The pointer leads into info, so the caller can add to the chosen counter directly. A striped,
  // not-shared requirement at level 2 gives striped_us_not_shared_high, while level 0 or 7 gives
  // the Low counter.
  if (striped && notShared)
    return level == 1   ? &info->striped_us_not_shared_average
           : level == 2 ? &info->striped_us_not_shared_high
                        : &info->striped_us_not_shared_low;
  if (striped)
    return level == 1   ? &info->striped_us_shared_average
           : level == 2 ? &info->striped_us_shared_high
                        : &info->striped_us_shared_low;
  if (notShared)
    return level == 1   ? &info->us_not_shared_average
           : level == 2 ? &info->us_not_shared_high
                        : &info->us_not_shared_low;
  return level == 1 ? &info->us_shared_average : level == 2 ? &info->us_shared_high : &info->us_shared_low;
}
}  // namespace

// Adds to what info already holds, so it must be zeroed first. A shared "sn_all" requirement in
// user-space mode with level 1, count 2 and amount 3 adds 2 to striped_us_shared_average and 6 to
// rcxt_blocks_per_task.
int ComputeSwitchRequirements(const QVQ_STEP* step, REQ_SW_ADAPTER_INFO* info) {
  if (step == nullptr || info == nullptr) return -1;
  for (int i = 0; i < step->adapter_req_count && step->adapter_reqs != nullptr; i++) {
    const _qvq_adapter_req* r = step->adapter_reqs[i];
    if (r == nullptr) continue;
    const bool notShared = IsANotSharedAdapterRequirement(r) != 0;
    // Multilink is tested before switch, so a name in both lists is counted as a non-user-space
    // requirement whatever its usage mode.
    if (IsAMultilinkRequirement(r->network) != 0) {
      info->non_us_req = 1;
      if (notShared) info->non_us_not_shared_req = 1;
      continue;
    }
    // Names that are neither multilink nor switch ask nothing of the fabrics; NetworkTypeNamesOK
    // matches those against a machine's other adapters.
    if (IsASwitchRequirement(r->network) == 0) continue;
    const bool striped = IsAStripedRequirement(r->network) != 0;
    if (r->usage_mode == 1) {
      *levelCounter(info, striped, notShared, r->req_level) += r->req_count;
      info->rcxt_blocks_per_task += r->req_amount * r->req_count;
    } else if (!striped) {
      info->non_us_req = 1;
      if (notShared) info->non_us_not_shared_req = 1;
    } else {
      info->striped_non_us_req = 1;
      if (notShared) info->striped_non_us_not_shared_req = 1;
    }
  }
  return 0;
}

// Striped windows are added in because a fabric that serves the step must carry them as well. With
// 2 shared low windows non-striped and 1 striped, windows_per_task is 3; the striped variant below
// would give 1.
int ComputeNonStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* req) {
  if (info == nullptr || req == nullptr) return -1;
  req->shared_windows_low = info->us_shared_low + info->striped_us_shared_low;
  req->shared_windows_average = info->us_shared_average + info->striped_us_shared_average;
  req->shared_windows_high = info->us_shared_high + info->striped_us_shared_high;
  req->not_shared_windows_low = info->us_not_shared_low + info->striped_us_not_shared_low;
  req->not_shared_windows_average = info->us_not_shared_average + info->striped_us_not_shared_average;
  req->not_shared_windows_high = info->us_not_shared_high + info->striped_us_not_shared_high;
  req->windows_per_task = req->shared_windows_low + req->shared_windows_average + req->shared_windows_high +
                          req->not_shared_windows_low + req->not_shared_windows_average + req->not_shared_windows_high;
  req->rcxt_blocks_per_task = info->rcxt_blocks_per_task;
  req->non_us_req = info->non_us_req != 0 || info->striped_non_us_req != 0 ? 1 : 0;
  req->non_us_not_shared_req =
      req->non_us_req != 0 && (info->non_us_not_shared_req != 0 || info->striped_non_us_not_shared_req != 0) ? 1 : 0;
  return 0;
}

// Uses the striped window counters alone, for the pass of AdapterRequirementCheck3 in which each
// non-empty fabric must suffice. It fills the same fields as the non-striped variant, so the same
// counting functions serve both.
int ComputeStripedAdapterRequirements(const REQ_SW_ADAPTER_INFO* info, REQ_SW_ADAPTER* req) {
  if (info == nullptr || req == nullptr) return -1;
  req->shared_windows_low = info->striped_us_shared_low;
  req->shared_windows_average = info->striped_us_shared_average;
  req->shared_windows_high = info->striped_us_shared_high;
  req->not_shared_windows_low = info->striped_us_not_shared_low;
  req->not_shared_windows_average = info->striped_us_not_shared_average;
  req->not_shared_windows_high = info->striped_us_not_shared_high;
  req->windows_per_task = req->shared_windows_low + req->shared_windows_average + req->shared_windows_high +
                          req->not_shared_windows_low + req->not_shared_windows_average + req->not_shared_windows_high;
  req->rcxt_blocks_per_task = info->rcxt_blocks_per_task;
  req->non_us_req = info->striped_non_us_req;
  req->non_us_not_shared_req = info->striped_non_us_req != 0 && info->striped_non_us_not_shared_req != 0 ? 1 : 0;
  return 0;
}

// Windows and non-user-space use are both looked at, since a striped requirement may come with
// either. The rCxt block total is not split by striping and so cannot tell.
int StepHasStripedAdapterReq(const REQ_SW_ADAPTER_INFO* info) {
  if (info == nullptr) return 0;
  const int sum = info->striped_us_shared_low + info->striped_us_shared_average + info->striped_us_shared_high +
                  info->striped_us_not_shared_low + info->striped_us_not_shared_average +
                  info->striped_us_not_shared_high;
  return sum > 0 || info->striped_non_us_req > 0 ? 1 : 0;
}

// Gives 1 or 0 for a usable question and -1 for a null machine or a fabric out of range, so the
// result cannot be read as a plain truth value. No requirement at all counts as met.
int MachineCanMeetNonUserSpaceSwitchRequirement(const QVQ_MACH_INFO* m, const REQ_SW_ADAPTER* req, int fabric) {
  if (m == nullptr || !fabricInRange(fabric)) return -1;
  if (req == nullptr) return 1;
  const std::vector<MACH_SW_ADAPTER>* list = fabricAdapters(m, fabric);
  if (list == nullptr) return 0;
  for (const MACH_SW_ADAPTER& a : *list) {
    if (a.not_shared_use != 0) continue;
    // A not-shared requirement needs an adapter with all its windows free; for a shared one, any
    // adapter not in not-shared use will do.
    if (req->non_us_not_shared_req == 0 || a.free_windows == a.total_windows) return 1;
  }
  return 0;
}

// A step that asks no windows gets the unlimited count before the adapters are looked at, even if
// the machine has none on this fabric.
int TaskCountUserSpaceWindows(const QVQ_MACH_INFO* m, const REQ_SW_ADAPTER* req, int fabric) {
  if (m == nullptr || !fabricInRange(fabric)) return 0;
  if (req == nullptr || req->windows_per_task <= 0) return kQvqUnlimitedTasks;
  const std::vector<MACH_SW_ADAPTER>* list = fabricAdapters(m, fabric);
  if (list == nullptr) return 0;
  long long sum = 0, tasks = 0;
  for (const MACH_SW_ADAPTER& a : *list) {
    const int offer = offers(a, req) ? a.free_windows : 0;
    sum += offer;
    tasks += offer / req->windows_per_task;
  }
  // With aggregates, windows of different adapters are pooled; without them, a task's windows must
  // come from one adapter. At 3 windows per task and 4 and 5 free, pooling gives 9 / 3 = 3 tasks,
  // while separate adapters give 1 + 1 = 2.
  const long long out = is_cs2a_vesperine != 0 ? sum / req->windows_per_task : tasks;
  return out > kQvqUnlimitedTasks ? kQvqUnlimitedTasks : static_cast<int>(out);
}

int TaskCountUserSpaceMemory(const QVQ_MACH_INFO* m, const REQ_SW_ADAPTER* req, const QVQ_STEP* /*step*/, int fabric) {
  // Blocks limit nothing in a cluster without aggregates, so this comes before the argument tests.
  if (is_cs2a_vesperine == 0) return kQvqUnlimitedTasks;
  if (m == nullptr || !fabricInRange(fabric)) return 0;
  if (req == nullptr) return kQvqUnlimitedTasks;
  const std::vector<MACH_SW_ADAPTER>* list = fabricAdapters(m, fabric);
  // No adapters on the fabric means 0 tasks even for a step that asks no blocks, so this test must
  // stay ahead of the next one.
  if (list == nullptr) return 0;
  if (req->rcxt_blocks_per_task <= 0) return kQvqUnlimitedTasks;
  int tasks = 0;
  for (const MACH_SW_ADAPTER& a : *list) {
    if (!offers(a, req)) continue;
    // Blocks are not pooled across adapters: with 10 and 7 free and 4 per task, the result is 2 +
    // 1 = 3, not 17 / 4 = 4. The 64-bit quotient is clamped before it is narrowed to int.
    const uint64_t q = a.free_rcxt_blocks / static_cast<uint64_t>(req->rcxt_blocks_per_task);
    tasks =
        saturatingAdd(tasks, q > static_cast<uint64_t>(kQvqUnlimitedTasks) ? kQvqUnlimitedTasks : static_cast<int>(q));
  }
  return tasks;
}

// Works from the machine's adapters as they are now, not from the stored switch picture. The
// answer is -1 for a null machine or a negative fabric, and 0 for a fabric number past the end.
int MachineIsConnectedToFabric(const QVQ_MACH_INFO* m, int fabric) {
  if (m == nullptr || fabric < 0) return -1;
  const std::vector<int> connected = QVQDS_MachineConnectivity(m->machine);
  return fabric < static_cast<int>(connected.size()) && connected[static_cast<size_t>(fabric)] == 1 ? 1 : 0;
}

int NetworkTypeNamesOK(const QVQ_MACH_INFO* m, const QVQ_STEP* step) {
  if (m == nullptr || step == nullptr) return -1;
  auto offered = [](const std::shared_ptr<QvqOtherAdapters>& list, const char* name) {
    if (list == nullptr || name == nullptr) return false;
    for (const MACH_OTHER_ADAPTER& a : *list)
      if (a.adapter_name == name || a.network_type == name) return true;
    return false;
  };
  for (int i = 0; i < step->adapter_req_count && step->adapter_reqs != nullptr; i++) {
    const _qvq_adapter_req* r = step->adapter_reqs[i];
    // Switch names are passed over here, so a 1 says nothing about them. Any other requirement
    // must match an adapter name or network type of this machine, and one without a network name
    // gives 0.
    if (r == nullptr || IsASwitchRequirement(r->network) != 0) continue;
    if (!offered(m->multilink_adapters, r->network) && !offered(m->non_switch_adapters, r->network)) return 0;
  }
  return 1;
}

// Copies are matched to the cluster's records by machine name. The first copy without a match ends
// the walk with -1, and copies handled before it keep their new blocking record.
int Update_hostlist_fabricn_hostlist_machines() {
  auto takeOver = [](QvqMachList& list) {
    for (QVQ_MACH_INFO* copy : list) {
      if (copy == nullptr || copy->machine == nullptr) continue;
      const QVQ_MACH_INFO* own = find_qvq_mach_info(copy->machine->name().c_str(), &cluster_all_machines);
      if (own == nullptr) return false;
      copy->blocking_record = own->blocking_record;
    }
    return true;
  };
  // The host list is gone through only when it holds copies; the per-fabric lists always do.
  if (hostlist_machines_are_copies != 0 && !takeOver(hostlist_machines)) return -1;
  if (fabricn_hostlist_machines != nullptr)
    for (QvqMachList& list : *fabricn_hostlist_machines)
      if (!takeOver(list)) return -1;
  return 0;
}

// ---- the three checks -----------------------------------------------------------------------

int AdapterRequirementCheck1(const QVQ_STEP* step) {
  if (step == nullptr) return kUndecided;
  for (int i = 0; i < step->adapter_req_count && step->adapter_reqs != nullptr; i++) {
    const _qvq_adapter_req* r = step->adapter_reqs[i];
    if (r == nullptr) continue;
    if (IsASwitchRequirement(r->network) != 0 || IsAMultilinkRequirement(r->network) != 0 ||
        IsANonSwitchRequirement(r->network) != 0)
      continue;
    Print_QVQDS_SimpleBanner(step);
    dprintfx(kMsgMask, 14, 603, "The network_type name \"%1$s\" is not configured for this Qorvane cluster.\n",
             r->network != nullptr ? r->network : "");
    return kExplained;
  }
  return kPassed;
}

int AdapterRequirementCheck2(const QVQ_STEP* step) {
  if (step == nullptr) return kUndecided;
  for (int i = 0; i < step->adapter_req_count && step->adapter_reqs != nullptr; i++) {
    const _qvq_adapter_req* r = step->adapter_reqs[i];
    // Mode 1 is user space, printed as "US" below. Other modes pass here whatever their network.
    if (r == nullptr || r->usage_mode != 1 || IsASwitchRequirement(r->network) != 0) continue;
    Print_QVQDS_Banner(step, 0);
    NewLine();
    dprintfx(kMsgMask, 14, 274, "This job step has requested a network type = %1$s and an adapter mode = %2$s.\n",
             r->network != nullptr ? r->network : "", "US");
    dprintfx(kMsgMask, 14, 275,
             "This combination of network type and adapter mode is not supported by any machine in the cluster.\n");
    return kExplained;
  }
  return kPassed;
}

// The windows are tested before the rCxt blocks, and the combined demand before the striped one.
// Each phase runs only if the one before it passed, so the message names the first shortage found.
int AdapterRequirementCheck3(const QVQ_STEP* step) {
  if (step == nullptr || fabricn_hostlist_machines == nullptr) return kUndecided;
  if (cluster_swf_count == 0 || StepHasSwitchRequirement(step) == 0) return kPassed;
  const int n = MinRequiredInitiators(step);
  // Both start zeroed because ComputeSwitchRequirements adds to the counters it is given.
  REQ_SW_ADAPTER_INFO info{};
  REQ_SW_ADAPTER req{};
  if (ComputeSwitchRequirements(step, &info) < 0 || ComputeNonStripedAdapterRequirements(&info, &req) < 0)
    return kUndecided;
  int best = 0;
  // The per-machine counts take the fabric from the walk: bind it per fabric.
  auto windowsOn = [&req](int f) {
    return [&req, f](const QVQ_MACH_INFO* m) { return TaskCountUserSpaceWindows(m, &req, f); };
  };
  auto memoryOn = [&req, step](int f) {
    return [&req, step, f](const QVQ_MACH_INFO* m) { return TaskCountUserSpaceMemory(m, &req, step, f); };
  };
  // The first non-empty fabric that reaches n (every fabric, when every is set) passes.
  auto phase = [&](const std::function<std::function<int(const QVQ_MACH_INFO*)>(int)>& countOn, bool every) {
    // Starting again at 0 keeps the figure of an earlier phase out of the message that shortOf
    // prints for this one.
    best = 0;
    for (int f = 0; f < cluster_swf_count; f++) {
      const int capacity = fabricCapacity(f, countOn(f));
      if (capacity < 0) continue;
      best = std::max(best, capacity);
      // For n = 4 and capacities 2, none and 5, the any-fabric walk passes on the third fabric,
      // while the every-fabric walk fails on the first.
      if (!every && capacity >= n) return true;
      if (every && capacity < n) return false;
    }
    // At the end of the walk, no fabric reached n in the one case, or none fell short in the
    // other. If no fabric has machines, the first kind therefore fails with best at 0 and the
    // second passes.
    return every;
  };
  auto shortOf = [&](bool windowsPhase, bool withFigures) {
    Print_QVQDS_Banner(step, 0);
    NewLine();
    if (withFigures) {
      dprintfx(kMsgMask, 14, 609, "This job step has a minimum of %1$d tasks.\n", n);
      if (windowsPhase)
        dprintfx(kMsgMask, 14, 610, "The available adapter windows can support %1$d tasks of this job step.\n", best);
      else
        dprintfx(kMsgMask, 14, 688, "The available adapter rCxt blocks can support %1$d tasks of this job step.\n",
                 best);
    }
    insufficient(windowsPhase);
    return kExplained;
  };
  // A step with only non-user-space switch requirements asks no windows, so each machine counts as
  // unlimited and any fabric with a host-list machine passes.
  if (!phase(windowsOn, false)) return shortOf(true, true);
  // Without aggregates, neither the block count nor the striped pass is applied.
  if (is_cs2a_vesperine == 0) return kPassed;
  if (!phase(memoryOn, false)) return shortOf(false, true);
  if (StepHasStripedAdapterReq(&info) == 0) return kPassed;
  // windowsOn and memoryOn hold req by reference, so refilling it switches both to the striped
  // demand. Capturing it by value would repeat the combined demand.
  req = REQ_SW_ADAPTER{};
  if (ComputeStripedAdapterRequirements(&info, &req) < 0) return kUndecided;
  // No figures are printed in the striped phases: the walk stops at the first short fabric, so
  // best covers only the fabrics seen up to then.
  if (!phase(windowsOn, true)) return shortOf(true, false);
  if (!phase(memoryOn, true)) return shortOf(false, false);
  return kPassed;
}
