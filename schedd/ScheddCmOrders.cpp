#include "schedd/ScheddCmOrders.h"

#include "qvapi/base/hostname.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/StatusUpdateInboundTransaction.h"

namespace {

QmDaemon& daemon() { return *QmDaemon::theQmDaemon; }

}  // namespace

string jobNumberingHost(QmDaemon& d, bool* drained) {
  int state = d.daemonState();
  *drained = state == QmDaemon::DRAINED || state == QmDaemon::DRAINING;
  if (*drained) return string("Drained");
  return d.localMachine() != nullptr ? d.localMachine()->name() : OfficialHostname();
}

void GetJobidInboundTransaction::do_command() {
  bool drained = false;
  string host = jobNumberingHost(daemon(), &drained);
  int number = drained ? -1 : daemon().createCluster();
  QvStream& s = *stream_;
  s.encode();
  if (!s.route(host)) {
    dprintfx(D_ALWAYS, "GET_JOBID: Error routing schedd host %s for jobid %d.\n", host.c_str(), number);
    status_ = 0;
    return;
  }
  if (!s.route(number) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "GET_JOBID: Error routing jobid %d.\n", number);
    status_ = 0;
    return;
  }
  if (drained)
    dprintfx(D_ALWAYS, "GET_JOBID: Schedd is drained. No jobid returned.\n");
  else
    dprintfx(D_SCHEDD, "GET_JOBID: Returned jobid %d.\n", number);
}

void JobStartInboundTransaction::do_command() { daemon().jobStartCommand(*stream_); }

void JobArrivedInboundTransaction::do_command() {
  // A job record that cannot be read ends the connection: what follows it cannot be told from
  // a next request, and the submitter, which waits for an answer none will send, learns of the
  // refusal from the close instead of its time-out. A refusal that was answered keeps the
  // connection: closing it with the submitter's files unread could reset it before the
  // answer is read.
  bool answered = true;
  if (daemon().jobArrivedFromSubmit(*stream_, &answered) == 0 && !answered) status_ = 0;
}

void ForwardRemoteJobInboundTransaction::do_command() {
  bool answered = true;
  if (daemon().jobArrivedFromSubmit(*stream_, &answered) == 0 && !answered) status_ = 0;
}

void SendAllJobsInboundTransaction::log_trans_start() {
  // No step report may overtake the job list: held until EnableNegotiatorQueue.
  daemon().blockNegotiatorQueue();
  InboundCmTransAction::log_trans_start();
}

void SendAllJobsInboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "SEND_ALL_JOBS: Starting.\n");
  QvStream& s = *stream_;
  int n = daemon().sendAllJobs(s);
  s.encode();
  Element* end = Element::allocate_int(29);
  s.route(end);
  end->deallocate();
  s.endofrecord(1);
  dprintfx(D_SCHEDD, "SEND_ALL_JOBS: Completed, sent %d jobs.\n", n);
  // The usage follows the jobs, held with them until EnableNegotiatorQueue.
  daemon().sendFairShareTable(false);
}

void EnableNegotiatorQueueInboundTransaction::do_command() {
  // The queue is unblocked whatever becomes of the answer: a central manager that went away
  // must not leave every later report stuck here.
  int rc = send_ack(*stream_, 1);
  daemon().unblockNegotiatorQueue();
  dprintfx(D_SCHEDD, "ENABLE_NEGOTIATOR_QUEUE: The queue to the central manager is unblocked.\n");
  if (rc <= 0) status_ = 0;
}

void JobTerminateInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  string stepId, user;
  int type = 0;
  if (!s.route(stepId)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
    send_ack(s, -1);
    return;
  }
  if (!s.route(user)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
    send_ack(s, -1);
    return;
  }
  if (!s.route(type)) {
    dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
    send_ack(s, -1);
    return;
  }
  s.skiprecord();
  if (stepId.length() == 0) {
    dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
    send_ack(s, -1);
    return;
  }
  dprintfx(D_SCHEDD, "TERMINATE_STEP: Step %s will be terminated by %d.\n", stepId.c_str(), type);
  ScheddStep* step = daemon().findStep(stepId, "virtual void JobTerminateInboundTransaction::do_command()");
  if (step == nullptr) {
    dprintfx(D_SCHEDD, "TERMINATE_STEP: No ScheddStep found for step %s.\n", stepId.c_str());
    dprintfx(D_SCHEDD, "TERMINATE_STEP: Assuming step %s already removed.\n", stepId.c_str());
    send_ack(s, 1);
    daemon().queueNegotiator(new JobStatusOutboundTransaction(tx::JobRemoved, stepId));
    return;
  }
  int rc = daemon().terminateStepCommand(step, user, type);
  step->rel_stepRef("virtual void JobTerminateInboundTransaction::do_command()");
  send_ack(s, rc);
}

void JobPreemptInboundTransaction::do_command() { daemon().jobPreemptCommand(*stream_); }

void JobResumeInboundTransaction::do_command() { daemon().jobResumeCommand(*stream_); }

int CMnotifyInboundTransaction::commandFilter() {
  // Only this machine's master, on a connection of root or the administrative account: the
  // order redirects every report of the schedd.
  return InboundCmTransAction::fromLocalDaemon(*this, "CM_NOTIFY") ? 0 : 1;
}

void CMnotifyInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  if (!s.route(cmName_)) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive CM name from master.\n");
    status_ = 0;
    return;
  }
  s.skiprecord();
  dprintfx(D_SCHEDD, "CM_NOTIFY: Received new central manager %s.\n", cmName_.c_str());
  daemon().cmChange(cmName_.c_str());
  daemon().updateCentralManager();
}
