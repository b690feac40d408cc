#include "cm/core/CmUserCmdSource.h"

#include <atomic>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmJobTerminate.h"
#include "cm/core/CmPrioCmd.h"
#include "cm/core/CmScanSteps.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/CmUnpreemptable.h"
#include "cm/core/cm.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/StepState.h"
#include "qvapi/thread/LockTrace.h"
#include "qvapi/transaction/Destinations.h"

namespace {

std::atomic<CmUserCmdSource*> g_installed{nullptr};

void collectStep(cmStep* step, void* out, void*) {
  step->get_ref(__PRETTY_FUNCTION__);
  static_cast<std::vector<Step*>*>(out)->push_back(step);
}

void notBuilt(const char* change, Step* step) {
  dprintfx(D_ALWAYS, "%s of step %s is not built\n", change, step->id().c_str());
}

}  // namespace

CmUserCmdSource& CmUserCmdSource::current() {
  CmUserCmdSource* s = g_installed.load();
  if (s != nullptr) return *s;
  if (cm* c = cm::thecm) return c->userCmdSource();
  // No negotiator object (unit tests of the commands alone): a source over nothing.
  static CmUserCmdNegotiator none(nullptr);
  return none;
}

void CmUserCmdSource::TEST_install(CmUserCmdSource* s) { g_installed.store(s); }

std::vector<Step*> CmUserCmdNegotiator::allSteps() {
  std::vector<Step*> out;
  if (cm_ == nullptr) return out;
  cm_->global_steppath.scan(&collectStep, &out, nullptr);
  return out;
}

Step* CmUserCmdNegotiator::findStep(const string& id) {
  if (cm_ == nullptr) return nullptr;
  string key(id);
  return cm_->global_steppath.find(&key);
}

bool CmUserCmdNegotiator::jobSteps(const string& id, std::vector<Step*>& out) {
  if (cm_ == nullptr) return false;
  string key(id);
  cmJob* job = cm_->jobpath.find(&key);
  if (job == nullptr) return false;
  job->rel_ref(__PRETTY_FUNCTION__);
  // The command asks its own check_step of each step it is given.
  ScanSteps everyStep;
  std::vector<cmStep*> steps;
  cm_->scan_steps(&steps, &key, &everyStep);
  out.insert(out.end(), steps.begin(), steps.end());
  return true;
}

bool CmUserCmdNegotiator::scheddSteps(const string& name, std::vector<Step*>& out) {
  if (cm_ == nullptr) return false;
  Machine* m = Machine::find_machine(name.c_str());
  if (m == nullptr) return false;
  ScanSteps everyStep;
  std::vector<cmStep*> steps;
  if (auto* schedd = dynamic_cast<cmMachine*>(m)) cm_->scan_steps(&steps, schedd, &everyStep);
  m->rel_ref(__PRETTY_FUNCTION__);
  out.insert(out.end(), steps.begin(), steps.end());
  return true;
}

std::vector<QvMachine*> CmUserCmdNegotiator::machines() {
  std::vector<QvMachine*> out;
  for (const string& name : Machine::machineNames()) {
    Machine* m = Machine::find_machine(name.c_str());
    if (m == nullptr) continue;
    if (QvMachine* q = dynamic_cast<QvMachine*>(m))
      out.push_back(q);
    else
      m->rel_ref(__PRETTY_FUNCTION__);
  }
  return out;
}

bool CmUserCmdNegotiator::isScheddMachine(const string& name) {
  Machine* m = Machine::find_machine(name.c_str());
  if (m == nullptr) return false;
  QvMachine* q = dynamic_cast<QvMachine*>(m);
  const bool schedd = q != nullptr && (q->scheddHost() != 0 || q->scheddState() == 0);
  m->rel_ref(__PRETTY_FUNCTION__);
  return schedd;
}

Context* CmUserCmdNegotiator::clusterRecord() { return QvConfig::this_cluster; }

std::vector<int64_t> CmUserCmdNegotiator::floatingAvailable() {
  std::vector<int64_t> out;
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster == nullptr || cm_ == nullptr) return out;
  // What the steps holding machines hold now, read as the negotiation cycle reads it.
  QvResourceList left;
  cm::QueuesHold hold(*cm_, QV_FUNC_NAME);
  floatingResourcesLeft(left, nullptr);
  hold.release();
  if (left.size() == 0) return out;
  for (const string& word : cluster->floating_resources()) {
    std::vector<ResourceSpec> spec;
    string error;
    if (parseResourceSpecs(word.c_str(), spec, error) != 1) {
      out.push_back(0);  // keeps the place of a word the query's readers skip as well
      continue;
    }
    const QvResource* r = left.find(spec[0].name);
    out.push_back(static_cast<int64_t>(r != nullptr ? r->availableNow(0) : spec[0].amount));
  }
  return out;
}

int CmUserCmdNegotiator::schedulerType() {
  return QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->sched_type() : SCHED_QV_DEFAULT;
}

// Unchecked by the thread-safety analysis: the queues lock is taken only when a negotiator
// object exists (unit tests run this without one), a conditional hold it cannot follow.
void CmUserCmdNegotiator::lockQueues(const char* who) NO_THREAD_SAFETY_ANALYSIS {
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", who);
  if (cm_ != nullptr) cm_->update_queues_lock.p();
  dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", who);
}

// Unchecked by the thread-safety analysis: the queues lock is taken only when a negotiator
// object exists (unit tests run this without one), a conditional hold it cannot follow.
void CmUserCmdNegotiator::unlockQueues(const char* who) NO_THREAD_SAFETY_ANALYSIS {
  if (cm_ != nullptr) cm_->update_queues_lock.v();
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
}

void CmUserCmdNegotiator::terminate(Step* step, const string& user) {
  auto* cs = dynamic_cast<cmStep*>(step);
  cm* c = cm_;
  if (cs == nullptr || c == nullptr) return notBuilt("terminate", step);
  // The step is Remove Pending until its schedd reports it removed (8); its machines stay
  // booked until then, and the orders still waiting for it are purged.
  cs->terminate(user, 0);
}
void CmUserCmdNegotiator::dequeue(Step* step) {
  auto* cs = dynamic_cast<cmStep*>(step);
  if (cs == nullptr || cm_ == nullptr) return notBuilt("dequeue_step", step);
  cm_->assertQueuesLocked();  // step changes run under lockQueues
  cm_->dequeue_step(cs);
  // The command may change the user's priority next, a key of the user x class queue.
  cm_->leave_user_queue(cs);
}
void CmUserCmdNegotiator::requeue(Step* step) {
  auto* cs = dynamic_cast<cmStep*>(step);
  if (cs == nullptr || cm_ == nullptr) return notBuilt("enqueue_step", step);
  cm_->assertQueuesLocked();  // step changes run under lockQueues
  cm_->enter_user_queue(cs);
  cm_->add_step_queue(cs);
}
// Puts the step back into its user x class queue under its new values; requeue files it by
// its state.
void CmUserCmdNegotiator::replace(Step* step) {
  auto* cs = dynamic_cast<cmStep*>(step);
  if (cs == nullptr || cm_ == nullptr) return;
  cm_->assertQueuesLocked();  // step changes run under lockQueues
  cm_->enter_user_queue(cs);
}
void CmUserCmdNegotiator::sendJobFlags(Step* step) {
  auto* s = dynamic_cast<cmStep*>(step);
  if (s == nullptr || s->schedd_machine == nullptr) {
    dprintfx(D_ALWAYS, "JobFlagsCommand: step %s has no schedd machine; the order is not sent\n", step->id().c_str());
    return;
  }
  queueSchedd(s->schedd_machine, new JobFlagsCommand(s));
}
void CmUserCmdNegotiator::sendJobPrio(Step* step) {
  auto* s = dynamic_cast<cmStep*>(step);
  if (s != nullptr && s->schedd_machine != nullptr) queueSchedd(s->schedd_machine, new JobPrioCommand(s));
}
void CmUserCmdNegotiator::sendNotRun(Step* step) {
  auto* s = dynamic_cast<cmStep*>(step);
  if (s == nullptr || cm_ == nullptr) return notBuilt("JobNotRunCommand", step);
  cm_->send_not_run(s);
}

std::vector<Step*> CmUserCmdSource::userSteps(const string&) { return {}; }
bool CmUserCmdSource::userOrdered(const string&) { return false; }
void CmUserCmdSource::setUserOrdered(const string&, bool) {}
void CmUserCmdSource::leaveClassQueues(Step*) {}

std::vector<Step*> CmUserCmdNegotiator::userSteps(const string& user) {
  std::vector<Step*> out;
  if (cm_ == nullptr) return out;
  cm_->assertQueuesLocked();  // the accounting records change under lockQueues
  UserRec* rec = cm_->do_get_user(user.c_str());
  ScanSteps everyStep;
  std::vector<cmStep*> steps;
  cm_->scan_steps(&steps, rec, &everyStep);
  out.insert(out.end(), steps.begin(), steps.end());
  return out;
}
bool CmUserCmdNegotiator::userOrdered(const string& user) {
  if (cm_ == nullptr) return false;
  cm_->assertQueuesLocked();
  return (cm_->do_get_user(user.c_str())->flags & UserRec::ORDERED_USER) != 0;
}
void CmUserCmdNegotiator::setUserOrdered(const string& user, bool on) {
  if (cm_ == nullptr) return;
  cm_->assertQueuesLocked();
  UserRec* rec = cm_->do_get_user(user.c_str());
  if (on)
    rec->flags |= UserRec::ORDERED_USER;
  else
    rec->flags &= ~static_cast<unsigned>(UserRec::ORDERED_USER);
}
void CmUserCmdNegotiator::leaveClassQueues(Step* step) {
  auto* cs = dynamic_cast<cmStep*>(step);
  if (cs == nullptr || cm_ == nullptr) return;
  cm_->assertQueuesLocked();
  cm_->leave_user_queue(cs);
}

void CmUserCmdNegotiator::wantCycle() {
  if (cm_ != nullptr) cm_->cycle_wanted.store(1);
}

void CmUserCmdNegotiator::tapCycle() {
  if (cm_ != nullptr) cm_->tapNegotiatorThread();
}

void CmUserCmdSource::sendModify(Step* step, QvModifyParms*) {
  dprintfx(D_ALWAYS, "The modify order of step %s has no schedd to go to\n", step->id().c_str());
}
bool CmUserCmdSource::classAdmitsUser(const string& user, const string& cls) {
  return QvCluster::parse_user_in_class(user.c_str(), cls.c_str()) != 0;
}
bool CmUserCmdSource::classAdmitsGroup(const string& group, const string& cls) {
  return QvCluster::parse_group_in_class(group.c_str(), cls.c_str()) != 0;
}
void CmUserCmdSource::rebindClass(Step*) {}
bool CmUserCmdSource::overlapsReservation(Step*, int) { return false; }
int CmUserCmdSource::leaveWallClockQueue(Step*, int) { return 0; }
void CmUserCmdSource::enterWallClockQueue(Step*, int) {}
void CmUserCmdSource::factorChanged(Step*, int) {}
void CmUserCmdSource::stepModified(Step*) {}

// Whether the step, running on its machines until its expected end plus secs, would meet a
// reservation other than its own that is not shared. Called under the queues lock; each
// machine's lock is taken in turn.
bool CmUserCmdNegotiator::overlapsReservation(Step* step, int secs) {
  auto* s = dynamic_cast<cmStep*>(step);
  return s != nullptr && s->overlapWithReservation(secs);
}

void CmUserCmdNegotiator::factorChanged(Step* step, int before) {
  auto* s = dynamic_cast<cmStep*>(step);
  if (s == nullptr) return;
  if (before == Step::UNPREEMPTABLE_FACTOR)
    give_up_unpreemptable(s);
  else if (s->executionFactor == Step::UNPREEMPTABLE_FACTOR)
    make_unpreemptable(s);
  else
    rewrite_factor_cells(s);
}

void CmUserCmdNegotiator::stepModified(Step* step) {
  auto* s = dynamic_cast<cmStep*>(step);
  cm* c = cm_;
  if (s == nullptr || c == nullptr || s->state() != STATE_IDLE) return;
  // Its run classes were scanned before the change: stamped now, they look at it again.
  s->step_stamp = c->stepStampNow();
  if (s->class_rec != nullptr) s->class_rec->flags |= ClassRec::RESCAN;
}

void CmUserCmdNegotiator::sendModify(Step* step, QvModifyParms* parms) {
  auto* s = dynamic_cast<cmStep*>(step);
  if (s == nullptr || s->schedd_machine == nullptr) return CmUserCmdSource::sendModify(step, parms);
  queueSchedd(s->schedd_machine, new ModifyJobOutboundTransaction(parms));
}
void CmUserCmdNegotiator::rebindClass(Step* step) {
  auto* cs = dynamic_cast<cmStep*>(step);
  cm* c = cm_;
  if (cs == nullptr || c == nullptr) return;
  c->assertQueuesLocked();
  cs->class_rec = c->do_get_class(cs->className().c_str());
  if (cs->class_rec == nullptr) return;
  if (cs->user_rec != nullptr) cs->user_class_rec = cs->user_rec->get_uclass(cs->class_rec);
  if (cs->group_rec != nullptr) cs->group_class_rec = cs->group_rec->get_gclass(cs->class_rec);
  // The class record keeps the stanza's priority (the "default" stanza's, or the built-in
  // value, when the class has none).
  cs->classSysprio = cs->class_rec->priority;
  const int prio = c->calculate_sysprio(cs);
  if (prio != cs->qSysprio) {
    cs->prev_q_sysprio = cs->qSysprio;
    cs->qSysprio = prio;
  }
  cs->sysprio_value = prio;
}
int CmUserCmdNegotiator::leaveWallClockQueue(Step* step, int hard) {
  auto* cs = dynamic_cast<cmStep*>(step);
  if (cs == nullptr || cm_ == nullptr) return 0;
  return hard ? cm_->wallClockHardQueue.dequeue(cs) : cm_->wallClockSoftQueue.dequeue(cs);
}
void CmUserCmdNegotiator::enterWallClockQueue(Step* step, int hard) {
  auto* cs = dynamic_cast<cmStep*>(step);
  if (cs == nullptr || cm_ == nullptr) return;
  if (hard)
    cm_->wallClockHardQueue.enqueue(cs);
  else
    cm_->wallClockSoftQueue.enqueue(cs);
}
