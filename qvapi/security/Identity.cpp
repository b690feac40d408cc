#include "qvapi/security/Identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace {

// getpwuid_r and getgrgid_r answer ERANGE until the buffer fits; the system's suggested size
// is only a start.
long startBuffer(int which) {
  long n = sysconf(which);
  return n > 0 ? n : 1024;
}

}  // namespace

string userNameOf(uid_t uid) {
  std::vector<char> buf(startBuffer(_SC_GETPW_R_SIZE_MAX));
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return string(found->pw_name);
    break;
  }
  string s;
  s.sprintf("#%u", static_cast<unsigned>(uid));
  return s;
}

string groupNameOf(gid_t gid) {
  std::vector<char> buf(startBuffer(_SC_GETGR_R_SIZE_MAX));
  for (;;) {
    struct group gr;
    struct group* found = nullptr;
    int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return string(found->gr_name);
    break;
  }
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
  s.sprintf("uid=%d(%s) host=%s", static_cast<int>(uid_), userName_.c_str(),
            machine_.name.empty() ? address_.c_str() : machine_.name.c_str());
  return s;
}
