// Removing or vacating a step on the negotiator's own decision: the step waits in Remove
// Pending or Vacate Pending until its schedd reports what became of it.
#include "cm/core/CmJobTerminate.h"
#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

// Unchecked by the thread-safety analysis: the callers hold "Update Queues", but the negotiator
// object may be absent (unit tests), a condition on every use the analysis cannot follow.
void cmStep::terminate(const string& requester, int kind) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  const bool remove = kind == 0;
  const int next = remove ? STATE_REMOVE_PENDING : STATE_VACATE_PENDING;
  if (remove && c != nullptr && dprintf_flag_is_set(D_QUEUE)) {
    dprintfx(D_QUEUE, "Removing step %s\n", id().c_str());
    dprintfx(D_QUEUE, "\nQueues before remove\n");
    c->show_queues(this);
  }
  if (c != nullptr) c->dequeue_step(this);
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", id().c_str(), step_state::name(previousState()),
           step_state::name(state()), step_state::name(next));
  setState(next);  // the previous state becomes the one it had
  if (c != nullptr) c->add_step_queue(this);
  if (remove) {
    if (c != nullptr) {
      c->cycle_wanted.store(1);
      if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\nQueues after remove\n");
        c->show_queues(this);
        dprintfx(D_QUEUE, "\n");
      }
    }
    // Whatever else was still to be told to the schedd about the step no longer matters.
    purgeTransActions();
  }
  if (schedd_machine != nullptr)
    queueTerminateOrder(schedd_machine, new JobTerminateCommand(id(), requester, kind));
  else
    dprintfx(D_ALWAYS, "Step %s has no schedd machine; no %s order is sent\n", id().c_str(),
             remove ? "JOB_REMOVE" : "JOB_VACATE");
}
