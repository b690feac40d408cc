// GetDceProcess: a step's credential proxy child, as the step record sees it: a process id it
// can signal and a reference count shared by its holders. Starting a proxy belongs to the
// credential layer; DCE is not available, so nothing here starts one.
//
// Thread safety: thread-safe.
#ifndef QV_SCHEDD_GETDCEPROCESS_H
#define QV_SCHEDD_GETDCEPROCESS_H

#include <sys/types.h>

#include "qvapi/base/Mutex.h"

class GetDceProcess {
 public:
  explicit GetDceProcess(pid_t pid) : pid_(pid) {}
  GetDceProcess(const GetDceProcess&) = delete;
  GetDceProcess& operator=(const GetDceProcess&) = delete;

  int get_ref(const char* caller);
  // The last release deletes the object (the child is not waited for here).
  int rel_ref(const char* caller);
  // Sends sig to the child; 0, or -1 (no child, or kill failed).
  int kill(int sig);
  pid_t pid() const { return pid_; }

 private:
  ~GetDceProcess() = default;
  const pid_t pid_;
  Mutex mu_;
  int refs_ GUARDED_BY(mu_) = 0;
};

#endif
