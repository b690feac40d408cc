#include "startd/PrestarterSignal.h"

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"

namespace {

int rank(int code) {
  switch (code) {
    case PrestarterSignal::POST_KILL: return 3;
    case PrestarterSignal::POST_RECONFIG: return 2;
    case PrestarterSignal::POST_UPDATE: return 1;
    default: return 0;
  }
}

}  // namespace

int PrestarterSignal::stronger(int a, int b) { return rank(b) > rank(a) ? b : a; }

void PrestarterSignal::post(int code) {
  MutexLock g(mu_);
  pending_ = stronger(pending_, code);
  cv_.signalAll();
}

int PrestarterSignal::wait() {
  // The waiting thread lends its shared holds of the configuration lock for the wait: a
  // reconfiguration takes that lock exclusively and must not wait on a thread that sleeps.
  ConfigHoldReleaser lend;
  MutexLock lk(mu_);
  while (pending_ == NONE && !closed_) cv_.wait();
  int code = pending_;
  pending_ = NONE;
  return code;
}

void PrestarterSignal::close() {
  MutexLock g(mu_);
  closed_ = true;
  cv_.signalAll();
}

int PrestarterSignal::pending() const {
  MutexLock g(mu_);
  return pending_;
}

int prestarterTarget(int maxStarters, int startersInUse, int configured) {
  int target = maxStarters - startersInUse;
  if (configured < target) target = configured;
  return target < 0 ? 0 : target;
}
