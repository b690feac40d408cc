#include "master/ShutdownState.h"

ShutdownState::Action ShutdownState::requestShutdown(int status) {
  std::lock_guard<std::mutex> g(mu_);
  if (flag_) return kNothing;
  flag_ = true;
  exitCode_ = status;
  return kStartShutdown;
}

ShutdownState::Action ShutdownState::requestExit(int status) {
  std::lock_guard<std::mutex> g(mu_);
  if (flag_) return kExitAtOnce;
  flag_ = true;
  exitCode_ = status;
  return kShutdownNow;
}

ShutdownState::Action ShutdownState::requestRecycle() {
  std::lock_guard<std::mutex> g(mu_);
  if (flag_) return kNothing;
  flag_ = true;
  return kStartRecycle;
}

void ShutdownState::recycleFailed() {
  std::lock_guard<std::mutex> g(mu_);
  flag_ = false;
}

bool ShutdownState::shuttingDown() const {
  std::lock_guard<std::mutex> g(mu_);
  return flag_;
}

int ShutdownState::exitCode() const {
  std::lock_guard<std::mutex> g(mu_);
  return exitCode_;
}
