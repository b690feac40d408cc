#include "cm/CmQueryInstances.h"

#include <algorithm>
#include <vector>

#include "cm/CmMachine.h"
#include "cm/CmStep.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/Task.h"

namespace {

// What an answer shows of one booking, copied while its machine is locked.
struct Shown {
  cmMachine* machine;
  QvAdapterUsage* usage;  // the booking's own, compared only
  string adapter;
  string network;
  bool isSwitch;
  QvAdapterUsage* copy;  // owned until handed to an instance
};

// The task the instances go on: the first node's first task that is not the master task.
Task* workerTask(cmStep* step) {
  Node* n = step->nodes.at(0);
  if (n == nullptr) return nullptr;
  for (Task* t : n->tasks)
    if (t != nullptr && t->kind != Task::MASTER) return t;
  return nullptr;
}

// The index of the machine in the step's status list; -1 when it is not there.
int machineIndex(const cmStep* step, const cmMachine* m) {
  int i = 0;
  for (Status* st : step->machineStatusList) {
    if (st != nullptr && st->machine() == m->name()) return i;
    i++;
  }
  return -1;
}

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

}  // namespace

int publish_query_instances(cmStep* step) {
  if (step == nullptr) return 0;
  std::vector<const QvAdapterUsage*> now;
  for (const cmStep::WindowBooking& b : step->windows) now.push_back(b.usage);
  if (now == step->published_query_bookings) {
    Task* t = workerTask(step);
    return t != nullptr ? t->queryInstances.count() : 0;
  }
  std::vector<Shown> shown;
  for (const cmStep::WindowBooking& b : step->windows) {
    if (b.machine == nullptr || b.adapter == nullptr || b.usage == nullptr) continue;
    b.machine->lockMachine(__PRETTY_FUNCTION__);
    shown.push_back(Shown{b.machine, b.usage, b.adapter->adapterName(), b.adapter->networkType(),
                          b.adapter->isA(QV_ADAPTER_SWITCH) != 0, b.usage->clone()});
    b.machine->unlockMachine(__PRETTY_FUNCTION__);
  }

  Step::writeLock(step, __PRETTY_FUNCTION__);
  Task* task = workerTask(step);
  int made = 0;
  if (task != nullptr) {
    for (TaskInstance* old : task->queryInstances) step->retired_query_instances.append(old);
    task->queryInstances.clear();
    const int perMachine = switchTasksPerMachine(*step);
    std::vector<cmMachine*> machines;
    for (const Shown& s : shown)
      if (std::find(machines.begin(), machines.end(), s.machine) == machines.end()) machines.push_back(s.machine);
    for (cmMachine* m : machines) {
      const int index = std::max(0, machineIndex(step, m));
      int tasks = 1;
      for (const Shown& s : shown)
        if (s.machine == m) tasks = std::max(tasks, s.copy->tasks);
      for (int k = 0; k < tasks; k++) {
        auto* ti = new TaskInstance();
        ti->taskId = index * perMachine + k;
        ti->machine = m->name();
        ti->setState(step->state() == STATE_RUNNING ? TaskInstance::RUNNING : TaskInstance::INITIAL);
        for (const Shown& s : shown) {
          if (s.machine != m) continue;
          QvAdapter* a = s.isSwitch ? new QvSwitchAdapter(s.adapter, s.network) : new QvAdapter(s.adapter, s.network);
          ti->addAdapter(a, shareOf(*s.copy, k));
        }
        task->queryInstances.append(ti);
        made++;
      }
    }
  }
  step->published_query_bookings = now;
  Step::unlock(step, __PRETTY_FUNCTION__);
  for (Shown& s : shown) delete s.copy;
  return made;
}
