// ExitGrace: the grace period a step's processes have after a termination signal. Each
// start() (re)arms a one-shot timer of kGraceMs on the installed clock (qvapi/base/Clock.h);
// when it runs out before cancel(), onExpiry runs once, on the thread that fires the
// process's timers (the starter's dispatcher). The serial manager's onExpiry sends SIGKILL to
// what is left of the step, so a job that ignores SIGTERM still ends and the closing stages
// (epilogs, final report) follow its exit.
//
// Thread safety: needs external locking (one owner starts and cancels it); cancel() returns
// only after an expiry in flight has finished, so the owner may then destroy the object.
#ifndef QV_STARTER_EXITGRACE_H
#define QV_STARTER_EXITGRACE_H

#include <cstdint>
#include <functional>

#include "qvapi/thread/Semaphore.h"
#include "qvapi/thread/Timer.h"

class ExitGrace {
 public:
  // How long the step's processes have after a termination signal before SIGKILL.
  static constexpr int64_t kGraceMs = 120000;

  explicit ExitGrace(std::function<void()> onExpiry);
  ~ExitGrace();

  // Arms the grace period from now; a period already running starts again, so the last
  // signal sent gives the processes their full time.
  void start();
  // Drops a pending period (the step's processes have ended). Nothing happens when none is
  // pending.
  void cancel();
  bool pending() const { return timer_.isArmed(); }
  // NOT_STARTED until the first start() (the step's processes have not been signalled for
  // termination), PENDING while a period runs, OVER once it ran out or was cancelled.
  enum State { NOT_STARTED = -1, OVER = 0, PENDING = 1 };
  State state() const { return !started_ ? NOT_STARTED : pending() ? PENDING : OVER; }
  // Milliseconds of clock time left, 0 when none is pending.
  int64_t remainingMs() const { return timer_.get_remaining_time(); }

  ExitGrace(const ExitGrace&) = delete;
  ExitGrace& operator=(const ExitGrace&) = delete;

 private:
  class Expiry : public SynchronizationEvent {
   public:
    explicit Expiry(ExitGrace* g) : grace_(g) {}
    int post_ready() override;

   private:
    ExitGrace* grace_;
  };

  std::function<void()> onExpiry_;
  bool started_ = false;
  Expiry expiry_{this};
  Timer timer_;  // after expiry_: destroyed (and so cancelled) before the event it posts
};

#endif
