// Forced transitions: when a startd cannot be reached or does not know a step, the schedd
// sets the machine's status itself and feeds it to the state machine, on a short-lived
// thread that holds its own step reference, so the thread that found the problem (a queue's
// sending thread, usually) never waits for the step's lock. The purge feeds, the status
// threads of the start-up recovery, and the reconciliation with the startds (VerifyJob and
// the node restart) live here too.
#include <memory>

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/thread/Thread.h"
#include "schedd/JobStartOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdStepOrders.h"

namespace {

// What a force thread gets: its step (one reference), the machine (one reference, or null)
// and, for a reject, the reason.
struct ForceArgs {
  QmDaemon* daemon;
  ScheddStep* step;
  Machine* machine;
  // A copy of its own, because the caller's text may be gone before the thread runs:
  // noVerification passes a local string. Null makes forceRejectThread use its default text.
  std::unique_ptr<string> reason;
  int code;
};

// Returns null for an index outside 0 to machineCount() - 1 and for an empty slot. Otherwise the
// machine carries a new reference, which runForce gives back, or startForce if no thread could be
// started.
Machine* machineAt(ScheddStep* s, int index) {
  if (index < 0 || index >= s->machineCount() || s->machines[index] == nullptr) return nullptr;
  Machine* m = s->machines[index];
  m->get_ref("QmDaemon::force");
  return m;
}

// Owns the arguments from here on and frees them on return. The machine's reference is dropped
// only after the thread method has finished with it, and leave() matches the enter() in
// startForce.
void runForce(void* a, void*) {
  std::unique_ptr<ForceArgs> args(static_cast<ForceArgs*>(a));
  QmDaemon& d = *args->daemon;
  // Codes other than REJECTED and REMOVED end in forceIdleThread; forceIdle passes VACATED_2.
  switch (args->code) {
    case Status::REJECTED: d.forceRejectThread(args->step, args->machine, args->reason.get()); break;
    case Status::REMOVED: d.forceRemoveThread(args->step, args->machine); break;
    default: d.forceIdleThread(args->step, args->machine); break;
  }
  if (args->machine != nullptr) args->machine->rel_ref("QmDaemon::force");
  d.workThreads().leave();
}

// Starts the force thread; the texts are the operation's success and failure lines.
void startForce(QmDaemon& d, ScheddStep* s, int index, int code, const string* reason, const char* label,
                const char* thread, const char* ok, const char* fail) {
  // Asked before any reference is taken, so a refusal has nothing to undo.
  if (!d.workThreads().enter()) {
    dprintfx(D_ALWAYS, "%s: The schedd is shutting down; step %s is not forced now.\n", thread, s->stepId.c_str());
    return;
  }
  auto* args = new ForceArgs{&d, s, machineAt(s, index), nullptr, code};
  if (reason != nullptr) args->reason = std::make_unique<string>(*reason);
  // Taken before the thread starts, so the step cannot go away between the start and the thread's
  // first use of it. forceBody releases it.
  s->get_stepRef(label);
  int rc = Thread::start(ThreadAttrs(), &runForce, args, nullptr, 0, thread);
  // No thread will run, so everything prepared for it is given back here: the enter(), both
  // references and the arguments. After a successful start args belongs to runForce and may
  // already be freed, which is why only rc is used from then on.
  if (rc < 0) {
    d.workThreads().leave();
    // Both texts are format strings: fail takes the step id and rc, while ok takes rc alone, which
    // is then the thread's number.
    dprintfx(D_ALWAYS, fail, s->stepId.c_str(), rc);
    if (args->machine != nullptr) args->machine->rel_ref("QmDaemon::force");
    delete args;
    s->rel_stepRef(label);
    return;
  }
  dprintfx(D_SCHEDD, ok, rc);
}

// Stops just before the machine's name, which the remove and idle threads append.
const char* kCommError =
    "The Schedd daemon forced this job into reject state due to an internal communication error, attempting to "
    "communicate with startd on ";

}  // namespace

// An empty text is passed on as null, which selects the default reason.
void QmDaemon::forceRejectStep(ScheddStep* s, int index, const string& text) {
  startForce(*this, s, index, Status::REJECTED, text.length() > 0 ? &text : nullptr, "forceReject", "forceRejectThread",
             "forceReject: Thread TI-%d successfully started to reject step.\n",
             "forceReject: Cannot start thread to reject step %s.  rc = %d\n");
}

void QmDaemon::forceIdle(ScheddStep* s, int index) {
  startForce(*this, s, index, Status::VACATED_2, nullptr, "forceIdle", "forceIdleThread",
             "forceIdle: Thread TI-%d successfully started to vacate step.\n",
             "forceIdle: Cannot start thread to vacate step %s.  rc = %d\n");
}

void QmDaemon::forceRemove(ScheddStep* s, int index) { forceRemoveByMachine(s, index); }

void QmDaemon::forceRemoveByMachine(ScheddStep* s, int index) {
  Status* st = s->statusOf(index);
  // A machine that has already ended as removed or completed is not forced again. A missing status
  // does not stop the attempt.
  if (st != nullptr && (st->state() == Status::REMOVED || st->state() == Status::COMPLETED)) return;
  startForce(*this, s, index, Status::REMOVED, nullptr, "forceRemove", "forceRemoveThread",
             "forceRemove: Thread TI-%d successfully started to remove step.\n",
             "forceRemove: Cannot start thread to remove step %s.  rc = %d\n");
}

// The body shared by the three force threads: the text goes into the machine's status and
// the code into the state machine.
static void forceBody(QmDaemon& d, ScheddStep* s, Machine* m, const string& text, int code, const char* label) {
  // The machine is looked up again by its pointer once the lock is held, because the index the
  // caller had may no longer fit the step. A null machine matches nothing, so only the log line
  // below is written.
  s->Lock(label);
  int index = -1;
  for (int i = 0; i < s->machineCount() && index < 0; i++)
    if (m != nullptr && s->machines[i] == m) index = i;
  if (index >= 0) {
    Status* st = s->step->machineStatus(m->name().c_str());
    if (st != nullptr) {
      // The message is set before the state machine is fed, so it is already in place while the
      // new code is handled. Without a status the code is fed all the same, just without a text.
      st->setMessage(text.c_str(), Status::MSG_ERROR);
      s->machineStatus[index] = st;
    }
    d.updateJobStatus(s, code, index);
  } else {
    dprintfx(D_ALWAYS, "%s: Step %s has no machine %s; nothing forced.\n", label, s->stepId.c_str(),
             m != nullptr ? m->name().c_str() : "unknown");
  }
  // Unlock first, release second: the lock belongs to the step, and this may be the last reference
  // to it.
  s->UnLock(label);
  s->rel_stepRef(label);
}

// A given reason is appended to a fixed opening, so noVerification's text ends up as "The Schedd
// daemon forced this step into reject state. Verification of step ... failed." Without a reason
// the text names the machine, or "unknown" if there is none.
void QmDaemon::forceRejectThread(ScheddStep* s, Machine* m, const string* reason) {
  string text;
  if (reason != nullptr)
    text = string("The Schedd daemon forced this step into reject state. ") + *reason;
  else
    text = string(
               "The Schedd daemon forced this step into reject state due to an internal communication error, "
               "attempting to communicate with Startd on ") +
           (m != nullptr ? m->name() : string("unknown")) + ".";
  forceBody(*this, s, m, text, Status::REJECTED, "forceRejectThread");
}

void QmDaemon::forceRemoveThread(ScheddStep* s, Machine* m) {
  forceBody(*this, s, m, string(kCommError) + (m != nullptr ? m->name() : string("unknown")) + ".\n", Status::REMOVED,
            "forceRemoveThread");
}

void QmDaemon::forceIdleThread(ScheddStep* s, Machine* m) {
  forceBody(*this, s, m, string(kCommError) + (m != nullptr ? m->name() : string("unknown")) + ".\n", Status::VACATED_2,
            "forceIdleThread");
}

// Uses up one step reference that the caller must have taken under the same label; it is dropped
// after the unlock.
void QmDaemon::startJobStatusCommand(ScheddStep* s, Machine* m) {
  s->Lock("startJobStatusCommand");
  jobStatusCommand(m, s);
  s->UnLock("startJobStatusCommand");
  s->rel_stepRef("startJobStatusCommand");
}

// ---- the purge feeds ------------------------------------------------------------------------

static int purgeFeed(QmDaemon& d, ScheddStep* s, int index, int code) {
  // removeStep purges the step's orders with the step lock held and PURGING set: the feed
  // then runs under that lock already.
  const bool held = (s->stepFlags & ScheddStep::PURGING) != 0;
  // The flag is read once into held, so lock and unlock stay paired even if the feed changes
  // stepFlags.
  if (!held) s->Lock("QmDaemon::purgeFeed");
  int rc = d.updateJobStatus(s, code, index);
  if (!held) s->UnLock("QmDaemon::purgeFeed");
  return rc;
}

// Unlike the force calls, the four purge feeds run on the caller's own thread and return the
// result of updateJobStatus.
int QmDaemon::purgeReject(ScheddStep* s, int index) { return purgeFeed(*this, s, index, Status::REJECTED); }
int QmDaemon::purgeRemove(ScheddStep* s, int index) { return purgeFeed(*this, s, index, Status::REMOVED); }
int QmDaemon::purgeIdle(ScheddStep* s, int index) { return purgeFeed(*this, s, index, Status::VACATED_2); }
int QmDaemon::purgeComplete(ScheddStep* s, int index) { return purgeFeed(*this, s, index, Status::COMPLETED); }

// ---- reconciling with the startds -----------------------------------------------------------

void QmDaemon::verifyJobStatus(ScheddStep* s) {
  Step* st = s->step;
  dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", s->stepId.c_str());
  // For these four states no startd is asked; the central manager is simply told again. An idle
  // step is reported as vacated, and a completed one with its completion code.
  switch (st->state()) {
    case STATE_COMPLETED: tellCM(s, STATE_COMPLETED, st->completionCode); return;
    case STATE_IDLE: tellCM(s, STATE_VACATED); return;
    case STATE_REMOVED: tellCM(s, STATE_REMOVED); return;
    case STATE_NOTRUN: tellCM(s, STATE_NOTRUN); return;
    default: break;
  }
  for (int i = 0; i < s->machineCount(); i++) {
    // One restart or verification per machine at a time: while either is in flight, this machine
    // is skipped and the loop goes on with the others.
    if (s->machineFlag(i) & (ScheddStep::RESTART_IN_FLIGHT | ScheddStep::VERIFY_IN_FLIGHT)) {
      dprintfx(D_SCHEDD, "verifyJobStatus: Step %s previous request still queued to %s. Not queuing new one.\n",
               s->stepId.c_str(), s->machines[i] != nullptr ? s->machines[i]->name().c_str() : "unknown");
      continue;
    }
    Status* status = s->statusOf(i);
    const int c = status != nullptr ? status->state() : Status::NONE;
    // A machine without a status, or one that is already done, has nothing to verify. Example:
    // with machines in RUNNING, COMPLETED and RUNNING, requests go to the first and third only.
    if (c == Status::NONE || c == Status::COMPLETED || c == Status::REMOVED) continue;
    ScheddMachine* m = s->machines[i];
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "verifyJobStatus: Step %s cannot queue verify job command to %s.\n", s->stepId.c_str(),
               status != nullptr ? status->machine().c_str() : "unknown");
      continue;
    }
    dprintfx(D_SCHEDD, "verifyJobStatus: %s Requesting state from %s\n", s->stepId.c_str(), m->name().c_str());
    queueStartd(m, new VerifyJobOutboundTransaction(s, i, *this));
  }
}

// The step's state decides how it is brought to an end. A pending step is started again, a
// starting one is rejected, and a running one, or one on its way to another end, is vacated. A
// pending removal is completed as a removal, so the step is not vacated instead. In other states
// nothing happens.
void QmDaemon::noVerification(ScheddStep* s, int index) {
  switch (s->step->state()) {
    case STATE_PENDING: nodeReStartCommand(s, index); break;
    case STATE_STARTING: {
      string text;
      ScheddMachine* m = index >= 0 && index < s->machineCount() ? s->machines[index] : nullptr;
      text.sprintf("Verification of step %s on %s failed.", s->stepId.c_str(),
                   m != nullptr ? m->name().c_str() : "unknown");
      forceRejectStep(s, index, text);
      break;
    }
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: forceIdle(s, index); break;
    case STATE_REMOVE_PENDING: forceRemove(s, index); break;
    default: break;
  }
}

// False means the index is out of range or its slot is empty, and nothing was queued. True says
// only that the start order is queued, not that the startd has it.
bool QmDaemon::queueJobStart(ScheddStep* s, int index) {
  ScheddMachine* m = index >= 0 && index < s->machineCount() ? s->machines[index] : nullptr;
  if (m == nullptr) return false;
  queueStartd(m, new JobStartOutboundTransaction(s, index, *this));
  return true;
}

namespace {

// Carries what does not fit into the thread's two arguments, as the step itself is the first.
// runRestart frees it, or nodeReStartCommand if the thread could not be started.
struct RestartCell {
  QmDaemon* daemon;
  int index;
};

void runRestart(void* step, void* cell) {
  std::unique_ptr<RestartCell> c(static_cast<RestartCell*>(cell));
  c->daemon->nodeReStartThread(static_cast<ScheddStep*>(step), c->index);
  c->daemon->workThreads().leave();
}

}  // namespace

void QmDaemon::nodeReStartCommand(ScheddStep* s, int index) {
  if (!workThreads().enter()) {
    dprintfx(D_ALWAYS, "nodeReStartCommand: The schedd is shutting down; step %s is not re-started now.\n",
             s->stepId.c_str());
    return;
  }
  auto* cell = new RestartCell{this, index};
  // The reference is handed to the thread, and nodeReStartThread releases it under this same
  // label.
  s->get_stepRef("nodeReStartCommand");
  int rc = Thread::start(ThreadAttrs(), &runRestart, s, cell, 0, "nodeReStartThread");
  // As in startForce, a failed start means that the enter(), the cell and the step reference are
  // all given back here.
  if (rc < 0) {
    workThreads().leave();
    dprintfx(D_ALWAYS, "nodeReStartCommand: Cannot start thread to re-start step %s.  rc = %d\n", s->stepId.c_str(),
             rc);
    delete cell;
    s->rel_stepRef("nodeReStartCommand");
    return;
  }
  dprintfx(D_SCHEDD, "nodeReStartCommand: Thread TI-%d successfully started to re-start step.\n", rc);
}

void QmDaemon::nodeReStartThread(ScheddStep* s, int index) {
  s->Lock("nodeReStartThread");
  Status* st = s->statusOf(index);
  // The state is checked under the lock, since it may have changed after the restart was asked
  // for; a machine that is no longer PENDING is left alone without a message. The start is queued
  // inside the condition itself, so the log line appears only when queueJobStart was tried and
  // returned false.
  if (st != nullptr && st->state() == Status::PENDING && !queueJobStart(s, index))
    dprintfx(D_ALWAYS, "RESTART: Step %s unable to queue initiate job command to %s.\n", s->stepId.c_str(),
             st->machine().c_str());
  s->UnLock("nodeReStartThread");
  s->rel_stepRef("nodeReStartCommand");
}
