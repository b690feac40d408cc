/*
 * Turns a step's checkpoint settings into due times, files the step in the matching timed queue
 * and acts when an entry falls due. The StartdStep operations write the due fields, and the
 * comparators and get_timestamp read them back, so the order in a queue follows fields kept in the
 * step. An interval entry ends in a checkpoint order through CkptQueues::sendOrder; a limit entry
 * ends in CkptQueues::limitAction with the hard or soft kind. Nothing here refiles an entry that
 * has fired: that takes another call to one of the step's operations.
 */
#include "startd/StartdCkptTimers.h"

#include <climits>
#include <cstring>

#include "qvapi/base/Clock.h"
#include "qvapi/config/param.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Limits.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/platform/Tarvik.h"
#include "qvapi/transaction/MachineQueue.h"
#include "startd/Startd.h"
#include "startd/StartdCkpt.h"
#include "startd/StartdStep.h"

namespace {

// Wins over the starter table's queues while it is not null. Only the pointer is kept, so whoever
// set it deletes the queues.
CkptQueues* testQueues = nullptr;

// The step id breaks ties, so two steps due in the same second do not compare equal. The order is
// by bytes: "node1.10.0" comes before "node1.9.0".
int byDue(int a, int b, StartdStep* x, StartdStep* y) {
  if (a != b) return a < b ? -1 : 1;
  const int c = strcmp(x->stepId().c_str(), y->stepId().c_str());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void defaultLimitAction(StartdStep* s, int kind, int64_t value, const QvLimit& limit) {
  s->redline_cpu(kind, "CHECKPOINT TIME", value, limit);
}

void defaultSendOrder(StartdStep* s, StartdCkptParms* order) {
  MachineQueue* q = s->unixStreamQueue();
  if (q == nullptr) {
    dprintfx(D_ALWAYS, "Step %s has no starter; checkpoint order not sent.\n", s->stepId().c_str());
    // The caller holds the step's write lock and unlocks it after this returns. The lock is given
    // up only around ckptOrderFailure and taken again, so that both ways out leave it held.
    Step::unlock(s, __PRETTY_FUNCTION__);
    order->ckptOrderFailure();
    Step::writeLock(s, __PRETTY_FUNCTION__);
    return;
  }
  q->enQueue(new CkptOrderOutboundTransaction(order), nullptr);
}

// The limit queues' action: kind 4 (hard) or 5 (soft) with the limit that was exceeded.
void limitReached(StartdStep* s, int kind) {
  // The lock is held from reading ckptLimit until the action returns, so the value logged, the
  // value passed and the limit passed all agree. With limits 100 hard and 40 soft, kind 4 reports
  // 100 and kind 5 reports 40.
  Step::writeLock(s, __PRETTY_FUNCTION__);
  QvLimit limit(QvLimit::CKPT_TIME);
  limit.setHard(s->ckptLimit.hard());
  limit.setSoft(s->ckptLimit.soft());
  const int64_t value = static_cast<int32_t>(kind == 4 ? limit.hard() : limit.soft());
  dprintfx(D_CKPT, "%s Checkpoint %s time limit of %lld seconds exceeded.\n", s->stepId().c_str(),
           kind == 4 ? "hard" : "soft", static_cast<long long>(value));
  CkptQueues::limitAction(s, kind, value, limit);
  Step::unlock(s, __PRETTY_FUNCTION__);
}

}  // namespace

std::function<void(StartdStep*, int, int64_t, const QvLimit&)> CkptQueues::limitAction = defaultLimitAction;
std::function<void(StartdStep*, StartdCkptParms*)> CkptQueues::sendOrder = defaultSendOrder;

int ckptIntervalCompare(StartdStep* a, StartdStep* b) { return byDue(a->ckptIntervalDue, b->ckptIntervalDue, a, b); }
int ckptSoftDateCompare(StartdStep* a, StartdStep* b) { return byDue(a->softCkptDue, b->softCkptDue, a, b); }
int ckptHardDateCompare(StartdStep* a, StartdStep* b) { return byDue(a->hardCkptDue, b->hardCkptDue, a, b); }

// Each queue reads the same field here as its comparator sorts by; changing one without the other
// would put the wrong step first.
time_t CkptIntervalQueue::get_timestamp(StartdStep* e) { return e->ckptIntervalDue; }
time_t CkptSoftLimitQueue::get_timestamp(StartdStep* e) { return e->softCkptDue; }
time_t CkptHardLimitQueue::get_timestamp(StartdStep* e) { return e->hardCkptDue; }

int CkptHardLimitQueue::process(StartdStep* e) {
  // Taken out before the action, so that one filing reports its limit once.
  dequeue(e);
  limitReached(e, 4);
  return 0;
}

int CkptSoftLimitQueue::process(StartdStep* e) {
  dequeue(e);
  limitReached(e, 5);
  return 0;
}

// The write lock covers both the test and the setting of ckptInProgress, so no other holder of the
// lock can start a checkpoint in between.
int CkptIntervalQueue::process(StartdStep* e) {
  Step::writeLock(e, __PRETTY_FUNCTION__);
  dequeue(e);
  const char* sid = e->stepId().c_str();
  dprintfx(D_CKPT, "Checkpoint interval occured for step %s.\n", sid);
  if (e->ckptInProgress == 1) {
    dprintfx(D_CKPT, "Checkpoint interval for step %s is ignored, checkpoint is already in progress.\n", sid);
    Step::unlock(e, __PRETTY_FUNCTION__);
    return 0;
  }
  // Set before the order is sent, so sendOrder already sees the checkpoint as in progress.
  e->ckptInProgress = 1;
  // An earlier order may have left its own limits in ckptLimit; a periodic checkpoint runs under
  // the step's.
  e->ckptLimit.setHard(e->stepVars().ckptTimeLimit.hard());
  e->ckptLimit.setSoft(e->stepVars().ckptTimeLimit.soft());
  auto* order = new StartdCkptParms;
  // This reference keeps the order alive until sendOrder returns, including when ckptOrderFailure
  // is called on it.
  order->get_ref(__PRETTY_FUNCTION__);
  order->stepId = e->stepId();
  CkptQueues::sendOrder(e, order);
  order->rel_ref(__PRETTY_FUNCTION__);
  Step::unlock(e, __PRETTY_FUNCTION__);
  return 0;
}

CkptQueues* ckptQueuesInUse() {
  if (testQueues != nullptr) return testQueues;
  return Startd::theStartd != nullptr ? &Startd::theStartd->starterTable().ckptQueues() : nullptr;
}

void TEST_setCkptQueues(CkptQueues* queues) { testQueues = queues; }

void ckptIntervalBounds(int& minimum, int& maximum) {
  minimum = paramInt("MIN_CKPT_INTERVAL", 900);
  maximum = paramInt("MAX_CKPT_INTERVAL", 7200);
  // The minimum is raised first, so the maximum ends at 1 or more as well: settings of 0 and -5
  // give 1 and 1. A periodic interval is therefore never zero.
  if (minimum < 1) minimum = 1;
  if (maximum < minimum) maximum = minimum;
}

int ckptDueTime(time_t now, int64_t seconds) {
  int64_t sum = 0;
  // The builtin catches a sum beyond 64 bits, the comparison one beyond int. 2147483000 + 5000
  // fits in 64 bits but exceeds INT_MAX, so it becomes 2147483647.
  if (__builtin_add_overflow(static_cast<int64_t>(now), seconds, &sum) || sum > INT_MAX) return INT_MAX;
  return sum < 0 ? 0 : static_cast<int>(sum);
}

// ---- the step's operations ----------------------------------------------------------------

namespace {

bool periodic(StartdStep* s) {
  return Tarvik::KrestlineProcessingNeeded(s) && s->stepVars().checkpoint == StepVars::CHECKPOINT_INTERVAL;
}

// Clamps where a plain cast would wrap: 5000000000 becomes 2147483647, not 705032704.
int asSeconds(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

void StartdStep::startCkptInterval() {
  CkptQueues* q = ckptQueuesInUse();
  if (q == nullptr || !keepsWallClock() || !periodic(this)) return;
  int minimum = 0, maximum = 0;
  ckptIntervalBounds(minimum, maximum);
  int next = 0;
  // ckptInterval remembers the last interval used, and 0 means none yet. With bounds 600 and 3600,
  // successive calls give 600, 1200, 2400, then 4800 cut to 3600.
  if (ckptInterval == 0)
    next = minimum;
  else if (__builtin_mul_overflow(ckptInterval, 2, &next))
    next = maximum;
  // The bounds are read anew on each call, so a doubled value can also fall below a raised
  // minimum; it then becomes the maximum too.
  if (next > maximum || next < minimum) next = maximum;
  ckptInterval = next;
  q->interval.dequeue(this);  // refiled under its new due time
  ckptIntervalDue = ckptDueTime(qv_time(), ckptInterval);
  q->interval.enqueue(this);
  dprintfx(D_CKPT, "Step %s added to ckpt interval queue, interval = %d.\n", stepId().c_str(), ckptInterval);
}

void StartdStep::stopCkptInterval() {
  CkptQueues* q = ckptQueuesInUse();
  if (q == nullptr || !keepsWallClock() || !periodic(this)) return;
  // ckptInterval is left alone, so the next startCkptInterval goes on doubling from it.
  q->interval.dequeue(this);
  dprintfx(D_CKPT, "Step %s removed from ckpt interval queue.\n", stepId().c_str());
}

void StartdStep::startCkptTimers() {
  CkptQueues* q = ckptQueuesInUse();
  if (q == nullptr || !keepsWallClock()) return;
  // A checkpoint the starter began itself (a flush) came with no order: the step's own limits.
  if (ckptLimit.hard() == QvLimit::NOT_SET && ckptLimit.soft() == QvLimit::NOT_SET) {
    ckptLimit.setHard(stepVars().ckptTimeLimit.hard());
    ckptLimit.setSoft(stepVars().ckptTimeLimit.soft());
  }
  const int hard = asSeconds(ckptLimit.hard());
  const int soft = asSeconds(ckptLimit.soft());
  const time_t now = qv_time();
  // A limit that is not set bounds nothing: its timer is not filed.
  hardCkptDue = 0;
  softCkptDue = 0;
  if (QvLimit::inForce(ckptLimit.hard())) {
    q->hard.dequeue(this);
    hardCkptDue = ckptDueTime(now, hard);
    q->hard.enqueue(this);
    dprintfx(D_CKPT, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", stepId().c_str(), hard);
  }
  // A soft limit at or above the hard one would come due no earlier, so it is not filed: 100 hard
  // with 40 soft files both, 100 with 100 only the hard one.
  if (QvLimit::inForce(ckptLimit.soft()) && (!QvLimit::inForce(ckptLimit.hard()) || soft < hard)) {
    q->soft.dequeue(this);
    softCkptDue = ckptDueTime(now, soft);
    q->soft.enqueue(this);
    dprintfx(D_CKPT, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", stepId().c_str(), soft);
  }
}

void StartdStep::suspendCkptTimers() {
  CkptQueues* q = ckptQueuesInUse();
  if (q == nullptr || !keepsWallClock()) return;
  const time_t now = qv_time();
  // The due time stays nonzero after the suspension, which tells resumeCkptTimers to file this
  // timer again. A limit of 100 suspended after 25 seconds leaves 75. If the due time has passed,
  // the rest is zero or negative and the resumed timer is due at once.
  if (hardCkptDue > 0) {
    q->hard.dequeue(this);
    hardCkptLeft = static_cast<int>(hardCkptDue - now);
    dprintfx(D_CKPT, "Ckpt hard limit timer suspended for step %s, hard limit left = %d.\n", stepId().c_str(),
             hardCkptLeft);
  }
  if (softCkptDue > 0) {
    q->soft.dequeue(this);
    softCkptLeft = static_cast<int>(softCkptDue - now);
    dprintfx(D_CKPT, "Ckpt soft limit timer suspended for step %s, soft limit left = %d.\n", stepId().c_str(),
             softCkptLeft);
  }
}

void StartdStep::resumeCkptTimers() {
  CkptQueues* q = ckptQueuesInUse();
  if (q == nullptr || !keepsWallClock()) return;
  // Both are zero when no timer was started or after stopCkptTimers, so there is no remainder to
  // go on from and the full limits apply.
  if (hardCkptDue == 0 && softCkptDue == 0) {
    startCkptTimers();
    return;
  }
  const time_t now = qv_time();
  // Taken out first: a timer that was not suspended is refiled under its new due time.
  q->hard.dequeue(this);
  q->soft.dequeue(this);
  if (hardCkptDue > 0) {
    hardCkptDue = ckptDueTime(now, hardCkptLeft);
    q->hard.enqueue(this);
    dprintfx(D_CKPT, "Ckpt hard limit timer resumed for step %s, hard limit left = %d.\n", stepId().c_str(),
             hardCkptLeft);
  }
  if (softCkptDue > 0) {
    softCkptDue = ckptDueTime(now, softCkptLeft);
    q->soft.enqueue(this);
    dprintfx(D_CKPT, "Ckpt soft limit timer resumed for step %s, soft limit left = %d.\n", stepId().c_str(),
             softCkptLeft);
  }
}

void StartdStep::stopCkptTimers() {
  CkptQueues* q = ckptQueuesInUse();
  if (q == nullptr || !keepsWallClock()) return;
  if (q->hard.dequeue(this) != 0) dprintfx(D_CKPT, "Step %s removed from ckpt hard limit queue.\n", stepId().c_str());
  if (softCkptDue > 0 && q->soft.dequeue(this) != 0)
    dprintfx(D_CKPT, "Step %s removed from ckpt soft limit queue.\n", stepId().c_str());
  // Zero due times make a later resumeCkptTimers start afresh.
  hardCkptDue = 0;
  softCkptDue = 0;
  hardCkptLeft = 0;
  softCkptLeft = 0;
  // Limits that came with one order must not carry over to the next checkpoint.
  ckptLimit.setHard(stepVars().ckptTimeLimit.hard());
  ckptLimit.setSoft(stepVars().ckptTimeLimit.soft());
}

// Unlike the stop operations, this asks neither keepsWallClock nor periodic, so the step leaves
// the queues even if those answers have changed since it was filed. ckptLimit and the remainders
// are not reset.
void StartdStep::dropCkptTimers() {
  CkptQueues* q = ckptQueuesInUse();
  if (q == nullptr) return;
  q->interval.dequeue(this);
  q->hard.dequeue(this);
  q->soft.dequeue(this);
  hardCkptDue = softCkptDue = 0;
}
