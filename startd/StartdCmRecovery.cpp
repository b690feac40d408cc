#include "qvapi/base/hostname.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/CMtimeout.h"
#include "startd/Startd.h"

void Startd::cmRecovery(string name, int seconds) {
  if (seconds <= cmTimeout()) return;
  dprintfx(D_ALWAYS, "cmRecovery: CM \"%s\" timed out after %d seconds.\n", name.c_str(), seconds);
  QvMachine* m = localMachine();
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "cmRecovery: Unable to queue CMtimeout to %s.\n", OfficialHostname().c_str());
    return;
  }
  queueStreamMaster(m, new CMtimeoutOutboundTransaction(name));
}
