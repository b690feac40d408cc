// TransAction: one exchange with a peer over a stream, inbound (a command this process
// answers) or outbound (an order this process sends through a MachineQueue).
//
// A transaction is reference counted: it is created with count 0, every holder takes a
// reference (get_ref) and the last rel_ref deletes it through its virtual destructor. A count
// below zero is a broken invariant and ends the process (qvexcept).
//
// The status starts at 1; the body stores the result of each stream operation in it, so a
// status of 0 when the body returns marks the exchange failed.
//
// While its body runs (reExecute), the transaction is the calling thread's running
// transaction (Thread::current()->transaction()): routings made by the body consult its
// enableRoute and specificationVector through the element layer's route filter.
//
// Thread safety: the reference count is thread-safe (under the reference lock). Everything
// else is owned by the thread that runs the transaction.
#ifndef QV_TRANSACTION_TRANSACTION_H
#define QV_TRANSACTION_TRANSACTION_H

#include <atomic>
#include <vector>

#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/RouteFilter.h"
#include "qvapi/thread/Semaphore.h"

class Element;
class Machine;
class QvStream;

class TransAction : public RouteFilter {
 public:
  TransAction(QvStream* stream, Machine* machine);
  ~TransAction() override;

  TransAction(const TransAction&) = delete;
  TransAction& operator=(const TransAction&) = delete;

  // Non-zero when a contained element goes out on this transaction's routings.
  int enableRoute(Element* e) const override;
  // The peer's protocol version.
  virtual int remoteVersion();
  // Takes thread control for the body (Thread::gainControl's result). Transactions that run
  // without it override this to give control up.
  virtual int set_thread_control();
  // The attribute specifications this transaction's routings may send; null = all.
  virtual const std::vector<int>* specificationVector() const { return nullptr; }
  bool allowsSpecification(int spec) const override;

  // Reference counting; each returns the new count. label is accepted and not used here.
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  // The count, read without the lock (for traces).
  virtual int display_ref() const { return count_.load(std::memory_order_relaxed); }

  // The control word of the transaction (mode nibbles and number).
  virtual unsigned routeFlag() { return 0; }
  // The transaction number (low 24 bits of the control word).
  virtual int transactionNumber() { return static_cast<int>(routeFlag() & 0x00FFFFFF); }

  // The body: one exchange on stream(). Sets the status; may call runAgain().
  virtual void do_command() = 0;
  // Traced (D_FULLDEBUG) around each run of the body.
  virtual void log_trans_start();
  virtual void log_trans_end();

  // Runs the body once with thread control (set_thread_control) and this transaction as the
  // thread's running one. Returns 1 when the body is done, 0 when it asked to run again.
  int reExecute();

  int status() const { return status_; }
  void setStatus(int s) { status_ = s; }
  QvStream* stream() const { return stream_; }
  void setStream(QvStream* s) { stream_ = s; }
  // The peer machine; null when unknown or when the peer failed validation.
  Machine* machine() const;
  void* data() const { return data_; }
  void setData(void* d) { data_ = d; }

 protected:
  // Asks reExecute to run the body once more after it returns.
  void runAgain() { again_ = true; }

  int status_ = 1;
  QvStream* stream_;
  Machine* machine_;  // may hold the failed-validation marker; see machine()
  void* data_ = nullptr;

 private:
  Semaphore refLock_{1, 0};
  std::atomic<int> count_{0};  // changed under refLock_; display_ref reads it bare, for traces
  bool again_ = false;
};

// The machine value the listener passes for a peer whose address is not a cluster machine:
// a negative pointer value, as the command drivers test it.
Machine* failedValidationMachine();
bool isFailedValidation(const Machine* m);

#endif
