// The schedd's interval timers. The context timer checks for orphaned work and reports the
// schedd to the central manager; the job-queue compaction and the checkpoint cleanup belong
// to later work, and until then their actions say in the log that they are not built.
//
// Thread safety: as IntervalTimer; the watched queue is set before the timer runs.
#ifndef QV_SCHEDD_SCHEDDTIMERS_H
#define QV_SCHEDD_SCHEDDTIMERS_H

#include <atomic>

#include "qvapi/thread/IntervalTimer.h"

class KeyedQueue;

// Every SCHEDD_INTERVAL: check_orphan, then the schedd's report to the central manager
// (QmDaemon::updateCentralManager).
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
