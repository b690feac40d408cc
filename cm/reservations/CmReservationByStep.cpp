// Reservations chosen by a job step: the machines a placement of the step would take for the
// window, and the binding of that step (or of its job's marked steps) once the reservation is
// made or changed.
#include <map>
#include <vector>

#include "cm/core/CmJob.h"
#include "cm/reservations/CmReservationCmds.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepList.h"

bool selectMachinesForReservation(cmStep* step, std::vector<cmMachine*>* out) {
  cm* c = cm::thecm;
  if (c == nullptr || step == nullptr) return false;
  const string sid = step->id();
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: call create_vector_map for step %s\n", sid.c_str());
  // The backfill scheduler places the step as it would now; no other places for reservations.
  std::vector<cmMachine*> placement;
  std::map<const cmMachine*, int> nodes;
  if (c->scheduler() == nullptr || !c->scheduler()->placeForReservation(step, &placement, &nodes)) {
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: step %s can not be scheduled.\n", sid.c_str());
    return false;
  }
  // Every node requirement of the step is met by the placement; each machine is named with
  // the requirement it serves.
  for (cmMachine* m : placement) {
    auto at = nodes.find(m);
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected for Node %d.\n", m->name().c_str(),
             at != nodes.end() ? at->second : 0);
    m->get_ref("selectMachinesForReservation");
    out->push_back(m);
  }
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n",
           static_cast<int>(placement.size()), sid.c_str());
  return true;
}

namespace {

// Files one step again asking for reservation rid: filing binds it when its owner may use the
// reservation (else it waits, not queued, on orphanpath). The caller holds the step's write lock
// and "Update Queues" (bindStepsToNewReservation's contract); that hold is taken by the
// transaction through its own negotiator pointer, which the analysis cannot match here.
void rebindStep(cm* c, cmStep* s, const string& rid, bool clearOldBinding) NO_THREAD_SAFETY_ANALYSIS {
  const bool wasBound = s->reservationId.length() > 0;
  c->dequeue_step(s);
  if (clearOldBinding) unbind_step(s);
  s->reservationId = "";
  s->requestedReservationId = rid;
  c->add_step_queue(s);
  // A step that was bound elsewhere and now waits is told it is bound to none; one bound now
  // had its order from the binding.
  if (wasBound && s->reservationId.length() == 0) sendJobBindInfo(s);
}

}  // namespace

void bindStepsToNewReservation(cmStep* step, const string& rid, const char* command) {
  cm* c = cm::thecm;
  if (c == nullptr || step == nullptr) return;
  Step::writeLock(step, QV_FUNC_NAME);
  const bool marked = step->requestedReservationId == kMakeReservationMark;
  if (!marked) {
    dprintfx(D_RESERVATION, "RES: %s: Bind step %s only to reservation %s\n", command, step->id().c_str(), rid.c_str());
    rebindStep(c, step, rid, true);
    Step::unlock(step, QV_FUNC_NAME);
    return;
  }
  // The step belongs to a job submitted for this reservation: every step of the job that
  // carries the mark is bound, the others are left alone.
  std::vector<string> ids;
  if (cmJob* job = step->job()) {
    StepList& list = job->stepList();
    for (int i = 0; i < list.size(); i++)
      if (Step* js = list.step(i)) ids.push_back(js->id());
  } else {
    ids.push_back(step->id());
  }
  Step::unlock(step, QV_FUNC_NAME);
  for (const string& id : ids) {
    string key = id;
    cmStep* s = c->global_steppath.find(&key);
    if (s == nullptr) continue;
    Step::writeLock(s, QV_FUNC_NAME);
    if (s->requestedReservationId == kMakeReservationMark) {
      dprintfx(D_RESERVATION, "RES: %s: Bind step %s to reservation %s\n", command, id.c_str(), rid.c_str());
      rebindStep(c, s, rid, false);
    }
    Step::unlock(s, QV_FUNC_NAME);
    s->rel_ref(QV_FUNC_NAME);
  }
}
