// Checks a received auth record for one listener and turns it into the peer's Identity.
//
// A record is accepted only when: its magic is ours; the authentication service accepts the
// credential (not expired, not replayed, genuine); the credential's payload repeats the
// record's magic, sender code and version; the payload names one of this machine's names or
// addresses and this listener's port (TCP, UDP) or socket path (Unix); and, on a Unix socket,
// the kernel's peer uid (SO_PEERCRED) is the uid the credential vouches for.
//
// An accepted peer whose address is not a cluster machine still gets an Identity, carrying
// the failed-validation marker: the command driver, not the handshake, refuses it.
//
// Thread safety: thread-safe (const after construction; the authenticator and the binding are
// thread-safe).
#ifndef QV_SECURITY_AUTHVERIFIER_H
#define QV_SECURITY_AUTHVERIFIER_H

#include <sys/types.h>

#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/Authenticator.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/SecurityPolicy.h"

// The listener a record arrived at.
struct ListenerEndpoint {
  std::vector<string> localNames;  // this machine's names and numeric addresses
  int port = 0;                    // 0 for a Unix socket
  string unixPath;                 // "" for TCP and UDP
  Transport transport = Transport::Tcp;
};

// What the socket itself says about the peer.
struct PeerFacts {
  string address;                        // numeric; "" on a Unix socket
  uid_t peerCredUid = Identity::kNoUid;  // SO_PEERCRED's uid on a Unix socket
};

class AuthVerifier {
 public:
  // program: the name that starts the refusal line. auth and binding must outlive this.
  AuthVerifier(const char* program, Authenticator& auth, const PeerBinding& binding, SecurityPolicyPtr policy,
               ListenerEndpoint endpoint);

  // Returns 0 with out set, or <0 with why set and the refusal logged as
  // "<program>: authentication failed from <peer>: <why>". The credential is never logged.
  int verify(const AuthRecord& record, const PeerFacts& peer, Identity& out, string& why) const;

  // Logs the refusal line for a peer whose record could not even be read (claimedHost may
  // be "" or null).
  void refuse(const PeerFacts& peer, const char* claimedHost, const string& why) const;

  // Where refusal lines go; the default writes them with dprintfx(D_ALWAYS). Tests capture.
  void setRefusalSink(std::function<void(const string&)> sink) { sink_ = std::move(sink); }

  const ListenerEndpoint& endpoint() const { return endpoint_; }

 private:
  int check(const AuthRecord& record, const PeerFacts& peer, AuthVerified& v, string& why) const;
  bool isOurName(const string& host) const;

  const string program_;
  Authenticator& auth_;
  const PeerBinding& binding_;
  const SecurityPolicyPtr policy_;
  const ListenerEndpoint endpoint_;
  std::function<void(const string&)> sink_;  // set before use, then read only
};

// Names are equal ignoring case, or when one has no domain and is the other's first label.
bool hostNamesMatch(const char* a, const char* b);

#endif
