// How a startd's or a schedd's report changes a machine record, and the schedd's coming up.
#include <algorithm>

#include "cm/core/CmAdapterState.h"
#include "cm/core/CmMonitor.h"
#include "cm/core/CmScheddRecovery.h"
#include "cm/core/cm.h"
#include "cm/core/StepSuspendability.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/Element.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachineExpr.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Destinations.h"

namespace {

// The machine's MACHPRIO by the configured expression; -1.0e9 when it cannot be evaluated,
// so such a machine sorts last; 0 without an expression.
float machinePriority(cmMachine* m) {
  cm* c = cm::thecm;
  if (c == nullptr || c->machprio_expr() == nullptr) return 0.0f;
  QvMachineExpr names(m);
  ContextExpr ctx(m);
  float v = 0.0f;
  if (evaluate_float(c->machprio_expr(), &v, &names, &ctx) != 0) return -1.0e9f;
  return v;
}

// MACHPRIO with load in place of the reported load average, which is put back after.
float machinePriorityAt(cmMachine* m, float load) {
  const double reported = m->loadAverage();
  m->set_load_average(load);
  const float v = machinePriority(m);
  m->set_load_average(reported);
  return v;
}

void informChanges(cmMachine* m) {
  if (cm::thecm != nullptr && cm::thecm->scheduler() != nullptr) cm::thecm->scheduler()->inform_changes(m);
}

// The workload-manager consumables after a startd update (decoded or not): a ConsumableCpus
// given as "ALL" follows the reported CPUs and becomes the base; under WLM the CPUs are held
// to the smaller of the reported CPUs and the base, and ConsumableMemory to the reported
// real memory (or total real memory with WLM_TOTAL_MEMORY). Needs the machine lock.
void checkConsumables(cmMachine* m) {
  QvResource* cpus = m->getResource("ConsumableCpus", 0);
  if (cpus != nullptr && (cpus->flags() & QvResource::ALL_CPUS)) {
    dprintfx(D_FULLDEBUG,
             "WLM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
             "ConsumableCpus to %d.\n",
             m->cpus());
    dprintfx(D_FULLDEBUG, "WLM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
             static_cast<int>(cpus->total()), m->cpus());
    const uint64_t reported = static_cast<uint64_t>(m->cpus() < 0 ? 0 : m->cpus());
    if (cpus->total() != reported) informChanges(m);
    cpus->initial(reported);
    cpus->setFlags(cpus->flags() | QvResource::CHANGED);
    m->consumable_cpus_base = m->cpus();
  }
  const QvCluster* cluster = QvConfig::this_cluster;
  // A machine carries workload-manager data when its stanza gave it consumable resources.
  if (cluster == nullptr || !cluster->wlm_active() || m->resources().size() == 0) return;
  if (cpus != nullptr) {
    const unsigned limit = std::min(static_cast<unsigned>(m->cpus()), static_cast<unsigned>(m->consumable_cpus_base));
    if (cpus->total() != limit) {
      dprintfx(D_FULLDEBUG,
               "WLM(startdInfo): ConsumableCpus current value %d is different with the actual available value "
               "Startd reported. Resetting to %d.\n",
               static_cast<int>(cpus->total()), static_cast<int>(limit));
      informChanges(m);
      cpus->initial(limit);
      cpus->setFlags(cpus->flags() | QvResource::CHANGED);
    }
  }
  if (QvResource* memory = m->getResource("ConsumableMemory", 0)) {
    // WLM_TOTAL_MEMORY bounds it by the total real memory instead of the real memory.
    const int64_t reported = cluster->wlm_total_memory() ? m->totalRealMemory() : m->realMemory();
    if (static_cast<int64_t>(memory->total()) > reported) {
      dprintfx(D_FULLDEBUG,
               "WLM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
               "Resetting to %lld.\n",
               static_cast<long long>(memory->total()), static_cast<long long>(reported));
      memory->initial(static_cast<uint64_t>(reported < 0 ? 0 : reported));
      memory->setFlags(memory->flags() | QvResource::CHANGED);
    }
  }
}

}  // namespace

int cmMachine::startdInfo(QvStream& stream) {
  dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", name().c_str());
  lockMachine(QV_FUNC_NAME);
  const bool wasUp = hasFlag(STARTD_UP);
  if (!wasUp && hasFlag(VERIFY_ON_RETURN)) {
    // The startd comes back after being down: it is asked which of our steps it still runs.
    queueVerifyJobs(this);
    clearFlag(VERIFY_ON_RETURN);
    setFlag(VERIFY_PENDING);
  }
  const AdapterSnapshot adapters(this);
  stream.decode();
  Element* self = this;
  int rc = Element::route_decode(stream, self);
  if (!rc) {
    dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().c_str());
    checkConsumables(this);
    unlockMachine(QV_FUNC_NAME);
    return 0;
  }
  time_stamp = qv_time();
  // Adapters a SendAllAdapters left not current, because the startd no longer lists them,
  // go now; the snapshot still holds them, and passes over adapters gone from the list.
  scrubAdapterList();
  scrubResourceList();
  bool changed = false;
  if (!wasUp) {
    setFlag(STARTD_UP);
    down_count = 0;
    adjusted_loadavg = static_cast<float>(loadAverage());
    loadavg_adjust_count = 0;
    dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().c_str());
    changed = true;
  }
  int initiatorsChanged = 0;
  if (startdConfigTime() == 0) {
    // A zero stamp always counts as a new configuration.
    startd_config_time = -1;
    startd_config_usec = -1;
  }
  if (startdConfigTime() != startd_config_time || startdMicrosecTime() != startd_config_usec) {
    startd_config_time = startdConfigTime();
    startd_config_usec = startdMicrosecTime();
    initiatorsChanged = 1;
    int total = set_initiators();
    dprintfx(D_MACHINE, "Machine %s has %d initiators\n", name().c_str(), total);
    // New initiators and a new START: every class is judged afresh here.
    for (RunClassRec& rc2 : run_classes) {
      rc2.run_stamp = 0.0;
      rc2.defer_stamp = 0;
    }
    informChanges(this);
  }
  // An adapter whose windows or connectivity changed (a window restored, say) can serve a step
  // it was judged unable to serve: its run classes are judged again, as for any other change.
  const bool adaptersChanged = adapters.firstChange();
  if (adaptersChanged && initiatorsChanged == 0) informChanges(this);
  if (hasFlag(NOT_ELIGIBLE) || hasFlag(VERIFY_PENDING)) check_initiators();
  if (update_from_context(initiatorsChanged) == 1 || adaptersChanged) {
    changed = true;
    rescanRunClasses();
  }
  update_serverpath();
  const bool pendingChange = hasFlag(SERVERPATH_CHANGE);
  const bool firstUpdate = !hasFlag(FIRST_STARTD_UPDATE);
  if (firstUpdate) {
    setFlag(FIRST_STARTD_UPDATE);
    // The machine's processors count for fair share once, at its first update.
    const int before = cmFairShare::number_of_processors.fetch_add(cpus());
    if (FairShare::isOn.load()) {
      const char* me = QV_FUNC;
      dprintfx(D_FAIRSHARE,
               "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
               me, before, before + cpus(), name().c_str(), cpus());
      cmFairShare::calculateCpuPerShare(me);
    }
  }
  checkConsumables(this);
  unlockMachine(QV_FUNC_NAME);
  // Reservations made while the machine was unknown hold its bare name: it joins them now
  // (outside the machine lock, which joining takes).
  if (firstUpdate && cm::thecm != nullptr) cm_take_up_reservations(this);
  if (changed && !pendingChange && cm::thecm != nullptr) {
    dprintfx(D_NEGOTIATE, "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
    if (cm::thecm->Max_CM_cycle_delay() > 0) cm::thecm->negotiate_event.do_post(1);
  }
  return rc;
}

int cmMachine::update_from_context(int changed) {
  dprintfx(D_MACHINE, "Updating from context for %s\n", name().c_str());
  int answer = changed;
  if (swapSpace() - last_swap > 5120 || disk() - last_disk > 5120) answer = 1;
  const float now = static_cast<float>(loadAverage());
  const float old = adjusted_loadavg;
  const float inc = cm::thecm != nullptr ? static_cast<float>(cm::thecm->loadavg_increment()) : 0.0f;
  if (now - old > inc || (old - now > inc && loadavg_adjust_count == 0)) {
    dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n", name().c_str(),
             now, old, inc);
    adjusted_loadavg = now;
    answer = 1;
  } else {
    dprintfx(D_MACHINE, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
             name().c_str(), now, old, inc);
  }
  if (answer == 1) {
    last_swap = swapSpace();
    last_disk = disk();
    if (loadavg_adjust_count == 0) adjusted_loadavg = now;
  }
  if (loadavg_adjust_count > 0) loadavg_adjust_count--;
  return answer;
}

bool cmMachine::check_state_avail() const {
  const string& state = startdState();
  dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name().c_str(), state.c_str());
  return state == "Idle" || state == "Running" || state == "Busy";
}

bool cmMachine::check_server_avail() {
  if (max_starters <= 0 || hasFlag(NOT_ELIGIBLE)) return false;
  if (start_expr.length() == 0) return true;
  // The run policy keeps START as the statement "START = expr"; a bare expression is taken too.
  EXPR* e = scan(start_expr.c_str());
  if (e == nullptr) e = scan_expression(start_expr.c_str());
  int value = 1;
  QvMachineExpr names(this);
  ContextExpr ctx(this);
  const int rc = e != nullptr ? evaluate_bool(e, &value, &names, &ctx) : -1;
  if (e != nullptr) free_expr(e);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n", name().c_str());
    return false;
  }
  dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n", "bool_t cmMachine::check_server_avail()",
           name().c_str(), value ? "TRUE" : "FALSE");
  return value != 0;
}

void cmMachine::adjust_loadavg(int tasks) {
  const float inc = cm::thecm != nullptr ? static_cast<float>(cm::thecm->loadavg_increment()) : 0.0f;
  if (loadavg_adjust_count <= 0) {
    adjusted_loadavg = static_cast<float>(loadAverage()) + static_cast<float>(tasks) * inc;
  } else {
    adjusted_loadavg += static_cast<float>(tasks) * inc;
  }
  loadavg_adjust_count++;
  machprio = machinePriorityAt(this, adjusted_loadavg);
  if (machprio == -1.0e9f) {
    dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name().c_str());
  } else {
    dprintfx(D_ALWAYS, "MACHPRIO for machine %s is %f\n", name().c_str(), machprio);
  }
  serverpath_prio = machprio;
}

void cmMachine::update_serverpath(bool reposition) {
  cm* c = cm::thecm;
  if (c == nullptr) return;
  const bool fit = hasFlag(STARTD_UP) && check_state_avail() && check_server_avail();
  if (hasFlag(ON_SERVERPATH)) {
    if (fit) {
      // The order follows the reckoned load: a changed MACHPRIO files the machine again.
      machprio = machinePriorityAt(this, adjusted_loadavg);
      if (machprio == serverpath_prio) return;
      dprintfx(D_MACHINE, "machine %s has new MACHPRIO %f\n", name().c_str(), machprio);
      if (c->serverpath.dequeue(this)) {
        serverpath_prio = machprio;
        if (!c->serverpath.enqueue(this, nullptr)) {
          clearFlag(ON_SERVERPATH);
          dprintfx(D_ALWAYS, "Machine %s could not be filed again in the server list\n", name().c_str());
        }
      }
      return;
    }
    c->serverpath.dequeue(this);
    clearFlag(ON_SERVERPATH);
    dprintfx(D_FULLDEBUG, "Removing machine %s from server list\n", name().c_str());
    return;
  }
  if (!fit) {
    dprintfx(D_FULLDEBUG, "Machine %s stays off the server list: startd %s, state \"%s\", %d starters%s\n",
             name().c_str(), hasFlag(STARTD_UP) ? "up" : "down", startdState().c_str(), max_starters,
             hasFlag(NOT_ELIGIBLE) ? ", not yet eligible" : "");
    return;
  }
  // adjust_loadavg has just evaluated it under the raised load.
  if (!reposition) serverpath_prio = machprio = machinePriorityAt(this, adjusted_loadavg);
  if (c->serverpath.enqueue(this, nullptr)) {
    setFlag(ON_SERVERPATH);
    dprintfx(D_FULLDEBUG, "Adding machine %s to server list with priority %f\n", name().c_str(), serverpath_prio);
    if (!reposition) {
      // What was judged on this machine before it left the path (or before it ever came)
      // is judged again.
      dprintfx(D_ALWAYS, "set machine rescan in machine %s \n", name().c_str());
      rescanRunClasses();
      // The steps on it are judged again by the next holder of "Update Queues".
      note_machine_returned(name());
    }
  }
}

void cmMachine::schedd_up() {
  cm* c = cm::thecm;
  if (c == nullptr) return;
  cm::QueuesHold hold(*c, QV_FUNC_NAME);
  lockMachine(QV_FUNC_NAME);
  const bool connected = hasFlag(SCHEDD_CONNECTED);
  time_stamp = qv_time();
  set_connected(1);
  if (!connected || !hasFlag(SCHEDD_UP)) {
    set_schedd_state(0);
    unlockMachine(QV_FUNC_NAME);
    schedd_reset();
  } else {
    unlockMachine(QV_FUNC_NAME);
  }
}

void cmMachine::schedd_reset() {
  // The flag word is the machine lock's: the job query and the collector read it under it.
  lockMachine(QV_FUNC_NAME);
  setFlag(SCHEDD_UP | SCHEDD_SEEN);
  const bool active = hasFlag(SENDALL_ACTIVE);
  setFlag(SENDALL_ACTIVE);
  unlockMachine(QV_FUNC_NAME);
  if (active) {
    dprintfx(D_ALWAYS, "New Send All Command not queued for machine %s because one is already active.\n",
             name().c_str());
  } else {
    set_verify_on();
    queueSchedd(this, new SendAllJobsCommand(this));
  }
  int version = getLastKnownVersion();
  if (version > 0 && version < 90)
    dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name().c_str());
  else
    queueSchedd(this, new SendAllReservationsOutboundTransaction(this));
}

int cmMachine::check_schedd() {
  lockMachine(QV_FUNC_NAME);
  const bool up = hasFlag(SCHEDD_UP);
  if (!up) clearFlag(SENDALL_ACTIVE);
  unlockMachine(QV_FUNC_NAME);
  if (up) return 1;
  if (cm::thecm != nullptr)
    for (cmStep* s : cm::thecm->stepsOf(this)) {
      s->queue_flags &= ~cmStep::VERIFY;
      s->rel_ref(QV_FUNC_NAME);
    }
  return 0;
}

void cmMachine::set_verify_on() {
  if (cm::thecm == nullptr) return;
  for (cmStep* s : cm::thecm->stepsOf(this)) {
    s->queue_flags |= cmStep::VERIFY;
    s->rel_ref(QV_FUNC_NAME);
  }
}

void cmMachine::verify_steps() {
  lockMachine(QV_FUNC_NAME);
  clearFlag(SENDALL_ACTIVE);
  unlockMachine(QV_FUNC_NAME);
  if (cm::thecm == nullptr) return;
  cm::thecm->assertQueuesLocked();  // our callers hold "Update Queues"
  for (cmStep* s : cm::thecm->stepsOf(this)) {
    if (s->queue_flags & cmStep::VERIFY) {
      s->queue_flags &= ~cmStep::VERIFY;
      dprintfx(D_ALWAYS, "Step %s was not reported again by schedd %s; terminating it\n", s->id().c_str(),
               name().c_str());
      cm::thecm->terminate_step(s);
    }
    s->rel_ref(QV_FUNC_NAME);
  }
}

void cmMachine::check_initiators() {
  const int inUse = startersInUse();
  int booked = 0;
  const std::vector<string>& drained = drainedClasses();
  for (RunClassRec& rc : run_classes) {
    dprintfx(D_MACHINE, "%s: class %s, max_count=%d, count=%d\n", QV_FUNC_NAME, rc.name.c_str(), rc.max, int(rc.used));
    booked += rc.used;
    // A class the startd reports drained has no initiators, whatever the last rebuild gave it.
    if (std::find(drained.begin(), drained.end(), rc.name) != drained.end()) {
      if (!rc.drained) rc.configured = rc.max;
      rc.drained = true;
      rc.max = 0;
    }
  }
  if (!run_classes.empty()) {
    dprintfx(D_FULLDEBUG,
             "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt count=%d\n",
             inUse, booked, preempt_count);
  }
  if (!run_classes.empty() && booked + preempt_count + recovery_initiators >= inUse) {
    dprintfx(D_ALWAYS, "All initiators accounted for; machine %s\n", name().c_str());
    clearFlag(NOT_ELIGIBLE);
    clearFlag(INITIATORS_MISSING);
    clearFlag(QUEUE_VERIFY);
  } else {
    dprintfx(D_ALWAYS, "All initiators NOT accounted for; machine %s\n", name().c_str());
    setFlag(INITIATORS_MISSING);
  }
  if (hasFlag(VERIFY_PENDING)) {
    if (inUse > preempt_count) {
      setFlag(NOT_ELIGIBLE);
      dprintfx(D_ALWAYS, "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
               name().c_str());
    } else {
      clearFlag(VERIFY_PENDING);
    }
  }
}
