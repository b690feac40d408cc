// JobModifyInboundTransaction (35, from the central manager only): the schedd's half of the
// modify command. The central manager has already changed its own record and answered the
// requester; this applies the same change to the schedd's copy of each named step and stores
// it in the job queue. Nothing is answered.
//
// The kind word carries flag bits the central manager set: 0x10000 the hard wall-clock
// limits were extended, 0x100000 the soft limits, 0x1000 the central manager left its
// wall-clock queues alone (gang or external scheduler). A flag seen once stays in force for
// the rest of the request. Kinds outside 0..12 are skipped.
//
// A wall-clock extension (kind 3 with the hard or the soft flag) of a step that runs is passed
// on to the startd of the step's primary machine (ExtendWallClockLimits 35), whatever the
// central manager's scheduler: that startd keeps its own timers, which would otherwise end the
// step at its old limit.
//
// Thread safety: owned by the connection's thread; each step is changed and stored under its
// exclusive lock.
#ifndef QV_SCHEDD_SCHEDDMODIFY_H
#define QV_SCHEDD_SCHEDDMODIFY_H

#include <cstdint>

#include "lib/string.h"
#include "schedd/InboundCmTransAction.h"
#include "schedd/OutboundStepTransAction.h"

class QmDaemon;
class QvModifyParms;
class ScheddStep;
class Step;

class JobModifyInboundTransaction : public InboundCmTransAction {
 public:
  enum Flag { CM_QUEUES_LEFT = 0x1000, EXTEND_HARD = 0x10000, EXTEND_SOFT = 0x100000 };
  static constexpr int kFlags = CM_QUEUES_LEFT | EXTEND_HARD | EXTEND_SOFT;

  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;

  // Applies one kind word of p to step (its lock held); flags gathers the flag bits seen.
  static void applyKind(Step* step, int kindWord, const QvModifyParms& p, int& flags);
  // Queues the extension of step's limits by seconds (hard and soft as flags says) to the
  // startd of its primary machine through d; 1 queued, 0 when the step has no primary machine
  // (logged).
  static int extendOnStartd(QmDaemon& d, ScheddStep* step, int64_t seconds, int flags);
};

// ExtendWallClockLimits (35, route mode 0x24) to a step's primary startd. Wire: the step id
// (string), the seconds to add (int64), add to the hard limit (int 0/1), add to the soft limit
// (int 0/1), end of record; no answer. Holds a step reference while it exists.
class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
 public:
  ExtendWallClockLimitsOutboundTransaction(ScheddStep* step, int64_t seconds, int hard, int soft, const string& host);
  void do_command() override;

 private:
  const int64_t seconds_;
  const int hard_;
  const int soft_;
  const string host_;
};

#endif
