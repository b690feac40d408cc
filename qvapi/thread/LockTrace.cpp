/*
 * Wraps semaphore takes and releases so that each one prints its trace lines and tells the
 * lock-order checker about the named lock. A take traces the state, registers the name, blocks in
 * the semaphore and traces again; a release traces and unregisters before it lets go. Lines go to
 * the test sink when one is set, otherwise to the log under D_LOCKING.
 */
#include "qvapi/thread/LockTrace.h"

#include <atomic>

#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockOrder.h"

namespace {

// Called on the thread that takes or releases the lock, so a sink must cope with concurrent calls.
std::atomic<void (*)(const char*)> g_sink{nullptr};

// Asked before a semaphore is read or a line is formatted: reading the state or count locks a
// mutex, a cost that untraced takes should not pay.
bool tracing() { return g_sink.load() != nullptr || dprintf_flag_is_set(D_LOCKING); }

void emit(LockTraceForm form, const char* caller, const char* name, const char* state, int count) {
  string line = lockTraceText(form, caller, name, state, count);
  // Loaded once, so the pointer tested is the pointer called even if another thread changes the
  // sink in between.
  void (*sink)(const char*) = g_sink.load();
  if (sink != nullptr) {
    sink(line.c_str());
  } else {
    dprintfx(D_LOCKING, "%s", line.c_str());
  }
}

// State and count come from two calls that each lock for themselves, so with other threads active
// they need not describe the same moment.
void emitNamed(LockTraceForm form, const Semaphore& sem, const char* name, const char* caller) {
  if (!tracing()) return;
  emit(form, caller, name, sem.state(), sem.sharedLocks());
}

// The value forms print no state, hence the null. The number is 1 for a free lock, 0 for a held
// one, less one for each waiter: held with two waiting gives -2.
void emitValue(LockTraceForm form, const Semaphore& sem, const char* name, const char* caller) {
  if (!tracing()) return;
  emit(form, caller, name, nullptr, sem.value());
}

}  // namespace

string lockTraceText(LockTraceForm form, const char* caller, const char* name, const char* state, int count) {
  // Null texts become empty, because a null pointer for %s is undefined in printf-style
  // formatting.
  if (caller == nullptr) caller = "";
  if (name == nullptr) name = "";
  if (state == nullptr) state = "";
  string s;
  switch (form) {
    case LockTraceForm::AttemptRead:
      s.sprintf("LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", caller, name,
                state, count);
      break;
    case LockTraceForm::AttemptWrite:
      s.sprintf("LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", caller, name,
                state, count);
      break;
    case LockTraceForm::GotRead:
      s.sprintf("%s : Got %s read lock.  state = %s, %d shared locks\n", caller, name, state, count);
      break;
    case LockTraceForm::GotWrite:
      s.sprintf("%s : Got %s write lock.  state = %s, %d shared locks\n", caller, name, state, count);
      break;
    case LockTraceForm::Release:
      s.sprintf("LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", caller, name, state, count);
      break;
    case LockTraceForm::InitExclusive:
      s.sprintf("LOCK: (%s) Initialized lock %s as held exclusive.  Current state is %s, %d shared locks\n", caller,
                name, state, count);
      break;
    case LockTraceForm::InitShared:
      // The count fills two places here, the number of readers and the number of shared locks.
      s.sprintf(
          "LOCK: (%s) Initialized lock %s as held for read by %d readers.  Current state is %s, %d shared locks\n",
          caller, name, count, state, count);
      break;
    case LockTraceForm::ValueAttempt: s.sprintf("%s: Attempting to get %s, value = %d\n", caller, name, count); break;
    case LockTraceForm::ValueGot: s.sprintf("%s: Got %s, value = %d\n", caller, name, count); break;
    case LockTraceForm::ValueRelease: s.sprintf("%s: Releasing %s, value = %d\n", caller, name, count); break;
  }
  return s;
}

int qv_lock_read(Semaphore& sem, const char* name, const char* caller) {
  emitNamed(LockTraceForm::AttemptRead, sem, name, caller);
  // Registered before the blocking call, so an inversion is reported even when this very take then
  // deadlocks.
  LockOrder::acquiring(name);
  int rc = sem.pr();
  emitNamed(LockTraceForm::GotRead, sem, name, caller);
  return rc;
}

int qv_lock_write(Semaphore& sem, const char* name, const char* caller) {
  emitNamed(LockTraceForm::AttemptWrite, sem, name, caller);
  LockOrder::acquiring(name);
  int rc = sem.p();
  emitNamed(LockTraceForm::GotWrite, sem, name, caller);
  return rc;
}

int qv_lock_release(Semaphore& sem, const char* name, const char* caller) {
  // Traced before v(), so the line shows the hold being given up and not the state after it.
  emitNamed(LockTraceForm::Release, sem, name, caller);
  LockOrder::released(name);
  return sem.v();
}

void qv_lock_trace_init(const Semaphore& sem, const char* name, const char* caller) {
  if (!tracing()) return;
  int shared = sem.sharedLocks();
  // A shared count of 0 is read as an exclusive hold, so the semaphore passed must already be
  // held: (0,2) gives the reader form, (0,0) the exclusive one.
  emit(shared > 0 ? LockTraceForm::InitShared : LockTraceForm::InitExclusive, caller, name, sem.state(), shared);
}

int qv_value_lock(Semaphore& sem, const char* name, const char* caller) {
  emitValue(LockTraceForm::ValueAttempt, sem, name, caller);
  // The value forms feed the order checker too, so their names share one graph with the read and
  // write locks.
  LockOrder::acquiring(name);
  int rc = sem.p();
  emitValue(LockTraceForm::ValueGot, sem, name, caller);
  return rc;
}

int qv_value_release(Semaphore& sem, const char* name, const char* caller) {
  emitValue(LockTraceForm::ValueRelease, sem, name, caller);
  LockOrder::released(name);
  return sem.v();
}

void qv_lock_trace_line(const char* line) {
  void (*sink)(const char*) = g_sink.load();
  if (sink != nullptr) {
    sink(line);
  } else {
    // Passed through "%s" so that a percent sign in a caller or lock name is not taken as a
    // format.
    dprintfx(D_LOCKING, "%s", line);
  }
}

void qv_lock_trace_linef(const char* fmt, const char* caller, const char* name, int value) {
  if (!tracing()) return;
  string line;
  // The arguments must match fmt exactly: with a null name, fmt may hold just one %s before the
  // %d, or the integer would be read as a string pointer.
  if (name != nullptr) {
    line.sprintf(fmt, caller, name, value);
  } else {
    line.sprintf(fmt, caller, value);
  }
  qv_lock_trace_line(line.c_str());
}

bool qv_lock_tracing() { return tracing(); }

void TEST_setLockTraceSink(void (*sink)(const char*)) { g_sink = sink; }
