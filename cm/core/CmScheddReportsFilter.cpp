// The sender filter of the schedds' reports (InboundScheddTransAction::commandFilter).
#include "cm/core/CmScheddReports.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"

int InboundScheddTransAction::commandFilter() {
  const Identity* id = identity();
  // A missing identity is refused like a wrong one. JobRemovedCommand calls this after its
  // administrator test, so the refusal is logged here for it too.
  if (id != nullptr && peerIsDaemon(*id) == kFilterAccept) return 0;
  dprintfx(D_ALWAYS, "Report %d refused: %s is not a schedd daemon.\n", transactionNumber(),
           id != nullptr && id->authenticated() ? id->getIdentity().c_str() : "an unauthenticated peer");
  return 1;
}
