// The process object's accounting tables, machine numbering and SYSPRIO.
#include "cm/cm.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"

// Takes the next number and files the machine under it in one hold of the write lock, so two
// machines constructed at once cannot get the same slot.
int cm::numberMachine(cmMachine* machine) {
  qv_lock_write(machine_number_lock, "MachineNumber", "cmMachine constructor");
  int index = machine_number_++;
  // Grows the table just far enough for this index: index 5 with five slots makes six. Any slot
  // added is null until it is filled.
  if (static_cast<int>(machines_by_index.size()) <= index) machines_by_index.resize(static_cast<size_t>(index) + 1);
  machines_by_index[static_cast<size_t>(index)] = machine;
  qv_lock_release(machine_number_lock, "MachineNumber", "cmMachine constructor");
  return index;
}

void cm::forgetMachine(cmMachine* machine) {
  qv_lock_write(machine_number_lock, "MachineNumber", "cmMachine destructor");
  int i = machine->machine_index;
  // Empties the slot but does not erase it, since erasing would shift every later machine off its
  // own index. A slot that holds another machine is left alone.
  if (i >= 0 && i < static_cast<int>(machines_by_index.size()) && machines_by_index[static_cast<size_t>(i)] == machine)
    machines_by_index[static_cast<size_t>(i)] = nullptr;
  qv_lock_release(machine_number_lock, "MachineNumber", "cmMachine destructor");
}

namespace {
// A null name and an empty one share a record. The table takes one reference on each record it
// makes, which releaseAccounts() drops under the same label; callers get a plain pointer with no
// reference added for them.
template <class R>
R* findOrMake(std::map<std::string, R*>& table, const char* name) {
  std::string key = name != nullptr ? name : "";
  auto it = table.find(key);
  if (it != table.end()) return it->second;
  R* r = new R(key.c_str());
  r->get_ref("cm accounting table");
  table.emplace(key, r);
  return r;
}
}  // namespace

UserRec* cm::do_get_user(const char* name) { return findOrMake(users_, name); }
GroupRec* cm::do_get_group(const char* name) { return findOrMake(groups_, name); }
ClassRec* cm::do_get_class(const char* name) { return findOrMake(classes_, name); }

// The references go first, while the maps still hold the pointers.
void cm::releaseAccounts() {
  for (auto& [k, r] : users_) r->rel_ref("cm accounting table");
  for (auto& [k, r] : groups_) r->rel_ref("cm accounting table");
  for (auto& [k, r] : classes_) r->rel_ref("cm accounting table");
  users_.clear();
  groups_.clear();
  classes_.clear();
}

void cm::reconfigAccounts() {
  for (auto& [k, r] : users_) {
    dprintfx(D_FULLDEBUG, "reconfig:: UserRec %s\n", r->name.c_str());
    r->reconfig();
  }
  for (auto& [k, r] : groups_) {
    dprintfx(D_FULLDEBUG, "reconfig:: GroupRec %s\n", r->name.c_str());
    r->reconfig();
  }
  for (auto& [k, r] : classes_) r->reconfig();
}

// Refreshes the step's counts and priorities from its accounting records and then evaluates the
// SYSPRIO expression against the step. A fixed priority returns before anything is refreshed; no
// expression or a failed evaluation gives 0.
int cm::calculate_sysprio(cmStep* step) {
  if (step == nullptr) return 0;
  if (step->flags & Step::SYSPRIO_FIXED) return step->sysprio_value;
  if (step->user_rec != nullptr) {
    step->sysprio_vars[cmStep::UserQueuedJobs] = step->user_rec->steps_idle;
    step->sysprio_vars[cmStep::UserRunningJobs] = step->user_rec->steps_running;
    step->sysprio_vars[cmStep::UserTotalJobs] = step->user_rec->steps_total;
  }
  if (step->group_rec != nullptr) {
    step->sysprio_vars[cmStep::GroupQueuedJobs] = step->group_rec->steps_idle;
    step->sysprio_vars[cmStep::GroupRunningJobs] = step->group_rec->steps_running;
    step->sysprio_vars[cmStep::GroupTotalJobs] = step->group_rec->steps_total;
  }
  step->userSysprio = step->user_rec ? step->user_rec->priority : 0;
  step->groupSysprio = step->group_rec ? step->group_rec->priority : 0;
  step->classSysprio = step->class_rec ? step->class_rec->priority : 0;
  if (sysprio_ == nullptr) return 0;
  ContextExpr ctx(step);
  int value = 0;
  if (evaluate_int(sysprio_, &value, &ctx) != 0) {
    dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", step->id().c_str());
    return 0;
  }
  return value;
}
