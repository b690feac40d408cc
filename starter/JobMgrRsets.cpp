// Resource sets of the step: made at set-up for the task instances of this machine, bound to
// their processes, the names kept in the status file for a recovery starter, and freed by the
// closing stages.
#include <set>

#include "qvapi/config/param.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/platform/Numa.h"
#include "qvapi/platform/RSet.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

namespace {
// The owner the starter's sets are made for and freed as.
const char* const kRSetOwner = "qorva";
}  // namespace

void JobMgr::setupTaskProcessAttrs() {
  const int machine = rsetSupportOf(configuredRSetSupport(machine_));
  const string& request = step_->stepVars().rset;
  const int step = rsetRequestOf(request);
  if (!((machine == 0 && step == 0) || (machine == 2 && step == 2) || machine == 1)) return;
  const string dir = QvRSet::directory();
  if (dir.length() == 0) {
    dprintfx(D_ALWAYS, "%s No RSET_STANDIN_DIR is configured; the step's tasks run without resource sets.\n",
             Starter::step_id);
    return;
  }
  RSetStandIn sets(dir);
  // The CPUs each instance asks for: the largest ConsumableCpus of the step's tasks.
  int64_t wanted = 0;
  for (Node* n : step_->nodes) {
    if (n == nullptr) continue;
    for (Task* t : n->tasks) {
      const QvResourceReq* r = t != nullptr ? t->resourceReq("ConsumableCpus") : nullptr;
      if (r != nullptr && r->amount > wanted) wanted = r->amount;
    }
  }
  // The groups an instance's CPUs come from: one NUMA node each for MCM affinity, else every
  // CPU the starter may use. Only CPUs the starter may use are handed out.
  const std::vector<int> allowed = allowedCpus();
  const std::set<int> usable(allowed.begin(), allowed.end());
  std::vector<std::vector<int>> groups;
  if (machine == 0) {
    string nodeDir = param("NUMA_NODE_DIR");
    if (nodeDir.length() == 0) nodeDir = "/sys/devices/system/node";
    for (const NumaNode& node : readNumaNodes(nodeDir)) {
      std::vector<int> g;
      for (int c : node.cpus)
        if (usable.count(c)) g.push_back(c);
      if (!g.empty()) groups.push_back(g);
    }
  } else {
    groups.push_back(allowed);
  }
  // The negotiator's choice, one entry per local instance in the order of localTaskIds; an
  // instance without one (an older negotiator, a machine that gives CPUs out by count) gets
  // the CPUs picked here.
  const std::vector<std::vector<int>> chosen = machine == 2 ? std::vector<std::vector<int>>{} : chosenCpus();
  string list;
  const std::vector<int> tasks = localTaskIds();
  for (size_t k = 0; k < tasks.size(); k++) {
    const int task = tasks[k];
    string name, error;
    std::vector<int> cpus;
    if (machine != 2 && k < chosen.size() && !chosen[k].empty()) {
      name = step_->id() + "." + string(task);
      if (makeChosenSet(sets, name, task, chosen[k], usable, cpus)) {
        list += (list.length() ? " " : "") + name;
        rsetNames_[task] = name;
        rsetCpus_[task] = cpus;
        dprintfx(D_ALWAYS, "%s Resource set %s for task %d: CPUs %s, as the central manager chose them.\n",
                 Starter::step_id, name.c_str(), task, cpuListText(cpus).c_str());
        continue;
      }
    }
    if (machine == 2) {
      // The administrator's set that the step names: used as it is.
      name = request;
      if (sets.cpus(name, cpus, error) != 0) {
        dprintfx(D_ALWAYS, "%s Task %d runs without a resource set: %s.\n", Starter::step_id, task, error.c_str());
        continue;
      }
    } else {
      const int count = machine == 0 && wanted < 1 ? 1 : static_cast<int>(wanted > 1 << 20 ? 1 << 20 : wanted);
      if (count < 1) {
        dprintfx(D_ALWAYS, "%s Task %d asks for no consumable CPUs; it runs without a resource set.\n",
                 Starter::step_id, task);
        continue;
      }
      name = step_->id() + "." + string(task);
      if (sets.make(name, kRSetOwner, count, groups, cpus, error) != 0) {
        dprintfx(D_ALWAYS, "%s Task %d runs without a resource set: %s.\n", Starter::step_id, task, error.c_str());
        continue;
      }
      if (list.length()) list += " ";
      list += name;
    }
    rsetNames_[task] = name;
    rsetCpus_[task] = cpus;
    dprintfx(D_ALWAYS, "%s Resource set %s for task %d: CPUs %s.\n", Starter::step_id, name.c_str(), task,
             cpuListText(cpus).c_str());
  }
  // The administrator's sets outlive the step: only the step's own are recorded for freeing.
  if (machine != 2) {
    statusMgr_->rsetAllocated(list);
    flushStatus();
  }
}

bool JobMgr::makeChosenSet(RSetStandIn& sets, const string& name, int task, const std::vector<int>& wanted,
                           const std::set<int>& usable, std::vector<int>& cpus) {
  string error;
  for (int c : wanted)
    if (usable.count(c) == 0) {
      error = string("CPU ") + string(c) + " is not one the starter may use";
      break;
    }
  if (error.length() == 0 && sets.make(name, kRSetOwner, wanted, cpus, error) == 0) return true;
  dprintfx(D_ALWAYS, "%s The central manager's CPUs %s for task %d cannot be bound: %s; the starter picks them.\n",
           Starter::step_id, cpuListText(wanted).c_str(), task, error.c_str());
  cpus.clear();
  return false;
}

std::vector<std::vector<int>> JobMgr::chosenCpus() const {
  std::vector<std::vector<int>> out;
  for (Node* n : step_->nodes) {
    const NodeMachineUsage* u = n != nullptr ? n->machineUsage(machine_.c_str()) : nullptr;
    if (u == nullptr) continue;
    const std::vector<std::vector<int>> per = u->instanceCpus();
    out.insert(out.end(), per.begin(), per.end());
  }
  return out;
}

std::vector<int> JobMgr::rsetCpusOf(const std::vector<int>& taskIds) const {
  std::set<int> all;
  for (int task : taskIds) {
    auto it = rsetCpus_.find(task);
    if (it != rsetCpus_.end()) all.insert(it->second.begin(), it->second.end());
  }
  return std::vector<int>(all.begin(), all.end());
}

void JobMgr::attachRSet(int taskId, int pid) {
  auto it = rsetNames_.find(taskId);
  if (it == rsetNames_.end()) return;
  string error;
  if (RSetStandIn(QvRSet::directory()).attach(it->second, pid, error) == 0)
    dprintfx(D_STARTER, "%s Task %d (pid %d) bound to resource set %s.\n", Starter::step_id, taskId, pid,
             it->second.c_str());
  else
    dprintfx(D_ALWAYS, "%s Task %d (pid %d) cannot be bound to resource set %s: %s.\n", Starter::step_id, taskId, pid,
             it->second.c_str(), error.c_str());
}

void JobMgr::cleanupTaskProcessAttrs() {
  if (!statusMgr_->rsetsAllocated()) return;
  // The names are separated by single blanks; an empty piece names no set.
  const std::string list = statusMgr_->rsetList().c_str();
  size_t from = 0;
  while (from <= list.size()) {
    size_t to = list.find(' ', from);
    if (to == std::string::npos) to = list.size();
    if (to > from) {
      const string name = list.substr(from, to - from).c_str();
      const int rc = QvRSet::freeRSet(name, kRSetOwner);
      dprintfx(rc == 0 ? D_STARTER : D_ALWAYS, "%s Resource set %s freed, rc = %d.\n", Starter::step_id, name.c_str(),
               rc);
    }
    from = to + 1;
  }
}
