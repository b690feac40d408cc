#include "qvapi/process/QorvaProcess.h"

#include <unistd.h>

#include <cerrno>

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
    childWrite(2, "Error: cannot take the credentials of ", account_.user.c_str(), ": ",
               ChildIdentity::failureText(rc), "\n");
    return -1;
  }
  return 0;
}
