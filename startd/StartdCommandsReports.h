// The startd's reports to the central manager's collector: the machine report (StartdInfo,
// 20), the adapter list with the scheduler check (SendAllAdapters, 120), the shutdown notice
// (StartdShutdown, 27) and the gang matrix request (RequestMatrixCmd, 108). The two machine buffers are encoded at construction, under the
// machine record's read lock, so a retry sends the same bytes.
//
// Each is made by the startd, passed as startd: whether it is shutting down decides the retries,
// and a scheduler mismatch shuts it down. It outlives its reports (its shutdown waits for the
// queues).
//
// Thread safety: each object is owned by the collector queue's thread once queued.
#ifndef QV_STARTD_STARTDCOMMANDSREPORTS_H
#define QV_STARTD_STARTDCOMMANDSREPORTS_H

#include "qvapi/stream/datum.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Machine;
class Startd;

// 20: the machine's changed attributes (and the fixed set every report carries); no answer.
// Tried at most four times.
class SendContextOutboundTransaction : public OutboundTransAction {
 public:
  SendContextOutboundTransaction(Startd& startd, Machine* machine);
  void do_command() override;
  int reInit(int attempts) override;
  const datum& buffer() const { return buffer_; }

 private:
  Startd& startd_;
  datum buffer_;
  int budget_ = 3;
};

// 120: the adapter list; the answer's scheduler and preemption types must match this
// configuration's, or the startd shuts down. Sent again after every failure, except while
// the startd shuts down (the shutdown notice queued behind it must get its turn).
class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
 public:
  // localSchedType and localPreempt: this configuration's values.
  SendAllAdaptersOutboundTransaction(Startd& startd, Machine* machine, int localSchedType, int localPreempt);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  Startd& startd_;
  datum buffer_;
  int localSched_;
  int localPreempt_;
};

// 27: the notice with no body; done is released after the one attempt, whatever its result.
class StartdShutdownOutboundTransaction : public OutboundTransAction {
 public:
  explicit StartdShutdownOutboundTransaction(Semaphore* done);
  // A notice dropped without an attempt releases done too, so the shutdown never waits for it.
  ~StartdShutdownOutboundTransaction() override { release(); }
  void do_command() override;
  int reInit(int attempts) override;

 private:
  void release();
  Semaphore* done_;
  bool released_ = false;
};

// 108: no body; the negotiator answers int 1 and then sends this startd every gang matrix
// that names it (105). Tried at most three times, never while the startd shuts down.
class RequestMatrixOutboundTransaction : public OutboundTransAction {
 public:
  explicit RequestMatrixOutboundTransaction(Startd& startd);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  Startd& startd_;
  int budget_ = 2;
};

// The names the scheduler check logs ("GANG", "BACKFILL", "API", "QV_DEFAULT"; "NONE",
// "DEFAULT", "FULL", "NO_ADAPTER").
const char* schedulerTypeName(int type);
const char* preemptSupportName(int type);

#endif
