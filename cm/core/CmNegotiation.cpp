// The negotiator's threads, signals and the negotiation loop.
#include <errno.h>
#include <string.h>

#include "cm/core/CMnotifyTxOut.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Signals.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"

void cm::set_sigs() {
  // SIGINT, SIGTERM and SIGHUP reach handleSigint/handleSigterm/handleSighup through the
  // framework's signal thread; SIGPIPE is never delivered to a handler (the library's streams
  // write with MSG_NOSIGNAL and the signal mask blocks it).
  QvNetProcess::set_sigs();
}

void cm::handleSigint() {
  dprintfx(D_ALWAYS, "Killed by SIGINT\n");
  exit(0);
}

void cm::handleSigterm() {
  dprintfx(D_ALWAYS, "Killed by SIGTERM\n");
  exit(0);
}

void cm::handleSighup() { reconfig(); }

void cm::shutdown() {
  QvNetProcess::shutdown();
  // The framework stops every listener it started; stopping ours again is harmless and
  // covers a collector listener whose start raced the shutdown.
  collector_listen_info.stop();
}

int cm::startCollectorConnectionThread() {
  int port = kDefaultCollectorPort;
  if (ConfigSet* set = ConfigSet::acquireCurrent()) {
    port = set->fileInt("NEGOTIATOR_COLLECTOR_PORT");
    set->rel_ref(QV_FUNC_NAME);
  }
  collector_listen_info.setPort(port);
  collector_listen_info.setIdentity(string());
  return startStreamConnectionThread(&collector_listen_info);
}

int cm::startThreads() {
  int rc = Signals::startSignalThread();
  if (rc < 0 && rc != Thread::NO_THREAD) {
    dprintfx(D_ALWAYS, "%s: cannot start the signal thread\n", myName());
    return -1;
  }
  if (startStreamConnectionThread() < 0) return -1;
  if (startCollectorConnectionThread() < 0) return -1;
  if (startUnixConnectionThread() < 0) return -1;

  // The master learns that we are up; the queue retries while it is not listening. The
  // framework stops the queue before it lets the local machine record go.
  if (localMachine() != nullptr) queueStreamMaster(localMachine(), new CMnotifyTxOut());

  setThreadCountInterval();

  {
    MutexLock g(loop_mu_);
    loop_running_ = true;
  }
  rc = Thread::start(ThreadAttrs(), &cm::negotiateThread, this, 1, "negotiateThread");
  if (rc < 0) {
    {
      MutexLock g(loop_mu_);
      loop_running_ = false;
      loop_cv_.signalAll();
    }
    dprintfx(D_ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
    // A daemon that cannot negotiate must not look healthy: the start fails with status 1.
    return -1;
  }
  return 0;
}

void cm::negotiateThread(void* self) { static_cast<cm*>(self)->startNegotiations(); }

int cm::armNegotiationTimer(Timer& timer, int64_t ms) { return timer.enable(ms, &negotiate_event); }

int cm::tapNegotiatorThread() {
  // The exchange makes a request count once, however many threads tap at the same time.
  if (cycle_wanted.exchange(0) == 0) return 0;
  dprintfx(D_NEGOTIATE, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
  // Without an interval the loop runs only when RunScheduler posts the event.
  if (max_cycle_delay_.load() <= 0) return 0;
  return negotiate_event.do_post(1);
}

// One timed wait on negotiate_event. timedOut: the timer's post (0) ended it; armFailed: the
// timer could not be armed, so there was no wait.
void cm::waitResetEvent(Timer& timer, int64_t ms, bool* timedOut, bool* armFailed) {
  dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n", static_cast<int>(ms / 1000));
  int armed = armNegotiationTimer(timer, ms);
  *armFailed = armed == 0 || armed == -1;
  *timedOut = false;
  if (*armFailed) return;
  int v = negotiate_event.wait();
  timer.cancel();
  negotiate_event.reset();
  *timedOut = v == 0;
  dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n", *timedOut ? "timed out" : "was interrupted");
}

bool cm::immediateStepsWaiting() {
  ExclusiveHold hold(immediate_lock);
  return !immediate_steps_list.empty();
}

void cm::startNegotiations() {
  {
    MutexLock g(loop_mu_);
    loop_running_ = true;
  }
  Timer timer;
  time_t lastOrphanCheck = 0;
  bool waitForPost = true;  // step 1 applies only when the loop comes round from the top
  while (!stop_negotiations_.load()) {
    if (waitForPost && max_cycle_delay_.load() == 0) {
      negotiate_event.wait();
      negotiate_event.reset();
      if (stop_negotiations_.load()) break;
    }
    waitForPost = false;

    time_t t0 = qv_time();
    const int64_t t0Ms = Clock::get().monotonicMs();
    {
      // The cycle's trace lines (and those other threads print meanwhile) leave the log's
      // buffer together: when it fills, at a D_ALWAYS line such as the cycle's closing one, and
      // when the cycle is over. At D_NEGOTIATE that is a write for some hundreds of lines.
      PrintHold held;
      dprintfx(D_NEGOTIATE, "Dispatching.\n");
      if (t0 - lastOrphanCheck >= max_cycle_delay_.load()) {
        lastOrphanCheck = t0;
        check_orphan();
      }
      if (scheduler_ != nullptr) scheduler_->do_dispatching();
    }
    if (stop_negotiations_.load()) break;

    int interval = max_cycle_delay_.load();
    if (interval <= 0) {
      waitForPost = true;
      continue;
    }
    // The pauses are reckoned in milliseconds of the monotonic clock: in whole seconds a
    // one-second minimum delay would round a cycle that ends just after a second's turn up to
    // a whole second more, and a cycle's own length would be lost below the second.
    const int64_t t1Ms = Clock::get().monotonicMs();
    const int64_t remaining = static_cast<int64_t>(interval) * 1000 - (t1Ms - t0Ms);
    const int64_t minDelayMs = static_cast<int64_t>(min_cycle_delay_.load()) * 1000;
    bool timedOut = false, armFailed = false;
    if (remaining > minDelayMs) {
      waitResetEvent(timer, remaining, &timedOut, &armFailed);
      if (armFailed || timedOut) continue;  // dispatch at once
      if (stop_negotiations_.load()) break;
    }
    // Minimum-delay phase: what is left of the minimum delay since the cycle ended, unless
    // steps wait to be scheduled at once.
    while (!immediateStepsWaiting() && !stop_negotiations_.load()) {
      const int64_t w = minDelayMs - (Clock::get().monotonicMs() - t1Ms);
      waitResetEvent(timer, w, &timedOut, &armFailed);
      if (armFailed || timedOut) break;
    }
  }
  timer.cancel();
  // Notified under the lock: the destructor waiting for this may destroy the condition
  // variable as soon as it sees the flag, so the notify must be over by then.
  MutexLock g(loop_mu_);
  loop_running_ = false;
  loop_cv_.signalAll();
}

void cm::setThreadCountInterval() {
  // The totals are logged every five minutes, and only for a log that shows them.
  if (dprintf_flag_is_set(0x20000000)) showThreadCount.update_interval(300000);
}
