#include "schedd/ScheddTimers.h"

#include "qvapi/log/dprintf.h"

void ContextTimer::IntervalAction() {
  dprintfx(D_ALWAYS, "ContextTimer: updateCentralManager is not built yet; nothing sent\n");
}

void JobQueueTimer::IntervalAction() {
  dprintfx(D_ALWAYS, "JobQueueTimer: job queue compaction is not built yet; nothing done\n");
}

void CkptCleanupTimer::IntervalAction() {
  dprintfx(D_ALWAYS, "CkptCleanupTimer: checkpoint cleanup is not built yet; nothing done\n");
}
