// The wall-clock limits of a step on its primary node.
//
// Each set limit gets one watch: a timer armed at admission for the limit, the event the timer
// posts, and a thread (waitForWallClock) that waits on the event. The step and its thread share
// the watch; the step only suspends, resumes and prolongs the timer (under the step lock), the
// thread only waits, reports and at the end cancels the timer. The step's destructor marks the
// watch as going and posts 1; the thread then cancels the timer and lets go of the watch, so
// the step may be destroyed while its threads wait.
//
// The deletion mark, not only the posted value, tells the thread to end: a destructor's post
// that falls between the thread's wake-up and its reset of the event would otherwise be
// cleared by that reset and the thread would wait for ever.
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "lib/textutil.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/thread/Event.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"
#include "qvapi/transaction/lib/StepLimit.h"
#include "startd/StartdStep.h"

struct WallClockWatch {
  WallClockWatch(const string& id, int k) : stepId(id), kind(k) {}
  const string stepId;
  const int kind;  // StepLimitOutboundTransaction::HARD or SOFT
  Timer timer;
  Event event;
  std::atomic<bool> going{false};  // set by the step's destructor before its post
};

namespace {

Mutex sinkMu;
std::function<void(const string&, int)> stepLimitSink GUARDED_BY(sinkMu);

const char* limitKeyword(int kind) {
  if (kind == StepLimitOutboundTransaction::SOFT) return "WALL_CLOCK_LIMIT_SOFT";
  if (kind == StepLimitOutboundTransaction::HARD) return "WALL_CLOCK_LIMIT_HARD";
  return "Unknown";
}

void reportLimit(const string& stepId, int kind) {
  {
    MutexLock g(sinkMu);
    if (stepLimitSink) {
      stepLimitSink(stepId, kind);
      return;
    }
  }
  QvNetProcess* p = QvNetProcess::theQvNetProcess;
  StepLimitOutboundTransaction* tx = new StepLimitOutboundTransaction(kind, stepId);
  if (p == nullptr || p->queueNegotiator(tx) < 0)
    dprintfx(D_ALWAYS, "%s: the %s report for step %s could not be queued to the central manager.\n", __func__,
             limitKeyword(kind), stepId.c_str());
}

// The thread body: arg is a heap copy of the watch's shared pointer, freed here.
void waitForWallClock(void* arg) {
  std::shared_ptr<WallClockWatch> w = *static_cast<std::shared_ptr<WallClockWatch>*>(arg);
  delete static_cast<std::shared_ptr<WallClockWatch>*>(arg);
  const char* name = w->kind == StepLimitOutboundTransaction::SOFT ? "soft" : "hard";
  for (;;) {
    dprintfx(D_FULLDEBUG, "%s: Waiting on %s limit\n", __func__, name);
    const int value = w->event.wait();
    if (value > 0 || w->going.load()) break;
    w->event.reset();
    if (w->going.load()) break;  // the deletion post may have been the one reset cleared
    if (value < 0) continue;
    reportLimit(w->stepId, w->kind);
    dprintfx(D_DAEMON, "%s: %s exceeded for step %s\n", __func__, limitKeyword(w->kind), w->stepId.c_str());
  }
  dprintfx(D_FULLDEBUG, "%s: %s timer for step %s is being deleted\n", __func__, limitKeyword(w->kind),
           w->stepId.c_str());
  w->timer.cancel();
}

// Makes the watch of one limit and starts its thread; null when the thread cannot be made.
std::shared_ptr<WallClockWatch> startWatch(const string& stepId, int kind, int64_t limitSeconds) {
  auto w = std::make_shared<WallClockWatch>(stepId, kind);
  // A limit beyond what the millisecond count holds is held at its largest value.
  const int64_t ms = limitSeconds > INT64_MAX / 1000 ? INT64_MAX / 1000 * 1000 : limitSeconds * 1000;
  w->timer.enable(ms, &w->event);
  auto* arg = new std::shared_ptr<WallClockWatch>(w);
  const int rc = Thread::start(ThreadAttrs(), &waitForWallClock, arg, 0, "StartdStep::waitForWallClock");
  if (rc < 0) {
    if (rc != Thread::NO_THREAD)
      dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
               "StartdStep::waitForWallClock", Thread::runningCount(), strerror(-rc));
    delete arg;
    w->timer.cancel();
    return nullptr;
  }
  dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", "StartdStep::waitForWallClock",
           Thread::runningCount());
  return w;
}

// Tells a watch's thread to end; the thread frees the watch.
void endWatch(std::shared_ptr<WallClockWatch>& w) {
  if (w == nullptr) return;
  w->going.store(true);
  w->event.do_post(1);
  w.reset();
}

}  // namespace

void StartdStep::TEST_setStepLimitSink(std::function<void(const string& stepId, int kind)> sink) {
  MutexLock g(sinkMu);
  stepLimitSink = std::move(sink);
}

int StartdStep::TEST_wallClockWatches() const { return (softClock_ != nullptr) + (hardClock_ != nullptr); }

int64_t StartdStep::TEST_wallClockRemainingMs(int kind) const {
  const std::shared_ptr<WallClockWatch>& w = kind == StepLimitOutboundTransaction::SOFT ? softClock_ : hardClock_;
  return w != nullptr ? w->timer.get_remaining_time() : -1;
}

bool StartdStep::keepsWallClock() {
  // A step that is not parallel has one task on one machine and no master task, so the node
  // walk never finds it primary: its machine is its primary node all the same.
  return type != Step::PARALLEL || isPrimaryNode() == 1;
}

void StartdStep::setupWallClock() {
  if (!keepsWallClock()) return;
  const QvLimit& limit = stepVars().wallClockLimit;
  const string id = id_.length() > 0 ? id_ : Step::id();
  // Only a limit in force gets a timer: none (-1), 0 and "unlimited" watch nothing.
  bool made = false;
  if (QvLimit::inForce(limit.soft()) && softClock_ == nullptr) {
    dprintfx(D_STARTD, "getting  ref count on step for waitForWallClock \n");
    softClock_ = startWatch(id, StepLimitOutboundTransaction::SOFT, limit.soft());
    made = true;
  }
  if (QvLimit::inForce(limit.hard()) && hardClock_ == nullptr) {
    dprintfx(D_STARTD, "getting  ref count on step for wait for wallclock limit\n");
    hardClock_ = startWatch(id, StepLimitOutboundTransaction::HARD, limit.hard());
    made = true;
  }
  // A step taken back stopped after a restart: its clock waits for the resume.
  if (made && stopped_ == 1) {
    dprintfx(D_FULLDEBUG, "Step %s is stopped: its wall clock is paused until it is resumed.\n", id.c_str());
    ignoreWallClock();
  }
}

int StartdStep::monitorWallClock() {
  if (!keepsWallClock()) return 0;
  const QvLimit& limit = stepVars().wallClockLimit;
  int result = 0;
  int seconds = 0;
  if (softClock_ != nullptr && softClock_->timer.resume(&seconds) == 1) result = i64toi32(limit.soft()) - seconds;
  if (hardClock_ != nullptr && hardClock_->timer.resume(&seconds) == 1) result = i64toi32(limit.hard()) - seconds;
  return result;
}

int StartdStep::ignoreWallClock() {
  if (!keepsWallClock()) return 0;
  int result = 0;
  int seconds = 0;
  if (softClock_ != nullptr && softClock_->timer.suspend(&seconds) == 3) result = seconds;
  if (hardClock_ != nullptr && hardClock_->timer.suspend(&seconds) == 3) result = seconds;
  return result;
}

void StartdStep::adjustWallClock(int64_t seconds, int hard, int soft) {
  dprintfx(D_FULLDEBUG, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n",
           static_cast<long long>(seconds), hard, soft);
  if (!keepsWallClock()) return;
  QvLimit& limit = stepVars().wallClockLimit;
  struct Side {
    int asked;
    bool isHard;
    std::shared_ptr<WallClockWatch>& watch;
    const char* title;
    const char* timerName;
  } sides[] = {{hard, true, hardClock_, "Hard", "_hard_wall_clock_timer"},
               {soft, false, softClock_, "Soft", "_soft_wall_clock_timer"}};
  for (Side& s : sides) {
    if (s.asked == 0) continue;
    const int64_t old = s.isHard ? limit.hard() : limit.soft();
    if (!QvLimit::inForce(old)) {
      // No limit to prolong: adding to "none" or "unlimited" would make one up.
      dprintfx(D_FULLDEBUG, "%s Wall Clock Limit is not in force; nothing to prolong.\n", s.title);
      continue;
    }
    int64_t sum = 0;
    if (__builtin_add_overflow(old, seconds, &sum)) sum = seconds > 0 ? INT64_MAX : INT64_MIN;
    const int64_t now = i64toi32(sum);
    if (s.isHard)
      limit.setHard(now);
    else
      limit.setSoft(now);
    dprintfx(D_FULLDEBUG, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", s.title,
             static_cast<long long>(old), static_cast<long long>(now));
    if (s.watch == nullptr) continue;
    if (s.watch->timer.get_remaining_time() <= 0) {
      dprintfx(D_FULLDEBUG, "%s is already expired.\n", s.timerName);
    } else {
      s.watch->timer.adjust(i64toi32(seconds));
      dprintfx(D_FULLDEBUG, "%s prolonged by %lld sec.\n", s.timerName, static_cast<long long>(seconds));
    }
  }
}

void StartdStep::endWallClock() {
  endWatch(softClock_);
  endWatch(hardClock_);
}
