// The configuration lock: held shared by every unit of work (a connection's handler, a
// queue's transaction, a timer action, a signal handler, a started thread's body) and
// exclusive by reconfiguration and shutdown. Every take and release prints the fixed
// "Configuration" traces under D_LOCKING with the caller's name.
//
// readToWrite() and writeToRead() release and then take: another writer may run in
// between, so callers re-check what they read before.
//
// The lock remembers what the calling thread holds, so long waits (Event::wait,
// Timer::delay) can lend a shared hold back for the wait (ConfigHoldReleaser): a thread
// idling for minutes must not hold off reconfiguration.
//
// Thread safety: thread-safe.
#ifndef QV_THREAD_SEMAPHORECONFIG_H
#define QV_THREAD_SEMAPHORECONFIG_H

#include "lib/string.h"
#include "qvapi/thread/Semaphore.h"

class SemaphoreConfig {
 public:
  SemaphoreConfig() = default;

  // The process's configuration lock.
  static SemaphoreConfig& process();

  int readLock(const char* caller);
  int writeLock(const char* caller);
  // Releases this thread's write hold or one shared hold; -1 when it holds none.
  int unlock(const char* caller);
  int readToWrite(const char* caller);
  int writeToRead(const char* caller);

  // What the calling thread holds: shared holds (> 0), -1 for the write hold, 0 nothing.
  int heldByMe() const;
  const char* state() const { return sem_.state(); }
  int sharedLocks() const { return sem_.sharedLocks(); }

  enum class Form { Unlocked, AttemptWrite, GotWrite, AttemptRead, GotRead };
  static string traceText(Form form, const char* caller, const char* state, int shared);

  SemaphoreConfig(const SemaphoreConfig&) = delete;
  SemaphoreConfig& operator=(const SemaphoreConfig&) = delete;

 private:
  friend class ConfigHoldReleaser;
  void trace(Form form, const char* caller) const;
  // Untraced release and retake of a shared hold, for ConfigHoldReleaser.
  void internalRelease();
  void internalTakeShared();
  void setHeld(int held);

  Semaphore sem_{1, 0};
};

// Lends the calling thread's shared holds of the process's configuration lock back for its
// scope and takes them again at its end (without traces). Write holds are kept.
// Owned by the thread that makes it.
class ConfigHoldReleaser {
 public:
  ConfigHoldReleaser();
  ~ConfigHoldReleaser();
  ConfigHoldReleaser(const ConfigHoldReleaser&) = delete;
  ConfigHoldReleaser& operator=(const ConfigHoldReleaser&) = delete;

 private:
  int lent_;
};

#endif
