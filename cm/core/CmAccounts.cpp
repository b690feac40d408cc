// The process object's accounting tables, machine numbering and SYSPRIO.
#include <functional>
#include <vector>

#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/model/StepState.h"
#include "qvapi/thread/LockTrace.h"

// Keeps the tables of user, group and class records and works out each step's SYSPRIO from their
// counts and priorities. A record is made on first request, holds one reference for its table and
// is reread in place at reconfiguration, so pointers to it stay good until releaseAccounts drops
// that reference. When a reread limit may let more steps run, the waiting steps get a fresh stamp
// and their class the RESCAN flag. The rebalance recomputes SYSPRIO and moves a step through its
// ordered queues only when the value changed. Machine numbering stands apart, under its own lock.
int cm::numberMachine(cmMachine* machine) {
  qv_lock_write(machine_number_lock, "MachineNumber", "cmMachine constructor");
  // Numbers only go up here, so a later machine does not take over a number given up in
  // forgetMachine. With number 4 and a vector of size 4, the vector grows to 5 before the slot is
  // filled.
  int index = machine_number_++;
  if (static_cast<int>(machines_by_index.size()) <= index) machines_by_index.resize(static_cast<size_t>(index) + 1);
  machines_by_index[static_cast<size_t>(index)] = machine;
  qv_lock_release(machine_number_lock, "MachineNumber", "cmMachine constructor");
  return index;
}

void cm::forgetMachine(cmMachine* machine) {
  qv_lock_write(machine_number_lock, "MachineNumber", "cmMachine destructor");
  int i = machine->machine_index;
  // The slot is cleared only if it still points at this machine. It is nulled, not erased, because
  // erasing would shift the index of every later machine; code walking machines_by_index must
  // therefore expect nulls.
  if (i >= 0 && i < static_cast<int>(machines_by_index.size()) && machines_by_index[static_cast<size_t>(i)] == machine)
    machines_by_index[static_cast<size_t>(i)] = nullptr;
  qv_lock_release(machine_number_lock, "MachineNumber", "cmMachine destructor");
}

namespace {
// Finds the record for a name or makes it, with a null name sharing the record of the empty name.
// The caller gets the table's pointer with no reference added for it.
template <class R>
R* findOrMake(std::map<std::string, R*>& table, const char* name) {
  std::string key = name != nullptr ? name : "";
  auto it = table.find(key);
  if (it != table.end()) return it->second;
  R* r = new R(key.c_str());
  // This reference belongs to the table; releaseAccounts gives it back under the same label.
  r->get_ref("cm accounting table");
  table.emplace(key, r);
  return r;
}
}  // namespace

UserRec* cm::do_get_user(const char* name) { return findOrMake(users_, name); }
GroupRec* cm::do_get_group(const char* name) { return findOrMake(groups_, name); }
ClassRec* cm::do_get_class(const char* name) {
  std::string key = name != nullptr ? name : "";
  // A known class returns before its rules are read. Without this, two classes whose preempt rules
  // name each other would keep rereading one another without end.
  if (auto it = classes_.find(key); it != classes_.end()) return it->second;
  ClassRec* c = findOrMake(classes_, name);
  // The record is in the table before its rules are read, so a rule that names its own class
  // or a class naming it back finds it instead of making another.
  readClassRules(c);
  return c;
}

// Looks up without making a record, so a start rule naming an unknown class adds nothing to the
// table.
ClassRec* cm::do_find_class(const char* name) {
  auto it = classes_.find(name != nullptr ? name : "");
  return it != classes_.end() ? it->second : nullptr;
}

namespace {
// Copies the pointers in name order without taking references, so the result is usable only while
// the table keeps its records.
template <class Rec>
std::vector<Rec*> recordsOf(const std::map<std::string, Rec*>& table) {
  std::vector<Rec*> out;
  out.reserve(table.size());
  for (const auto& entry : table) out.push_back(entry.second);
  return out;
}
}  // namespace

std::vector<UserRec*> cm::userRecords() const { return recordsOf(users_); }
std::vector<GroupRec*> cm::groupRecords() const { return recordsOf(groups_); }
std::vector<ClassRec*> cm::classRecords() const { return recordsOf(classes_); }

void cm::readClassRules(ClassRec* c) {
  // The preempt rule goes first because its lookup can add classes, each reading its own rules in
  // turn. A class added that way is then found by the start rule's lookup, which adds none.
  c->readPreemptClass([this](const char* n) { return do_get_class(n); });
  c->readStartClass([this](const char* n) { return do_find_class(n); });
}

// Sets RESCAN even when the class has no idle step, then gives each of its idle steps a new stamp.
void cm::rescan_class(ClassRec* c) {
  c->flags |= ClassRec::RESCAN;
  std::vector<cmStep*> mine;
  idle_steps.scan(
      [](cmStep* s, void* out, void* cls) {
        if (s->class_rec != cls) return;
        s->get_ref("void ClassRec::rescan_class()");
        static_cast<std::vector<cmStep*>*>(out)->push_back(s);
      },
      &mine, c);
  // Stamping waits until the scan is over, so no step lock is taken inside the scan callback. The
  // reference taken there keeps the step alive until here and is dropped only after the unlock,
  // since it may be the last.
  for (cmStep* s : mine) {
    Step::writeLock(s, "void ClassRec::rescan_class()");
    s->step_stamp = stepStampNow();
    Step::unlock(s, "void ClassRec::rescan_class()");
    s->rel_ref("void ClassRec::rescan_class()");
  }
}

// Microseconds counted from start_time_, which is in whole seconds: 3 seconds later with tv_usec
// 250000 gives 3250000.
double cm::stepStampNow() const {
  struct timeval now {};
  qv_timeofday(&now);
  return static_cast<double>(now.tv_sec - start_time_) * 1e6 + static_cast<double>(now.tv_usec);
}

// The maps are cleared after the references are dropped, so no table entry is left pointing at a
// record that may be gone.
void cm::releaseAccounts() {
  for (auto& [k, r] : users_) r->rel_ref("cm accounting table");
  for (auto& [k, r] : groups_) r->rel_ref("cm accounting table");
  for (auto& [k, r] : classes_) r->rel_ref("cm accounting table");
  users_.clear();
  groups_.clear();
  classes_.clear();
}

namespace {

// A running limit that changed so that more may run: the owner's waiting steps deserve
// another look.
bool runningLimitFreed(int before, int now, int running) {
  // A limit going from 5 to 8 with 5 running gives true, and from 5 to 3 with 5 running gives
  // false. A lowered limit can still count: 5 to 4 with 2 running is true. A negative limit means
  // none, so a negative earlier value gives false.
  return before >= 0 && now != before && (now < 0 || running < now);
}

}  // namespace

void cm::set_rescan_on(cmStep* step, cmStep* skip) {
  if (step == nullptr) qvexcept("Invalid entry to set_rescan_on (null step).", __FILE__, __LINE__);
  // Returns before locking, so the skipped step's lock is not touched.
  if (step == skip) return;
  Step::writeLock(step, QV_FUNC_NAME);
  // The state is read under the step's write lock, so the test and the stamp belong together; a
  // step in another state is left as it is.
  if (step->state() == STATE_IDLE) {
    dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", step->id().c_str());
    step->step_stamp = stepStampNow();
    if (step->class_rec != nullptr) step->class_rec->flags |= ClassRec::RESCAN;
  }
  Step::unlock(step, QV_FUNC_NAME);
}

void cm::rescan_steps_where(const std::function<bool(cmStep*)>& which) {
  for (cmStep* s : stepsOf(nullptr)) {
    if (which(s)) set_rescan_on(s, nullptr);
    // Each step from stepsOf carries a reference to give back, including those the filter turns
    // down.
    s->rel_ref(QV_FUNC_NAME);
  }
}

void cm::reconfigAccounts() {
  for (auto& [k, r] : users_) {
    // Saved first because reconfig overwrites the limit in the record.
    const int before = r->max_steps_running;
    r->reconfig();
    dprintfx(D_FULLDEBUG,
             "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
             "max_total_tasks=%d\n",
             r->name.c_str(), r->max_steps_queued, r->max_steps_idle, r->max_steps_running, r->max_total_tasks);
    for (auto& [cn, a] : r->uclasses) {
      a->initialize(r);
      dprintfx(D_FULLDEBUG,
               "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
               "max_steps_running=%d, max_total_tasks=%d\n",
               r->name.c_str(), a->className().c_str(), a->max_steps_queued, a->max_steps_idle, a->max_steps_running,
               a->max_total_tasks);
    }
    if (runningLimitFreed(before, r->max_steps_running, r->steps_running)) {
      dprintfx(D_NEGOTIATE, "Rescanning all steps for user %s\n", r->name.c_str());
      // A plain copy for the lambda, since capturing a structured binding such as r is not allowed
      // before C++20.
      UserRec* u = r;
      rescan_steps_where([u](cmStep* s) { return s->user_rec == u; });
    }
  }
  for (auto& [k, r] : groups_) {
    const int before = r->max_steps_running;
    r->reconfig();
    dprintfx(D_FULLDEBUG,
             "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
             "max_total_tasks=%d\n",
             r->name.c_str(), r->max_steps_queued, r->max_steps_idle, r->max_steps_running, r->max_total_tasks);
    if (runningLimitFreed(before, r->max_steps_running, r->steps_running)) {
      dprintfx(D_NEGOTIATE, "Rescanning all steps for group %s\n", r->name.c_str());
      GroupRec* g = r;
      rescan_steps_where([g](cmStep* s) { return s->group_rec == g; });
    }
  }
  // Classes: new limits and rules; a changed master-node setting makes the class's idle steps
  // worth another look. (The rules may add classes to the table: walk a copy.)
  std::vector<ClassRec*> classes;
  for (auto& [k, r] : classes_) classes.push_back(r);
  for (ClassRec* r : classes) {
    r->reconfig();
    dprintfx(D_FULLDEBUG, "ClassRec::reconfig:: class name = %s\n", r->name.c_str());
    dprintfx(D_FULLDEBUG, "Classrec::reconfig %s, max_total_tasks = %d\n", r->name.c_str(), r->max_total_tasks);
    readClassRules(r);
    const bool master = r->stanzaMasterNode();
    // The flag still holds the setting in force until now, so a change in either direction causes
    // one rescan and an unchanged stanza causes none.
    if (master != ((r->flags & ClassRec::MASTER_NODE) != 0)) {
      rescan_class(r);
      if (master)
        r->flags |= ClassRec::MASTER_NODE;
      else
        r->flags &= ~ClassRec::MASTER_NODE;
    }
  }
}

// Fills the step's variables, then evaluates the SYSPRIO expression with the step as its context.
// It writes to the step, so the caller must hold the step's write lock, as rebalance_sysprio does.
// A fixed SYSPRIO returns before any variable is touched; a null step or a missing expression
// gives 0.
int cm::calculate_sysprio(cmStep* step) {
  if (step == nullptr) return 0;
  if (step->flags & Step::SYSPRIO_FIXED) return step->sysprio_value;
  if (step->user_rec != nullptr) {
    // The queued variable is fed from steps_idle, not from steps_queued. A step without a user
    // record keeps the values it had.
    step->sysprio_vars[cmStep::UserQueuedJobs] = step->user_rec->steps_idle;
    step->sysprio_vars[cmStep::UserRunningJobs] = step->user_rec->steps_running;
    step->sysprio_vars[cmStep::UserTotalJobs] = step->user_rec->steps_total;
  }
  if (step->group_rec != nullptr) {
    step->sysprio_vars[cmStep::GroupQueuedJobs] = step->group_rec->steps_idle;
    step->sysprio_vars[cmStep::GroupRunningJobs] = step->group_rec->steps_running;
    step->sysprio_vars[cmStep::GroupTotalJobs] = step->group_rec->steps_total;
  }
  // The share variables: only while fair share is in force (backfill, on) and a share is
  // worth something; otherwise they stay 0.
  for (int v : {cmStep::UserTotalShares, cmStep::UserUsedShares, cmStep::GroupTotalShares, cmStep::GroupUsedShares})
    step->sysprio_vars[v] = 0;
  if (FairShare::isOn.load() && scheduler_ != nullptr && scheduler_->kind() == Scheduler::BACKFILL &&
      cmFairShare::cpu_per_share.load() > 0 && fair_share_table_ != nullptr) {
    const string user = step->owner();
    const string group = step->groupName();
    step->sysprio_vars[cmStep::UserTotalShares] = cmFairShare::configuredShares(user, FairShare::USER);
    step->sysprio_vars[cmStep::UserUsedShares] =
        fair_share_table_->get_used_shares(FairShare::formKey(user, FairShare::USER));
    step->sysprio_vars[cmStep::GroupTotalShares] = cmFairShare::configuredShares(group, FairShare::GROUP);
    step->sysprio_vars[cmStep::GroupUsedShares] =
        fair_share_table_->get_used_shares(FairShare::formKey(group, FairShare::GROUP));
    const string userKey = FairShare::formKey(user, FairShare::USER);
    const string groupKey = FairShare::formKey(group, FairShare::GROUP);
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d; %s: total_shares = %d, used_shares = "
             "%d\n",
             "void cmStep::get_fair_share_values()", step->id().c_str(), userKey.c_str(),
             step->sysprio_vars[cmStep::UserTotalShares], step->sysprio_vars[cmStep::UserUsedShares], groupKey.c_str(),
             step->sysprio_vars[cmStep::GroupTotalShares], step->sysprio_vars[cmStep::GroupUsedShares]);
  }
  // Set before the evaluation, which works on the step itself. A missing record counts as priority
  // 0.
  step->userSysprio = step->user_rec ? step->user_rec->priority : 0;
  step->groupSysprio = step->group_rec ? step->group_rec->priority : 0;
  step->classSysprio = step->class_rec ? step->class_rec->priority : 0;
  if (sysprio_ == nullptr) return 0;
  ContextExpr ctx(step);
  int value = 0;
  // A nonzero return is a failure and gives 0, so a rebalance would move a step from 50 to 0 and
  // not keep its 50.
  if (evaluate_int(sysprio_, &value, &ctx) != 0) {
    dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", step->id().c_str());
    return 0;
  }
  return value;
}

namespace {

// Steps whose SYSPRIO a rebalance leaves alone: those on machines or finished.
bool rebalanceSkips(int state) {
  switch (state) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_NOTRUN:
    case STATE_TERMINATED: return true;
    // States not listed, such as STATE_IDLE, get their SYSPRIO recomputed.
    default: return false;
  }
}

}  // namespace

void cm::rebalance_sysprio() {
  // One pass under "Update Queues": computing SYSPRIO writes the step's variables, which the
  // queues lock guards, so collecting and refiling are not split across the lock.
  cm::QueuesHold hold(*this, "Rebalance::IntervalAction");
  for (cmStep* s : stepsOf(nullptr)) {
    if (!rebalanceSkips(s->state())) {
      Step::writeLock(s, "Rebalance::process_step");
      const int now = calculate_sysprio(s);
      if (now != s->sysprio_value) {
        dprintfx(D_FULLDEBUG, "Sysprio of step %s has changed from %d to %d\n", s->id().c_str(), s->sysprio_value, now);
        // Out under the old key, in under the new one.
        dequeue_step(s);
        // The user x class queue is ordered by the SYSPRIO value too.
        // So is the group x class queue, by the queue SYSPRIO.
        AuxClassRec* uc = (s->queue_flags & cmStep::COUNTED_QUEUED) ? s->user_class_rec : nullptr;
        AuxClassRec* gc = (s->queue_flags & cmStep::COUNTED_QUEUED) ? s->group_class_rec : nullptr;
        // Remembers whether the step really was in the queue, so it goes back only where it was
        // taken out. Both removals must come before the key fields below change, or the ordered
        // search would look in the wrong place.
        const bool inUserQueue = uc != nullptr && uc->user_class_queue.dequeue(s) == 1;
        const bool inGroupQueue = gc != nullptr && gc->user_class_queue.dequeue(s) == 1;
        s->prev_q_sysprio = s->qSysprio;
        s->qSysprio = now;
        s->sysprio_value = now;
        if (inUserQueue) uc->user_class_queue.enqueue(s, nullptr);
        if (inGroupQueue) gc->user_class_queue.enqueue(s, nullptr);
        // Comes after the new values are stored, so the step is filed by them.
        add_step_queue(s);
        dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", s->id().c_str(), now);
      }
      Step::unlock(s, "Rebalance::process_step");
    }
    // Skipped and unchanged steps give back their reference here too, after the step lock is
    // released.
    s->rel_ref(QV_FUNC_NAME);
  }
}
