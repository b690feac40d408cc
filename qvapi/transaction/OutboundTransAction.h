// OutboundTransAction: an order this process sends. A builder creates it with new, sets what
// it carries and hands it to MachineQueue::enQueue; the queue holds a reference from then on
// and runs do_command on its sending thread, once per attempt.
//
// Route word: (hi << 28) | ((lo << 24) & 0x0F000000) | (number & 0x00FFFFFF). The high
// nibble defaults to this process's origin code (setDefaultOrigin), the low one to the code of
// the queue's destination, unless the builder set both (setRouteNibbles).
//
// Retries: after a failed attempt (status 0 when do_command returns, or no connection) the
// queue asks reInit(attempts so far): 0 gives up, 1 sends again on the same queue after the
// back-off, 2 means the transaction queued itself elsewhere (or was replaced) and this queue
// lets go of it. The base answers 1, or, with a retry limit L >= 0 set, 1 for the first L
// failed attempts and 0 after that: L + 1 attempts in all.
//
// enqueued/dequeued pair up: each enQueue is matched by exactly one dequeued.
//
// Thread safety: owned by the queue's sending thread while queued; the reference count is
// thread-safe. A transaction that queues itself elsewhere from reInit (answer 2) is on two
// queues for a moment, and both sending threads let go of it: the queue bookkeeping
// (enqueued, dequeued, queue(), isQueued()) is atomic for that.
#ifndef QV_TRANSACTION_OUTBOUNDTRANSACTION_H
#define QV_TRANSACTION_OUTBOUNDTRANSACTION_H

#include <atomic>

#include "lib/string.h"
#include "qvapi/base/RouteWord.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/transaction/TransAction.h"

class MachineQueue;

enum SocketType { SOCKET_STREAM = 1, SOCKET_DATAGRAM = 2 };

class OutboundTransAction : public TransAction {
 public:
  OutboundTransAction(int number, SocketType socketType);
  ~OutboundTransAction() override;

  int enableRoute(Element* /*e*/) const override { return 1; }
  unsigned routeFlag() override;
  int transactionNumber() override { return number_; }

  // Runs the body on s: status 1, then reExecute until done, then gives back thread control
  // if this thread did not hold it before. Returns the status.
  virtual int executeCommand(QvStream* s);
  // The queue took the transaction; q is the queue.
  virtual void enqueued(MachineQueue* q);
  // A queue let go of the transaction. Each enqueued is matched by one dequeued; an
  // unmatched call is ignored (logged).
  virtual void dequeued();
  // Hooks for subclasses that move between queues or keep outside state; nothing here.
  virtual void requeue() {}
  virtual void start() {}
  virtual void purge() {}
  // Called when the queue drops the transaction unsent (cancelTransactions); nothing here.
  virtual void cancel() {}
  // See the header comment. Records its answer in reinitRc().
  virtual int reInit(int attempts);

  // The destination machine (the queue's, unless enQueue named one).
  void setPeer(Machine* m) { machine_ = m; }

  int number() const { return number_; }
  SocketType socketType() const { return socketType_; }
  MachineQueue* queue() const { return queue_.load(); }
  bool isQueued() const { return queued_.load() > 0; }
  // The host (or socket path) of the queue it is on; "" when on none.
  string getQueueMachineName() const;

  void setRouteNibbles(int hi, int lo);
  int hiNibble() const { return hi_; }
  int loNibble() const { return lo_; }
  bool nibblesSet() const { return nibblesSet_; }
  // The queue sets the low nibble to its destination's code unless the builder set them.
  void setDestinationCode(int lo);

  // L >= 0: L + 1 attempts in all; < 0: no limit (the default).
  void RetryLimit(int limit) { retryLimit_ = limit; }
  int retryLimit() const { return retryLimit_; }
  int retryCount() const { return retryCount_; }
  void setRetryCount(int n) { retryCount_ = n; }
  int reinitRc() const { return _reinit_rc; }

  // The high nibble new transactions get (the process framework sets its origin).
  static void setDefaultOrigin(int origin);
  static int defaultOrigin();

 protected:
  int _reinit_rc = 1;

 private:
  const int number_;
  const SocketType socketType_;
  std::atomic<MachineQueue*> queue_{nullptr};
  std::atomic<int> queued_{0};  // enqueues not yet matched by a dequeued
  int hi_;
  int lo_ = 0;
  bool nibblesSet_ = false;
  int retryCount_ = 0;
  int retryLimit_ = -1;
};

#endif
