// Peer filters for inbound transactions: each answers 0 to let the transaction run and
// non-zero to refuse it (the driver logs the refusal). They judge only the authenticated
// Identity — never a name the request carries — and take the facts they need about the
// cluster or a step as plain parameters, so they hold no machine or step objects.
//
// Thread safety: stateless functions; thread-safe.
#ifndef QV_SECURITY_FILTERS_H
#define QV_SECURITY_FILTERS_H

#include <vector>

#include "lib/string.h"
#include "qvapi/security/Identity.h"

// What the filters need to know about one step.
struct StepPeers {
  string owner;                      // the step owner's user name
  string scheddMachine;              // the machine of the schedd that owns the step
  std::vector<string> stepMachines;  // the machines the step runs on
};

// Refusal values (any non-zero refuses; these say which check failed).
enum FilterResult {
  kFilterAccept = 0,
  kFilterNotAuthenticated = 1,
  kFilterNotDaemon = 2,
  kFilterWrongMachine = 3,
  kFilterNotAdministrator = 4,
  kFilterNotOwner = 5,
  kFilterNotClusterMachine = 6,
  kFilterWrongCluster = 7,
};

// A daemon account on a configured cluster machine of this cluster.
int peerIsDaemon(const Identity& peer);
// A daemon on this machine.
int peerIsLocalDaemon(const Identity& peer);
// A daemon on the machine that is the central manager now (centralManager: its name).
int peerIsCM(const Identity& peer, const string& centralManager);
// A daemon on one of the machines that run a schedd.
int peerIsSchedd(const Identity& peer, const std::vector<string>& scheddMachines);
// A daemon on the machine of the step's schedd.
int peerIsStepSchedd(const Identity& peer, const StepPeers& step);
// A daemon on one of the step's machines.
int peerIsStepMachine(const Identity& peer, const StepPeers& step);
// A starter of the step: a daemon account on a local socket of this machine, which must be
// one of the step's machines.
int peerIsStepStarter(const Identity& peer, const StepPeers& step);
// A user named in the administrator list.
int peerIsAdministrator(const Identity& peer);
// The step's owner or an administrator (a peer of another cluster is neither).
int peerIsOwnerOrAdmin(const Identity& peer, const StepPeers& step);
// Any authenticated peer on a configured cluster machine.
int peerIsClusterMachine(const Identity& peer);
// A schedd of the named remote cluster, authenticated by that cluster's certificate.
int peerIsRemoteSchedd(const Identity& peer, const string& cluster);

#endif
