// CmGridframe: what the Gridframe layer (cm/gridframe) lends the process object. Core never
// names the Gridframe model: it calls through this interface, which the layer implements and
// the negotiator's assembly puts into CmLayers::gridframe. Without it (a test of core alone)
// core makes no Gridframe object, counts no Gridframe step and collects no partition.
//
// The layer owns the Gridframe objects of the process (the bridge manager, the scheduling
// and query machines, the partition manager); they are made by the first configuration of a
// Gridframe cluster and live as long as the process object.
//
// Thread safety: the implementation is thread-safe; each operation says what its callers hold.
#ifndef QV_CM_CMGRIDFRAME_H
#define QV_CM_CMGRIDFRAME_H

#include <functional>
#include <vector>

#include "lib/string.h"

class GfMachine;
class cmStep;

class CmGridframe {
 public:
  virtual ~CmGridframe() = default;

  // The configuration of a Gridframe cluster (cm::init_params): the first time, makes the
  // Gridframe objects and loads the bridge into the scheduling machine; later calls keep
  // them. Needs "Update Queues".
  virtual void configure() = 0;
  // Whether the bridge manager exists (configure ran).
  virtual bool hasManager() const = 0;
  // The partition collector's interval in milliseconds (GRIDFRAME_CLEANUP_INTERVAL).
  virtual int cleanupIntervalMs() const = 0;

  // A Gridframe step filed with its state, or taken out of its queues with the state it had:
  // the bridge manager's step counts, when the manager exists. Needs "Update Queues".
  virtual void stepFiled(int state) = 0;
  virtual void stepUnfiled(int state) = 0;

  // The collector's timer: the partition manager's garbageCollector, when it exists. The
  // caller has checked the cluster's Gridframe-enabled and Gridframe-active flags. True when
  // the collector ran.
  virtual bool collectPartitions() = 0;

  // Whether every partition named in the step's interfering list is unknown to the partition
  // manager or free (state 0). True when there is no partition manager.
  virtual bool interferingPartitionsAreFree(const cmStep& step) const = 0;
  // The step lets go of its partition: the partition's step link is cleared when it names the
  // step, and the step's reference is released. Under the step's lock.
  virtual void releasePartition(cmStep& step) = 0;
  // The job query's Gridframe status of step: the bridge manager reads the state of the step's
  // partition, the step's bridge job number and that job's state into the step's Gridframe
  // status fields (Step::gfPartitionState, gfBridgeJob, gfJobState), holding "gf_manager.lock"
  // for writing (the job list may be read again). Nothing when the manager does not exist or
  // the step names no partition. Under the step's write lock; the caller holds no Gridframe
  // lock.
  virtual void readJobStatus(cmStep& step) = 0;

  // The Gridframe query (150) for the query word and base-partition names: loads the machine
  // the word asks for (1 or 0x4000: the query machine from the bridge, with the step counts,
  // 0x4000 routing only the named BPs unless the first name is "all" in any case; 0x8000: a
  // machine of its own filled with the named partitions) and calls route with it while it
  // holds that machine. False, logged with caller, when nothing was loaded (route is not
  // called). The caller holds no Gridframe lock.
  virtual bool answerQuery(int option, const std::vector<string>& names, const char* caller,
                           const std::function<void(GfMachine&)>& route) = 0;
};

// Only the backfill scheduler places Gridframe steps: under another scheduler (hold-and-defer,
// gang) a Gridframe step stays Idle with kBackfillOnlyReason, kept once in its message and its
// why_not. Returns whether step is a Gridframe step (and so was kept back). Under the step's
// lock.
extern const char* const kGridframeBackfillOnly;
bool keepGridframeStepIdle(cmStep& step);

#endif
