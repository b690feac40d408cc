// The backfill cycle (Hard::do_dispatching), its passes and the decision for one step.
//
// A cycle holds serverpath and "Update Queues" for writing over its phases. Each pass reads
// its queue's next step under the queue's own lock before deciding on the current one, so a
// step that leaves the queue (started, say) does not lose the walk; a step the pass cannot
// find again ends the pass.
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/core/CmAccounting.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/MachinePaths.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "cm/core/StepSuspendability.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

string calendar(time_t t) {
  char buf[64] = {0};
  if (ctime_r(&t, buf) == nullptr) return string("\n");
  return string(buf);
}

int cycleTimeLimit() {
  const QvCluster* c = QvConfig::this_cluster;
  return c != nullptr ? c->negotiator_cycle_time_limit() : 0;
}

// "Update Queues" for writing over the cycle's phases. The server path keeps its own lock,
// taken by each walk of it (the machines' moves on the path after a start take it too).
class SCOPED_CAPABILITY CycleLocks {
 public:
  explicit CycleLocks(cm& c) ACQUIRE(c.queuesLock()) : c_(c) { c_.lockQueues("do_dispatching"); }
  ~CycleLocks() RELEASE() { c_.unlockQueues("do_dispatching"); }
  CycleLocks(const CycleLocks&) = delete;
  CycleLocks& operator=(const CycleLocks&) = delete;

 private:
  cm& c_;
};

}  // namespace

bool Hard::do_dispatching_time_is_up(long deadline, const char* queueName) {
  if (deadline == 0) return false;
  if (qv_time() <= deadline) return false;
  dprintfx(D_ALWAYS,
           "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle without examing steps in the "
           "%s queue.\n",
           cycleTimeLimit(), queueName);
  return true;
}

void Hard::do_dispatching() {
  cm* c = cm::thecm;
  if (c == nullptr) return;
  if (JobStartPreemptCollection::me == nullptr) {
    JobStartPreemptCollection::me = new JobStartPreemptCollection();
    JobStartPreemptCollection::me->scheduler = this;
  }
  dprintfx(D_NEGOTIATE, "Enter Hard::do_dispatching\n");
  const time_t start = qv_time();
  const double startStamp = c->stepStampNow();
  long deadline = 0;
  const int limit = cycleTimeLimit();
  if (limit > 0) {
    dprintfx(D_NEGOTIATE, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
    deadline = static_cast<long>(start) + limit;
  }
  {
    CycleLocks locks(*c);
    judge_returned_machines(*c);
    cycle_.begin(start);
    // Every counter's spaces start equal to its real amount.
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c, 0);
    top_dog_booking_.clear();
    top_dog_floating_.clear();
    top_dog_id_ = string();
    top_dog_limits_.clear();
    top_dog_class_ = string();
    top_dog_alone_ = false;
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching();\n");
    int freeMachines = 0, domains = numDomains();
    initializeResources(freeMachines, domains);
    // The space reckoning books a Gridframe step's partition with its machines.
    PreemptResourcesTracker::setGridframeMachine(gf_.enabled ? gf_.machine : nullptr, gf_.machineLock);
    computeStepPreemptDependencies();
    const int preempted = c->systempreemptedpath.count();
    dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", preempted);

    // Parked steps whose preemptions are done start first; those that waited too long go.
    JobStartPreemptCollection::me->removeStuckStartingCMSteps();
    JobStartPreemptCollection::me->removePreemptSuccessCMSteps();
    // Phase 1: the steps the system preempted.
    cmStep* top_dog = nullptr;
    if (!do_dispatching_time_is_up(deadline, "preempted steps"))
      do_dispatching(c->systempreemptedpath, top_dog, deadline);
    const bool phase1TopDog = top_dog != nullptr;
    // Phase 2: the active reservations' waiting steps, each placed on its reservation's
    // machines; an idle REMOVE_ON_IDLE reservation is cancelled and a SHARED one that has
    // nothing left to schedule is opened to other work.
    const bool freed = dispatchReservations(top_dog, phase1TopDog, deadline);
    // Phase 3: what a reservation gave back may let preempted steps resume.
    if (freed && preempted > 0 && !do_dispatching_time_is_up(deadline, "preempted steps (2)")) {
      dprintfx(D_NEGOTIATE, "BF PR: reserved resources have been freed - reconsidering preempted steps.\n");
      dprintfx(D_NEGOTIATE, "BF PR: total preempted job steps = %d\n", preempted);
      top_dog = nullptr;
      do_dispatching(c->systempreemptedpath, top_dog, deadline);
    }
    // Phase 4: the global wait queue (idle steps not bound to a reservation).
    if (!do_dispatching_time_is_up(deadline, "global wait")) {
      if (!phase1TopDog) top_dog = nullptr;
      // With partition reuse the reusable partitions count free while the pass places steps.
      dispatchWithReusablePartitions(c->globalwaitpath, [&]() {
        dprintfx(D_NEGOTIATE, "Calling do_dispatching for globalwaitpath.\n");
        do_dispatching(c->globalwaitpath, top_dog, deadline);
      });
    }

    // Immediate steps that found no machine are turned back to their schedd.
    turnBackImmediateSteps();
    // Between cycles every test reads space 0, the real amounts; the top dog's space and its
    // limits stay as they are until the next cycle resets them.
    cycle_.spaces().currentVirtualSpace = 0;
    cycle_.spaces().lastInterferingVirtualSpace = 0;
    PreemptResourcesTracker::setGridframeMachine(nullptr, nullptr);
  }
  const double seconds = (c->stepStampNow() - startStamp) / 1e6;
  c->cumulative_dispatch_time += seconds;
  dprintfx(D_NEGOTIATE, "Do_hard_dispatching_time = %f seconds, cumulative = %f\n\n", seconds,
           c->cumulative_dispatch_time);
  // The cycle's length at every debug level, in the words of the hold-and-defer cycle's line:
  // what a site (and the benchmark) reads of a cycle without the negotiation trace.
  dprintfx(D_ALWAYS, "Negotiation cycle time = %f seconds\n", seconds);
}

namespace {
// Whether the class exists: a class stanza names it or some machine runs it.
bool classExists(cm* c, const string& name) {
  if (QvConfigRef stanza(QvConfig::find_stanza(name.c_str(), STANZA_CLASS), QV_FUNC_NAME); stanza) return true;
  bool runs = false;
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  for (cmMachine* m : machines) {
    m->lockMachine(QV_FUNC_NAME);
    runs = runs || m->runClass(name) != nullptr;
    m->unlockMachine(QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(machines);
  return runs;
}
}  // namespace

void Hard::initializeResources(int& free_machines, int& domains) {
  static const char* const me = "Hard::initializeResources";
  free_machines = 0;
  cm* c = cm::thecm;
  if (c == nullptr) return;
  for (ClassRec* cls : c->classRecords()) {
    for (ResourceAmount<int>* amount : {&cls->free_amounts.machines_with_free, &cls->free_amounts.free_initiators}) {
      amount->setReal(0);
      amount->setChange(0, 0);
    }
  }
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  for (cmMachine* m : machines) {
    const string name = m->name();
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", me, name.c_str());
    m->lockMachine(me);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", me, name.c_str());
    dprintfx(D_NEGOTIATE, "Machine %s with index number %d\n", name.c_str(), m->machine_index);
    // The starters in use: the initiators the run classes booked and those of preempted steps
    // that no run class counts; now, and in space 0 with its changes.
    int used = m->preemptedOnlyStarters(), usedNow = used;
    for (const RunClassRec& rc : m->run_classes) {
      used += rc.used;
      usedNow += rc.used.valueAt(0);
    }
    const int startersReal = m->max_starters - used;
    const int startersNow = m->max_starters - usedNow;
    if (startersReal > 0) {
      free_machines++;
      for (const RunClassRec& rc : m->run_classes) {
        ClassRec* cls = c->do_find_class(rc.name.c_str());
        if (cls == nullptr) continue;
        const int initReal = rc.max - rc.used;
        const int initNow = rc.max - rc.used.valueAt(0);
        ResourceAmount<int>& machinesFree = cls->free_amounts.machines_with_free;
        ResourceAmount<int>& initiatorsFree = cls->free_amounts.free_initiators;
        if (initReal >= 1) {
          machinesFree.setReal(machinesFree.real() + 1);
          // The machine counts in space 0 only with a free starter and initiator there.
          if (startersNow < 1 || initNow < 1) machinesFree.setChange(0, machinesFree.change(0) - 1);
        }
        const int f = std::max(std::min(initReal, startersReal), 0);
        const int h = std::min(initNow, startersNow);
        initiatorsFree.setReal(initiatorsFree.real() + f);
        initiatorsFree.setChange(0, initiatorsFree.change(0) + (h >= 0 ? h - f : -f));
      }
    }
    printResourceInventoryForMachine(m);
    m->unlockMachine(me);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", me, name.c_str());
  }
  cm_paths::releasePathMachines(machines);
  printResourceInventoryForCluster();
  dprintfx(D_NEGOTIATE, "\t\t# of machines which have free initiators: %d \n", free_machines);
  dprintfx(D_NEGOTIATE, "Resource inventory completed\n");
  dprintfx(D_NEGOTIATE, "num_domains is %d, NumberOfBits %d\n", domains, bitmapWidth());
  // The Gridframe machine's picture (nothing on a cluster without Gridframe).
  startGridframeCycle(c);
}

void Hard::computeStepPreemptDependencies() {
  cm* c = cm::thecm;
  static const char* const me = "Hard::computeStepPreemptDependencies";
  std::vector<cmStep*> steps;
  c->systempreemptedpath.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("Hard::computeStepPreemptDependencies");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &steps, nullptr);
  // Per class the queue position (from 1) of the last step whose rule names it; a rule for
  // all classes reaches back from its own position.
  std::map<const ClassRec*, int> lastPreemptor;
  std::map<string, bool> exists;
  int allClasses = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    cmStep* s = steps[i];
    const int number = static_cast<int>(i) + 1;
    Step::readLock(s, me);
    const PreemptClassRec* rule = s->class_rec != nullptr ? s->class_rec->preempt_rules : nullptr;
    for (size_t k = 0; rule != nullptr && k < rule->names.size(); k++) {
      const string& name = rule->names[k];
      if (strcmp(name.c_str(), "allclasses") == 0) {
        allClasses = number;
        continue;
      }
      const ClassRec* named = k < rule->classes.size() ? rule->classes[k] : nullptr;
      bool known = named != nullptr;
      if (known) {
        auto it = exists.find(name);
        if (it == exists.end()) it = exists.emplace(name, classExists(c, name)).first;
        known = it->second;
      }
      if (!known) {
        dprintfx(D_ALWAYS, "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for %s!\n", s->id().c_str(),
                 name.c_str());
        continue;
      }
      lastPreemptor[named] = number;
    }
    Step::unlock(s, me);
  }
  for (size_t i = 0; i < steps.size(); i++) {
    cmStep* s = steps[i];
    const int number = static_cast<int>(i) + 1;
    Step::writeLock(s, me);
    auto it = lastPreemptor.find(s->class_rec);
    const int behind = it != lastPreemptor.end() ? it->second : 0;
    s->preemptMarks().dependency = number < behind || number < allClasses;
    Step::unlock(s, me);
    s->rel_ref(me);
  }
}

bool Hard::dispatchReservations(cmStep*& top_dog, bool phase1TopDog, long& deadline) {
  cm* c = cm::thecm;
  static const char* const me = "Hard::dispatchReservations";
  std::vector<cmReservation*> active;
  c->active_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        r->get_ref("Hard::dispatchReservations");
        static_cast<std::vector<cmReservation*>*>(v)->push_back(r);
      },
      &active, nullptr);
  bool freed = false;
  std::vector<cmReservation*> toRemove;
  for (cmReservation* r : active) {
    if (do_dispatching_time_is_up(deadline, "reservation steps")) break;
    const string rid = r->id();
    if (r->reswaitpath.count() > 0) {
      dprintfx(D_RESERVATION, "RES: Calling do_dispatching for reservation %s with %d steps\n", rid.c_str(),
               r->reswaitpath.count());
      if (!phase1TopDog) top_dog = nullptr;
      do_dispatching(r->reswaitpath, top_dog, deadline, r);
    }
    const int waiting = r->reswaitpath.count();
    const int running = r->resrunningstepspath.count();
    if (r->isRemoveOnIdle() && running == 0 && (waiting == 0 || top_dog == nullptr)) {
      dprintfx(D_RESERVATION, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
               rid.c_str());
      r->get_ref(me);
      toRemove.push_back(r);
      freed = true;
    } else if (r->isShared() && r->state() == Reservation::ACTIVE && (top_dog == nullptr || waiting == 0)) {
      dprintfx(D_RESERVATION,
               "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n",
               rid.c_str());
      // The change to ACTIVE_SHARED raises the update count (once).
      r->setReservationStatus(Reservation::ACTIVE_SHARED);
      sendReservationData(r);
      freed = true;
    }
  }
  for (cmReservation* r : active) r->rel_ref("Hard::dispatchReservations");
  for (cmReservation* r : toRemove) {
    const string rid = r->id();
    c->reservationEndQueue.dequeue(r);
    c->active_reservation_path.dequeue(r);
    dprintfx(D_RESERVATION,
             "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
             "active_reservation_path.\n",
             rid.c_str());
    // The change to CANCEL raises the update count (once).
    r->setReservationStatus(Reservation::CANCEL);
    dprintfx(D_RESERVATION, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
             rid.c_str());
    c->reservationRemoveQueue.enqueue(r);
    r->rel_ref(me);
  }
  return freed;
}

// The reservation whose steps are passed is not read here: the placement finds it through
// each step's binding.
void Hard::do_dispatching(BTreeManager<cmStep, cmStep>& queue, cmStep*& top_dog, long& deadline,
                          cmReservation* /*reservation*/) {
  if (top_dog == nullptr) cycle_.spaces().systemTimeAtVirtualSpace[1] = INT_MAX;
  cm* c = cm::thecm;
  free_machines_known_ = false;
  if (&queue == &c->globalwaitpath) {
    if (top_dog == nullptr && !TEST_judgesEveryStep && nothing_can_start()) {
      dispatch_while_nothing_can_start(queue, top_dog, deadline);
      return;
    }
    // Judged outside that state, a step may have another explanation now.
    unchanged_.end();
  }
  static const char* const me = "Hard::do_dispatching";
  cmStep* step = queue.at(0, me);
  int examined = 0;
  long now = static_cast<long>(qv_time());
  while (step != nullptr) {
    if (deadline != 0 && qv_time() > deadline) {
      dprintfx(D_ALWAYS,
               "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d steps\n",
               cycleTimeLimit(), examined);
      step->rel_ref(me);
      break;
    }
    dprintfx(D_LOCKING, " LOCK: Requested lock for idle_queue.lock in %s\n", me);
    const int at = queue.position(step);
    if (at < 0) {
      step->rel_ref(me);
      break;
    }
    cmStep* next = queue.at(at + 1, me);
    examine_waiting_step(queue, step, examined, now, top_dog);
    examined++;
    if (TEST_afterStep) TEST_afterStep();
    step->rel_ref(me);
    step = next;
  }
}

void Hard::examine_waiting_step(BTreeManager<cmStep, cmStep>& queue, cmStep* step, int& examined, long& now,
                                cmStep*& top_dog) {
  static const char* const me = "Hard::do_dispatching";
  Step::writeLock(step, me);
  const QvCluster* cluster = QvConfig::this_cluster;
  const int threshold = cluster != nullptr ? cluster->sysprio_threshold_to_ignore_step() : INT_MIN;
  const ClassRec* cls = step->class_rec;
  const bool preemptRules = cls != nullptr && cls->preempt_rules != nullptr;
  cm* c = cm::thecm;
  // The machines with a free starter are counted again only after a decision: a step skipped
  // here changes nothing, so a run of them (every step after the top dog on a full cluster)
  // reads the path once, not once a step.
  if (!free_machines_known_ && top_dog != nullptr && !preemptRules) {
    free_machines_ = 0;
    c->serverpath.scan(
        [](cmMachine* m, void* n, void*) {
          if (m->isAvailable() && m->freeStarters() > 0) ++*static_cast<int*>(n);
        },
        &free_machines_, nullptr);
    free_machines_known_ = true;
  }
  if (top_dog != nullptr && !preemptRules && free_machines_ == 0) {
    dprintfx(D_NEGOTIATE, "There are no machines with available initiators, skipping step %s.\n", step->id().c_str());
  } else if (&queue == &c->globalwaitpath && step->reservationId.length() > 0) {
    // Bound to a reservation since it was filed: scheduled only inside it (its filing
    // again takes it out of the global wait).
    dprintfx(D_NEGOTIATE, "Step %s is bound to reservation %s, skipping it in the global wait.\n", step->id().c_str(),
             step->reservationId.c_str());
  } else if (step->qSysprio < threshold) {
    dprintfx(D_NEGOTIATE, "The q_sysprio (%d) is below the threshold (%d), skipping step %s.\n", step->qSysprio,
             threshold, step->id().c_str());
  } else {
    do_dispatching_schedule_step(step, examined, now, top_dog);
    free_machines_known_ = false;
  }
  Step::unlock(step, me);
}

bool Hard::nothing_can_start() {
  cm* c = cm::thecm;
  const QvCluster* cluster = QvConfig::this_cluster;
  const PmptSupType pmpt = cluster != nullptr ? cluster->preemption_support() : PMPT_NONE;
  if (pmpt != PMPT_NONE && pmpt != PMPT_DEFAULT) return false;
  if (JobStartPreemptCollection::me != nullptr && JobStartPreemptCollection::me->count() > 0) return false;
  if (c->global_reservation_path.count() > 0) return false;
  // Read as the pass reads it for each step (the collector's threads change it under the
  // machine's lock; a change during the cycle asks for another).
  bool free = false;
  c->serverpath.scan(
      [](cmMachine* m, void* f, void*) {
        if (m->isAvailable() && m->freeStarters() > 0) *static_cast<bool*>(f) = true;
      },
      &free, nullptr);
  if (free) return false;
  // Any step that holds machines (one the top-dog space would count, and more) could end
  // before a waiting step's start.
  return !anyStepHoldsMachines();
}

void Hard::dispatch_while_nothing_can_start(BTreeManager<cmStep, cmStep>& queue, cmStep*& top_dog, long& deadline) {
  static const char* const me = "Hard::dispatch_while_nothing_can_start";
  cm* c = cm::thecm;
  const int config = QvConfig::global_config_count.load();
  const double passStamp = c->stepStampNow();
  unchanged_.begin(config, passStamp);
  // The queue changes only by what the cycle does, and in this state it starts nothing: its
  // order is taken once.
  std::vector<cmStep*> steps;
  queue.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("Hard::dispatch_while_nothing_can_start");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &steps, nullptr);
  space_known_empty_ = true;
  bool holds = true;
  int examined = 0, passedOver = 0;
  long now = static_cast<long>(qv_time());
  size_t i = 0;
  for (; i < steps.size(); i++) {
    cmStep* step = steps[i];
    if (const UnchangedSteps::Judged* j = holds ? unchanged_.unchanged(step, step->step_stamp) : nullptr) {
      passedOver++;
      fabric_counter_ += j->turns;
      continue;
    }
    if (deadline != 0 && qv_time() > deadline) {
      dprintfx(D_ALWAYS,
               "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d steps\n",
               cycleTimeLimit(), examined);
      break;
    }
    if (queue.position(step) < 0) break;
    const uint64_t turned = fabric_counter_;
    examine_waiting_step(queue, step, examined, now, top_dog);
    examined++;
    if (TEST_afterStep) TEST_afterStep();
    if (!holds) continue;
    Step::readLock(step, me);
    const bool unchanged = top_dog == nullptr && step->state() == STATE_IDLE && step->run_mach_count == 0 &&
                           (JobStartPreemptCollection::me == nullptr || JobStartPreemptCollection::me->count() == 0);
    // Only a step the pass decided on: one skipped for its binding or a priority below the
    // threshold had no judgement to keep.
    const QvCluster* cluster = QvConfig::this_cluster;
    const int threshold = cluster != nullptr ? cluster->sysprio_threshold_to_ignore_step() : INT_MIN;
    const bool plain = (step->flags & Step::IMMEDIATE) == 0 && !has_own_node_selection(step) &&
                       step->reservationId.length() == 0 && step->qSysprio >= threshold;
    Step::unlock(step, me);
    if (!unchanged) {
      // Something was placed or reserved after all: the rest of the pass is judged in full.
      holds = false;
      space_known_empty_ = false;
      unchanged_.end();
    } else if (plain) {
      unchanged_.judged[step] = {passStamp, fabric_counter_ - turned};
    }
  }
  space_known_empty_ = false;
  for (cmStep* s : steps) s->rel_ref(me);
  unchanged_.prune(steps);
  if (passedOver > 0)
    dprintfx(D_NEGOTIATE,
             "Hard::do_dispatching: %d waiting steps not judged again: no machine has a free starter, nothing holds "
             "machines and they are unchanged since they were judged\n",
             passedOver);
}

void Hard::do_dispatching_schedule_step(cmStep* step, int& index, long& /*now*/, cmStep*& top_dog) {
  cm* c = cm::thecm;
  const string sid = step->id();
  dprintfx(D_NEGOTIATE, "BF PR: do_dispatching considering %s\n", sid.c_str());
  if (top_dog != nullptr)
    dprintfx(D_NEGOTIATE, "BF PR: top_dog is step %s.\n", top_dog->id().c_str());
  else
    dprintfx(D_NEGOTIATE, "BF PR: There is no top_dog yet.\n");
  const int state = step->state();
  if (JobStartPreemptCollection::me != nullptr && JobStartPreemptCollection::me->isStarting(step)) {
    dprintfx(D_NEGOTIATE, "BF PR: step %s waits for the steps it preempts\n", sid.c_str());
    return;
  }
  if (state == STATE_PREEMPT_PENDING) {
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", sid.c_str());
    return;
  }
  if (state != STATE_IDLE && state != STATE_PREEMPTED) {
    dprintfx(D_ALWAYS,
             "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring "
             "this step\n",
             step_state::name(state));
    return;
  }
  step->negotiatorMessage = string();
  step->flags &= ~kDecisionBits;
  if (StepScheduleResult* report = step->scheduleResult()) report->setupScheduleResult();
  dprintfx(D_NEGOTIATE, "Looking at step %s\n", sid.c_str());
  dprintfx(D_NEGOTIATE, "Scheduling step %s, index %d, NumberOfBits %d\n", sid.c_str(), index, bitmapWidth());
  if (state == STATE_IDLE) {
    // The machines the step may use at all, judged again where something changed (a
    // preempted step keeps its map).
    dprintfx(D_NEGOTIATE, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n",
             sid.c_str(), step->vectorMap().machine_count, c->MachineNumber(),
             static_cast<int>(step->vectorMap().built_at), static_cast<int>(changeTime()));
    if (vector_map_stale(step)) create_vector_map(step);
  }
  ResourceAmountTime& rt = cycle_.spaces();
  rt.currentVirtualSpace = 0;
  compute_top_dog_interference(step, top_dog);

  Placement placement;
  if (schedule_step(step, 0, placement)) {
    if (step->preemptMarks().dependency && JobStartPreemptCollection::me != nullptr) {
      // A step behind it in the preempted queue may preempt it again: it waits in the
      // collection for the rest of the cycle, holding its placement, and starts at the next.
      JobStartPreemptCollection::me->addStartingCMStep(step, {}, placement);
      return;
    }
    if (state == STATE_PREEMPTED) {
      dprintfx(D_NEGOTIATE, "BF PR: resuming step %s\n", sid.c_str());
      step->resume();
      c->cycle_wanted.store(1);
    } else {
      start_placed(step, placement);
    }
    return;
  }
  // A step its user suspended waits for the user's resume alone; one the system preempted
  // that cannot resume yet may still become the top dog, over its own machines.
  if (state == STATE_PREEMPTED && step->preemptingStepId.length() == 0) return;
  string why = "Not enough resources to start now.\n";
  for (const string& r : cycle_.reasons()) why += r;
  const QvCluster* cluster = QvConfig::this_cluster;
  const PmptSupType pmpt = cluster != nullptr ? cluster->preemption_support() : PMPT_NONE;
  const bool preemption = pmpt != PMPT_NONE && pmpt != PMPT_DEFAULT;
  dprintfx(D_NEGOTIATE, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
           preemption ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
  if (preemption && schedule_step_using_preemption(step, top_dog)) return;
  if (top_dog == step) {
    dprintfx(D_ALWAYS, "BF PR: ERROR: Scheduled step %s which is already a TopDog\n", sid.c_str());
  } else if (top_dog != nullptr) {
    dprintfx(D_NEGOTIATE, "BF PR: Not enough resources for %s\n", sid.c_str());
    step->negotiatorMessage = step->negotiatorMessage + why + "Not enough resources for this step as backfill.\n";
  } else if (compute_top_dog_start_time(step)) {
    top_dog = step;
    step->negotiatorMessage = step->negotiatorMessage + why +
                              "This step is top-dog. \nConsidered at: " + calendar(rt.systemTimeAtVirtualSpace[0]) +
                              "Will start by: " + calendar(rt.systemTimeAtVirtualSpace[1]);
  } else {
    // The placement's reasons are in why already: only what the reckoning found follows.
    string text = why + "Not enough resources for this step as top-dog.\n";
    for (const string& r : top_dog_reasons_) text += r;
    step->negotiatorMessage = step->negotiatorMessage + text;
  }
  (void)c;
}

bool Hard::verify_assigned_resources(cmStep* step) {
  cm* c = cm::thecm;
  for (int i = 0; i < step->run_mach_count && i < static_cast<int>(step->run_mach.size()); i++) {
    cmMachine* m = step->run_mach[i];
    // The collector's threads set the machine's flags under its lock.
    bool onPath = false;
    if (m != nullptr) {
      m->lockMachine(QV_FUNC_NAME);
      onPath = m->hasFlag(cmMachine::ON_SERVERPATH);
      m->unlockMachine(QV_FUNC_NAME);
    }
    if (!onPath) {
      dprintfx(D_ALWAYS, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
               m != nullptr ? m->name().c_str() : "?");
      return false;
    }
  }
  (void)c;
  return true;
}
