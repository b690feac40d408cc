#include "schedd/ScheddWorkThreads.h"

#include <chrono>

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Thread.h"

bool ScheddWorkThreads::enter() {
  MutexLock g(mu_);
  if (closed_) return false;
  running_++;
  return true;
}

void ScheddWorkThreads::leave() {
  MutexLock g(mu_);
  if (running_ > 0) running_--;
  if (running_ == 0) idle_.signalAll();
}

bool ScheddWorkThreads::closeAndWait(int timeoutMs) {
  // The workers may need thread control to get to their end.
  ThreadControlReleaser released;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexLock lk(mu_);
  closed_ = true;
  while (running_ != 0)
    if (!idle_.waitUntil(deadline)) return running_ == 0;
  return true;
}

int ScheddWorkThreads::running() {
  MutexLock g(mu_);
  return running_;
}

bool ScheddWorkThreads::closed() {
  MutexLock g(mu_);
  return closed_;
}
