// A look-ahead at one machine's adapters: their windows, window memory and exclusive use once
// some of the steps running there have ended, for the scheduler's questions about a later
// time (when a busy machine will serve a waiting top dog, whether a step started now leaves
// the top dog its adapters at its delay time).
//
// The view starts equal to now and is dropped again when it ends, so nothing of the
// look-ahead stays on the adapters. It is read at moment QvAdapter::FUTURE (through
// Scheduler::check_adapter_usage or QvAdapter::canService). Like QvAdapter::initFuture it
// uses the virtual spaces' changes, so it belongs outside a backfill cycle's virtual spaces.
//
// Thread safety: needs external locking (the machine's lock, and "Update Queues" for the
// steps' bookings it reads). One view per machine at a time.
#ifndef QV_CM_ADAPTERFUTUREVIEW_H
#define QV_CM_ADAPTERFUTUREVIEW_H

#include <vector>

class cmMachine;
class cmStep;
class QvAdapter;

class AdapterFutureView {
 public:
  // Starts the future view of every adapter of the machine (the adapters a manager manages
  // included).
  explicit AdapterFutureView(cmMachine* machine);
  ~AdapterFutureView();
  AdapterFutureView(const AdapterFutureView&) = delete;
  AdapterFutureView& operator=(const AdapterFutureView&) = delete;

  // The running step's adapter bookings on the machine come free in the view. Returns how
  // many were released (a booking already released in this view counts once).
  int release(const cmStep* step);
  // Books in the view, at MPL level mpl, each adapter requirement of step for tasks tasks on
  // the first adapter of the machine that names it and still has room for them in the view.
  // True when every requirement found one; false at the first that did not (what was booked
  // before stays booked until the view ends). A step without adapter requirements is true.
  bool claim(const cmStep* step, int tasks, int mpl);

 private:
  cmMachine* machine_;
  std::vector<QvAdapter*> adapters_;  // the machine's, in its order; the machine keeps them
};

#endif
