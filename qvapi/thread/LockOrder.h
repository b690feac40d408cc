// Lock-order checker for named locks.
//
// Every traced take of a named lock tells the checker which lock the thread takes while it
// holds which others; each such pair is an edge "held -> taken". When a take would close a
// cycle (B taken while A is held, after A was once taken while B was held, directly or
// through other locks), the checker reports the pair once, naming both locks: two threads
// taking them in the two orders can deadlock.
//
// On by default in builds without NDEBUG; tests switch it on with setEnabled(true).
//
// Thread safety: thread-safe. The held list is per thread; the edge graph is shared.
#ifndef QV_THREAD_LOCKORDER_H
#define QV_THREAD_LOCKORDER_H

#include "lib/string.h"

class LockOrder {
 public:
  using Reporter = void (*)(const char* text);

  static void setEnabled(bool on);
  static bool enabled();

  // The calling thread is about to take / has released the named lock.
  static void acquiring(const char* name);
  static void released(const char* name);

  // How many inversions were reported since the last reset.
  static int reports();
  // Forgets every edge, report and this thread's held list (tests).
  static void reset();

  // The report text for an inversion, as logged.
  static string reportText(const char* held, const char* taken);
  // Where reports go; null = the log (D_ALWAYS).
  static void setReporter(Reporter r);
};

#endif
