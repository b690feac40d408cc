/*
 * Changes the user priority of steps on request and passes each new value to the step's schedd.
 * PrioCommand scans the named jobs and steps, answers once from what check_step recorded, then
 * applies the change under the queue lock. JobPrioCommand is the outbound half: it keeps its step
 * referenced while queued and reads the priority only when it is sent.
 */
#include "cm/core/CmPrioCmd.h"

#include <algorithm>

#include "cm/core/CmStep.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/transaction/Ack.h"

// The tap runs on every path, after a refused or unreadable request too, and comes after
// do_command has released the queues.
PrioCommand::~PrioCommand() { source().tapCycle(); }

void PrioCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got Prio command\n");
  QvPrioParms* p = new QvPrioParms;
  p->get_ref(__PRETTY_FUNCTION__);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "Error found processing Prio command\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  if (p->prioType != SET && p->prioType != ADJUST) {
    dprintfx(D_ALWAYS, "Unknown priority command type\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  requestWord = p->prioType;
  requestValue = p->value;
  stepList = p->stepList;
  jobList = p->jobList;
  p->rel_ref(__PRETTY_FUNCTION__);

  std::vector<Step*> steps;
  if (!jobList.empty()) scan_cmdjoblist(&steps);
  if (!stepList.empty()) scan_cmdsteplist(&steps);
  // Nothing found, or any step refused to this requester, answers -1: the answer must not
  // depend on which step happened to be examined last.
  status_ = reply(foundMark == 0 || refused_ ? -1 : 0);

  CmUserCmdSource& src = source();
  CmUserCmdSource::QueuesHold hold(src, "PrioCommand::do_command");
  process_step_list(&steps);
}

// Both marks only ever get set, so one refusal among many steps still makes the answer -1. A
// completed or removed step counts as found and not refused, so it alone does not cause -1.
int PrioCommand::check_step(Step* s) {
  foundMark = 1;
  if (check_permission(userName_, ownerOf(s)) == 0) {
    refused_ = 1;
    dprintfx(D_ALWAYS, "User %s cannot change priority of step %s\n", requesterText(), s->id().c_str());
    return 0;
  }
  if (cm_step_completed_or_removed(s->state())) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", s->id().c_str());
    return 0;
  }
  return 1;
}

// The sum is formed in 64 bits so a large adjustment cannot overflow before clamping. Adjusting 95
// by 10 gives 105, kept at 100; adjusting 5 by -20 gives -15, kept at 0.
int PrioCommand::calc_new_prio(int old) const {
  const long long wanted = requestWord == ADJUST ? static_cast<long long>(old) + requestValue : requestValue;
  return static_cast<int>(std::clamp<long long>(wanted, 0, 100));
}

void PrioCommand::process_step(Step* s) {
  CmUserCmdSource& src = source();
  Step::writeLock(s, "virtual void PrioCommand::process_step(cmStep*)");
  // The step leaves the queues before its priority changes and rejoins them afterwards, so it is
  // never queued while the value is being altered.
  src.dequeue(s);
  s->userPriority = calc_new_prio(s->userPriority);
  src.replace(s);
  src.requeue(s);
  src.wantCycle();
  src.sendJobPrio(s);
  const int prio = s->userPriority;
  Step::unlock(s, "virtual void PrioCommand::process_step(cmStep*)");
  dprintfx(D_FULLDEBUG, "Changed priority of step %s to %d\n", s->id().c_str(), prio);
}

JobPrioCommand::JobPrioCommand(Step* step) : OutboundTransAction(tx::JobPrio, SOCKET_STREAM), step_(step) {
  step_->get_ref("JobPrioCommand");
}

JobPrioCommand::~JobPrioCommand() { step_->rel_ref("JobPrioCommand"); }

void JobPrioCommand::enqueued(MachineQueue* q) {
  OutboundTransAction::enqueued(q);
  cmStep::noteEnqueued(step_, this);
}

void JobPrioCommand::dequeued() {
  cmStep::noteDequeued(step_, this);
  OutboundTransAction::dequeued();
}

void JobPrioCommand::do_command() {
  string id = step_->id();
  const string where = getQueueMachineName();
  dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s\n", transaction_name(tx::JobPrio), tx::JobPrio, id.c_str());
  // The lock covers just the copy of the priority, so a slow connection cannot block writers of
  // the step. A change made while the order waited in the queue is sent with its latest value.
  Step::readLock(step_, QV_FUNC_NAME);
  int prio = step_->userPriority;
  Step::unlock(step_, QV_FUNC_NAME);
  stream_->encode();
  status_ = stream_->route(id);
  if (status_) status_ = stream_->route(prio);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send JOB_PRIO data to schedd on %s\n", where.c_str());
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "Error receiving JOB_PRIO ack from %s\n", where.c_str());
    return;
  }
  // An exchange that worked but brought another answer is turned into a failure here.
  if (ack != 1) status_ = 0;
}
