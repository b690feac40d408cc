#include "schedd/ScheddTimers.h"

#include "qvapi/log/dprintf.h"
#include "schedd/QmDaemon.h"

void ContextTimer::IntervalAction() {
  QmDaemon* d = QmDaemon::theQmDaemon;
  if (d == nullptr) return;
  d->check_orphan();
  d->updateCentralManager();
}

void JobQueueTimer::IntervalAction() {
  dprintfx(D_ALWAYS, "JobQueueTimer: job queue compaction is not built yet; nothing done\n");
}

void CkptCleanupTimer::IntervalAction() {
  dprintfx(D_ALWAYS, "CkptCleanupTimer: checkpoint cleanup is not built yet; nothing done\n");
}
