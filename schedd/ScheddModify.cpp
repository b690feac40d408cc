/*
 * Applies the central manager's modify order to the schedd's own steps. The parameters are decoded
 * once; then each named step is found, locked, changed according to the kind, stored and let go.
 * When wall-clock limits of a running step are extended, an outbound transaction carrying the step
 * id, the seconds and two switches is also queued to the startd of its primary machine. A step
 * that cannot be found or stored is logged and does not stop the ones after it.
 */
#include "schedd/ScheddModify.h"

#include <errno.h>
#include <strings.h>

#include <climits>

#include "qvapi/config/QvConfig.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepConsumables.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/stream/QvStream.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"

namespace {

constexpr const char* kLock = "QmDaemon::jobModifyCommand";
// Labels both the reference findStep takes and the rel_stepRef that gives it back, so the two ends
// carry the same name.
constexpr const char* kFind = "jobModifyCommand->findStep";

// a + b narrowed to 32 bits, the nearest bound when it does not fit.
int64_t narrowedSum(int64_t a, int64_t b) {
  // The 64-bit addition can itself overflow, so that case is first pinned to the end that b points
  // to, and the 32-bit bounds are applied afterwards. For example, 2147483000 + 3600 comes back as
  // 2147483647.
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) sum = b > 0 ? INT64_MAX : INT64_MIN;
  if (sum > INT_MAX) return INT_MAX;
  if (sum < INT_MIN) return INT_MIN;
  return sum;
}

// Adds the same seconds to two stored limits, the current one and the one logged as original. Each
// sum is narrowed by itself, so the current limit can reach the 32-bit bound while the original
// still takes the full addition. The old values are read first because the log lines need them
// after the change.
void extendLimits(Step* s, int64_t added, int flags) {
  QvLimit& cur = s->stepVars().wallClockLimit;
  QvLimit& orig = s->stepVars().wallClockLimit2;
  if (flags & JobModifyInboundTransaction::EXTEND_HARD) {
    const int64_t oc = cur.hard(), oo = orig.hard();
    cur.setHard(narrowedSum(oc, added));
    orig.setHard(narrowedSum(oo, added));
    dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", static_cast<long long>(oc),
             static_cast<long long>(cur.hard()));
    dprintfx(D_FULLDEBUG, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(oo), static_cast<long long>(orig.hard()));
  }
  if (flags & JobModifyInboundTransaction::EXTEND_SOFT) {
    const int64_t oc = cur.soft(), oo = orig.soft();
    cur.setSoft(narrowedSum(oc, added));
    orig.setSoft(narrowedSum(oo, added));
    dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", static_cast<long long>(oc),
             static_cast<long long>(cur.soft()));
    dprintfx(D_FULLDEBUG, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(oo), static_cast<long long>(orig.soft()));
  }
}

}  // namespace

// Splits the kind word into flag bits and the kind proper: 0x10003 is kind 3 with the hard flag,
// and 0x110003 is kind 3 for both limits. It changes only the step in memory; storing it and
// telling a startd are left to do_command.
void JobModifyInboundTransaction::applyKind(Step* s, int kindWord, const QvModifyParms& p, int& flags) {
  const int seen = kindWord & kFlags;
  if (seen & EXTEND_HARD) dprintfx(D_FULLDEBUG, "MODIFY: extend hard wall clock limit.\n");
  if (seen & EXTEND_SOFT) dprintfx(D_FULLDEBUG, "MODIFY: extend soft wall clock limit.\n");
  if (seen & CM_QUEUES_LEFT) dprintfx(D_FULLDEBUG, "MODIFY: CM is running GANG or API scheduler.\n");
  // Merged before the switch, because kind 3 hands the gathered flags to extendLimits. With
  // neither extend flag set, kind 3 changes no limit.
  flags |= seen;
  const int kind = kindWord & ~kFlags;
  const string id = s->id();
  StepVars& vars = s->stepVars();
  switch (kind) {
    case 0:
      s->executionFactor = p.intValue;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated Execution Factor to %d for step %s.\n", p.intValue, id.c_str());
      break;
    case 1: setStepConsumable(*s, "ConsumableCpus", static_cast<int64_t>(p.intValue), ConsumableLog::EACH_TASK); break;
    case 2:  // megabytes on the wire
      // memoryBytes turns megabytes into bytes and holds them at a maximum: 10 becomes 10485760,
      // and one megabyte above MAX_MEMORY_MB gives the same amount as MAX_MEMORY_MB itself.
      setStepConsumable(*s, "ConsumableMemory", p.memoryBytes(), ConsumableLog::EACH_TASK);
      break;
    case 3: {
      // Minutes become seconds, 90 giving 5400. The cast comes before the multiplication, so a
      // large minute count is not multiplied in 32 bits.
      const int64_t added = static_cast<int64_t>(p.intValue) * 60;
      extendLimits(s, added, flags);
      break;
    }
    case 4: {
      vars.jobClass = p.textValue;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated JOB_CLASS to %s for step %s.\n", p.textValue.c_str(), id.c_str());
      // The class's stanza, else the "default" one; with neither the priority stays.
      QvConfigRef stanza(QvConfig::find_stanza(p.textValue.c_str(), STANZA_CLASS), kLock);
      if (!stanza) stanza = QvConfigRef(QvConfig::find_stanza("default", STANZA_CLASS), kLock);
      if (stanza) s->classSysprio = static_cast<int>(stanza->intValue("priority"));
      break;
    }
    case 5:
      vars.account = p.textValue;
      dprintfx(D_FULLDEBUG, "MODIFY: Updated ACCOUNT_NO to %s for step %s.\n", p.textValue.c_str(), id.c_str());
      break;
    case 6:
      // The schedd's copy keeps the flag the central manager decides by; the value is
      // logged as received.
      dprintfx(D_FULLDEBUG, "MODIFY: Updated PREEMPTABLE to %d for step %s.\n", p.intValue, id.c_str());
      break;
    case 7:
      s->qSysprio = p.intValue;
      s->flags |= Step::SYSPRIO_FIXED;
      break;
    // Size and partition replace each other: this kind clears the partition, kind 11 sets the size
    // to 0, and both reset the shape, so no value from the earlier request is left beside the new
    // one.
    case 8:
      vars.gfSize = p.intValue;
      vars.gfShape = Size3D();
      vars.setRareText(&StepVars::Rare::gfPartition, "");
      break;
    case 10: vars.gfConnection = p.intValue; break;
    case 11:
      vars.setRareText(&StepVars::Rare::gfPartition, p.textValue);
      vars.gfSize = 0;
      vars.gfShape = Size3D();
      break;
    case 12:
      if (p.intValue != 0)
        vars.flags |= StepVars::GF_ROTATE;
      else
        vars.flags &= ~StepVars::GF_ROTATE;
      break;
    default: break;  // 9 needs the shape parser on the central manager's side; others unknown
  }
}

// status_ becomes 0 only when the parameters cannot be decoded. After that it ends as 1 whatever
// happens to single steps, whose failures go to the log.
void JobModifyInboundTransaction::do_command() {
  dprintfx(D_NEGOTIATE, "MODIFY: Received Modify request from CM.\n");
  stream_->decode();
  auto* p = new QvModifyParms;
  p->get_ref(__PRETTY_FUNCTION__);
  Element* e = p;
  // The decode has to fill the very object passed in. If it fails, or e no longer points to p, the
  // contents of p cannot be relied on and no step is touched.
  if (!Element::route_decode(*stream_, e) || e != p) {
    dprintfx(D_ALWAYS, "MODIFY: Cannot receive command parameters.\n");
    p->rel_ref(__PRETTY_FUNCTION__);
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  QmDaemon& d = *QmDaemon::theQmDaemon;
  int flags = 0;
  for (const string& id : p->stepList) {
    ScheddStep* step = d.findStep(id, kFind);
    if (step == nullptr) {
      dprintfx(D_ALWAYS, "MODIFY: Cannot find step %s. No modification will be done.\n", id.c_str());
      continue;
    }
    step->Lock(kLock);
    applyKind(step->step, p->kind, *p, flags);
    // Only a step a startd holds has timers there to prolong.
    if ((p->kind & ~kFlags) == 3 && (flags & (EXTEND_HARD | EXTEND_SOFT)) != 0 && step->step->isRunningLike()) {
      if (p->intValue > 0)
        extendOnStartd(d, step, static_cast<int64_t>(p->intValue) * 60, flags);
      else
        dprintfx(D_ALWAYS, "MODIFY: %d minutes extend nothing; no change goes to the startd of step %s.\n", p->intValue,
                 id.c_str());
    }
    // A failed store leaves the change in the step in memory, and the loop goes on with the next
    // id.
    if (d.storeStep(step->step, kLock) < 0)
      dprintfx(D_ALWAYS, "MODIFY: JobQueue update failed for Step %s.\n", id.c_str());
    else
      dprintfx(D_FULLDEBUG, "MODIFY: JobQueue update was successful for Step %s.\n", id.c_str());
    // The lock has covered the change, the queueing to the startd and the store, so another holder
    // of it does not see a step half modified. Unlocking comes before the release below, since the
    // step must still exist to be unlocked.
    step->UnLock(kLock);
    step->rel_stepRef(kFind);
  }
  p->rel_ref(__PRETTY_FUNCTION__);
  status_ = 1;
}

int JobModifyInboundTransaction::extendOnStartd(QmDaemon& d, ScheddStep* step, int64_t seconds, int flags) {
  const string host = step->getPrimaryMachine();
  // An empty host name is not looked up and takes the same way out as an unknown machine.
  Machine* m = host.length() > 0 ? Machine::get_machine(host.c_str()) : nullptr;
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "No primary machine is found for step %s\n", step->stepId.c_str());
    return 0;
  }
  dprintfx(D_FULLDEBUG, "MODIFY: send wall clock limit change request to Startd on %s.\n", host.c_str());
  // The masks would yield values such as 0x10000, while the wire carries 0 or 1, so each flag is
  // turned into a plain switch.
  auto* tx = new ExtendWallClockLimitsOutboundTransaction(step, seconds, (flags & EXTEND_HARD) ? 1 : 0,
                                                          (flags & EXTEND_SOFT) ? 1 : 0, host);
  d.queueStartd(m, tx);
  // Gives back the reference from the lookup once the transaction is queued. The transaction has
  // its own copy of the host name for its log lines.
  m->rel_ref(__PRETTY_FUNCTION__);
  return 1;
}

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(ScheddStep* step, int64_t seconds,
                                                                                   int hard, int soft,
                                                                                   const string& host)
    : OutboundStepTransAction(tx::ModifyJob, SOCKET_STREAM, step),
      seconds_(seconds),
      hard_(hard),
      soft_(soft),
      host_(host) {
  setRouteNibbles(kOriginSchedd, kOriginStartd);
}

// Sends the fields in the order the startd reads them. Each result goes into status_, so the first
// failure ends the sending with status_ at 0 and the later fields are not written.
void ExtendWallClockLimitsOutboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.encode();
  string id = step_->stepId;
  const char* host = host_.c_str();
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id.c_str(), host);
  if (!(status_ = s.route(id))) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n", id.c_str(), host, errno);
    return;
  }
  int64_t seconds = seconds_;
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: inc_sec %lld enqueued to Startd on %s.\n",
           static_cast<long long>(seconds), host);
  if (!(status_ = s.route(seconds))) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_sec to %s.  errno = %d.\n", id.c_str(), host,
             errno);
    return;
  }
  int hard = hard_, soft = soft_;
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: inc_hard %d enqueued to Startd on %s.\n", hard, host);
  if (!(status_ = s.route(hard))) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n", id.c_str(), host,
             errno);
    return;
  }
  dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: inc_soft %d enqueued to Startd on %s.\n", soft, host);
  if (!(status_ = s.route(soft))) {
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n", id.c_str(), host,
             errno);
    return;
  }
  // No answer is read, so a good status_ here means that the record went out, not that the startd
  // has changed its timers.
  if (!(status_ = s.endofrecord(1)))
    dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n", host, errno);
}
