#include "qvapi/thread/SemaphoreConfig.h"

#include <map>

#include "qvapi/thread/LockOrder.h"
#include "qvapi/thread/LockTrace.h"

namespace {
// Per thread: what it holds of each configuration lock (> 0 shared holds, -1 write).
thread_local std::map<const SemaphoreConfig*, int> t_held;
const char* const kName = "Configuration";
}  // namespace

SemaphoreConfig& SemaphoreConfig::process() {
  static SemaphoreConfig* config = new SemaphoreConfig;  // lives until exit, used by any thread
  return *config;
}

string SemaphoreConfig::traceText(Form form, const char* caller, const char* state, int shared) {
  if (caller == nullptr) caller = "";
  string s;
  switch (form) {
    case Form::Unlocked:
      s.sprintf("LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", caller, state,
                shared);
      break;
    case Form::AttemptWrite:
      s.sprintf("LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", caller, state);
      break;
    case Form::GotWrite: s.sprintf("%s: Got Configuration write lock, (Current state is %s)\n", caller, state); break;
    case Form::AttemptRead:
      s.sprintf("LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", caller, state);
      break;
    case Form::GotRead:
      s.sprintf("%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", caller, state, shared);
      break;
  }
  return s;
}

void SemaphoreConfig::trace(Form form, const char* caller) const {
  if (!qv_lock_tracing()) return;
  qv_lock_trace_line(traceText(form, caller, sem_.state(), sem_.sharedLocks()).c_str());
}

int SemaphoreConfig::heldByMe() const {
  auto it = t_held.find(this);
  return it == t_held.end() ? 0 : it->second;
}

void SemaphoreConfig::setHeld(int held) {
  if (held == 0) {
    t_held.erase(this);
  } else {
    t_held[this] = held;
  }
}

// The configuration lock's own takes and releases: the hold on sem_ passes to or from the
// caller, so the analysis cannot pair them inside one function.
int SemaphoreConfig::readLock(const char* caller) NO_THREAD_SAFETY_ANALYSIS {
  trace(Form::AttemptRead, caller);
  LockOrder::acquiring(kName);
  int rc = sem_.pr();
  int held = heldByMe();
  setHeld(held < 0 ? held : held + 1);
  trace(Form::GotRead, caller);
  return rc;
}

// As readLock: the exclusive hold passes to the caller.
int SemaphoreConfig::writeLock(const char* caller) NO_THREAD_SAFETY_ANALYSIS {
  trace(Form::AttemptWrite, caller);
  LockOrder::acquiring(kName);
  int rc = sem_.p();
  setHeld(-1);
  trace(Form::GotWrite, caller);
  return rc;
}

// Gives back the hold readLock or writeLock passed to the caller.
int SemaphoreConfig::unlock(const char* caller) NO_THREAD_SAFETY_ANALYSIS {
  int held = heldByMe();
  if (held == 0) return -1;  // not ours to release: another thread's hold stays intact
  int rc = sem_.v();
  setHeld(held > 1 ? held - 1 : 0);
  LockOrder::released(kName);
  trace(Form::Unlocked, caller);
  return rc;
}

int SemaphoreConfig::readToWrite(const char* caller) {
  if (unlock(caller) < 0) return -1;
  return writeLock(caller);
}

int SemaphoreConfig::writeToRead(const char* caller) {
  if (unlock(caller) < 0) return -1;
  return readLock(caller);
}

// Gives back a hold its caller took in another call.
void SemaphoreConfig::internalRelease() NO_THREAD_SAFETY_ANALYSIS {
  int held = heldByMe();
  if (held <= 0) return;
  sem_.v();
  setHeld(held - 1);
}

// Takes a shared hold its caller gives back in another call.
void SemaphoreConfig::internalTakeShared() NO_THREAD_SAFETY_ANALYSIS {
  sem_.pr();
  setHeld(heldByMe() + 1);
}

ConfigHoldReleaser::ConfigHoldReleaser() : lent_(0) {
  SemaphoreConfig& c = SemaphoreConfig::process();
  int held = c.heldByMe();
  if (held <= 0) return;
  lent_ = held;
  // Quietly: these are not the program's own lock operations.
  for (int i = 0; i < held; ++i) c.internalRelease();
}

ConfigHoldReleaser::~ConfigHoldReleaser() {
  SemaphoreConfig& c = SemaphoreConfig::process();
  for (int i = 0; i < lent_; ++i) c.internalTakeShared();
}
