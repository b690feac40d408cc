// ChildIdentity: the account a child process runs as, looked up in the parent.
//
// A daemon is multi-threaded, so between fork and exec its child may only make
// async-signal-safe calls: no passwd or group lookups (NSS may take locks another thread
// held at the fork, or open sockets), no logging, no library locks. The parent therefore
// calls prepare() to resolve the account and its supplementary groups; the child calls only
// applyInChild(), which is made of plain system calls.
//
// applyInChild() switches groups, then gid, then uid (initgroups' effect, with the list
// computed before the fork), then checks that the switch cannot be undone: when the target
// is not root, setuid(0) must fail. A child that could regain root refuses to go on.
//
// Thread safety: immutable once prepared; applyInChild() runs in a forked child only.
#ifndef QV_PROCESS_CHILDIDENTITY_H
#define QV_PROCESS_CHILDIDENTITY_H

#include <sys/types.h>

#include <vector>

#include "lib/string.h"

struct ChildIdentity {
  // Steps applyInChild() performs, in this order when set.
  enum Flags {
    GROUPS = 0x040,  // setgroups(the prepared list)
    GID = 0x080,     // setgid
    UID = 0x100,     // setuid, then the check that root cannot be regained
    UMASK = 0x200,   // umask(the umask field)
    LIMITS = 0x400,  // the limits hook, when one is set
    CHDIR = 0x800,   // chdir(home)
    // The set a job's child needs: identity, limits and the home directory.
    CREDENTIALS = GROUPS | GID | UID,
    ALL = GROUPS | GID | UID | UMASK | LIMITS | CHDIR,
  };

  // What applyInChild() returns when a step failed (errno then tells why).
  enum Failure {
    FAIL_GROUPS = -1,
    FAIL_GID = -2,
    FAIL_UID = -3,
    FAIL_REGAIN = -4,  // setuid(0) succeeded after the switch, or the ids did not stick
    FAIL_LIMITS = -5,
    FAIL_CHDIR = -6,
  };

  // Sets the job's resource limits in the child (the model layer supplies it). Must be
  // async-signal-safe. 0 ok, < 0 failure with errno set.
  using LimitsHook = int (*)(void* arg);

  string user;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups, the primary group included
  string home;
  string shell;  // the login shell; "/bin/sh" when the account names none
  mode_t umask = 022;
  LimitsHook limits = nullptr;
  void* limitsArg = nullptr;

  // Fills out from the account of that name or uid (getpwnam_r / getpwuid_r, then
  // getgrouplist). 0 ok; -ENOENT for no such account; -errno for a lookup failure.
  static int prepare(const char* userName, ChildIdentity& out);
  static int prepare(uid_t uid, ChildIdentity& out);

  // In the child only: the steps of flags in the order of Flags. 0 ok, else a Failure with
  // errno set. Async-signal-safe.
  int applyInChild(int flags) const;
  // A static text naming the failed step ("setgroups", "setgid", ...), for messages written
  // with write(2) in the child.
  static const char* failureText(int failure);
};

// Takes on the process credentials of a named account: groups, gid and uid, with the
// check that root cannot be regained. Looks the account up, so it is for single-threaded
// programs (or before any thread starts); a forked child uses the ChildIdentity form with an
// identity prepared in its parent. 0 ok, -1 with errno set (ENOENT: no such account).
int qv_linux_setpcred(const char* user);
int qv_linux_setpcred(const ChildIdentity& identity);

#endif
