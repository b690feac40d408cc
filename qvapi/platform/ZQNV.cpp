/*
 * Holds the process-wide service pointer and an in-memory session that delivers posted events.
 * post() queues a copy, dispatchEvent() takes the oldest, matches its expression against the
 * registrations and runs their callbacks on the dispatching thread, and the callbacks return their
 * copies through freeEvent(). mu_ guards the session's state and is released while callbacks run.
 */
#include "qvapi/platform/ZQNV.h"

#include <atomic>
#include <vector>

#include "qvapi/base/Mutex.h"

namespace {
std::atomic<ZQNV*> installed{nullptr};
}

ZQNV* ZQNV::get() { return installed.load(); }
void ZQNV::install(ZQNV* obj) { installed.store(obj); }

FakeZqnvSession::~FakeZqnvSession() {
  // Clears the pointer only if it still names this object, so another one installed since then
  // stays.
  if (ZQNV::get() == this) ZQNV::install(nullptr);
}

int FakeZqnvSession::startSession() {
  MutexLock g(mu_);
  if (auto it = failures_.find("startSession"); it != failures_.end()) {
    int rc = it->second;
    // A planned failure is used up by one call; the next call proceeds normally.
    failures_.erase(it);
    return rc;
  }
  inSession_ = true;
  sessions_++;
  return 0;
}

int FakeZqnvSession::registerForEvent(const char* resourceClass, const char* expression, ZqnvCallback cb, void* arg,
                                      int* handle) {
  MutexLock g(mu_);
  if (auto it = failures_.find("registerForEvent"); it != failures_.end()) {
    int rc = it->second;
    failures_.erase(it);
    return rc;
  }
  if (!inSession_ || resourceClass == nullptr || expression == nullptr || cb == nullptr || handle == nullptr) return 0;
  *handle = nextHandle_++;
  regs_[*handle] = Registration{expression, cb, arg};
  return 1;
}

int FakeZqnvSession::dispatchEvent() {
  MutexLock lk(mu_);
  cv_.wait([&]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
  // Events still queued after close() are delivered first; closeCode_ is returned once the queue
  // is empty.
  if (queue_.empty()) return closeCode_;
  Posted p = queue_.front();
  queue_.pop_front();
  std::vector<Registration> targets;
  for (const auto& [h, r] : regs_)
    if (r.expression == p.expression) targets.push_back(r);
  // Counted before unlocking, so a quick freeEvent() cannot take the count below zero: two
  // matching registrations add 2, an empty event adds 0.
  outstanding_ += static_cast<int>(targets.size()) * (p.empty ? 0 : 1);
  // Callbacks call freeEvent(), which locks mu_, so holding it here would deadlock.
  lk.unlock();
  // Each callback gets its own copy, which it frees.
  for (const Registration& r : targets) r.cb(r.arg, p.empty ? nullptr : new ZqnvEvent(p.event));
  return 1;
}

int FakeZqnvSession::unregisterForEvent(int handle) {
  MutexLock g(mu_);
  return regs_.erase(handle) == 1 ? 1 : 0;
}

int FakeZqnvSession::endSession() {
  MutexLock g(mu_);
  if (!inSession_) return -1;
  inSession_ = false;
  return 0;
}

void FakeZqnvSession::freeEvent(ZqnvEvent* event) {
  if (event == nullptr) return;
  delete event;
  MutexLock g(mu_);
  outstanding_--;
}

void FakeZqnvSession::post(const char* expression, const ZqnvEvent* event) {
  MutexLock g(mu_);
  queue_.push_back(Posted{expression ? expression : "", event == nullptr, event ? *event : ZqnvEvent()});
  cv_.signalAll();
}

void FakeZqnvSession::close(int code) {
  MutexLock g(mu_);
  closed_ = true;
  closeCode_ = code;
  cv_.signalAll();
}

void FakeZqnvSession::failNext(const char* call, int rc) {
  MutexLock g(mu_);
  failures_[call] = rc;
}

int FakeZqnvSession::registrations() const {
  MutexLock g(mu_);
  return static_cast<int>(regs_.size());
}

int FakeZqnvSession::sessionsStarted() const {
  MutexLock g(mu_);
  return sessions_;
}

int FakeZqnvSession::eventsOutstanding() const {
  MutexLock g(mu_);
  return outstanding_;
}
