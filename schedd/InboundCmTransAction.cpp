#include "schedd/InboundCmTransAction.h"

#include "qvapi/base/hostname.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Identity.h"

bool InboundCmTransAction::fromCentralManager(InboundTransAction& tx) {
  Machine* peer = tx.machine();
  QvNetProcess* p = QvNetProcess::theQvNetProcess;
  if (peer == nullptr || p == nullptr) return false;
  string cm = p->currentCM();
  return cm.length() > 0 && nameCompare(peer->name().c_str(), cm.c_str()) == 0;
}

bool InboundCmTransAction::fromLocalDaemon(InboundTransAction& tx, const char* label) {
  Machine* peer = tx.machine();
  QvNetProcess* p = QvNetProcess::theQvNetProcess;
  QvMachine* self = p != nullptr ? p->localMachine() : nullptr;
  if (peer == nullptr || self == nullptr || nameCompare(peer->name().c_str(), self->name().c_str()) != 0) return false;
  const Identity* who = tx.identity();
  if (who == nullptr || !who->authenticated()) return false;
  if (who->uid() == 0 || (p->adminUid() != static_cast<uid_t>(-1) && who->uid() == p->adminUid())) return true;
  dprintfx(D_ALWAYS, "%s: Refused from user %s: only root or the administrative account may send it.\n", label,
           who->userName().c_str());
  return false;
}
