// Who is on the other end of a connection, as authentication established it: the uid and
// gid that the credential vouched for, and the machine bound from the socket address (never
// from a name the peer sent).
//
// Thread safety: a value type; immutable once the handshake has built it.
#ifndef QV_SECURITY_IDENTITY_H
#define QV_SECURITY_IDENTITY_H

#include <sys/types.h>

#include "lib/string.h"
#include "qvapi/security/SecurityPolicy.h"

enum class Transport { None = 0, Tcp = 1, Unix = 2, Tls = 3, Datagram = 4 };

// The machine a peer address was bound to. index < 0 is the failed-validation marker: the
// address is not one of the cluster's machines.
struct PeerMachine {
  static constexpr int kFailedValidation = -1;
  string name;
  int index = kFailedValidation;
  bool failedValidation() const { return index < 0; }
};

class Identity {
 public:
  static constexpr uid_t kNoUid = static_cast<uid_t>(-1);

  Identity() = default;
  // Looks the user and group names up now (getpwuid_r/getgrgid_r): an unknown uid is named
  // "#<uid>", an unknown gid "#<gid>".
  Identity(uid_t uid, gid_t gid, PeerMachine machine, string peerAddress, Transport transport,
           SecurityPolicyPtr policy);

  // An identity of a peer of another cluster, authenticated by TLS: no local uid, never a
  // daemon of this cluster.
  static Identity remoteCluster(const string& cluster, PeerMachine machine, string peerAddress,
                                SecurityPolicyPtr policy);

  bool authenticated() const { return uid_ != kNoUid || !remoteCluster_.empty(); }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const string& userName() const { return userName_; }
  const string& groupName() const { return groupName_; }
  const PeerMachine& peerMachine() const { return machine_; }
  const string& peerAddress() const { return address_; }
  Transport transport() const { return transport_; }
  // The cluster a TLS peer belongs to; "" for peers of this cluster.
  const string& remoteCluster() const { return remoteCluster_; }
  // The sender's protocol version and route code from its auth record (0 before one).
  int peerVersion() const { return peerVersion_; }
  int senderCode() const { return senderCode_; }
  void setSender(int version, int code) {
    peerVersion_ = version;
    senderCode_ = code;
  }

  // The user name is exactly one of QORVA_ADMIN's names.
  bool isQorvaneAdministrator() const;
  // uid 0 or the administrative account, on a configured cluster machine, of this cluster.
  bool isDaemon() const;
  // "uid=%d(%s) host=%s": for log lines only, never for decisions.
  string getIdentity() const;

  const SecurityPolicyPtr& policy() const { return policy_; }

 private:
  uid_t uid_ = kNoUid;
  gid_t gid_ = static_cast<gid_t>(-1);
  string userName_;
  string groupName_;
  PeerMachine machine_;
  string address_;
  Transport transport_ = Transport::None;
  string remoteCluster_;
  int peerVersion_ = 0;
  int senderCode_ = 0;
  SecurityPolicyPtr policy_;
};

// The user name of uid (getpwuid_r), or "#<uid>" when there is none.
string userNameOf(uid_t uid);
// The group name of gid (getgrgid_r), or "#<gid>" when there is none.
string groupNameOf(gid_t gid);

#endif
