/*
 * Supplies the scheduler work that is not tied to one placement policy: grouping classes into
 * domains, recording machine changes, filing steps by wall-clock end, asking a machine's adapters
 * for capacity and turning back immediate steps. Most of the state it touches (class records, the
 * wall-clock queues, the immediate list) belongs to the process object cm::thecm; the base keeps
 * little more than a change time and a domain count. The numbering takes its own locks, so it
 * starts with none of them held, while the step and adapter functions rely on locks their caller
 * already holds. The hold-and-defer cycle only logs an inventory and hands over to the process
 * object.
 */
#include "cm/core/Scheduler.h"

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/Limits.h"
#include "qvapi/model/StepState.h"

void Scheduler::inform_changes(cmMachine* machine) {
  if (machine == nullptr) return;
  // The clock is read once so that the scheduler's and the machine's change times are equal; two
  // readings could fall in different seconds. A step map not newer than this time is stale and
  // gets rebuilt.
  const time_t now = qv_time();
  change_time_ = now;
  machine->change_time = now;
  dprintfx(D_NEGOTIATE, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
           machine->name().c_str(), static_cast<int>(now));
}

void Scheduler::scheduler_init() { numberClassDomains(); }

void Scheduler::numberClassDomains() {
  cm* c = cm::thecm;
  if (c == nullptr) return;
  std::vector<cmMachine*> machines;
  // This lock covers only the copying of the pointers. The references taken here keep the machines
  // alive for the long part below, which runs without it, and are given back at the very end.
  qv_lock_read(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  for (cmMachine* m : c->machines_by_index)
    if (m != nullptr) {
      m->get_ref(QV_FUNC_NAME);
      machines.push_back(m);
    }
  qv_lock_release(c->machine_number_lock, "MachineNumber", QV_FUNC_NAME);

  cm::QueuesHold hold(*c, QV_FUNC_NAME);
  // With classes a, b and c on record, the gang scheduler gives them 0, 1 and 2, the others 1, 2
  // and 3.
  int next = kind() == GANG ? 0 : 1;
  std::set<ClassRec*> numbered;
  for (ClassRec* r : c->classRecords()) {
    r->domain = next++;
    numbered.insert(r);
  }
  // The classes each machine runs, in its order (records made for classes not met yet).
  std::vector<std::vector<ClassRec*>> runs(machines.size());
  for (size_t i = 0; i < machines.size(); i++) {
    cmMachine* m = machines[i];
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
             m->name().c_str());
    m->lockMachine(QV_FUNC_NAME);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
             m->name().c_str());
    for (const RunClassRec& rc : m->run_classes) {
      ClassRec* r = c->do_get_class(rc.name.c_str());
      // A record made just now, for a class no record existed for, is numbered after the rest.
      if (numbered.insert(r).second) r->domain = next++;
      // A class listed twice on a machine is kept once. The machine's lock is needed only while
      // its run classes are read; the merging below works on this copy.
      if (std::find(runs[i].begin(), runs[i].end(), r) == runs[i].end()) runs[i].push_back(r);
    }
    m->unlockMachine(QV_FUNC_NAME);
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n", m->name().c_str());
  }
  // Classes a machine runs together share the smallest number among them; repeated until
  // nothing changes, so a class joined to two others through different machines joins them.
  for (bool changed = true; changed;) {
    // Say a, b, c have 1, 2, 3, the first machine runs b and c and the second a and b. Pass one
    // sets c to 2, then b to 1; pass two sets c to 1; pass three changes nothing and ends the
    // loop. Numbers only ever fall, so it must end.
    changed = false;
    for (const std::vector<ClassRec*>& classes : runs) {
      if (classes.empty()) continue;
      int low = kNoDomain;
      for (ClassRec* r : classes) low = std::min(low, r->domain);
      for (ClassRec* r : classes)
        if (r->domain != low) {
          r->domain = low;
          changed = true;
        }
    }
  }
  std::set<int> domains;
  for (size_t i = 0; i < machines.size(); i++) {
    // After the merging all classes of a machine carry one number, so the first stands for them. A
    // class that no machine runs adds no domain to the count.
    const int domain = runs[i].empty() ? kNoDomain : runs[i][0]->domain;
    const int existing = domains.insert(domain).second ? 0 : 1;
    dprintfx(D_FULLDEBUG, "For machine %s, existing domain is %d, its domain is %d\n", machines[i]->name().c_str(),
             existing, domain);
  }
  num_domains_ = static_cast<int>(domains.size());
  hold.release();
  dprintfx(D_FULLDEBUG, "Number of domains is %d\n", num_domains_);
  for (cmMachine* m : machines) m->rel_ref(QV_FUNC_NAME);
}

void HoldandDefer::do_dispatching() {
  if (cm::thecm == nullptr) return;
  printResourceInventory(false);
  cm::thecm->do_negotiations();
}

namespace {

// One limit: into queue in Pending and Running (with an end time), out once off machines.
template <class Queue>
void manageLimit(Queue& queue, cmStep* step, int64_t limit, int endTime, const char* which) {
  // A step without a real limit is left alone entirely: it is neither filed nor taken out.
  if (limit == QvLimit::NOT_SET || limit == QvLimit::UNLIMITED) return;
  // Three outcomes follow: Pending or Running files the step, a state off the machines takes it
  // out, and any other state that still holds machines leaves the queue as it is.
  const int state = step->state();
  if (state == STATE_PENDING || state == STATE_RUNNING) {
    // Without an end time there is nothing to order the step by, so it is not filed until a later
    // call finds one.
    if (endTime <= 0) {
      dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue: Step %s has no %s end time yet\n", step->id().c_str(),
               which);
      return;
    }
    if (queue.enqueue(step))
      dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclock%squeue\n",
               step->id().c_str(), endTime, which);
  } else if (!heldOnMachines(state)) {
    if (queue.dequeue(step))
      dprintfx(D_NEGOTIATE, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclock%squeue\n",
               step->id().c_str(), which);
  }
}

}  // namespace

void Scheduler::manage_wallclockqueue(cmStep* step) {
  cm* c = cm::thecm;
  if (c == nullptr || step == nullptr) return;
  // The two limits are handled independently, so a step with both can be in both queues, each with
  // its own end time.
  manageLimit(c->wallClockHardQueue, step, step->stepVars().wallClockLimit.hard(), step->expected_end_time, "hard");
  manageLimit(c->wallClockSoftQueue, step, step->stepVars().wallClockLimit.soft(), step->soft_limit_end_time, "soft");
}

int Scheduler::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl) {
  if (step == nullptr || machine == nullptr || node == nullptr || step->adapterReqs.count() == 0) return INT_MAX;
  const bool noAdapter =
      QvConfig::this_cluster != nullptr && QvConfig::this_cluster->preemption_support() == PMPT_NO_ADAPTER;
  // A negative level, such as ANY_MPL, is asked as level 0 here; this base version does not try
  // several levels.
  if (noAdapter || kind() != GANG || mpl < 0) mpl = 0;
  dprintfx(D_FULLDEBUG, " checking adapters on machine %s to service step %s for mpl %d \n", machine->name().c_str(),
           step->id().c_str(), mpl);
  // A step placed here already holds its windows: its own bookings are not asked again.
  int reqs = 0;
  // Null entries are not counted, here or in the loop below, so a list holding nothing else yields
  // INT_MAX.
  for (AdapterReq* req : step->adapterReqs) reqs += req != nullptr;
  if (adapter_windows_on(step, machine) >= reqs) return INT_MAX;
  if (noAdapter && when == QvAdapter::RESUME) when = QvAdapter::NOW;
  std::vector<QvAdapter*> adapters;
  for (Context* c : machine->adapters())
    if (auto* a = dynamic_cast<QvAdapter*>(c)) adapters.push_back(a);
  int result = INT_MAX;
  for (int i = 0; i < step->adapterReqs.count(); i++) {
    AdapterReq* req = step->adapterReqs.at(i);
    if (req == nullptr) continue;
    int served = 0;
    for (QvAdapter* a : adapters) {
      if (!a->matches(*req)) continue;
      // The adapter's requirement list is cleared before and after the question, so that neither
      // earlier entries distort this answer nor this one leaks into the next.
      a->clearReqs();
      served = a->canService(*node, {req}, when, mpl, nullptr);
      a->clearReqs();
      // The first matching adapter that can serve at least one task settles the requirement; later
      // adapters are not compared with it.
      if (served > 0) break;
    }
    if (served <= 0) {
      dprintfx(D_FULLDEBUG, "Adapters of machine %s cannot serve the adapter requirements of step %s\n",
               machine->name().c_str(), step->id().c_str());
      return 0;
    }
    // The tightest requirement decides: answers of 4 and 2 tasks give 2.
    result = std::min(result, served);
  }
  return result;
}

bool Scheduler::anyStepHoldsMachines() {
  bool holds = false;
  // The callback only ever sets the flag to true, so the order of the steps does not matter.
  cm::thecm->global_steppath.scan(
      [](cmStep* s, void* h, void*) {
        const int state = s->state();
        if (state == STATE_PENDING || state == STATE_STARTING || state == STATE_RUNNING ||
            state == STATE_REMOVE_PENDING || state == STATE_RESUME_PENDING)
          *static_cast<bool*>(h) = true;
      },
      &holds, nullptr);
  return holds;
}

void Scheduler::turnBackImmediateSteps() {
  cm* c = cm::thecm;
  c->assertQueuesLocked();
  std::vector<cmStep*> immediate;
  {
    // The swap empties the shared list in one short hold. Steps passed over below are therefore
    // off the list too, and one added later waits for the next call.
    ExclusiveHold hold(c->immediate_lock);
    immediate.swap(c->immediate_steps_list);
  }
  for (cmStep* s : immediate) {
    // A step that has been given machines or has left Idle since it was listed needs no turning
    // back.
    if (s->run_mach_count > 0 || s->state() != STATE_IDLE) continue;
    // A step parked until the steps it preempts are gone has found its machines: it starts
    // once they are.
    if (c->layers().isStarting && c->layers().isStarting(s)) continue;
    const string sid = s->id();
    // A reason gathered while the step was being placed is more precise, so the general text is
    // used only when there is none.
    if (s->negotiatorMessage.length() == 0) {
      string text;
      dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 20,
                   "%s: 2544-870 Step %s was not considered to be run in this scheduling cycle due to its "
                   "relatively low priority or because there are not enough free resources.\n",
                   dprintf_command(), sid.c_str());
      s->negotiatorMessage = text;
    }
    s->message = s->negotiatorMessage;
    c->send_not_run(s);
    dprintfx(D_ALWAYS,
             "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this cycle\n",
             s->schedd_machine != nullptr ? s->schedd_machine->name().c_str() : "?", sid.c_str());
    c->change_state(s, STATE_NOTRUN);
  }
}

std::vector<uint64_t> Scheduler::fabric_order(uint64_t counter, uint64_t fabrics, bool required) {
  std::vector<uint64_t> order;
  // A step that needs no fabric is placed once, on the first fabric listed (0 with none).
  if (!required) {
    order.push_back(0);
    return order;
  }
  // With counter 5 and 3 fabrics the order is 2, 0, 1; the next call, at counter 6, gives 0, 1, 2.
  // With no fabrics the loop body never runs, which also avoids the division by zero, and the
  // order stays empty.
  for (uint64_t k = 0; k < fabrics; k++) order.push_back((counter + k) % fabrics);
  return order;
}
