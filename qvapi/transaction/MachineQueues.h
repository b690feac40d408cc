// MachineQueues: the outbound queues a machine record keeps, one per service, port and socket
// type, plus its in-process local queue. It hangs on the machine through the machine's queue
// hook, so every sender that reaches a peer's schedd (say) shares the one queue and with it
// the peer's order of transactions.
//
// The queues hold the machine only while they are sending (holdMachineOnlyWhileSending): a
// machine dropped from the registry and by every user goes away, deleting its queues; any
// still sending keep it until they are done.
//
// Thread safety: thread-safe. Install the hook through of() only; it serialises the first
// use of a machine's hook.
#ifndef QV_TRANSACTION_MACHINEQUEUES_H
#define QV_TRANSACTION_MACHINEQUEUES_H

#include <map>
#include <tuple>

#include "lib/string.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/transaction/OutboundTransAction.h"

class MachineQueue;

class MachineQueues : public MachineQueueHook {
 public:
  // The hook of machine, installed on first use. Null for a null machine.
  static MachineQueues* of(Machine* machine);
  // The hook of machine when one is installed; null otherwise (nothing is installed).
  static MachineQueues* existing(Machine* machine);

  ~MachineQueues() override;

  // The queue to service at port with type, made on first use; the low route nibble of its
  // transactions is destinationCode. Returned with a reference the caller releases (rel_ref).
  MachineQueue* queue(const char* service, int port, SocketType type, int destinationCode);
  // The in-process queue (the collector's local replays, decoding of received buffers); with
  // a reference the caller releases.
  MachineQueue* localQueue();
  // The queue to service at port with type when it exists, with a reference the caller
  // releases; null otherwise (no queue is made).
  MachineQueue* find(const char* service, int port, SocketType type);
  // Stops every queue of the machine (MachineQueue::stopAndWait), the local one included,
  // waiting at most timeoutMs in all. 0 when no sending thread is left, -1 otherwise. For an
  // owner about to release the machine; the queues stay until the machine goes.
  int stopAll(int timeoutMs);
  // How many queues exist (tests).
  int queueCount() const;

 private:
  explicit MachineQueues(Machine* m) : machine_(m) {}

  using Key = std::tuple<std::string, int, int>;  // service, port, socket type
  Machine* const machine_;                        // the owner; not referenced
  mutable Mutex mu_;
  std::map<Key, MachineQueue*> queues_ GUARDED_BY(mu_);  // the creator's reference each
  MachineQueue* local_ GUARDED_BY(mu_) = nullptr;
};

#endif
