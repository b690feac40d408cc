// A queue of elements acted on when their time comes.
//
// Elements (T*, held by pointer) are kept ordered by the queue's compare function, which
// must order by due time first. enqueue() stamps an element (set_timestamp) and files it;
// the queue's timer thread wakes at the earliest due time and, in one round, calls
// process() for every element whose get_timestamp() has passed, earliest first, then
// re-arms for the next one. process() must take its element out (dequeue); one that it
// leaves queued is dequeued by the queue with a log line, so it is not processed again and
// again in a loop.
//
// T is the element type (the element layer's Context). When T has get_ref(const char*) and
// rel_ref(const char*), the queue holds a reference on each queued element, and on an
// element for the length of its process() call.
//
// Subclasses must call stop() first in their destructors (see IntervalTimer).
//
// Thread safety: thread-safe. process() runs on the timer thread without the queue's lock.
#ifndef QV_THREAD_TIMEDELAYQUEUE_H
#define QV_THREAD_TIMEDELAYQUEUE_H

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/IntervalTimer.h"
#include "qvapi/base/Mutex.h"

template <class T>
class TimeDelayQueue : public IntervalTimer {
 public:
  // compare(a, b): < 0 when a is due before b, 0 equal, > 0 after.
  using Compare = int (*)(T* a, T* b);

  TimeDelayQueue(int delaySeconds, Compare compare) : delay_(delaySeconds), compare_(compare) {}
  ~TimeDelayQueue() override {
    stop();
    std::vector<T*> left;
    {
      MutexLock lk(qmu_);
      left.swap(elems_);
    }
    for (T* e : left) unref(e);
  }

  // Files e: 1, or 0 when it is already queued.
  int enqueue(T* e) {
    if (e == nullptr) return 0;
    {
      MutexLock lk(qmu_);
      if (std::find(elems_.begin(), elems_.end(), e) != elems_.end()) return 0;
      set_timestamp(e);
      auto pos = std::upper_bound(elems_.begin(), elems_.end(), e, [this](T* a, T* b) { return compare_(a, b) < 0; });
      elems_.insert(pos, e);
      ref(e);
    }
    rearm();
    return 1;
  }

  // Takes e out: 1 when it was queued, 0 otherwise.
  int dequeue(T* e) {
    {
      MutexLock lk(qmu_);
      auto it = std::find(elems_.begin(), elems_.end(), e);
      if (it == elems_.end()) return 0;
      elems_.erase(it);
    }
    unref(e);
    return 1;
  }

  // Calls fn for each element in order, under the queue's lock (fn must not call back).
  void scan(const std::function<void(T*)>& fn) {
    MutexLock lk(qmu_);
    for (T* e : elems_) fn(e);
  }

  int count() const {
    MutexLock lk(qmu_);
    return static_cast<int>(elems_.size());
  }

  int delay() const { return delay_; }
  void setDelay(int seconds) { delay_ = seconds; }

  int lock_needed() override { return 1; }

  virtual void set_timestamp(T* e) = 0;
  // The element's due time in seconds of the clock's wall time.
  virtual time_t get_timestamp(T* e) = 0;
  virtual int process(T* e) = 0;

  void IntervalAction() override {
    time_t now = qv_time();
    std::vector<T*> due;
    {
      MutexLock lk(qmu_);
      for (T* e : elems_) {
        if (get_timestamp(e) > now) continue;
        due.push_back(e);
        ref(e);  // kept alive through process() whoever dequeues it
      }
    }
    for (T* e : due) {
      process(e);
      if (dequeue(e) != 0) {
        dprintfx(D_ALWAYS, "%s: process() left its element queued; removed it from the queue\n", __PRETTY_FUNCTION__);
      }
      unref(e);
    }
    rearm();
  }

 private:
  static void ref(T* e) {
    if constexpr (requires(T * t) { t->get_ref("TimeDelayQueue"); }) e->get_ref("TimeDelayQueue");
  }
  static void unref(T* e) {
    if constexpr (requires(T * t) { t->rel_ref("TimeDelayQueue"); }) e->rel_ref("TimeDelayQueue");
  }

  // Points the timer at the earliest due time: now when it has passed, idle when empty.
  void rearm() {
    int64_t ms = 0;
    bool now = false;
    {
      MutexLock lk(qmu_);
      if (!elems_.empty()) {
        int64_t wait = (static_cast<int64_t>(get_timestamp(elems_.front())) - qv_time()) * 1000;
        if (wait <= 0) {
          now = true;
          wait = 1000;
        }
        ms = wait;
      }
    }
    update_interval(ms);
    if (now) wakeup();
  }

  mutable Mutex qmu_;
  std::vector<T*> elems_ GUARDED_BY(qmu_);  // ordered by compare_
  int delay_;
  Compare compare_;
};

#endif
