// The transaction counts a machine record keeps: how many connections, inbound and outbound
// transactions it saw, and how many of each failed. Performance queries add the counters of
// every machine into one (Machine::get_transaction_data).
//
// Thread safety: thread-safe (an internal mutex guards the six counts).
#ifndef QV_MACHINE_TRANSACTIONCOUNTER_H
#define QV_MACHINE_TRANSACTIONCOUNTER_H

#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"

class TransActionCounter {
 public:
  enum Kind {
    CONNECTIONS = 0,
    FAILED_CONNECTIONS = 1,
    INBOUND = 2,
    FAILED_INBOUND = 3,
    OUTBOUND = 4,
    FAILED_OUTBOUND = 5,
  };
  static constexpr int kKinds = 6;

  TransActionCounter() = default;
  TransActionCounter(const TransActionCounter&) = delete;
  TransActionCounter& operator=(const TransActionCounter&) = delete;

  // Adds one to the count of kind. Returns the new count, or -1 for a kind outside 0..5
  // (nothing counted).
  int incrData(int kind);
  // Adds every count of other into this counter (other is read under its own lock first, so
  // the two locks are never held together). Adding a counter to itself doubles it.
  void accumData(const TransActionCounter& other);
  // The count of kind; -1 for a kind outside 0..5.
  int getCount(int kind) const;
  void reset();

 private:
  mutable Mutex mu_;
  int counts_[kKinds] GUARDED_BY(mu_) = {};
};

#endif
