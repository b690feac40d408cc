/*
 * Decides under one mutex what a shutdown, exit or recycle request leads to. The request that
 * finds flag_ clear sets it and gets the work; recycleFailed clears it again.
 */
#include "master/ShutdownState.h"
#include "qvapi/base/Mutex.h"

ShutdownState::Action ShutdownState::requestShutdown(int status) {
  MutexLock g(mu_);
  if (flag_) return kNothing;
  flag_ = true;
  exitCode_ = status;
  return kStartShutdown;
}

ShutdownState::Action ShutdownState::requestExit(int status) {
  MutexLock g(mu_);
  // The status passed in is dropped here; exitCode_ keeps the earlier one.
  if (flag_) return kExitAtOnce;
  flag_ = true;
  exitCode_ = status;
  return kShutdownNow;
}

ShutdownState::Action ShutdownState::requestRecycle() {
  MutexLock g(mu_);
  if (flag_) return kNothing;
  flag_ = true;
  return kStartRecycle;
}

void ShutdownState::recycleFailed() {
  MutexLock g(mu_);
  flag_ = false;
}

bool ShutdownState::shuttingDown() const {
  MutexLock g(mu_);
  return flag_;
}

int ShutdownState::exitCode() const {
  MutexLock g(mu_);
  return exitCode_;
}
