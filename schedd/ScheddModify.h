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
// Thread safety: owned by the connection's thread; each step is changed and stored under its
// exclusive lock.
#ifndef QV_SCHEDD_SCHEDDMODIFY_H
#define QV_SCHEDD_SCHEDDMODIFY_H

#include <cstdint>

#include "schedd/InboundCmTransAction.h"

class QvModifyParms;
class Step;

class JobModifyInboundTransaction : public InboundCmTransAction {
 public:
  enum Flag { CM_QUEUES_LEFT = 0x1000, EXTEND_HARD = 0x10000, EXTEND_SOFT = 0x100000 };
  static constexpr int kFlags = CM_QUEUES_LEFT | EXTEND_HARD | EXTEND_SOFT;

  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;

  // Applies one kind word of p to step (its lock held); flags gathers the flag bits seen.
  static void applyKind(Step* step, int kindWord, const QvModifyParms& p, int& flags);
};

#endif
