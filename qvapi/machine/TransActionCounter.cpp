/*
 * Keeps an array of counts behind one mutex, with the kind checked before the lock is taken.
 */
#include "qvapi/machine/TransActionCounter.h"

#include "qvapi/base/Mutex.h"

int TransActionCounter::incrData(int kind) {
  if (kind < 0 || kind >= kKinds) return -1;
  MutexLock g(mu_);
  return ++counts_[kind];
}

void TransActionCounter::accumData(const TransActionCounter& other) {
  // The local copy lets other's lock go before mu_ is taken, so two counters adding each other
  // cannot deadlock.
  int copy[kKinds];
  {
    MutexLock g(other.mu_);
    for (int k = 0; k < kKinds; k++) copy[k] = other.counts_[k];
  }
  MutexLock g(mu_);
  for (int k = 0; k < kKinds; k++) counts_[k] += copy[k];
}

int TransActionCounter::getCount(int kind) const {
  if (kind < 0 || kind >= kKinds) return -1;
  MutexLock g(mu_);
  return counts_[kind];
}

void TransActionCounter::reset() {
  MutexLock g(mu_);
  for (int& c : counts_) c = 0;
}
