// The fixed D_LOCKING traces of named locks, and the takes and releases that print them.
//
// Callers pass their function text; the macros pass __PRETTY_FUNCTION__, whose GCC form is
// the signature the traces show ("static int X::run(QvStream&) [with CMD = Y]"). Nothing is
// formatted unless D_LOCKING is on. Named takes also feed the lock-order checker.
//
// Thread safety: thread-safe.
#ifndef QV_THREAD_LOCKTRACE_H
#define QV_THREAD_LOCKTRACE_H

#include "lib/string.h"
#include "qvapi/thread/Semaphore.h"

enum class LockTraceForm {
  AttemptRead,  // "LOCK: (f) Attempting to lock N for read.  Current state is S, k shared locks"
  AttemptWrite,
  GotRead,  // "f : Got N read lock.  state = S, k shared locks"
  GotWrite,
  Release,        // "LOCK: (f) Releasing lock on N.  state = S, k shared locks"
  InitExclusive,  // "LOCK: (f) Initialized lock N as held exclusive.  ..."
  InitShared,     // "LOCK: (f) Initialized lock N as held for read by k readers.  ..."
  ValueAttempt,   // "f: Attempting to get N, value = k"
  ValueGot,       // "f: Got N, value = k"
  ValueRelease,   // "f: Releasing N, value = k"
};

// The text of one trace line. `count` is the shared-lock count for the named forms and the
// lock's value for the value forms.
string lockTraceText(LockTraceForm form, const char* caller, const char* name, const char* state, int count);

// Named-lock takes and releases with their traces. Return the Semaphore call's result.
int qv_lock_read(Semaphore& sem, const char* name, const char* caller) ACQUIRE_SHARED(sem);
int qv_lock_write(Semaphore& sem, const char* name, const char* caller) ACQUIRE(sem);
int qv_lock_release(Semaphore& sem, const char* name, const char* caller) RELEASE_GENERIC(sem);
// Traces a lock just made held: exclusive for (0,0), "for read by n readers" for (0,n).
void qv_lock_trace_init(const Semaphore& sem, const char* name, const char* caller);

// The value forms ("Attempting to get jobid lock, value = 1"): exclusive take and release.
int qv_value_lock(Semaphore& sem, const char* name, const char* caller) ACQUIRE(sem);
int qv_value_release(Semaphore& sem, const char* name, const char* caller) RELEASE_GENERIC(sem);

#define QV_READ_LOCK(sem, name) qv_lock_read((sem), (name), __PRETTY_FUNCTION__)
#define QV_WRITE_LOCK(sem, name) qv_lock_write((sem), (name), __PRETTY_FUNCTION__)
#define QV_RELEASE_LOCK(sem, name) qv_lock_release((sem), (name), __PRETTY_FUNCTION__)

// Writes one finished trace line (to the sink, or the log under D_LOCKING); other traced
// locks (the configuration lock) use it so all lock traces go one way.
void qv_lock_trace_line(const char* line);
// Writes the line fmt makes of caller, name and value, as qv_lock_trace_line does: a record's
// own lock traces ("FAIRSHARE: %s: Got ... lock, value = %d"). fmt takes the caller, then the
// name unless name is null, then the value. Nothing is formatted unless traces are wanted.
void qv_lock_trace_linef(const char* fmt, const char* caller, const char* name, int value);
// Whether lock traces are wanted at all (D_LOCKING on, or a test sink set).
bool qv_lock_tracing();

// Test hook: every trace line goes to sink instead of the log (null = the log). A sink sees
// lines whether or not D_LOCKING is on.
void TEST_setLockTraceSink(void (*sink)(const char* line));

#endif
