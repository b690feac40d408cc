/*
 * Moves checkpoint orders from a requester to the startd of the step's first machine, and reports
 * back from there to the central manager and the requester. An incoming order is checked and noted
 * on the step under its lock, then passed to a thread that finds and locks the step anew before
 * queuing it. An incoming report is matched to its sender and applied by runProcessData under the
 * same lock. Both paths share the step's requester port, progress mark, order type and routing
 * data; a port of -1 means that nobody waits. A step that was found is unlocked first and its
 * reference released after.
 */
#include "schedd/ScheddCkpt.h"

#include <time.h>

#include "qvapi/base/Clock.h"
#include "qvapi/base/hostname.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/security/Identity.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteCkptUpdate.h"
#include "schedd/ScheddStep.h"

namespace {

constexpr const char* kOrderLabel = "ScheddCkptOrder";
constexpr const char* kUpdateLabel = "ScheddCkptUpDate";
constexpr int kAbort = CkptParms::CKPT_ABORT;

QmDaemon& daemon() { return *QmDaemon::theQmDaemon; }

// Empty when the step has no job or the job has no credential, so check_permission gets a string
// in every case.
string ownerOf(Step* step) {
  Job* job = step->job();
  if (job == nullptr || job->credential() == nullptr) return string();
  return job->credential()->userName;
}

// A report with this one's step, event and texts, for another destination.
ScheddCkptUpdateData* copyReport(const CkptUpdateData& from) {
  // Every destination gets a report of its own, because the source may live on the stack
  // (sendStartError) or be released before the queue is served. Routing data is not copied;
  // callers that need it attach their own copy.
  auto* d = new ScheddCkptUpdateData;
  d->stepId = from.stepId;
  d->event = from.event;
  d->startTime = from.startTime;
  d->rc = from.rc;
  d->wallClock = from.wallClock;
  d->message = from.message;
  d->answer = from.answer;
  d->endTime = from.endTime;
  d->ckptFile = from.ckptFile;
  d->secondaryError[0] = from.secondaryError[0];
  d->secondaryError[1] = from.secondaryError[1];
  return d;
}

void tellCentralManager(const CkptUpdateData& report) {
  daemon().queueNegotiator(new CkptUpdateOutboundTransaction(copyReport(report), 0, 3));
}

// The waiting command at host:port hears report; false when host names no machine.
bool answerRequester(const CkptUpdateData& report, const string& host, int port) {
  // True says that the answer was queued, not that it arrived.
  return daemon().queueCkptAnswer(host, port, new CkptUpdateOutboundTransaction(copyReport(report), 0, 3));
}

// The report goes back to the command of another cluster that the step's current order came
// from: RemoteCkptUpdate (146) to the remote inbound schedd of the order's routing data. The
// step's routing data is cleared: the order has had its answer.
void answerRemoteRequester(const CkptUpdateData& report, Step* step, const char* trace) {
  // Callers make sure that the step has routing data; it is used here without a check.
  const RemoteCmdParms* routing = step->ckptRemoteParms();
  ScheddCkptUpdateData* r = copyReport(report);
  auto* copy = new RemoteCmdParms;
  // The report is sent later, when the step's routing data is already cleared, so it carries a
  // copy.
  copy->copyFrom(*routing);
  r->setRemoteCmdParms(copy);
  const string host = routing->remoteInboundSchedd;
  dprintfx(D_CONVOY, trace, host.c_str(), 1);
  if (!queueRemoteCkptUpdate(r, host))
    dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
             report.stepId.c_str(), host.c_str());
  // This comes last because routing points at the step's own data, which is read up to here. It
  // also happens when the host was not found, so the answer is not tried again.
  step->setCkptRemoteParms(nullptr);
}

// Takes over the reference and the thread slot that do_command acquired. Both must be given back
// here, once each, as do_command does so itself only when the thread could not be started.
void runOrderThread(void* arg) {
  auto* p = static_cast<ScheddCkptParms*>(arg);
  p->runCkptOrder();
  p->rel_ref("ScheddCkptParms::runCkptOrder");
  daemon().workThreads().leave();
}

}  // namespace

// ---- reports --------------------------------------------------------------------------------

void ScheddCkptUpdateData::runProcessData() {
  QmDaemon& d = daemon();
  ScheddStep* s = d.findStep(stepId, kUpdateLabel);
  if (s == nullptr) return;
  s->Lock(kUpdateLabel);
  (void)processData(s->step);
  s->UnLock(kUpdateLabel);
  // The reference keeps s valid for the UnLock before it, so it goes last.
  s->rel_stepRef(kUpdateLabel);
}

int ScheddCkptUpdateData::processCkptStart(Step* step) {
  const int rc = CkptUpdateData::processCkptStart(step);
  tellCentralManager(*this);
  // The word is tested after the library's part has run. The central manager hears of the start
  // whatever its value, but the step is stored only when it is above 0.
  if (step->ckptStartWord > 0) daemon().storeCompleteStepStatus(step, step->state());
  return rc;
}

int ScheddCkptUpdateData::processCkptEnd(Step* step) {
  const int rc = CkptUpdateData::processCkptEnd(step);
  // this->rc is the result carried by the report; the local rc is only what the library's part
  // returned. A checkpoint that ended with a non-zero result leaves the restart flag as it was.
  if (this->rc == 0) step->stepVars().flags |= StepVars::RESTART_FROM_CKPT;
  step->message += message;
  // The type has to be read before it is set to 0 below, or the hold would be lost.
  if (step->ckptOrderType == CkptParms::CKPT_AND_HOLD) step->flags |= Step::USER_HOLD;
  // With routing data present, the port only tells that someone waits, and the answer goes to the
  // other cluster. The requester's host and port are used as an address only in the branch without
  // it.
  if (step->ckptRequesterPort >= 0 && step->ckptRemoteParms() != nullptr)
    answerRemoteRequester(*this, step,
                          "(CONVOY) ScheddCkptUpdateData::processCkptEnd: for remoteckpt command. sname = %s. "
                          "remoteparms=%d\n");
  else if (step->ckptRequesterPort >= 0 && !answerRequester(*this, step->ckptRequesterHost, step->ckptRequesterPort))
    dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
             stepId.c_str(), step->ckptRequesterHost.c_str());
  // do_command refuses a new order while the port is anything but -1, so this opens the step for
  // the next one. It must follow the answer, which needs the port.
  step->ckptRequesterPort = -1;
  step->ckptOrderType = 0;
  tellCentralManager(*this);
  // Storing comes last so that the saved step holds the new flags, the message and the cleared
  // order together.
  daemon().storeCompleteStepStatus(step, step->state());
  return rc;
}

int ScheddCkptUpdateData::processCkptStartFail(Step* step) {
  step->message += message;
  if (step->ckptRequesterPort >= 0 && step->ckptRemoteParms() != nullptr)
    answerRemoteRequester(*this, step,
                          "(CONVOY) ScheddCkptUpdateData::processCkptStartFail: for remoteckptcommand. sname = %s.  "
                          "remoteparms=%d\n");
  else if (step->ckptRequesterPort >= 0 && !answerRequester(*this, step->ckptRequesterHost, step->ckptRequesterPort))
    dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
             stepId.c_str(), step->ckptRequesterHost.c_str());
  step->ckptRequesterPort = -1;
  step->ckptInProgress = 0;
  step->ckptOrderType = 0;
  // The central manager is told of a failed start only if the step has this mark, and the mark is
  // cleared so that one failure is reported once.
  if (step->ckptCmReportPending != 0) {
    tellCentralManager(*this);
    step->ckptCmReportPending = 0;
  }
  daemon().storeCompleteStepStatus(step, step->state());
  return 0;
}

void ScheddCkptUpdateInboundTransaction::do_command() {
  auto* data = new ScheddCkptUpdateData;
  // This reference keeps the report alive through receiving and processing; the release at the end
  // is reached on every path.
  data->get_ref(__PRETTY_FUNCTION__);
  if (receiveData(*data) == 0) {
    // Only the startd of the step's first machine (where the order went) reports on it.
    const Identity* id = identity();
    QmDaemon& d = daemon();
    ScheddStep* s = d.findStep(data->stepId, kUpdateLabel);
    string first;
    if (s != nullptr) {
      // The lock is held just long enough to copy the machine name, since runProcessData finds and
      // locks the step for itself.
      s->Lock(kUpdateLabel);
      first = s->step->getFirstMachine();
      s->UnLock(kUpdateLabel);
      s->rel_stepRef(kUpdateLabel);
    }
    const string from = id != nullptr ? id->peerMachine().name : string();
    // An unknown step, or one without machines, leaves first empty and is turned away here. The
    // empty name is tested separately so that a peer without a name cannot match it.
    if (id == nullptr || !id->authenticated() || !id->isDaemon() || first.length() == 0 || from != first) {
      dprintfx(D_ALWAYS, "%s: checkpoint update for %s from %s refused: not the startd of the step's machine\n",
               dprintf_command(), data->stepId.c_str(), from.length() > 0 ? from.c_str() : "an unknown peer");
    } else {
      dprintfx(D_CONVOY,
               "(CONVOY) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call runProcessData.\n");
      data->runProcessData();
    }
  }
  data->rel_ref(__PRETTY_FUNCTION__);
}

// ---- orders ---------------------------------------------------------------------------------

void ScheddCkptParms::sendStartError(const string& text) {
  if (requesterPort < 0) return;
  // The report can live on the stack because only copies of it are queued.
  ScheddCkptUpdateData report;
  report.stepId = stepId;
  report.event = CkptUpdateData::START_FAILED;
  report.message += text;
  if (remoteCmdParms() != nullptr && replyFlag == 1) {
    // The order came from another cluster: the failure goes back the way its answer would.
    ScheddCkptUpdateData* r = copyReport(report);
    auto* copy = new RemoteCmdParms;
    // The order keeps its own routing data; the report gets a copy with a life of its own.
    copy->copyFrom(*remoteCmdParms());
    r->setRemoteCmdParms(copy);
    const string host = remoteCmdParms()->remoteInboundSchedd;
    dprintfx(D_CONVOY,
             "(CONVOY) ScheddCkptParms::sendStartError: for remote ckpt command. sname = %s. remoteparms=%d\n",
             host.c_str(), 1);
    if (!queueRemoteCkptUpdate(r, host))
      dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
               stepId.c_str(), host.c_str());
    return;
  }
  if (!answerRequester(report, requesterHost, requesterPort))
    dprintfx(D_ALWAYS,
             "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n",
             stepId.c_str(), requesterHost.c_str());
}

// The caller holds the step lock and keeps its reference to s.
void ScheddCkptParms::startCkpt(ScheddStep* s) {
  Step* st = s->step;
  const string first = st->getFirstMachine();
  Machine* m = first.length() > 0 ? Machine::get_machine(first.c_str()) : nullptr;
  if (m != nullptr) {
    // Set before the order is queued, because ckptOrderFailure puts this name in its message and
    // may run as soon as sending fails.
    startdHost = first;
    auto* tx = new CkptOrderOutboundTransaction(this);
    dprintfx(D_FULLDEBUG, "%s Queuing checkpoint order to Startd on machine %s.\n", stepId.c_str(), first.c_str());
    daemon().queueStartd(m, tx);
    // get_machine handed out a reference, which is given back once the order is queued.
    m->rel_ref(__PRETTY_FUNCTION__);
  } else {
    dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
             stepId.c_str());
    // With no machine to send to, the step is freed, so that a later order is not refused as
    // already pending.
    st->ckptRequesterPort = -1;
    st->ckptInProgress = 0;
  }
  // After the branch above both tests are false, so the step is stored only when an order was
  // queued.
  if (st->ckptInProgress == 1 || st->ckptRequesterPort >= 0) daemon().storeCompleteStepStatus(st, st->state());
}

void ScheddCkptParms::runCkptOrder() {
  // The step is looked up by its id again, since it may have gone after do_command let go of it.
  // do_command starts this thread while it still holds the lock, so Lock waits until the order is
  // fully dealt with there.
  ScheddStep* s = daemon().findStep(stepId, kOrderLabel);
  if (s == nullptr) return;
  s->Lock(kOrderLabel);
  startCkpt(s);
  s->UnLock(kOrderLabel);
  s->rel_stepRef(kOrderLabel);
}

void ScheddCkptParms::ckptOrderFailure() {
  QmDaemon& d = daemon();
  ScheddStep* s = d.findStep(stepId, kOrderLabel);
  if (s == nullptr) return;
  s->Lock(kOrderLabel);
  // This is the port in the order, not the one on the step. An order that nobody waits for changes
  // nothing on the step.
  if (requesterPort >= 0) {
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 14,
                 "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the %s "
                 "on node %s.\n",
                 d.myName(), stepId.c_str(), "Startd", startdHost.c_str());
    sendStartError(text);
    // Clearing both fields matters: either one left set would make do_command refuse the next
    // order as pending.
    s->step->ckptInProgress = 0;
    s->step->ckptRequesterPort = -1;
    d.storeCompleteStepStatus(s->step, s->step->state());
  }
  s->UnLock(kOrderLabel);
  s->rel_stepRef(kOrderLabel);
}

// Receives an order, checks it against the step and either answers with a refusal or starts the
// thread that sends it on. The step stays locked from the first check to the start of the thread,
// so two orders for one step cannot both find it free.
void ScheddCkptOrderInboundTransaction::do_command() {
  auto* p = new ScheddCkptParms;
  p->get_ref(__PRETTY_FUNCTION__);
  if (receiveData(*p) != 0) {
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  // Answers go back to the machine the order came from, and to no other.
  p->requesterHost = p->sourceMachine;
  // Routing data that sends the answer to another cluster is taken only from a daemon of this
  // cluster (the inbound schedd that delivered the order, its stamp checked): a user's order
  // is answered on the user's own port.
  const Identity* sender = identity();
  if (p->remoteCmdParms() != nullptr && (sender == nullptr || !sender->isDaemon())) {
    dprintfx(D_ALWAYS, "%s: the routing data of the checkpoint order for %s from a user is ignored\n",
             dprintf_command(), p->stepId.c_str());
    p->setRemoteCmdParms(nullptr);
  }
  QmDaemon& d = daemon();
  const char* me = d.myName();
  // Points into the order, so it must not be used after the last release of p.
  const char* sid = p->stepId.c_str();
  string refusal;
  ScheddStep* s = d.findStep(p->stepId, kOrderLabel);
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", "CkptParms", sid);
    // Aborts are refused without an answer, here and in the checks below: refusal stays empty and
    // is not sent.
    if (p->ckptType != kAbort)
      dprintfToBuf(refusal, D_ALWAYS | D_NOHEADER | D_NLS, 6, 11,
                   "%s: Request to checkpoint job step %s is ignored, job step not found.\n", me, sid);
    if (refusal.length() > 0) p->sendStartError(refusal);
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  s->Lock(kOrderLabel);
  Step* st = s->step;
  // These values are taken before anything is recorded, so that a refusal can put back exactly
  // what stood there.
  const int oldPort = st->ckptRequesterPort;
  const int oldType = st->ckptOrderType;
  const int oldInProgress = st->ckptInProgress;
  const string oldHost = st->ckptRequesterHost;
  // Holds a reference of its own, so the old routing data outlives its replacement on the step and
  // can be restored.
  Ref<RemoteCmdParms> oldRemote;
  oldRemote.set(st->ckptRemoteParms());
  bool recorded = false;
  bool refused = true;
  // The block runs once and each break is a refusal, because refused starts as true and is cleared
  // only on the last line.
  do {
    if (p->ckptType != kAbort) {
      // Either sign is enough: a waiting requester with no checkpoint running yet blocks the order
      // as much as a running one. An abort needs the opposite, a checkpoint in progress.
      if (st->ckptRequesterPort != -1 || st->ckptInProgress == 1) {
        dprintfx(D_ALWAYS,
                 "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
                 sid, st->ckptRequesterPort, st->ckptInProgress);
        dprintfToBuf(refusal, D_ALWAYS | D_NOHEADER | D_NLS, 6, 12,
                     "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in "
                     "progress.\n",
                     me, sid);
        break;
      }
    } else if (st->ckptInProgress == 0) {
      dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n", sid);
      break;
    }
    // An abort skips this, so the checkpoint it aims at keeps its own requester and type and can
    // still answer them.
    if (p->ckptType != kAbort) {
      st->ckptRequesterHost = p->requesterHost;
      st->ckptRequesterPort = p->requesterPort;
      st->ckptOrderType = p->ckptType;
      st->ckptInProgress = 1;
      if (p->remoteCmdParms() != nullptr) {
        auto* copy = new RemoteCmdParms;
        copy->copyFrom(*p->remoteCmdParms());
        st->setCkptRemoteParms(copy);
      }
      // From here on a refusal has something to undo. The breaks above leave this false, and the
      // pending checkpoint's fields are not touched.
      recorded = true;
      if (st->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n", sid);
        dprintfToBuf(refusal, D_ALWAYS | D_NOHEADER | D_NLS, 6, 15,
                     "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the "
                     "job step.\n",
                     me, sid);
        break;
      }
    }
    const string user = p->getUserName();
    if (user.length() == 0) {
      dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", sid, user.c_str());
      if (p->ckptType != kAbort)
        dprintfToBuf(refusal, D_ALWAYS | D_NOHEADER | D_NLS, 1, 29, "%s: User %s is not valid on host %s.\n", me,
                     user.c_str(), OfficialHostname().c_str());
      break;
    }
    // 0 refuses the user and 2 marks the order as an administrator's; any other value lets it pass
    // without that mark.
    const int rights = check_permission(user, ownerOf(st));
    if (rights == 0) {
      dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n", sid,
               user.c_str());
      if (p->ckptType != kAbort)
        dprintfToBuf(refusal, D_ALWAYS | D_NOHEADER | D_NLS, 6, 10,
                     "%s: User %s is not authorized to checkpoint the job.\n", me, user.c_str());
      break;
    }
    if (rights == 2) p->isAdmin = 1;
    dprintfx(D_SCHEDD, "%s Checkpoint order (%d) invoked by user = %s.\n", sid, p->ckptType, user.c_str());
    // An abort is let through whatever the step's state; its condition was the checkpoint in
    // progress, tested above.
    if (p->ckptType != kAbort && st->state() != STATE_RUNNING) {
      dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", sid, st->stateName());
      dprintfToBuf(refusal, D_ALWAYS | D_NOHEADER | D_NLS, 6, 13,
                   "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                   "state = %s.\n",
                   me, sid, st->stateName());
      break;
    }
    if (p->ckptType == CkptParms::CKPT_AND_CANCEL) {
      char when[64];
      time_t now = qv_time();
      // ctime_r needs 26 bytes and ends its text with a newline. On failure the buffer is
      // undefined, so it is made empty and the note goes out without a time.
      if (ctime_r(&now, when) == nullptr) when[0] = '\0';
      string note;
      dprintfToBuf(note, D_ALWAYS | D_NOHEADER | D_NLS, 20, 47, "The job step was cancelled by %s at: %s\n",
                   user.c_str(), when);
      // Added after the last check because the refusal branch restores the order's fields but does
      // not take text back.
      st->message += note;
    }
    refused = false;
  } while (false);

  if (refused) {
    // The answer goes to the address in the refused order, not to the one on the step, so a
    // requester already waiting there hears nothing of it.
    if (refusal.length() > 0) p->sendStartError(refusal);
    if (recorded) {
      // Only what this order recorded is undone.
      st->ckptInProgress = oldInProgress;
      st->ckptOrderType = oldType;
      st->ckptRequesterPort = oldPort;
      st->ckptRequesterHost = oldHost;
      st->setCkptRemoteParms(oldRemote.get());
    }
    p->rel_ref(__PRETTY_FUNCTION__);
  } else if (!d.workThreads().enter()) {
    dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
    p->rel_ref(__PRETTY_FUNCTION__);
  } else {
    // The order's reference passes to the thread.
    const int rc = Thread::start(ThreadAttrs(), &runOrderThread, p, 0, "ScheddCkptParms::runCkptOrder");
    // No thread exists to give back the slot and the reference, so both are returned here.
    if (rc < 0) {
      d.workThreads().leave();
      dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
      p->rel_ref(__PRETTY_FUNCTION__);
    }
  }
  // Only now can a started thread get past its own Lock in runCkptOrder.
  s->UnLock(kOrderLabel);
  s->rel_stepRef(kOrderLabel);
}

// ---- the daemon's part ----------------------------------------------------------------------

bool QmDaemon::queueCkptAnswer(const string& host, int port, OutboundTransAction* tx) {
  Machine* m = host.length() > 0 ? Machine::get_machine(host.c_str()) : nullptr;
  if (m == nullptr || port < 0) {
    // The machine may be known and the port still negative; its reference is then released before
    // giving up.
    if (m != nullptr) m->rel_ref(__PRETTY_FUNCTION__);
    // Nobody has taken the new transaction yet. Taking and releasing one reference lets its own
    // counting dispose of it, so the caller must not use tx after false.
    tx->get_ref(__PRETTY_FUNCTION__);
    tx->rel_ref(__PRETTY_FUNCTION__);
    return false;
  }
  MachineQueue* q = MachineQueues::of(m)->queue("API", port, SOCKET_STREAM, kOriginCommand);
  q->enQueue(tx, m);
  // The queue and the machine were both obtained with a reference, and each is released once the
  // transaction is queued.
  q->rel_ref(__PRETTY_FUNCTION__);
  m->rel_ref(__PRETTY_FUNCTION__);
  return true;
}

// Settles the checkpoint of a step that ended before its outcome was known. It takes no lock, so
// the caller must hold the step's, and it does not store the step.
void QmDaemon::tellCkptAPI(ScheddStep* s) {
  Step* st = s->step;
  if (st == nullptr) return;
  st->ckptInProgress = 0;
  st->ckptOrderType = 0;
  st->ckptStartTime = 0;
  st->ckptStartWord = 0;
  // The progress fields above are cleared even if nobody waits; only the answer depends on the
  // port.
  if (st->ckptRequesterPort < 0) return;
  // This order is never sent to a startd. It only carries the step's id, address and routing data,
  // so that sendStartError can choose the way back.
  auto* p = new ScheddCkptParms;
  p->get_ref(__PRETTY_FUNCTION__);
  p->stepId = s->stepId;
  p->requesterPort = st->ckptRequesterPort;
  p->requesterHost = st->ckptRequesterHost;
  if (st->ckptRemoteParms() != nullptr) {
    auto* copy = new RemoteCmdParms;
    // Copied first, because the next step clears the routing data on the step.
    copy->copyFrom(*st->ckptRemoteParms());
    p->setRemoteCmdParms(copy);
    st->setCkptRemoteParms(nullptr);
  }
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 17,
               "%s: Step %s terminated before checkpoint status could be determined.\n", myName(), s->stepId.c_str());
  p->sendStartError(text);
  // Cleared after the answer, so that a second call finds nobody waiting and the step can take a
  // new order.
  st->ckptRequesterPort = -1;
  p->rel_ref(__PRETTY_FUNCTION__);
}
