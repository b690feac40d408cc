// A one-shot event with a value. do_post(v) posts once: the first post sets the value and
// wakes every waiter, later posts change nothing until reset(). wait() returns the posted
// value (a timer posts 0, a request posts 1). The destructor posts -1 when the event was
// never posted, and returns only after every waiter has left wait().
//
// wait() drops thread control and lends back shared configuration holds while it waits.
//
// Thread safety: thread-safe.
#ifndef QV_THREAD_EVENT_H
#define QV_THREAD_EVENT_H

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/base/ThreadAnnotations.h"

class Event : public SynchronizationEvent {
 public:
  explicit Event(bool posted = false, int value = 0);
  ~Event() override;

  // Posts v when not yet posted: 1 when this call posted, 0 when it already was.
  int do_post(int v);
  // do_post(0).
  int post_ready() override;
  // Blocks until posted; returns the value.
  int wait();
  // Ends the current posting: wakes any waiter with 0 when not yet posted, then clears the
  // posted flag so the next do_post counts again.
  void reset();

  bool isPosted() const;
  int value() const;
  // Threads now blocked in wait().
  int waiting() const;

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

 private:
  mutable Mutex mu_;
  CondVar cv_{&mu_};
  bool posted_ GUARDED_BY(mu_);
  int value_ GUARDED_BY(mu_);
  // Counts postings, so a waiter woken by a post that reset() already cleared still returns.
  unsigned generation_ GUARDED_BY(mu_) = 0;
  int waiters_ GUARDED_BY(mu_) = 0;
};

#endif
