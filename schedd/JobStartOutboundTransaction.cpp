/*
 * Sends a dispatched step's job to one startd and turns every outcome other than acceptance into a
 * rejection of the step. do_command routes the job, with enableRoute choosing the elements for
 * this machine, and handles a refusal itself. Transport failures leave status_ zero and are judged
 * by reInit, which rejects once the attempts run out. cancel_requeue covers an order dropped from
 * its queue. All of them work on the same step and machine index.
 */
#include "schedd/JobStartOutboundTransaction.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/base/hostname.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/Step.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

JobStartOutboundTransaction::JobStartOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon)
    : OutboundStepTransAction(tx::JobStart, SOCKET_STREAM, step), index_(index), daemon_(daemon) {
  setRouteNibbles(kOriginSchedd, kOriginStartd);
  // Set here and cleared in the destructor, so the flag spans all attempts and the waits between
  // them, not just one send.
  step_->setMachineFlag(index_, ScheddStep::RESTART_IN_FLIGHT);
}

JobStartOutboundTransaction::~JobStartOutboundTransaction() {
  step_->clearMachineFlag(index_, ScheddStep::RESTART_IN_FLIGHT);
}

string JobStartOutboundTransaction::machineName() const {
  // The index is checked against the current machine count because the text is also needed for
  // logs and rejections when the step no longer has that machine; a missing or null entry gives
  // "unknown".
  ScheddMachine* m = index_ < step_->machineCount() ? step_->machines[index_] : nullptr;
  return m != nullptr ? m->name() : string("unknown");
}

void JobStartOutboundTransaction::do_command() {
  Job* job = step_->step->job();
  if (job == nullptr) {
    // Nothing to send, now or on any later attempt: say so once and let reInit give the
    // order up at once instead of sending it again.
    noJob_ = true;
    dprintfx(D_ALWAYS, "JOB_START: Step %s has no job to send to Startd on %s.\n", step_->stepId.c_str(),
             machineName().c_str());
    status_ = 0;
    return;
  }
  QvStream& s = *stream_;
  s.encode();
  {
    RouteWordScope scope(s, routeFlag());
    // The shared step lock keeps the step's data steady while it is routed. It is released before
    // recv_ack, so a slow startd does not hold up those who need the step exclusively.
    step_->ShareLock(QV_FUNC_NAME);
    Element* e = job;
    status_ = s.route(e) && s.endofrecord(1);
    step_->UnLock(QV_FUNC_NAME);
  }
  if (!status_) return;
  if (!(status_ = recv_ack(s, answer_))) return;
  if (answer_ == 1) {
    dprintfx(D_SCHEDD, "JOB_START: Step %s accepted by the startd on %s.\n", step_->stepId.c_str(),
             machineName().c_str());
    return;
  }
  // A refusal is a complete exchange: status_ keeps the success of recv_ack, and the step is
  // rejected here instead of through the retry path in reInit.
  string text;
  if (answer_ == -1)
    text.sprintf("Step %s was already dispatched on %s.", step_->stepId.c_str(), machineName().c_str());
  else
    text.sprintf("Startd on %s is unable to start job step %s.", machineName().c_str(), step_->stepId.c_str());
  dprintfx(D_ALWAYS, "JOB_START: %s\n", text.c_str());
  dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", step_->stepId.c_str());
  daemon_.forceRejectStep(step_, index_, text);
}

int JobStartOutboundTransaction::reInit(int attempts) {
  setRetryCount(attempts);
  // With kRetryLimit 3, attempts 3 returns 1 and attempts 4 rejects the step. With noJob_ set,
  // even attempts 1 rejects it.
  if (attempts <= kRetryLimit && !noJob_) return _reinit_rc = 1;
  string text;
  if (noJob_)
    text.sprintf("Step %s has no job to send to Startd on %s.", step_->stepId.c_str(), machineName().c_str());
  else
    text.sprintf("Step %s failed to send job to Startd on %s %d times.", step_->stepId.c_str(), machineName().c_str(),
                 attempts);
  // The missing job was already logged by do_command, so only the text about failed sends is
  // written here.
  if (!noJob_) dprintfx(D_ALWAYS, "JOB_START: %s\n", text.c_str());
  dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", step_->stepId.c_str());
  daemon_.forceRejectStep(step_, index_, text);
  return _reinit_rc = 0;
}

void JobStartOutboundTransaction::cancel_requeue() {
  dprintfx(D_ALWAYS, "JOB_START: Rejecting step %s.\n", step_->stepId.c_str());
  // A dropped order goes through purgeReject, which takes no reason text, unlike the two
  // forceRejectStep calls.
  daemon_.purgeReject(step_, index_);
}

// Non-zero lets the element go out, 0 leaves it out. For a step on machines A and B, the order
// with index 1 carries B's machine record and the nodes that use B, but not the master task.
int JobStartOutboundTransaction::enableRoute(Element* e) const {
  const string target = machineName();
  switch (e->sub_type()) {
    case QV_QvMachine: {
      string n;
      e->to_string(n);
      return nameCompare(n.c_str(), target.c_str()) == 0;
    }
    case QV_Node: {
      auto* node = dynamic_cast<Node*>(e);
      // A node that names no machine yet (no usages recorded) says nothing about where it
      // runs: it goes along rather than leave the startd without its tasks.
      if (node == nullptr || (node->machines.count() > 0 && node->machineUsage(target.c_str()) == nullptr)) return 0;
      dprintfx(D_SCHEDD, "JOB_START: Step %s sending node %s to Startd on %s.\n", step_->stepId.c_str(),
               node->name.c_str(), target.c_str());
      return 1;
    }
    case QV_Step: {
      auto* st = dynamic_cast<Step*>(e);
      // A job can hold several steps; the others are left out by comparing ids.
      if (st == nullptr || st->id() != step_->stepId) return 0;
      dprintfx(D_SCHEDD, "JOB_START: Sending step %s to Startd %s.\n", step_->stepId.c_str(), target.c_str());
      return 1;
    }
    case QV_MASTER_MACHINE_ELEMENT: return index_ == 0;
    case QV_Task: {
      auto* t = dynamic_cast<Task*>(e);
      if (t != nullptr && t->kind == Task::MASTER) {
        if (index_ != 0) return 0;
        dprintfx(D_SCHEDD, "JOB_START: Step %s sending the Master task to Startd on %s.\n", step_->stepId.c_str(),
                 target.c_str());
        return 1;
      }
      dprintfx(D_SCHEDD, "JOB_START: Step %s sending the slave task to Startd on %s.\n", step_->stepId.c_str(),
               target.c_str());
      return 1;
    }
    // Element types not listed above go to every machine of the step, so a new type that concerns
    // one machine only needs its own case.
    default: return 1;
  }
}
