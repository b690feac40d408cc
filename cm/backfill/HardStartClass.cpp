// START_CLASS for the backfill scheduler: whether a class's rules let a step start on a
// machine now or at the top dog's start, and the limits the top dog's own rules leave on its
// machines so that what is backfilled before it keeps them startable for it.
#include "cm/backfill/Hard.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "lib/ResourceAmount.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

// Refuses a step on a machine when the class tasks counted there at a given time reach a
// START_CLASS count. The check goes through the step's own class rules, then the cluster-wide
// rules, then, on request, the top dog's limits, and the first refusal is logged and returned as
// -1. Those limits exist only after setTopDogStartClassConstraints has recorded them; until then
// the last stage passes. This name has two uses: in a rule list it stands for the tasks of all
// classes together, and as a lookup key it selects the cluster-wide rules.
const char* const kAllClasses = "allclasses";

}  // namespace

int Hard::tasksAt(cmMachine* m, const string& cls, time_t t, const cmStep* self) {
  cm* c = cm::thecm;
  int tasks = 0;
  for (cmStep* s : c->machineSteps.on(m)) {
    // An empty cls matches every class. Leaving out self keeps a step that is already on the
    // machine from counting against its own start.
    if (s != self && stillRunsAt(s, t) && (cls.length() == 0 || s->className() == cls)) tasks += s->tasksOn(m);
  }
  return tasks;
}

int Hard::checkStartClassAt(cmStep* step, cmMachine* m, time_t t, bool topDog) {
  const string cls = step->className();
  const string sid = step->id();
  const string mname = m->name();
  // The tasks of class name ("": of every class) on the machine at t: those of the steps that
  // run there then, and of the parked steps, which hold their placement from now until their end.
  auto tasksThen = [&](const string& name) {
    int tasks = tasksAt(m, name, t, step);
    for (const cmStep* s : parkedHoldingAt(m, step, t))
      if (name.length() == 0 || s->className() == name) tasks += s->tasksOn(m);
    return tasks;
  };
  if (const StartClassRec* rules = step->class_rec != nullptr ? step->class_rec->start_rules : nullptr) {
    // Names and counts are parallel lists, read only as far as the shorter one reaches.
    for (size_t i = 0; i < rules->names.size() && i < rules->counts.size(); i++) {
      const string& name = rules->names[i];
      const int limit = rules->counts[i];
      if (name == kAllClasses) {
        const int running = tasksThen(string());
        // The count is the number of running tasks that already forbids a start: with 3, two
        // running tasks pass and three refuse, and 0 refuses even an empty machine. The step's own
        // tasks are not added, hence the req of 0 in the message.
        if (running >= limit) {
          dprintfx(D_NEGOTIATE,
                   "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for "
                   "\"allclasses\". Total tasks running = %d, req = %d.\n",
                   sid.c_str(), mname.c_str(), name.c_str(), limit, running, 0);
          return -1;
        }
      } else if (m->runClass(name) != nullptr) {
        // Reached only for a class the machine has; a rule on any other class is passed over.
        const int running = tasksThen(name);
        if (running >= limit) {
          dprintfx(D_NEGOTIATE,
                   "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for class %s. "
                   "Class %s tasks running = %d, req = %d.\n",
                   sid.c_str(), mname.c_str(), cls.c_str(), limit, name.c_str(), name.c_str(), running, 0);
          return -1;
        }
      }
    }
  }
  const QvCluster* cluster = QvConfig::this_cluster;
  if (const StartRule* all = cluster != nullptr ? cluster->getCMStartclass(kAllClasses) : nullptr) {
    for (size_t i = 0; i < all->names.size() && i < all->counts.size(); i++) {
      const string& name = all->names[i];
      // The step's own class is skipped, so these rules hold it back only for what other classes
      // run.
      if (name == cls || m->runClass(name) == nullptr) continue;
      const int running = tasksThen(name);
      if (running >= all->counts[i]) {
        dprintfx(D_NEGOTIATE,
                 "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] constraint of %d for "
                 "class %s. Class %s tasks running = %d, req = %d.\n",
                 sid.c_str(), mname.c_str(), all->counts[i], name.c_str(), name.c_str(), running, 0);
        return -1;
      }
    }
  }
  if (topDog) {
    if (const std::map<string, int>* limits = topDogLimits(m)) {
      // A step already placed on the machine counts with its real tasks there, any other with its
      // tasks per machine.
      const int tasks = step->tasksOn(m) > 0 ? step->tasksOn(m) : step->tasksPerMachine();
      for (const auto& [name, limit] : *limits) {
        // A limit on another class cannot be exceeded by this step, which adds no tasks to that
        // class. The empty name is the limit on all classes together.
        if (name.length() != 0 && name != cls) continue;
        const int running = tasksThen(name);
        // Unlike the rules above, this adds the step's own tasks and allows equality, because the
        // stored limit is the rule's count less one. A count of 3 gives limit 2: one running task
        // plus one new passes, one plus two is refused.
        if (running + tasks > limit) {
          if (name.length() == 0) {
            int steps = 0;
            // This count only feeds the log message; the refusal is already decided.
            for (cmStep* s : cm::thecm->machineSteps.on(m)) {
              if (stillRunsAt(s, t)) steps++;
            }
            dprintfx(D_NEGOTIATE,
                     "Machine %s is busy: steps_running(r, v)=(%d, %d) tasks_running(r, v)=(%d, %d) "
                     "max_starters=%d\n",
                     mname.c_str(), int(m->steps_running), steps, int(m->tasks_running), running + tasks, limit);
          } else {
            const RunClassRec* rc = m->runClass(name);
            dprintfx(D_NEGOTIATE, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", name.c_str(),
                     rc != nullptr ? int(rc->used) : 0, running + tasks, limit);
          }
          dprintfx(D_NEGOTIATE,
                   "BF PR: Step %s cannot run on machine %s at the top dog's start: %s tasks running = %d, top-dog "
                   "limit = %d\n",
                   sid.c_str(), mname.c_str(), name.length() != 0 ? name.c_str() : "all", running, limit);
          return -1;
        }
      }
    }
  }
  return 0;
}

int Hard::checkStartClass(cmStep* step, cmMachine* machine, bool /*with_requirements*/) {
  // Tests the present start only: the false leaves the top dog's limits out.
  return checkStartClassAt(step, machine, cycle_.spaces().systemTimeAtVirtualSpace[0], false);
}

int Hard::checkStartClass(cmStep* step, bool with_requirements) {
  // Both bounds are needed, as the count and the vector are separate fields. Empty slots are
  // skipped, and a step with no machines passes.
  for (int i = 0; i < step->run_mach_count && i < static_cast<int>(step->run_mach.size()); i++) {
    cmMachine* m = step->run_mach[i];
    if (m == nullptr) continue;
    const int rc = checkStartClass(step, m, with_requirements);
    if (rc < 0) return rc;
  }
  return 0;
}

void Hard::setTopDogStartClassConstraints(cmStep* top_dog) {
  const StartClassRec* rules = top_dog->class_rec != nullptr ? top_dog->class_rec->start_rules : nullptr;
  if (rules == nullptr) return;
  for (const auto& [cm_machine, tasks] : top_dog_booking_) {
    (void)tasks;
    cmMachine* m = const_cast<cmMachine*>(cm_machine);
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", QV_FUNC_NAME, m->name().c_str());
    // The lock covers the runClass lookups below. An early exit added before the unlock would
    // leave the machine locked.
    m->lockMachine(QV_FUNC_NAME);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", QV_FUNC_NAME, m->name().c_str());
    // This creates an entry even if no rule applies to the machine; an empty map then restricts
    // nothing.
    std::map<string, int>& limits = top_dog_limits_[m];
    // Each count is stored less one, the most tasks that may remain if the top dog is to pass its
    // own check, which refuses once the count is reached.
    for (size_t i = 0; i < rules->names.size() && i < rules->counts.size(); i++) {
      const string& name = rules->names[i];
      if (name == kAllClasses)
        limits[string()] = rules->counts[i] - 1;
      else if (m->runClass(name) != nullptr)
        limits[name] = rules->counts[i] - 1;
    }
    m->unlockMachine(QV_FUNC_NAME);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", QV_FUNC_NAME, m->name().c_str());
  }
}

const std::map<string, int>* Hard::topDogLimits(const cmMachine* machine) const {
  // Uses find so that a lookup adds no entry. The returned pointer refers into the member map and
  // is valid only while that entry exists.
  auto it = top_dog_limits_.find(machine);
  return it == top_dog_limits_.end() ? nullptr : &it->second;
}
