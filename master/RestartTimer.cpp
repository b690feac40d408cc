/*
 * Logs each interval and hands the restart-count decrement to the slots.
 */
#include "master/RestartTimer.h"

#include "master/DaemonProcess.h"
#include "qvapi/log/dprintf.h"

void RestartTimer::IntervalAction() {
  dprintfx(D_ALWAYS, "Entering RestartTimer::IntervalAction \n");
  slots_.decrementRestartCounts();
}
