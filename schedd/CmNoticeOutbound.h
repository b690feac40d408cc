// The schedd's bare notices to the central manager, each only its transaction number and an
// empty record, with no answer:
//   ResetCMOutboundTransaction (22, ScheddReset) on the negotiator queue: the schedd came up
//     or lost track; the central manager collects all its jobs again (SendAllJobs). Retried
//     until it gets through.
//   ScheddShutdownOutboundTransaction (24, ScheddShutdown) on the collector queue: the schedd
//     is going away. Never retried; the waiting shutdown is released when the notice was
//     sent and at its first failure alike, so a shutdown never waits for an absent central
//     manager.
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_SCHEDD_CMNOTICEOUTBOUND_H
#define QV_SCHEDD_CMNOTICEOUTBOUND_H

#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

class ResetCMOutboundTransaction : public OutboundTransAction {
 public:
  ResetCMOutboundTransaction() : OutboundTransAction(tx::ScheddReset, SOCKET_STREAM) {}
  void do_command() override;
  // Retried until sent, except once the schedd shuts down (see stopRetryingAtShutdown).
  int reInit(int attempts) override;
};

// Whether an endlessly retried report gives up: once the schedd shuts down. A queue thread
// that keeps retrying holds the configuration lock shared, which the shutdown must take
// exclusive; the central manager collects everything again at the next start anyway.
bool stopRetryingAtShutdown();

// What a shutdown waits on: released once by the notice, whatever became of it.
// Thread safety: thread-safe.
class ShutdownNoticeLatch {
 public:
  void release();
  // True when released within timeoutMs.
  bool wait(int timeoutMs);

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool released_ GUARDED_BY(mu_) = false;
};

class ScheddShutdownOutboundTransaction : public OutboundTransAction {
 public:
  // latch must stay valid until it was released or detachLatch was called.
  explicit ScheddShutdownOutboundTransaction(ShutdownNoticeLatch* latch)
      : OutboundTransAction(tx::ScheddShutdown, SOCKET_STREAM), latch_(latch) {}
  ~ScheddShutdownOutboundTransaction() override { releaseLatch(); }
  void do_command() override;
  int reInit(int attempts) override;
  // The waiter stops waiting: from now on the transaction never touches the latch.
  void detachLatch();

 private:
  void releaseLatch();
  Mutex latchMu_;
  ShutdownNoticeLatch* latch_ GUARDED_BY(latchMu_);
};

#endif
