// The resource inventories a scheduling cycle starts with, written to the log so that an
// administrator can see what the scheduler started from: per machine its adapters and
// consumable resources, then the cluster's floating resources and the classes. They only read
// and log, and with the negotiation and full-debug categories off they do nothing at all (no
// line, no lock).
#include <strings.h>

#include <vector>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachine.h"
#include "cm/core/MachinePaths.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvResource.h"

namespace {

constexpr uint64_t kInventory = D_NEGOTIATE | D_FULLDEBUG;  // the consumable lines
constexpr uint64_t kLines = D_NEGOTIATE;                    // the adapter and class lines

// " " for a resource the cluster schedules by (names compared ignoring case), else the note.
const char* schedulingMark(const string& name) {
  const QvCluster* c = QvConfig::this_cluster;
  if (c != nullptr)
    for (const string& by : c->schedule_by_resources())
      if (strcasecmp(by.c_str(), name.c_str()) == 0) return " ";
  return "(NOT scheduling by)";
}

void resourceLine(const QvResource& r, uint64_t used) {
  const uint64_t total = r.total();
  const uint64_t avail = used > total ? 0 : total - used;
  dprintfx(kInventory, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r.name().c_str(), static_cast<long long>(avail),
           static_cast<long long>(total), schedulingMark(r.name()));
  if (used != 0) dprintfx(kInventory, "CONS| %s\n", r.usageString().c_str());
}

}  // namespace

bool Scheduler::inventoryEnabled() { return dprintf_flag_is_set(kInventory, 0); }

void Scheduler::printResourceInventoryForMachine(cmMachine* machine) {
  if (!inventoryEnabled() || machine == nullptr) return;
  std::vector<QvAdapter*> adapters;
  for (Context* c : machine->adapters())
    if (auto* a = dynamic_cast<QvAdapter*>(c)) adapters.push_back(a);
  if (!adapters.empty()) dprintfx(kLines, "adapter list size is %d\n", static_cast<int>(adapters.size()));
  for (QvAdapter* a : adapters) {
    const int x = a->exclusiveInUse(QvAdapter::NOW, 0) ? 1 : 0;
    if (a->isA(QV_ADAPTER_SWITCH) && !a->isA(QV_ADAPTER_RCXT_1))
      dprintfx(kLines, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
               a->adapterName().c_str(), a->networkType().c_str(), a->useCount(0), x, a->isCurrent(), a->totalWindows(),
               static_cast<unsigned long long>(a->totalMemory()));
    else
      dprintfx(kLines, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n", a->adapterName().c_str(),
               a->networkType().c_str(), a->useCount(0), x, a->isCurrent());
  }
  consumableResourceInventoryForMachine(machine);
}

void Scheduler::consumableResourceInventoryForMachine(cmMachine* machine) {
  if (!inventoryEnabled() || machine == nullptr) return;
  const string name = machine->name();
  dprintfx(kInventory, "CONS| Consumable Resource inventory for machine %s: \n", name.c_str());
  const QvResourceList& list = machine->resources();
  for (int i = 0; i < list.size(); i++)
    if (const QvResource* r = list.at(i)) resourceLine(*r, r->get_max_used());
  dprintfx(kInventory, "CONS| Consumable Resource inventory for machine %s completed\n", name.c_str());
}

void Scheduler::consumableResourceInventoryForCluster() {
  if (!inventoryEnabled()) return;
  dprintfx(kInventory, "CONS| Consumable Resource inventory for cluster:\n");
  // Each less what the steps on the machines hold of it now, as the cycle counts them.
  QvResourceList floating;
  floatingResources(floating);
  bookFloatingHeld(floating, nullptr, [](const cmStep*) { return true; });
  for (int i = 0; i < floating.size(); i++)
    if (const QvResource* r = floating.at(i)) resourceLine(*r, r->usedNow(r->mplId()));
  dprintfx(kInventory, "CONS| Consumable Resource inventory for cluster completed\n");
}

void Scheduler::printResourceInventoryForCluster() {
  if (!inventoryEnabled()) return;
  consumableResourceInventoryForCluster();
  dprintfx(kLines, "Resource inventory: \n");
  cm* c = cm::thecm;
  if (c == nullptr) return;
  for (const auto& [name, cls] : c->classTable()) {
    if (cls == nullptr) continue;
    dprintfx(kLines, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", cls->name.c_str(),
             cls->free_amounts.machines_with_free.real(), cls->free_amounts.free_initiators.real());
  }
}

void Scheduler::printResourceInventory(bool adapters) {
  cm* c = cm::thecm;
  if (!inventoryEnabled() || c == nullptr) return;
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  for (cmMachine* m : machines) {
    m->lockMachine(QV_FUNC_NAME);
    if (adapters)
      printResourceInventoryForMachine(m);
    else
      consumableResourceInventoryForMachine(m);
    m->unlockMachine(QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(machines);
  if (adapters)
    printResourceInventoryForCluster();
  else
    consumableResourceInventoryForCluster();
}
