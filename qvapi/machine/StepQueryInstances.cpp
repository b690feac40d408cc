#include "qvapi/machine/StepQueryInstances.h"

#include <algorithm>
#include <map>

#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

namespace {

// The share of task k of a usage serving its tasks: its windows in order and its memory.
QvAdapterUsage* shareOf(const QvAdapterUsage& u, int k) {
  QvAdapterUsage* s = u.clone();
  const int tasks = std::max(1, u.tasks);
  const size_t per = u.windowIds.size() / static_cast<size_t>(tasks);
  s->windowIds.clear();
  for (size_t w = static_cast<size_t>(k) * per; w < static_cast<size_t>(k + 1) * per && w < u.windowIds.size(); w++)
    s->windowIds.push_back(u.windowIds[w]);
  s->windows = static_cast<int>(s->windowIds.size());
  s->memory = u.memory / static_cast<uint64_t>(tasks);
  s->tasks = 1;
  return s;
}

QvAdapter* adapterCopy(const QueryMachineShare::Adapter& a) {
  return a.isSwitch ? new QvSwitchAdapter(a.name, a.network) : new QvAdapter(a.name, a.network);
}

// The index of the machine in the step's status list; 0 when it is not there.
int machineIndex(const Step& step, const string& machine) {
  int i = 0;
  for (Status* st : step.machineStatusList) {
    if (st != nullptr && st->machine() == machine) return i;
    i++;
  }
  return 0;
}

template <class T>
void retire(RefList<T>& from, RefList<T>* to) {
  if (to != nullptr)
    for (T* r : from) to->append(r);
  from.clear();
}

void retireParts(RefList<Context>& from, RefList<Context>* to) {
  if (to != nullptr)
    for (Context* r : from) to->append(r);
  from.clear();
}

// Deals a node's instances to its tasks that are not the master task.
class Dealer {
 public:
  explicit Dealer(Node& n) {
    for (Task* t : n.tasks)
      if (t != nullptr && t->kind != Task::MASTER) tasks_.push_back(t);
  }
  // The task the next instance goes to; null when the node has no such task.
  Task* next() {
    if (tasks_.empty()) return nullptr;
    while (at_ + 1 < tasks_.size() && tasks_[at_]->numInstances > 0 &&
           tasks_[at_]->queryInstances.count() >= tasks_[at_]->numInstances)
      at_++;
    return tasks_[at_];
  }

 private:
  std::vector<Task*> tasks_;
  size_t at_ = 0;
};

struct Builder {
  Step& step;
  int state;
  int perMachine;
  std::map<string, int> nextOnMachine;  // the next instance number on each machine
  int made = 0;

  // Places count instances of a node on the share's machine, dealt to its tasks by dealer;
  // the node's usage u of the machine (may be null) gets the node's view of it.
  void place(NodeMachineUsage* u, const QueryMachineShare& s, int count, Dealer& dealer) {
    if (u != nullptr) {
      for (const QueryMachineShare::Adapter& a : s.adapters) {
        if (a.usage == nullptr) continue;
        u->adapters.append(adapterCopy(a));
        u->adapterUsages.append(a.usage->clone());
      }
    }
    const int first = machineIndex(step, s.machine) * perMachine;
    for (int j = 0; j < count; j++) {
      const int k = nextOnMachine[s.machine]++;
      const bool hasCpus = static_cast<size_t>(k) < s.cpus.size() && s.cpus[static_cast<size_t>(k)].ones() > 0;
      if (u != nullptr && hasCpus) u->cpuUsages.append(new CpuUsage(s.cpus[static_cast<size_t>(k)]));
      Task* task = dealer.next();
      if (task == nullptr) continue;
      auto* ti = new TaskInstance();
      ti->taskId = first + k;
      ti->machine = s.machine;
      ti->setState(state);
      for (const QueryMachineShare::Adapter& a : s.adapters)
        if (a.usage != nullptr) ti->addAdapter(adapterCopy(a), shareOf(*a.usage, k));
      if (hasCpus) ti->cpuUsage.set(new CpuUsage(s.cpus[static_cast<size_t>(k)]));
      task->queryInstances.append(ti);
      made++;
    }
  }
};

// The instances a machine shows when no node names it: as many as its usages serve tasks or
// its CPU sets, at least one.
int instancesOf(const QueryMachineShare& s) {
  int n = std::max(1, static_cast<int>(s.cpus.size()));
  for (const QueryMachineShare::Adapter& a : s.adapters)
    if (a.usage != nullptr) n = std::max(n, a.usage->tasks);
  return n;
}

}  // namespace

int build_query_instances(Step& step, const std::vector<QueryMachineShare>& shares, int instanceState,
                          RefList<TaskInstance>* retiredInstances, RefList<Context>* retiredParts) {
  bool listed = false;
  for (Node* n : step.nodes) {
    if (n == nullptr) continue;
    for (Task* t : n->tasks)
      if (t != nullptr) retire(t->queryInstances, retiredInstances);
    for (NodeMachineUsage* u : n->machines) {
      if (u == nullptr) continue;
      retireParts(u->adapters, retiredParts);
      retireParts(u->adapterUsages, retiredParts);
      retireParts(u->cpuUsages, retiredParts);
      for (const QueryMachineShare& s : shares) listed = listed || s.machine == u->machine;
    }
  }
  if (shares.empty() || step.nodes.count() == 0) return 0;

  Builder b{step, instanceState, switchTasksPerMachine(step), {}, 0};
  if (!listed) {
    Node* n = step.nodes.at(0);
    if (n == nullptr) return 0;
    Dealer dealer(*n);
    for (const QueryMachineShare& s : shares) b.place(nullptr, s, instancesOf(s), dealer);
    return b.made;
  }
  for (Node* n : step.nodes) {
    if (n == nullptr) continue;
    Dealer dealer(*n);
    const int perInstance = std::max(1, n->initiatorCount);
    for (NodeMachineUsage* u : n->machines) {
      if (u == nullptr) continue;
      for (const QueryMachineShare& s : shares)
        if (s.machine == u->machine) b.place(u, s, perInstance * std::max(1, u->count), dealer);
    }
  }
  return b.made;
}

int count_query_instances(const Step& step) {
  int n = 0;
  for (Node* node : step.nodes) {
    if (node == nullptr) continue;
    for (Task* t : node->tasks)
      if (t != nullptr) n += t->queryInstances.count();
  }
  return n;
}
