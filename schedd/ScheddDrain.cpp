// The schedd's daemon state: drain, flush and resume. A drained or draining schedd refuses
// new job numbers and start orders; a flushed or flushing one refuses start orders only.
// Running steps are left alone: a draining schedd becomes drained when the state machine
// finds no active step left, while a flushing one stays flushing until the next order.
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"
#include "schedd/QmDaemon.h"

bool QmDaemon::scheddIsIdle() {
  const char* label = "QmDaemon::scheddIsIdle";
  dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", label, 1);
  count_lock.pr();
  dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", label, 0);
  const bool idle = counts_[STATE_RUNNING] == 0 && counts_[STATE_STARTING] == 0 && counts_[STATE_PENDING] == 0 &&
                    counts_[STATE_REMOVE_PENDING] == 0;
  dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, 0);
  count_lock.v();
  return idle;
}

void QmDaemon::drainCommand() {
  dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
  daemonState_.store(scheddIsIdle() ? DRAINED : DRAINING);
  contextTimer_.wakeup();
}

void QmDaemon::flushCommand() {
  dprintfx(D_SCHEDD, "FLUSH_COMMAND: Schedd is flushing.\n");
  daemonState_.store(scheddIsIdle() ? FLUSHED : FLUSHING);
  contextTimer_.wakeup();
}

void QmDaemon::resumeCommand() {
  dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
  daemonState_.store(RUNNING);
  contextTimer_.wakeup();
}
