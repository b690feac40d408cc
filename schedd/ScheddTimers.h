// The schedd's interval timers:
//   ContextTimer    every SCHEDD_INTERVAL: check_orphan, the end writes kept for want of
//                   room (QmDaemon::retryEndWrites), then the schedd's report to the central
//                   manager (QmDaemon::updateCentralManager).
//   JobQueueTimer   every 12 hours at first: compacts the watched queue file when too much of
//                   it is waste, and adapts its own interval (shorter while the queue stays
//                   wasteful, never below one hour; longer while it stays tidy).
//   HeartbeatTimer  one per interactive job: checks that the job's programming-interface
//                   process still answers; when it does not, the job is completed on a
//                   thread of its own.
//   CkptCleanupTimer every CKPT_CLEANUP_INTERVAL: the checkpoint cleanup (ScheddCkptCleanup.h).
//
// Thread safety: as IntervalTimer. The actions run on the timer threads; the settings they
// read are atomic.
#ifndef QV_SCHEDD_SCHEDDTIMERS_H
#define QV_SCHEDD_SCHEDDTIMERS_H

#include <atomic>
#include <cstdint>

#include "lib/string.h"
#include "qvapi/thread/IntervalTimer.h"

class KeyedQueue;
class ScheddJob;

class ContextTimer : public IntervalTimer {
 public:
  ~ContextTimer() override { stop(); }
  void IntervalAction() override;
};

class JobQueueTimer : public IntervalTimer {
 public:
  // Below this file size a queue is never compacted.
  static constexpr int64_t kMinCompactBytes = 20000;
  static constexpr int64_t kMinIntervalMs = 3600000;
  static constexpr int64_t kMaxIntervalMs = 2147483647;

  // threshold is clamped to 10..90 (the waste percentage above which the queue is
  // compacted); q may be null (nothing is watched yet).
  explicit JobQueueTimer(int threshold, KeyedQueue* q = nullptr);
  ~JobQueueTimer() override { stop(); }
  // Compacts the queue when its waste passes the threshold and it is big enough; adapts
  // the interval. Nothing without a queue.
  void IntervalAction() override;
  void setQueue(KeyedQueue* q) { queue_.store(q); }
  KeyedQueue* queue() const { return queue_.load(); }
  // Sets the threshold as given (the constructor alone clamps).
  void setThreshold(int t) { threshold_.store(t); }
  int threshold() const { return threshold_.load(); }

 protected:
  // The queue as the action sees it; tests script these.
  virtual bool hasQueue() { return queue() != nullptr; }
  virtual int queueEfficiency();
  virtual int64_t queueFileSize();
  virtual int compressQueue();

 private:
  static int clamp(int threshold);
  std::atomic<int> threshold_;
  std::atomic<KeyedQueue*> queue_{nullptr};
};

// The heartbeat of one interactive job. Made by the job's record, which also stops and
// deletes it. The submitting host is kept by name and looked up at every action, so a host
// that is not (yet) known is retried later instead of being taken for a dead process.
class HeartbeatTimer : public IntervalTimer {
 public:
  static constexpr int64_t kFirstIntervalMs = 60000;
  static constexpr int64_t kNoJobIntervalMs = 3600000;

  // job may be null, or hold no job: then the identifier stays empty (logged) and every
  // action only sets the one-hour interval.
  explicit HeartbeatTimer(ScheddJob* job);
  ~HeartbeatTimer() override { stop(); }
  void IntervalAction() override;
  // Up to three connection attempts, 1 s and 2 s apart; when all fail, the job is completed
  // on a thread of its own. 1 when the process answered, 0 when it did not (the completion
  // was started or could not be), -1 when the submitting host is unknown (nothing done).
  int connectToAPI();
  // Thread body: completes the job (QmDaemon::completeJobCommand) and deletes id, which
  // it owns. submitTime carries the job's submission time.
  static void forceCompleteThread(void* id, void* submitTime);

  const string& jobId() const { return jobId_; }
  const string& host() const { return host_; }
  int port() const { return port_; }
  int beatCount() const { return beats_.load(); }

 protected:
  // One connection attempt to the process: 1 connected, 0 not, -1 the host is unknown.
  virtual int attempt();
  // Starts forceCompleteThread with id (owned by the thread once started): the thread's
  // number, or a negative result when none started (id is then still the caller's).
  virtual int startForceComplete(string* id, int64_t submitTime);

 private:
  string jobId_;
  string host_;
  int64_t submitTime_ = 0;
  int port_ = -1;
  std::atomic<int> beats_{1};
};

class CkptCleanupTimer : public IntervalTimer {
 public:
  ~CkptCleanupTimer() override { stop(); }
  void IntervalAction() override;
};

#endif
