// Carrying out the state machine's decisions across all machines of a step: reject, vacate
// and remove, and the hold the schedd asks for after too many rejects.
#include <stdint.h>
#include <stdlib.h>
#include <strings.h>

#include <vector>

#include "qvapi/config/Keyword.h"
#include "qvapi/config/param.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddNotify.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdStepOrders.h"
#include "schedd/ScheddHoldOutboundTransaction.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/transaction/lib/ParmsStamp.h"

namespace {

// The command code of a hold request the schedd makes for itself.
constexpr int kHoldRequestCode = 58;

// A machine without a status entry (an idle step's, one given up) holds nothing: 0.
int statusCode(ScheddStep* s, int i) {
  Status* st = s->statusOf(i);
  return st != nullptr ? st->state() : Status::NONE;
}

// Codes at which a machine still holds the step and must be told to let go.
bool holdsStep(int c) { return (c >= 1 && c <= 4) || (c >= 18 && c <= 20); }

string nameAt(ScheddStep* s, int i) {
  if (i >= 0 && i < s->machineCount() && s->machines[i] != nullptr) return s->machines[i]->name();
  Status* st = i >= 0 ? s->step->machineStatusList.at(i) : nullptr;
  return st != nullptr ? st->machine() : string("unknown");
}

// The machines of the step's status list, in list order.
std::vector<string> collectMachines(Step* st) {
  std::vector<string> names;
  for (int i = 0; i < st->machineStatusList.count(); i++) {
    Status* s = st->machineStatusList.at(i);
    if (s != nullptr) names.push_back(s->machine());
  }
  return names;
}

}  // namespace

void QmDaemon::queueStartd(Machine* m, OutboundTransAction* tx) {
  if (holdForSecurity(m, tx)) return;  // queued before the security set-up (recovery)
  MachineQueue* q = MachineQueues::of(m)->queue(startdName, startdStreamPort(), SOCKET_STREAM, kOriginStartd);
  q->enQueue(tx, m);
  q->rel_ref(__PRETTY_FUNCTION__);
}

int QmDaemon::storeStep(Step* st, const char* fn) {
  if (jobQueue_ == nullptr) return 0;
  int64_t data = jobQueue_->dataSize(), file = jobQueue_->fileSize();
  int rc = jobQueue_->update(st);
  if (dprintf_flag_is_set(D_FULLDEBUG))
    dprintfx(D_FULLDEBUG, "%s: Step %s updated in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n", fn,
             st->id().c_str(), static_cast<int>(jobQueue_->dataSize() - data), static_cast<int>(jobQueue_->dataSize()),
             static_cast<int>(jobQueue_->fileSize() - file), static_cast<int>(jobQueue_->fileSize()));
  return rc;
}

void QmDaemon::setRejectLimits(int maximum, int action, int holdKind) {
  maxRejects_.store(maximum);
  actionOnMaxRejects_.store(action);
  rejectHoldKind_.store(holdKind);
}

namespace {

// The value of a word keyword among its two words (case ignored): whenFirst or whenSecond;
// a value that is neither is logged and the keyword's built-in default is taken.
int wordSetting(const char* keyword, const char* first, int whenFirst, const char* second, int whenSecond) {
  string v = param(keyword);
  if (strcasecmp(v.c_str(), first) == 0) return whenFirst;
  if (strcasecmp(v.c_str(), second) == 0) return whenSecond;
  string fallback = Keyword::defaultOf(keyword);
  dprintfx(D_ALWAYS, "%s = %s is neither %s nor %s; %s is used.\n", keyword, v.c_str(), first, second,
           fallback.c_str());
  return strcasecmp(fallback.c_str(), first) == 0 ? whenFirst : whenSecond;
}

}  // namespace

void QmDaemon::configureRejectLimits() {
  string text = param("MAX_REJECTS");
  char* end = nullptr;
  long maximum = strtol(text.c_str(), &end, 10);
  if (text.length() == 0 || end == nullptr || *end != '\0' || maximum < INT32_MIN || maximum > INT32_MAX) {
    string fallback = Keyword::defaultOf("MAX_REJECTS");
    dprintfx(D_ALWAYS, "MAX_REJECTS = %s is not a number; %s is used.\n", text.c_str(), fallback.c_str());
    maximum = strtol(fallback.c_str(), nullptr, 10);
  }
  const int action = wordSetting("ACTION_ON_MAX_REJECTS", "HOLD", 1, "CANCEL", 0);
  const int kind = wordSetting("REJECT_HOLD_KIND", "SYSTEM", 1, "USER", 0);
  setRejectLimits(static_cast<int>(maximum), action, kind);
  dprintfx(D_FULLDEBUG, "MAX_REJECTS = %d, ACTION_ON_MAX_REJECTS = %s, REJECT_HOLD_KIND = %s\n",
           static_cast<int>(maximum), action != 0 ? "HOLD" : "CANCEL", kind != 0 ? "SYSTEM" : "USER");
}

// Sends a vacate order to every machine that still holds the step; true when every machine
// is free of it.
static bool freeMachines(QmDaemon& d, ScheddStep* s, const char* queueing, const char* unable) {
  bool allFree = true;
  for (int i = 0; i < s->machineCount(); i++) {
    int c = statusCode(s, i);
    if (c == Status::COMPLETED || c == Status::VACATED) {
      s->requeueStep(i, Status::NONE);
      c = Status::NONE;
    }
    if (c == Status::NONE) continue;
    allFree = false;
    if (!holdsStep(c)) continue;
    ScheddMachine* m = s->machines[i];
    if (m == nullptr) {
      dprintfx(D_ALWAYS, unable, s->stepId.c_str(), nameAt(s, i).c_str());
      continue;
    }
    dprintfx(D_SCHEDD, queueing, s->stepId.c_str(), m->name().c_str());
    s->requeueStep(i, Status::VACATE_SENT);
    d.queueStartd(m, new StartdVacateOutboundTransaction(s, i, d));
  }
  return allFree;
}

static void removeStartdFiles(QmDaemon& d, ScheddStep* s, const std::vector<string>& names) {
  for (const string& n : names) {
    Machine* m = Machine::get_machine(n.c_str());
    if (m == nullptr) continue;
    d.queueStartd(m, new RmStartdFilesOutboundTransaction(s));
    m->rel_ref(__func__);
  }
}

void QmDaemon::rejectStep(ScheddStep* s, int index) {
  Step* st = s->step;
  Status* why = index >= 0 && index < static_cast<int>(s->machineStatus.size()) ? s->machineStatus[index] : nullptr;
  if (why != nullptr && !why->messages().empty()) {
    string text;
    text.sprintf("REJECT_STEP: Step %s reject_count=%d rejected for this reason:\n", s->stepId.c_str(),
                 s->reject_count);
    for (const string& m : why->messages()) text += string("\t") + m;
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
  }
  if (s->rejectMachineIndex < 0) s->rejectMachineIndex = index;
  if (!freeMachines(*this, s, "REJECT_STEP: Step %s queueing vacate order to %s.\n",
                    "REJECT_STEP: Step %s unable to queue vacate order to %s.\n"))
    return;
  const int maximum = maxRejects_.load();
  if (maximum >= 0 && s->reject_count >= maximum) {
    if (actionOnMaxRejects_.load() == 0) {
      dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n", s->stepId.c_str(),
               s->reject_count);
      completeNonRestartableJob(s, ScheddNotify::JOB_MAX_REJECTS);
      return;
    }
    const int kind = rejectHoldKind_.load();
    holdStep(s, kind != 0 ? 1 : 0);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n", s->stepId.c_str(),
             s->reject_count);
    ScheddNotify::notifyUser(s, ScheddNotify::JOB_MAX_REJECTS, STATE_REJECTED, kind);
    s->reject_count = 0;
  }
  std::vector<string> names = collectMachines(st);
  string rejecter = nameAt(s, s->rejectMachineIndex);
  // The report names the dispatch that was rejected: the central manager takes a report only
  // for the dispatch it knows, and entering Idle resets the dispatch time, so the report is
  // made before the move.
  OutboundTransAction* rejected = new CMRejectOutboundTransaction(st, rejecter);
  tellCkptAPI(s);
  requeueStep(s, STATE_IDLE);
  storeStep(st, __PRETTY_FUNCTION__);
  doTellCM(rejected, s, STATE_REJECTED);
  removeStartdFiles(*this, s, names);
}

void QmDaemon::vacateStep(ScheddStep* s) {
  Step* st = s->step;
  if (st->state() != STATE_VACATE_PENDING) requeueStep(s, STATE_VACATE_PENDING);
  if (!freeMachines(*this, s, "VACATE_STEP: Step %s Queueing vacate order to %s.\n",
                    "VACATE_STEP: Step %s unable to queue vacate order to %s.\n"))
    return;
  if (!(st->stepVars().flags & StepVars::RESTART)) {
    completeNonRestartableJob(s, ScheddNotify::COMPLETE_NONRESTARTABLE);
    return;
  }
  std::vector<string> names = collectMachines(st);
  // The report names the run that ended: the central manager files a report only for the
  // dispatch it knows, so it is made before the run data (the dispatch time) are reset.
  OutboundTransAction* vacated = new JobStatusOutboundTransaction(tx::JobVacated, st);
  tellCkptAPI(s);
  st->restoreStepToIdle();
  s->dropStatusCache();
  if (st->flags & Step::USER_HOLD) holdStep(s, 0);
  ScheddNotify::notifyUser(s, ScheddNotify::JOB_COMPLETION, STATE_VACATED);
  requeueStep(s, STATE_IDLE);
  storeStep(st, __PRETTY_FUNCTION__);
  doTellCM(vacated, s, STATE_VACATED);
  removeStartdFiles(*this, s, names);
}

void QmDaemon::removeStep(ScheddStep* s) {
  Step* st = s->step;
  switch (st->state()) {
    case STATE_REJECT_PENDING:
    case STATE_VACATE_PENDING: requeueStep(s, STATE_REMOVE_PENDING); break;
    case STATE_REMOVE_PENDING: break;
    case STATE_REMOVED: return;
    case STATE_NOTRUN: requeueStep(s, STATE_REMOVED); return;
    default: {
      requeueStep(s, STATE_REMOVE_PENDING);
      if (s->stepFlags & ScheddStep::PURGING) return;
      int n = s->activeTransactionCount();
      if (n > 0) {
        dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n", s->stepId.c_str(), n);
        s->stepFlags |= ScheddStep::PURGING;
        s->purgeTransActions();
        s->stepFlags &= ~ScheddStep::PURGING;
      } else {
        dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s no transactions to be purged.\n", s->stepId.c_str());
      }
      break;
    }
  }
  const bool noAllocate = (st->flags & Step::NO_ALLOCATE) != 0;
  bool done = true;
  for (int i = 0; i < s->machineCount(); i++) {
    int c = statusCode(s, i);
    if (c == Status::NONE || c == Status::VACATED) {
      s->requeueStep(i, Status::REMOVED);
      continue;
    }
    if (c == Status::COMPLETED || c == Status::REMOVED || noAllocate) continue;
    done = false;
    if (!holdsStep(c)) continue;
    ScheddMachine* m = s->machines[i];
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "REMOVE_STEP: Step %s unable to queue remove order to %s.\n", s->stepId.c_str(),
               nameAt(s, i).c_str());
      continue;
    }
    dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove order to %s.\n", s->stepId.c_str(), m->name().c_str());
    s->requeueStep(i, Status::REMOVE_SENT);
    queueStartd(m, new StartdRemoveOutboundTransaction(s, i, *this));
  }
  if (done) completeStep(s, STATE_REMOVED);
}

void QmDaemon::holdStep(ScheddStep* s, int holdType) {
  auto* parms = new QvHoldParms(CMD_FROM_DAEMON);
  parms->get_ref(__PRETTY_FUNCTION__);
  parms->stepList.push_back(s->stepId);
  sendHoldCmd(parms, holdType);
  parms->rel_ref(__PRETTY_FUNCTION__);
}

void QmDaemon::sendHoldCmd(QvHoldParms* parms, int holdType) {
  parms->holdType = holdType;
  parms->origin = QvHoldParms::FROM_SCHEDD;
  parms->setUid(static_cast<int>(TovlanUid));
  parms->setUserName(TovlanUidName);
  // The stamp proves the request is the schedd's and unchanged since; it covers the code
  // 58 and every field set above, so nothing may change the request after this point.
  string err;
  if (stampParms(*parms, kHoldRequestCode, nullptr, err) < 0) {
    parms->commandNumber = kHoldRequestCode;
    parms->stamp.clear();
    dprintfx(D_ALWAYS, "sendHoldCmd: cannot stamp the hold request for %s: %s; it is sent without a stamp.\n",
             parms->stepList.empty() ? "" : parms->stepList.front().c_str(), err.c_str());
  }
  queueNegotiator(new ScheddHoldOutboundTransaction(parms));
}

int startdStreamPort() { return paramPort("STARTD_STREAM_PORT"); }
