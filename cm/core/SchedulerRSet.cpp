// The resource-set (CPU and module affinity) and adapter tests of a machine's share of a
// placement. Negotiation thread; the caller holds the machine's lock.
#include <climits>
#include <vector>

#include "cm/core/CmAffinity.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/Allocation.h"
#include "cm/core/MachinePaths.h"
#include "cm/core/Scheduler.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepVars.h"

int Scheduler::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* share, int when) {
  if (step == nullptr || share == nullptr || share->machine == nullptr) return 0;
  cmMachine* m = share->machine;
  const int perMachine = node != nullptr && node->initiatorCount > 0 ? node->initiatorCount : 1;
  const bool blocking = step->stepVars().blocking != StepVars::UNSPECIFIED;
  const int instances = blocking ? 1 : perMachine;
  const int tasks = blocking ? step->totalBlockTasks() : perMachine;
  const McmReq req = rset_request(step, node);
  const int type = rsetRequestType(step->stepVars().rset);
  // As the placements judge it: a machine that reports no CPU manager gives its CPUs out by
  // count alone, so affinity sets it no limit and names no CPUs.
  if (type == m->rsetSupport() && dynamic_cast<const cmCpuManager*>(m->cpuManager()) == nullptr) return INT_MAX;
  std::vector<RSetUsage*> found;
  int prefLevel = 0;
  const int met = checkRSetUsage(*m, type, req, instances, tasks, found, when, prefLevel);
  if (when == QvAdapter::NOW && !found.empty()) {
    std::vector<CpuUsage*> cpus;
    std::vector<QvAdapterUsage*> adapters;
    const bool placesAdapters = req.adpOption != McmReq::MCM_SNI_NONE && req.adpOption != McmReq::MCM_NOT_SET;
    for (const RSetUsage* u : found) {
      if (u->cpu != nullptr) cpus.push_back(u->cpu);
      if (placesAdapters && u->adapter != nullptr) adapters.push_back(u->adapter);
    }
    if (adapters.size() <= static_cast<size_t>(instances)) adapters.clear();
    // The share takes references of its own before the records give theirs back.
    share->addUsages(cpus, adapters, met, prefLevel);
  }
  for (RSetUsage* u : found) {
    u->release();
    delete u;
  }
  if ((req.memOption == McmReq::MCM_MEM_PREF || req.adpOption == McmReq::MCM_SNI_PREF) && prefLevel < -1)
    dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", prefLevel);
  dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d \n", met < instances ? "FAILS" : "PASSES",
           met);
  return met;
}

int Scheduler::check_affinity_resources(cmStep* step, Node* node, Machine_Allocation* share) {
  if (step == nullptr || share == nullptr || share->machine == nullptr) return -1;
  cmMachine* m = share->machine;
  const string sid = step->id();
  if (m->rsetSupport() != 3 || rsetRequestType(step->stepVars().rset) != 3) {
    if (check_rset_usage(step, node, share, QvAdapter::NOW) == 0) {
      if (!rset_request(step, node).preference()) {
        dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", m->name().c_str(), sid.c_str());
        return -1;
      }
      dprintfx(D_NEGOTIATE,
               "AFNT : RSET check fails on %s for %s, still returining success since affinity is requested as "
               "preference\n",
               m->name().c_str(), sid.c_str());
    }
  }
  // Adapter usages the resource-set test placed on the share stand for the adapters already.
  if (step->adapterReqs.count() > 0 && share->adapter_usages.empty() &&
      check_adapter_usage(step, m, node, QvAdapter::NOW, 2) == 0) {
    dprintfx(D_NEGOTIATE, "Machine %s does not have free adapter to run the job step %s\n", m->name().c_str(),
             sid.c_str());
    if (!step->host_list.empty())
      cm_paths::explain(step, 17, "%s: 2544-867 Machine %s does not have free adapter to run the Step %s.\n",
                        m->name().c_str(), sid.c_str());
    return -1;
  }
  return 0;
}
