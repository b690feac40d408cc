// The master's two fail-over timers, both on the injectable clock: CMRTimer ticks CmRecovery
// every cmr interval; ScheddHostTimer runs only on the active central manager and asks its
// negotiator for the active schedds, first after 5 s, then at doubling periods up to 600 s.
//
// Thread safety: as IntervalTimer.
#ifndef QV_MASTER_CMRTIMER_H
#define QV_MASTER_CMRTIMER_H

#include <functional>

#include "master/CmRecovery.h"
#include "qvapi/thread/IntervalTimer.h"
#include "qvapi/thread/Thread.h"

class CMRTimer : public IntervalTimer {
 public:
  explicit CMRTimer(CmRecovery& recovery) : recovery_(recovery) {}
  ~CMRTimer() override { stop(); }
  // Without thread control: the fail-over has its own lock (see CmrCommands.cpp).
  void IntervalAction() override {
    Thread::loseControl();
    recovery_.tick();
  }

 private:
  CmRecovery& recovery_;
};

class ScheddHostTimer : public IntervalTimer {
 public:
  // ask queues one request for the active schedds.
  explicit ScheddHostTimer(std::function<void()> ask) : ask_(std::move(ask)) {}
  ~ScheddHostTimer() override { stop(); }
  int lock_needed() override { return 1; }
  void IntervalAction() override {
    ask_();
    update_interval(nextScheddHostPeriod(interval()));
  }

 private:
  std::function<void()> ask_;
};

#endif
