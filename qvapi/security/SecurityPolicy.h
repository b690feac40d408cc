// The configuration facts that identity and access decisions rest on. The configuration
// layer fills one at each (re)configuration and hands out shared pointers, so a connection
// keeps judging by the facts it was accepted under.
//
// Thread safety: immutable once shared.
#ifndef QV_SECURITY_SECURITYPOLICY_H
#define QV_SECURITY_SECURITYPOLICY_H

#include <sys/types.h>

#include <memory>
#include <vector>

#include "lib/string.h"

struct SecurityPolicy {
  // QORVA_ADMIN: user names that are administrators, compared as whole, case-sensitive names.
  std::vector<string> administrators;
  // The administrative account's uid; -1 when the account does not exist on this machine.
  uid_t adminUid = static_cast<uid_t>(-1);
  // LOCAL_MACHINE: this machine's official name.
  string localMachine;
  // MIN_JOB_UID and ALLOW_ROOT_JOBS.
  uid_t minJobUid = 0;
  bool allowRootJobs = false;

  // 1 when name is exactly one of the administrators; an empty list gives 0.
  int isAdministrator(const char* name) const {
    for (const string& a : administrators)
      if (a == name) return 1;
    return 0;
  }
  // uid 0 or the administrative account.
  bool isDaemonUid(uid_t uid) const { return uid == 0 || (adminUid != static_cast<uid_t>(-1) && uid == adminUid); }
};

using SecurityPolicyPtr = std::shared_ptr<const SecurityPolicy>;

#endif
