/*
 * Gives the child its identity between fork and exec: back to effective root if needed, then the
 * prepared account's credentials. Root comes first because changing groups and ids needs it. Each
 * failure is reported on descriptor 2 and ends in -1, or in abort() when a credential failure is
 * set to be fatal.
 */
#include "qvapi/process/QorvaProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "qvapi/process/ChildWrite.h"

int QorvaProcess::initialize() {
  char num[24];
  if (geteuid() != 0 && seteuid(0) != 0) {
    childWrite(2, "Error: cannot set uid to 0. errno = ", childNumber(errno, num), "\n");
    return -1;
  }
  if (account_.uid == static_cast<uid_t>(-1)) {
    // Never prepared: running the program as root instead would be the worse failure.
    childWrite(2, "Error: no account to run as.\n");
    return -1;
  }
  int rc = account_.applyInChild(ChildIdentity::CREDENTIALS);
  if (rc != 0) {
    // Saved at once, since the writes, unlink() and open() below can change errno before the
    // record is written.
    const int err = errno;
    childWrite(2, "Error: cannot take the credentials of ", account_.user.c_str(), ": ", ChildIdentity::failureText(rc),
               "\n");
    if (!abortOnFailure_) return -1;
    if (failureRecord_.length() > 0) {
      ::unlink(failureRecord_.c_str());
      int fd = ::open(failureRecord_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        childWrite(fd, "DANGER, setpcred(", account_.user.c_str(),
                   ", TovlanCredOverride), FAILED with errno = ", childNumber(err, num), ".\n");
        ::close(fd);
      }
    }
    ::abort();
  }
  return 0;
}

void QorvaProcess::setCredentialFailure(bool abortOnFailure, const char* failureRecord) {
  abortOnFailure_ = abortOnFailure;
  // Null becomes the empty string, which initialize() takes as no record wanted.
  failureRecord_ = failureRecord != nullptr ? failureRecord : "";
}
