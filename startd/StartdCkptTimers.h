// The startd's checkpoint time queues and the step's checkpoint timers.
//
// Three timed queues of the starter table hold steps by a due time kept in the step:
//   CkptIntervalQueue   the next periodic checkpoint (ckptIntervalDue): the step's starter is
//                       ordered to checkpoint (CkptOrder 94), unless a checkpoint is already
//                       in progress, in which case the interval is dropped;
//   CkptSoftLimitQueue  a running checkpoint reached its soft time limit (softCkptDue);
//   CkptHardLimitQueue  a running checkpoint reached its hard time limit (hardCkptDue).
// The limit queues tell the starter the "CHECKPOINT TIME" limit was exceeded (JobLimit 78,
// kinds 4 hard and 5 soft). Each queue orders by due time, then by step id (byte order).
// Due times are seconds of the installed clock, held at INT_MAX when they would overflow.
//
// The step's operations (StartdStep::startCkptInterval and the others, below the step's
// wall-clock operations) compute the due times and file the step; they work on the step's
// primary node only. Periodic checkpoints apply only to steps submitted with an interval
// whose checkpoints the product carries out (Tarvik::KrestlineProcessingNeeded).
//
// Thread safety: thread-safe (TimeDelayQueue). process runs on the queue's thread and takes
// the step lock; the step's operations run under the step lock.
#ifndef QV_STARTD_STARTDCKPTTIMERS_H
#define QV_STARTD_STARTDCKPTTIMERS_H

#include <ctime>
#include <functional>

#include "qvapi/thread/TimeDelayQueue.h"

class QvLimit;
class StartdStep;
class StartdCkptParms;

int ckptIntervalCompare(StartdStep* a, StartdStep* b);
int ckptSoftDateCompare(StartdStep* a, StartdStep* b);
int ckptHardDateCompare(StartdStep* a, StartdStep* b);

#define QV_STARTD_CKPT_QUEUE(Name)                                             \
  class Name : public TimeDelayQueue<StartdStep> {                             \
   public:                                                                     \
    explicit Name(Compare compare) : TimeDelayQueue<StartdStep>(0, compare) {} \
    ~Name() override { stop(); }                                               \
    void set_timestamp(StartdStep* /*e*/) override {}                          \
    time_t get_timestamp(StartdStep* e) override;                              \
    int process(StartdStep* e) override;                                       \
  };

QV_STARTD_CKPT_QUEUE(CkptIntervalQueue)
QV_STARTD_CKPT_QUEUE(CkptSoftLimitQueue)
QV_STARTD_CKPT_QUEUE(CkptHardLimitQueue)

#undef QV_STARTD_CKPT_QUEUE

struct CkptQueues {
  CkptQueues() : interval(ckptIntervalCompare), soft(ckptSoftDateCompare), hard(ckptHardDateCompare) {}
  CkptIntervalQueue interval;
  CkptSoftLimitQueue soft;
  CkptHardLimitQueue hard;

  // What the queues do when an entry falls due; tests replace them. Default: the limit goes
  // to the step's starter (StartdStep::redline_cpu), the order onto the step's starter queue
  // (a failure to deliver it is the order's ckptOrderFailure). Both are called under the
  // step lock.
  static std::function<void(StartdStep*, int kind, int64_t value, const QvLimit&)> limitAction;
  static std::function<void(StartdStep*, StartdCkptParms*)> sendOrder;
};

// The queues in use: a test's, else the running startd's starter table's (null without one).
CkptQueues* ckptQueuesInUse();
void TEST_setCkptQueues(CkptQueues* queues);

// The bounds of the periodic checkpoint interval in seconds: MIN_CKPT_INTERVAL (default
// 900) and MAX_CKPT_INTERVAL (default 7200); a maximum below the minimum is the minimum.
void ckptIntervalBounds(int& minimum, int& maximum);

// now + seconds, held at INT_MAX (and at 0 for a negative sum).
int ckptDueTime(time_t now, int64_t seconds);

#endif
