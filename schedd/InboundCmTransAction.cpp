#include "schedd/InboundCmTransAction.h"

#include "qvapi/base/hostname.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/process/QvNetProcess.h"

bool InboundCmTransAction::fromCentralManager(InboundTransAction& tx) {
  Machine* peer = tx.machine();
  QvNetProcess* p = QvNetProcess::theQvNetProcess;
  if (peer == nullptr || p == nullptr) return false;
  string cm = p->currentCM();
  return cm.length() > 0 && nameCompare(peer->name().c_str(), cm.c_str()) == 0;
}
