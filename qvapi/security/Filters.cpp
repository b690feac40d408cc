/*
 * Decides whether an authenticated peer may run a transaction by combining a few tests on its
 * Identity. The daemon filters go through daemonCheck first and then compare the peer's machine
 * with the one they require; the others test the administrator list, the owner or the cluster.
 * Authentication is tested first throughout, so an unauthenticated peer gets that answer and not a
 * later one.
 */
#include "qvapi/security/Filters.h"

#include "qvapi/security/AuthVerifier.h"

namespace {

bool onMachine(const Identity& peer, const string& machine) {
  // A machine that failed validation matches nothing, whatever its name field holds.
  return !peer.peerMachine().failedValidation() && hostNamesMatch(peer.peerMachine().name.c_str(), machine.c_str());
}

bool onAnyMachine(const Identity& peer, const std::vector<string>& machines) {
  // An empty list matches no peer, so a step without machines refuses them all.
  for (const string& m : machines)
    if (onMachine(peer, m)) return true;
  return false;
}

// The daemon test shared by every daemon filter; kFilterAccept when it passes.
int daemonCheck(const Identity& peer) {
  if (!peer.authenticated()) return kFilterNotAuthenticated;
  return peer.isDaemon() ? kFilterAccept : kFilterNotDaemon;
}

}  // namespace

int peerIsDaemon(const Identity& peer) { return daemonCheck(peer); }

int peerIsLocalDaemon(const Identity& peer) {
  // Since kFilterAccept is 0, r is non-zero only for a refusal, which is passed on as it is.
  if (int r = daemonCheck(peer)) return r;
  const SecurityPolicyPtr& p = peer.policy();
  // Without a policy the local machine is unknown, so the peer is refused.
  return p != nullptr && onMachine(peer, p->localMachine) ? kFilterAccept : kFilterWrongMachine;
}

int peerIsCM(const Identity& peer, const string& centralManager) {
  if (int r = daemonCheck(peer)) return r;
  return onMachine(peer, centralManager) ? kFilterAccept : kFilterWrongMachine;
}

int peerIsSchedd(const Identity& peer, const std::vector<string>& scheddMachines) {
  if (int r = daemonCheck(peer)) return r;
  return onAnyMachine(peer, scheddMachines) ? kFilterAccept : kFilterWrongMachine;
}

int peerIsStepSchedd(const Identity& peer, const StepPeers& step) {
  if (int r = daemonCheck(peer)) return r;
  return onMachine(peer, step.scheddMachine) ? kFilterAccept : kFilterWrongMachine;
}

int peerIsStepMachine(const Identity& peer, const StepPeers& step) {
  if (int r = daemonCheck(peer)) return r;
  return onAnyMachine(peer, step.stepMachines) ? kFilterAccept : kFilterWrongMachine;
}

int peerIsStepStarter(const Identity& peer, const StepPeers& step) {
  if (int r = daemonCheck(peer)) return r;
  // A starter reaches its startd only over the local socket, so a TCP peer claiming to be
  // one is refused even from a step machine.
  if (peer.transport() != Transport::Unix) return kFilterWrongMachine;
  return onAnyMachine(peer, step.stepMachines) ? kFilterAccept : kFilterWrongMachine;
}

int peerIsAdministrator(const Identity& peer) {
  if (!peer.authenticated()) return kFilterNotAuthenticated;
  return peer.isQorvaneAdministrator() ? kFilterAccept : kFilterNotAdministrator;
}

int peerIsOwnerOrAdmin(const Identity& peer, const StepPeers& step) {
  if (!peer.authenticated()) return kFilterNotAuthenticated;
  // Administrators pass before the owner is looked at, so they are accepted for a step with no
  // owner too.
  if (peer.isQorvaneAdministrator()) return kFilterAccept;
  // User names count only within this cluster: a remote peer called "ann" does not own a step of
  // the local "ann". An empty owner stops here, before it could equal an empty user name.
  if (!peer.remoteCluster().empty() || step.owner.empty()) return kFilterNotOwner;
  return peer.userName() == step.owner ? kFilterAccept : kFilterNotOwner;
}

int peerIsClusterMachine(const Identity& peer) {
  if (!peer.authenticated()) return kFilterNotAuthenticated;
  // Tested before the machine, so a remote peer on a validated machine gets kFilterWrongCluster.
  if (!peer.remoteCluster().empty()) return kFilterWrongCluster;
  return peer.peerMachine().failedValidation() ? kFilterNotClusterMachine : kFilterAccept;
}

int peerIsRemoteSchedd(const Identity& peer, const string& cluster) {
  if (!peer.authenticated()) return kFilterNotAuthenticated;
  // Two empty names would compare equal, so both must be non-empty before the comparison.
  if (peer.transport() != Transport::Tls || peer.remoteCluster().empty() || cluster.empty()) return kFilterWrongCluster;
  return peer.remoteCluster() == cluster ? kFilterAccept : kFilterWrongCluster;
}
