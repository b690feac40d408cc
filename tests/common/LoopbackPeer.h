// The common ground of the scripted peers that tests run beside a real daemon on this machine:
// a NetProcess with one worker, accepting MUNGE-authenticated connections under the default
// security policy, that knows this machine by its loopback names ("localhost", "127.0.0.1") and
// any extra names a peer is also reached by. A peer adds its command table, its listeners and
// what it records.
//
// A peer's own destructor must still stop its listeners before its members go: the handler
// threads may be using them, and this base's destructor runs only after they are gone.
//
// Thread safety: as NetProcess; the set-up here runs in the constructor, before any listener.
#ifndef QV_TESTS_COMMON_LOOPBACKPEER_H
#define QV_TESTS_COMMON_LOOPBACKPEER_H

#include <memory>
#include <vector>

#include "qvapi/process/NetProcess.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/PeerBinding.h"

namespace qv_test {

// Resolves nothing: the peer knows this machine by its loopback names only.
class NoResolver : public AddressResolver {
 public:
  int resolve(const char*, std::vector<string>&) override { return 0; }
};

class LoopbackPeer : public NetProcess {
 protected:
  // extraNames: further names the peer's connections name this machine by (a listen address
  // other than 127.0.0.1, say).
  explicit LoopbackPeer(const std::vector<string>& extraNames = {}) : NetProcess(1) {
    setAuthenticator(&munge_);
    setSecurityPolicy(std::make_shared<SecurityPolicy>());
    NoResolver r;
    peerBinding().configure({ClusterMachineNames{"localhost", {"127.0.0.1"}}}, "localhost", r);
    std::vector<string> names{"localhost", "127.0.0.1"};
    names.insert(names.end(), extraNames.begin(), extraNames.end());
    setLocalNames(names);
  }

 private:
  MungeAuthenticator munge_;
};

}  // namespace qv_test

#endif  // QV_TESTS_COMMON_LOOPBACKPEER_H
