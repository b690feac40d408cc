// The filing of steps on their machines: the first machine's pending or running tree, and the
// machine-steps tree and step list of every machine the step uses.
#include <algorithm>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"

int cmMachine::fileStep(BTreeManager<cmStep, cmStep>& tree, cmStep* step) {
  if (step == nullptr) return 0;
  const int inserted = tree.enqueue(step, nullptr);
  const string sid = step->id();
  const int n = std::min(step->run_mach_count, static_cast<int>(step->run_mach.size()));
  for (int i = 0; i < n; i++) {
    cmMachine* m = step->run_mach[i];
    if (m == nullptr) continue;
    // A machine that holds the step already keeps its one entry.
    if (m->machine_steps_tree.enqueue(step, nullptr) == 0) continue;
    {
      MutexLock g(m->step_list_mu_);
      m->step_list_.push_back(sid);
    }
    step->steps_tree_machines.push_back(m);
    dprintfx(D_FULLDEBUG, "Step %s filed on machine %s (%d steps there)\n", sid.c_str(), m->name().c_str(),
             m->machine_steps_tree.count());
  }
  return inserted;
}

int cmMachine::enqueue_pending(cmStep* step) { return fileStep(pending_tree, step); }
int cmMachine::enqueue_running(cmStep* step) { return fileStep(running_tree, step); }
int cmMachine::dequeue_pending(cmStep* step) { return step != nullptr ? pending_tree.dequeue(step) : 0; }
int cmMachine::dequeue_running(cmStep* step) { return step != nullptr ? running_tree.dequeue(step) : 0; }

int cmMachine::leave_machine_steps(cmStep* step) {
  if (step == nullptr) return 0;
  auto& mine = step->steps_tree_machines;
  mine.erase(std::remove(mine.begin(), mine.end(), this), mine.end());
  // The tree's reference may be the last one; the caller's keeps the step until we are done.
  step->get_ref(QV_FUNC_NAME);
  const int left = machine_steps_tree.dequeue(step);
  if (left) {
    std::vector<string> ids;
    machine_steps_tree.scan(
        [](cmStep* s, void* out, void*) { static_cast<std::vector<string>*>(out)->push_back(s->id()); }, &ids, nullptr);
    // The list keeps the filing order of the steps that remain.
    MutexLock g(step_list_mu_);
    std::vector<string> rebuilt;
    for (const string& id : step_list_)
      if (std::find(ids.begin(), ids.end(), id) != ids.end() &&
          std::find(rebuilt.begin(), rebuilt.end(), id) == rebuilt.end())
        rebuilt.push_back(id);
    step_list_ = std::move(rebuilt);
  }
  step->rel_ref(QV_FUNC_NAME);
  return left;
}

std::vector<string> cmMachine::step_list() const {
  MutexLock g(step_list_mu_);
  return step_list_;
}

int cmMachine::hasAdapter(QvAdapter* adapter) const {
  if (adapter == nullptr) return 0;
  for (Context* c : adapters()) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    if (a == nullptr) continue;
    if (a == adapter) return 1;
    if (a->sub_type() == adapter->sub_type() && a->adapterName() == adapter->adapterName() &&
        a->networkType() == adapter->networkType())
      return 1;
  }
  return 0;
}
