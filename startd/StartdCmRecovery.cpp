/*
 * Queues a CMtimeout transaction to the machine that cmTimedOut returns, and does nothing when it
 * returns null.
 */
#include "qvapi/machine/QvMachine.h"
#include "qvapi/process/CmSilence.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/CMtimeout.h"
#include "startd/Startd.h"

void Startd::cmRecovery(string name, int seconds) {
  QvMachine* m = cmTimedOut(*this, name, seconds);
  if (m != nullptr) queueStreamMaster(m, new CMtimeoutOutboundTransaction(name));
}
