// Resource sets (CPU and memory sets a step's processes are bound to) and the Norvo and KX
// operating-system services. None of them exists on Linux: the set calls do nothing and
// succeed, qv_is_Norvo() is false, kvt_SetPag does nothing.
//
// Thread safety: thread-safe (no state).
#ifndef QV_PLATFORM_RSET_H
#define QV_PLATFORM_RSET_H

#include "lib/string.h"

class QvRSet {
 public:
  // Releases the set made for a step: 0.
  static int freeRSet(const string& stepId);
  // Makes the set for a step: 0, nothing is made.
  static int setupRSet(const string& stepId);
  // Binds the calling process to the step's set: 0, nothing is bound.
  static int attachRSet(const string& stepId);
};

// Whether this machine runs the Norvo operating system: never.
bool qv_is_Norvo();
// Sets the process's KX credential group: 0, there is none.
int kvt_SetPag(long pag);

#endif
