/*
 * Keeps the negotiator's bookkeeping for machines, users, groups, classes, jobs and steps, along
 * with the comparison functions that order them. A step enters through cmStep::initialize, which
 * ties it to its schedd's machine, its accounting records and its already filed job, and counts it
 * there; job_completed and job_terminated count it out again. Machines rebuild their run classes
 * from the configuration while keeping what is booked, and later bookings move through one shared
 * helper. Much of the code reaches the process object cm::thecm and often tests it for null first.
 * Configuration stanzas are reference counted and are given back once their values have been
 * copied.
 */
#include "cm/core/CmRecords.h"

#include <string.h>
#include <algorithm>
#include <strings.h>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmQueryJobs.h"
#include "cm/core/cm.h"
#include "lib/textutil.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/jcf/DefaultClass.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/Credential.h"
#include "qvapi/thread/LockTrace.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {
// Folds any comparison result to -1, 0 or 1, so a strcmpx result of -17 becomes 0 - 1 = -1.
int sign(int r) { return (r > 0) - (r < 0); }
}  // namespace

// ---- cmMachine --------------------------------------------------------------------------------

cmMachine::cmMachine() {
  // Both daemons of a new machine count as down from the start, before the process object gets to
  // see the record.
  set_schedd_state(kScheddDown);
  set_startd_state("Down");
  if (cm::thecm != nullptr) machine_index = cm::thecm->numberMachine(this);
}

cmMachine::~cmMachine() {
  if (cm::thecm != nullptr) cm::thecm->forgetMachine(this);
}

Machine* cmMachine::alloc() { return new cmMachine(); }

// Answers the specs whose values the negotiator holds itself and leaves the rest to QvMachine. A
// spec added here hides the base class's answer for it.
Element* cmMachine::fetch(int spec) {
  if (spec == kReservationNamesSpec) return Element::allocate_array(kStringArrayType, build_reservation_list());
  if (spec == QVM_STEP_LIST) return Element::allocate_array(QV_STRING, step_list());
  // A schedd is shown as unheard instead of down only while the negotiator is starting, and only
  // if the machine is a schedd host, is not fenced and has never been connected. Once
  // set_connected has set SCHEDD_HEARD, a down schedd shows as down even during the start.
  if (spec == QVM_SCHEDD_STATE && scheddState() == kScheddDown && scheddHost() && !fenced && !(flags2 & SCHEDD_HEARD) &&
      QueryJobs::negotiatorStarting())
    return Element::allocate_int(kScheddUnheard);
  // The run classes as the negotiator books them, and the time of the last report. A class the
  // startd holds drained shows its configured maximum and flag bit 2, as the startd's own run
  // class does.
  switch (spec) {
    case QVM_RUN_CLASS_NAMES: {
      std::vector<string> names;
      for (const RunClassRec& rc : run_classes) names.push_back(rc.name);
      return Element::allocate_array(QV_STRING, names);
    }
    // These arrays follow the order of run_classes, as the names do, so one index means the same
    // class in all of them. A drained class configured with 4 initiators has max 0 in the record,
    // yet shows 4 slots together with RUNCLASS_DRAINED.
    case QVM_RUN_CLASS_SLOTS:
    case QVM_RUN_CLASS_IN_USE:
    case QVM_RUN_CLASS_FLAGS: {
      std::vector<int> values;
      for (const RunClassRec& rc : run_classes) {
        if (spec == QVM_RUN_CLASS_SLOTS)
          values.push_back(rc.drained ? rc.configured : rc.max);
        else if (spec == QVM_RUN_CLASS_IN_USE)
          values.push_back(rc.used);
        else
          values.push_back(rc.drained ? RUNCLASS_DRAINED : 0);
      }
      return Element::allocate_array(QV_INTEGER, values);
    }
    case QVM_LAST_UPDATE: return Element::allocate_int(static_cast<int>(time_stamp));
    case QVM_RESERVATION_PERMITTED: return Element::allocate_int(reservation_permitted);
    default: break;
  }
  return QvMachine::fetch(spec);
}

// Takes the write lock. The caller's name is passed on with the lock name, so each caller should
// give its own, and must pair the call with unlockMachine.
void cmMachine::lockMachine(const char* caller) { qv_lock_write(machine_lock_, "cm_machine", caller); }
void cmMachine::unlockMachine(const char* caller) { qv_lock_release(machine_lock_, "cm_machine", caller); }

// Connecting also leaves the lasting mark SCHEDD_HEARD, which disconnecting does not take back;
// fetch relies on it to tell a lost schedd from one that has not reported yet.
void cmMachine::set_connected(int on) {
  if (on) {
    setFlag(SCHEDD_CONNECTED);
    flags2 |= SCHEDD_HEARD;
  } else
    clearFlag(SCHEDD_CONNECTED);
}

// Completes a machine once its name and resources are known. The adapters are set up first because
// the log lines below walk their list.
void cmMachine::cmInit(const string& name) {
  initAdapters();
  dprintfx(D_FULLDEBUG, "Machine Number index is %d, adapter list size is %d\n", machine_index,
           static_cast<int>(adapters().size()));
  for (Context* c : adapters()) {
    const auto* a = dynamic_cast<const QvAdapter*>(c);
    // The list holds general Context objects, so an entry that is not an adapter is passed over.
    if (a == nullptr) continue;
    dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
             a->adapterName().c_str(), name.c_str(), a->networkType().c_str(), a->isCurrent());
  }
  QvResource* r = getResource("ConsumableCpus", 0);
  // Only the low 32 bits of the total are kept, since the base is an int. A machine without
  // ConsumableCpus gets 0.
  consumable_cpus_base = r != nullptr ? static_cast<int>(r->total() & 0xffffffffu) : 0;
  set_initiators();
  if (cm::thecm != nullptr) cm::thecm->incMachineIndex(this);
}

// Rebuilds the run classes and the starter limits from the current configuration and returns the
// sum of the classes' usable initiators, before any cap. Without a configuration it returns 0 and
// leaves the existing classes as they are.
int cmMachine::set_initiators() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return 0;
  QvConfig* stanza = set->findStanza(name().c_str(), STANZA_MACHINE);
  ConfigDiags errors;
  QvRunpolicy* policy = QvRunpolicy::build(set->file(), stanza, errors);
  std::vector<RunClassRec> classes;
  int sum = 0;
  if (policy != nullptr) {
    for (int i = 0; i < policy->runclassCount(); i++) {
      RunClassRec rc;
      rc.name = policy->runclass(i)->name();
      // A class the startd holds drained gets no initiators until it is resumed.
      const std::vector<string>& drained = drainedClasses();
      rc.drained = std::find(drained.begin(), drained.end(), rc.name) != drained.end();
      rc.configured = policy->runclass(i)->count();
      rc.max = rc.drained ? 0 : rc.configured;
      // What the class already has on this machine (bookings, scan stamps) stays.
      if (RunClassRec* old = runClass(rc.name)) {
        rc.used = old->used;
        rc.run_stamp = old->run_stamp;
        rc.defer_stamp = old->defer_stamp;
        rc.scan_flags = old->scan_flags;
        rc.resources = old->resources;
      }
      // Drained classes add nothing to the sum. A class with 4 initiators and a drained one
      // configured with 3 give 4; MAX_STARTERS of 2 then lowers max_starters to 2, while -1 or 10
      // leaves it at 4. A startd that reports 1 brings it down to 1 in either case.
      sum += rc.max;
      classes.push_back(rc);
    }
    // The classes' initiators, capped by MAX_STARTERS when that is 0 or more.
    max_starters = policy->max_starters() >= 0 && policy->max_starters() < sum ? policy->max_starters() : sum;
    // The startd's report carries its own maximum of starters (negative: none), which the
    // configuration seen here need not know of (a machine's local configuration may set it).
    if (maxStarters() >= 0 && maxStarters() < max_starters) max_starters = maxStarters();
    // The gang limit starts from MAX_STARTERS itself and not from the capped value. With 4
    // initiators in all, MAX_STARTERS 8 and a startd maximum of 6, max_starters is 4 but
    // gangStarters is 6.
    if (QvConfig::this_cluster != nullptr && QvConfig::this_cluster->sched_type() == SCHED_GANG) {
      // The startd's own maximum, once it has reported, bounds the gang CPU slots too.
      int gangStarters = policy->max_starters() >= 0 ? policy->max_starters() : max_starters;
      if (maxStarters() >= 0 && maxStarters() < gangStarters) gangStarters = maxStarters();
      set_gang_initiators(gangStarters, startd_config_time != 0, set->fileInt("GANG_MAX_MPL"));
    }
    dprintfx(D_MACHINE, "Max starters is %d\n", max_starters);
    start_expr = policy->start_expr();
    set_policy_texts(policy->prestarted_starters(), policy->start_expr(), policy->suspend_expr(),
                     policy->continue_expr(), policy->vacate_expr(), policy->kill_expr());
    policy->rel_ref(QV_FUNC_NAME);
  }
  if (stanza != nullptr) stanza->rel_ref(QV_FUNC_NAME);
  set->rel_ref(QV_FUNC_NAME);
  // The new list is put in place only now, because runClass in the loop above had to find the old
  // records to carry their bookings over.
  run_classes = std::move(classes);
  return sum;
}

// The pointer leads into the run_classes vector, so it must not be kept across set_initiators,
// which replaces the whole list. Null means the machine has no such class.
RunClassRec* cmMachine::runClass(const string& name) {
  for (RunClassRec& rc : run_classes)
    if (rc.name == name) return &rc;
  return nullptr;
}

// Makes each run class look unscanned again. Bookings and the other bits of scan_flags stay.
void cmMachine::rescanRunClasses() {
  for (RunClassRec& rc : run_classes) {
    rc.run_stamp = 0.0;
    rc.defer_stamp = 0;
    rc.scan_flags &= ~RunClassRec::kRescan;
  }
}

namespace {

// GIVE_BACK and PLACE change the virtual resources, in opposite directions; START takes from the
// real ones.
enum class RunClassMove { GIVE_BACK, PLACE, START };

// One move of a step of class cls through the machine's run classes (see cmMachine.h).
int moveRunClasses(cmMachine& m, RunClassMove move, const string& cls, int before, int after, int beforeLast,
                   int afterLast) {
  // A class this machine does not have ends the move with -1 before any record has been touched.
  RunClassRec* own = m.runClass(cls);
  if (own == nullptr) return -1;
  // All classes are prepared, not just the step's own, because the others may be moved further
  // down. The initiators are set anew each time since max changes with the configuration, while
  // binding to the class's free amounts happens once.
  for (RunClassRec& rc : m.run_classes) {
    rc.resources.setInitiators(rc.max);
    if (!rc.resources.bound() && cm::thecm != nullptr)
      rc.resources.bind(&cm::thecm->do_get_class(rc.name.c_str())->free_amounts);
  }
  auto apply = [&](RunClassRec& rc) {
    // A record that could not be bound, as when there is no process object, is passed over; the
    // move still returns 0.
    if (!rc.resources.bound()) return;
    switch (move) {
      case RunClassMove::GIVE_BACK:
        rc.resources.increaseVirtualResourcesByRequirements(before, after, beforeLast, afterLast);
        break;
      case RunClassMove::PLACE:
        rc.resources.decreaseVirtualResourcesByRequirements(before, after, beforeLast, afterLast);
        break;
      case RunClassMove::START:
        rc.resources.decreaseRealResourcesByRequirements(before, after, beforeLast, afterLast);
        break;
    }
  };
  apply(*own);
  // The other classes' free initiators follow the machine's free starters; the real form
  // looks at real time only.
  const bool capsChanged = move == RunClassMove::START ? before != after : before != after || beforeLast != afterLast;
  // Example: with before and after both 2, beforeLast 3 and afterLast 4, PLACE goes on to the
  // other classes, but START stops here because it compares only the first pair.
  if (!capsChanged) return 0;
  for (RunClassRec& rc : m.run_classes) {
    if (&rc == own) continue;
    // The step belongs to the class own, so the requirement is zeroed before another class takes
    // the same move; a requirement left from earlier would otherwise be charged to it again.
    rc.resources.inUse().setRequirement(0);
    apply(rc);
  }
  return 0;
}

}  // namespace

// Like the two methods below it, returns -1 when the machine has no run class cls and 0 otherwise.
int cmMachine::increaseVirtualRunClassResources(const string& cls, int before, int after, int beforeLast,
                                                int afterLast) {
  return moveRunClasses(*this, RunClassMove::GIVE_BACK, cls, before, after, beforeLast, afterLast);
}
int cmMachine::decreaseVirtualRunClassResources(const string& cls, int before, int after, int beforeLast,
                                                int afterLast) {
  return moveRunClasses(*this, RunClassMove::PLACE, cls, before, after, beforeLast, afterLast);
}
int cmMachine::decreaseRealRunClassResources(const string& cls, int before, int after, int beforeSpace0,
                                             int afterSpace0) {
  return moveRunClasses(*this, RunClassMove::START, cls, before, after, beforeSpace0, afterSpace0);
}

// Bookings may exceed the maximum: a class drained while 2 steps run has max 0 and used 2, and the
// result is 0 rather than -2. An unknown class has none free either.
int cmMachine::freeInitiators(const string& className) {
  RunClassRec* rc = runClass(className);
  if (rc == nullptr) return 0;
  int free = rc->max - rc->used;
  return free > 0 ? free : 0;
}

// Counts over the whole machine: with max_starters 8, classes using 3 and 2, and 1 starter held by
// preemption alone, 2 are free. The result never goes below 0, even after max_starters has been
// lowered under the current use.
int cmMachine::freeStarters() const {
  int used = 0;
  for (const RunClassRec& rc : run_classes) used += rc.used;
  int free = max_starters - used - preemptedOnlyStarters();
  return free > 0 ? free : 0;
}

// Only the part of preempt_count beyond preempt_booked counts. 3 against 2 gives 1, and 2 against
// 3 gives 0.
int cmMachine::preemptedOnlyStarters() const {
  const int held = preempt_count - preempt_booked;
  return held > 0 ? held : 0;
}

// All conditions must hold at once. The unpreemptable step is tested first, and it is the only
// refusal logged here; a machine whose max_starters is 0 is never available.
bool cmMachine::isAvailable() const {
  if (unpreemptable_step != 0) {
    dprintfx(D_FULLDEBUG, "Machine %s is running an unpreemptable step, so is not available.\n", name().c_str());
    return false;
  }
  return hasFlag(STARTD_UP) && hasFlag(ON_SERVERPATH) && max_starters > 0 && check_state_avail();
}

// Puts the higher serverpath_prio first. The name breaks ties, so machines of equal priority keep
// a fixed order.
int machine_prio_compare(void* a, void* b) {
  auto* x = static_cast<cmMachine*>(a);
  auto* y = static_cast<cmMachine*>(b);
  if (x->serverpath_prio > y->serverpath_prio) return -1;
  if (x->serverpath_prio < y->serverpath_prio) return 1;
  return sign(strcmpx(x->name().c_str(), y->name().c_str()));
}

// Machines rated for a reservation window: those the reservation holds already, then the
// better rating, the earlier end of their running steps, the higher priority, the name.
int RESmachine_prio_compare(void* a, void* b) {
  auto* x = static_cast<cmMachine*>(a);
  auto* y = static_cast<cmMachine*>(b);
  const cmMachine::ReservationRating& rx = x->reservationRating();
  const cmMachine::ReservationRating& ry = y->reservationRating();
  if (rx.already_reserved != ry.already_reserved) return rx.already_reserved > ry.already_reserved ? -1 : 1;
  if (rx.prio != ry.prio) return rx.prio > ry.prio ? -1 : 1;
  if (rx.latest_end_time != ry.latest_end_time) return rx.latest_end_time < ry.latest_end_time ? -1 : 1;
  if (x->serverpath_prio != y->serverpath_prio) return x->serverpath_prio > y->serverpath_prio ? -1 : 1;
  return sign(strcmpx(x->name().c_str(), y->name().c_str()));
}

int machine_index_compare(void* a, void* b) {
  int x = static_cast<cmMachine*>(a)->machine_index;
  int y = static_cast<cmMachine*>(b)->machine_index;
  // Two comparisons are used in place of x - y, which could overflow for indexes far apart.
  return (x > y) - (x < y);
}

// ---- accounting records -----------------------------------------------------------------------

AccountRec::AccountRec(const char* n, int stanzaType) : name(n ? n : ""), stanza_type(stanzaType) { reconfig(); }

// Reads the limits again from the current configuration; the constructor uses it for the first
// reading as well. Running counts such as steps_queued are not touched, so it can be applied to a
// record in use.
void AccountRec::reconfig() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  QvConfig* stanza = set != nullptr ? set->getStanza(name.c_str(), stanza_type) : nullptr;
  if (stanza == nullptr) {
    // A name the administration file does not know (and no "default" stanza): built-in values,
    // so a new user or class sent by a schedd never stops the daemon.
    dprintfx(D_ALWAYS, "%s: no \"%s\" or \"default\" %s stanza; using built-in limits\n", QV_FUNC_NAME, name.c_str(),
             stanzaTypeName(stanza_type));
    priority = 0;
    // A negative maximum means no limit: at_queue_limit looks only at maxima of 0 or more.
    max_steps_running = max_steps_queued = max_steps_idle = -1;
    max_reservations = max_reservation_duration = -1;
  } else {
    readStanza(stanza);
    stanza->rel_ref(QV_FUNC_NAME);
  }
  if (set != nullptr) set->rel_ref(QV_FUNC_NAME);
}

void AccountRec::readStanza(const QvConfig* stanza) {
  priority = static_cast<int>(stanza->intValue("priority"));
  max_steps_running = static_cast<int>(stanza->intValue("max_steps_running"));
  max_total_tasks = static_cast<int>(stanza->intValue("max_total_tasks"));
  // A class record does not take these values from its stanza. The queue limits that apply within
  // a class are kept per user and are read from the user substanza in AuxClassRec::initialize.
  if (stanza_type != STANZA_CLASS) {
    max_steps_queued = static_cast<int>(stanza->intValue("max_steps_queued"));
    max_steps_idle = static_cast<int>(stanza->intValue("max_steps_idle"));
    max_reservations = static_cast<int>(stanza->intValue("max_reservations"));
    max_reservation_duration = static_cast<int>(stanza->intValue("max_reservation_duration"));
  }
}

// True when either limit is reached, not only when it is passed: with a maximum of 3, the third
// queued step makes it true. A maximum of 0 is at its limit with no step at all. Note that
// AuxClassRec::test_maxqueued answers the other way round.
bool AccountRec::at_queue_limit(const char* kind) const {
  dprintfx(D_QUEUE, "test_maxqueued: %s %s (%d): %d queued (%d max), %d idle%s (%d max).\n", kind, name.c_str(),
           at_max ? 1 : 0, steps_queued, max_steps_queued, steps_idle, stanza_type == STANZA_USER ? "," : "",
           max_steps_idle);
  return (max_steps_queued >= 0 && steps_queued >= max_steps_queued) ||
         (max_steps_idle >= 0 && steps_idle >= max_steps_idle);
}

UserRec::UserRec(const char* n) : AccountRec(n, STANZA_USER) {}
UserRec::~UserRec() {
  // The user record owns its per-class records, so a pointer from get_uclass is valid only as long
  // as the user record is.
  for (auto& [k, a] : uclasses) delete a;
}

// Finds the user's record for a class, or makes it on first use and reads its limits once. The
// record keeps the pointer cls, so the class record has to outlive it.
AuxClassRec* UserRec::get_uclass(ClassRec* cls) {
  std::string key = cls->name.c_str();
  auto it = uclasses.find(key);
  if (it != uclasses.end()) return it->second;
  auto* a = new AuxClassRec(cls);
  a->initialize(this);
  uclasses.emplace(key, a);
  return a;
}

GroupRec::GroupRec(const char* n) : AccountRec(n, STANZA_GROUP) {}
GroupRec::~GroupRec() {
  // As with users, the per-class records belong to the group and go with it.
  for (auto& [k, a] : gclasses) delete a;
}

AuxClassRec* GroupRec::get_gclass(ClassRec* cls) {
  std::string key = cls->name.c_str();
  auto it = gclasses.find(key);
  if (it != gclasses.end()) return it->second;
  // Never read from a stanza: a group's limits are its own record's.
  auto* a = new AuxClassRec(cls, &step_prio_compare);
  gclasses.emplace(key, a);
  return a;
}
ClassRec::ClassRec(const char* n) : AccountRec(n, STANZA_CLASS) {
  if (stanzaMasterNode()) flags |= MASTER_NODE;
}
ClassRec::~ClassRec() {
  delete preempt_rules;
  delete start_rules;
}

// False when there is no stanza for the class. The QvConfigRef gives the stanza back on return.
bool ClassRec::stanzaMasterNode() const {
  QvConfigRef stanza(QvConfig::get_stanza(name.c_str(), STANZA_CLASS), QV_FUNC_NAME);
  return stanza && stanza->boolValue("master_node_requirement");
}

// Rebuilds the preemption rules of this class from the cluster configuration. The old record is
// deleted first, so preempt_rules is null when no rule exists, and pointers to the former record
// must not be kept across the call.
void ClassRec::readPreemptClass(const std::function<ClassRec*(const char*)>& findOrMake) {
  const QvCluster* cluster = QvConfig::this_cluster;
  const PreemptRule* rule = cluster != nullptr ? cluster->getPreemptclass(name.c_str()) : nullptr;
  preempt_class_unresolved = 0;
  delete preempt_rules;
  preempt_rules = nullptr;
  if (rule == nullptr || rule->names.empty()) return;
  auto* rec = new PreemptClassRec();
  for (size_t i = 0; i < rule->names.size(); i++) {
    const string& n = rule->names[i];
    rec->names.push_back(n);
    // The vectors of the record stay parallel even if the rule lists fewer types or methods than
    // names. With three names and one type, the second and third entries get PREEMPT_ALL; the
    // priorities are simply the positions 0, 1 and 2.
    rec->types.push_back(i < rule->types.size() ? rule->types[i] : PREEMPT_ALL);
    rec->methods.push_back(i < rule->methods.size() ? rule->methods[i] : 0);
    rec->preemption_priority.push_back(static_cast<int>(i));
    // Only the lower-case word means every class here; any other spelling names a class.
    ClassRec* c = nullptr;
    if (strcmp(n.c_str(), "allclasses") != 0) {
      c = findOrMake(n.c_str());
      if (c == nullptr) preempt_class_unresolved = 1;
    }
    // A null entry stands both for allclasses and for a class that could not be found or made. The
    // name at the same index tells which, and preempt_class_unresolved is set only for the second.
    rec->classes.push_back(c);
  }
  preempt_rules = rec;
}

// Works like readPreemptClass for the start rules, but never creates a class record, and accepts
// allclasses in any mix of upper and lower case.
void ClassRec::readStartClass(const std::function<ClassRec*(const char*)>& find) {
  const QvCluster* cluster = QvConfig::this_cluster;
  const StartRule* rule = cluster != nullptr ? cluster->getCMStartclass(name.c_str()) : nullptr;
  start_class_unresolved = 0;
  delete start_rules;
  start_rules = nullptr;
  if (rule == nullptr || rule->names.empty()) return;
  auto* rec = new StartClassRec();
  for (size_t i = 0; i < rule->names.size(); i++) {
    const string& n = rule->names[i];
    rec->names.push_back(n);
    // A name without a matching count gets 0, which keeps the lists the same length.
    rec->counts.push_back(i < rule->counts.size() ? rule->counts[i] : 0);
    ClassRec* c = nullptr;
    if (strcasecmp(n.c_str(), "allclasses") != 0) {
      // Looked up only: a class not known yet is resolved at a later reconfiguration.
      c = find(n.c_str());
      if (c == nullptr) start_class_unresolved = 1;
    }
    // Null means all classes or a class not known yet; start_class_unresolved marks that at least
    // one entry is of the second kind.
    rec->classes.push_back(c);
  }
  start_rules = rec;
}

AuxClassRec::AuxClassRec(ClassRec* cls, StepCompare compare)
    : class_rec(cls), user_class_queue(compare), not_queued_queue(compare) {}

const string& AuxClassRec::className() const { return class_rec->name; }

// Takes the limits from the user's substanza inside the class stanza. The stanza references are
// released on every way out, including the early return.
void AuxClassRec::initialize(UserRec* user) {
  owner = user;
  QvConfigRef cls(QvConfig::get_stanza(class_rec->name.c_str(), STANZA_CLASS),
                  "void AuxClassRec::initialize(UserRec*)");
  QvConfigRef sub;
  if (cls)
    sub = QvConfigRef(QvConfig::get_substanza(cls.get(), user->name.c_str(), STANZA_CLASS_USER),
                      "void AuxClassRec::initialize(UserRec*)");
  if (!sub) {
    // A class or user no stanza knows must never stop the daemon: built-in values.
    dprintfx(D_ALWAYS, "%s\n",
             cls ? "Cannot find the user substanza in AuxClassRec::initialize."
                 : "Cannot find the class stanza in AuxClassRec::initialize.");
    // Negative limits let test_maxqueued pass whatever the counts are.
    max_steps_queued = max_steps_idle = max_steps_running = max_total_tasks = -1;
    return;
  }
  max_steps_queued = static_cast<int>(sub->intValue("max_steps_queued"));
  max_steps_idle = static_cast<int>(sub->intValue("max_steps_idle"));
  max_steps_running = static_cast<int>(sub->intValue("max_steps_running"));
  max_total_tasks = static_cast<int>(sub->intValue("max_total_tasks"));
}

// True means there is still room, the opposite sense of at_queue_limit. With a maximum of 5, 4
// queued steps give true and 5 give false. A refusal also sets at_max, which this method never
// clears.
bool AuxClassRec::test_maxqueued() {
  const int q = queued();
  dprintfx(D_QUEUE, "test_maxqueued: class %s user %s (%d): %d queued (%d max) %d idle (%d max).\n",
           class_rec->name.c_str(), owner != nullptr ? owner->name.c_str() : "", at_max ? 1 : 0, q, max_steps_queued,
           steps_idle, max_steps_idle);
  if ((max_steps_queued < 0 || q < max_steps_queued) && (max_steps_idle < 0 || steps_idle < max_steps_idle))
    return true;
  at_max = 1;
  return false;
}

// The arguments differ in kind: a is the name as plain text, b an account record. Passing them the
// other way round would read a record as text.
int class_name_compare(void* a, void* b) {
  return sign(strcmpx(static_cast<const char*>(a), static_cast<AccountRec*>(b)->name.c_str()));
}
int account_name_compare(void* a, void* b) { return class_name_compare(a, b); }

// ---- cmJob ------------------------------------------------------------------------------------

Context* cmJob::alloc() { return new cmJob(); }

// Counts one more step on the job; cmStep::initialize calls it. The job leaves the inactive queue
// first, since it may have been put there when its earlier steps were all completed.
void cmJob::job_new() {
  if (cm::thecm != nullptr) cm::thecm->inactiveQueue.dequeue(this);
  lock();
  step_count++;
  active_steps++;
  dprintfx(D_FULLDEBUG, "Job %s has %d active steps\n", id().c_str(), active_steps);
  unlock();
}

// Counts one active step out and returns how many are left. The value is copied under the lock, so
// when the last two steps end at once, one caller gets 1 and the other 0, and only the latter
// queues the job as inactive.
int cmJob::job_completed() {
  lock();
  int left = --active_steps;
  dprintfx(D_FULLDEBUG, "Job %s has %d active steps\n", id().c_str(), left);
  unlock();
  // A count below zero means more completions than steps were counted in by job_new, and is
  // treated as a fatal error.
  if (left < 0) {
    string why;
    why.sprintf("Invalid active job count of %d for Job %s.", left, id().c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
  if (left == 0 && cm::thecm != nullptr) {
    // Stamped before the job enters the queue, so that a job found there already has its time.
    inactive_since = qv_time();
    if (cm::thecm->inactiveQueue.enqueue(this) == 0) {
      string why;
      why.sprintf("Job %s already in inactive queue.", id().c_str());
      qvexcept(why.c_str(), __FILE__, __LINE__);
    }
    dprintfx(D_FULLDEBUG, "Job %s enqueued inactive\n", id().c_str());
  }
  return left;
}

// Counts the step out of step_count, which unlike active_steps also includes completed steps. Only
// the call that takes it from 1 to 0 goes on to remove the job.
void cmJob::job_terminated() {
  lock();
  int before = step_count--;
  unlock();
  if (before != 1 || cm::thecm == nullptr) return;
  cm::thecm->inactiveQueue.dequeue(this);
  // The id is copied because the messages below use it when the job itself may be on its way out;
  // the error path prints it after the reference has been released.
  string jid = id();
  get_ref(QV_FUNC_NAME);  // keep the record while it leaves the path
  if (cm::thecm->leaveJob(this) == 0) {
    rel_ref(QV_FUNC_NAME);
    string why;
    why.sprintf("Job %s, at location %p, not in jobpath queue.", jid.c_str(), static_cast<void*>(this));
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
  dprintfx(D_FULLDEBUG, "Job %s terminated\n", jid.c_str());
  rel_ref(QV_FUNC_NAME);
}

// The first argument is the id text for a look-up, but a job record while KeyIsRecord is active.
// Comparing a record without that scope would read it as a string.
int job_id_compare(void* a, void* b) {
  if (KeyIsRecord::active()) return job_compare(a, b);
  return sign(strcmpx(static_cast<const string*>(a)->c_str(), static_cast<cmJob*>(b)->id().c_str()));
}
int job_compare(void* a, void* b) {
  return sign(strcmpx(static_cast<cmJob*>(a)->id().c_str(), static_cast<cmJob*>(b)->id().c_str()));
}

// ---- cmStep -----------------------------------------------------------------------------------

const char* const cmStep::kSysprioNames[kSysprioVars] = {"GroupQueuedJobs",
                                                         "GroupRunningJobs",
                                                         "GroupTotalJobs",
                                                         "GroupTotalShares",
                                                         "GroupUsedShares",
                                                         "UserQueuedJobs",
                                                         "UserRunningJobs",
                                                         "UserTotalJobs",
                                                         "UserTotalShares",
                                                         "UserUsedShares",
                                                         "QDate"};
// Source of step_seq: initialize raises it first, so the first step gets 1. The number later
// decides between steps of equal priority and order key.
unsigned int cmStep::GlobalStepCnt = 0;

cmStep::cmStep() = default;

cmStep::~cmStep() {
  dprintfx(D_FULLDEBUG, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this),
           job() != nullptr ? id().c_str() : "");
  // The step leaves the machine lists and gives back its adapter windows and CPUs while its links
  // to job and machine still stand; those links are cut further down.
  if (cm::thecm != nullptr) cm::thecm->machineSteps.forget(this);
  release_adapter_windows(this, nullptr);
  release_cpus(this, nullptr);
  dispatched(0);
  for (cmStep* v : gang_preempted) v->rel_ref("Gang::preempted");
  gang_preempted.clear();
  cmJob* j = cm_job;
  // The member is cleared before the reference is released, because that release may be the last
  // one and destroy the job.
  cm_job = nullptr;
  if (j != nullptr) j->rel_ref("virtual cmStep::~cmStep()");
  if (schedd_machine != nullptr) schedd_machine->rel_ref("virtual cmStep::~cmStep()");
  schedd_machine = nullptr;
  if (gf_partition_ref_ != nullptr) gf_partition_ref_->rel_ref("virtual cmStep::~cmStep()");
  gf_partition_ref_ = nullptr;
  gf_partition_ = nullptr;
  // The array exists only if a priority variable was ever fetched by name, and even then only the
  // entries asked for are filled.
  if (sysprio_elems_ != nullptr)
    for (int i = 0; i < kSysprioVars; i++)
      if (sysprio_elems_[i] != nullptr) sysprio_elems_[i]->deallocate();
  sysprio_elems_.reset();
}

Context* cmStep::alloc() { return new cmStep(); }

namespace {
// Logs before and after the wait, so a thread stuck on this lock shows an attempt without a
// matching "Got" line.
void lockTransactions(Semaphore& lock, const char* fn) ACQUIRE(lock) {
  dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", fn, lock.value());
  lock.p();
  dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", fn, lock.value());
}
void unlockTransactions(Semaphore& lock, const char* fn) RELEASE(lock) {
  dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", fn, lock.value());
  lock.v();
}
}  // namespace

// Lists the transaction and takes a reference on it in the same locked section, so a listed
// transaction cannot vanish. The reference is given back by dequeued or by purgeTransActions,
// whichever takes the entry out.
void cmStep::enqueued(OutboundTransAction* t) {
  if (t == nullptr) return;
  lockTransactions(transactions_lock_, __PRETTY_FUNCTION__);
  const int n = t->get_ref(__PRETTY_FUNCTION__);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__, n);
  active_transactions_.push_back(t);
  unlockTransactions(transactions_lock_, __PRETTY_FUNCTION__);
}

void cmStep::dequeued(OutboundTransAction* t) {
  bool found = false;
  lockTransactions(transactions_lock_, __PRETTY_FUNCTION__);
  auto it = std::find(active_transactions_.begin(), active_transactions_.end(), t);
  if (it != active_transactions_.end()) {
    active_transactions_.erase(it);
    found = true;
  }
  unlockTransactions(transactions_lock_, __PRETTY_FUNCTION__);
  // Whoever removes the entry owns its reference. If purgeTransActions has already taken the list,
  // nothing is found here, and a release would be one too many.
  if (!found) return;
  // The new count is logged ahead of the release, since t may no longer exist afterwards. The
  // release itself comes after the unlock, so a destructor it triggers does not run under this
  // lock.
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__, t->display_ref() - 1);
  t->rel_ref(__PRETTY_FUNCTION__);
}

void cmStep::purgeTransActions() {
  std::vector<OutboundTransAction*> local;
  lockTransactions(transactions_lock_, __PRETTY_FUNCTION__);
  // The swap moves all entries, with their references, to this call. Two purges at the same time
  // therefore never handle the same transaction, and the member list is empty at once.
  local.swap(active_transactions_);
  unlockTransactions(transactions_lock_, __PRETTY_FUNCTION__);
  if (local.empty()) return;
  dprintfx(D_FULLDEBUG, "Step %s purging %d transactions before terminating.\n", id().c_str(),
           static_cast<int>(local.size()));
  // Without the lock: a purge may end in dequeued(), which then finds nothing to drop.
  for (OutboundTransAction* t : local) {
    t->purge();
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
             t->display_ref() - 1);
    t->rel_ref(__PRETTY_FUNCTION__);
  }
}

// The number may be out of date as soon as the lock is released.
int cmStep::activeTransactionCount() {
  lockTransactions(transactions_lock_, __PRETTY_FUNCTION__);
  const int n = static_cast<int>(active_transactions_.size());
  unlockTransactions(transactions_lock_, __PRETTY_FUNCTION__);
  return n;
}

// Accepts any Step: one that is not a cmStep, or a null pointer, is ignored, as such steps keep no
// transaction list.
void cmStep::noteEnqueued(Step* s, OutboundTransAction* t) {
  if (auto* cs = dynamic_cast<cmStep*>(s)) cs->enqueued(t);
}
void cmStep::noteDequeued(Step* s, OutboundTransAction* t) {
  if (auto* cs = dynamic_cast<cmStep*>(s)) cs->dequeued(t);
}

Element* cmStep::fetch(int spec) {
  if (spec == kDispatchTimeSpec) return Element::allocate_int(dispatch_time);
  if (spec == kPreemptWaitListSpec) return Element::allocate_array(55, preemptWaitList);
  if (spec == QV_SPEC_STEP_NEGOTIATOR_FLAGS) return Element::allocate_int(reasonWord());
  return Step::fetch(spec);
}

// Serves the priority variables by name, without regard to case, and leaves other names to Step.
Element* cmStep::fetch(const char* name) {
  if (name != nullptr)
    for (int i = 0; i < kSysprioVars; i++)
      if (strcasecmp(name, kSysprioNames[i]) == 0) {
        if (sysprio_elems_ == nullptr) sysprio_elems_ = std::make_unique<Element*[]>(kSysprioVars);
        // The step keeps the element it hands out and frees it at the next fetch of the same name
        // or in its destructor. Callers must neither free it nor hold it across such a fetch.
        if (sysprio_elems_[i] != nullptr) sysprio_elems_[i]->deallocate();
        sysprio_elems_[i] = Element::allocate_int(sysprio_vars[i]);
        return sysprio_elems_[i];
      }
  return Step::fetch(name);
}

int cmStep::insert(int spec, Element* value) {
  if (spec == kDispatchTimeSpec && value != nullptr) {
    int v = 0;
    // A received 0 does not erase a dispatch time already known: with 500 stored, 0 leaves 500 in
    // place.
    if (value->to_int(v) && v != 0) dispatch_time = v;
  }
  Step::insert(spec, value);
  return 1;
}

// Empty when the step has no job or the job no credential; initialize passes this name on to find
// the user record.
string cmStep::owner() const {
  Job* j = Step::job();
  if (j == nullptr || j->credential() == nullptr) return "";
  return j->credential()->userName;
}

string cmStep::className() const {
  // The schedd stores every step with its class; a step it filed before it did so is placed
  // as one of No_Class.
  string c = const_cast<cmStep*>(this)->stepVars().jobClass;
  return c.length() ? c : string(kNoClassName);
}

string cmStep::groupName() const {
  string g = const_cast<cmStep*>(this)->stepVars().group;
  return g.length() ? g : string("No_Group");
}

// A node without a positive maxInstances counts as one machine, so nodes with 4 and 0 give 5. A
// step without nodes gives 0.
int cmStep::maxMachines() const {
  int sum = 0;
  for (int i = 0; i < nodes.count(); i++) sum += nodes.at(i)->maxInstances > 0 ? nodes.at(i)->maxInstances : 1;
  return sum;
}

// Counts as maxMachines does, but over minInstances, and a step without nodes still needs 1.
int cmStep::minMachines() const {
  int sum = 0;
  for (int i = 0; i < nodes.count(); i++) sum += nodes.at(i)->minInstances > 0 ? nodes.at(i)->minInstances : 1;
  return sum > 0 ? sum : 1;
}

// Only the first node is looked at; a step without nodes, or with a count below 1, gets 1.
int cmStep::tasksPerMachine() const {
  if (nodes.count() == 0) return 1;
  int n = nodes.at(0)->initiatorCount;
  return n > 0 ? n : 1;
}

// An explicit blocking value wins. Otherwise the first node's minInstances is used, and 1 if that
// is missing or not positive.
int cmStep::totalBlockTasks() {
  if (stepVars().blockingTasks > 0) return stepVars().blockingTasks;
  const Node* n = nodes.count() > 0 ? nodes.at(0) : nullptr;
  return n != nullptr && n->minInstances > 0 ? n->minInstances : 1;
}

// The time of the first entry for this machine, with 0 meaning that it has not rejected the step.
time_t cmStep::rejectedAt(const string& machine) const {
  for (const Rejection& r : rejected_machs)
    if (r.machine == machine) return r.when;
  return 0;
}

// Ties a received step to this negotiator's records. The step's job must already be set and filed
// in the job path, and its schedd host must be a known machine; otherwise the daemon stops with an
// exception. Each run raises the job, user and group counts and takes a new step_seq, so it
// belongs to a step's entry and must not be repeated on the same record.
void cmStep::initialize() {
  cm* c = cm::thecm;
  Job* j = Step::job();
  if (c == nullptr || j == nullptr) qvexcept("cmStep::initialize without a process object or job", __FILE__, __LINE__);
  schedd_machine = dynamic_cast<cmMachine*>(Machine::get_machine(j->scheddHost().c_str()));
  if (schedd_machine == nullptr) {
    string why;
    why.sprintf("get_machine returned NULL for step %s", id().c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
  user_rec = c->do_get_user(owner().c_str());
  group_rec = c->do_get_group(groupName().c_str());
  class_rec = c->do_get_class(className().c_str());
  if (user_rec != nullptr && class_rec != nullptr) user_class_rec = user_rec->get_uclass(class_rec);
  if (group_rec != nullptr && class_rec != nullptr) group_class_rec = group_rec->get_gclass(class_rec);
  // One empty slot for each machine the step can get at most.
  run_mach.assign(static_cast<size_t>(maxMachines()), nullptr);
  // A Gridframe step's partition cannot be given up and taken back: the step is never
  // preempted (the modify command refuses to make it preemptable as well).
  if (type == Step::GRIDFRAME) preemptable = 0;
  disk_needed = execSize();
  // The queue date is the starting order key, and step_prio_compare puts the smaller key first, so
  // at equal priority the step queued earlier goes ahead.
  q_date = order_key = static_cast<int>(j->queueDate);
  stamped_state = -1;
  queue_flags |= INITIALIZED;
  struct timeval now {};
  qv_timeofday(&now);
  // Microseconds since the negotiator started: 3 seconds and 250000 microseconds after the start
  // give 3250000. Subtracting the start time first keeps the number small enough for a double to
  // hold exactly.
  step_stamp = static_cast<double>(now.tv_sec - c->start_time()) * 1e6 + static_cast<double>(now.tv_usec);
  string jid = j->id();
  cm_job = c->jobpath.find(&jid);
  if (cm_job == nullptr) {
    string why;
    why.sprintf("job %s of step %s is not in the job path", jid.c_str(), id().c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
  // Must follow the look-up, as it needs cm_job; it also takes the job off the inactive queue.
  cm_job->job_new();
  if (user_rec) user_rec->steps_total++;
  if (group_rec) group_rec->steps_total++;
  step_seq = ++GlobalStepCnt;
  int cur = state();
  int next = cur;
  // A step received in one of these in-between states is moved to a definite one, for example
  // COMPLETE_PENDING back to RUNNING. Any other state stays, and setState is then not called at
  // all.
  switch (cur) {
    case STATE_PENDING: next = STATE_STARTING; break;
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING: next = STATE_RUNNING; break;
    case STATE_REMOVE_PENDING: next = STATE_REMOVED; break;
    case STATE_UNEXPANDED: next = STATE_IDLE; break;
    default: break;
  }
  if (next != cur) {
    // Read before setState, so that the log line shows the true chain of old, current and new
    // state.
    int prev = previousState();
    setState(next);
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", id().c_str(), step_state::name(prev),
             step_state::name(cur), step_state::name(next));
  }
  // The reasons a step waits are this negotiator's own: a received copy brings none.
  flags &= ~kReasonFlags;
  negotiatorFlags = 0;
  negotiatorMessage = string();
  // Comes after the reason flags are cleared, so the mark set here survives.
  if (dependency.length() > 0) {
    dprintfx(D_NEGOTIATE, "Step %s has dependency\n", id().c_str());
    flags |= UNRESOLVED_DEPENDENCY;
  }
  if (taskGeometry.length() > 0) {
    dprintfx(D_NEGOTIATE, "Step %s has task geometry %s\n", id().c_str(), taskGeometry.c_str());
    std::vector<int> counts;
    for (int i = 0; i < nodes.count(); i++) counts.push_back(nodes.at(i)->initiatorCount);
    // Lists the node indexes by falling initiator count, the lower index first among equals.
    // Counts of 2, 4 and 4 give the order 1, 2, 0. A node already taken is marked -1, which is
    // below any count of 0 or more.
    node_order.clear();
    for (size_t n = 0; n < counts.size(); n++) {
      size_t best = 0;
      for (size_t i = 1; i < counts.size(); i++)
        if (counts[i] > counts[best]) best = i;
      node_order.push_back(static_cast<int>(best));
      counts[best] = -1;
    }
  }
  // Kept relative to the negotiator's start, so a job queued 100 seconds before it gets -100. It
  // is set ahead of the calculation below, and fetch by name returns it for QDate.
  sysprio_vars[QDate] = q_date - static_cast<int>(c->start_time());
  sysprio_value = c->calculate_sysprio(this);
  // The queue value the schedd sent is kept as the previous one when the new value differs.
  if (sysprio_value != qSysprio) {
    prev_q_sysprio = qSysprio;
    qSysprio = sysprio_value;
  }
}

// As with jobs, a is the id text in a look-up and a step record while KeyIsRecord is active.
int step_id_compare(void* a, void* b) {
  if (KeyIsRecord::active()) return step_compare(a, b);
  return sign(strcmpx(static_cast<const string*>(a)->c_str(), static_cast<cmStep*>(b)->id().c_str()));
}

int step_compare(void* a, void* b) {
  if (a == b) return 0;
  return sign(strcmpx(static_cast<cmStep*>(a)->id().c_str(), static_cast<cmStep*>(b)->id().c_str()));
}

// Ordered steps come first, then steps of ordered users, then the higher qSysprio, the smaller
// order_key, the smaller step_seq and at last the id. Two steps at priority 50 with order keys
// 1000 and 900 put the second one first. Changing any of these fields while a step sits in a queue
// sorted this way would leave it in the wrong place.
int step_prio_compare(void* a, void* b) {
  auto* x = static_cast<cmStep*>(a);
  auto* y = static_cast<cmStep*>(b);
  if (x == y) return 0;
  const bool xo = (x->flags & cmStep::kOrderedFlag) != 0;
  const bool yo = (y->flags & cmStep::kOrderedFlag) != 0;
  if (xo != yo) return xo ? -1 : 1;
  // A step whose user record is not set counts as one of a user who is not ordered.
  const bool xu = x->user_rec != nullptr && (x->user_rec->flags & UserRec::ORDERED_USER) != 0;
  const bool yu = y->user_rec != nullptr && (y->user_rec->flags & UserRec::ORDERED_USER) != 0;
  if (xu != yu) return xu ? -1 : 1;
  if (x->qSysprio != y->qSysprio) return x->qSysprio > y->qSysprio ? -1 : 1;
  if (x->order_key != y->order_key) return x->order_key < y->order_key ? -1 : 1;
  if (x->step_seq != y->step_seq) return x->step_seq < y->step_seq ? -1 : 1;
  return step_compare(a, b);
}

// Here the user's own priority outranks the system priority. The latter is taken from
// sysprio_value, not from qSysprio as in step_prio_compare.
int step_uprio_compare(void* a, void* b) {
  auto* x = static_cast<cmStep*>(a);
  auto* y = static_cast<cmStep*>(b);
  if (x == y) return 0;
  const bool xo = (x->flags & cmStep::kOrderedFlag) != 0;
  const bool yo = (y->flags & cmStep::kOrderedFlag) != 0;
  if (xo != yo) return xo ? -1 : 1;
  if (x->userPriority != y->userPriority) return x->userPriority > y->userPriority ? -1 : 1;
  if (x->sysprio_value != y->sysprio_value) return x->sysprio_value > y->sysprio_value ? -1 : 1;
  // A step without a job counts as queued at time 0 and so sorts ahead of dated steps that are
  // otherwise equal.
  const int64_t xd = x->job() != nullptr ? x->job()->queueDate : 0;
  const int64_t yd = y->job() != nullptr ? y->job()->queueDate : 0;
  if (xd != yd) return xd < yd ? -1 : 1;
  return step_compare(a, b);
}

int step_preempted_prio_compare(void* a, void* b) { return step_prio_compare(a, b); }

// ---- small records ----------------------------------------------------------------------------

RejectedStepMach::RejectedStepMach(cmStep* step, const string& machine, time_t when)
    : step_(step), machine_(machine), when_(when) {
  // The entry holds its own reference, so the step stays alive for as long as the rejection is
  // remembered; the destructor gives it back.
  if (step_ != nullptr) step_->get_ref(QV_FUNC_NAME);
}

RejectedStepMach::~RejectedStepMach() {
  if (step_ != nullptr) step_->rel_ref(QV_FUNC_NAME);
}

// global_reservation_path is keyed by id text; enqueue and dequeue run under KeyIsRecord
// (record first), look-ups pass the id.
int reservation_id_compare(void* a, void* b) {
  const char* key =
      KeyIsRecord::active() ? static_cast<cmReservation*>(a)->id().c_str() : static_cast<const string*>(a)->c_str();
  // Whichever form the first argument has, the second is always a reservation record.
  return sign(strcmpx(key, static_cast<cmReservation*>(b)->id().c_str()));
}
// Records by start time, then by id.
int reservation_start_time_compare(void* a, void* b) {
  auto* x = static_cast<cmReservation*>(a);
  auto* y = static_cast<cmReservation*>(b);
  if (x->startTime() != y->startTime()) return x->startTime() < y->startTime() ? -1 : 1;
  // The id keeps a fixed order between reservations that start at the same moment; without it they
  // would compare as equal.
  return sign(strcmpx(x->id().c_str(), y->id().c_str()));
}
