/*
 * Sends one step's job id, step id and step object to the API side over a socket stream and waits
 * for an acknowledgement. The constructor pins the step's ScheddJob and notes host and port,
 * do_command() runs the exchange and leaves its outcome in status_, and reInit() decides whether
 * another attempt follows. The derived transaction uses its own destruction as the point to remove
 * the step when the submitting host is among the step's machines.
 */
#include "schedd/ZrxEventOutboundTransaction.h"

#include "qvapi/base/hostname.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/IntervalTimer.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

ZrxEventOutboundTransaction::ZrxEventOutboundTransaction(ScheddStep* step, QmDaemon& daemon)
    : OutboundStepTransAction(tx::ZrxEvent, SOCKET_STREAM, step), daemon_(daemon) {
  setRouteNibbles(kOriginSchedd, kOriginTool);
  if (step_->scheddJob != nullptr)
    step_->scheddJob->get_ref("ZrxEventOutboundTransaction::ZrxEventOutboundTransaction(ScheddStep*, QmDaemon&)");
  Job* job = step_->step != nullptr ? step_->step->job() : nullptr;
  // Without a job the host is "unknown" and the port -1.
  host_ = job != nullptr ? job->submitHost : string("unknown");
  port_ = job != nullptr ? job->commandPort : -1;
}

ZrxEventOutboundTransaction::~ZrxEventOutboundTransaction() {
  ScheddJob* j = step_->scheddJob;
  if (j == nullptr) return;
  const char* label = "virtual ZrxEventOutboundTransaction::~ZrxEventOutboundTransaction()";
  // The id is copied before rel_ref, since that release may be the last one and the trace still
  // needs the text.
  string id = j->job != nullptr ? j->job->id() : string();
  ScheddJob::traceRelease(label, id, j->rel_ref(label));
}

void ZrxEventOutboundTransaction::do_command() {
  Step* st = step_->step;
  if (st == nullptr || st->job() == nullptr) return;
  QvStream& s = *stream_;
  s.encode();
  string jobId = st->job()->id();
  if (!(status_ = s.route(jobId))) {
    dprintfx(D_ALWAYS, "API_EVENT: Cannot send job id %s to API on %s.\n", jobId.c_str(), host_.c_str());
    return;
  }
  string stepId = step_->stepId;
  if (!(status_ = s.route(stepId))) {
    dprintfx(D_ALWAYS, "API_EVENT: Cannot send step id %s to API on %s.\n", stepId.c_str(), host_.c_str());
    return;
  }
  {
    // The share lock covers only the routing of the step, and is released before the wait for the
    // answer so that a slow peer does not hold it.
    RouteWordScope scope(s, routeFlag());
    step_->ShareLock("ZrxEventOutboundTransaction");
    Element* e = st;
    status_ = s.route(e);
    step_->UnLock("ZrxEventOutboundTransaction");
  }
  if (!status_) {
    dprintfx(D_ALWAYS, "API_EVENT: Cannot send step %s to API on %s.\n", stepId.c_str(), host_.c_str());
    return;
  }
  if (!(status_ = s.endofrecord(1))) return;
  dprintfx(D_SCHEDD, "API_EVENT: Sent step %s to API on %s successfully.\n", stepId.c_str(), host_.c_str());
  int answer = 0;
  status_ = recv_ack(s, answer);
}

int ZrxEventOutboundTransaction::reInit(int) {
  setRetryCount(retryCount() + 1);
  // The count is raised before the test: counting from 0 with a limit of 3, calls one to three
  // return 1 and the fourth returns 0.
  if (retryCount() <= kRetryLimit) {
    dprintfx(D_ALWAYS, "API_EVENT: Step %s cannot notify API on %s port %d. Retrying notification.\n",
             step_->stepId.c_str(), host_.c_str(), port_);
    return _reinit_rc = 1;
  }
  dprintfx(D_ALWAYS, "API_EVENT: Maximum retries exceeded for step %s on %s to port %d. Cancelling notification.\n",
           step_->stepId.c_str(), host_.c_str(), port_);
  return _reinit_rc = 0;
}

APINotifyOutboundTransaction::APINotifyOutboundTransaction(ScheddStep* step, QmDaemon& daemon)
    : ZrxEventOutboundTransaction(step, daemon) {}

// Runs before the base destructor, so the reference taken on the ScheddJob still holds here.
// status_ is not consulted.
APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
  // The submitting host runs a part of the step: once told, the step ends there.
  int index = -1;
  for (int i = 0; i < step_->machineCount() && index < 0; i++)
    if (step_->machines[i] != nullptr && nameCompare(step_->machines[i]->name().c_str(), host_.c_str()) == 0) index = i;
  if (index < 0) return;
  ScheddJob* j = step_->scheddJob;
  if (j != nullptr) {
    j->completing = 1;
    if (j->heartbeat != nullptr) {
      j->heartbeat->update_interval(0);
      // The heartbeat timer must be idle before forceRemove() below.
      j->heartbeat->wait_till_inactive();
    }
  }
  daemon_.forceRemove(step_, index);
}
