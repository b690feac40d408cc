// QorvaProcess: a child run as the daemons' administrative account.
//
// Before it executes anything the child becomes root again when the daemon runs with
// another effective uid (a failure writes "Error: cannot set uid to 0. errno = N" on its
// standard error and exits with -1), then takes on the account's groups, gid and uid. When
// that fails the child ends without executing the program. The account is looked up in the
// parent (prepare), never in the child.
//
// Thread safety: as Process.
#ifndef QV_PROCESS_QORVAPROCESS_H
#define QV_PROCESS_QORVAPROCESS_H

#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/Process.h"

class QorvaProcess : public Process {
 public:
  QorvaProcess() = default;
  // The identity the child takes on (normally ChildIdentity::prepare(ADMIN_ACCOUNT)).
  explicit QorvaProcess(const ChildIdentity& account) : account_(account) {}

  // Looks up the account in the parent. 0, or -errno (-ENOENT: no such account).
  int prepare(const char* accountName) { return ChildIdentity::prepare(accountName, account_); }
  const ChildIdentity& account() const { return account_; }

  // What the child does when it cannot take the account's credentials. By default it exits
  // with -1 after its message. With abortOnFailure set it ends with abort() instead, first
  // writing "DANGER, setpcred(<account>, TovlanCredOverride), FAILED with errno = N." to
  // failureRecord when one is given: the child removes an old file of that name and creates
  // it afresh (exclusive create, no symbolic link followed, mode 0600); a file it cannot
  // create so is skipped. The path is copied; set it before the spawn.
  void setCredentialFailure(bool abortOnFailure, const char* failureRecord);
  bool abortsOnFailure() const { return abortOnFailure_; }
  const string& failureRecord() const { return failureRecord_; }

  int initialize() override;

 private:
  ChildIdentity account_;
  bool abortOnFailure_ = false;
  string failureRecord_;  // empty: no record
};

#endif
