// Machine: the record of one host this process talks to or knows about: its name, the
// protocol version it last reported, its transaction counts, its resolved addresses, and a
// slot where the transaction layer keeps the machine's outbound queues.
//
// The machine registry (machineNamePath, under the global "MachineSync" lock) holds one
// reference on every machine made by get_machine; a record is found by its short or its full
// name alike (nameCompare). References are traced ("+REF(MACHINE)" / "-REF(MACHINE)") when
// both D_REFCOUNT and D_MACHINE are on.
//
// Thread safety: the registry calls, the reference count, the protocol version and the
// transaction counter are thread-safe. The name is set once before the record is shared. The
// attributes of subclasses need external locking (QvMachine).
#ifndef QV_MACHINE_MACHINE_H
#define QV_MACHINE_MACHINE_H

#include <vector>

#include "lib/string.h"
#include "qvapi/element/Context.h"
#include "qvapi/machine/TransActionCounter.h"
#include "qvapi/thread/Semaphore.h"

// What the transaction layer attaches to a machine (its queues). The machine owns it and
// deletes it with itself. Thread safety: as the implementing class.
class MachineQueueHook {
 public:
  virtual ~MachineQueueHook() = default;
};

// A host's name and addresses as the resolver gives them.
struct HostEntry {
  string name;                    // canonical name; "" when the host did not resolve
  std::vector<string> addresses;  // dotted IPv4 addresses, the resolver's order
};

class Machine : public Context {
 public:
  // Builds the record get_machine makes (a program installs its own subclass); never null.
  using AllocFn = Machine* (*)();
  static AllocFn _allocFcn;

  Machine();
  explicit Machine(const string& name);
  ~Machine() override;

  const char* type_name() const override { return "Machine"; }

  const string& name() const { return name_; }
  // Sets the name of a record not yet shared (decoding, construction).
  void setName(const string& name) { name_ = name; }

  // Traced references: "+REF(MACHINE): <name>: count incremented to <n>, label <label>.\n"
  // (a null label prints "NULL"), only with D_REFCOUNT and D_MACHINE both on.
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // ---- protocol version -------------------------------------------------------------------
  // The protocol version the machine last reported, read under the "protocol lock" (read,
  // traced). A machine that never reported one is taken to speak this build's version.
  int getLastKnownVersion();
  // The same value, as the transactions that answer by the sender's version ask for it.
  int getSenderVersion();
  // Records a version the machine reported (under the "protocol lock", write). A version
  // below 0 is refused (-1, nothing changes); else 0.
  int setLastKnownVersion(int version);

  // ---- transaction counts -----------------------------------------------------------------
  TransActionCounter& transactionCounter() { return counter_; }
  // Adds every registered machine's counts into total, under MachineSync.
  static void get_transaction_data(TransActionCounter* total);

  // ---- addresses ----------------------------------------------------------------------------
  // Resolves the machine's name. Returns 0 with entry filled, or -1 when the name does not
  // resolve (entry.name is then "" and the addresses empty).
  int get_host_entry(HostEntry& entry) const;
  // Resolves the name and keeps the addresses (addresses()). Returns their count, or -1.
  int resolveAddresses();
  std::vector<string> addresses() const;
  // The subnet of a dotted address: the text before its last '.' ("192.0.2.17" ->
  // "192.0.2"); an address without a '.' is returned whole.
  static string subnetOf(const string& address);

  // ---- the transaction layer's slot ---------------------------------------------------------
  MachineQueueHook* queueHook() const { return queues_; }
  // Installs hook (owned from now on), deleting one installed before.
  void setQueueHook(MachineQueueHook* hook);

  // ---- the registry -------------------------------------------------------------------------
  // The registered machine named name (short or full form), with a reference the caller
  // releases; null when none or name is null/empty.
  static Machine* find_machine(const char* name);
  // find_machine, else a new record of _allocFcn's class named name, registered; with a
  // reference the caller releases. Null only for a null or empty name.
  static Machine* get_machine(const char* name);
  // Removes the machine from the registry (dropping the registry's reference). 0, or -1
  // when none is registered under that name.
  static int remove_machine(const char* name);
  // How many machines are registered.
  static int machineCount();
  // Registered names in name order.
  static std::vector<string> machineNames();
  // Drops every registered machine (tests and shutdown).
  static void TEST_clearRegistry();

 protected:
  // The lookup behind find_machine; the caller holds MachineSync. No reference is taken.
  static Machine* do_find_machine(const char* name);

 private:
  string name_;
  Semaphore protocolLock_{1, 0};
  int lastKnownVersion_ GUARDED_BY(protocolLock_);
  TransActionCounter counter_;
  mutable Semaphore addressLock_{1, 0};
  std::vector<string> addresses_ GUARDED_BY(addressLock_);
  MachineQueueHook* queues_ = nullptr;  // owned
};

#endif
