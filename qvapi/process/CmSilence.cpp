/*
 * Decides whether a central manager's silence counts as a timeout and finds the machine record to
 * act on.
 */
#include "qvapi/process/CmSilence.h"

#include "qvapi/base/hostname.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/QvNetProcess.h"

QvMachine* cmTimedOut(const QvNetProcess& process, const string& name, int seconds) {
  // The limit itself is still tolerated: with a timeout of 30, 30 returns null and 31 goes on.
  if (seconds <= process.cmTimeout()) return nullptr;
  dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", name.c_str(), seconds);
  QvMachine* m = process.localMachine();
  if (m == nullptr) dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", OfficialHostname().c_str());
  return m;
}
