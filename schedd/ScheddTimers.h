// The schedd's interval timers. Their actions belong to later work (the central-manager
// contact, the job-queue compaction, the checkpoint cleanup); until then each action says in
// the log that it is not built and does nothing else.
//
// Thread safety: as IntervalTimer; the watched queue is set before the timer runs.
#ifndef QV_SCHEDD_SCHEDDTIMERS_H
#define QV_SCHEDD_SCHEDDTIMERS_H

#include <atomic>

#include "qvapi/thread/IntervalTimer.h"

class KeyedQueue;

// Every SCHEDD_INTERVAL: the schedd's report to the central manager.
class ContextTimer : public IntervalTimer {
 public:
  ~ContextTimer() override { stop(); }
  void IntervalAction() override;
};

// Compacts the watched queue file when its efficiency falls below the threshold.
class JobQueueTimer : public IntervalTimer {
 public:
  explicit JobQueueTimer(int threshold) : threshold_(threshold) {}
  ~JobQueueTimer() override { stop(); }
  void IntervalAction() override;
  void setQueue(KeyedQueue* q) { queue_.store(q); }
  KeyedQueue* queue() const { return queue_.load(); }
  void setThreshold(int t) { threshold_.store(t); }
  int threshold() const { return threshold_.load(); }

 private:
  std::atomic<int> threshold_;
  std::atomic<KeyedQueue*> queue_{nullptr};
};

// Every CKPT_CLEANUP_INTERVAL: the checkpoint cleanup program.
class CkptCleanupTimer : public IntervalTimer {
 public:
  ~CkptCleanupTimer() override { stop(); }
  void IntervalAction() override;
};

#endif
