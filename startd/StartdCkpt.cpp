/*
 * Carries a step's checkpoint both ways through the startd: orders come in from the schedd and are
 * queued to the step's starter, and the starter's reports come back, change the step and are
 * passed on. The two directions meet in the step's fields, above all ckptInProgress, which
 * accepting an order sets and a failed delivery or failed start clears. Each handler looks the
 * step up in the starter table, which hands out a reference, and holds the step's write lock while
 * it judges or applies the message. The periodic checkpoint interval is stopped while a checkpoint
 * is on and started again when it ends or fails.
 */
#include "startd/StartdCkpt.h"

#include <stdlib.h>

#include <string>

#include "qvapi/config/QvConfig.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/security/Identity.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/MachineQueue.h"
#include "startd/Startd.h"
#include "startd/StartdCommands.h"
#include "startd/StartdStep.h"

namespace {

constexpr const char* kProgram = "Qorva_startd";
// What a starter's end report carries when its startd is to decide again (sent back as -1).
constexpr int kRedoEnd = 1035181;

// Empty when no startd object exists, so message texts can still be built.
string here() { return Startd::theStartd != nullptr ? Startd::theStartd->machineName() : string(); }

// An empty host is never looked up and ends in the same logged drop as an unknown one. Nothing
// tells the caller that a report was not sent.
void queueToSchedd(const string& host, CkptUpdateData* report) {
  auto* tx = new CkptUpdateOutboundTransaction(report, 0, 3);
  Machine* m = host.length() > 0 ? Machine::get_machine(host.c_str()) : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "%s Checkpoint update not sent: no machine record for schedd %s.\n", report->stepId.c_str(),
             host.c_str());
    // No queue has taken this transaction, so taking and dropping a reference is what disposes of
    // it.
    tx->get_ref(__PRETTY_FUNCTION__);
    tx->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  queueSchedd(m, tx);
  m->rel_ref(__PRETTY_FUNCTION__);
}

// Upwards, a step without a job falls back to the schedd host in its step id. Downwards, a step
// without a starter queue loses the report with a log line only.
void defaultSend(StartdStep* s, CkptUpdateData* report, StartdCkptUpdateData::Direction where) {
  if (where == StartdCkptUpdateData::TO_STARTER) {
    MachineQueue* q = s->unixStreamQueue();
    auto* tx = new CkptUpdateOutboundTransaction(report, 0, 3);
    if (q == nullptr) {
      dprintfx(D_ALWAYS, "Step %s has no starter; checkpoint update not sent.\n", s->stepId().c_str());
      tx->get_ref(__PRETTY_FUNCTION__);
      tx->rel_ref(__PRETTY_FUNCTION__);
      return;
    }
    q->enQueue(tx, nullptr);
    return;
  }
  const Job* job = s->job();
  queueToSchedd(job != nullptr ? job->scheddHost() : ckptScheddOf(s->stepId()), report);
}

// "hard[,soft]" of a class's limit keyword; -1 for a part that is absent or not a number.
void parseLimit(const string& text, long long& hard, long long& soft) {
  // "600,300" gives 600 and 300, "600" gives 600 and -1, ",300" gives -1 and 300. Trailing
  // characters spoil a part: "10m" gives -1, which the judge reads as no limit.
  hard = soft = -1;
  const std::string t = text.c_str();
  if (t.empty()) return;
  const size_t comma = t.find(',');
  auto num = [](const std::string& s) -> long long {
    char* end = nullptr;
    long long v = strtoll(s.c_str(), &end, 10);
    return end != s.c_str() && end != nullptr && *end == '\0' && v >= 0 ? v : -1;
  };
  hard = num(t.substr(0, comma));
  soft = comma == std::string::npos ? -1 : num(t.substr(comma + 1));
}

}  // namespace

void (*StartdCkptUpdateData::send)(StartdStep*, CkptUpdateData*, Direction) = defaultSend;

// Searches from the right because the host may itself contain dots: in "a.b.15.0" the last dot
// precedes "0", the one before it precedes "15", and "a.b" remains. An id such as ".15.0", with
// nothing before the second dot, gives an empty string.
string ckptScheddOf(const string& stepId) {
  const std::string id = stepId.c_str();
  const size_t last = id.rfind('.');
  if (last == std::string::npos || last == 0) return string();
  const size_t dot = id.rfind('.', last - 1);
  if (dot == std::string::npos || dot == 0) return string();
  return string(id.substr(0, dot).c_str());
}

// ---- orders -------------------------------------------------------------------------------

void StartdCkptParms::sendStartError(const string& message) {
  auto* report = new CkptUpdateData;
  // This method's own reference spans the send, so the report stays valid until the release at the
  // end, whichever branch is taken.
  report->get_ref(__PRETTY_FUNCTION__);
  report->stepId = stepId;
  report->event = CkptUpdateData::START_FAILED;
  report->rc = -1;
  report->message += message;
  if (sourceMachine.length() == 0) {
    // An order the startd made itself has nobody to tell.
    dprintfx(D_ALWAYS, "%s Checkpoint order failed: %s", stepId.c_str(), message.c_str());
  } else {
    queueToSchedd(sourceMachine, report);
  }
  report->rel_ref(__PRETTY_FUNCTION__);
}

// Takes the step's write lock itself, so a caller holding that lock must give it up first. If the
// step has left the table there is no mark to clear, and nothing is reported.
void StartdCkptParms::ckptOrderFailure() {
  if (Startd::theStartd == nullptr) return;
  StartdStep* s = Startd::theStartd->starterTable().getEntry(stepId);
  if (s == nullptr) return;
  Step::writeLock(s, __PRETTY_FUNCTION__);
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 14,
               "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the %s on "
               "node %s.\n",
               kProgram, stepId.c_str(), "Starter", here().c_str());
  // Cleared, or every later order would be refused as pending.
  if (ckptType != CKPT_ABORT) {
    // An abort leaves both fields alone, since they describe the checkpoint it was meant to stop,
    // not the abort.
    s->ckptInProgress = 0;
    s->ckptStartTime = 0;
  }
  sendStartError(text);
  s->startCkptInterval();
  Step::unlock(s, __PRETTY_FUNCTION__);
  s->rel_ref(__PRETTY_FUNCTION__);
}

// The caller holds the step lock whenever s is not null, so testing ckptInProgress and setting it
// cannot interleave with another order for the same step. Refused aborts are only logged, while
// refused checkpoint orders are also reported through sendStartError.
bool startdJudgeCkptOrder(StartdCkptParms& p, StartdStep* s, int stateCode, const char* stateName, long long classHard,
                          long long classSoft, string& refusalText) {
  const char* sid = p.stepId.c_str();
  refusalText = string();
  if (p.ckptType == CkptParms::CKPT_ABORT) {
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "%s Request to abort checkpoint operation is ignored, current state = %s.\n", sid, stateName);
      return false;
    }
    if (s->ckptInProgress == 0) {
      dprintfx(D_ALWAYS,
               "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n", sid);
      return false;
    }
    return true;
  }
  // The null test comes first: everything below it dereferences s.
  if (s == nullptr || (stateCode != Status::STARTING && stateCode != Status::RUNNING)) {
    dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", sid, stateName);
    dprintfToBuf(refusalText, D_ALWAYS | D_NOHEADER | D_NLS, 6, 13,
                 "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                 "state = %s.\n",
                 kProgram, sid, stateName);
    p.sendStartError(refusalText);
    return false;
  }
  if (s->ckptInProgress == 1) {
    dprintfx(D_ALWAYS,
             "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n", sid,
             s->ckptRequesterPort, 1);
    dprintfToBuf(refusalText, D_ALWAYS | D_NOHEADER | D_NLS, 6, 12,
                 "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                 kProgram, sid);
    p.sendStartError(refusalText);
    return false;
  }
  s->ckptInProgress = 1;
  // The order's limits bound this checkpoint only: the step's own come back at its end.
  QvLimit& limit = s->ckptLimit;
  // Starts from the step's own limits, so a part the order leaves out, or one that is turned down
  // below, keeps the step's value.
  limit.setHard(s->stepVars().ckptTimeLimit.hard());
  limit.setSoft(s->stepVars().ckptTimeLimit.soft());
  const int wantHard = static_cast<int>(p.ckptLimit.hard());
  const int wantSoft = static_cast<int>(p.ckptLimit.soft());
  if (p.limitSource == 1) {
    // With this source, 0 and -1 both mean the part was not given, and the class's limits are not
    // consulted.
    if (wantHard != 0 && wantHard != -1) limit.setHard(wantHard);
    if (wantSoft != 0 && wantSoft != -1) limit.setSoft(wantSoft);
  } else {
    // A class without a limit bounds nothing.
    if (wantHard > 0 && (classHard < 0 || wantHard <= static_cast<int>(classHard))) limit.setHard(wantHard);
    // A value above the class's limit is ignored, not cut down to it. With a step limit of 300 and
    // a class limit of 600, an order for 500 sets 500, but an order for 900 leaves 300. Hard and
    // soft are judged separately.
    if (wantSoft > 0 && (classSoft < 0 || wantSoft <= static_cast<int>(classSoft))) limit.setSoft(wantSoft);
  }
  return true;
}

void StartdCkptOrderInboundTransaction::do_command() {
  auto* p = static_cast<StartdCkptParms*>(allocateParms());
  p->get_ref(__PRETTY_FUNCTION__);
  if (receiveData(*p) != 0) {
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  const Identity* id = identity();
  const string schedd = ckptScheddOf(p->stepId);
  // An id without two dots yields an empty schedd; without the length test, an order whose
  // sourceMachine is also empty would match it.
  if (id == nullptr || !id->isDaemon() || schedd.length() == 0 || p->sourceMachine != schedd) {
    dprintfx(D_ALWAYS, "CkptOrder for %s from %s refused: only the step's schedd orders its checkpoints.\n",
             p->stepId.c_str(), p->sourceMachine.c_str());
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  StartdStep* s = Startd::theStartd != nullptr ? Startd::theStartd->starterTable().getEntry(p->stepId) : nullptr;
  // These values stand when the step is not on the table or has no machine status entry; they
  // match neither accepted state, so a checkpoint order is then refused.
  int code = 17;
  string name = "<unknown>";
  long long classHard = -1, classSoft = -1;
  if (s != nullptr) {
    // Held from reading the state until the order is queued, so the state judged is still the
    // state when the step is marked.
    Step::writeLock(s, __PRETTY_FUNCTION__);
    Status* st = s->machineStatusEntry();
    if (st != nullptr) {
      code = st->state();
      name = Status::stateName(code);
    }
    QvConfig* cls = QvConfig::get_stanza(s->stepVars().jobClass.c_str(), STANZA_CLASS);
    if (cls != nullptr) {
      parseLimit(cls->value("ckpt_time_limit"), classHard, classSoft);
      cls->rel_ref(__PRETTY_FUNCTION__);
    }
  }
  string refusal;
  if (startdJudgeCkptOrder(*p, s, code, name.c_str(), classHard, classSoft, refusal)) {
    MachineQueue* q = s->unixStreamQueue();
    if (q == nullptr) {
      dprintfx(D_ALWAYS, "Step %s has no starter; checkpoint order not sent.\n", s->stepId().c_str());
      // ckptOrderFailure locks the step itself, so the lock is released around the call and taken
      // again for the common unlock below.
      Step::unlock(s, __PRETTY_FUNCTION__);
      p->ckptOrderFailure();
      Step::writeLock(s, __PRETTY_FUNCTION__);
    } else {
      dprintfx(D_FULLDEBUG, "%s Forwarding checkpoint order (%d) to the Starter.\n", p->stepId.c_str(), p->ckptType);
      q->enQueue(new CkptOrderOutboundTransaction(p), nullptr);
    }
    s->stopCkptInterval();
  }
  if (s != nullptr) {
    Step::unlock(s, __PRETTY_FUNCTION__);
    s->rel_ref(__PRETTY_FUNCTION__);
  }
  p->rel_ref(__PRETTY_FUNCTION__);
}

// ---- reports ------------------------------------------------------------------------------

int StartdCkptUpdateData::processCkptStart(Step* step) {
  // The library's handler runs first, because the report built below reads the step's
  // ckptStartTime after it. When it returns 1, no timer starts, nothing is sent up and no
  // accounting event is recorded.
  const int rc = CkptUpdateData::processCkptStart(step);
  if (rc == 1) return 1;
  auto* s = static_cast<StartdStep*>(step);
  acctEvent = ACCT_START;
  // The time limits of the checkpoint run from its start; no periodic checkpoint meanwhile.
  s->startCkptTimers();
  s->stopCkptInterval();
  // Time spent checkpointing is not the step's: its wall clock stands still until the end.
  const int used = s->ignoreWallClock();
  // The schedd gets a new report holding the step's start time and the wall clock used so far;
  // ends and failed starts pass on the starter's own report.
  auto* up = new CkptUpdateData;
  up->get_ref(__PRETTY_FUNCTION__);
  up->stepId = stepId;
  up->event = STARTED;
  up->startTime = static_cast<int>(step->ckptStartTime);
  up->wallClock = used;
  send(s, up, TO_SCHEDD);
  up->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

int StartdCkptUpdateData::processCkptEnd(Step* step) {
  // Leaves before any step field, timer or accounting event is touched, so the checkpoint still
  // counts as in progress. The code is replaced before sending, so the starter receives -1.
  if (rc == kRedoEnd) {
    rc = -1;
    send(static_cast<StartdStep*>(step), this, TO_STARTER);
    return 0;
  }
  auto* s = static_cast<StartdStep*>(step);
  const int result = CkptUpdateData::processCkptEnd(step);
  acctEvent = ACCT_END;
  // Only a checkpoint that ended with 0 marks the step to restart from it; a failed one leaves the
  // flags as they were.
  if (rc == 0) step->stepVars().flags |= StepVars::RESTART_FROM_CKPT;
  s->stopCkptTimers();
  s->startCkptInterval();
  // Counterpart of ignoreWallClock in processCkptStart: from here the step's wall clock is watched
  // again.
  s->monitorWallClock();
  send(s, this, TO_SCHEDD);
  return result;
}

// Takes back the in-progress mark set when the order was accepted, so the next order is not
// refused as pending. The checkpoint timers and the wall clock are left alone, as processCkptStart
// is what changes them, and acctEvent stays ACCT_NONE.
int StartdCkptUpdateData::processCkptStartFail(Step* step) {
  auto* s = static_cast<StartdStep*>(step);
  step->ckptInProgress = 0;
  step->ckptStartTime = 0;
  s->startCkptInterval();
  send(s, this, TO_SCHEDD);
  return 0;
}

// Only records the answer; do_command sends it once the step is unlocked.
int StartdCkptUpdateData::requestCkpt(Step* /*step*/) {
  answer = GRANTED;
  return 1;
}

int StartdCkptUpdateInboundTransaction::commandFilter() {
  // The peer check gets the low 24 bits of the control word. A nonzero result rejects the command
  // before the library's own filter runs.
  if (starterPeerCheck(identity(), static_cast<int>(stream_->controlWord() & 0x00FFFFFF)) != 0) return 1;
  return CkptUpdateInboundTransaction::commandFilter();
}

void StartdCkptUpdateInboundTransaction::do_command() {
  auto* data = new StartdCkptUpdateData;
  data->get_ref(__PRETTY_FUNCTION__);
  if (receiveData(*data) != 0) {
    data->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  StartdStep* s = Startd::theStartd != nullptr ? Startd::theStartd->starterTable().getEntry(data->stepId) : nullptr;
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "%s Checkpoint update (event %d) for a step not on the table dropped.\n", data->stepId.c_str(),
             data->event);
    data->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  // The lock covers only the change to the step. The answer and the accounting record follow from
  // what processData left in data, and the reference on s keeps the step valid for them after the
  // unlock.
  Step::writeLock(s, __PRETTY_FUNCTION__);
  (void)data->processData(s);
  Step::unlock(s, __PRETTY_FUNCTION__);
  if (data->event == CkptUpdateData::REQUEST) {
    dprintfx(D_CKPT, "%s Sending response (%d) for checkpoint request.\n", data->stepId.c_str(), data->answer);
    // A result of 0 or less from sendAnswer marks the transaction as failed.
    status_ = sendAnswer(data->answer) > 0;
  }
  // theStartd needs no new null test here, because s was found through it.
  if (data->acctEvent == StartdCkptUpdateData::ACCT_START)
    Startd::theStartd->starterTable().recordAcctingEvent(s, "checkpoint_start");
  else if (data->acctEvent == StartdCkptUpdateData::ACCT_END)
    Startd::theStartd->starterTable().recordAcctingEvent(s, "checkpoint_end");
  s->rel_ref(__PRETTY_FUNCTION__);
  data->rel_ref(__PRETTY_FUNCTION__);
}

QV_COMMAND_DRIVER(StartdCkptOrderInboundTransaction)
QV_COMMAND_DRIVER(StartdCkptUpdateInboundTransaction)
