/*
 * Counts an object's holders under its mutex and signals its process. The count starts at zero, so
 * a creator must call get_ref before any rel_ref.
 */
#include "schedd/GetDceProcess.h"

#include <signal.h>

#include "qvapi/log/dprintf.h"

int GetDceProcess::get_ref(const char* caller) {
  int n;
  {
    MutexLock g(mu_);
    n = ++refs_;
  }
  dprintfx(D_LOCKING, "%s: ProxyProcess reference count incremented to %d\n", caller, n);
  return n;
}

int GetDceProcess::rel_ref(const char* caller) {
  int n;
  {
    MutexLock g(mu_);
    n = --refs_;
  }
  dprintfx(D_LOCKING, "%s: ProxyProcess reference count decremented to %d\n", caller, n);
  // Deleting destroys mu_, so the lock's block has to end first; n keeps the result.
  if (n == 0) delete this;
  return n;
}

int GetDceProcess::kill(int sig) {
  // To ::kill, 0 or a negative id means a process group or many processes.
  if (pid_ <= 0) return -1;
  return ::kill(pid_, sig) == 0 ? 0 : -1;
}
