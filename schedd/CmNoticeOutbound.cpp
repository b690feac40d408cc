/*
 * Both transactions send a bare end of record; one is retried until the daemon shuts down, the
 * other gives up after one failed attempt and wakes its waiter either way.
 */
#include "schedd/CmNoticeOutbound.h"

#include <chrono>

#include "qvapi/stream/QvStream.h"
#include "schedd/QmDaemon.h"

void ResetCMOutboundTransaction::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
}

bool stopRetryingAtShutdown() {
  return QmDaemon::theQmDaemon != nullptr && QmDaemon::theQmDaemon->shuttingDownFlag() != 0;
}

int ResetCMOutboundTransaction::reInit(int) { return _reinit_rc = stopRetryingAtShutdown() ? 0 : 1; }

void ShutdownNoticeLatch::release() {
  MutexLock g(mu_);
  released_ = true;
  cv_.signalAll();
}

bool ShutdownNoticeLatch::wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexLock lk(mu_);
  // Rechecks after each wakeup, which may be spurious; at the deadline the flag still decides, so
  // a release at that moment counts.
  while (!released_)
    if (!cv_.waitUntil(deadline)) return released_;
  return true;
}

void ScheddShutdownOutboundTransaction::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
  if (status_) releaseLatch();
}

int ScheddShutdownOutboundTransaction::reInit(int) {
  releaseLatch();
  return _reinit_rc = 0;
}

void ScheddShutdownOutboundTransaction::releaseLatch() {
  MutexLock g(latchMu_);
  if (latch_ != nullptr) latch_->release();
  latch_ = nullptr;
}

// Shares latchMu_ with releaseLatch, so once this returns the transaction no longer touches the
// latch.
void ScheddShutdownOutboundTransaction::detachLatch() {
  MutexLock g(latchMu_);
  latch_ = nullptr;
}
