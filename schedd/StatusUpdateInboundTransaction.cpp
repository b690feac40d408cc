#include "schedd/StatusUpdateInboundTransaction.h"

#include <memory>

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/element/DiscardElement.h"
#include "schedd/InboundCmTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"

namespace {

constexpr const char* kLabel = "StatusUpdateInboundTx";

string when(int64_t t) { return t == 0 ? string("UNKNOWN") : string(std::to_string(t).c_str()); }

// A machine whose status is a remove or vacate order the schedd sent (8, 10) still holds the
// step until it reports back: its report is the one that order waits for.
bool endedThere(const Status* s) {
  return s->isTerminated() && s->state() != Status::REMOVE_SENT && s->state() != Status::VACATE_SENT;
}

}  // namespace

int StatusUpdateInboundTransaction::set_thread_control() {
  Thread::loseControl();
  return 0;
}

void StatusUpdateInboundTransaction::do_command() {
  QvStream& s = *stream_;
  string from, id;
  if (!InboundCmTransAction::readStepReportHead(*this, from, id)) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from.c_str());
    status_ = 0;
    return;
  }
  int dispatch = 0;
  if (!s.route(dispatch)) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n", from.c_str(),
             id.c_str());
    status_ = 0;
    return;
  }
  dprintfx(D_SCHEDD, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", id.c_str(),
           when(dispatch).c_str(), from.c_str());
  ElementPtr e = Element::route_decode(s);
  const ElementPtrT<Status> got = element_cast<Status>(e);
  if (got == nullptr) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on %s.\n",
             id.c_str(), when(dispatch).c_str(), from.c_str());
    status_ = 0;
    return;
  }
  if (!s.skiprecord()) {
    dprintfx(D_ALWAYS,
             "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status from Startd on %s.\n",
             id.c_str(), when(dispatch).c_str(), from.c_str());
    status_ = 0;
    return;
  }

  // Only the startd of the step's machine (a daemon account, as the credential says) reports
  // the step's state there; a user on that machine is answered as for a report not taken.
  if (!InboundCmTransAction::fromStepDaemon(*this, "STATUS_UPDATE")) {
    if (send_ack(s, -1) <= 0)
      dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id.c_str());
    return;
  }
  QmDaemon& d = *QmDaemon::theQmDaemon;
  int answer = -1;
  ScheddStep* step = d.findStep(id, kLabel);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at %s).\n",
             id.c_str(), when(dispatch).c_str());
  } else if (step->step == nullptr) {
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n", id.c_str(),
             when(dispatch).c_str());
  } else {
    // Read under the step's lock: another machine's report of the same step may be storing
    // its own status at the same time.
    step->ShareLock(kLabel);
    Status* mine = step->step->machineStatus(from.c_str());
    if (mine == nullptr) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id.c_str(), from.c_str());
    } else if (endedThere(mine)) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id.c_str(), from.c_str());
    } else if (dispatch == 0 || dispatch == step->step->dispatchTime) {
      dprintfx(D_FULLDEBUG, "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n", id.c_str(),
               when(dispatch).c_str());
      answer = 1;
    } else {
      dprintfx(D_ALWAYS,
               "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step "
               "%s.\n",
               when(dispatch).c_str(), when(step->step->dispatchTime).c_str(), id.c_str());
    }
    step->UnLock(kLabel);
  }
  if (send_ack(s, answer) <= 0)
    dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id.c_str());
  dprintfx(D_SCHEDD, "STATUS_UPDATE: Step %s receiving status %d from Startd on machine %s.\n", id.c_str(),
           got->state(), from.c_str());
  if (step == nullptr) return;
  if (answer == 1) {
    step->Lock(kLabel);
    Status* mine = step->step->machineStatus(from.c_str());
    if (mine == nullptr) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n", id.c_str(), from.c_str());
    } else if (endedThere(mine)) {
      dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n", id.c_str(), from.c_str());
    } else {
      // The record stays the peer machine's whatever name the report carries.
      const string name = mine->machine();
      mine->update(*got);
      mine->setMachine(name.c_str());
      d.jobStatusCommand(machine(), step);
    }
    step->UnLock(kLabel);
  }
  step->rel_stepRef(kLabel);
}
