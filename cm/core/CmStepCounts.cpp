// Booking a step that the negotiator did not place itself: the schedd reports it started or
// running (after a negotiator restart, or a step it learns again), so its machines, counts and
// end times are rebuilt from what the report carries.
#include <climits>
#include <cstdint>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmRelearnedConsumables.h"
#include "cm/core/CmStep.h"
#include "cm/core/CmUnpreemptable.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

// start + limit, summed in 64 bits: INT_MAX when the sum is above what an int holds.
int endOf(int64_t start, int64_t limit, int64_t extension = 0) {
  int64_t end = 0;
  if (__builtin_add_overflow(start, limit, &end) || __builtin_add_overflow(end, extension, &end)) return INT_MAX;
  return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

// The states in which a step still occupies its machines: one being vacated runs there until
// its vacate is reported, and its end gives back what it holds there.
bool holdsMachines(int state) {
  return state == STATE_PENDING || state == STATE_STARTING || state == STATE_RUNNING || state == STATE_VACATE_PENDING ||
         state == STATE_PREEMPT_PENDING || state == STATE_RESUME_PENDING;
}

}  // namespace

int cmStep::tasksOn(const cmMachine* machine) const {
  int tasks = 0;
  bool listed = false;
  for (Node* n : nodes) {
    NodeMachineUsage* u = n->machineUsage(machine->name().c_str());
    if (u == nullptr) continue;
    listed = true;
    tasks += (n->initiatorCount > 0 ? n->initiatorCount : 1) * u->count;
  }
  return listed ? tasks : tasksPerMachine();
}

int cmStep::classInitiatorsOn(const cmMachine* machine) const {
  cm* c = cm::thecm;
  const Scheduler* sched = c != nullptr ? c->scheduler() : nullptr;
  return sched != nullptr && sched->kind() == Scheduler::BACKFILL ? tasksOn(machine) : 1;
}

bool cmStep::takesMachinesAlone() const {
  if (nodeUsage != Step::NOT_SHARED && nodeUsage != Step::SLICE_NOT_SHARED) return false;
  cm* c = cm::thecm;
  const Scheduler* sched = c != nullptr ? c->scheduler() : nullptr;
  return sched == nullptr || sched->kind() != Scheduler::GANG;
}

void cmStep::increment_count() {
  const char* me = QV_FUNC_NAME;
  const string sid = id();
  dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", sid.c_str());
  cm* c = cm::thecm;
  if (c == nullptr) return;

  // The machines of the step's nodes, in node and list order, each once.
  std::vector<cmMachine*> machines;
  for (Node* n : nodes) {
    for (NodeMachineUsage* u : n->machines) {
      Machine* found = Machine::find_machine(u->machine.c_str());
      auto* m = dynamic_cast<cmMachine*>(found);
      if (m == nullptr) {
        if (found != nullptr) found->rel_ref(me);
        dprintfx(D_ALWAYS, "%s: machine %s of step %s is not known; it is not booked\n", me, u->machine.c_str(),
                 sid.c_str());
        continue;
      }
      bool seen = false;
      for (cmMachine* k : machines) seen = seen || k == m;
      if (!seen) machines.push_back(m);
      m->rel_ref(me);  // the machine registry keeps the record
    }
  }
  run_mach = machines;
  run_mach_count = static_cast<int>(machines.size());
  first_machine = machines.empty() ? nullptr : machines[0];

  Scheduler* sched = c->scheduler();
  const int kind = sched != nullptr ? sched->kind() : Scheduler::HOLD_AND_DEFER;
  if (kind == Scheduler::GANG) {
    increment_gang_count(sched, machines);
    return;
  }
  task_count = 0;
  dprintfx(D_ALWAYS, "BF PR: node_count = %d\n", nodes.count());
  const string cls = className();
  // The backfill scheduler books the machines' and owners' counts through its tracker, after
  // this walk (the tracker takes each machine's lock itself).
  const bool tracked = kind == Scheduler::BACKFILL;
  const bool preempted = state() == STATE_PREEMPTED;
  for (cmMachine* m : machines) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", me, m->name().c_str());
    m->lockMachine(me);
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", sid.c_str(), m->name().c_str());
    RunClassRec* rc = m->runClass(cls);
    if (rc == nullptr && kind != Scheduler::BACKFILL) {
      m->unlockMachine(me);
      string why;
      why.sprintf("Server run class record not found for step %s", sid.c_str());
      qvexcept(why.c_str(), __FILE__, __LINE__);
      return;
    }
    // A schedd's report can name a machine that no longer runs the step's class: the step is
    // booked there without the run-class count rather than the daemon stopped.
    if (rc == nullptr)
      dprintfx(D_ALWAYS, "Server run class record not found for step %s on machine %s; booked without it\n",
               sid.c_str(), m->name().c_str());
    const int tasks = tasksOn(m);
    task_count += tasks;
    // A preempted step keeps its owners' tasks but gave its machines' counts back when it was
    // preempted: re-learned so, it is booked as given back, and its resume takes them again.
    if (holdsMachines(state()) || preempted) {
      // A step that takes its machines alone keeps every other step off them.
      if (!tracked && !preempted && takesMachinesAlone()) m->exclusive_use = 1;
      if (!tracked || preempted) {
        dprintfx(D_NEGOTIATE, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                 sid.c_str(), tasks, m->name().c_str(), int(m->exclusive_use));
        for (AccountRec* r : {static_cast<AccountRec*>(group_rec), static_cast<AccountRec*>(class_rec),
                              static_cast<AccountRec*>(user_rec)})
          if (r != nullptr) r->cur_total_tasks += tasks;
        if (user_class_rec != nullptr) user_class_rec->cur_total_tasks += tasks;
        logTasks(me);
      }
      // The windows, CPUs and consumable resources the step holds there are taken again
      // (release_machines gives them back). The windows its status records are the ones its
      // tasks use; without a record they are booked by requirement (a second report replaces
      // the first's bookings either way).
      if (rebook_recorded_windows(this, m) < 0) {
        release_adapter_windows(this, m);
        book_adapter_windows(this, m, nullptr, tasks);
      }
      // A preempted step gave its CPUs back; its resume takes them again.
      if (preempted)
        note_preempted_cpus(this, m);
      else
        book_cpus(this, m);
      retake_consumables(this, m);
      if (preempted) {
        // And what its preemption gave back besides (its resume takes it again).
        give_back_preempted_holdings(m);
        preemptMarks().resources_released = 1;
      } else {
        // One initiator per step on a machine, as a step the cycle places books it.
        if (!tracked) {
          if (rc != nullptr) rc->used++;
          m->tasks_running += tasks;
          m->steps_running++;
        }
        hold_relearned_unpreemptable(this, m);
      }
    }
    m->unlockMachine(me);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", me, m->name().c_str());
  }
  // The backfill tracker's claim of a step that holds its machines: per machine one step, its
  // tasks there, an initiator of its class per task and exclusive use for a step that takes its
  // machines alone; its tasks on each owner (its running steps are its filing's to count).
  if (tracked && !preempted && holdsMachines(state())) {
    if (c->layers().releaseTrackedStep) c->layers().releaseTrackedStep(this);
    logTasks(me);
  }

  // The end times, from the dispatch time the schedd reported, later by the time the step has
  // spent preempted (it could not run then; a negative record counts as none).
  const int64_t d = dispatchTime;
  const int64_t suspended = preemptAccumTime > 0 ? preemptAccumTime : 0;
  dispatch_time = static_cast<int>(d);
  dprintfx(D_NEGOTIATE, "step %s reconstructed dispatch time is %d\n", sid.c_str(), static_cast<int>(d));
  const int64_t hard = stepVars().wallClockLimit.hard();
  dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", sid.c_str(), static_cast<int>(hard));
  if (hard != -1) {
    expected_end_time = planned_end_time = endOf(d, hard, suspended);
    dprintfx(D_NEGOTIATE, "step %s reconstructed end time is %d\n", sid.c_str(), expected_end_time);
  }
  const int64_t soft = stepVars().wallClockLimit.soft();
  dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", sid.c_str(), static_cast<int>(soft));
  if (soft != -1) {
    soft_limit_end_time = endOf(d, soft, suspended);
    dprintfx(D_NEGOTIATE, "step %s reconstructed soft limit is %d\n", sid.c_str(), soft_limit_end_time);
    if (soft_limit_end_time <= qv_time()) soft_limit_passed = 1;
  }
  // The wall-clock queues take the step when the step queues file it, right after this.
}

void cmStep::logTasks(const char* me) const {
  dprintfx(D_NEGOTIATE, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", me,
           class_rec != nullptr ? int(class_rec->cur_total_tasks) : 0,
           user_rec != nullptr ? int(user_rec->cur_total_tasks) : 0,
           group_rec != nullptr ? int(group_rec->cur_total_tasks) : 0);
}

void cmStep::increment_gang_count(Scheduler* gang, const std::vector<cmMachine*>& machines) {
  const char* me = QV_FUNC_NAME;
  const string sid = id();
  cm* c = cm::thecm;
  // The step's slice is found again by the recovery phase; its machines may lie in several
  // sets, which become one.
  mpl_id = -1;
  gang->stepRelearned();
  const int st = state();
  const int now = static_cast<int>(qv_time());
  if (st == STATE_RUNNING || st == STATE_STARTING) {
    gangRecovery().since = now;
    const int64_t hard = stepVars().wallClockLimit.hard();
    const int hardEnd = endOf(now, hard);
    expected_end_time = planned_end_time = hard >= 0 && hardEnd > now ? hardEnd : INT_MAX;
    const int64_t soft = stepVars().wallClockLimit.soft();
    const int softEnd = endOf(now, soft);
    soft_limit_end_time = soft >= 0 && softEnd > now ? softEnd : INT_MAX;
  }
  const bool holding = st == STATE_PENDING || st == STATE_STARTING || st == STATE_RUNNING || st == STATE_RESUME_PENDING;
  task_count = 0;
  const string cls = className();
  for (cmMachine* m : machines) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", me, m->name().c_str());
    m->lockMachine(me);
    const int tasks = tasksOn(m);
    task_count += tasks;
    for (AccountRec* r :
         {static_cast<AccountRec*>(group_rec), static_cast<AccountRec*>(class_rec), static_cast<AccountRec*>(user_rec)})
      if (r != nullptr) r->cur_total_tasks += tasks;
    dprintfx(D_NEGOTIATE, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", me,
             class_rec != nullptr ? int(class_rec->cur_total_tasks) : 0,
             user_rec != nullptr ? int(user_rec->cur_total_tasks) : 0,
             group_rec != nullptr ? int(group_rec->cur_total_tasks) : 0);
    if (holding) {
      // Kept from new placements until the recovery phase gives the step its slots back.
      m->recovery_initiators += tasks;
      m->setFlag(cmMachine::GANG_CHANGED);
      hold_relearned_unpreemptable(this, m);
      dprintfx(D_NEGOTIATE, "%s: recovery_initiators is %d, on machine %s\n", me, m->recovery_initiators,
               m->name().c_str());
    }
    m->unlockMachine(me);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", me, m->name().c_str());
  }
  if (holding && c != nullptr && c->recoverypath.enqueue(this, nullptr) == 1) {
    gangRecovery().in_path = 1;
    dprintfx(D_NEGOTIATE, "Running Step %s enqueued to recoverypath\n", sid.c_str());
  }
}
