#include "schedd/ScheddWorkThreads.h"

#include <chrono>

#include "qvapi/thread/Thread.h"

bool ScheddWorkThreads::enter() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  running_++;
  return true;
}

void ScheddWorkThreads::leave() {
  std::lock_guard<std::mutex> g(mu_);
  if (running_ > 0) running_--;
  if (running_ == 0) idle_.notify_all();
}

bool ScheddWorkThreads::closeAndWait(int timeoutMs) {
  // The workers may need thread control to get to their end.
  ThreadControlReleaser released;
  std::unique_lock<std::mutex> lk(mu_);
  closed_ = true;
  return idle_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return running_ == 0; });
}

int ScheddWorkThreads::running() {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

bool ScheddWorkThreads::closed() {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}
