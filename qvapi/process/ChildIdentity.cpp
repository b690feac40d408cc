#include "qvapi/process/ChildIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Lookups take a caller buffer; an account with a long gecos field needs more than the
// suggested size, so the buffer grows on ERANGE.
template <typename Lookup>
int lookupPasswd(Lookup lookup, ChildIdentity& out) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = lookup(&pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return -rc;
  if (found == nullptr) return -ENOENT;

  out.user = pw.pw_name;
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.home = pw.pw_dir ? pw.pw_dir : "";
  out.shell = (pw.pw_shell && pw.pw_shell[0] != '\0') ? pw.pw_shell : "/bin/sh";

  int n = 32;
  std::vector<gid_t> groups(n);
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) return -EINVAL;  // cannot grow: give up
    groups.resize(n);
  }
  groups.resize(n);
  out.groups = groups;
  return 0;
}

}  // namespace

int ChildIdentity::prepare(const char* userName, ChildIdentity& out) {
  if (userName == nullptr || userName[0] == '\0') return -ENOENT;
  return lookupPasswd([userName](passwd* pw, char* buf, size_t len,
                                 passwd** found) { return getpwnam_r(userName, pw, buf, len, found); },
                      out);
}

int ChildIdentity::prepare(uid_t uid, ChildIdentity& out) {
  return lookupPasswd(
      [uid](passwd* pw, char* buf, size_t len, passwd** found) { return getpwuid_r(uid, pw, buf, len, found); }, out);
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
