// A queue of elements acted on when their time comes.
//
// Elements (T*, held by pointer) are kept ordered by the queue's compare function, which
// must order by due time first. enqueue() stamps an element (set_timestamp) and files it;
// the queue's timer thread wakes at the earliest due time and, in one round, calls
// process() for every element whose get_timestamp() has passed, earliest first, then
// re-arms for the next one. An element taken out or filed anew between the round's look and
// its process() call is left to that later filing. process() must take its element out
// (dequeue, or dequeue_due when another thread may have filed it anew with a later time
// while process() waited for its locks); one that it leaves queued and due under the same
// filing is dequeued by the queue with a log line, so it is not processed again and again in
// a loop. A filing made meanwhile by another thread is never removed that way.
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
    std::vector<Entry> left;
    {
      MutexLock lk(qmu_);
      left.swap(elems_);
    }
    for (const Entry& x : left) unref(x.e);
  }

  // Files e: 1, or 0 when it is already queued.
  int enqueue(T* e) {
    if (e == nullptr) return 0;
    {
      MutexLock lk(qmu_);
      if (find(e) != elems_.end()) return 0;
      set_timestamp(e);
      auto pos = std::upper_bound(elems_.begin(), elems_.end(), e,
                                  [this](T* a, const Entry& b) { return compare_(a, b.e) < 0; });
      elems_.insert(pos, Entry{e, ++filings_});
      ref(e);
    }
    rearm();
    return 1;
  }

  // Takes e out: 1 when it was queued, 0 otherwise.
  int dequeue(T* e) {
    {
      MutexLock lk(qmu_);
      auto it = find(e);
      if (it == elems_.end()) return 0;
      elems_.erase(it);
    }
    unref(e);
    return 1;
  }

  // Takes e out only when it is queued and its due time has passed: 1 then, 0 otherwise (not
  // queued, or filed again meanwhile with a time still to come, which it keeps).
  int dequeue_due(T* e) {
    {
      MutexLock lk(qmu_);
      auto it = find(e);
      if (it == elems_.end() || get_timestamp(e) > qv_time()) return 0;
      elems_.erase(it);
    }
    unref(e);
    return 1;
  }

  // Calls fn for each element in order, under the queue's lock (fn must not call back).
  void scan(const std::function<void(T*)>& fn) {
    MutexLock lk(qmu_);
    for (const Entry& x : elems_) fn(x.e);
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
    std::vector<Entry> due;
    {
      MutexLock lk(qmu_);
      for (const Entry& x : elems_) {
        if (get_timestamp(x.e) > now) continue;
        due.push_back(x);
        ref(x.e);  // kept alive through process() whoever dequeues it
      }
    }
    for (const Entry& x : due) {
      // Taken out or filed anew since the look above: that filing decides (a due one is seen
      // again at once, the round re-arms for it).
      if (filed(x)) {
        process(x.e);
        if (dequeueStale(x) != 0) {
          dprintfx(D_ALWAYS, "%s: process() left its element queued; removed it from the queue\n", __PRETTY_FUNCTION__);
        }
      }
      unref(x.e);
    }
    rearm();
  }

 private:
  // A queued element with the number of its filing (each enqueue takes the next one).
  struct Entry {
    T* e;
    uint64_t filing;
  };

  typename std::vector<Entry>::iterator find(T* e) REQUIRES(qmu_) {
    return std::find_if(elems_.begin(), elems_.end(), [e](const Entry& x) { return x.e == e; });
  }
  // Whether x's filing is still the element's.
  bool filed(const Entry& x) {
    MutexLock lk(qmu_);
    auto it = find(x.e);
    return it != elems_.end() && it->filing == x.filing;
  }
  // Takes x's element out when process() left that same filing queued and due: 1 then.
  int dequeueStale(const Entry& x) {
    {
      MutexLock lk(qmu_);
      auto it = find(x.e);
      if (it == elems_.end() || it->filing != x.filing || get_timestamp(x.e) > qv_time()) return 0;
      elems_.erase(it);
    }
    unref(x.e);
    return 1;
  }

  static void ref(T* e) {
    if constexpr (requires(T * t) { t->get_ref("TimeDelayQueue"); }) e->get_ref("TimeDelayQueue");
  }
  static void unref(T* e) {
    if constexpr (requires(T * t) { t->rel_ref("TimeDelayQueue"); }) e->rel_ref("TimeDelayQueue");
  }

  // Milliseconds from now to due, saturated: a due time from a peer may be any number of
  // seconds, and its product with 1000 would overflow.
  static int64_t msUntil(time_t due, time_t now) {
    int64_t seconds;
    if (__builtin_sub_overflow(static_cast<int64_t>(due), static_cast<int64_t>(now), &seconds))
      return due < now ? -1 : INT64_MAX;
    if (seconds > INT64_MAX / 1000) return INT64_MAX;
    if (seconds < INT64_MIN / 1000) return -1;
    return seconds * 1000;
  }

  // Points the timer at the earliest due time: now when it has passed, idle when empty.
  void rearm() {
    int64_t ms = 0;
    bool now = false;
    {
      MutexLock lk(qmu_);
      if (!elems_.empty()) {
        int64_t wait = msUntil(get_timestamp(elems_.front().e), qv_time());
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
  std::vector<Entry> elems_ GUARDED_BY(qmu_);  // ordered by compare_
  uint64_t filings_ GUARDED_BY(qmu_) = 0;
  int delay_;
  Compare compare_;
};

#endif
