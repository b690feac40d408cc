// The negotiator's step queues by state and the step index (see CmStepQueues.h). Which
// queues a filing leads to is cm's (CmStepStates.cpp).
#include "cm/core/CmStepQueues.h"

#include <algorithm>
#include <vector>

#include "cm/core/CmRecords.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

// ---- CmStepQueues ------------------------------------------------------------------------------

void CmStepQueues::lock(const char* caller) {
  // Traced before and after the wait, so a thread stuck on the lock shows as a request with no
  // matching acquisition.
  dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", caller);
  lock_.p();
  dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", caller);
}

// The trace follows the release, so another thread's "acquired" line may appear in the log ahead
// of it.
void CmStepQueues::unlock(const char* caller) {
  lock_.v();
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", caller);
}

int CmStepQueues::enterStep(cmStep* step) {
  {
    // The index is ordered by id string while enqueue passes the step itself as key. The scope
    // closes before the find below, which passes a real string.
    KeyIsRecord scope;
    if (global_steppath.enqueue(step, nullptr)) return 1;
  }
  // The index refuses any second entry under an id: this record, or another one of that id.
  string key = step->id();
  cmStep* held = global_steppath.find(&key);
  // The lookup's reference goes back here; afterwards held is only compared as a pointer, never
  // followed.
  if (held != nullptr) held->rel_ref(QV_FUNC_NAME);
  return held == step ? 0 : -1;
}

int CmStepQueues::leaveStep(cmStep* step) {
  KeyIsRecord scope;
  return global_steppath.dequeue(step);
}

// The id is copied because find takes a pointer to a string that is not const.
cmStep* CmStepQueues::findStep(const string& id) {
  string key = id;
  return global_steppath.find(&key);
}

int CmStepQueues::enterIdle(cmStep* step) { return idle_steps.enqueue(step, nullptr); }
int CmStepQueues::leaveIdle(cmStep* step) { return idle_steps.dequeue(step); }

void CmStepQueues::enterNotQueued(cmStep* step) {
  maxqueued_steps.enqueue(step, nullptr);
  if (step->user_class_rec != nullptr) step->user_class_rec->not_queued_queue.enqueue(step, nullptr);
  if (step->group_class_rec != nullptr) step->group_class_rec->not_queued_queue.enqueue(step, nullptr);
}

// The class records must be the same ones as on entry; if they were changed in between, the old
// owners' queues would keep the step and its reference.
void CmStepQueues::leaveNotQueued(cmStep* step) {
  maxqueued_steps.dequeue(step);
  if (step->user_class_rec != nullptr) step->user_class_rec->not_queued_queue.dequeue(step);
  if (step->group_class_rec != nullptr) step->group_class_rec->not_queued_queue.dequeue(step);
}

void CmStepQueues::enterUserQueue(cmStep* step) {
  // The flag must be set before entering and cleared only after leaving, or leaveUserQueue returns
  // early and the step stays listed.
  if (!(step->queue_flags & cmStep::COUNTED_QUEUED)) return;
  if (step->user_class_rec != nullptr) step->user_class_rec->user_class_queue.enqueue(step, nullptr);
  if (step->group_class_rec != nullptr) step->group_class_rec->user_class_queue.enqueue(step, nullptr);
}

void CmStepQueues::leaveUserQueue(cmStep* step) {
  if (!(step->queue_flags & cmStep::COUNTED_QUEUED)) return;
  if (step->user_class_rec != nullptr) step->user_class_rec->user_class_queue.dequeue(step);
  if (step->group_class_rec != nullptr) step->group_class_rec->user_class_queue.dequeue(step);
}

int CmStepQueues::enterActive(cmStep* step) { return active_steps.enqueue(step, nullptr); }
int CmStepQueues::leaveActive(cmStep* step) { return active_steps.dequeue(step); }
int CmStepQueues::enterCompleted(cmStep* step) { return completed_steps.enqueue(step, nullptr); }
int CmStepQueues::leaveCompleted(cmStep* step) { return completed_steps.dequeue(step); }

// Searches by pointer through whole queues instead of by key, so the answer holds even if the
// step's priority changed after it was filed. The cost is up to four full walks.
const char* CmStepQueues::queueOf(cmStep* step) {
  struct Find {
    cmStep* step;
    bool found;
  };
  auto holds = [step](BTreeManager<cmStep, cmStep>& q) {
    Find f{step, false};
    // The callback cannot stop the scan, so it runs to the end even after a match.
    q.scan(
        [](cmStep* s, void* a, void*) {
          auto* f = static_cast<Find*>(a);
          if (s == f->step) f->found = true;
        },
        &f, nullptr);
    return f.found;
  };
  if (holds(idle_steps)) return "idle";
  if (holds(maxqueued_steps)) return "not queued";
  if (holds(active_steps)) return "active";
  if (holds(completed_steps)) return "completed";
  return "none";
}

// The steps of q in its order, each with a reference of who's (the caller releases them).
std::vector<cmStep*> referencedSteps(BTreeManager<cmStep, cmStep>& q, const char* who) {
  std::vector<cmStep*> out;
  q.scan(
      [](cmStep* st, void* v, void* w) {
        // The reference is taken during the scan, while the queue's own still keeps the step
        // alive, so the caller may later dequeue steps as it goes through the list.
        st->get_ref(static_cast<const char*>(w));
        static_cast<std::vector<cmStep*>*>(v)->push_back(st);
      },
      &out, const_cast<char*>(who));
  return out;
}
