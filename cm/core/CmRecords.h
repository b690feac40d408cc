// The negotiator's record types: machines, jobs, steps, the accounting records, and the
// smaller records its paths and timed queues hold, with the orders those paths are sorted by.
//
// Thread safety: see each record's header; the small records here need external locking.
#ifndef QV_CM_CMRECORDS_H
#define QV_CM_CMRECORDS_H

#include <ctime>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmJob.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmStep.h"
#include "cm/core/GangSet.h"
#include "qvapi/element/Context.h"

// A step refused by a machine, kept in the reject queue until its defer interval ends. Holds a
// reference on the step.
class RejectedStepMach : public Context {
 public:
  RejectedStepMach(cmStep* step, const string& machine, time_t when);
  ~RejectedStepMach() override;
  cmStep* step() const { return step_; }
  const string& machine() const { return machine_; }
  time_t when() const { return when_; }

 private:
  cmStep* step_;
  string machine_;
  time_t when_;
};

// The job path and the step index are keyed by id text: lookups call their order with a string
// key first, but the ordered index also calls it with a record first when it inserts or removes
// one. A KeyIsRecord scope on the thread says that the first argument is a record; enqueue and
// dequeue on those two paths go through cm::enterJob/leaveJob/enterStep/leaveStep, which set it.
class KeyIsRecord {
 public:
  KeyIsRecord() { depth()++; }
  ~KeyIsRecord() { depth()--; }
  KeyIsRecord(const KeyIsRecord&) = delete;
  KeyIsRecord& operator=(const KeyIsRecord&) = delete;
  static bool active() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
};

int reservation_id_compare(void* a, void* b);
int reservation_start_time_compare(void* a, void* b);

#endif
