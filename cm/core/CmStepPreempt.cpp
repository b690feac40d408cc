// Preempting a running step, releasing a step a user preempted, and the class rules that say
// which step may preempt which.
#include <algorithm>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCkptUpdate.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/Scheduler.h"
#include "cm/core/StepSuspendability.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/StepState.h"

void cmStep::preempt() {
  cm* c = cm::thecm;
  if (schedd_machine != nullptr)
    queuePreemptOrder(schedd_machine, new PreemptJobCommand(id(), preemptingStepId));
  else
    dprintfx(D_ALWAYS, "Step %s has no schedd machine; no preempt order is sent\n", id().c_str());
  if (c != nullptr) c->cycle_wanted.store(1);
  // The backfill scheduler accounts preemption in its own tracker.
  Scheduler* sched = c != nullptr ? c->scheduler() : nullptr;
  if (sched == nullptr || sched->kind() != Scheduler::BACKFILL) preempt_used_resources();
  preempt_count++;
  preempt_time = qv_time();
  mpl_id = -1;
}

// Unchecked by the thread-safety analysis: the callers hold "Update Queues", but the negotiator
// object may be absent (unit tests), a condition on every use the analysis cannot follow.
void cmStep::preempt_hold() NO_THREAD_SAFETY_ANALYSIS {
  preempt();
  cm* c = cm::thecm;
  const int was = state();
  if (c != nullptr) c->dequeue_step(this);
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", id().c_str(), step_state::name(previousState()),
           step_state::name(was), step_state::name(STATE_PREEMPT_PENDING));
  setState(STATE_PREEMPT_PENDING);  // the previous state becomes the one it had
  if (c != nullptr) c->add_step_queue(this);
  stamped_state = was;
}

void cmStep::preempt_nohold() { preempt_hold(); }

void cmStep::preempt_unhold() {
  cm* c = cm::thecm;
  bool wasUserPreempted = false;
  if (c != nullptr) {
    KeyIsRecord scope;  // the user-preempted queue is keyed by step id
    wasUserPreempted = c->userpreemptedpath.dequeue(this) != 0;
  }
  if (!wasUserPreempted) {
    dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", id().c_str());
    return;
  }
  // Now it counts as preempted by the system, and may resume when there is room.
  preemptingStepId = "user-initiated-unpreempted";
  c->systempreemptedpath.enqueue(this, nullptr);
  c->cycle_wanted.store(1);
}

void cmStep::preempt_used_resources() {
  const char* me = QV_FUNC_NAME;
  if (preemptMarks().resources_released) return;
  const string cls = className();
  // Under the backfill scheduler the startd gives a suspended step's starters back, so while
  // it sits in the preempted queues its machines' preempt counts leave it out.
  cm* c = cm::thecm;
  Scheduler* sched = c != nullptr ? c->scheduler() : nullptr;
  const bool freeStarters = sched != nullptr && sched->kind() == Scheduler::BACKFILL &&
                            preemptMarks().starters_released == 0 &&
                            (state() == STATE_PREEMPTED || state() == STATE_PREEMPT_PENDING);
  for (cmMachine* m : run_mach) {
    if (m == nullptr) continue;
    m->lockMachine(me);
    const int tasks = tasksOn(m);
    if (freeStarters) {
      m->preempt_count -= tasks;
      if (m->preempt_count < 0) m->preempt_count = 0;
    }
    // Its run classes no longer count its starters, whether or not they stay preempted.
    if (preemptMarks().booked) {
      m->preempt_booked -= tasks;
      if (m->preempt_booked < 0) m->preempt_booked = 0;
    }
    if (RunClassRec* rc = m->runClass(cls)) rc->used = std::max(0, rc->used - classInitiatorsOn(m));
    m->tasks_running -= tasks;
    if (m->tasks_running < 0) m->tasks_running = 0;
    if (m->steps_running > 0) m->steps_running--;
    if (takesMachinesAlone()) m->exclusive_use = 0;
    dprintfx(D_NEGOTIATE, "%s: after decrement on machine %s: tasks_running=%d steps_running=%d\n", me,
             m->name().c_str(), int(m->tasks_running), int(m->steps_running));
    // Its CPUs (and modules) go back too, its preemptable resources and (unless the cluster
    // keeps them) its adapter windows, and steps refused for them are judged afresh.
    const bool cpus = preempt_cpus(this, m) > 0;
    if (give_back_preempted_holdings(m) || cpus) m->rescanRunClasses();
    m->unlockMachine(me);
  }
  if (freeStarters) preemptMarks().starters_released = 1;
  preemptMarks().booked = 0;
  preemptMarks().resources_released = 1;
}

bool cmStep::give_back_preempted_holdings(cmMachine* m) {
  const QvCluster* cluster = QvConfig::this_cluster;
  const bool keepWindows = cluster != nullptr && cluster->preemption_support() == PMPT_NO_ADAPTER;
  PreemptedHolding held{m, false, {}, {}};
  if (!keepWindows && adapter_windows_on(this, m) > 0) {
    // The windows its tasks use are recorded in its status there: the resume asks for them.
    if (const Status* st = machineStatus(m->name().c_str())) held.windowRecords = st->windowUsages();
    held.windows = release_adapter_windows(this, m) > 0;
  }
  const QvResourceList& list = m->resources();
  for (int i = 0; i < list.size(); i++) {
    QvResource* r = list.at(i);
    if (r == nullptr || !r->isPreemptable()) continue;
    std::vector<PreemptedHolding::Amount> amounts;
    for (int level = 0; level < r->levels(); level++)
      if (const uint64_t n = r->stepUsage(id(), level); n > 0) amounts.push_back({r->name(), level, n});
    if (amounts.empty()) continue;
    r->removeStepUsage(id());
    held.resources.insert(held.resources.end(), amounts.begin(), amounts.end());
  }
  dprintfx(D_NEGOTIATE, "CONS %s: Release preemptable resources on %s: %d resource amount(s), windows %s\n",
           QV_FUNC_NAME, m->name().c_str(), static_cast<int>(held.resources.size()),
           held.windows ? "released" : (keepWindows ? "kept" : "none held"));
  if (!held.windows && held.resources.empty()) return false;
  preempted_holdings.push_back(std::move(held));
  return true;
}

void cmStep::retake_preempted_holdings() {
  const char* me = QV_FUNC_NAME;
  for (PreemptedHolding& h : preempted_holdings) {
    cmMachine* m = h.machine;
    if (m == nullptr) continue;
    m->lockMachine(me);
    if (h.windows) {
      // The same windows when its status recorded them (its suspended tasks hold them), else
      // what its requirements ask.
      int booked = -1;
      if (!h.windowRecords.empty())
        if (Status* st = machineStatus(m->name().c_str())) {
          st->setWindowUsages(h.windowRecords);
          booked = rebook_recorded_windows(this, m);
        }
      if (booked < 0) book_adapter_windows(this, m, nullptr, tasksOn(m));
    }
    for (const PreemptedHolding::Amount& a : h.resources) {
      QvResource* r = m->resources().find(a.name);
      if (r == nullptr) {
        dprintfx(D_ALWAYS, "Resource %s of step %s is no longer on machine %s; it is not taken again.\n",
                 a.name.c_str(), id().c_str(), m->name().c_str());
        continue;
      }
      // Its tasks use it again whatever is left: a shortfall is logged, not refused.
      r->set_mpl_id(a.level);
      if (r->availableNow(a.level) < a.amount)
        dprintfx(D_ALWAYS, "Resource %s of resuming step %s on machine %s: %llu taken, %llu left\n", a.name.c_str(),
                 id().c_str(), m->name().c_str(), static_cast<unsigned long long>(a.amount),
                 static_cast<unsigned long long>(r->availableNow(a.level)));
      r->consume(a.amount, id());
      r->set_mpl_id(0);
    }
    m->unlockMachine(me);
  }
  preempted_holdings.clear();
}

void cmStep::adj_expected_end_time(int seconds) { expected_end_time = ckptShiftedEnd(expected_end_time, seconds); }

void cmStep::adj_soft_limit_end_time(int seconds) {
  soft_limit_end_time = ckptShiftedEnd(soft_limit_end_time, seconds);
}

void cmStep::resume_used_resources() {
  const char* me = QV_FUNC_NAME;
  if (!preemptMarks().resources_released) return;
  const string cls = className();
  for (cmMachine* m : run_mach) {
    if (m == nullptr) continue;
    m->lockMachine(me);
    if (RunClassRec* rc = m->runClass(cls)) rc->used += classInitiatorsOn(m);
    if (preemptMarks().starters_released) m->preempt_count += tasksOn(m);
    m->tasks_running += tasksOn(m);
    m->steps_running++;
    if (takesMachinesAlone()) m->exclusive_use = 1;
    dprintfx(D_NEGOTIATE, "%s: after increment on machine %s: tasks_running=%d steps_running=%d\n", me,
             m->name().c_str(), int(m->tasks_running), int(m->steps_running));
    m->unlockMachine(me);
  }
  // The CPUs the preemption gave back are booked again (afresh: others may hold the same ones).
  resume_cpus(this);
  retake_preempted_holdings();
  preemptMarks().starters_released = 0;
  preemptMarks().resources_released = 0;
}

// Unchecked by the thread-safety analysis, as preempt_hold.
void cmStep::resume(bool queueOrder) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  resume_used_resources();
  // A machine's code may have changed while the step was suspended: it is judged again.
  if (c != nullptr) judge_suspendability(*c, this, "");
  const int was = state();
  if (c != nullptr) c->dequeue_step(this);
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", id().c_str(), step_state::name(previousState()),
           step_state::name(was), step_state::name(STATE_RESUME_PENDING));
  setState(STATE_RESUME_PENDING);
  preemptingStepId = "";
  if (c != nullptr) c->add_step_queue(this);
  if (!queueOrder) return;
  if (schedd_machine != nullptr)
    queueResumeOrder(schedd_machine, new ResumeJobOutboundTransaction(id()));
  else
    dprintfx(D_ALWAYS, "Step %s has no schedd machine; no resume order is sent\n", id().c_str());
}

bool cmStep::getPreemptRuleForStep(cmStep* other, int& type, int& method) {
  if (other == nullptr || class_rec == other->class_rec) return false;
  const PreemptClassRec* rule = class_rec != nullptr ? class_rec->preempt_rules : nullptr;
  if (rule == nullptr || rule->names.empty()) return false;
  for (size_t i = 0; i < rule->names.size(); i++) {
    const ClassRec* entry = i < rule->classes.size() ? rule->classes[i] : nullptr;
    const bool all = rule->names[i] == "allclasses";
    if ((entry != nullptr && entry == other->class_rec) || all) {
      type = i < rule->types.size() ? rule->types[i] : 0;
      method = i < rule->methods.size() ? rule->methods[i] : 0;
      return true;
    }
  }
  return false;
}

bool cmStep::getPreemptRuleForStep(cmStep* other, int& type) {
  int method = 0;
  return getPreemptRuleForStep(other, type, method);
}

bool cmStep::canPreemptStep(cmStep* other) {
  int type = 0;
  return getPreemptRuleForStep(other, type);
}

bool cmStep::sharesMachinesWithStep(cmStep* other) {
  if (other == nullptr) return false;
  std::vector<cmMachine*> mine = run_mach;
  const CmLayers* layers = cm::thecm != nullptr ? &cm::thecm->layers() : nullptr;
  if (const std::vector<cmMachine*>* marked = layers && layers->markedMachines ? layers->markedMachines(this) : nullptr)
    mine.insert(mine.end(), marked->begin(), marked->end());
  for (cmMachine* m : mine)
    if (m != nullptr && std::find(other->run_mach.begin(), other->run_mach.end(), m) != other->run_mach.end())
      return true;
  return false;
}
