#include "qvapi/transaction/MachineQueues.h"

#include "qvapi/transaction/MachineQueue.h"

namespace {
std::mutex g_hookMu;  // serialises installing hooks
}

MachineQueues* MachineQueues::of(Machine* machine) {
  if (machine == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(g_hookMu);
  auto* hook = dynamic_cast<MachineQueues*>(machine->queueHook());
  if (hook == nullptr) {
    hook = new MachineQueues(machine);
    machine->setQueueHook(hook);
  }
  return hook;
}

MachineQueues::~MachineQueues() {
  std::map<Key, MachineQueue*> queues;
  MachineQueue* local;
  {
    std::lock_guard<std::mutex> g(mu_);
    queues.swap(queues_);
    local = local_;
    local_ = nullptr;
  }
  for (auto& [key, q] : queues) q->deleteQueue();
  if (local != nullptr) local->deleteQueue();
}

MachineQueue* MachineQueues::queue(const char* service, int port, SocketType type,
                                   int destinationCode) {
  std::lock_guard<std::mutex> g(mu_);
  Key key{service != nullptr ? service : "", port, static_cast<int>(type)};
  auto it = queues_.find(key);
  MachineQueue* q;
  if (it != queues_.end()) {
    q = it->second;
  } else {
    q = new MachineQueue(machine_, service, port, type);
    q->holdMachineOnlyWhileSending();
    q->setDestinationCode(destinationCode);
    queues_[key] = q;
  }
  q->get_ref("MachineQueues");
  return q;
}

MachineQueue* MachineQueues::localQueue() {
  std::lock_guard<std::mutex> g(mu_);
  if (local_ == nullptr) {
    local_ = new MachineQueue(machine_, "local");
    local_->holdMachineOnlyWhileSending();
  }
  local_->get_ref("MachineQueues");
  return local_;
}

int MachineQueues::queueCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(queues_.size()) + (local_ != nullptr ? 1 : 0);
}
