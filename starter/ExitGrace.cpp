/*
 * Hands the timer an event that leads back to the owner's callback.
 */
#include "starter/ExitGrace.h"

#include <utility>

ExitGrace::ExitGrace(std::function<void()> onExpiry) : onExpiry_(std::move(onExpiry)) {}

ExitGrace::~ExitGrace() { timer_.cancel(); }

void ExitGrace::start() {
  started_ = true;
  timer_.enable(kGraceMs, &expiry_);
}

void ExitGrace::cancel() { timer_.cancel(); }

int ExitGrace::Expiry::post_ready() {
  // Calling an empty std::function would throw std::bad_function_call.
  if (grace_->onExpiry_) grace_->onExpiry_();
  return 0;
}
