// DCE and HXSEC stand-ins. DCE is never in force in this system: every DCE question answers
// "not a member", "no identity" or "no credential life", so the callers' non-DCE paths run.
// The "HXSEC" mechanism takes the administrator-list path: its administrator group is the
// administrator list, its services group the cluster's daemons.
//
// Thread safety: stateless; thread-safe.
#ifndef QV_SECURITY_DCE_H
#define QV_SECURITY_DCE_H

#include "lib/string.h"
#include "qvapi/security/Identity.h"

namespace CredDCE {
// Never: no peer is in a DCE group when DCE is not in force.
int userInDceAdminGroup(const Identity& peer);
int userInDceServicesGroup(const Identity& peer);
// "": no peer has a DCE name.
string usersDceName(const Identity& peer);
}  // namespace CredDCE

namespace CredHxSec {
// The administrator list (1 member, 0 not).
int userInSecAdminGroup(const Identity& peer);
// The cluster's daemons (1 member, 0 not).
int userInSecServicesGroup(const Identity& peer);
}  // namespace CredHxSec

// Non-zero: the caller's DCE identity cannot be found; name and uuid are set to "".
int get_my_dce_identity(string& name, string& uuid);
// 0 seconds of DCE credential life left.
int remaining_dce_cred_life();
// What a job credential's proxy start and exported-credential receipt do without DCE:
// no proxy (<0) and nothing received (0).
int dceStartProxy();
int dceReceiveExportedCreds();
// Whether a configured security mechanism asks for DCE ("DCE", any case), which the master
// refuses to start with.
bool mechanismNeedsDce(const char* mechanism);
// Whether the mechanism is "HXSEC" (any case).
bool mechanismIsHxSec(const char* mechanism);

#endif
