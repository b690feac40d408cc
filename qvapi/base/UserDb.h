// Look-ups in the account and group databases (getpwnam_r, getpwuid_r, getgrgid_r,
// getgrouplist), with the answers kept for a while.
//
// A short program asks for the same accounts several times as it starts: the administrative
// account for the library settings and again for the process's own record, the caller for the
// job it submits and for each name it prints. Each look-up reads /etc/passwd or /etc/group (and
// first tries nscd), so an answer found is kept and handed out again:
//   - for kMaxAgeMs of the monotonic clock: a daemon that runs for weeks sees an account added,
//     changed or removed within seconds;
//   - only when the account or group was found: "no such account" and a failed look-up are
//     asked again every time, so a new account is never hidden;
//   - per process: a child of fork() keeps nothing of its parent's (the maps are dropped at
//     the child's first look-up), so nothing an identity switch in the child follows comes
//     from its parent;
//   - until forget(), which every configuration pass of a process calls first.
// Entries are keyed by the name, uid or gid asked for, never by "this process's user": a
// process that switched identity asks with its new ids and gets their entries.
//
// Thread safety: thread-safe. The system look-ups run outside the cache's lock.
#ifndef QV_BASE_USERDB_H
#define QV_BASE_USERDB_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "lib/string.h"

struct UserAccount {
  string name;
  uid_t uid = 0;
  gid_t gid = 0;
  string home;
  string shell;  // as the database has it; may be empty
};

class UserDb {
 public:
  // How long an answer found is handed out again.
  static constexpr int64_t kMaxAgeMs = 5000;

  // The account of that name or uid. 0 with *out filled; -ENOENT when there is none;
  // -errno when the look-up failed (a name service that does not answer).
  static int accountByName(const char* name, UserAccount* out);
  static int accountByUid(uid_t uid, UserAccount* out);
  // The name of group gid: 0, -ENOENT or -errno as above.
  static int groupName(gid_t gid, string* out);
  // The groups of user, gid among them (getgrouplist): 0 or -errno.
  static int groupList(const char* user, gid_t gid, std::vector<gid_t>* out);

  // Drops every answer kept.
  static void forget();

  // For testing: the look-ups this process made in the system's databases (the answers the
  // cache did not have).
  static int64_t TEST_systemLookups();
};

#endif
