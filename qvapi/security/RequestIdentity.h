// Whose request is this? A user name or uid inside a request is the sender's word; these
// rules put the authenticated identity in its place unless a daemon is relaying for a user.
//
// Thread safety: stateless functions; thread-safe.
#ifndef QV_SECURITY_REQUESTIDENTITY_H
#define QV_SECURITY_REQUESTIDENTITY_H

#include <sys/types.h>

#include "lib/string.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/SecurityPolicy.h"

// Sets userName and uid to the ones a request is judged under. A daemon peer that the caller
// lets relay (peerMayRelay: the transaction is one daemons send on a user's behalf) keeps the
// carried values; any other peer gets its authenticated name and uid, and a differing claim
// is logged under D_SECURITY without refusing. Returns 0 when the carried values were kept, 1
// when they were replaced, <0 for an unauthenticated peer (the values are then untouched).
int authenticatedRequestUser(const Identity& peer, bool peerMayRelay, string& userName, int& uid);

// The permission of userName on a step owned by owner: 2 administrator, 1 the owner, 0 none.
int permissionFor(const SecurityPolicy& policy, const string& userName, const string& owner);

// Who may hand a job over, and for whom.
enum class JobRelay {
  None,          // the submitting user's own connection
  LocalSchedd,   // this cluster's schedd forwarding a job it accepted
  RemoteSchedd,  // a schedd of another cluster over TLS, after the user mapping
};

// The job credential's owner as the job carries it (after any user mapping).
struct JobOwnerClaim {
  uid_t uid = static_cast<uid_t>(-1);
  string userName;
};

// The integrity check of an arriving job: the job's owner must be the connection's
// authenticated user, or the peer must be a daemon allowed to relay (relay). uid 0 and uids
// below MIN_JOB_UID are refused unless ALLOW_ROOT_JOBS; uid 0 from another cluster always.
// 0 accepts; <0 refuses with why set.
int deCryption(const JobOwnerClaim& claim, const Identity& peer, JobRelay relay, const SecurityPolicy& policy,
               string& why);

#endif
