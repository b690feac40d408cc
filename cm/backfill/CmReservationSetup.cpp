#include "cm/backfill/CmReservationSetup.h"

#include <algorithm>

#include "cm/backfill/Hard.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmStep.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

namespace {

const char* const kCollection = "JobStartPreemptCollection";
const char* const kSteps = "global_steppath";

bool switchOn() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return false;
  const bool on = set->fileBool("RESERVATION_SETUP_PREEMPTION");
  set->rel_ref("preempt_for_reservation_setup");
  return on;
}

int defaultMethod() {
  const QvCluster* cluster = QvConfig::this_cluster;
  return cluster != nullptr ? cluster->default_preempt_method() : PREEMPT_SUSPEND;
}

// The walks run under "Update Queues", which keeps the steps and the collection still; the
// paths' own locks are taken by their scans.
void traceWalk(const char* what) {
  dprintfx(D_LOCKING, "LOCK: (%s) walking %s under Update Queues\n", "preempt_for_reservation_setup", what);
}

// The collection of the backfill scheduler, made when no search has made it yet.
JobStartPreemptCollection* collection(cm* c) {
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  if (coll->scheduler == nullptr && c != nullptr && c->scheduler() != nullptr &&
      c->scheduler()->kind() == Scheduler::BACKFILL)
    coll->scheduler = static_cast<Hard*>(c->scheduler());
  return coll;
}

// Orders the preemption of a running or pending step with the reservation as its preemptor, so
// that a suspended step counts as preempted by the system and resumes by itself later. A step
// whose start or resume is on its way waits on the collection's to-be-preempted list instead.
void orderPreemption(JobStartPreemptCollection* coll, cmStep* v, const string& resId, int method) {
  const int state = v->state();
  const int bf = method == PREEMPT_SUSPEND ? BF_SUSPEND : BF_TERMINATE;
  if (state == STATE_STARTING || state == STATE_RESUME_PENDING) {
    coll->preemptStep(v, resId, method, bf);
    return;
  }
  v->preemptingStepId = resId;
  const char* const requester = "Qorvane";
  switch (method) {
    case PREEMPT_SUSPEND: v->preempt_nohold(); break;
    case PREEMPT_VACATE: v->terminate(requester, 1); break;
    case PREEMPT_REMOVE: v->terminate(requester, 0); break;
    case PREEMPT_SYSTEM_HOLD: v->terminate(requester, 3); break;
    case PREEMPT_USER_HOLD: v->terminate(requester, 2); break;
    default: break;
  }
  dprintfx(D_RESERVATION, "RES: Step %s preempted for reservation %s, state now %s.\n", v->id().c_str(), resId.c_str(),
           step_state::name(v->state()));
}

bool boundToAReservation(cmStep* s) {
  cmReservation* r = s->getReservation();
  if (r == nullptr) return false;
  r->rel_ref("preempt_for_reservation_setup");
  return true;
}

}  // namespace

bool setupPreemptionCandidate(cmStep* s, int method, bool toBePreempted, const std::vector<string>& machines) {
  const int state = s->state();
  if ((state == STATE_STARTING || state == STATE_RESUME_PENDING) && toBePreempted) return false;
  if (state != STATE_PENDING && state != STATE_STARTING && state != STATE_RUNNING && state != STATE_RESUME_PENDING)
    return false;
  if (s->preemptable == 0 || boundToAReservation(s)) return false;
  if (method == PREEMPT_SUSPEND && !s->suspendable()) return false;
  for (const cmMachine* m : s->run_mach)
    if (m != nullptr && std::find(machines.begin(), machines.end(), m->name()) != machines.end()) return true;
  return false;
}

// The setup queue's process holds "Update Queues" for the whole state change.
SetupPreemption preempt_for_reservation_setup(cmReservation* r) {
  SetupPreemption out;
  cm* c = cm::thecm;
  out.method = defaultMethod();
  out.enabled = switchOn();
  JobStartPreemptCollection* coll = collection(c);
  if (!out.enabled || c == nullptr) return out;

  r->readLock(QV_FUNC_NAME);
  const std::vector<string> reserved = r->reservedNodes();
  const string resId = r->id();
  std::vector<cmMachine*> held;
  r->resnodespath.scan(
      [](cmMachine* m, void* o, void*) {
        m->get_ref("preempt_for_reservation_setup");
        static_cast<std::vector<cmMachine*>*>(o)->push_back(m);
      },
      &held, nullptr);
  r->unlock(QV_FUNC_NAME);
  std::vector<string> heldNames;
  for (cmMachine* m : held) heldNames.push_back(m->name());

  // a. The steps on the reserved machines, each examined under its read lock.
  traceWalk(kSteps);
  std::vector<cmStep*> all;
  c->global_steppath.scan(
      [](cmStep* s, void* o, void*) {
        s->get_ref("preempt_for_reservation_setup");
        static_cast<std::vector<cmStep*>*>(o)->push_back(s);
      },
      &all, nullptr);
  std::vector<cmStep*> victims;
  for (cmStep* s : all) {
    Step::readLock(s, QV_FUNC_NAME);
    const bool take = setupPreemptionCandidate(s, out.method, coll->findToBePreemptedStep(s), heldNames);
    if (take)
      dprintfx(D_RESERVATION, "RES: Step %s in state %s will be preempted.\n", s->id().c_str(),
               step_state::name(s->state()));
    Step::unlock(s, QV_FUNC_NAME);
    if (take)
      victims.push_back(s);
    else
      s->rel_ref("preempt_for_reservation_setup");
  }

  // b. The parked steps whose placement holds a reserved machine, each once.
  traceWalk(kCollection);
  std::vector<cmStep*> parked;
  for (cmMachine* m : held) {
    if (std::find(reserved.begin(), reserved.end(), m->name()) == reserved.end()) continue;
    for (const cmStep* p : coll->startingOn(m)) {
      auto* s = const_cast<cmStep*>(p);
      if (std::find(parked.begin(), parked.end(), s) != parked.end()) continue;
      if (s->preemptable == 0 || boundToAReservation(s)) continue;
      s->get_ref("preempt_for_reservation_setup");
      dprintfx(D_RESERVATION, "RES: Step %s on JobStartPreemptCollection will be preempted.\n", s->id().c_str());
      parked.push_back(s);
    }
  }

  // c. The orders, in the order found.
  for (cmStep* s : victims) {
    Step::writeLock(s, QV_FUNC_NAME);
    orderPreemption(coll, s, resId, out.method);
    Step::unlock(s, QV_FUNC_NAME);
    out.preempted.push_back(s->id());
    s->rel_ref("preempt_for_reservation_setup");
  }
  for (cmStep* s : parked) {
    // The collection gives the booking back and preempts a parked step that started already.
    coll->preemptStartingCMStep(s);
    out.parkedDropped.push_back(s->id());
    s->rel_ref("preempt_for_reservation_setup");
  }
  for (cmMachine* m : held) m->rel_ref("preempt_for_reservation_setup");
  if (!out.preempted.empty() || !out.parkedDropped.empty()) c->cycle_wanted.store(1);
  return out;
}
