// RestartTimer: every restart interval (3600000 / RESTARTS_PER_HOUR ms) one death fewer is
// counted against each daemon's restart budget.
//
// Thread safety: thread-safe (an IntervalTimer; the action runs on the timer's thread).
#ifndef QV_MASTER_RESTARTTIMER_H
#define QV_MASTER_RESTARTTIMER_H

#include "qvapi/thread/IntervalTimer.h"

class DaemonSlots;

class RestartTimer : public IntervalTimer {
 public:
  explicit RestartTimer(DaemonSlots& slots) : slots_(slots) {}
  ~RestartTimer() override { stop(); }
  void IntervalAction() override;

 private:
  DaemonSlots& slots_;
};

#endif
