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
  std::lock_guard<std::mutex> g(mu_);
  released_ = true;
  cv_.notify_all();
}

bool ShutdownNoticeLatch::wait(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return released_; });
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
  std::lock_guard<std::mutex> g(latchMu_);
  if (latch_ != nullptr) latch_->release();
  latch_ = nullptr;
}

void ScheddShutdownOutboundTransaction::detachLatch() {
  std::lock_guard<std::mutex> g(latchMu_);
  latch_ = nullptr;
}
