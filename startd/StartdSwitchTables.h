// The startd's part in a step's switch tables: where the configured scheduler is GANG,
// BACKFILL or API the startd loads the step's tables on this machine's switch adapters when
// it takes the step, and cleans them when the step leaves; under the default scheduler the
// step's starter does both (one loader per scheduler type).
//
// Thread safety: any thread; the machine's lock is taken to list its adapters, the step's
// lock is held by no caller (the tables are read under it here).
#ifndef QV_STARTD_STARTDSWITCHTABLES_H
#define QV_STARTD_STARTDSWITCHTABLES_H

#include "lib/string.h"

class StartdStep;

// Whether the startd loads and cleans switch tables under scheduler type sched.
bool startdLoadsSwitchTables(int sched);

// Whether a leaving step's windows are cleaned: where the startd loads them (above), unless
// the step is stopped (a gang time slice or a preemption) under a preemption support that
// keeps a stopped step's adapter windows, which is any but NO_ADAPTER.
bool cleansSwitchTablesAtRemoval(int sched, bool stopped, int preemptionSupport);

// Loads the step's tables on the machine's adapters: 0 (also for a step without tables),
// else the failed load's result with the adapter's text in why.
int loadStepSwitchTables(StartdStep* step, string& why);
// Cleans the windows of the step's tables; a failed clean is logged. 0 or -1.
int cleanStepSwitchTables(StartdStep* step);

#endif
