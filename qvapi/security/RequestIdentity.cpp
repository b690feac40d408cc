/*
 * Settles which user a request is judged as, what that user may do to a step, and whether an
 * arriving job's owner claim is accepted. permissionFor takes the name as given, so it needs one
 * already settled by authenticatedRequestUser. deCryption works on its own and writes only why. No
 * state is kept between calls.
 */
#include "qvapi/security/RequestIdentity.h"

#include "qvapi/log/dprintf.h"

int authenticatedRequestUser(const Identity& peer, bool peerMayRelay, string& userName, int& uid) {
  if (!peer.authenticated() || peer.uid() == Identity::kNoUid) return -1;
  if (peerMayRelay && peer.isDaemon()) return 0;
  const int realUid = static_cast<int>(peer.uid());
  if (userName != peer.userName() || uid != realUid) {
    dprintfx(D_SECURITY, "request claims user %s (uid %d); %s is authenticated as %s\n", userName.c_str(), uid,
             peer.getIdentity().c_str(), peer.userName().c_str());
  }
  userName = peer.userName();
  uid = realUid;
  return 1;
}

int permissionFor(const SecurityPolicy& policy, const string& userName, const string& owner) {
  // Tested before ownership, so an administrator who also owns the step gets 2.
  if (policy.isAdministrator(userName.c_str())) return 2;
  // Without the empty check, an empty user name would match a step with no owner and get 1.
  if (!owner.empty() && userName == owner) return 1;
  return 0;
}

int deCryption(const JobOwnerClaim& claim, const Identity& peer, JobRelay relay, const SecurityPolicy& policy,
               string& why) {
  if (!peer.authenticated()) {
    why = "connection is not authenticated";
    return -1;
  }
  switch (relay) {
    case JobRelay::None:
      if (peer.uid() != claim.uid || peer.userName() != claim.userName) {
        why.sprintf("job owner %s (uid %d) is not the connection's user %s", claim.userName.c_str(),
                    static_cast<int>(claim.uid), peer.getIdentity().c_str());
        return -1;
      }
      break;
    case JobRelay::LocalSchedd:
      if (!peer.isDaemon()) {
        why.sprintf("%s may not relay jobs", peer.getIdentity().c_str());
        return -1;
      }
      break;
    case JobRelay::RemoteSchedd:
      if (peer.transport() != Transport::Tls || peer.remoteCluster().empty()) {
        why = "jobs of another cluster arrive only over its authenticated link";
        return -1;
      }
      // Must be tested here, because allowRootJobs switches off the uid check after the switch.
      if (claim.uid == 0) {
        why = "a job of another cluster may not run as root";
        return -1;
      }
      break;
  }
  // The separate test for 0 matters when minJobUid is 0, its default: no unsigned uid is below 0,
  // so root would pass. With a floor of 100, uid 50 is refused and 100 accepted.
  if (!policy.allowRootJobs && (claim.uid == 0 || claim.uid < policy.minJobUid)) {
    why.sprintf("job uid %d is below the lowest allowed uid %d", static_cast<int>(claim.uid),
                static_cast<int>(policy.minJobUid));
    return -1;
  }
  return 0;
}
