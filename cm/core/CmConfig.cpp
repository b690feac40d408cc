// The negotiator's configuration: config at start-up, reconfig on SIGHUP, and init_params,
// which both run to apply the values.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cm/core/CmMachineDown.h"
#include "cm/core/cm.h"
#include "qvapi/thread/LockTrace.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/param.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/FairShare.h"

namespace {

// serverpath and "Update Queues", both for write, with their traces, for one scope.
class SCOPED_CAPABILITY QueueLocks {
 public:
  QueueLocks(cm& c, const char* caller) ACQUIRE(c.queuesLock()) : c_(c), caller_(caller) {
    dprintfx(D_LOCKING, " LOCK: Requested lock for serverpath in %s\n", caller_);
    c_.serverpath.lock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for serverpath in %s\n", caller_);
    c_.lockQueues(caller_);
  }
  ~QueueLocks() RELEASE() {
    c_.unlockQueues(caller_);
    c_.serverpath.lock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for serverpath in %s\n\n", caller_);
  }

 private:
  cm& c_;
  const char* caller_;
};

bool dumpsWanted() {
  return param_has_value_ic("print_btree_info", "true") || param_has_value_ic("print_btree_info_cm", "true");
}

}  // namespace

int cm::config() {
  config_caller_ = "cm::config";
  int rc = QvNetProcess::config();
  if (rc < 0) return rc;
  // The class domains are numbered once the configured machines are made, with no queue lock
  // held (the numbering takes it).
  if (scheduler_ != nullptr && scheduler_->kind() == Scheduler::BACKFILL) scheduler_->scheduler_init();
  // At start-up only (a reconfiguration keeps what runs): the gang scheduler counts every
  // machine's running steps afresh, at one level.
  if (scheduler_ != nullptr && scheduler_->kind() == Scheduler::GANG) {
    for (const string& name : Machine::machineNames()) {
      Machine* found = Machine::find_machine(name.c_str());
      if (auto* m = dynamic_cast<cmMachine*>(found)) {
        m->lockMachine("cm::config");
        m->running_steps_mpl.assign(1, 0);
        m->unlockMachine("cm::config");
      }
      if (found != nullptr) found->rel_ref("cm::config");
    }
    scheduler_->scheduler_init();
  }
  QvConfig::Terse = 1;
  QvConfig::Silent = 1;
  dprintfx(D_ALWAYS, "*************************************************\n");
  dprintfx(D_ALWAYS, "***       QORVA_NEGOTIATOR STARTING UP        ***\n");
  dprintfx(D_ALWAYS, "*************************************************\n");
  dprintfx(D_ALWAYS, "\n");
  return 0;
}

void cm::reconfig() {
  // Fair-share usage is decayed up to now under the settings it accrued with, before the new
  // ones (a changed FAIR_SHARE_INTERVAL among them) apply.
  qv_lock_write(stepQueues_.updateQueuesLock(), "Update Queues", "cm::reconfig");
  if (FairShare::isOn.load() && fair_share_table_ != nullptr) fair_share_table_->update_ALL("void cm::reconfig()");
  qv_lock_release(stepQueues_.updateQueuesLock(), "Update Queues", "cm::reconfig");
  dprintfx(D_ALWAYS, "Re reading config file\n");
  config_caller_ = "cm::reconfig";
  // A configuration with errors is refused by the library and the old one stays in force;
  // the cycle request below goes out either way.
  reconfigure();
  config_caller_ = "cm::config";
  // The accounting records take their new stanzas under "Update Queues"; the machines re-read
  // their run classes and master-only flag.
  qv_lock_write(stepQueues_.updateQueuesLock(), "Update Queues", "cm::reconfig");
  reconfigAccounts();
  // A raised max-queued limit lets held steps in at once.
  release_maxqueued();
  // Under the external scheduler the steps waiting in the assigned queue are filed again by the
  // new configuration and looked at afresh.
  if (external_scheduler_) refile_assigned_steps();
  qv_lock_release(stepQueues_.updateQueuesLock(), "Update Queues", "cm::reconfig");
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    takeDownDroppedMachines(*set);
    cm::QueuesHold hold(*this, "cm::reconfig");
    configureMachines(*set);
    hold.release();
    set->rel_ref("cm::reconfig");
  }
  requestCycleAfterReconfig();
}

void cm::takeDownDroppedMachines(const ConfigSet& set) {
  const bool removal = set.fileBool("MACHINE_REMOVAL");
  std::vector<cmMachine*> dropped, fenced;
  for (const string& name : Machine::machineNames()) {
    Machine* found = Machine::find_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m == nullptr) {
      if (found != nullptr) found->rel_ref("cm::reconfig");
      continue;
    }
    m->lockMachine("cm::reconfig");
    QvConfig* stanza = set.findStanza(name.c_str(), STANZA_MACHINE);
    const bool current = stanza != nullptr;
    if (stanza != nullptr) stanza->rel_ref("cm::reconfig");
    bool keep = false;
    // A machine that left the configuration after a schedd spoke from it is marked down.
    if (removal && m->hasFlag(cmMachine::SCHEDD_SEEN) && !current) {
      m->clearFlag(cmMachine::SCHEDD_SEEN);
      dropped.push_back(m);
      keep = true;
    } else if (m->fenced && m->hasFlag(cmMachine::SCHEDD_UP)) {
      fenced.push_back(m);
      keep = true;
    }
    m->unlockMachine("cm::reconfig");
    if (!keep) m->rel_ref("cm::reconfig");
  }
  if (dropped.empty() && fenced.empty()) return;
  cm::QueuesHold hold(*this, "cm::reconfig");
  for (cmMachine* m : dropped) {
    dprintfx(D_ALWAYS, "cm::reconfig: machine %s is no longer in the configuration; marking it down\n",
             m->name().c_str());
    m->lockMachine("cm::reconfig");
    cm_machine_down(m);
    m->unlockMachine("cm::reconfig");
  }
  for (cmMachine* m : fenced) {
    m->lockMachine("cm::reconfig");
    if (m->hasFlag(cmMachine::SCHEDD_UP)) cm_schedd_down(m);
    m->unlockMachine("cm::reconfig");
  }
  hold.release();
  for (cmMachine* m : dropped) m->rel_ref("cm::reconfig");
  for (cmMachine* m : fenced) m->rel_ref("cm::reconfig");
}

void cm::refile_assigned_steps() {
  const char* me = QV_FUNC_NAME;
  std::vector<cmStep*> steps;
  assignedQueue.scan([&](cmStep* s) {
    s->get_ref(me);
    steps.push_back(s);
  });
  for (cmStep* s : steps) {
    Step::writeLock(s, me);
    dequeue_step(s);
    add_step_queue(s);
    s->step_stamp = stepStampNow();
    if (s->class_rec != nullptr) s->class_rec->flags |= ClassRec::RESCAN;
    Step::unlock(s, me);
    s->rel_ref(me);
  }
}

namespace {

// The rescan bit of a run class's scan flags.
constexpr int kRunClassRescan = 0x2;

// The schedd's limit on scheduled steps changed so that more may run.
bool rescanSchedd(int before, int now, int scheduled) {
  return before >= 0 && now != before && (now < 0 || scheduled < now);
}

}  // namespace

void cm::configureMachines(const ConfigSet& set) {
  std::vector<cmMachine*> rescanFor;  // no reference: the machine table keeps its records
  for (const string& name : set.select_tree(STANZA_MACHINE)) {
    if (name == "default") continue;
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    if (m == nullptr) continue;  // a record made before our factory was installed
    m->lockMachine(QV_FUNC_NAME);
    m->init(name);  // directories, programs and the "resources" statement of its stanza
    // The stanza's schedd_fenced: the schedd's reports are discarded from now on.
    m->fenced = m->scheddFenced();
    QvConfig* stanza = set.findStanza(name.c_str(), STANZA_MACHINE);
    int masterOnly = stanza != nullptr && stanza->boolValue("master_node_exclusive") ? 1 : 0;
    const int before = m->schedd_max_running;
    m->schedd_max_running = stanza != nullptr ? static_cast<int>(stanza->intValue("max_jobs_scheduled")) : -1;
    if (rescanSchedd(before, m->schedd_max_running, m->scheduled_steps)) rescanFor.push_back(m);
    if (stanza != nullptr) stanza->rel_ref(QV_FUNC_NAME);
    m->set_master_node_exclusive(masterOnly);
    if (masterOnly != (m->hasFlag(cmMachine::MASTER_ONLY) ? 1 : 0)) {
      // What the machine may take changed: every class is to be looked at afresh there.
      for (RunClassRec& rc : m->run_classes) {
        rc.run_stamp = 0.0;
        rc.defer_stamp = 0;
        rc.scan_flags &= ~kRunClassRescan;
      }
    }
    if (masterOnly)
      m->setFlag(cmMachine::MASTER_ONLY);
    else
      m->clearFlag(cmMachine::MASTER_ONLY);
    m->clearFlag(cmMachine::SCHEDD_SEEN);
    // The mail about a back-level schedd may be sent again after a reconfiguration.
    m->flags2 &= ~cmMachine::BACKLEVEL_MAILED;
    m->cmInit(name);
    m->unlockMachine(QV_FUNC_NAME);
    m->rel_ref(QV_FUNC_NAME);
  }
  for (cmMachine* m : rescanFor) {
    dprintfx(D_NEGOTIATE, "Rescanning all steps for schedd %s\n", m->name().c_str());
    rescan_steps_where([m](cmStep* s) { return s->schedd_machine == m; });
  }
}

void cm::requestCycleAfterReconfig() {
  dprintfx(D_NEGOTIATE, "cm::reconfig requests NEGOTIATOR CYCLE\n");
  if (max_cycle_delay_.load() > 0) negotiate_event.do_post(1);
}

int cm::init_params() {
  int rc = QvNetProcess::init_params();
  if (rc < 0) return rc;
  {
    QueueLocks locks(*this, config_caller_);
    applyParams();
    if (FairShare::isOn.load()) cmFairShare::calculateCpuPerShare(config_caller_);
    dprintfx(D_LOCKING, " LOCK: Released lock for config_lock in %s\n\n", config_caller_);
  }
  return 0;
}

void cm::makeScheduler() {
  Sched_Type type = QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->sched_type() : SCHED_QV_DEFAULT;
  // The gang and backfill schedulers come from the layers above core; without them (core
  // alone) every other type holds and defers.
  scheduler_ = layers_.makeScheduler ? layers_.makeScheduler(type) : nullptr;
  if (scheduler_ == nullptr) {
    switch (type) {
      case SCHED_API:
        scheduler_ = new API_scheduler();
        dprintfx(D_ALWAYS, "The API scheduler will be used, the bitmap is currently %d bit long .\n",
                 scheduler_->bitmapWidth());
        break;
      default:
        scheduler_ = new HoldandDefer();
        dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
        break;
    }
  }
  external_scheduler_ = scheduler_->kind() == Scheduler::API ? 1 : 0;
  // The gang and backfill set-ups number the class domains over the machines: they run once
  // the configured machines are made and no queue lock is held (cm::config); the backfill
  // scheduler has its starting-step collection from the start.
  scheduler_->prepare();
  if (scheduler_->kind() != Scheduler::GANG && scheduler_->kind() != Scheduler::BACKFILL) scheduler_->scheduler_init();
}

void cm::installPrioExpressions() {
  const QvCluster* cluster = QvConfig::this_cluster;
  struct {
    const char* name;
    bool configured;
    string text;
    EXPR** slot;
  } prios[] = {
      {"MACHPRIO", cluster && cluster->machprioConfigured(), cluster ? cluster->machprio() : string(), &machprio_},
      {"SYSPRIO", cluster && cluster->sysprioConfigured(), cluster ? cluster->sysprio() : string(), &sysprio_},
  };
  for (auto& p : prios) {
    string text = p.text;
    if (!p.configured) {
      dprintfx(D_ALWAYS, "\"%s\" expression not specified in config file\n", p.name);
      text = strcmp(p.name, "MACHPRIO") == 0 ? "MACHPRIO = 0 - (LoadAvg)" : "SYSPRIO = 0";
    }
    EXPR* e = scan(text.c_str());
    if (e == nullptr) {
      // The library checked the statement when it read the file; keep the old expression.
      dprintfx(D_ALWAYS, "%s: %s does not parse (%s); the previous expression stays\n", myName(), text.c_str(),
               scan_last_error().message.c_str());
      continue;
    }
    free_expr(*p.slot);
    *p.slot = e;
  }
}

void cm::applyParams() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return;
  writeDumps();

  int minDelay = set->fileInt("NEGOTIATOR_MIN_CYCLE_DELAY");
  int maxDelay = set->fileInt("NEGOTIATOR_INTERVAL");
  if (maxDelay < 0) {
    // A negative interval would run cycles back to back without pause.
    dprintfx(D_ALWAYS, "Negotiator interval %d is negative; it is treated as 0 (cycles on demand).\n", maxDelay);
    maxDelay = 0;
  }
  min_cycle_delay_.store(minDelay);
  max_cycle_delay_.store(maxDelay);
  dprintfx(D_FULLDEBUG, "Min_CM_cycle_delay = %d\n", minDelay);
  dprintfx(D_FULLDEBUG, "Max_CM_cycle_delay = %d\n", maxDelay);

  if (scheduler_ == nullptr) makeScheduler();
  scheduler_->readSettings(*set);

  int rescan = set->fileInt("NEGOTIATOR_RESCAN_QUEUE_INTERVAL");
  if (rescan < minDelay) {
    dprintfx(D_ALWAYS, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n", rescan);
    rescan = 3 * minDelay;
  }
  rescan_queue_interval_ = rescan;
  dprintfx(D_FULLDEBUG, "CM Rescan Queue Interval = %d\n", rescan);

  int hold = set->fileInt("NEGOTIATOR_PARALLEL_HOLD_INTERVAL");
  if (hold < minDelay) {
    hold = 5 * minDelay;
    dprintfx(D_ALWAYS, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n", hold);
  }
  dprintfx(D_FULLDEBUG, "Negotiator Parallel Hold Interval = %d\n", hold);
  assignedQueue.setDelay(hold);

  int removeCompleted = set->fileInt("NEGOTIATOR_REMOVE_COMPLETED_INTERVAL");
  dprintfx(D_FULLDEBUG, "CM Remove Completed Interval = %d\n", removeCompleted);
  inactiveQueue.setDelay(removeCompleted);
  int rejectDefer = set->fileInt("NEGOTIATOR_REJECT_DEFER_INTERVAL");
  dprintfx(D_FULLDEBUG, "CM Reject Defer Interval = %d\n", rejectDefer);
  rejectQueue.setDelay(rejectDefer);

  applyFairShareSettings(*set);

  loadavg_increment_ = atof(set->fileValue("NEGOTIATOR_LOADAVG_INCREMENT").c_str());
  dprintfx(D_FULLDEBUG, "CM Loadavg Increment = %f\n", loadavg_increment_);

  int update = set->fileInt("MACHINE_UPDATE_INTERVAL");
  dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", update);
  monitorMachines.update_interval(static_cast<int64_t>(update) * 1000);

  int recalc = set->fileInt("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL");
  dprintfx(D_FULLDEBUG, "CM Recalculate sysprio Interval = %d\n", recalc);
  rebalance.update_interval(static_cast<int64_t>(recalc) * 1000);
  if (recalc > 0) rebalance.wakeup();

  installPrioExpressions();

  configureMachines(*set);
  if (QvConfig::categories != nullptr) *QvConfig::categories = 2;

  const QvCluster& cluster = set->cluster();
  if (cluster.wlm_enabled()) {
    max_steps_running_per_machine_ = 64;
    dprintfx(D_FULLDEBUG, "WLM(init_params): max_steps_running_per_machine is being set to %d.\n",
             max_steps_running_per_machine_);
  } else {
    max_steps_running_per_machine_ = INT_MAX;
  }
  if (cluster.gridframe_enabled()) {
    // The Gridframe layer makes its objects and loads the bridge the first time. Without the
    // layer no bridge is ever connected, so the cluster's Gridframe-active flag stays off and
    // the commands report the Gridframe system as not active.
    if (layers_.gridframe != nullptr) {
      layers_.gridframe->configure();
      cleanGfPartitions.update_interval(layers_.gridframe->cleanupIntervalMs());
    } else {
      dprintfx(D_ALWAYS,
               "%s: no Gridframe layer; no Gridframe objects are made and no bridge is connected "
               "(the Gridframe system is not active)\n",
               myName());
    }
    if (!bridgeLog.running() && dprintf_flag_is_set(D_FULLDEBUG)) bridgeLog.start();
    if (cluster.gridframe_bridge_messages()) bridgeLog.handToBridge();
  }
  set->rel_ref(QV_FUNC_NAME);
}

void cm::applyFairShareSettings(const ConfigSet& set) {
  int shares = set.fileInt("FAIR_SHARE_TOTAL_SHARES");
  int interval = set.fileInt("FAIR_SHARE_INTERVAL");
  if (shares < 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FAIR_SHARE_TOTAL_SHARES = %d is negative; fair share is turned off.\n",
             shares);
    shares = 0;
  }
  if (interval <= 0) {
    // The decay halves usage every interval: 0 or less would make no sense of it.
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL = %d is not above 0; the default of %d hours is used.\n",
             interval, kDefaultFairShareInterval);
    interval = kDefaultFairShareInterval;
  }
  // Only the backfill cycle orders steps by their shares: under any other scheduler fair share
  // stays off, so the schedds' reports (19, 153) and the queries all say so alike.
  const bool backfill = set.cluster().sched_type() == SCHED_BACKFILL;
  if (shares > 0 && !backfill)
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FAIR_SHARE_TOTAL_SHARES = %d is ignored: Fair Share Scheduling is only supported by "
             "the BACKFILL scheduler.\n",
             shares);
  const bool on = shares > 0 && backfill;
  FairShare::fair_share_total_shares.store(shares);
  FairShare::fair_share_interval.store(interval);
  FairShare::isOn.store(on ? 1 : 0);
  dprintfx(D_FULLDEBUG, "FAIR_SHARE_TOTAL_SHARES = %d, FAIR_SHARE_INTERVAL = %d hours: fair share is %s\n", shares,
           interval, on ? "on" : "off");
}

void cm::writeDumps() {
  string dir = param("LOG");
  QvConfig::print_CM_btree_info(dir.length() ? dir.c_str() : nullptr);
  if (dir.length() == 0) return;
  print_cmReservation(dir.c_str(), "CM.QvReservation");
  print_cmStep(dir.c_str(), "CM.QvStep");
}

int cm::print_cmReservation(const char* dir, const char* name) { return dumpIndex(dir, name, 0); }
int cm::print_cmStep(const char* dir, const char* name) { return dumpIndex(dir, name, 1); }

namespace {
struct DumpFile {
  FILE* fp;
};
// Each reservation's text form, its lines ended by "\n", and one empty line after it.
void dumpReservation(cmReservation* r, void* file, void*) {
  string text;
  r->to_string(text);
  fprintf(static_cast<DumpFile*>(file)->fp, "%s\n", text.c_str());
}
// The steps waiting for a reservation that is not there yet, one id a line.
void dumpOrphan(cmStep* s, void* file, void*) {
  fprintf(static_cast<DumpFile*>(file)->fp, "orphanpath: %s\n", s->id().c_str());
}
void dumpStep(cmStep* s, void* file, void*) {
  string text;
  s->to_string(text);
  fprintf(static_cast<DumpFile*>(file)->fp, "%s\n", text.c_str());
}
}  // namespace

// Writes into a private temporary file in dir and renames it over dir/name, so a name planted
// as a link is replaced and its target never written.
int cm::dumpIndex(const char* dir, const char* name, int kind) {
  if (!dumpsWanted()) return 0;
  string tmp;
  int fd = makeTempFile(dir, name, &tmp);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: cannot make a dump file in %s: %s\n", myName(), dir, strerror(errno));
    return -1;
  }
  FILE* fp = fdopen(fd, "w");
  if (fp == nullptr) {
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  DumpFile file{fp};
  if (kind == 0) {
    global_reservation_path.scan(&dumpReservation, &file, nullptr);
  } else {
    // The orphans first, then every step; each index is locked only while it is walked, so
    // no two path locks are held at once.
    orphanpath.scan(&dumpOrphan, &file, nullptr);
    fputs("\n\n", fp);
    global_steppath.scan(&dumpStep, &file, nullptr);
  }
  bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
  ok = fclose(fp) == 0 && ok;
  string target = string(dir) + "/" + name;
  if (!ok || rename(tmp.c_str(), target.c_str()) < 0) {
    dprintfx(D_ALWAYS, "%s: cannot write the dump %s: %s\n", myName(), target.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return -1;
  }
  return 1;
}
