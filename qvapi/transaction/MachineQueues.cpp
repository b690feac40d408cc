/*
 * Keeps one shared set of outbound queues per machine, reached through the hook installed on that
 * machine. Lookups work under mu_ and take a reference for the caller before the lock is released,
 * while the set keeps its own reference until it is destroyed. Stopping and deleting first copy or
 * swap the queues out, so the waits and deletions happen with mu_ free.
 */
#include "qvapi/transaction/MachineQueues.h"

#include <algorithm>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/transaction/MachineQueue.h"

namespace {
Mutex g_hookMu;  // serialises installing hooks
}

MachineQueues* MachineQueues::of(Machine* machine) {
  if (machine == nullptr) return nullptr;
  // Test and install share one lock; otherwise two threads on first use could each install a hook
  // and hand out different queues for the same peer.
  MutexLock g(g_hookMu);
  auto* hook = dynamic_cast<MachineQueues*>(machine->queueHook());
  if (hook == nullptr) {
    hook = new MachineQueues(machine);
    machine->setQueueHook(hook);
  }
  return hook;
}

MachineQueues* MachineQueues::existing(Machine* machine) {
  if (machine == nullptr) return nullptr;
  MutexLock g(g_hookMu);
  return dynamic_cast<MachineQueues*>(machine->queueHook());
}

MachineQueues::~MachineQueues() {
  std::map<Key, MachineQueue*> queues;
  MachineQueue* local;
  {
    MutexLock g(mu_);
    queues.swap(queues_);
    local = local_;
    local_ = nullptr;
  }
  for (auto& [key, q] : queues) q->deleteQueue();
  if (local != nullptr) local->deleteQueue();
}

MachineQueue* MachineQueues::queue(const char* service, int port, SocketType type, int destinationCode) {
  MutexLock g(mu_);
  Key key{service != nullptr ? service : "", port, static_cast<int>(type)};
  auto it = queues_.find(key);
  MachineQueue* q;
  if (it != queues_.end()) {
    q = it->second;
  } else {
    q = new MachineQueue(machine_, service, port, type);
    q->holdMachineOnlyWhileSending();
    // Applies only when the queue is made: a later call with the same key and another code gets
    // the queue with its first code.
    q->setDestinationCode(destinationCode);
    queues_[key] = q;
  }
  q->get_ref("MachineQueues");
  return q;
}

MachineQueue* MachineQueues::localQueue() {
  MutexLock g(mu_);
  if (local_ == nullptr) {
    local_ = new MachineQueue(machine_, "local");
    local_->holdMachineOnlyWhileSending();
  }
  local_->get_ref("MachineQueues");
  return local_;
}

MachineQueue* MachineQueues::find(const char* service, int port, SocketType type) {
  MutexLock g(mu_);
  auto it = queues_.find(Key{service != nullptr ? service : "", port, static_cast<int>(type)});
  if (it == queues_.end()) return nullptr;
  it->second->get_ref("MachineQueues");
  return it->second;
}

int MachineQueues::stopAll(int timeoutMs) {
  std::vector<MachineQueue*> all;
  {
    MutexLock g(mu_);
    for (auto& [key, q] : queues_) all.push_back(q);
    if (local_ != nullptr) all.push_back(local_);
    // These references keep the queues usable after mu_ is released; each is given back once its
    // queue has been waited for.
    for (MachineQueue* q : all) q->get_ref(QV_FUNC_NAME);
  }
  // Every queue is stopped first, so no queue waits while another still sends.
  for (MachineQueue* q : all) q->stopAndWait(0);
  Clock& clock = Clock::get();
  const int64_t deadline = clock.monotonicMs() + timeoutMs;
  int rc = 0;
  for (MachineQueue* q : all) {
    // The time is shared, not per queue: with timeoutMs 1000 and 700 ms spent on the first queue,
    // the second gets 300, and once nothing is left the rest get 0.
    int64_t left = std::max<int64_t>(0, deadline - clock.monotonicMs());
    if (q->stopAndWait(static_cast<int>(left)) < 0) rc = -1;
    q->rel_ref(QV_FUNC_NAME);
  }
  return rc;
}

int MachineQueues::queueCount() const {
  MutexLock g(mu_);
  return static_cast<int>(queues_.size()) + (local_ != nullptr ? 1 : 0);
}
