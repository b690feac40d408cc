/*
 * Resolves a verified uid and gid to names and decides whether the peer counts as an administrator
 * or a daemon. The names are looked up once, at construction, and the checks read only what the
 * identity holds and the policy it shares. Both checks refuse first on a missing policy, a missing
 * uid or a remote cluster, so the policy is asked only about peers of this cluster.
 */
#include "qvapi/security/Identity.h"

#include <unistd.h>

#include <utility>

#include "qvapi/base/UserDb.h"

string userNameOf(uid_t uid) {
  UserAccount a;
  if (UserDb::accountByUid(uid, &a) == 0) return a.name;
  string s;
  s.sprintf("#%u", static_cast<unsigned>(uid));
  return s;
}

string groupNameOf(gid_t gid) {
  string name;
  if (UserDb::groupName(gid, &name) == 0) return name;
  string s;
  s.sprintf("#%u", static_cast<unsigned>(gid));
  return s;
}

Identity::Identity(uid_t uid, gid_t gid, PeerMachine machine, string peerAddress, Transport transport,
                   SecurityPolicyPtr policy)
    : uid_(uid),
      gid_(gid),
      userName_(userNameOf(uid)),
      groupName_(groupNameOf(gid)),
      machine_(std::move(machine)),
      address_(std::move(peerAddress)),
      transport_(transport),
      policy_(std::move(policy)) {}

Identity Identity::remoteCluster(const string& cluster, PeerMachine machine, string peerAddress,
                                 SecurityPolicyPtr policy) {
  Identity id;
  // uid_ and gid_ keep their defaults, so this name alone makes authenticated() true; an empty one
  // would leave the peer unauthenticated.
  id.remoteCluster_ = cluster;
  id.machine_ = std::move(machine);
  id.address_ = std::move(peerAddress);
  id.transport_ = Transport::Tls;
  id.policy_ = std::move(policy);
  return id;
}

bool Identity::isQorvaneAdministrator() const {
  // A peer of another cluster has no local user name to match, whatever it is called there.
  if (policy_ == nullptr || uid_ == kNoUid || !remoteCluster_.empty()) return false;
  return policy_->isAdministrator(userName_.c_str()) != 0;
}

bool Identity::isDaemon() const {
  if (policy_ == nullptr || uid_ == kNoUid || !remoteCluster_.empty()) return false;
  return policy_->isDaemonUid(uid_) && !machine_.failedValidation();
}

string Identity::getIdentity() const {
  string s;
  // An identity without a uid prints as uid=-1 with an empty user name.
  s.sprintf("uid=%d(%s) host=%s", static_cast<int>(uid_), userName_.c_str(),
            machine_.name.empty() ? address_.c_str() : machine_.name.c_str());
  return s;
}
