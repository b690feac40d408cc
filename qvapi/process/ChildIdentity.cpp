#include "qvapi/process/ChildIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qvapi/base/UserDb.h"

namespace {

// The account's facts and its groups (getgrouplist), as the account database has them now or
// had them a moment ago (UserDb keeps an answer found for a few seconds).
int fill(int rc, const UserAccount& a, ChildIdentity& out) {
  if (rc != 0) return rc;
  out.user = a.name;
  out.uid = a.uid;
  out.gid = a.gid;
  out.home = a.home;
  out.shell = a.shell.length() > 0 ? a.shell : string("/bin/sh");
  std::vector<gid_t> groups;
  if (int g = UserDb::groupList(a.name.c_str(), a.gid, &groups); g != 0) return g;
  out.groups = groups;
  return 0;
}

}  // namespace

int ChildIdentity::prepare(const char* userName, ChildIdentity& out) {
  if (userName == nullptr || userName[0] == '\0') return -ENOENT;
  UserAccount a;
  return fill(UserDb::accountByName(userName, &a), a, out);
}

int ChildIdentity::prepare(uid_t uid, ChildIdentity& out) {
  UserAccount a;
  return fill(UserDb::accountByUid(uid, &a), a, out);
}

int ChildIdentity::applyInChild(int flags) const {
  if (flags & GROUPS) {
    if (setgroups(groups.size(), groups.data()) != 0) return FAIL_GROUPS;
  }
  if (flags & GID) {
    if (setgid(gid) != 0) return FAIL_GID;
    if (getgid() != gid || getegid() != gid) {
      errno = EPERM;
      return FAIL_GID;
    }
  }
  if (flags & UID) {
    if (setuid(uid) != 0) return FAIL_UID;
    if (getuid() != uid || geteuid() != uid) {
      errno = EPERM;
      return FAIL_REGAIN;
    }
    // setuid as root sets the saved id too; if it did not (a capability quirk, a kernel
    // that kept something), the child could become root again and must not run.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
      errno = EPERM;
      return FAIL_REGAIN;
    }
  }
  if (flags & UMASK) ::umask(umask);
  if ((flags & LIMITS) && limits != nullptr) {
    if (limits(limitsArg) < 0) return FAIL_LIMITS;
  }
  if (flags & CHDIR) {
    if (chdir(home.c_str()) != 0) return FAIL_CHDIR;
  }
  return 0;
}

const char* ChildIdentity::failureText(int failure) {
  switch (failure) {
    case FAIL_GROUPS: return "setgroups";
    case FAIL_GID: return "setgid";
    case FAIL_UID: return "setuid";
    case FAIL_REGAIN: return "root could be regained after setuid";
    case FAIL_LIMITS: return "setting the process limits";
    case FAIL_CHDIR: return "chdir to the home directory";
    default: return "identity switch";
  }
}

int qv_linux_setpcred(const ChildIdentity& identity) {
  int rc = identity.applyInChild(ChildIdentity::CREDENTIALS);
  return rc == 0 ? 0 : -1;
}

int qv_linux_setpcred(const char* user) {
  ChildIdentity identity;
  int rc = ChildIdentity::prepare(user, identity);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return qv_linux_setpcred(identity);
}
