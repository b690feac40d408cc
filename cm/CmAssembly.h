// The negotiator's assembly: the one place that knows every layer. negotiatorLayers() lends the
// process object (cm/core/cm.h) what the layers above core add: the gang and backfill schedulers
// for SCHEDULER_TYPE, the gang matrix and reservation command rows, the gang order threads, and
// the backfill scheduler's job-start preemption collection and tracker behind core's hooks
// (cm/core/CmLayers.h). Qorva_negotiator and the tests of the whole negotiator make their
// process object with it.
//
// Thread safety: negotiatorLayers() is a pure function; the hooks it fills say what their
// callers hold (cm/core/CmLayers.h).
#ifndef QV_CM_CMASSEMBLY_H
#define QV_CM_CMASSEMBLY_H

#include "cm/core/CmLayers.h"

// Every layer's part, for a negotiator made whole.
CmLayers negotiatorLayers();

#endif
