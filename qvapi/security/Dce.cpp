/*
 * Answers the DCE questions with constants and passes the HXSEC group questions on to the
 * Identity's own administrator and daemon tests.
 */
#include "qvapi/security/Dce.h"

#include <strings.h>

namespace CredDCE {
int userInDceAdminGroup(const Identity&) { return 0; }
int userInDceServicesGroup(const Identity&) { return 0; }
string usersDceName(const Identity&) { return string(); }
}  // namespace CredDCE

namespace CredHxSec {
int userInSecAdminGroup(const Identity& peer) { return peer.isQorvaneAdministrator() ? 1 : 0; }
int userInSecServicesGroup(const Identity& peer) { return peer.isDaemon() ? 1 : 0; }
}  // namespace CredHxSec

int get_my_dce_identity(string& name, string& uuid) {
  // Both are emptied before the failure return, so old values cannot be taken for an identity.
  name.clear();
  uuid.clear();
  return 1;
}

int remaining_dce_cred_life() { return 0; }
int dceStartProxy() { return -1; }
int dceReceiveExportedCreds() { return 0; }

// A null mechanism must be caught before strcasecmp, which needs a real string.
bool mechanismNeedsDce(const char* mechanism) { return mechanism != nullptr && strcasecmp(mechanism, "DCE") == 0; }

bool mechanismIsHxSec(const char* mechanism) { return mechanism != nullptr && strcasecmp(mechanism, "HXSEC") == 0; }
